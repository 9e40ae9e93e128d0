#!/usr/bin/env bash
# Two games made with this launcher, installed side by side: the demo's .deb (build/packaging, as
# scripts/deb-check.sh leaves it; built when missing) and a second game's, built from its project
# file (examples/lumen/project.json, or TAMBLE_SECOND_PROJECT) in the same build folder, or taken
# from TAMBLE_SECOND_DEB (a .deb made from that project file, e.g. by the ship flow). Both are
# installed with dpkg -i and started at once by one user under Xvfb, from their menu entries'
# commands; each must answer on its own port with its own index page and identity, write its own
# data folder, have its own menu entry (desktop-file-validate) and icons, and show a window of its
# own class, the one its entry names. Then both are removed, which must leave nothing behind but
# the player's data folders.
# Needs root (dpkg, useradd); prints what it saw. Called by scripts/test.sh after deb-check.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/wait.sh
. scripts/lib/deb.sh

if [ "$(id -u)" -ne 0 ]; then
  echo "two-games-check: skipped: needs root (dpkg -i, a user made for the check)"
  exit 0
fi
say() { echo "two-games-check: $*"; }
die() { echo "two-games-check: $*" >&2; exit 1; }
project=${TAMBLE_SECOND_PROJECT:-$PWD/examples/lumen/project.json}
case "$project" in /*) ;; *) project=$PWD/$project ;; esac
[ -f "$project" ] || die "no project file at $project"

# The packages and the check's user belong to the whole machine: the same lock as deb-check's.
exec 9>/tmp/tamblewick-deb-check.lock
flock 9

# What each game is: id, port, data folder, identity and the title of its index page.
# Prints "id port dataFolder identity title" (the title last: it may hold spaces).
game_facts() {  # project.json | demo
  python3 - "$1" <<'PY'
import json, os, re, sys
if sys.argv[1] == "demo":
    print("tamblewick 47831 TamblewickVerdane tamblewick:verdane Verdane : la cueillette")
    sys.exit()
p = json.load(open(sys.argv[1]))
folder = "".join(part[:1].upper() + part[1:] for part in p["id"].split("-") if part)
game = os.path.join(os.path.dirname(sys.argv[1]), p["game"])
title = re.search(r"<title>([^<]*)</title>", open(os.path.join(game, "index.html")).read()).group(1)
print(p["id"], p.get("port", 47831), p.get("dataFolder", folder), p.get("identity", "-"), title)
PY
}
read -r id1 port1 data1 identity1 title1 <<<"$(game_facts demo)"
read -r id2 port2 data2 identity2 title2 <<<"$(game_facts "$project")"
[ "$id1" != "$id2" ] && [ "$port1" != "$port2" ] && [ "$data1" != "$data2" ] ||
  die "the second game ($project) must differ from the demo in id, port and data folder"
for id in "$id1" "$id2"; do
  if dpkg-query -W -f='${Status}' "$id" 2>/dev/null | grep -q "ok installed"; then
    die "the package $id is installed on this machine already; remove it first"
  fi
done
for port in "$port1" "$port2"; do
  ! curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$port/" || die "port $port is busy"
done

# The packages: the demo's as deb-check built it, the second game's from its project file (the
# launcher and the game folder only, in Release) or the one given.
step_start=$(date +%s)
deb1=$(ls build/packaging/tamblewick_*.deb 2>/dev/null | head -n1 || true)
if [ -z "$deb1" ]; then
  build_packages build/packaging -DTAMBLE_PROJECT=
  deb1=$(echo build/packaging/tamblewick_*.deb)
fi
held=build/two-games
rm -rf "$held"
mkdir -p "$held"
cp "$deb1" "$held/"
deb1=$held/${deb1##*/}
deb2=${TAMBLE_SECOND_DEB:-}
if [ -z "$deb2" ]; then
  # The same tree with the second game's settings: only what they name (the build settings' one
  # source, the program's link, the game folder) is made again.
  build_packages build/packaging -DTAMBLE_PROJECT="$project"
  deb2=$(echo build/packaging/"${id2}"_*.deb)
  cp "$deb2" "$held/"
  deb2=$held/${deb2##*/}
fi
[ -f "$deb2" ] || die "no second package at $deb2"
[ "$(dpkg-deb -f "$deb2" Package)" = "$id2" ] || die "$deb2 is the package $(dpkg-deb -f "$deb2" Package), not $id2"
say "packages: $deb1, $deb2 (ready in $(($(date +%s) - step_start)) s)"
lintian --allow-root --fail-on error "$deb2"

work=$(mktemp -d)
user=""
sessions=()
xvfb=""
installed=()
cleanup() {
  set +e
  for s in "${sessions[@]}"; do kill -TERM -- "-$s" 2>/dev/null; done
  if [ -n "$user" ]; then
    for pid in $(pgrep -u "$user"); do kill -KILL "$pid" 2>/dev/null; done
    userdel "$user" 2>/dev/null
  fi
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
  for p in "${installed[@]}"; do dpkg -r "$p" >/dev/null 2>&1; done
  rm -rf "$work"
}
trap cleanup EXIT

# The player and the display.
player_and_display "tamble-two-$$"
wait_diagnostics() {
  if [ -n "$display" ]; then
    echo "--- the windows on $display (xwininfo -root -tree)"
    xwininfo -root -tree 2>&1 | tail -n 80
  fi
  show_file "$work/xvfb.log"
  for n in 1 2; do
    show_file "$work/launcher$n.out"
    show_file "$work/launcher$n.err"
  done
  for d in "$data1" "$data2"; do
    for f in "$home/.local/share/$d"/*.log; do show_file "$f"; done
  done
}
await_display two-games-check

# Both installed; the two packages share no file.
dpkg -i "$deb1" >/dev/null
installed+=("$id1")
dpkg -i "$deb2" >/dev/null
installed+=("$id2")
shared=$(comm -12 <(dpkg -L "$id1" | sort) <(dpkg -L "$id2" | sort) | while read -r f; do [ -d "$f" ] || echo "$f"; done)
[ -z "$shared" ] || die "both packages hold these files: $shared"

# Each game's menu entry and icons.
for n in 1 2; do
  eval "id=\$id$n"
  entry=/usr/share/applications/$id.desktop
  [ -f "$entry" ] || die "no menu entry $entry"
  desktop-file-validate "$entry"
  [ "$(sed -n 's/^Icon=//p' "$entry")" = "$id" ] || die "$entry names the icon $(sed -n 's/^Icon=//p' "$entry")"
  [ "$(sed -n 's/^StartupWMClass=//p' "$entry")" = "$id" ] || die "$entry names the window class $(sed -n 's/^StartupWMClass=//p' "$entry")"
  [ -f "/usr/share/icons/hicolor/48x48/apps/$id.png" ] || die "no 48 x 48 icon for $id"
  [ "$(sed -n 's/^Exec=//p' "$entry")" = "/usr/bin/$id" ] || die "$entry starts $(sed -n 's/^Exec=//p' "$entry")"
done
cmp -s /usr/share/icons/hicolor/48x48/apps/"$id1".png /usr/share/icons/hicolor/48x48/apps/"$id2".png &&
  die "the two games have the same icon"
say "menu entries $id1.desktop and $id2.desktop valid, each with its own icons"

# Both started at once by the same player, as their menu entries start them.
for n in 1 2; do
  eval "id=\$id$n"
  setsid setpriv --reuid="$user" --regid="$user" --init-groups \
    env -i HOME="$home" DISPLAY="$display" PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 "/usr/bin/$id" \
    >"$work/launcher$n.out" 2>"$work/launcher$n.err" &
  sessions+=($!)
done
serves() {  # port title identity
  curl -fs --max-time 5 "http://127.0.0.1:$1/index.html" | grep -qF "<title>$2</title>" || return 1
  [ "$3" = - ] || [ "$(curl -fs --max-time 5 "http://127.0.0.1:$1/__tamblewick")" = "$3" ]
}
wait_until 120 "two-games-check: $id1 was not served on port $port1" serves "$port1" "$title1" "$identity1"
wait_until 120 "two-games-check: $id2 was not served on port $port2" serves "$port2" "$title2" "$identity2"
grep -q "^$id2: the game is served at http://127.0.0.1:$port2/" "$work/launcher2.err" ||
  die "the second launcher's terminal line does not name $id2 and port $port2"
say "both served at once: $id1 on $port1 ($title1), $id2 on $port2 ($title2)"

# Each window carries its game's class, the one its menu entry names.
for n in 1 2; do
  eval "id=\$id$n; title=\$title$n"
  wait_until 120 "two-games-check: no window of $id appeared" game_window "${title%% *}" || exit 1
  [ "$window_class" = "$id" ] || die "the window of $id has the class $window_line"
  say "window of $id: $window_line"
done

# Each game's own data folder, written by its own launcher.
for d in "$data1" "$data2"; do
  wait_until 30 "two-games-check: no data folder $d" test -s "$home/.local/share/$d/tamblewick.log"
done
say "data folders: $(cd "$home/.local/share" && ls -d "$data1" "$data2" | tr '\n' ' ')"

# The end of both sessions, then the removal of both packages.
for s in "${sessions[@]}"; do kill -TERM -- "-$s" 2>/dev/null || true; done
for s in "${sessions[@]}"; do wait "$s" 2>/dev/null || true; done
sessions=()
no_player_process() { ! pgrep -u "$user" >/dev/null; }
wait_until 30 "two-games-check: the player's processes outlived SIGTERM; killed" no_player_process ||
  for pid in $(pgrep -u "$user"); do kill -KILL "$pid" 2>/dev/null || true; done
dpkg -r "$id1" "$id2" >/dev/null
installed=()
listing >"$work/after"
diff -u "$work/before" "$work/after" || die "dpkg -r left the files above behind"
say "passed"
