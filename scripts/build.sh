#!/usr/bin/env bash
# Configures and builds one flavour, a preset of CMakePresets.json, in build/FLAVOUR:
#   scripts/build.sh [plain|asan|tsan|libcxx|release|packaging] [extra cmake args...]
# TAMBLE_TARGETS (space-separated) builds only those targets, e.g. the demo's two programs;
# TAMBLE_TARGETS=all builds everything where the preset names fewer. tsan: the concurrency tests'
# programs only; libcxx: the launcher and the publisher's tool only, built by clang against LLVM's
# libc++ (the closest this machine gets to the players' toolchain), tests off.
set -euo pipefail
cd "$(dirname "$0")/.."
flavour=${1:-plain}
shift || true
case "$flavour" in
  plain|asan|tsan|libcxx|release|packaging) ;;
  *) echo "usage: $0 [plain|asan|tsan|libcxx|release|packaging] [cmake args...]" >&2; exit 2 ;;
esac
if [ ! -f "build/$flavour/CMakeCache.txt" ] || [ $# -gt 0 ]; then
  cmake --preset "$flavour" "$@" >/dev/null
fi
jobs=$(nproc 2>/dev/null || sysctl -n hw.ncpu)
targets=()
[ -z "${TAMBLE_TARGETS:-}" ] || read -r -a targets <<<"--target $TAMBLE_TARGETS"
cmake --build --preset "$flavour" -j "$jobs" "${targets[@]}"
