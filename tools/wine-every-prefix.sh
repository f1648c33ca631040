#!/bin/bash
# Runs one Wine command in the build tree's prefix and in every GUI slot's prefix (settings that the tests of
# either kind read, such as a program's Windows version). Fails when any run fails.
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
: "${BUILD_DIR:=$(cd "$here/.." && pwd)/build}"
rc=0
for prefix in "$BUILD_DIR/wineprefix" "$BUILD_DIR"/wineprefix-gui*; do
    [ -f "$prefix/system.reg" ] || continue
    (unset CTEST_RESOURCE_GROUP_0_GUI; WINEPREFIX="$prefix" "$here/wine-run" "$@") || rc=$?
done
exit $rc
