/*
 * Prepares what the updater tests need from the real system: signing keys, signatures, packages, a
 * local HTTPS feed and private mounts. Keys, packages and certificates come from external programs
 * run through one helper that throws on a non-zero exit, so a broken setup stops at its cause.
 * Mount failures come back as a Status instead, which lets a test decide what to do without the
 * needed rights. The feed server's constructor returns only after the server has announced its
 * port, and the address it hands out depends on that port.
 */
#include "update_fixtures.hpp"

#include <sodium.h>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <stdexcept>

namespace corvanta::testing {

// The encoded length from libsodium counts the closing zero byte, so the buffer is one longer than
// the text and is cut at the first zero. Three bytes give a buffer of 5 and a text of 4; empty
// input gives an empty text.
std::string base64(std::string_view bytes) {
    std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    text.resize(text.find('\0'));
    return text;
}

namespace {

// Runs a step the fixture cannot do without.
void must_run(const std::vector<std::string>& argv) {
    const auto outcome = run(argv);
    // The program's error output goes into the exception, since that is where openssl or rpmbuild
    // says what went wrong.
    if (outcome.exit_status != 0) throw std::runtime_error(argv[0] + " failed: " + outcome.errors);
}

}  // namespace

MinisignKey make_minisign_key(const fs::path& dir, std::string_view name) {
    const fs::path pub = dir / (std::string(name) + ".pub");
    const fs::path sec = dir / (std::string(name) + ".key");
    // -W makes a key without a password, so nothing waits for input. minisign refuses to overwrite
    // existing key files without -f, so use a name once per directory.
    must_run({"minisign", "-G", "-W", "-p", pub.string(), "-s", sec.string()});
    // The whole .pub file is encoded, comment line included, not just the key line.
    return {sec, base64(read_file(pub))};
}

std::string sign_file(const MinisignKey& key, const fs::path& file, bool legacy) {
    // The two kinds get different names, so "a.deb" can have "a.deb.minisig" and
    // "a.deb.legacy.minisig" side by side.
    const fs::path signature = file.string() + (legacy ? ".legacy.minisig" : ".minisig");
    std::vector<std::string> argv{"minisign", "-S",          "-s", key.secret_key.string(),
                                  "-m",       file.string(), "-x", signature.string()};
    if (legacy) argv.push_back("-l");
    must_run(argv);
    return base64(read_file(signature));
}

std::vector<unsigned char> build_deb(const fs::path& dir, std::string_view control) {
    const fs::path root = dir / "deb-root";
    // Clears the tree of an earlier call in the same directory, so no old file slips into this
    // package. package.deb is reused as well, which is why the bytes are returned and not the
    // path.
    fs::remove_all(root);
    write_file(root / "DEBIAN/control", control);
    write_file(root / "usr/share/corvanta-updater-test/file", "installed by the updater tests\n");
    const fs::path deb = dir / "package.deb";
    // --nocheck lets a control file with missing fields through, and --root-owner-group records
    // root as the owner without running as root.
    must_run({"dpkg-deb", "--nocheck", "--root-owner-group", "--build", root.string(), deb.string()});
    return read_bytes(deb);
}

std::vector<unsigned char> build_rpm(const fs::path& dir, std::string_view name, std::string_view version,
                                     std::string_view arch) {
    const fs::path top = dir / "rpm-top";
    // The search below returns the first .rpm it meets, so a package left by an earlier call could
    // be taken for the new one.
    fs::remove_all(top);
    const fs::path spec = dir / "package.spec";
    write_file(spec, std::string("Name: ") + std::string(name) + "\nVersion: " + std::string(version) +
                         "\nRelease: 1\nSummary: updater test package\nLicense: none\n" +
                         (arch == "noarch" ? "BuildArch: noarch\n" : "") +
                         "%description\nInstalled by the updater tests.\n"
                         "%install\nmkdir -p %{buildroot}/usr/share/corvanta-updater-test\n"
                         "echo test > %{buildroot}/usr/share/corvanta-updater-test/file\n"
                         "%files\n/usr/share/corvanta-updater-test/file\n");
    // _topdir keeps rpmbuild's whole output tree inside `dir` instead of the user's home.
    std::vector<std::string> argv{"rpmbuild", "--quiet", "--define", "_topdir " + top.string(), "-bb", spec.string()};
    // Goes in right after the program name: "aarch64" gives `rpmbuild --target aarch64 --quiet
    // ...`. A "noarch" package is declared by BuildArch in the spec instead.
    if (arch != "noarch") argv.insert(argv.begin() + 1, {"--target", std::string(arch)});
    must_run(argv);
    // rpmbuild sorts packages into a subdirectory per architecture, hence the recursive search.
    for (const auto& entry : fs::recursive_directory_iterator(top / "RPMS"))
        if (entry.path().extension() == ".rpm") return read_bytes(entry.path());
    throw std::runtime_error("rpmbuild made no package");
}

// `root_` is built from `dir_`, so `dir_` must stay declared before it in the class.
FeedServer::FeedServer() : root_(dir_ / "root") {
    fs::create_directory(root_);
    const fs::path ca_key = dir_ / "ca.key", ca = dir_ / "ca.pem";
    const fs::path key = dir_ / "server.key", csr = dir_ / "server.csr", cert = dir_ / "server.pem";
    const fs::path ext = dir_ / "server.ext";
    write_file(ext, "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    must_run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
              ca_key.string(), "-out", ca.string(), "-days", "2", "-subj", "/CN=Updater Test CA"});
    must_run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
              key.string(), "-out", csr.string(), "-subj", "/CN=127.0.0.1"});
    // Signing a request does not copy extensions from it by default, so they are supplied here
    // through the extension file.
    must_run({"openssl", "x509", "-req", "-in", csr.string(), "-CA", ca.string(), "-CAkey", ca_key.string(),
              "-CAcreateserial", "-out", cert.string(), "-days", "2", "-extfile", ext.string()});

    // The server prints its port on its first line, then serves until killed.
    auto server = process::spawn(
        {.program = "node",
         .args = {std::string(UPDATER_TEST_DIR) + "/feed_server.js", root_.string(), cert.string(), key.string()},
         .output = process::Capture{}});
    if (!server) throw std::runtime_error("could not start the feed server: " + server.error());
    server_ = std::move(*server);
    UniqueFd announcement = std::move(server_->pipes().output);
    std::string line;
    char c;
    while (::read(announcement.get(), &c, 1) == 1 && c != '\n') line += c;
    // The read loop also ends at end of file or on an error, so an empty line means that the
    // server stopped before announcing a port.
    if (line.empty()) throw std::runtime_error("the feed server did not start");
    port_ = static_cast<std::uint16_t>(std::stoi(line));
    // Set last, when the programs above have already been started without it.
    ca_.set("SSL_CERT_FILE", ca.native());
}

FeedServer::~FeedServer() {
    // The members are destroyed after this body, so the server has exited and been reaped before
    // its directory is removed.
    if (server_) {
        (void)server_->kill();
        (void)server_->wait();
    }
}

std::string FeedServer::url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

// The log lies in the served folder itself, so a test must not place its own file named
// requests.log there.
std::string FeedServer::request_log() const { return read_file(root_ / "requests.log"); }

namespace {

Status own_mount_namespace() {
    // Runs once per process and remembers the outcome, failure included, so later mounts reuse the
    // namespace or get the same error. unshare moves only the calling thread; threads already
    // running keep the old namespace.
    static const Status entered = []() -> Status {
        if (::unshare(CLONE_NEWNS) != 0)
            return fail(std::string("no mount namespace of our own: ") + std::strerror(errno));
        // Nothing mounted here may reach the system's namespace.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return fail(std::string("could not make the mounts private: ") + std::strerror(errno));
        return {};
    }();
    return entered;
}

}  // namespace

PrivateMounts::~PrivateMounts() {
    // Undone in reverse, because a later mount may lie on top of an earlier one. MNT_DETACH lets
    // go even of a mount that is still in use.
    for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
}

Status PrivateMounts::overlay_usr_bin(const fs::path& dir) {
    CORVANTA_TRY(own_mount_namespace());
    // The leftmost lower directory is on top, so files in `dir` win over /usr/bin. Without an
    // upper directory the overlay cannot be written to. A ":" or "," in the path would be read as
    // a separator.
    const std::string options = "lowerdir=" + dir.string() + ":/usr/bin";
    if (::mount("stand-ins", "/usr/bin", "overlay", MS_RDONLY, options.c_str()) != 0)
        return fail(std::string("could not lay the stand-ins over /usr/bin: ") + std::strerror(errno));
    mounted_.emplace_back("/usr/bin");
    return {};
}

Status PrivateMounts::bind(const fs::path& from, const fs::path& to, bool read_only) {
    CORVANTA_TRY(own_mount_namespace());
    if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0)
        return fail(std::string("could not bind ") + from.string() + ": " + std::strerror(errno));
    // Recorded before the read-only step, so the bind is still undone if that step fails.
    mounted_.push_back(to);
    // Linux ignores the read-only flag when a bind is first made, so it takes a second, remounting
    // call.
    if (read_only && ::mount(nullptr, to.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
        return fail(std::string("could not make ") + to.string() + " read-only: " + std::strerror(errno));
    return {};
}

}  // namespace corvanta::testing
