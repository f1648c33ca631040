#!/bin/bash
# Configures the build tree only when it must: when it has none yet, or when what is asked differs from its cache.
# Usage: configure.sh BUILD_DIR run          a new tree without the tests; an existing one as it is
#        configure.sh BUILD_DIR test [DIRS]  with the tests: the folders DIRS (";"-separated, folders directly under
#                                            tests/), or every folder when DIRS is empty
# A build after a change to a CMakeLists.txt reconfigures by itself (cmake --build); this only sets the options.
set -euo pipefail
BUILD_DIR="${1:?build dir}"; mode="${2:?run or test}"; dirs="${3:-}"
src="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cache="$BUILD_DIR/CMakeCache.txt"

cached() {  # the cached value of $1, empty when unset
    sed -n "s/^$1:[A-Z]*=//p" "$cache" 2>/dev/null | head -n1
}

# A tree configured with another toolchain file keeps its first compiler: CMake never detects it again. Such a tree
# is built afresh (its Wine prefixes kept), so that no object of the old compiler is linked with the new one.
toolchain="$src/cmake/toolchain-mingw32.cmake"
stamp="$(sha1sum "$toolchain" | cut -c1-16)"
if [ -f "$cache" ] && [ "$(cached ZUN_TOOLCHAIN_STAMP)" != "$stamp" ]; then
    echo "configure: $BUILD_DIR was configured with another toolchain; building it afresh"
    find "$BUILD_DIR" -mindepth 1 -maxdepth 1 ! -name 'wineprefix*' -exec rm -rf {} +
fi

args=()
case "$mode" in
    run)
        [ -f "$cache" ] || args=(-DZUN_TESTS=OFF) ;;
    test)
        if [ -n "$dirs" ]; then echo "tests: only the folders $dirs"; fi
        if [ ! -f "$cache" ] || [ "$(cached ZUN_TESTS)" != ON ] || [ "$(cached ZUN_TEST_DIRS)" != "$dirs" ]; then
            args=(-DZUN_TESTS=ON "-DZUN_TEST_DIRS=$dirs")
        fi ;;
    *) echo "usage: configure.sh BUILD_DIR run|test [DIRS]" >&2; exit 2 ;;
esac
if ((${#args[@]})); then
    cmake -S "$src" -B "$BUILD_DIR" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
          "-DZUN_TOOLCHAIN_STAMP=$stamp" "${args[@]}"
fi
