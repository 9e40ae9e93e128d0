#!/usr/bin/env bash
# Builds and runs the content store start-up benchmark: bench/store/run.sh [files] [runs]
set -euo pipefail
cd "$(dirname "$0")/../.."
dir=build/bench-store
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
if [ ! -f "$dir/CMakeCache.txt" ]; then
  cmake -S . -B "$dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DTAMBLE_TESTS=OFF >/dev/null
fi
cmake --build "$dir" --target store_bench store_bench_stat_loop >/dev/null
"$dir/bench/store/store_bench" "$dir/bench/store/store_bench_stat_loop" "$@"
