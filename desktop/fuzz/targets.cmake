# The fuzz targets and what each one links besides corvanta_base. Both the
# libFuzzer build (fuzz/) and the ordinary test build (tests/fuzz/) read this
# list, so a target added here is fuzzed and its corpus replayed alike.
set(CORVANTA_FUZZ_DIR "${CMAKE_CURRENT_LIST_DIR}")
find_package(ZLIB REQUIRED)

set(CORVANTA_FUZZ_TARGETS
  ipc_request release version minisign manifest desktop_entry asset_path archive probe_response)

set(corvanta_fuzz_links_ipc_request corvanta_shell_commands corvanta_facilities PkgConfig::GIO)
set(corvanta_fuzz_links_release corvanta_updater)
set(corvanta_fuzz_links_version corvanta_updater)
set(corvanta_fuzz_links_minisign corvanta_updater PkgConfig::SODIUM)
set(corvanta_fuzz_links_manifest corvanta_sidecar)
set(corvanta_fuzz_links_desktop_entry corvanta_facilities)
set(corvanta_fuzz_links_asset_path corvanta_assets_lookup)
set(corvanta_fuzz_links_archive corvanta_update_archive ZLIB::ZLIB)
set(corvanta_fuzz_links_probe_response corvanta_sidecar)
