#!/usr/bin/env bash
# Installs what the build and the tests need on Debian 12 (clang and its
# runtime for the fuzz targets included): the missing apt packages only, then
# the npm dependencies from the lock file.
# Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libre2-dev libhyperscan-dev libprotobuf-dev protobuf-compiler
  libssl-dev zlib1g-dev libbrotli-dev libbz2-dev liblz4-dev lzma-dev
  libsnappy-dev libzstd-dev libcrcutil-dev rapidjson-dev
  # peers of the codec interop tests
  brotli zstd bzip2 xz-utils python3 python3-snappy python3-lz4
  # the fuzz targets
  clang libclang-rt-14-dev
)
command -v node >/dev/null 2>&1 || packages+=(nodejs npm)

missing=()
for pkg in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  echo "Installing: ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq -o DPkg::Lock::Timeout=300
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq -o DPkg::Lock::Timeout=300 "${missing[@]}"
fi

# The package's own install script (the module's Release build) is for
# consumers; here scripts/test.sh builds the module.
npm ci --ignore-scripts --no-audit --no-fund --loglevel=error
