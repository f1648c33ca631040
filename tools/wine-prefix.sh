#!/bin/bash
# Creates the build tree's win32 Wine prefix once.
set -euo pipefail
BUILD_DIR="$(cd "${1:?build dir}" && pwd)"
source "$(dirname "${BASH_SOURCE[0]}")/wine-env.sh"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "wine: creating prefix $WINEPREFIX"
    mkdir -p "$WINEPREFIX"
    wineboot -i >/dev/null 2>&1 || true
    wineserver -w
fi
