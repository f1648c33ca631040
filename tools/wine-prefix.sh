#!/bin/bash
# Creates a win32 Wine prefix once: the build tree's own, or the one named as second argument (a GUI slot's). A slot's
# program files (half a gigabyte of Wine's libraries, never written) become hard links to the build tree prefix's.
# Usage: wine-prefix.sh BUILD_DIR [PREFIX]
set -euo pipefail
BUILD_DIR="$(cd "${1:?build dir}" && pwd)"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
base="$BUILD_DIR/wineprefix"
unset CTEST_RESOURCE_GROUP_0_GUI
export WINEPREFIX="${2:-$base}"
source "$here/wine-env.sh"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "wine: creating prefix $WINEPREFIX"
    mkdir -p "$WINEPREFIX"
    wineboot -i >/dev/null 2>&1 || true
    wineserver -w
    if [ "$WINEPREFIX" != "$base" ] && [ -d "$base/drive_c/windows" ]; then
        hardlink -q -c -f -i '\.(dll|exe|drv|sys|nls|ocx|acm|cpl|vxd|tlb)$' \
            "$base/drive_c/windows" "$WINEPREFIX/drive_c/windows" || true
    fi
fi
