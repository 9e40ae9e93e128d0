#!/usr/bin/env bash
# What an update costs a player on a home line: nginx on loopback with each request limited to
# 3 MB/s (limit_rate 3m, about 25 Mbit/s), the real updater (bench/update's update_bench: one
# check, from a baseline to a staged version 2), bytes counted by nginx's access log.
#   (a) a 100 MB pack of assets, 2 % of them changed and a few inserted near the start
#   (b) a 5 MB minified script rebuilt after a one-line change
#   (c) a 20 MB file never seen before
#   (d) a 30 MB new file whose download was killed at 70 %, then resumed
# Each case three ways in the same run: whole-file fetching (today's launcher: a tree without
# chunk indexes, and for (d) the part file dropped at the restart as start-up used to), ours
# (the tree `release` writes), and zsync (Debian's zsync with zsyncmake's control file; (a),
# (b) and (c)). Prints medians and the ratios to whole-file fetching.
#   bench/delta/run.sh [runs]          (default 3)
#   TW_BENCH_DIR: where the games, sites and downloads go (default: a temporary folder under
#   build/release, removed at the end)
set -euo pipefail
cd "$(dirname "$0")/../.."
runs=${1:-3}

for tool in nginx python3 zsync zsyncmake /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/setup.sh installs it)" >&2; exit 1; }
done

dir=build/release
TAMBLE_TARGETS="update_bench tamblewick-publish" scripts/build.sh release >/dev/null
bench=$PWD/$dir/bench/update/update_bench
publish=$PWD/$dir/tools/publish/tamblewick-publish

mkdir -p "$dir"
work=${TW_BENCH_DIR:-$(mktemp -d "$PWD/$dir/delta.XXXXXX")}
mkdir -p "$work"
. scripts/lib/nginx.sh
cleanup() {
  nginx_stop
  [ -n "${TW_BENCH_DIR:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT

cases="a b c d"
if [ ! -f "$work/generated" ]; then
# Each case: old/game (the baseline the player has) and new/game (version 2).
python3 - "$work" <<'PY'
import os, random, sys
work = sys.argv[1]
rnd = random.Random(28)
KB, MB = 1024, 1024 * 1024

def write(case, which, name, data):
    path = os.path.join(work, case, which, "game", name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)

for case in "abcd":
    for which in ("old", "new"):
        write(case, which, "index.html", b"<!doctype html><p>%s %s</p>\n" % (case.encode(), which.encode()))

# (a) a pack of assets of 20 KB to 600 KB, 100 MB in all; version 2 changes 2 % of them
# (new bytes, same size) and inserts three new assets near the start.
assets = []
total = 0
while total < 100 * MB:
    a = rnd.randbytes(rnd.randint(20 * KB, 600 * KB))
    assets.append(a)
    total += len(a)
write("a", "old", "pack.data", b"".join(assets))
changed = list(assets)
for i in rnd.sample(range(len(changed)), max(1, len(changed) * 2 // 100)):
    changed[i] = rnd.randbytes(len(changed[i]))
for k in range(3):
    changed.insert(2 + k, rnd.randbytes(rnd.randint(20 * KB, 200 * KB)))
write("a", "new", "pack.data", b"".join(changed))

# (b) 5 MB of minified script: statements on a few long lines; version 2 adds one statement
# in the middle and changes one string, as a one-line change in the source does.
words = ["var", "function", "return", "this", "new", "if", "else", "for", "null", "true"]
names = ["".join(rnd.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rnd.randint(1, 3))) for _ in range(400)]
parts = []
size = 0
while size < 5 * MB:
    s = "%s %s=%s(%s,%d);" % (rnd.choice(words), rnd.choice(names), rnd.choice(names), rnd.choice(names), rnd.randint(0, 99999))
    if rnd.random() < 0.001:
        s += "\n"
    parts.append(s)
    size += len(s)
old = "".join(parts)
mid = len(parts) // 2
parts.insert(mid, 'if(q.level>3){q.bonus=q.bonus*2+1;}')
parts[mid + 10] = parts[mid + 10].replace(";", '+"x";', 1)
write("b", "old", "game.min.js", old.encode())
write("b", "new", "game.min.js", "".join(parts).encode())

# (c) a file the player never had.
write("c", "new", "level9.data", rnd.randbytes(20 * MB))
# (d) another, whose download is killed at 70 %.
write("d", "new", "video.data", rnd.randbytes(30 * MB))
PY

"$publish" keygen "$work/key.pem" >"$work/key.out"
for c in $cases; do
  "$publish" manifest "$work/$c/old/game" --version 1 -o "$work/$c/old/baseline.json"
  # ours: the tree release writes; whole: the same tree with the manifest re-signed without
  # the chunk index references (what a launcher that ignores them sees).
  "$publish" release "$work/$c/new/game" "$work/key.pem" "$work/site/$c" --version 2 >/dev/null
  mkdir -p "$work/site/$c-whole/updates"
  cp -al "$work/site/$c/play" "$work/site/$c-whole/play"
  sed -E 's/, "d": \{"h": "[0-9a-f]{64}", "s": [0-9]+\}//' "$work/site/$c/updates/manifest.json" \
    >"$work/site/$c-whole/updates/manifest.json"
  "$publish" sign "$work/key.pem" "$work/site/$c-whole/updates/manifest.json"
  # zsync's control file beside the file, for (a) to (c).
  if [ "$c" != d ]; then
    f=$(cd "$work/$c/new/game" && ls | grep -v index.html)
    zsyncmake -o "$work/site/$c/play/$f.zsync" -u "$f" "$work/site/$c/play/$f" >/dev/null
  fi
done
touch "$work/generated"
fi
pub=$(head -c 44 "$work/key.out")

nginx_http_extra="log_format delta '\$uri \$status \$body_bytes_sent'; limit_rate 3m;"
nginx_access_log="$work/nginx/access.log delta"
nginx_serve "$work/nginx" "$work/site" || { echo "nginx did not start; see $work/nginx/error.log" >&2; exit 1; }
base=http://127.0.0.1:$nginx_port
log=$work/nginx/access.log

# Bytes nginx sent since line $1 of its log (the manifest pair included).
sent_since() { tail -n +"$(($1 + 1))" "$log" | awk '{ s += $3 } END { print s + 0 }'; }
lines() { wc -l <"$log" 2>/dev/null || echo 0; }
now() { echo "$EPOCHREALTIME"; }
the_file() { (cd "$work/$1/new/game" && ls | grep -v index.html); }
part_of() { ls "$work/data/content/tmp/"*.part 2>/dev/null | head -n 1; }

# One check from case $1's baseline against site $2; prints "seconds bytes".
check() {
  local c=$1 site=$2 from t0 t1
  from=$(lines)
  t0=$(now)
  "$bench" "$work/$c/old" "$work/data" "$pub" "$base/$site" >/dev/null
  t1=$(now)
  echo "$(python3 -c "print('%.3f' % ($t1 - $t0))") $(sent_since "$from")"
}

# (d): a check killed once the part file holds 70 % of the file, then a second check; the time
# is both checks', the bytes the second one's (what the restart costs). $2 = whole: the part
# file is dropped at the restart, as start-up did before part files were kept.
killed_and_resumed() {
  local c=$1 mode=$2 site=$1 size from t0 t1 pid
  [ "$mode" = whole ] && site=$c-whole
  size=$(stat -c %s "$work/$c/new/game/$(the_file "$c")")
  from=$(lines)
  t0=$(now)
  "$bench" "$work/$c/old" "$work/data" "$pub" "$base/$site" >/dev/null 2>&1 &
  pid=$!
  while :; do
    p=$(part_of)
    if [ -n "$p" ] && [ "$(stat -c %s "$p")" -ge $((size * 7 / 10)) ]; then break; fi
    kill -0 "$pid" 2>/dev/null || { echo "the check ended before 70 %" >&2; exit 1; }
    sleep 0.02
  done
  kill -9 "$pid"
  wait "$pid" 2>/dev/null || true
  [ "$mode" = whole ] && rm -rf "$work/data/content/tmp"
  from=$(lines)
  "$bench" "$work/$c/old" "$work/data" "$pub" "$base/$site" >/dev/null
  t1=$(now)
  echo "$(python3 -c "print('%.3f' % ($t1 - $t0))") $(sent_since "$from")"
}

zsync_case() {
  local c=$1 f from t0 t1 seed=()
  f=$(the_file "$c")
  [ -f "$work/$c/old/game/$f" ] && seed=(-i "$work/$c/old/game/$f")
  rm -rf "$work/zsync"
  mkdir -p "$work/zsync"
  from=$(lines)
  t0=$(now)
  (cd "$work/zsync" && zsync -q "${seed[@]}" -o "$work/zsync/$f" "$base/$c/play/$f.zsync" >/dev/null 2>&1)
  t1=$(now)
  cmp -s "$work/zsync/$f" "$work/$c/new/game/$f" || { echo "zsync gave other bytes for $c" >&2; exit 1; }
  echo "$(python3 -c "print('%.3f' % ($t1 - $t0))") $(sent_since "$from")"
}

results=$work/results.txt
: >"$results"
for i in $(seq "$runs"); do
  for c in $cases; do
    for mode in whole ours zsync; do
      rm -rf "$work/data"
      case "$mode/$c" in
        zsync/d) continue ;;
        zsync/*) r=$(zsync_case "$c") ;;
        */d) r=$(killed_and_resumed "$c" "$mode") ;;
        whole/*) r=$(check "$c" "$c-whole") ;;
        ours/*) r=$(check "$c" "$c") ;;
      esac
      echo "$c $mode $r" >>"$results"
      echo "run $i: $c $mode $r" >&2
    done
  done
done

# Peak memory (maximum resident set) of our check: the 100 MB rebuild against the 5 MB one.
for c in a b; do
  rm -rf "$work/data"
  rss=$(/usr/bin/time -f '%M' "$bench" "$work/$c/old" "$work/data" "$pub" "$base/$c" 2>&1 >/dev/null | tail -n 1)
  echo "mem $c $rss" >>"$results"
done

python3 - "$results" "$work" <<'PY'
import os, statistics, sys
rows = {}
mem = {}
for line in open(sys.argv[1]):
    f = line.split()
    if f[0] == "mem":
        mem[f[1]] = int(f[2])
        continue
    rows.setdefault((f[0], f[1]), []).append((float(f[2]), int(f[3])))
def size(c):
    g = os.path.join(sys.argv[2], c, "new", "game")
    return sum(os.path.getsize(os.path.join(g, n)) for n in os.listdir(g) if n != "index.html")
names = {"a": "(a) 100 MB pack, 2 % changed", "b": "(b) 5 MB script, one line", "c": "(c) 20 MB new file",
         "d": "(d) 30 MB killed at 70 %*"}
print("medians of %d runs; nginx limit_rate 3m on loopback; bytes = nginx's body bytes sent" % len(rows[("a", "whole")]))
print("%-30s %-6s %10s %8s %9s %8s %9s" % ("case", "way", "MB sent", "% file", "seconds", "bytes/w", "time/w"))
for c in "abcd":
    w = rows.get((c, "whole"))
    wb, wt = statistics.median(b for _, b in w), statistics.median(t for t, _ in w)
    for way in ("whole", "ours", "zsync"):
        r = rows.get((c, way))
        if not r:
            print("%-30s %-6s %10s" % (names[c] if way == "whole" else "", way, "n/a"))
            continue
        b, t = statistics.median(x for _, x in r), statistics.median(x for x, _ in r)
        print("%-30s %-6s %10.2f %7.1f%% %9.2f %8.3f %9.3f" % (names[c] if way == "whole" else "", way, b / 1e6,
              100 * b / size(c), t, b / wb, t / wt))
print("* (d): bytes sent after the restart; seconds for both checks, the killed one included")
for c, kb in sorted(mem.items()):
    print("peak memory of our check, case %s: %.1f MB" % (c, kb / 1024))
PY
