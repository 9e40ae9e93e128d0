#!/usr/bin/env bash
# Times `tamblewick-publish manifest` on a generated game folder (thousands of small files and
# a few large ones) against sha256sum over the same files, side by side in the same run:
#   find DIR -type f -print0 | xargs -0 -P4 sha256sum    (the peer to match or beat)
#   find DIR -type f -print0 | xargs -0 sha256sum        (one process)
#   find DIR -type f -print0 | xargs -0 -P4 openssl dgst -sha256   (the same SHA-256 code as ours)
# Prints the median of several runs of each and its ratio to the xargs -P4 peer.
# Usage: bench/publish/run.sh [SMALL_FILES [LARGE_FILES [LARGE_MB [RUNS]]]]   (default 5000 3 100 7)
# Timed with hyperfine when it is installed (NO_HYPERFINE=1 times in python instead).
# Builds tamblewick-publish in build/plain (or $BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/../.."
small=${1:-5000}
large=${2:-3}
large_mb=${3:-100}
runs=${4:-7}

dir=${BUILD_DIR:-build/plain}
[ -f "$dir/CMakeCache.txt" ] || cmake --preset plain -B "$dir" >/dev/null
cmake --build "$dir" --target tamblewick-publish >/dev/null
tool=$(pwd)/$dir/tools/publish/tamblewick-publish

work=$(mktemp -d "${TMPDIR:-/tmp}/publish-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
game=$work/game

echo "generating $small files of 1-20 KB and $large of $large_mb MB in $work ..." >&2
python3 - "$game" "$small" <<'PY'
import os, random, sys
root, n = sys.argv[1], int(sys.argv[2])
rng = random.Random(1)
os.makedirs(root)
with open(os.path.join(root, "index.html"), "w") as f:
    f.write("<!doctype html><title>bench</title>\n")
for i in range(n):
    d = os.path.join(root, "assets", "d%02d" % (i % 50))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%05d.bin" % i), "wb") as f:
        f.write(rng.randbytes(rng.randint(1024, 20 * 1024)))
PY
mkdir -p "$game/big"
for i in $(seq 1 "$large"); do
  dd if=/dev/urandom of="$game/big/part$i.bin" bs=1048576 count="$large_mb" 2>/dev/null
done

names=("tamblewick-publish manifest" "tamblewick-publish manifest -j4" "find | xargs -P4 sha256sum"
  "find | xargs sha256sum" "find | xargs -P4 openssl dgst")
cmds=(
  "'$tool' manifest '$game' --version 1 >/dev/null"
  "'$tool' manifest '$game' --version 1 -j4 >/dev/null"
  "find '$game' -type f -print0 | xargs -0 -P4 sha256sum >/dev/null"
  "find '$game' -type f -print0 | xargs -0 sha256sum >/dev/null"
  "find '$game' -type f -print0 | xargs -0 -P4 openssl dgst -sha256 >/dev/null"
)

# Median wall time of each command in seconds, one per line, in the order above.
medians=()
if [ -z "${NO_HYPERFINE:-}" ] && command -v hyperfine >/dev/null; then
  hyperfine --style none --warmup 1 --runs "$runs" --export-json "$work/times.json" "${cmds[@]}" >/dev/null
  while read -r m; do medians+=("$m"); done < <(python3 -c '
import json, sys
for r in json.load(open(sys.argv[1]))["results"]:
    print(r["median"])' "$work/times.json")
else
  for c in "${cmds[@]}"; do
    bash -c "$c"  # warm-up
    times=()
    for _ in $(seq 1 "$runs"); do
      times+=("$(python3 -c 'import subprocess, sys, time
t = time.perf_counter(); subprocess.run(["bash", "-c", sys.argv[1]], check=True); print(time.perf_counter() - t)' "$c")")
    done
    medians+=("$(printf '%s\n' "${times[@]}" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')")
  done
fi

total_mb=$(python3 -c 'import os, sys
print(round(sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(sys.argv[1]) for f in fs) / 1e6))' "$game")
echo "game folder: $((small + large + 1)) files, ${total_mb} MB; $(nproc 2>/dev/null || sysctl -n hw.ncpu) processors; median of $runs runs"
peer=${medians[2]}
for i in "${!names[@]}"; do
  python3 -c 'import sys; m, p = float(sys.argv[2]), float(sys.argv[3]); print("%-36s %8.3f s   %5.2f x the xargs -P4 time" % (sys.argv[1], m, m / p))' \
    "${names[$i]}" "${medians[$i]}" "$peer"
done
