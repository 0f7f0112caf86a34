#!/usr/bin/env bash
# Every program the README and the pages of docs/ tell the user to run as build/bin/NAME is there once the
# command that gives it has built: the console and the tools after the run command's own
# build (done again here on the programs moved aside), the tests and benchmarks after the
# test command's, which builds everything.
#   readme-programs.sh BUILD-FOLDER BENCHMARKS-BUILT(ON|OFF)
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/common.sh"
build=$1 benchmarks=$2
bin="$build/bin"

mapfile -t named < <(grep -oh 'build/bin/[A-Za-z0-9_-]\+' "$top/README.md" "$top"/docs/*.md | sed 's|^build/bin/||' | sort -u)
[ ${#named[@]} -gt 0 ] || { echo "the README names no program in build/bin"; exit 1; }
tools=(fxo-console) built=()   # the run command starts the console itself
for name in "${named[@]}"; do
    case $name in
        tst_*|bench_*) built+=("$name") ;;
        *) tools+=("$name") ;;
    esac
done

aside="$build/readme-programs.aside"
rm -rf "$aside" && mkdir -p "$aside"
declare -A program   # a link's program, moved aside with it (bin/fxo-console)
for name in "${tools[@]}"; do
    if [ -L "$bin/$name" ] && [ -e "$bin/$name" ]; then
        program[$name]=$(readlink -f "$bin/$name")
        mv "${program[$name]}" "$aside/$name.program"
    fi
    if [ -e "$bin/$name" ] || [ -L "$bin/$name" ]; then mv "$bin/$name" "$aside/"; fi
done
status=0
if ! build_programs >"$aside/build.log" 2>&1; then
    tail -20 "$aside/build.log"
    status=1
fi
for name in "${tools[@]}"; do
    if [ ! -x "$bin/$name" ]; then
        echo "the README runs build/bin/$name, which the run command does not build"
        status=1
        # Leave the build as it was.
        [ -n "${program[$name]:-}" ] && [ ! -e "${program[$name]}" ] && mv "$aside/$name.program" "${program[$name]}"
        [ -e "$aside/$name" ] || [ -L "$aside/$name" ] && [ ! -e "$bin/$name" ] && mv "$aside/$name" "$bin/"
    fi
done
for name in "${built[@]}"; do
    if [[ $name == bench_* && $benchmarks != ON ]]; then
        continue   # this build leaves the benchmarks out
    fi
    [ -x "$bin/$name" ] || { echo "the README runs build/bin/$name, which the test command does not build"; status=1; }
done
rm -rf "$aside"
[ $status -eq 0 ] && echo "the run command builds ${tools[*]}; the test command ${built[*]}"
exit $status
