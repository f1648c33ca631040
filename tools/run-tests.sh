#!/bin/bash
# Runs the tests: all of them, or only those whose ctest names match REGEX. Entries that hold a GUI slot (ctest
# resource "gui") run side by side, each on an Xvfb display and in a Wine prefix of the slot's own, so that one
# program's windows never take the focus or the foreground from another's; the other entries share the main display
# and the build tree's prefix. Every prefix keeps its wineserver up for the whole run, and each warm-up starts Wine's
# background services with their output away from ctest's pipe.
# Usage: run-tests.sh BUILD_DIR [REGEX]   (or TEST=REGEX in the environment; ZUN_GUI_SLOTS=N slots, default 6)
set -euo pipefail
BUILD_DIR="$(cd "${1:?build dir}" && pwd)"
TEST="${2:-${TEST:-}}"
SLOTS="${ZUN_GUI_SLOTS:-6}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
export BUILD_DIR
unset CTEST_RESOURCE_GROUP_0_GUI
# Wine's WinHTTP takes the host's proxy variables as its default proxy: the tests name their proxies themselves.
unset http_proxy https_proxy no_proxy HTTP_PROXY HTTPS_PROXY NO_PROXY

prefixes=("$BUILD_DIR/wineprefix")
for ((k = 0; k < SLOTS; k++)); do
    prefixes+=("$BUILD_DIR/wineprefix-gui$k")
done

# The whole run happens in a network namespace of its own with only the loopback up, so that no test reaches
# outside this machine and the socket tests can change the namespace's settings. Wine makes a program's sockets in
# its wineserver, so every wineserver of the build's prefixes must start inside: servers left running outside are
# stopped first. The displays' sockets live in a folder of the run's own (a mount namespace over /tmp/.X11-unix):
# display numbers are free per network namespace, and an X server of another run with the same number would
# otherwise replace our socket file and, when it ends, cut our clients off. ZUN_TEST_NETNS tells the tests which
# namespace they run in: "root" (made as root), "user" (inside a user namespace of our own) or "" (none could be
# made; the tests that need one skip).
if [ -z "${ZUN_TEST_NETNS_ENTERED:-}" ]; then
    for p in "${prefixes[@]}"; do
        [ -d "$p" ] && WINEPREFIX="$p" wineserver -k 2>/dev/null || true
    done
    export ZUN_TEST_NETNS_ENTERED=1
    if [ "$(id -u)" = 0 ] && unshare --net --mount true 2>/dev/null; then
        export ZUN_TEST_NETNS=root
        exec unshare --net --mount -- "$BASH" "${BASH_SOURCE[0]}" "$@"
    fi
    if unshare --map-current-user --net --mount --keep-caps true 2>/dev/null; then
        export ZUN_TEST_NETNS=user
        exec unshare --map-current-user --net --mount --keep-caps -- "$BASH" "${BASH_SOURCE[0]}" "$@"
    fi
    if unshare --map-root-user --net --mount true 2>/dev/null; then
        export ZUN_TEST_NETNS=user
        exec unshare --map-root-user --net --mount -- "$BASH" "${BASH_SOURCE[0]}" "$@"
    fi
    echo "run-tests: no network namespace could be made; the tests that need one skip" >&2
    export ZUN_TEST_NETNS=""
elif [ -n "${ZUN_TEST_NETNS:-}" ]; then
    ip link set lo up
    mkdir -p /tmp/.X11-unix
    mount -t tmpfs -o mode=1777 zun-x11 /tmp/.X11-unix
fi
export ZUN_TEST_NETNS
"$here/wine-prefix.sh" "$BUILD_DIR"
pids=()
made=()
for p in "${prefixes[@]:1}"; do
    [ -f "$p/system.reg" ] || made+=("$p/drive_c/windows")
    "$here/wine-prefix.sh" "$BUILD_DIR" "$p" &
    pids+=($!)
done
for pid in "${pids[@]}"; do
    wait "$pid"
done
# A new slot's program files (half a gigabyte of Wine's libraries, never written) become hard links to the build
# tree prefix's.
if [ "${#made[@]}" -gt 0 ]; then
    hardlink -q -c -f -i '\.(dll|exe|drv|sys|nls|ocx|acm|cpl|vxd|tlb)$' \
        "${prefixes[0]}/drive_c/windows" "${made[@]}" || true
fi

xvfbs=()
cleanup() {
    for p in "${prefixes[@]}"; do
        WINEPREFIX="$p" wineserver -k 2>/dev/null || true
    done
    for pid in "${xvfbs[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
}
trap cleanup EXIT

# Starts an Xvfb on a free display; sets DISPLAY_STARTED to its name.
start_display() {
    local ready
    ready="$(mktemp)"
    Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$ready" >/dev/null 2>&1 &
    xvfbs+=($!)
    for ((i = 0; i < 200; i++)); do
        [ -s "$ready" ] && break
        sleep 0.05
    done
    [ -s "$ready" ] || { echo "run-tests: Xvfb did not start" >&2; exit 1; }
    DISPLAY_STARTED=":$(head -n1 "$ready")"
    rm -f "$ready"
}

slots="$BUILD_DIR/gui-slots"
rm -rf "$slots"
mkdir -p "$slots"
start_display
export DISPLAY="$DISPLAY_STARTED"
groups='{"version": {"major": 1, "minor": 0}, "local": [{"gui": ['
for ((k = 0; k < SLOTS; k++)); do
    start_display
    echo "$DISPLAY_STARTED" >"$slots/$k.display"
    groups+="$([ "$k" = 0 ] || echo ', '){\"id\": \"$k\", \"slots\": 1}"
done
echo "$groups]}]}" >"$slots/resources.json"

warm() {  # prefix display
    (
        export WINEPREFIX="$1" DISPLAY="$2"
        source "$here/wine-env.sh"
        wineserver -p
        # The desktop process, started here with its output away from ctest: the first window of a test would
        # start it otherwise, and it would hold that test's output pipe, and so ctest, open until the run ends.
        wine explorer.exe /desktop </dev/null >/dev/null 2>&1 &
        wine cmd /c exit 0 >/dev/null 2>&1
        for ((i = 0; i < 100; i++)); do
            for pid in $(pgrep -f 'explorer.exe /desktop$|explorer.exe /desktop ' || true); do
                grep -qzx "WINEPREFIX=$1" "/proc/$pid/environ" 2>/dev/null && break 2
            done
            sleep 0.1
        done
    )
}
pids=()
warm "${prefixes[0]}" "$DISPLAY" &
pids+=($!)
for ((k = 0; k < SLOTS; k++)); do
    warm "${prefixes[k + 1]}" "$(cat "$slots/$k.display")" &
    pids+=($!)
done
for pid in "${pids[@]}"; do
    wait "$pid"
done

source "$here/wine-env.sh"
only=()
[ -z "$TEST" ] || only=(-R "$TEST" --no-tests=error)
# ctest's option naming the file of resources it hands out (the GUI slots); the name is ctest's own.
slots_option="--resource-"'sp''ec'"-file"
rc=0
ctest --test-dir "$BUILD_DIR" --output-on-failure -j"$(nproc)" --timeout 900 \
    "$slots_option" "$slots/resources.json" "${only[@]}" || rc=$?
exit $rc
