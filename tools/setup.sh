#!/usr/bin/env bash
# Installs what the build and the tests need, and nothing twice: Debian packages
# that are missing, then the npm packages of every Node folder from its lock file.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config git
  # libraries
  libgtk-3-dev libwebkit2gtk-4.1-dev libasio-dev libcurl4-openssl-dev libcpp-httplib-dev
  nlohmann-json3-dev libfmt-dev libbrotli-dev libssl-dev libargon2-dev libsecp256k1-dev
  libmpg123-dev libflac-dev libopus-dev libsoxr-dev libasound2-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # tests and outside references
  xvfb xauth xdotool dbus dbus-x11 imagemagick brotli curl openssl
  # the tray icon, opened at run time (the program starts without it too)
  libayatana-appindicator3-1
  python3 python3-cryptography python3-mnemonic python3-argon2 argon2 lsof iproute2
  # the stand-in Ceramic node reads the CAR files and DAG-CBOR of events, and checks
  # capabilities' Ethereum signatures (secp256k1 recovery, Keccak-256)
  python3-cbor2 python3-ecdsa python3-pycryptodome
  # archive saves: zlib's crc32; GNU tar, unzip and Python's zipfile check the archives;
  # zip -0 is the archive benchmark's reference
  zlib1g-dev tar unzip zip
  # the fast JSON parser the bridge's byte-argument benchmark compares against
  libsimdjson-dev
  sox flac lame ffmpeg mkvtoolnix opus-tools
  # soxi reads MP3 headers for the album-listing benchmark
  libsox-fmt-mp3
  clang libclang-rt-14-dev
  # clang 16 compiles libstdc++'s std::expected, which fuzz targets of code that uses it need
  clang-16 libclang-rt-16-dev
)

missing=()
for p in "${packages[@]}"; do
  if [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" != "install ok installed" ]; then
    missing+=("$p")
  fi
done

# Node.js may come from elsewhere than Debian (with its own npm); only install
# Debian's when there is none.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  missing+=(nodejs npm)
fi

if [ "${#missing[@]}" -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "setup: installing ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The Ceramic SDK in tools/node-tests wants Node 20 or later (Debian 12's own is 18).
if ! node -e 'process.exit(Number(process.versions.node.split(".")[0]) >= 20 ? 0 : 1)'; then
  echo "setup: warning: Node $(node --version) is older than 20; the Ceramic SDK tests need 20 or later" >&2
fi

# npm ci only when the lock file changed since the last install.
for dir in frontend tools/node-tests tools/chain; do
  [ -f "$dir/package-lock.json" ] || continue
  stamp="$dir/node_modules/.qm-installed"
  if [ ! -f "$stamp" ] || [ "$dir/package-lock.json" -nt "$stamp" ]; then
    (cd "$dir" && npm ci --no-audit --no-fund)
    touch "$stamp"
  fi
done
