#!/usr/bin/env bash
# Checks the players' macOS app without a Mac: scripts/check-macos-app.sh [APP [ZIP]]
# (default build/macos/Tamblewick.app and build/macos/Tamblewick.zip). Both slices, exactly the
# system's libSystem and libcurl, macOS 12 as minimum, the arm64 slice signed with matching page
# hashes, no libcurl function newer than macOS 12's curl 7.79.1, no path of this machine inside,
# and a zip with the same files and permissions. See packaging/macos/check_app.py.
set -euo pipefail
cd "$(dirname "$0")/.."
app=${1:-build/macos/Tamblewick.app}
zip=${2:-build/macos/Tamblewick.zip}
cache=${TAMBLE_MACOS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tamblewick}
# The real folders of this machine: the checkout, the folder the app was built in, the
# toolchain's cache, the home folder and the system's headers and libraries. Not every /tmp: the
# program's own texts hold "content/tmp" (its data folder's part files).
built=$(cd "$(dirname "$app")" && pwd)
forbid=(--forbid "$PWD" --forbid "$built" --forbid "$cache" --forbid "$HOME/" --forbid /usr/include/
        --forbid /usr/lib/x86_64-linux-gnu)
exec python3 packaging/macos/check_app.py "$app" "$zip" "${forbid[@]}"
