#!/bin/bash
# Starts a program under Wine; without a display, under Xvfb with a screenshot after a few seconds.
set -euo pipefail
BUILD_DIR="$(cd "${1:?build dir}" && pwd)"; PROGRAM="${2:-Velmora}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
"$here/wine-prefix.sh" "$BUILD_DIR"
source "$here/wine-env.sh"
exe="$BUILD_DIR/$PROGRAM.exe"
if [ -n "${DISPLAY:-}" ]; then exec wine "$exe"; fi
shot="$BUILD_DIR/$PROGRAM-screenshot.png"
xvfb-run -a -s "-screen 0 1280x1024x24" bash -c '
  wine "'"$exe"'" & pid=$!; sleep 8
  /usr/bin/python3 "'"$here"'/screenshot.py" "'"$shot"'" || true
  kill $pid 2>/dev/null; wineserver -k 2>/dev/null; true'
echo "screenshot: $shot"
