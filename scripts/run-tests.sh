#!/usr/bin/env bash
# Builds everything (program, tests, benchmarks) and runs the tests headless.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
ensure_packages
configure
cmake --build "$build" -j"$(nproc)"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)"
