#pragma once
// Shared fixtures of the updater tests: temporary folders, running real
// programs (openssl, minisign, dpkg-deb, node) and the local HTTPS feed.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace updater_test {

namespace fs = std::filesystem;

// A fresh directory under `parent`, removed with everything in it.
class TempDir {
public:
    explicit TempDir(const fs::path& parent = fs::temp_directory_path());
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(std::string_view name) const { return path_ / name; }

private:
    fs::path path_;
};

void write_file(const fs::path& path, std::string_view content, fs::perms perms = fs::perms(0644));
std::string read_file(const fs::path& path);
std::vector<unsigned char> read_bytes(const fs::path& path);
std::string base64(std::string_view bytes);

struct RunResult {
    int exit_status;
    std::string output;
};
// Runs argv[0] from PATH and waits; standard error passes through.
RunResult run(const std::vector<std::string>& argv);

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
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace updater_test
