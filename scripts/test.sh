#!/usr/bin/env bash
# Builds everything and runs every test: once in the normal build (g++,
# Release, as the package builds), then the C++ tests again under
# AddressSanitizer and UndefinedBehaviorSanitizer (clang), the libFuzzer
# targets of that same build side by side (scripts/fuzz.sh), the thread,
# system, coroutine, request-library, DNS and Pakrel tests under
# ThreadSanitizer (g++), and last installs the package into empty folders
# (scripts/test-package.sh). Each stage's time is printed when it ends, and
# all of them at the end.
#
# Every target (libraries, the Node module, tests, benchmarks, fuzz targets)
# is built with warnings as errors under both g++ and clang, with no build of
# its own for that: the normal build is g++ and has them all (the fuzz
# targets linked with a main that feeds them their seeds once); the
# AddressSanitizer build is clang and has them all too, the libraries'
# objects instrumented for the fuzzer as well, the fuzz targets alone linked
# with libFuzzer; the ThreadSanitizer build is g++ with its tests only.
#
# Objects come from ccache where it is installed, keyed by paths relative to
# this checkout: a clone in another folder reuses what an earlier build of
# the same sources compiled.
set -euo pipefail
cd "$(dirname "$0")/.."

current=
times_file=$(mktemp)
# A stage that fails ends the script: its time is printed all the same.
trap 'if [ -n "$current" ]; then stage ""; fi; rm -f "$times_file"' EXIT

# cpu=the processor time of the commands run so far, in whole seconds: what
# a stage costs however busy the machine is. (times runs in this shell: a
# subshell would count only its own children.)
count_cpu() {
  times > "$times_file"
  cpu=$(awk 'NR == 2 {
    n = split($0, t, /[ ms]+/); s = 0
    for (i = 1; i + 1 <= n; i += 2) s += t[i] * 60 + t[i + 1]
    printf "%d\n", s }' "$times_file")
}

started=$SECONDS
times=()
# stage NAME: the stage before ends (its times are kept) and NAME begins.
stage() {
  count_cpu
  if [ -n "$current" ]; then
    times+=("$current: $((SECONDS - stage_started)) s, processor $((cpu - stage_cpu)) s")
    echo "== ${times[-1]}"
  fi
  current=$1
  stage_started=$SECONDS
  stage_cpu=$cpu
  if [ -n "$current" ]; then echo "== $current"; fi
}

stage "dependencies"
scripts/install-deps.sh

# The compiler cache's keys, the generator and the normal build's configuration.
source scripts/checkout-build.sh

jobs=$(nproc)
# The sanitizer builds link with lld: the instrumented test programs are
# large, and it links them in half the time the default linker takes. The
# normal build keeps the linker the package's install uses.
lld=()
for kind in EXE SHARED MODULE; do lld+=("-DCMAKE_${kind}_LINKER_FLAGS=-fuse-ld=lld"); done
# Many tests spend their time waiting for peers, timers and the network: two
# more than the cores keep the cores busy (on two cores the normal tests take
# three quarters of the time they take with one a core, the ThreadSanitizer
# tests three fifths), without crowding a large machine with timed tests.
test_jobs=$((jobs + 2))

# The normal build is the package's own folder and build type, so the
# package test's installs, which build the module alone with the same flags,
# take their objects from ccache.
stage "normal build"
configure_normal_build
cmake --build build/Release -j "$jobs"
stage "normal tests"
ctest --test-dir build/Release -j "$test_jobs" --output-on-failure --timeout 300

# One clang build serves the sanitizer tests and the fuzz targets. A folder
# made by another compiler is made again: CMake keeps the compiler a folder
# was made with. Debug keeps the assertions; -O1 in place of -O0 builds in
# the same time and runs the tests in under three quarters of it (clang's
# unoptimised code is slower under the sanitizers than g++'s). Line tables
# are all the debug information the sanitizers' reports read.
stage "AddressSanitizer build"
if [ -f build-asan/CMakeCache.txt ] && ! grep -q '^CMAKE_CXX_COMPILER:.*clang++' build-asan/CMakeCache.txt; then
  rm -rf build-asan
fi
CC=clang CXX=clang++ with_generator cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DVESKLER_SANITIZE=ON \
  -DVESKLER_FUZZ=ON "-DCMAKE_C_FLAGS_DEBUG=-gline-tables-only -O1" "-DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only -O1" \
  -DVESKLER_BUILD_BENCHMARKS=ON -DVESKLER_WERROR=ON "${lld[@]}"
cmake --build build-asan -j "$jobs"
stage "AddressSanitizer tests"
ctest --test-dir build-asan -j "$test_jobs" --output-on-failure --timeout 600 -LE nosanitize

stage "fuzz targets"
FUZZ_BUILD=build-asan JOBS="$jobs" FUZZ_SECONDS="${FUZZ_SECONDS:-60}" scripts/fuzz.sh

# The thread, system, coroutine, request-library, DNS and Pakrel tests under
# ThreadSanitizer; only their targets are built. Tests labelled "notsan"
# cannot run under it (the reasons stand beside their labels in CMakeLists.txt
# of util/system, library/cpp/coroutine/engine, library/cpp/kiv and
# library/cpp/pakrel/v6).
stage "ThreadSanitizer build"
with_generator cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESKLER_TSAN=ON -DVESKLER_BUILD_BENCHMARKS=OFF \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" -DVESKLER_WERROR=ON "${lld[@]}"
cmake --build build-tsan -j "$jobs" --target tsan_tests
stage "ThreadSanitizer tests"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build-tsan -j "$test_jobs" --output-on-failure --timeout 600 -L tsan -LE notsan

stage "package"
JOBS="$jobs" scripts/test-package.sh
stage ""

echo "== stage times"
printf '%s\n' "${times[@]}"
count_cpu
echo "all: $((SECONDS - started)) s, processor $cpu s"
