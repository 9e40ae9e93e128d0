#!/usr/bin/env bash
# The Debian package as a player gets it, on this machine: built in build/packaging with the demo game,
# checked by lintian and desktop-file-validate, installed with dpkg -i, started from its menu
# entry's command under Xvfb by an unprivileged user made for the check (Chromium does not run as
# root without its sandbox), its window's class compared with the entry's StartupWMClass, then
# removed with dpkg -r, which must leave nothing behind but the player's data folder.
# Needs root (dpkg, useradd); prints the package's figures. Called by scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/wait.sh
. scripts/lib/deb.sh

if [ "$(id -u)" -ne 0 ]; then
  echo "deb-check: skipped: needs root (dpkg -i, a user made for the check)"
  exit 0
fi
# The package and the check's user belong to the whole machine: one check at a time, a second
# one waits for the first to end.
exec 9>/tmp/tamblewick-deb-check.lock
flock 9
if dpkg-query -W -f='${Status}' tamblewick 2>/dev/null | grep -q "ok installed"; then
  echo "deb-check: the package tamblewick is installed on this machine already; remove it first" >&2
  exit 1
fi
port=47831
if curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$port/"; then
  echo "deb-check: port $port (the launcher's preferred port) is busy" >&2
  exit 1
fi

say() { echo "deb-check: $*"; }
step_start=$(date +%s.%N)
elapsed() { awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }'; }

# The package build (the packaging preset): the launcher and the game only, built as Debian
# builds its packages; the demo's settings (two-games-check.sh gives the folder another game's).
dir=build/packaging
build_packages "$dir" -DTAMBLE_PROJECT=
deb=$(echo "$dir"/tamblewick_*.deb)
tgz=$(echo "$dir"/tamblewick-*.tar.gz)
say "packages built in $(elapsed "$step_start") s: $deb, $tgz"

work=$(mktemp -d)
user=""
session=""
xvfb=""
installed=0
cleanup() {
  set +e
  [ -n "$session" ] && kill -TERM -- "-$session" 2>/dev/null
  if [ -n "$user" ]; then
    for pid in $(pgrep -u "$user"); do kill -KILL "$pid" 2>/dev/null; done
    userdel "$user" 2>/dev/null
  fi
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
  [ "$installed" = 1 ] && dpkg -r tamblewick >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

# Static checks: lintian on the package, desktop-file-validate on both menu entries.
step_start=$(date +%s.%N)
lintian --allow-root --fail-on error "$deb"
mkdir -p "$work/deb" "$work/tgz"
dpkg-deb -x "$deb" "$work/deb"
tar -xzf "$tgz" -C "$work/tgz"
desktop-file-validate "$work/deb/usr/share/applications/tamblewick.desktop"
desktop-file-validate "$work/tgz/share/applications/tamblewick.desktop"
[ -z "$(find "$work/tgz" -name package-managed)" ] || { echo "deb-check: the per-user archive carries the package marker" >&2; exit 1; }
[ -f "$work/deb/usr/share/tamblewick/package-managed" ] || { echo "deb-check: the .deb lacks the package marker" >&2; exit 1; }
say "lintian and desktop-file-validate passed in $(elapsed "$step_start") s"

# The player and the display.
player_and_display "tamble-deb-$$"
data="$home/.local/share/TamblewickVerdane"
# What the check saw, when a wait gives up: the windows, the launcher's output and logs.
wait_diagnostics() {
  if [ -n "$display" ]; then
    echo "--- the windows on $display (xwininfo -root -tree)"
    xwininfo -root -tree 2>&1 | tail -n 80
  fi
  show_file "$work/xvfb.log"
  show_file "$work/launcher.out"
  show_file "$work/launcher.err"
  show_file "$data/tamblewick.log"
  show_file "$data/browser.log"
}
await_display deb-check

# Installed, then started as the menu starts it: the entry's Exec, as the player.
start=$(date +%s.%N)
dpkg -i "$deb" >/dev/null
installed=1
dpkg_time=$(elapsed "$start")
entry=/usr/share/applications/tamblewick.desktop
exec_line=$(sed -n 's/^Exec=//p' "$entry")
wm_class=$(sed -n 's/^StartupWMClass=//p' "$entry")
case "$exec_line" in *[%\"\\]*) echo "deb-check: unexpected Exec line: $exec_line" >&2; exit 1 ;; esac
read -r -a command <<<"$exec_line"
setsid setpriv --reuid="$user" --regid="$user" --init-groups \
  env -i HOME="$home" DISPLAY="$display" PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 "${command[@]}" \
  >"$work/launcher.out" 2>"$work/launcher.err" &
session=$!
game_served() { curl -fs --max-time 5 "http://127.0.0.1:$port/index.html" | grep -q "<title>Verdane"; }
wait_until 120 "deb-check: the game was not served on port $port" game_served
served=$(elapsed "$start")

# The browser's window, named after the game's title: its class (WM_CLASS's second string) is the
# launcher's --class=<id>, which the entry names.
wait_until 120 "deb-check: no window of the game appeared" game_window Verdane || exit 1
if [ "$window_class" != "$wm_class" ]; then
  echo "deb-check: the window's class is $window_line; the menu entry names \"$wm_class\"" >&2
  exit 1
fi
say "dpkg -i to the game served: $served s (dpkg -i itself: $dpkg_time s); window $window_line matches StartupWMClass"

# The end of the session (the launcher and its browser), then the removal.
kill -TERM -- "-$session" 2>/dev/null || true
wait "$session" 2>/dev/null || true
session=""
no_player_process() { ! pgrep -u "$user" >/dev/null; }
wait_until 30 "deb-check: the player's processes outlived SIGTERM; killed" no_player_process ||
  for pid in $(pgrep -u "$user"); do kill -KILL "$pid" 2>/dev/null || true; done
dpkg -r tamblewick >/dev/null
installed=0
listing >"$work/after"
if ! diff -u "$work/before" "$work/after"; then
  echo "deb-check: dpkg -r left the files above behind" >&2
  exit 1
fi
[ -d "$home/.local/share/TamblewickVerdane" ] || { echo "deb-check: no data folder in the player's home" >&2; exit 1; }

size=$(stat -c %s "$deb")
installed_kib=$(dpkg-deb -f "$deb" Installed-Size)
say "package $(basename "$deb"): $size bytes; installed size $installed_kib KiB; per-user archive $(stat -c %s "$tgz") bytes"
say "the player's home after removal: $(cd "$home" && find . -mindepth 1 -maxdepth 3 -type d | sort | tr '\n' ' ')"
say "passed"
