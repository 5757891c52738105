#!/usr/bin/env bash
# Builds everything and runs every test: once in the normal build, then the
# C++ tests again under AddressSanitizer and UndefinedBehaviorSanitizer; then
# runs the libFuzzer targets for about a minute (scripts/fuzz.sh) and installs
# the packed npm tarball into an empty folder (scripts/test-package.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

jobs=$(nproc)

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESKLER_WERROR=ON
cmake --build build -j "$jobs"
ctest --test-dir build -j "$jobs" --output-on-failure --timeout 300

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DVESKLER_SANITIZE=ON -DVESKLER_WERROR=ON
cmake --build build-asan -j "$jobs"
ctest --test-dir build-asan -j "$jobs" --output-on-failure --timeout 600 -LE nosanitize

JOBS="$jobs" FUZZ_SECONDS="${FUZZ_SECONDS:-60}" scripts/fuzz.sh
JOBS="$jobs" scripts/test-package.sh
