#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when they are missing.
# Runs apt-get through sudo when not root.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config ccache
  gcc-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib binutils-arm-none-eabi
  libgtest-dev libgmock-dev libelf-dev libcli11-dev libyaml-cpp-dev libre2-dev
  mtools dosfstools gdb-multiarch lldb gtkwave python3-junitparser lpc21isp
  picocom netcat-openbsd
  libboost-dev nlohmann-json3-dev chromium
  clang libclang-rt-14-dev clang-format clang-tidy
  ca-certificates debian-archive-keyring
)
# The web page's packages come from the npm registry (npm ci); a machine without npm takes
# Debian's Node.js and npm.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
