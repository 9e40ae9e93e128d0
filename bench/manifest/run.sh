#!/usr/bin/env bash
# The manifest check against python's json: bench/manifest/run.sh [rounds]
# Builds the benchmark and makes a signed full-size manifest (20000 entries, about 4 MiB, a
# key made in the run) in two forms: names as generated (French words, with accents) and the
# same tree with ASCII names. python's json is about twice as slow on the first, since its
# text then cannot stay ASCII, while our time hardly changes. In each round it times
# verifyManifest + parseManifest (median of 60 runs) and python's json.loads of the same
# bytes (median of 20 runs), both in-process, one right after the other so that both see the
# same load on a shared machine. Prints each round, then per form the medians over the rounds
# and the median of the rounds' ratios (ours / python; the goal is at most 0.5).
set -euo pipefail
cd "$(dirname "$0")/../.."
rounds=${1:-9}
dir=build/release
TAMBLE_TARGETS=manifest_bench scripts/build.sh release >/dev/null
bin="$dir/bench/manifest/manifest_bench"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$bin" generate "$work"
for variant in french ascii; do
  for ((r = 1; r <= rounds; r++)); do
    ours=$("$bin" time "$work/$variant" 60)
    peer=$(python3 bench/manifest/python_peer.py "$work/$variant/manifest.json" 20)
    echo "$variant round $r: $ours | $peer"
    echo "$ours $peer" >>"$work/results.$variant"
  done
done
python3 - "$work" <<'PY'
import statistics, sys
for variant, what in (("french", "names as generated (French, with accents)"),
                      ("ascii", "the same tree with ASCII names")):
    rows = [line.split() for line in open(f"{sys.argv[1]}/results.{variant}")]
    col = lambda name: statistics.median(float(r[r.index(name) + 1]) for r in rows)
    ours, verify, parse, peer = col("total_ms"), col("verify_ms"), col("parse_ms"), col("json_loads_ms")
    ratio = statistics.median(float(r[r.index("total_ms") + 1]) / float(r[r.index("json_loads_ms") + 1])
                              for r in rows)
    print(f"{what}: verify {verify:.2f} ms + parse {parse:.2f} ms = {ours:.2f} ms; "
          f"python json.loads {peer:.2f} ms; ratio ours/python {ratio:.3f} (median of {len(rows)} rounds)")
PY
