#!/usr/bin/env bash
# Builds the module and masks the sample log through it: prints the masked
# text and the findings. Safe to run again: with nothing changed it installs
# and rebuilds nothing.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

# A configured build folder configures itself again when a CMake file changes.
if [ ! -f build/Release/CMakeCache.txt ]; then
  cmake -S . -B build/Release -DCMAKE_BUILD_TYPE=Release
fi
cmake --build build/Release -j "$(nproc)" --target veskler_node

node examples/mask.js "${1:-examples/sample.log}"
