#!/usr/bin/env bash
# Builds everything and runs every test: once in the normal build, then the
# C++ tests again under AddressSanitizer and UndefinedBehaviorSanitizer, and
# the thread, system, coroutine, request-library and DNS tests under
# ThreadSanitizer; then runs the libFuzzer targets for about a minute
# (scripts/fuzz.sh) and installs the packed npm tarball into an empty folder
# (scripts/test-package.sh).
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

# The thread, system, coroutine, request-library and DNS tests under
# ThreadSanitizer; only their targets are built. Tests labelled "notsan"
# cannot run under it (the reasons stand beside their labels in CMakeLists.txt
# of util/system, library/cpp/coroutine/engine and library/cpp/kiv).
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESKLER_TSAN=ON -DVESKLER_BUILD_BENCHMARKS=OFF -DVESKLER_WERROR=ON
cmake --build build-tsan -j "$jobs" --target tsan_tests
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build-tsan -j "$jobs" --output-on-failure --timeout 600 -L tsan -LE notsan

JOBS="$jobs" FUZZ_SECONDS="${FUZZ_SECONDS:-60}" scripts/fuzz.sh
JOBS="$jobs" scripts/test-package.sh
