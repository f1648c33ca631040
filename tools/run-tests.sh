#!/bin/bash
# Runs every test under one Xvfb display with one persistent wineserver.
set -euo pipefail
BUILD_DIR="$(cd "${1:?build dir}" && pwd)"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
"$here/wine-prefix.sh" "$BUILD_DIR"
inner='source "'"$here"'/wine-env.sh"; wineserver -p; wine cmd /c exit 0 >/dev/null 2>&1;
  rc=0; ctest --test-dir "'"$BUILD_DIR"'" --output-on-failure -j"$(nproc)" --timeout 900 || rc=$?;
  wineserver -k || true; exit $rc'
export BUILD_DIR
exec xvfb-run -a -s "-screen 0 1280x1024x24" bash -c "$inner"
