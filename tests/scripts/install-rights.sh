#!/usr/bin/env bash
# What the scripts do about rights, with stand-ins for id, dpkg-query, sudo, apt-get,
# runuser and systemctl, so no package is installed and no user or service changes: a user
# who cannot install is told in one line what root must run (status 3); one whom sudo lets
# install does so through sudo; root started through sudo builds as the user who asked; the
# system service a package the script installed started (Kamailio's) is stopped.
#   install-rights.sh
set -uo pipefail
common="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../scripts" && pwd)/common.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

# stubs UID SUDO: a PATH of stand-ins; SUDO is "none", "refuses" or "lets" (without a password).
stubs() {
    local dir="$work/bin-$1-$2"
    mkdir -p "$dir"
    for tool in grep dirname; do ln -sf "$(type -P $tool)" "$dir/$tool"; done
    printf '#!/bin/bash\n[ "${1:-}" = -u ] && { echo %s; exit; }\necho tester\n' "$1" > "$dir/id"
    # Every package is missing, but those named in HAVE.
    printf '#!/bin/bash\n[[ " $HAVE " == *" $3 "* ]] && echo "install ok installed" || echo "deinstall ok config-files"\n' > "$dir/dpkg-query"
    printf '#!/bin/bash\necho "apt-get $*" >> %s/calls\n' "$work" > "$dir/apt-get"
    printf '#!/bin/bash\necho "runuser $*" >> %s/calls\n' "$work" > "$dir/runuser"
    printf '#!/bin/bash\necho "systemctl $*" >> %s/calls\n' "$work" > "$dir/systemctl"
    case $2 in
        refuses) printf '#!/bin/bash\necho "sudo $*" >> %s/calls\nexit 1\n' "$work" > "$dir/sudo" ;;
        lets) printf '#!/bin/bash\necho "sudo $*" >> %s/calls\n[ "$1" = -n ] && exit 0\nexec "$@"\n' "$work" > "$dir/sudo" ;;
    esac
    chmod +x "$dir"/{id,dpkg-query,apt-get,runuser,systemctl}
    [ -e "$dir/sudo" ] && chmod +x "$dir/sudo"
    echo "$dir"
}

# check NAME UID SUDO STATUS WORDS [ENV...]: runs ensure_packages and continue_as_user.
check() {
    local name=$1 uid=$2 sudo=$3 want=$4 words=$5
    shift 5
    rm -f "$work/calls"
    local out status
    out=$(env -i PATH="$(stubs "$uid" "$sudo")" "$@" /bin/bash -c \
        "source '$common'; packages=(cmake qt6-base-dev); ensure_packages && continue_as_user --arg" \
        </dev/null 2>&1)
    status=$?
    local calls
    calls=$(cat "$work/calls" 2>/dev/null)
    if [ "$status" -ne "$want" ] || ! grep -qF -- "$words" <<<"$out$calls"; then
        echo "FAIL $name: status $status (wanted $want), output: $out; calls: $calls"
        failed=1
        return
    fi
    if [ "$want" -eq 3 ] && { [ "$(wc -l <<<"$out")" -ne 1 ] || grep -q apt-get <<<"$calls"; }; then
        echo "FAIL $name: more than one line, or apt-get was run: $out; calls: $calls"
        failed=1
        return
    fi
    echo "PASS $name"
}

check "a user without sudo" 1000 none 3 "como root, rode: apt-get update && apt-get install --no-install-recommends cmake qt6-base-dev"
check "a user sudo refuses, with no terminal for a password" 1000 refuses 3 "o sudo não deixa tester instalá-los"
check "a user sudo lets install" 1000 lets 0 "sudo apt-get install -y --no-install-recommends cmake qt6-base-dev"
check "root installs itself" 0 none 0 "apt-get install -y --no-install-recommends cmake qt6-base-dev"
check "root through sudo builds as the user who asked" 0 none 0 "runuser -u ana -- /bin/bash --arg" SUDO_USER=ana
# quiet HAVE WANTED NAME: root installs cmake and kamailio, with kamailio's service among
# those to quiet, on a machine systemd runs; HAVE the packages already there. The calls must
# hold WANTED, or no systemctl at all when WANTED is empty.
quiet() {
    local have=$1 wanted=$2 name=$3
    rm -f "$work/calls"
    local out calls
    out=$(env -i PATH="$(stubs 0 none)" HAVE="$have" /bin/bash -c \
        "source '$common'; systemd_running() { true; }; packages=(cmake kamailio); quiet_services=(kamailio); ensure_packages" \
        </dev/null 2>&1)
    calls=$(cat "$work/calls" 2>/dev/null)
    if { [ -n "$wanted" ] && ! grep -qF -- "$wanted" <<<"$calls"; } || { [ -z "$wanted" ] && grep -q systemctl <<<"$calls"; }; then
        echo "FAIL $name: output: $out; calls: $calls"
        failed=1
        return
    fi
    echo "PASS $name"
}
quiet "" "systemctl disable --now kamailio" "the service of a package the script installed is stopped and disabled"
quiet "kamailio" "" "the user's own Kamailio is left alone"
exit $failed
