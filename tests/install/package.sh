#!/usr/bin/env bash
# Builds the Debian package, unpacks it into a root of its own with dpkg -x (no root rights
# needed) and checks the installed tree there. Skipped (77) where the packaging tools or the
# build dependencies are missing: scripts/make-package.sh installs them.
#   package.sh SOURCE-FOLDER OUT-FOLDER TST_INSTALLED
set -euo pipefail
top=$1 out=$2 check=$3
for tool in dpkg-buildpackage dh lintian; do
    command -v "$tool" >/dev/null || { echo "$tool is not installed: skipped"; exit 77; }
done
(cd "$top" && dpkg-checkbuilddeps) || { echo "build dependencies missing: skipped"; exit 77; }
rm -rf "$out"
"$top/scripts/make-package.sh" --out "$out"
deb=$(ls "$out"/fxo-console_*.deb)
dpkg -x "$deb" "$out/root"
FXO_INSTALLED_PREFIX="$out/root/usr" "$check"
