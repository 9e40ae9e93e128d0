#!/usr/bin/env bash
# Builds and runs the content store start-up benchmark: bench/store/run.sh [files] [runs]
set -euo pipefail
cd "$(dirname "$0")/../.."
dir=build/release
TAMBLE_TARGETS="store_bench store_bench_stat_loop" scripts/build.sh release >/dev/null
"$dir/bench/store/store_bench" "$dir/bench/store/store_bench_stat_loop" "$@"
