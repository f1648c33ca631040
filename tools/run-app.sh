#!/bin/bash
# Starts a program under Wine. Without a display: under Xvfb, in a Wine virtual desktop (so that the window has
# its frame and title), saves a screenshot cropped to the program's window once it has painted, and prints its path.
set -euo pipefail
BUILD_DIR="$(cd "${1:?build dir}" && pwd)"; PROGRAM="${2:-Velmora}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
"$here/wine-prefix.sh" "$BUILD_DIR"
source "$here/wine-env.sh"
exe="$BUILD_DIR/$PROGRAM.exe"
if [ -n "${DISPLAY:-}" ]; then exec wine "$exe"; fi
shot="$BUILD_DIR/$PROGRAM-screenshot.png"
bmp="${shot%.png}.bmp"
rm -f "$shot" "$bmp"
export BUILD_DIR PROGRAM
xvfb-run -a -s "-screen 0 1280x1024x24" bash -c '
  timeout 60 wine explorer /desktop="$PROGRAM",1024x768 "$BUILD_DIR/AppShot.exe" "$PROGRAM" "$PROGRAM-screenshot.bmp" \
    >/dev/null 2>&1 || true
  wineserver -k 2>/dev/null; true'
if [ ! -f "$bmp" ]; then echo "run-app: no screenshot of $PROGRAM" >&2; exit 1; fi
/usr/bin/python3 "$here/bmp2png.py" "$bmp" && rm -f "$bmp"
echo "screenshot: $shot"
