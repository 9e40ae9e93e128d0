#!/usr/bin/env bash
# Writes examples/demo/baseline.json, the demo game's manifest, with tamblewick-publish.
# Arguments replace the default manifest options, e.g.:
#   scripts/make-baseline.sh --version 2 --name "Verdane 2" --date 2027-01-05
# Builds tamblewick-publish in build/plain (or $BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${BUILD_DIR:-build/plain}
[ -f "$dir/CMakeCache.txt" ] || cmake --preset plain -B "$dir" >/dev/null
cmake --build "$dir" --target tamblewick-publish >/dev/null
args=("$@")
[ ${#args[@]} -gt 0 ] || args=(--version 1 --name "Verdane 1" --date 2026-12-17)
"$dir/tools/publish/tamblewick-publish" manifest examples/demo/game "${args[@]}" -o examples/demo/baseline.json
