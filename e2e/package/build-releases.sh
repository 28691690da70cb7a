#!/usr/bin/env bash
# Builds the two releases of the installed-package update test:
#   e2e/package/build-releases.sh <build dir>
# Both are .debs of this tree with the update road's test feed and key, and
# with the automation build installed as /usr/bin/corvanta-desktop
# (CORVANTA_PACKAGED_PROGRAM) so that WebDriver can drive the installed
# program: test packages, never releases. Their server is the PGlite example
# server (examples/pglite-server, node_modules and all), so that the update
# meets a real database: the copy the update keeps, and the new release's
# start on the old release's data. They come from one build folder,
# <build dir>-release-road, configured for the older version, packaged,
# then configured for the newer one and packaged again; only what depends on
# the version is compiled the second time. The packages end up in
# <build dir>-release-road/packages.
set -euo pipefail

e2e_dir="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="$(cd "${1:?usage: e2e/package/build-releases.sh <build dir>}" && pwd)"
road="$build_dir-release-road"
# Older first: the package folder ends up holding both.
versions=(0.72.0+202609230626 0.73.0+202610010000)

launcher="$(sed -n 's/^CMAKE_CXX_COMPILER_LAUNCHER:[A-Z]*=//p' "$build_dir/CMakeCache.txt")"
# The older release is configured as run.sh's update-road variant but for
# the package name (these are packages of the real name), in a folder beside
# the build folder and at its depth: with paths hashed relative to the tree
# and the folder left out of ccache's key (it only names the folder in the
# debug information), each build answers for the others all but the one
# source that holds the configuration's values.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(cd "$e2e_dir/.." && pwd)}" CCACHE_NOHASHDIR=1
mkdir -p "$e2e_dir/artifacts"
log="$e2e_dir/artifacts/release-road-build.log"
server_package="$(cd "$e2e_dir/../examples/pglite-server" && pwd)"
if [[ ! -x "$server_package/bin/node" || ! -d "$server_package/node_modules/@electric-sql/pglite" ]]; then
  echo "e2e: $server_package is not set up (bin/node, node_modules); run scripts/install-deps.sh test" >&2
  exit 2
fi
: > "$log"
rm -rf "$road/packages"

for version in "${versions[@]}"; do
  echo "e2e: building the $version test package in $road" >&2
  before="$(wc -l < "$log")"
  if ! {
    cmake -S "$e2e_dir/../desktop" -B "$road" -DCORVANTA_AUTOMATION=ON -DCORVANTA_TESTS=OFF \
      -DCORVANTA_PACKAGED_PROGRAM=corvanta-desktop-automation \
      -DCORVANTA_VERSION="$version" -DCORVANTA_BUILD_STAMP="${version#*+}" \
      -DCORVANTA_SERVER_PACKAGE="$server_package" -DCORVANTA_SERVER_DEPENDS=nodejs \
      -DCMAKE_CXX_COMPILER_LAUNCHER="$launcher" \
      -DCORVANTA_UPDATE_ENDPOINT="https://updates.corvanta.test/public/downloads/corvanta-desktop/latest.json" \
      -DCORVANTA_UPDATER_PUBKEY="$(base64 -w0 "$e2e_dir/fixtures/update-road/release-key.pub")" &&
      cmake --build "$road" -j "${JOBS:-$(nproc)}" &&
      (cd "$road" && cpack)
  } >> "$log" 2>&1; then
    cat "$log" >&2
    exit 2
  fi
  # What the version change cost shows in the log: the second round should
  # rebuild only the configuration's values and relink.
  rebuilt="$(tail -n +"$((before + 1))" "$log" | grep -c 'Building CXX object' || true)"
  echo "e2e: $version: $rebuilt sources rebuilt (log: $log)" >&2
done
ls "$road"/packages/*.deb
