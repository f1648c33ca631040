#!/bin/bash
# Runs the tests under one Xvfb display with one persistent wineserver: all of them, or only those whose ctest
# names match REGEX. The warm-up starts Wine's background services with their output away from ctest's pipe.
# Usage: run-tests.sh BUILD_DIR [REGEX]   (or TEST=REGEX in the environment)
set -euo pipefail
BUILD_DIR="$(cd "${1:?build dir}" && pwd)"
TEST="${2:-${TEST:-}}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
"$here/wine-prefix.sh" "$BUILD_DIR"
inner='source "'"$here"'/wine-env.sh"; wineserver -p; wine cmd /c exit 0 >/dev/null 2>&1;
  only=(); [ -z "$TEST" ] || only=(-R "$TEST" --no-tests=error)
  rc=0; ctest --test-dir "'"$BUILD_DIR"'" --output-on-failure -j"$(nproc)" --timeout 900 "${only[@]}" || rc=$?;
  wineserver -k || true; exit $rc'
export BUILD_DIR TEST
exec xvfb-run -a -s "-screen 0 1280x1024x24" bash -c "$inner"
