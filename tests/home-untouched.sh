#!/usr/bin/env bash
# Tests started by hand, outside ctest, touch nothing of the user's. A user's own board.ini
# (one the board would refuse, so a test that read it would fail), board.log and capture lie
# where the board looks for them, once under plain ~/.config, ~/.local/state and
# ~/.local/share, once under XDG_CONFIG_HOME, XDG_STATE_HOME and XDG_DATA_HOME. Each test
# program given runs there, all of them at once; each must pass and leave every file as it
# was, with none added or removed.
#   home-untouched.sh BIN_DIR TEST[:ARG]...
set -euo pipefail
bin=$1
shift
tests=("$@")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# user_files CONFIG STATE DATA: the user's own files in the board's three folders.
user_files() {
    mkdir -p "$1/fxo-console" "$2/fxo-console" "$3/fxo-console/capturas"
    printf '; the user own settings\n[board]\nports=muitas\n' >"$1/fxo-console/board.ini"
    printf '2026-01-02 03:04:05.678 info fxo.board: the user own log\n' >"$2/fxo-console/board.log"
    printf 'RIFF, not really\n' >"$3/fxo-console/capturas/porta01-20260102-030405.wav"
    touch -d '2026-01-02 03:04:05' "$1/fxo-console/board.ini" "$2/fxo-console/board.log" \
        "$3/fxo-console/capturas/porta01-20260102-030405.wav"
}
# listing FOLDER...: every file and folder under them, with its kind, size, time and content.
listing() {
    for root in "$@"; do
        (cd "$root" && find . -printf "$root %p %y %s %T@\n" | sort &&
            find . -type f -print0 | sort -z | xargs -0 -r md5sum)
    done
}
# run_all NAME ENV...: every test at once with the environment given; each must pass.
run_all() {
    local what=$1 pids=() status=0
    shift
    for t in "${tests[@]}"; do
        local name=${t%%:*} args=()
        [ "$name" != "$t" ] && args=("${t#*:}")
        env "$@" "$bin/$name" "${args[@]}" >"$work/$name.out" 2>&1 &
        pids+=($!)
    done
    for i in "${!pids[@]}"; do
        local name=${tests[$i]%%:*}
        if ! wait "${pids[$i]}"; then
            echo "== $what: $name failed:"
            tail -n 40 "$work/$name.out"
            status=1
        fi
    done
    return $status
}

status=0
# round NAME FOLDERS ENV...: the user's folders are listed before and after the tests.
round() {
    local what=$1 folders=$2
    shift 2
    # shellcheck disable=SC2086
    listing $folders >"$work/before"
    run_all "$what" "$@" || status=1
    # shellcheck disable=SC2086
    listing $folders >"$work/after"
    if ! diff -u "$work/before" "$work/after"; then
        echo "== $what: the user's files changed (above: - before, + after)"
        status=1
    fi
}

# A plain home: no XDG_* set, the board's folders under ~.
home=$work/home
user_files "$home/.config" "$home/.local/state" "$home/.local/share"
round "plain home" "$home" -u XDG_CONFIG_HOME -u XDG_STATE_HOME -u XDG_DATA_HOME -u XDG_CACHE_HOME \
    HOME="$home" QT_QPA_PLATFORM=offscreen

# XDG_* set, and a home of their own besides.
xdg=$work/xdg
mkdir -p "$work/home2"
user_files "$xdg/config" "$xdg/state" "$xdg/data"
round "XDG_* set" "$xdg $work/home2" XDG_CONFIG_HOME="$xdg/config" XDG_STATE_HOME="$xdg/state" \
    XDG_DATA_HOME="$xdg/data" XDG_CACHE_HOME="$xdg/cache" HOME="$work/home2" QT_QPA_PLATFORM=offscreen

[ $status -eq 0 ] && echo "every test passed and left the user's files as they were"
exit $status
