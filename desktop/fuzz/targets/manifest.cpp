// The server package's manifest, entry.json, read as the supervisor reads it
// when it builds the launch command. A manifest it cannot trust falls back
// to the development workspace, which this target provides too.

#include "../fuzz_input.hpp"

#include "base/files.hpp"

#include "sidecar/sidecar.hpp"

#include <fcntl.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

using namespace corvanta;
namespace fs = std::filesystem;

namespace {

struct Package {
    files::TempDir dir = files::TempDir::create_in(fs::temp_directory_path(), "corvanta-fuzz-manifest-").value();
    const fs::path& root = dir.path();
    fs::path manifest;

    Package() {
        const fs::path package = root / "resources" / "corvanta-server";
        fs::create_directories(package / "server");
        fs::create_directories(package / "bin");
        fs::create_directories(root / "workspace");
        std::ofstream(package / "server" / "index.mjs") << "";
        std::ofstream(package / "bin" / "node") << "";
        std::ofstream(root / "workspace" / "pnpm-workspace.yaml") << "";
        ::setenv("CORVANTA_DESKTOP_WORKSPACE_ROOT", (root / "workspace").c_str(), 1);
        manifest = package / "entry.json";
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Package package;
    std::ofstream(package.manifest, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    const AppHandle app(shell::PathService({.home_dir = package.root, .resource_dir = package.root / "resources"}));
    auto command =
        sidecar::build_sidecar_command(app, package.root / "data", UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC)));
    fuzz::require(command.has_value(), "a workspace launch stands in for any manifest");
    return 0;
}
