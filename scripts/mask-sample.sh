#!/usr/bin/env bash
# Builds the module and masks the sample log through it: prints the masked
# text and the findings. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)" --target veskler_node

node examples/mask.js "${1:-examples/sample.log}"
