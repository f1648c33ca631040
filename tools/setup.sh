#!/bin/bash
# Installs what the build needs on a Debian machine. Idempotent; quiet when all is present.
# Usage: setup.sh run    what building and running the programs needs
#        setup.sh test   that and what the tests add (their peer tools and oracles)
set -euo pipefail
mode="${1:-test}"
# Building and running: the cross compiler (the win32 thread model, whose runtime imports nothing Windows 2000 lacks),
# Wine (with its Marlett font for the title-bar buttons), Xvfb for the screenshot without a display, and the
# build-time generators' Python modules.
pkgs=(cmake make g++-mingw-w64-i686-win32 binutils-mingw-w64-i686 libz-mingw-w64-dev
      wine wine32:i386 fonts-wine xvfb xauth python3 python3-pil python3-pefile python3-pycryptodome)
case "$mode" in
    run) ;;
    test) pkgs+=(googletest nasm unzip zip python3-capstone fp-compiler libzydis-dev libcapstone-dev pngcheck
                 optipng libssl3 llvm cups printer-driver-cups-pdf libcups2:i386 poppler-utils iproute2
                 python3-aiosmtpd python3-dnslib openssl ca-certificates libgnutls30:i386 libxml2-utils tinyproxy
                 php-cli php-soap) ;;
    *) echo "usage: setup.sh run|test" >&2; exit 2 ;;
esac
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
