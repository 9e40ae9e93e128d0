#!/usr/bin/env bash
# The updater's download of a whole game from nginx on loopback (four transfers, each file
# streamed through SHA-256 into its part file, flushed to the disk and renamed into place),
# against curl's parallel mode fetching the same files with four transfers and no hashing, in
# the same run; and against the same curl followed by a flush of the files it wrote (coreutils
# sync FILE...), the peer that pays for the disk as the updater does. What flushing costs is the
# updater against itself with its flushes made to do nothing (update_bench --no-flush). What the
# disk itself asks: one file of the same size written and flushed (dd conv=fdatasync), and
# curl's files flushed in one call after it (sync -f, the whole file system's, so it also pays
# for whatever else is waiting there): floors of a durable download that does not overlap its
# flushes with its transfers. Then the updater's
# peak memory for a game of small files and for a game of large files.
#   bench/update/run.sh [runs]        (default 5 alternating runs of each)
#   TW_BENCH_DIR: where the games, the update site and the downloads go (default: a temporary
#   folder under build/release, removed at the end)
#   TW_BENCH_BEFORE: another update_bench program (an older build kept aside), measured in the
#   same runs as "before", so that a change to the updater is judged against its own past
set -euo pipefail
cd "$(dirname "$0")/../.."
runs=${1:-5}

for tool in nginx curl python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/setup.sh installs it)" >&2; exit 1; }
done

dir=build/release
TAMBLE_TARGETS="update_bench tamblewick-publish" scripts/build.sh release >/dev/null
bench=$PWD/$dir/bench/update/update_bench
publish=$PWD/$dir/tools/publish/tamblewick-publish

mkdir -p "$dir"
work=${TW_BENCH_DIR:-$(mktemp -d "$PWD/$dir/run.XXXXXX")}
mkdir -p "$work"
. scripts/lib/nginx.sh
cleanup() {
  nginx_stop
  [ -n "${TW_BENCH_DIR:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT

# Games of random (incompressible) bytes: mixed, only small files, only large files (kept
# from an earlier run in TW_BENCH_DIR).
if [ ! -f "$work/generated" ]; then
python3 - "$work" <<'PY'
import os, random, sys
work = sys.argv[1]
rnd = random.Random(11)
def game(name, sizes):
    root = os.path.join(work, name, "game")
    os.makedirs(root, exist_ok=True)
    with open(os.path.join(root, "index.html"), "w") as f:
        f.write("<!doctype html><html><body><p>%s</p></body></html>\n" % name)
    for i, size in enumerate(sizes):
        sub = os.path.join(root, "assets", "d%02d" % (i % 16))
        os.makedirs(sub, exist_ok=True)
        with open(os.path.join(sub, "f%04d.bin" % i), "wb") as f:
            left = size
            while left:
                n = min(left, 1 << 22)
                f.write(rnd.randbytes(n))
                left -= n
KB, MB = 1024, 1024 * 1024
mixed = [rnd.randint(1 * KB, 64 * KB) for _ in range(400)]
mixed += [rnd.randint(512 * KB, 4 * MB) for _ in range(60)]
mixed += [rnd.randint(20 * MB, 40 * MB) for _ in range(6)]
game("mixed", mixed)
game("small", [32 * KB] * 600)
game("large", [150 * MB, 150 * MB])
PY

# The baseline every download starts from: one index page that no release shares.
mkdir -p "$work/baseline/game"
echo '<!doctype html><html><body><p>baseline</p></body></html>' >"$work/baseline/game/index.html"
"$publish" manifest "$work/baseline/game" --version 1 -o "$work/baseline/baseline.json"
"$publish" keygen "$work/key.pem" >"$work/key.out"
pub=$(head -c 44 "$work/key.out")
for g in mixed small large; do
  "$publish" release "$work/$g/game" "$work/key.pem" "$work/site/$g" --version 2 >/dev/null
done
touch "$work/generated"
fi
pub=$(head -c 44 "$work/key.out")

# nginx on a free loopback port, serving the three update bases.
nginx_serve "$work/nginx" "$work/site" || { echo "nginx did not start; see $work/nginx/error.log" >&2; exit 1; }
base=http://127.0.0.1:$nginx_port

# curl's list: the manifest pair and every file of the mixed game, each to its own output.
python3 - "$work" "$base/mixed" >"$work/curl-mixed.txt" <<'PY'
import json, sys, urllib.parse
work, base = sys.argv[1], sys.argv[2]
m = json.load(open(f"{work}/site/mixed/updates/manifest.json"))
items = ["updates/manifest.json", "updates/manifest.json.sig"] + ["play/" + f["p"] for f in m["files"]]
for i, p in enumerate(items):
    print(f'url = "{base}/{urllib.parse.quote(p)}"')
    print(f'output = "{work}/curl-out/{i}"')
PY
files=$(grep -c '^url' "$work/curl-mixed.txt")
bytes=$(du -sb "$work/site/mixed" | cut -f1)

fresh() { rm -rf "$work/data" "$work/curl-out" "$work/dd.out"; mkdir -p "$work/curl-out"; sync; }
elapsed() { python3 -c "import sys; print('%.4f' % (float(sys.argv[2]) - float(sys.argv[1])))" "$@"; }

printf 'game: %d requests, %.0f MB, nginx on %s\n' "$files" "$(echo "$bytes / 1048576" | bc -l)" "$base"
before=${TW_BENCH_BEFORE:-}
peer=() synced=() batched=() ours=() unflushed=() disk=() older=()
for i in $(seq "$runs"); do
  fresh
  t0=$EPOCHREALTIME
  curl --parallel --parallel-max 4 --no-progress-meter -sS -f -K "$work/curl-mixed.txt"
  t1=$EPOCHREALTIME
  peer+=("$(elapsed "$t0" "$t1")")
  fresh
  t0=$EPOCHREALTIME
  curl --parallel --parallel-max 4 --no-progress-meter -sS -f -K "$work/curl-mixed.txt"
  sync "$work"/curl-out/*
  t1=$EPOCHREALTIME
  synced+=("$(elapsed "$t0" "$t1")")
  fresh
  t0=$EPOCHREALTIME
  curl --parallel --parallel-max 4 --no-progress-meter -sS -f -K "$work/curl-mixed.txt"
  sync -f "$work/curl-out/0"
  t1=$EPOCHREALTIME
  batched+=("$(elapsed "$t0" "$t1")")
  fresh
  t0=$EPOCHREALTIME
  "$bench" "$work/baseline" "$work/data" "$pub" "$base/mixed" >/dev/null
  t1=$EPOCHREALTIME
  ours+=("$(elapsed "$t0" "$t1")")
  fresh
  t0=$EPOCHREALTIME
  "$bench" --no-flush "$work/baseline" "$work/data" "$pub" "$base/mixed" >/dev/null
  t1=$EPOCHREALTIME
  unflushed+=("$(elapsed "$t0" "$t1")")
  fresh
  t0=$EPOCHREALTIME
  dd if=/dev/zero of="$work/dd.out" bs=1M iflag=count_bytes count="$bytes" conv=fdatasync status=none
  t1=$EPOCHREALTIME
  disk+=("$(elapsed "$t0" "$t1")")
  printf 'run %d: curl %ss, curl and sync %ss, curl and sync -f %ss, updater %ss, updater unflushed %ss, disk %ss' \
    "$i" "${peer[-1]}" "${synced[-1]}" "${batched[-1]}" "${ours[-1]}" "${unflushed[-1]}" "${disk[-1]}"
  if [ -n "$before" ]; then
    fresh
    t0=$EPOCHREALTIME
    "$before" "$work/baseline" "$work/data" "$pub" "$base/mixed" >/dev/null
    t1=$EPOCHREALTIME
    older+=("$(elapsed "$t0" "$t1")")
    printf ', before %ss' "${older[-1]}"
  fi
  echo
done
fresh
python3 - "$bytes" "${peer[*]}" "${synced[*]}" "${batched[*]}" "${ours[*]}" "${unflushed[*]}" "${disk[*]}" \
  "${older[*]}" <<'PY'
import statistics, sys
mb = int(sys.argv[1]) / 1048576
mp, ms, mf, mo, mu, md = (statistics.median(map(float, a.split())) for a in sys.argv[2:8])
if sys.argv[8]:
    mold = statistics.median(map(float, sys.argv[8].split()))
    print(f"median: before {mold:.3f} s, ratio before/curl {mold / mp:.2f}, updater/before {mo / mold:.2f}, "
          f"its flush cost (before - updater unflushed)/curl {(mold - mu) / mp:.2f}")
print(f"median: updater {mo:.3f} s ({mb / mo:.0f} MB/s), curl --parallel-max 4 {mp:.3f} s ({mb / mp:.0f} MB/s)")
print(f"median: updater unflushed {mu:.3f} s, curl and sync of its files {ms:.3f} s, disk {md:.3f} s ({mb / md:.0f} MB/s)")
print(f"ratio updater/curl: {mo / mp:.2f} (goal: at most 1.20)")
print(f"flush cost (updater - updater unflushed)/curl: {(mo - mu) / mp:.2f} (goal: at most 0.60)")
print(f"ratio updater/(curl and sync of its files): {mo / ms:.2f}")
print(f"disk's own cost/curl: {md / mp:.2f} written then flushed, {(ms - mp) / mp:.2f} curl's files synced, "
      f"{(mf - mp) / mp:.2f} curl's files synced in one call ({mf:.3f} s)")
PY

# Peak memory (maximum resident set) of one whole download: small files against large files.
for g in small large mixed; do
  fresh
  rss=$(/usr/bin/time -f '%M' "$bench" "$work/baseline" "$work/data" "$pub" "$base/$g" 2>&1 >/dev/null | tail -n 1)
  n=$(python3 -c "import json; m=json.load(open('$work/site/$g/updates/manifest.json')); print(len(m['files']), sum(f['s'] for f in m['files']) >> 20)")
  set -- $n
  printf 'peak memory, %-5s game (%4d files, %4d MB): %6.1f MB\n' "$g" "$1" "$2" "$(echo "$rss / 1024" | bc -l)"
done
