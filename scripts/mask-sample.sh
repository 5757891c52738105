#!/usr/bin/env bash
# Builds the module and masks the sample log through it: prints the masked
# text and the findings. Safe to run again: with nothing changed it installs
# and rebuilds nothing.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh --module

# build/Release with the compiler cache keys of scripts/test.sh: the module's
# objects come from ccache wherever either script compiled them, in this
# clone or another. A new folder gets the module alone, compiled as the test
# command's normal build compiles it (Release, warnings as errors): the tests
# and benchmarks need packages that only the test command installs, and it
# turns them on in the same folder. A folder that either script configured is
# kept as it is, and configures itself again when a CMake file changes.
source scripts/checkout-build.sh
if [ ! -f build/Release/CMakeCache.txt ]; then
  configure_normal_build OFF
fi
cmake --build build/Release -j "$(nproc)" --target veskler_node

node examples/mask.js "${1:-examples/sample.log}"
