#!/bin/bash
# Creates a win32 Wine prefix once: the build tree's own, or the one named as second argument (a GUI slot's).
# Usage: wine-prefix.sh BUILD_DIR [PREFIX]
set -euo pipefail
BUILD_DIR="$(cd "${1:?build dir}" && pwd)"
unset CTEST_RESOURCE_GROUP_0_GUI
export WINEPREFIX="${2:-$BUILD_DIR/wineprefix}"
source "$(dirname "${BASH_SOURCE[0]}")/wine-env.sh"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "wine: creating prefix $WINEPREFIX"
    mkdir -p "$WINEPREFIX"
    wineboot -i >/dev/null 2>&1 || true
    wineserver -w
fi
