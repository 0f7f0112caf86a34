#!/usr/bin/env bash
# Builds the Debian package fxo-console_<version>_<arch>.deb with dpkg-buildpackage and checks
# it with lintian, installing the build dependencies it lacks first.
#   --out DIR   where the package goes (default: build-package/)
# The source is copied to DIR/src first, so the checkout gets no build files.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
packages+=("${package_tools[@]}")
if ! { [ $# -eq 0 ] || { [ "$1" = "--out" ] && [ $# -eq 2 ]; }; }; then
    echo "uso: $0 [--out PASTA]" >&2
    exit 2
fi
ensure_packages
continue_as_user "$@"
out="$top/build-package"
[ $# -eq 0 ] || out=$(mkdir -p "$2" && cd "$2" && pwd)

src="$out/src/fxo-console"
rm -rf "$out/src"
mkdir -p "$src"
(cd "$top" && tar --exclude-vcs --exclude='./build*' --exclude='./obj-*' -cf - .) | tar -xf - -C "$src"
(cd "$src" && DEB_BUILD_OPTIONS="parallel=$(nproc) noautodbgsym ${DEB_BUILD_OPTIONS:-}" dpkg-buildpackage -us -uc -b)
rm -f "$out"/fxo-console_*.deb
mv "$out"/src/fxo-console_*.deb "$out"/
rm -rf "$out/src"
deb=$(ls "$out"/fxo-console_*.deb)
# Errors fail the build; the warnings that stay are listed, with why, in the README.
lintian --fail-on error "$deb"
echo "Pacote: $deb"
