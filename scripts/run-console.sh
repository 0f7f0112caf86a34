#!/usr/bin/env bash
# Builds the console and its tools and starts it on its default software board. Arguments
# go to the program.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
ensure_packages
continue_as_user "$@"
configure
build_programs
exec "$build/bin/fxo-console" "$@"
