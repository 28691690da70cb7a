#pragma once
// Installing a verified update file for the running installation's package
// kind: a Debian or RPM package through the system's package tool with
// administrator rights, or an in-place replacement of the running AppImage.

#include "base/result.hpp"
#include "base/unique_fd.hpp"
#include "updater/privilege.hpp"

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta::updater {

struct InstallEnvironment {
    // All the environment the programs of a package install get
    // (privileged_environment()).
    Environment variables;
    // The running AppImage, when this installation is one. Its new version
    // is staged in a private folder beside it, on its file system (for an
    // atomic rename) and out of reach of the web content's sandbox.
    std::optional<std::filesystem::path> appimage;

    // This process's environment, filtered, and its AppImage file.
    static InstallEnvironment from_process();
};

// What the package of an update must be before anything is installed.
struct ExpectedPackage {
    // The program's own package name.
    std::string name;
    // The announced release's version in the package's form
    // (package_version.hpp).
    std::string version;
    // This machine's architecture in the package kind's naming ("amd64",
    // "x86_64"); a package for every architecture ("all", "noarch") fits too.
    std::string architecture;
};

class SealedPackage;

// An anonymous memory file that an update is written into as it arrives, so
// that it is held once, in the very file the package tool will read. Sealing
// it makes it a SealedPackage.
class PackageWriter {
public:
    [[nodiscard]] static Result<PackageWriter> create();
    [[nodiscard]] Status append(std::span<const unsigned char> bytes);
    // Seals what has been written; the writer is spent.
    [[nodiscard]] Result<SealedPackage> seal() &&;

private:
    explicit PackageWriter(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

// An update in a sealed anonymous memory file: once sealed nobody, not even
// we, can write, shrink or grow it, and it has no name in any folder a user
// could change. What bytes() shows is what the package tool reads, so the
// signature is verified over it. Another process reads it through path() for
// as long as this object lives.
class SealedPackage {
public:
    // `bytes` in a sealed file. Fails when the system cannot seal, or when
    // what the file holds once sealed is not exactly `bytes` (another process
    // of the user may have opened it through /proc and written before the
    // seals were on).
    [[nodiscard]] static Result<SealedPackage> seal(std::span<const unsigned char> bytes);

    SealedPackage(SealedPackage&& other) noexcept;
    SealedPackage& operator=(SealedPackage&& other) noexcept;
    SealedPackage(const SealedPackage&) = delete;
    SealedPackage& operator=(const SealedPackage&) = delete;
    ~SealedPackage();

    // The sealed bytes, mapped read-only.
    std::span<const unsigned char> bytes() const { return {data_, size_}; }
    // "/proc/<our pid>/fd/<n>": opening it gives a description of its own,
    // read from the start.
    std::string path() const;
    int fd() const { return fd_.get(); }

private:
    friend class PackageWriter;
    SealedPackage(UniqueFd fd, const unsigned char* data, size_t size) : fd_(std::move(fd)), data_(data), size_(size) {}
    UniqueFd fd_;
    const unsigned char* data_ = nullptr;
    size_t size_ = 0;
};

// Reads the package's own name, version and architecture from the sealed
// bytes (with the system's dpkg-deb or rpm) and
// compares them with `expected`. The error names what differed.
[[nodiscard]] Status check_package(std::string_view package_kind, const SealedPackage& package,
                                   const ExpectedPackage& expected, const InstallEnvironment& environment);

// `package` must already be verified. `package_kind` is "deb", "rpm", or
// anything else for an AppImage installation; a package must be `expected`
// (an AppImage has nothing to compare). A package is installed from the
// sealed file by the system's package tool as administrator, which opens it
// only while this process still runs (install_from_descriptor()).
[[nodiscard]] Status install_update(std::string_view package_kind, const SealedPackage& package,
                                    const ExpectedPackage& expected, const InstallEnvironment& environment);

}  // namespace corvanta::updater
