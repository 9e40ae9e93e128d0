#!/usr/bin/env bash
# Configures and builds one flavour: scripts/build.sh [plain|asan|tsan|libcxx] [extra cmake args...]
# TAMBLE_TARGETS (space-separated) builds only those targets, e.g. the demo's two programs.
# libcxx: the launcher and the publisher's tool only, built by clang against LLVM's libc++ (the
# closest this machine gets to the players' toolchain), tests off.
set -euo pipefail
cd "$(dirname "$0")/.."
flavour=${1:-plain}
shift || true
targets=()
env_vars=()
case "$flavour" in
  plain) flags=() ;;
  asan) flags=(-DTAMBLE_ASAN=ON) ;;
  tsan) flags=(-DTAMBLE_TSAN=ON) ;;
  libcxx)
    flags=(-DTAMBLE_TESTS=OFF -DCMAKE_CXX_FLAGS=-stdlib=libc++ -DCMAKE_EXE_LINKER_FLAGS=-stdlib=libc++)
    env_vars=(CC=clang CXX=clang++)
    targets=(--target tamblewick tamblewick-publish)
    ;;
  *) echo "usage: $0 [plain|asan|tsan|libcxx] [cmake args...]" >&2; exit 2 ;;
esac
dir=build/$flavour
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
if [ ! -f "$dir/CMakeCache.txt" ]; then
  env "${env_vars[@]}" cmake -S . -B "$dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${flags[@]}" "$@" >/dev/null
elif [ $# -gt 0 ]; then
  cmake "$dir" "$@" >/dev/null
fi
jobs=$(nproc 2>/dev/null || sysctl -n hw.ncpu)
[ -z "${TAMBLE_TARGETS:-}" ] || read -r -a targets <<<"--target $TAMBLE_TARGETS"
cmake --build "$dir" -j "$jobs" "${targets[@]}"
