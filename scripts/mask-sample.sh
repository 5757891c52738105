#!/usr/bin/env bash
# Builds the module and masks the sample log through it: prints the masked
# text and the findings. Safe to run again: with nothing changed it installs
# and rebuilds nothing.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

# build/Release as scripts/test.sh configures it, with the same compiler
# cache keys: the module's objects come from ccache wherever either script
# compiled them, in this clone or another. A configured build folder
# configures itself again when a CMake file changes.
source scripts/checkout-build.sh
if [ ! -f build/Release/CMakeCache.txt ]; then
  configure_normal_build
fi
cmake --build build/Release -j "$(nproc)" --target veskler_node

node examples/mask.js "${1:-examples/sample.log}"
