#pragma once
// Fixtures of the updater tests: minisign keys and signatures made by the
// real minisign program, and the local HTTPS feed.

#include "base/process.hpp"
#include "test/support.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta::testing {

std::string base64(std::string_view bytes);

// A minisign key pair made by the real minisign program.
struct MinisignKey {
    fs::path secret_key;
    // Base64 of the public-key file, as the updater's settings hold it.
    std::string public_key_base64;
};
MinisignKey make_minisign_key(const fs::path& dir, std::string_view name);
// Signs `file` and answers base64 of the .minisig file; `legacy` signs the
// data itself rather than its digest.
std::string sign_file(const MinisignKey& key, const fs::path& file, bool legacy);

// A Debian package built by dpkg-deb from `control` (the control file's
// text, checked by nobody, so that a field may be missing), holding one
// small file.
std::vector<unsigned char> build_deb(const fs::path& dir, std::string_view control);
// An RPM package built by rpmbuild with these fields, holding one small file;
// `arch` is "noarch" or a target rpmbuild knows.
std::vector<unsigned char> build_rpm(const fs::path& dir, std::string_view name, std::string_view version,
                                     std::string_view arch);

// Mounts that this test process alone sees, in a mount namespace of its own
// that the first of them makes (the process must have one thread then; each
// test runs in a process of its own). They are undone with this object.
// Needs root: a test that cannot have them skips.
class PrivateMounts {
public:
    PrivateMounts() = default;
    PrivateMounts(const PrivateMounts&) = delete;
    PrivateMounts& operator=(const PrivateMounts&) = delete;
    ~PrivateMounts();

    // The programs in `dir` appear in /usr/bin beside its own, hiding any of
    // the same name: stand-ins for the system programs the updater runs by
    // absolute path.
    [[nodiscard]] Status overlay_usr_bin(const fs::path& dir);
    // `from` appears at `to`, read-only when asked.
    [[nodiscard]] Status bind(const fs::path& from, const fs::path& to, bool read_only = false);

private:
    std::vector<fs::path> mounted_;
};

// The node HTTPS server in feed_server.js, with a certificate from a CA made
// for this run; SSL_CERT_FILE names that CA while the server lives.
class FeedServer {
public:
    FeedServer();
    ~FeedServer();
    FeedServer(const FeedServer&) = delete;
    FeedServer& operator=(const FeedServer&) = delete;

    // Files placed here are served under "/".
    const fs::path& root() const { return root_; }
    std::string url(std::string_view path) const;
    // The requests received so far, one JSON text per line.
    std::string request_log() const;

private:
    TempDir dir_;
    fs::path root_;
    std::optional<process::Child> server_;
    std::uint16_t port_ = 0;
    ScopedEnv ca_;
};

}  // namespace corvanta::testing
