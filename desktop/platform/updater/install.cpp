#include "updater/install.hpp"

#include "base/files.hpp"
#include "base/process.hpp"
#include "base/text.hpp"

#include <sodium.h>
#include <zlib.h>

#include <sys/stat.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <format>

namespace corvanta::updater {

namespace fs = std::filesystem;

namespace {

constexpr const char* kInvalidFormat = "invalid updater binary format";
constexpr const char* kNoTempDir = "failed to create temporary directory";
constexpr const char* kAuthFailed = "Authentication failed or was cancelled";
constexpr const char* kPasswordPrompt = "Enter your password to install the update:";
constexpr std::string_view kTempPrefix = "corvanta-update-";

void log_warning(std::string_view text) {
    std::fprintf(stderr, "[corvanta-desktop] %.*s\n", int(text.size()), text.data());
}

// A package or program file of ours, created afresh with exactly `mode`. It
// may replace the program itself, so it must be on disk before it takes the
// old one's place.
Status write_new_file(const fs::path& path, std::span<const unsigned char> bytes, mode_t mode) {
    return files::write(path, as_text(bytes), {.mode = mode, .exact_mode = true, .exclusive = true, .sync = true});
}

// `program` with the installer's search path as its PATH, so that what it
// starts by name is found where we found it.
process::Command command_for(const fs::path& program, std::vector<std::string> args,
                             const InstallEnvironment& environment) {
    return {.program = program, .args = std::move(args), .env = {{"PATH", environment.search_path}}};
}

void wipe(std::string& secret) {
    if (!secret.empty()) sodium_memzero(secret.data(), secret.size());
    secret.clear();
}

// Asks the user for their password with the first dialog program found. A
// cancelled dialog or an empty answer gives nothing.
std::optional<std::string> ask_password(const InstallEnvironment& environment) {
    process::Command dialog;
    if (const auto zenity = process::find_program("zenity", environment.search_path)) {
        dialog = command_for(
            *zenity, {"--password", "--title=Authentication Required", std::string("--text=") + kPasswordPrompt},
            environment);
    } else if (const auto kdialog = process::find_program("kdialog", environment.search_path)) {
        dialog = command_for(*kdialog, {"--password", kPasswordPrompt}, environment);
    } else {
        return std::nullopt;
    }
    dialog.output = process::Capture{};
    auto outcome = process::run(dialog);
    if (!outcome) return std::nullopt;
    std::string password(trim_ascii(outcome->output));
    wipe(outcome->output);
    if (outcome->exit_status != 0 || password.empty()) {
        wipe(password);
        return std::nullopt;
    }
    return password;
}

std::string joined(const std::vector<std::string>& words) {
    std::string text;
    for (const auto& word : words) text += (text.empty() ? "" : " ") + word;
    return text;
}

Status install_package(std::string_view kind, std::span<const unsigned char> bytes,
                       const InstallEnvironment& environment, std::vector<std::string> command) {
    std::optional<files::TempDir> dir;
    for (const auto& parent : environment.temp_dirs) {
        if (auto made = files::TempDir::create_in(parent, kTempPrefix)) {
            dir = std::move(*made);
            break;
        }
    }
    if (!dir) return fail(kNoTempDir);

    const fs::path package = dir->path() / std::format("package.{}", kind);
    if (auto written = write_new_file(package, bytes, 0644); !written)
        return fail(std::format("could not write the update package: {}", written.error()));
    command.push_back(package.string());
    return run_as_administrator(command, environment);
}

// Inflates a gzip stream whole.
std::optional<std::vector<unsigned char>> gunzip(std::span<const unsigned char> bytes) {
    z_stream stream{};
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
    std::vector<unsigned char> out;
    stream.next_in = const_cast<unsigned char*>(bytes.data());
    stream.avail_in = static_cast<uInt>(bytes.size());
    int code = Z_OK;
    while (code == Z_OK) {
        const size_t used = out.size();
        out.resize(used + (1 << 20));
        stream.next_out = out.data() + used;
        stream.avail_out = static_cast<uInt>(out.size() - used);
        code = inflate(&stream, Z_NO_FLUSH);
        out.resize(out.size() - stream.avail_out);
    }
    inflateEnd(&stream);
    if (code != Z_STREAM_END) return std::nullopt;
    return out;
}

std::optional<std::uint64_t> tar_octal(std::string_view field) {
    std::uint64_t value = 0;
    bool any = false;
    for (char c : field) {
        if (c == '\0' || c == ' ') {
            if (any) break;
            continue;
        }
        if (c < '0' || c > '7') return std::nullopt;
        value = value * 8 + static_cast<std::uint64_t>(c - '0');
        any = true;
    }
    return value;
}

std::string tar_string(std::string_view field) { return std::string(field.substr(0, field.find('\0'))); }

// The first regular file in a tar archive whose name ends in ".AppImage".
std::optional<std::span<const unsigned char>> find_appimage_in_tar(std::span<const unsigned char> tar) {
    constexpr size_t kBlock = 512;
    std::optional<std::string> long_name;
    size_t offset = 0;
    while (offset + kBlock <= tar.size()) {
        const std::string_view header = as_text(tar.subspan(offset, kBlock));
        if (std::ranges::all_of(header, [](char c) { return c == '\0'; })) break;
        const auto size = tar_octal(header.substr(124, 12));
        if (!size || *size > tar.size() - offset - kBlock) return std::nullopt;
        const char type = header[156];
        const auto data = tar.subspan(offset + kBlock, *size);

        std::string name;
        if (long_name) {
            name = std::move(*long_name);
            long_name.reset();
        } else {
            name = tar_string(header.substr(0, 100));
            const std::string prefix = tar_string(header.substr(345, 155));
            if (header.substr(257, 5) == "ustar" && !prefix.empty()) name = prefix + "/" + name;
        }

        if (type == 'L') {
            // A GNU long name applies to the entry that follows.
            long_name = tar_string(as_text(data));
        } else if ((type == '0' || type == '\0') && name.ends_with(".AppImage")) {
            return data;
        }
        offset += kBlock + (*size + kBlock - 1) / kBlock * kBlock;
    }
    return std::nullopt;
}

Status install_appimage(std::span<const unsigned char> bytes, const InstallEnvironment& environment) {
    if (!environment.appimage) return fail("the running AppImage is unknown because APPIMAGE is not set");
    const fs::path& target = *environment.appimage;
    struct stat target_stat {};
    if (::stat(target.c_str(), &target_stat) != 0)
        return fail(std::format("could not read the running AppImage: {}", os_error_text(errno)));

    // Renaming is only atomic within one file system, so the new file is
    // staged on the AppImage's own.
    std::optional<files::TempDir> staging;
    bool created_any = false;
    for (const auto& parent : environment.temp_dirs) {
        auto dir = files::TempDir::create_in(parent, kTempPrefix);
        if (!dir) continue;
        created_any = true;
        struct stat dir_stat {};
        if (::stat(dir->path().c_str(), &dir_stat) == 0 && dir_stat.st_dev == target_stat.st_dev) {
            staging = std::move(*dir);
            break;
        }
    }
    if (!staging)
        return fail(created_any ? "temp directory is not on the same mount point as the AppImage" : kNoTempDir);

    std::span<const unsigned char> payload = bytes;
    std::optional<std::vector<unsigned char>> unpacked;
    if (bytes.size() >= 2 && bytes[0] == 0x1f && bytes[1] == 0x8b) {
        unpacked = gunzip(bytes);
        if (!unpacked) return fail(kInvalidFormat);
        const auto found = find_appimage_in_tar(*unpacked);
        if (!found) return fail("the update archive holds no AppImage");
        payload = *found;
    }

    const fs::path staged = staging->path() / target.filename();
    const mode_t mode = (target_stat.st_mode & 07777) | 0700;
    if (auto written = write_new_file(staged, payload, mode); !written)
        return fail(std::format("could not write the new AppImage: {}", written.error()));
    if (::rename(staged.c_str(), target.c_str()) != 0)
        return fail(std::format("could not replace the AppImage: {}", os_error_text(errno)));
    return {};
}

}  // namespace

InstallEnvironment InstallEnvironment::from_paths(const shell::PathService& paths) {
    InstallEnvironment environment{.search_path = paths.search_path(), .appimage = paths.appimage()};
    environment.temp_dirs.push_back(paths.temp_dir());
    if (auto cache = paths.cache_home()) environment.temp_dirs.push_back(std::move(*cache));
    if (environment.appimage) environment.temp_dirs.push_back(environment.appimage->parent_path());
    return environment;
}

InstallEnvironment InstallEnvironment::from_process() { return from_paths(shell::PathService::discover()); }

bool is_deb_package(std::span<const unsigned char> bytes) {
    const std::string_view text = as_text(bytes);
    // The global header, then the first member's 60-byte header whose name
    // field is padded with spaces (and may end in "/" in the GNU variant).
    if (!text.starts_with("!<arch>\n") || text.size() < 8 + 60) return false;
    std::string_view name = trim_ascii_end(text.substr(8, 16), " ");
    if (name.ends_with('/')) name.remove_suffix(1);
    return name == "debian-binary";
}

Status run_as_administrator(const std::vector<std::string>& command, const InstallEnvironment& environment) {
    if (const auto pkexec = process::find_program("pkexec", environment.search_path)) {
        const auto outcome = process::run(command_for(*pkexec, command, environment));
        if (outcome && outcome->exit_status == 0) return {};
        // pkexec answers 126 when the user dismissed or was refused the
        // authorization and 127 when none could be asked for; any other
        // status is the package tool's own, and running it again through
        // sudo would only fail the same way.
        if (outcome && outcome->signal == 0 && outcome->exit_status != 126 && outcome->exit_status != 127)
            return fail(std::format("the update install command `{}` failed with exit status {}", joined(command),
                                    outcome->exit_status));
    }

    auto password = ask_password(environment);
    if (!password) return fail(kAuthFailed);
    const auto sudo = process::find_program("sudo", environment.search_path);
    if (!sudo) {
        wipe(*password);
        return fail("could not find sudo to install the update");
    }
    process::Command as_root = command_for(*sudo, command, environment);
    as_root.args.insert(as_root.args.begin(), "-S");
    as_root.input = *password + "\n";
    wipe(*password);
    const auto outcome = process::run(as_root);
    wipe(std::get<std::string>(as_root.input));
    if (!outcome) return fail(std::format("could not run the update install: {}", outcome.error()));
    if (outcome->exit_status != 0)
        return fail(std::format("the update install command `{}` failed with exit status {}", joined(command),
                                outcome->exit_status));
    return {};
}

Status install_update(std::string_view package_kind, std::span<const unsigned char> bytes,
                      const InstallEnvironment& environment) {
    if (package_kind == "deb") {
        if (!is_deb_package(bytes)) {
            log_warning("update is not a valid deb package");
            return fail(kInvalidFormat);
        }
        return install_package("deb", bytes, environment, {"dpkg", "-i"});
    }
    if (package_kind == "rpm") {
        static constexpr unsigned char kRpmLead[] = {0xed, 0xab, 0xee, 0xdb};
        if (bytes.size() < 4 || !std::equal(kRpmLead, kRpmLead + 4, bytes.begin())) {
            log_warning("update is not a valid rpm package");
            return fail(kInvalidFormat);
        }
        return install_package("rpm", bytes, environment, {"rpm", "-U"});
    }
    return install_appimage(bytes, environment);
}

}  // namespace corvanta::updater
