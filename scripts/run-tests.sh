#!/usr/bin/env bash
# Builds everything (program, tests, benchmarks) and runs the tests headless.
#   --sanitize   build into build-sanitize/ with AddressSanitizer and UndefinedBehaviorSanitizer
#                instead, and fail on any report
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
packages+=(sip-tester)   # sipp, the independent SIP peer of the line tests
packages+=(baresip-core linphone-cli)   # softphones people have, calling the board and called by the call tool
packages+=(openssl)      # the TLS tests make their certificates
packages+=(iproute2)     # ip netns: the failover test puts each board in a host of its own, when root
packages+=(iptables)     # the NAT test's router masquerades its caller (MASQUERADE), when root
packages+=(kamailio kamailio-tls-modules)   # the registrar and dispatcher of deploy/kamailio/, tested
quiet_services+=(kamailio)   # ... started by the tests only, never as the system's service
packages+=(desktop-file-utils appstream)   # the installed tree's checks of the menu entry and metadata
packages+=(groff-base)   # and of how man shows the manual pages
packages+=("${package_tools[@]}")   # the package test builds and checks the package as make-package.sh does
packages+=(prometheus)   # a real Prometheus scrapes the board in the tests; promtool checks its page
packages+=(systemd logrotate)   # systemd-analyze checks the service's unit, logrotate its snippet
packages+=(nodejs)       # the control API's Node.js example, run against a board (Python's is in common.sh)
command -v npm >/dev/null || packages+=(npm)   # Debian's nodejs comes without it
options=()
if [ "${1:-}" = "--sanitize" ]; then
    build="$top/build-sanitize"
    flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
    options=(-DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined"
             -DFXO_BUILD_BENCH=OFF)
    export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
    export LSAN_OPTIONS="suppressions=$top/tests/lsan.supp:print_suppressions=0"
elif [ $# -gt 0 ]; then
    echo "uso: $0 [--sanitize]" >&2
    exit 2
fi
ensure_packages
continue_as_user "$@"
configure "${options[@]}"
cmake --build "$build" -j"$(nproc)"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)"
