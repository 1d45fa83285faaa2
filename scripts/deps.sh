#!/usr/bin/env bash
# Installs everything the project builds, tests and benchmarks with. Idempotent: when every
# package is already there it only checks, and `npm ci` runs only when the lock file changed.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config ccache clang-14 libclang-rt-14-dev lld-14 lld
  # crypto, transports, codecs
  libssl-dev openssl zlib1g-dev libsrtp2-dev libusrsctp-dev libopus-dev libvpx-dev libaom-dev
  libdav1d-dev libopenh264-dev libyuv-dev libjpeg62-turbo-dev libabsl-dev
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev libboost-filesystem1.81-dev
  libc-ares-dev
  libavformat-dev libavcodec-dev libavutil-dev libswresample-dev libswscale-dev ffmpeg
  # platform backends
  libasound2-dev libx11-dev libxext-dev libxfixes-dev libv4l-dev xvfb
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev python3 python3-cryptography python3-aiortc
  python3-aioice coturn tinyproxy microsocks dante-server stunnel4 curl iproute2 util-linux
  nodejs
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
# The test servers must not be left running as system services by their packages.
for svc in coturn tinyproxy danted stunnel4; do
  if command -v systemctl >/dev/null 2>&1; then systemctl stop "$svc" >/dev/null 2>&1 || true; fi
done

command -v npm >/dev/null || { echo "deps: npm is missing (it comes with the nodejs package)" >&2; exit 1; }
stamp=node_modules/.package-lock.sha256
want=$(sha256sum package-lock.json | cut -d' ' -f1)
if [[ ! -f "$stamp" || "$(cat "$stamp")" != "$want" ]]; then
  echo "deps: npm ci"
  npm ci --no-audit --no-fund --loglevel=error
  echo "$want" >"$stamp"
fi
echo "deps: ready"
