#!/usr/bin/env bash
# Installs what the build and the tests need on Debian 12 (clang and its
# runtime for the fuzz targets included): the missing apt packages only, then
# the npm dependencies from the lock file. With --module, only what building
# the module in a checkout and running it need (scripts/mask-sample.sh); the
# test command installs the rest.
# Safe to run again; with nothing changed it changes nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
case "${1:-}" in
  '' | --module) ;;
  *) echo "usage: $0 [--module]" >&2; exit 2 ;;
esac

# The module's build: the Debian packages that the package's install step
# asks for, and the checkout's generator and compiler cache.
packages=(
  build-essential cmake pkg-config ninja-build ccache
  libre2-dev libhyperscan-dev libprotobuf-dev protobuf-compiler
  libssl-dev zlib1g-dev libbrotli-dev libbz2-dev liblz4-dev lzma-dev
  libsnappy-dev libzstd-dev libcrcutil-dev rapidjson-dev
)
if [ "${1:-}" != --module ]; then
  packages+=(
    libgtest-dev libgmock-dev libbenchmark-dev
    # the verbs header only: libibverbs is opened at run time, never linked
    libibverbs-dev
    # the baseline of the HTTP benchmark
    libhttp-parser-dev
    # the peer of the plain-HTTP client tests and the baseline of its benchmark
    nginx-light libcurl4-openssl-dev
    # the load of the HTTP server's benchmark
    wrk
    # ApacheBench: an HTTP/1.0 keep-alive client of the HTTP server tests
    apache2-utils
    # peers of the codec interop tests
    brotli zstd bzip2 xz-utils python3 python3-snappy python3-lz4
    # loss inside a network namespace for the Pakrel loss tests
    iptables
    # the fuzz targets; the sanitizer builds' linker
    clang libclang-rt-14-dev lld
  )
fi
command -v node >/dev/null 2>&1 || packages+=(nodejs npm)

# One query for all: the packages that are installed, one per line.
installed=$(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null |
  awk '/ install ok installed$/ {print $1}' || true)
missing=()
for pkg in "${packages[@]}"; do
  if ! grep -qxF "$pkg" <<< "$installed"; then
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
# consumers; here scripts/test.sh and scripts/mask-sample.sh build it. npm ci rewrites
# node_modules, and the module's build depends on the headers there: it runs
# only when the lock file differs from the one it last installed.
installed_lock=node_modules/.veskler-installed-lock.json
if ! cmp -s package-lock.json "$installed_lock"; then
  npm ci --ignore-scripts --no-audit --no-fund --loglevel=error
  cp package-lock.json "$installed_lock"
fi
