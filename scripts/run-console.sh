#!/usr/bin/env bash
# Builds the console and starts it on its default software board. Arguments go to the program.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
ensure_packages
configure
cmake --build "$build" --target fxo-console softboard-say -j"$(nproc)"
exec "$build/bin/fxo-console" "$@"
