#include "updater/install.hpp"

#include "updater/archive.hpp"

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/process.hpp"
#include "base/text.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <format>
#include <ranges>
#include <utility>

namespace corvanta::updater {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNoTempDir = "failed to create temporary directory";
// A hidden folder beside the AppImage, there only while the update is staged.
constexpr std::string_view kStagingPrefix = ".corvanta-update-";

// A package or program file of ours, created afresh with exactly `mode`. It
// may replace the program itself, so it must be on disk before it takes the
// old one's place.
Status write_new_file(const fs::path& path, std::span<const unsigned char> bytes, mode_t mode) {
    return files::write(path, as_text(bytes), {.mode = mode, .exact_mode = true, .exclusive = true, .sync = true});
}

process::Command command_for(const char* program, std::vector<std::string> args,
                             const InstallEnvironment& environment) {
    return {.program = program, .args = std::move(args), .env = environment.variables, .clear_env = true};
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
        return {system_programs::kRpm,
                {"-qp", "--qf", "%{NAME}\\n%{VERSION}\\n%{ARCH}\\n"},
                {"Name", "Version", "Arch"},
                "(none)",
                "noarch"};
    return {system_programs::kDpkgDeb,
            {"--showformat=${Package}\\n${Version}\\n${Architecture}\\n", "--show"},
            {"Package", "Version", "Architecture"},
            "",
            "all"};
}

// The start time of this process, which root's side compares with what the
// pid it was given shows by then.
Result<std::uint64_t> own_start_time() {
    auto stat = files::read("/proc/self/stat");
    if (!stat) return fail(std::format("could not read this process's start time: {}", stat.error()));
    const auto start = start_time_from_stat(*stat);
    if (!start) return fail("could not read this process's start time");
    return *start;
}

Status install_package(std::string_view kind, const SealedPackage& package, const ExpectedPackage& expected,
                       const InstallEnvironment& environment, std::vector<std::string> tool) {
    if (auto ours = check_package(kind, package, expected, environment); !ours) {
        log_line(std::format("update is not the announced {} package: {}", kind, ours.error()));
        return ours;
    }
    // The sealed file stays open here until the package tool has ended. A
    // failure names the tool and the file, not the script that hands it over.
    const std::string shown = std::format("{} {} {}", tool[0], tool[1], package.path());
    const auto command = install_from_descriptor(tool, ::getpid(), CORVANTA_TRY(own_start_time()), package.fd());
    return run_as_administrator(command, environment.variables, shown);
}

Status install_appimage(const SealedPackage& package, const InstallEnvironment& environment) {
    if (!environment.appimage) return fail("the running AppImage is unknown because APPIMAGE is not set");
    const fs::path& target = *environment.appimage;
    struct stat target_stat {};
    if (::stat(target.c_str(), &target_stat) != 0)
        return fail(std::format("could not read the running AppImage: {}", os_error_text(errno)));

    // The new file is staged beside the old one: renaming is atomic only
    // within one file system, a folder in which we may not create it is one
    // in which we could not rename it either, and the web content's sandbox
    // reaches none of it (unlike a folder of the user's cache).
    auto staging = files::TempDir::create_in(target.parent_path(), kStagingPrefix);
    if (!staging) {
        log_line(std::format("could not stage the update beside {}: {}", target.native(), staging.error()));
        return fail(kNoTempDir);
    }
    struct stat dir_stat {};
    if (::stat(staging->path().c_str(), &dir_stat) != 0 || dir_stat.st_dev != target_stat.st_dev)
        return fail("temp directory is not on the same mount point as the AppImage");

    std::vector<unsigned char> unpacked;
    const std::span<const unsigned char> payload = CORVANTA_TRY(appimage_in_update(package.bytes(), unpacked));

    const fs::path staged = staging->path() / target.filename();
    const mode_t mode = (target_stat.st_mode & 07777) | 0700;
    if (auto written = write_new_file(staged, payload, mode); !written)
        return fail(std::format("could not write the new AppImage: {}", written.error()));
    if (::rename(staged.c_str(), target.c_str()) != 0)
        return fail(std::format("could not replace the AppImage: {}", os_error_text(errno)));
    return {};
}

}  // namespace

InstallEnvironment InstallEnvironment::from_process() {
    return {.variables = privileged_environment(), .appimage = shell::PathService::discover().appimage()};
}

Status install_update(std::string_view package_kind, const SealedPackage& package, const ExpectedPackage& expected,
                      const InstallEnvironment& environment) {
    const auto bytes = package.bytes();
    if (package_kind == "deb") {
        if (!is_deb_package(bytes)) {
            log_line("update is not a valid deb package");
            return fail(std::string(kInvalidFormat));
        }
        return install_package("deb", package, expected, environment, {system_programs::kDpkg, "-i"});
    }
    if (package_kind == "rpm") {
        static constexpr unsigned char kRpmLead[] = {0xed, 0xab, 0xee, 0xdb};
        if (bytes.size() < 4 || !std::equal(kRpmLead, kRpmLead + 4, bytes.begin())) {
            log_line("update is not a valid rpm package");
            return fail(std::string(kInvalidFormat));
        }
        return install_package("rpm", package, expected, environment, {system_programs::kRpm, "-U"});
    }
    return install_appimage(package, environment);
}

Result<PackageWriter> PackageWriter::create() {
    UniqueFd fd(::memfd_create("corvanta-update", MFD_ALLOW_SEALING | MFD_CLOEXEC));
    if (!fd) return fail(os_error_text(errno));
    return PackageWriter(std::move(fd));
}

Status PackageWriter::append(std::span<const unsigned char> bytes) {
    for (size_t written = 0; written < bytes.size();) {
        const ssize_t n = ::write(fd_.get(), bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(os_error_text(n < 0 ? errno : EIO));
        written += static_cast<size_t>(n);
    }
    return {};
}

Result<SealedPackage> PackageWriter::seal() && {
    constexpr int kSeals = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
    if (::fcntl(fd_.get(), F_ADD_SEALS, kSeals) != 0) return fail(os_error_text(errno));
    if ((::fcntl(fd_.get(), F_GET_SEALS) & kSeals) != kSeals) return fail("the seals did not hold");
    struct stat status {};
    if (::fstat(fd_.get(), &status) != 0) return fail(os_error_text(errno));
    const auto size = static_cast<size_t>(status.st_size);
    if (size == 0) return SealedPackage(std::move(fd_), nullptr, 0);
    void* data = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd_.get(), 0);
    if (data == MAP_FAILED) return fail(os_error_text(errno));
    return SealedPackage(std::move(fd_), static_cast<const unsigned char*>(data), size);
}

Result<SealedPackage> SealedPackage::seal(std::span<const unsigned char> bytes) {
    auto writer = CORVANTA_TRY(PackageWriter::create());
    CORVANTA_TRY(writer.append(bytes));
    auto sealed = CORVANTA_TRY(std::move(writer).seal());
    // Until the seals were on, any process of the user could have opened the
    // file through /proc and written to it; from now on nobody can, so what
    // it holds now is what the package tool will read.
    if (!std::ranges::equal(sealed.bytes(), bytes)) return fail("the sealed copy differs from the verified bytes");
    return sealed;
}

SealedPackage::SealedPackage(SealedPackage&& other) noexcept
    : fd_(std::move(other.fd_)), data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

SealedPackage& SealedPackage::operator=(SealedPackage&& other) noexcept {
    if (this != &other) {
        if (data_) ::munmap(const_cast<unsigned char*>(data_), size_);
        fd_ = std::move(other.fd_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

SealedPackage::~SealedPackage() {
    if (data_) ::munmap(const_cast<unsigned char*>(data_), size_);
}

std::string SealedPackage::path() const { return std::format("/proc/{}/fd/{}", ::getpid(), fd_.get()); }

Status check_package(std::string_view package_kind, const SealedPackage& package, const ExpectedPackage& expected,
                     const InstallEnvironment& environment) {
    const PackageFields fields = fields_of(package_kind);
    process::Command read = command_for(fields.tool, fields.args, environment);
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
