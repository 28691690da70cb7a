#!/usr/bin/env bash
# Installs what building and running need on Debian 12, or that and what
# testing needs, and nothing when it is all there already. Uses sudo when not
# run as root.
#   scripts/install-deps.sh run    building and running (`make run`)
#   scripts/install-deps.sh test   that and the test, fuzz and package tools (`make test`; the default)
set -euo pipefail
cd "$(dirname "$0")/.."

mode="${1:-test}"

# What building and running the program need.
run_packages=(
  # the build toolchain, GTK and WebKit, and the libraries the program links
  build-essential cmake ninja-build pkg-config git
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev
  nlohmann-json3-dev libfmt-dev libbrotli-dev libsodium-dev libcurl4-openssl-dev zlib1g-dev
  # the icons, rendered at build time
  librsvg2-bin
  # what the program runs: the desktop tools that register its link scheme,
  # and the certificates of the update feed
  desktop-file-utils xdg-utils ca-certificates
  # the web content's confinement, which the engine starts through these
  bubblewrap xdg-dbus-proxy
  # the page build and the sample server
  nodejs npm
)

# What the tests, the fuzzing and the packages add.
test_packages=(
  libgtest-dev libgmock-dev
  # end-to-end tests in an X11 session: a real X server, window manager and
  # bus, WebDriver, real input and the window manager's view
  xvfb xauth openbox dbus dbus-x11 webkit2gtk-driver xdotool wmctrl x11-utils iproute2 libglib2.0-bin
  # end-to-end tests in a Wayland session: a real compositor, run headless
  weston
  # native menus and dialogs seen through the accessibility bus, and the clipboard
  at-spi2-core python3-gi gir1.2-atspi-2.0 xclip
  # update verification and install tests; file systems with reflinks for
  # the tests of the copy an update keeps
  minisign openssl dpkg-dev btrfs-progs xfsprogs
  # making and checking the packages (make package, make test-package)
  rpm rpmlint lintian appstream
  # fuzzing (make fuzz): clang 16 with libc++ and its libFuzzer runtime;
  # ccache for the extra sanitizer and fuzz builds
  clang-16 libc++-16-dev libc++abi-16-dev libclang-rt-16-dev ccache
)

# The PGlite example server's modules come with the tests, or with `make run
# SERVER=pglite`.
pglite_server=examples/pglite-server
case "$mode" in
  run)
    packages=("${run_packages[@]}") node_dirs=(web)
    [[ "${SERVER:-sample}" != pglite ]] || node_dirs+=("$pglite_server")
    ;;
  test) packages=("${run_packages[@]}" "${test_packages[@]}") node_dirs=(web e2e "$pglite_server") ;;
  *)
    echo "usage: $0 [run|test]" >&2
    exit 2
    ;;
esac

missing=()
for p in "${packages[@]}"; do
  case "$p" in
    nodejs|npm) command -v "${p/nodejs/node}" >/dev/null 2>&1 && continue ;;
  esac
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo=()
  ((EUID == 0)) || sudo=(sudo)
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm ci only when the lock file is newer than what is installed.
for dir in "${node_dirs[@]}"; do
  [[ -f "$dir/package-lock.json" ]] || continue
  if [[ ! -f "$dir/node_modules/.package-lock.json" || "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]]; then
    (cd "$dir" && npm ci --no-audit --no-fund)
  fi
done

# The PGlite example server runs on this machine's Node.js, as the sample
# server does: its manifest names bin/node, a link made here.
node_path="$(command -v node)"
if [[ "$(readlink "$pglite_server/bin/node" 2>/dev/null)" != "$node_path" ]]; then
  mkdir -p "$pglite_server/bin"
  ln -sfn "$node_path" "$pglite_server/bin/node"
fi
