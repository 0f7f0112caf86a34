#!/usr/bin/env bash
# Fuzzes the board's outside inputs with libFuzzer, each target for SECONDS (default 60),
# starting from the committed corpus. New inputs go to build-fuzz/found/<target>; a crash or
# a broken property stops that target and leaves its input in build-fuzz/crash-*.
#   scripts/fuzz.sh [--jobs N] [SECONDS] [TARGET...]   N targets at a time (default 1), at nice 10;
#                                                     the targets named (fuzz_sdp ...), or all
#   scripts/fuzz.sh --merge      minimizes the found inputs into fuzz/corpus (to commit)
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
packages+=(clang libclang-rt-14-dev)
build="$top/build-fuzz"
targets=(fuzz_fala:fala fuzz_settings:settings fuzz_ansitext:ansitext fuzz_audio:audio
         fuzz_sipmessage:sipmessage fuzz_sipstream:sipstream fuzz_sdp:sdp fuzz_rtp:rtp fuzz_rtcp:rtcp
         fuzz_info:info fuzz_digest:digest fuzz_registrar:registrar)

ensure_packages
continue_as_user "$@"
CC=clang CXX=clang++ cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFXO_FUZZ=ON \
    -DFXO_BUILD_TESTS=OFF -DFXO_BUILD_BENCH=OFF \
    -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined"
cmake --build "$build" -j"$(nproc)" --target "${targets[@]%%:*}"
export LSAN_OPTIONS="suppressions=$top/tests/lsan.supp:print_suppressions=0"

if [ "${1:-}" = "--merge" ]; then
    for t in "${targets[@]}"; do
        name=${t%%:*} folder=${t##*:}
        mkdir -p "$build/merged/$folder"
        "$build/bin/$name" -merge=1 "$build/merged/$folder" "$top/fuzz/corpus/$folder" "$build/found/$folder"
        rm -rf "${top:?}/fuzz/corpus/$folder" && mv "$build/merged/$folder" "$top/fuzz/corpus/$folder"
    done
    exit 0
fi

jobs=1
if [ "${1:-}" = "--jobs" ]; then
    jobs=$2
    shift 2
fi
seconds=${1:-60}
shift || true
chosen=("$@")
status=0
running=0
for t in "${targets[@]}"; do
    name=${t%%:*} folder=${t##*:}
    [ ${#chosen[@]} -eq 0 ] || [[ " ${chosen[*]} " == *" $name "* ]] || continue
    mkdir -p "$build/found/$folder"
    echo "== $name: $seconds s (build-fuzz/$name.log)"
    (cd "$build" && nice -n 10 "$build/bin/$name" -max_total_time="$seconds" -max_len=4096 -rss_limit_mb=2048 \
        -print_final_stats=1 "$build/found/$folder" "$top/fuzz/corpus/$folder" >"$build/$name.log" 2>&1) &
    running=$((running + 1))
    if [ "$running" -ge "$jobs" ]; then
        wait -n || status=1
        running=$((running - 1))
    fi
done
while [ "$running" -gt 0 ]; do
    wait -n || status=1
    running=$((running - 1))
done
exit $status
