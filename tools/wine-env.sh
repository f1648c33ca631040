# Sourced: the Wine environment of this build tree (own win32 prefix, quiet, no Mono/Gecko prompts).
# A ctest entry that holds a GUI slot (ctest resource "gui", handed out by run-tests.sh) gets the slot's own display
# and prefix instead: its programs then share neither windows, focus nor a wineserver with other entries.
: "${BUILD_DIR:=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build}"
if [ -n "${CTEST_RESOURCE_GROUP_0_GUI:-}" ]; then
    _slot="${CTEST_RESOURCE_GROUP_0_GUI#id:}"
    _slot="${_slot%%,*}"
    export WINEPREFIX="$BUILD_DIR/wineprefix-gui$_slot"
    DISPLAY="$(cat "$BUILD_DIR/gui-slots/$_slot.display")"
    export DISPLAY
    unset _slot
fi
export WINEPREFIX="${WINEPREFIX:-$BUILD_DIR/wineprefix}"
export WINEARCH=win32
export WINEDEBUG=-all
# No menu builder: it writes desktop entries outside the prefix, and its runs after a prefix's first start would show
# in the process lists that tests compare.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
