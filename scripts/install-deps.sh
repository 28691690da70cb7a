#!/usr/bin/env bash
# Installs what building, running and testing need on Debian 12, and nothing
# when it is all there already. Uses sudo when not run as root.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake pkg-config git
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev
  nlohmann-json3-dev libfmt-dev libbrotli-dev libsodium-dev libcurl4-openssl-dev zlib1g-dev
  libgtest-dev libgmock-dev
  # running and end-to-end testing: a real X server, window manager and bus
  xvfb xauth openbox dbus dbus-x11 webkit2gtk-driver xdotool wmctrl x11-utils
  desktop-file-utils xdg-utils ca-certificates iproute2 libglib2.0-bin
  # the web content's confinement, which the engine starts through these
  bubblewrap xdg-dbus-proxy
  # native menus and dialogs seen through the accessibility bus, and the clipboard
  at-spi2-core python3-gi gir1.2-atspi-2.0 xclip
  # update verification and install tests
  minisign openssl dpkg-dev
  # the icons rendered at build time; making and checking the packages (make package)
  librsvg2-bin rpm rpmlint lintian appstream
  # the page build and the sample server
  nodejs npm
  # fuzzing (make fuzz): clang 16 with libc++ and its libFuzzer runtime;
  # ccache for the extra sanitizer and fuzz builds
  clang-16 libc++-16-dev libc++abi-16-dev libclang-rt-16-dev ccache
)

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
for dir in web e2e; do
  [[ -f "$dir/package-lock.json" ]] || continue
  if [[ ! -f "$dir/node_modules/.package-lock.json" || "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]]; then
    (cd "$dir" && npm ci --no-audit --no-fund)
  fi
done
