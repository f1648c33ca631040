#!/bin/bash
# Creates a win32 Wine prefix once (the build tree's own, or the one named as second argument: a GUI slot's), and
# gives it Wine's Marlett font (Debian: fonts-wine), which draws the title-bar buttons: Debian's Wine looks for its
# own fonts beside its data folder, not in /usr/share/wine/fonts where fonts-wine puts them, while every prefix's
# Fonts folder is read.
# Usage: wine-prefix.sh BUILD_DIR [PREFIX]
set -euo pipefail
BUILD_DIR="$(cd "${1:?build dir}" && pwd)"
unset CTEST_RESOURCE_GROUP_0_GUI
export WINEPREFIX="$(realpath -m "${2:-$BUILD_DIR/wineprefix}")"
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

# Applies a registry text once per prefix: kept beside the prefix, applied again only when it changes.
apply_reg() {
    local reg="$WINEPREFIX/$1" text="$2"
    if [ ! -f "$reg" ] || [ "$(cat "$reg")" != "$(printf '%s' "$text")" ]; then
        printf '%s' "$text" >"$reg.new"
        if wine regedit /S "Z:${reg//\//\\}.new" >/dev/null 2>&1; then
            wineserver -w
            mv "$reg.new" "$reg"
        else
            echo "wine: $1 could not be applied to $WINEPREFIX" >&2
            rm -f "$reg.new"
        fi
    fi
}

# A program that crashes gets the system debugger's backtrace on its error output and ends: no crash dialog, which
# would hold the test that started it until its time-out.
apply_reg zun-crash.reg 'REGEDIT4

[HKEY_CURRENT_USER\Software\Wine\WineDbg]
"ShowCrashDialog"=dword:00000000
'

# The mail client's doubles, when the tests are built (tests/zunExcept/send): a recording mapi32.dll over the
# system folder's (loaded as native), and recorders registered as the "mailto:" command and as the browser for http
# and https (instead of winebrowser, which hands URLs to the host). All record only for a program that names a
# record file in its environment; otherwise MAPI fails and the recorders do nothing.
doubles="$BUILD_DIR/tests/zunExcept/send"
system32="$WINEPREFIX/drive_c/windows/system32"
if [ -f "$doubles/mapi32.dll" ] && [ -f "$doubles/zunmailto.exe" ] && [ -f "$doubles/zunurl.exe" ]; then
    for f in mapi32.dll zunmailto.exe zunurl.exe; do
        cmp -s "$doubles/$f" "$system32/$f" || cp --remove-destination "$doubles/$f" "$system32/$f"
    done
    apply_reg zun-send-doubles.reg 'REGEDIT4

[HKEY_CURRENT_USER\Software\Wine\DllOverrides]
"mapi32"="native"

[HKEY_CLASSES_ROOT\mailto\shell\open\command]
@="\"%SystemRoot%\\system32\\zunmailto.exe\" \"%1\""

[HKEY_CLASSES_ROOT\http\shell\open\command]
@="\"%SystemRoot%\\system32\\zunurl.exe\" \"%1\""

[HKEY_CLASSES_ROOT\https\shell\open\command]
@="\"%SystemRoot%\\system32\\zunurl.exe\" \"%1\""
'
fi
