#!/bin/bash
# Installs what the build and the tests need on a Debian machine. Idempotent; quiet when all is present.
set -euo pipefail
pkgs=(cmake make googletest g++-mingw-w64-i686-posix binutils-mingw-w64-i686 libz-mingw-w64-dev
      wine wine32:i386 xvfb xauth python3 nasm unzip zip python3-capstone python3-pil python3-pefile
      fp-compiler python3-pycryptodome libzydis-dev libcapstone-dev pngcheck optipng
      libssl3 llvm)
missing=()
for p in "${pkgs[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
    echo "setup: installing ${missing[*]}"
    SUDO=""; [ "$(id -u)" = 0 ] || SUDO=sudo
    $SUDO dpkg --add-architecture i386
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
