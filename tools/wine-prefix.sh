#!/bin/bash
# Creates a win32 Wine prefix once (the build tree's own, or the one named as second argument: a GUI slot's), and
# gives it Wine's Marlett font (Debian: fonts-wine), which draws the title-bar buttons: Debian's Wine looks for its
# own fonts beside its data folder, not in /usr/share/wine/fonts where fonts-wine puts them, while every prefix's
# Fonts folder is read.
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
marlett=/usr/share/wine/fonts/marlett.ttf
fonts="$WINEPREFIX/drive_c/windows/Fonts"
if [ -f "$marlett" ] && [ ! -f "$fonts/marlett.ttf" ]; then
    mkdir -p "$fonts"
    cp "$marlett" "$fonts/marlett.ttf"
fi
