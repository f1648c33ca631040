#!/bin/bash
# Runs a command (a test's checker script) in the Wine environment of its ctest entry: the GUI slot's display and
# prefix when the entry holds one, else the build tree's.
source "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/wine-env.sh"
exec "$@"
