#!/usr/bin/env bash
# Configures and builds one flavour: scripts/build.sh [plain|asan|tsan] [extra cmake args...]
set -euo pipefail
cd "$(dirname "$0")/.."
flavour=${1:-plain}
shift || true
case "$flavour" in
  plain) flags=() ;;
  asan) flags=(-DTAMBLE_ASAN=ON) ;;
  tsan) flags=(-DTAMBLE_TSAN=ON) ;;
  *) echo "usage: $0 [plain|asan|tsan] [cmake args...]" >&2; exit 2 ;;
esac
dir=build/$flavour
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
if [ ! -f "$dir/CMakeCache.txt" ]; then
  cmake -S . -B "$dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${flags[@]}" "$@" >/dev/null
elif [ $# -gt 0 ]; then
  cmake "$dir" "$@" >/dev/null
fi
jobs=$(nproc 2>/dev/null || sysctl -n hw.ncpu)
cmake --build "$dir" -j "$jobs"
