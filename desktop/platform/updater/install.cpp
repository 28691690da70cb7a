#include "updater/install.hpp"

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/text.hpp"

#include <sodium.h>
#include <zlib.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <format>
#include <ranges>

namespace corvanta::updater {

namespace fs = std::filesystem;

namespace {

constexpr const char* kInvalidFormat = "invalid updater binary format";
constexpr const char* kNoTempDir = "failed to create temporary directory";
constexpr const char* kAuthFailed = "Authentication failed or was cancelled";
constexpr const char* kPasswordPrompt = "Enter your password to install the update:";
constexpr std::string_view kTempPrefix = "corvanta-update-";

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

// The package's name, version and architecture as its own tool reads them,
// one per line; a field the package lacks is empty.
struct PackageFields {
    const char* tool;
    std::vector<std::string> args;
    // How the kind names its fields in what we tell the user.
    std::array<std::string_view, 3> names;
    // What the tool prints for a field the package does not have.
    std::string_view absent;
    // The architecture of a package for every machine.
    std::string_view any_architecture;
};

PackageFields fields_of(std::string_view kind) {
    if (kind == "rpm")
        return {"rpm",
                {"-qp", "--qf", "%{NAME}\\n%{VERSION}\\n%{ARCH}\\n"},
                {"Name", "Version", "Arch"},
                "(none)",
                "noarch"};
    return {"dpkg-deb",
            {"--showformat=${Package}\\n${Version}\\n${Architecture}\\n", "--show"},
            {"Package", "Version", "Architecture"},
            "",
            "all"};
}

Status install_package(std::string_view kind, std::span<const unsigned char> bytes, const ExpectedPackage& expected,
                       const InstallEnvironment& environment, std::vector<std::string> command) {
    auto package = SealedPackage::seal(bytes);
    if (!package) return fail(std::format("could not hold the update package sealed: {}", package.error()));
    if (auto ours = check_package(kind, *package, expected, environment); !ours) {
        log_line(std::format("update is not the announced {} package: {}", kind, ours.error()));
        return ours;
    }
    // The sealed file stays open here until the package tool has ended.
    command.push_back(package->path());
    return run_as_administrator(command, environment);
}

// Inflates a gzip stream whole, a chunk at a time: the output grows as a
// vector does, and is never zero-filled ahead of what zlib writes.
std::optional<std::vector<unsigned char>> gunzip(std::span<const unsigned char> bytes) {
    z_stream stream{};
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
    std::vector<unsigned char> out;
    stream.next_in = const_cast<unsigned char*>(bytes.data());
    stream.avail_in = static_cast<uInt>(bytes.size());
    std::array<unsigned char, 16 * 1024> chunk;
    int code = Z_OK;
    while (code == Z_OK) {
        stream.next_out = chunk.data();
        stream.avail_out = static_cast<uInt>(chunk.size());
        code = inflate(&stream, Z_NO_FLUSH);
        out.insert(out.end(), chunk.data(), chunk.data() + (chunk.size() - stream.avail_out));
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

    std::vector<unsigned char> unpacked;
    const std::span<const unsigned char> payload = CORVANTA_TRY(appimage_in_update(bytes, unpacked));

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

Result<std::span<const unsigned char>> appimage_in_update(std::span<const unsigned char> bytes,
                                                         std::vector<unsigned char>& unpacked) {
    if (bytes.size() < 2 || bytes[0] != 0x1f || bytes[1] != 0x8b) return bytes;
    auto inflated = gunzip(bytes);
    if (!inflated) return fail(kInvalidFormat);
    unpacked = std::move(*inflated);
    const auto found = find_appimage_in_tar(unpacked);
    if (!found) return fail("the update archive holds no AppImage");
    return *found;
}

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
                      const ExpectedPackage& expected, const InstallEnvironment& environment) {
    if (package_kind == "deb") {
        if (!is_deb_package(bytes)) {
            log_line("update is not a valid deb package");
            return fail(kInvalidFormat);
        }
        return install_package("deb", bytes, expected, environment, {"dpkg", "-i"});
    }
    if (package_kind == "rpm") {
        static constexpr unsigned char kRpmLead[] = {0xed, 0xab, 0xee, 0xdb};
        if (bytes.size() < 4 || !std::equal(kRpmLead, kRpmLead + 4, bytes.begin())) {
            log_line("update is not a valid rpm package");
            return fail(kInvalidFormat);
        }
        return install_package("rpm", bytes, expected, environment, {"rpm", "-U"});
    }
    return install_appimage(bytes, environment);
}

Result<SealedPackage> SealedPackage::seal(std::span<const unsigned char> bytes) {
    UniqueFd fd(::memfd_create("corvanta-update", MFD_ALLOW_SEALING | MFD_CLOEXEC));
    if (!fd) return fail(os_error_text(errno));
    for (size_t written = 0; written < bytes.size();) {
        const ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(os_error_text(n < 0 ? errno : EIO));
        written += static_cast<size_t>(n);
    }
    constexpr int kSeals = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
    if (::fcntl(fd.get(), F_ADD_SEALS, kSeals) != 0) return fail(os_error_text(errno));
    if ((::fcntl(fd.get(), F_GET_SEALS) & kSeals) != kSeals) return fail("the seals did not hold");

    // Until the seals were on, any process of the user could have opened the
    // file through /proc and written to it; from now on nobody can, so what
    // it holds now is what the package tool will read.
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) return fail(os_error_text(errno));
    bool same = static_cast<std::uint64_t>(status.st_size) == bytes.size();
    std::vector<unsigned char> chunk(std::min<size_t>(bytes.size(), 1 << 20));
    for (size_t offset = 0; same && offset < bytes.size();) {
        const ssize_t n =
            ::pread(fd.get(), chunk.data(), std::min(chunk.size(), bytes.size() - offset), static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(os_error_text(errno));
        same = n > 0 && std::equal(chunk.begin(), chunk.begin() + n, bytes.begin() + offset);
        offset += static_cast<size_t>(n);
    }
    if (!same) return fail("the sealed copy differs from the verified bytes");
    return SealedPackage(std::move(fd));
}

std::string SealedPackage::path() const { return std::format("/proc/{}/fd/{}", ::getpid(), fd_.get()); }

Status check_package(std::string_view package_kind, const SealedPackage& package, const ExpectedPackage& expected,
                     const InstallEnvironment& environment) {
    const PackageFields fields = fields_of(package_kind);
    const auto tool = process::find_program(fields.tool, environment.search_path);
    if (!tool) return fail(std::format("could not read the update package's fields: {} was not found", fields.tool));
    process::Command read = command_for(*tool, fields.args, environment);
    read.args.push_back(package.path());
    read.output = process::Capture{};
    read.errors = process::Capture{};
    const auto outcome = process::run(read);
    if (!outcome) return fail(std::format("could not read the update package's fields: {}", outcome.error()));
    if (outcome->exit_status != 0) {
        const std::string_view said = trim_ascii(outcome->errors);
        return fail(std::format("could not read the update package's fields: {}",
                                said.empty() ? process::exit_status_text(outcome->wait_status)
                                             : lossy_utf8(said.substr(said.rfind('\n') + 1))));
    }

    std::vector<std::string_view> values;
    for (const auto line : std::views::split(std::string_view(outcome->output), '\n'))
        values.emplace_back(line.begin(), line.end());
    // Each field on its line, and the empty rest after the last line break.
    if (values.size() != 4 || !values[3].empty())
        return fail("could not read the update package's fields: they do not fit on one line each");
    for (size_t i = 0; i < 3; ++i)
        if (values[i].empty() || values[i] == fields.absent)
            return fail(std::format("the update package does not name its {}", fields.names[i]));

    const auto text = [](std::string_view value) { return lossy_utf8(value); };
    if (values[0] != expected.name)
        return fail(std::format("the update package is `{}`, not `{}`", text(values[0]), expected.name));
    if (values[1] != expected.version)
        return fail(std::format("the update package has version `{}`, not the announced `{}`", text(values[1]),
                                expected.version));
    if (values[2] != expected.architecture && values[2] != fields.any_architecture)
        return fail(std::format("the update package is for the architecture `{}`, not `{}`", text(values[2]),
                                expected.architecture));
    return {};
}

}  // namespace corvanta::updater
