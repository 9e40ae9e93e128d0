#!/usr/bin/env bash
# Follows README.md's "Publishing a game" and "Updating the launcher itself" as written, on a
# copy of the sources (tracked and new files, no build folder), and checks what a player gets:
# the players' app built there updates its game to version 2 from nginx, then replaces its own
# executable with the version-2 launcher, which the next start runs.
#
# The README's commands run unchanged but for what stands for the publisher's own world: the
# public key text that keygen printed, the update bases (nginx on a free loopback port), and the
# upload (a copy into the folder nginx serves). HOME is a folder of the test.
#
#   scripts/readme-publish-test.sh SOURCE_DIR WORK_DIR      (exit 77: nginx or curl missing)
set -euo pipefail
src=$(cd "${1:?usage: $0 SOURCE_DIR WORK_DIR}" && pwd)
work=${2:?usage: $0 SOURCE_DIR WORK_DIR}
for tool in nginx curl python3; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done

rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)
checkout=$work/checkout
served=$work/served
mkdir -p "$checkout" "$served" "$work/home"

# A clean checkout: the files git knows (and new ones it does not ignore), or else the tree
# without its build folders.
if git -C "$src" rev-parse --show-toplevel >/dev/null 2>&1; then
  (cd "$src" && git ls-files -z --cached --others --exclude-standard |
    xargs -0 tar cf - --no-recursion --ignore-failed-read 2>/dev/null) | tar xf - -C "$checkout"
else
  (cd "$src" && tar cf - --exclude=./build --exclude=./.git --exclude=node_modules .) | tar xf - -C "$checkout"
fi

# The two game folders: the baseline players first get (the demo game) and the changed game.
cp -R "$checkout/examples/demo/game" "$checkout/my-game-1"
cp -R "$checkout/examples/demo/game" "$checkout/my-game-2"
sed -i.orig 's|<title>[^<]*</title>|<title>Verdane 2 : la grande cueillette</title>|' "$checkout/my-game-2/index.html"
rm -f "$checkout/my-game-2/index.html.orig"
printf 'Version 2 : un nouveau verger.\n' >"$checkout/my-game-2/nouveautes.txt"

# nginx serving the uploaded tree on a free loopback port, in the foreground as one process.
. "$(dirname "$0")/lib/nginx.sh"
app_pid=""
cleanup() {
  [ -z "$app_pid" ] || { kill "$app_pid" 2>/dev/null || true; wait "$app_pid" 2>/dev/null || true; }
  nginx_stop
}
trap cleanup EXIT
nginx_serve "$work/nginx" "$served" || { echo "FAIL: nginx did not start; see $work/nginx/error.log"; exit 1; }
base=http://127.0.0.1:$nginx_port

# The README's sh blocks from the line `start` up to the first line matching `stop`, with the
# publisher's own world replaced by the test's.
blocks() {
  awk -v start="$1" -v stop="$2" '
    $0 == start { on = 1; next }
    on && $0 ~ stop { exit }
    on && /^```sh$/ { code = 1; next }
    on && code && /^```$/ { code = 0; next }
    on && code { print }
  ' "$checkout/README.md" |
    sed -e 's|^\(\$P keygen [^#]*[^ #]\) *#.*$|PUBLIC_KEY_TEXT=$(\1)|' \
      -e 's|"PUBLIC_KEY_TEXT"|"$PUBLIC_KEY_TEXT"|g' \
      -e 's|https://cdn.example.com/verdane,http://cdn.example.com/verdane,http://192.0.2.10/verdane|$BASE|g' \
      -e 's|^rsync -a \(--delay-updates \)\{0,1\}site/ www.example.com:/srv/verdane/.*$|cp -R site/. "$SERVED"/|' \
      -e 's|^\(\$P verify \)https://cdn.example.com/verdane |\1"$BASE" |'
}
publishing=$(blocks "## Publishing a game" "^### ")
launcher=$(blocks "### Updating the launcher itself" "^## ")
# What the README must still say for this test to follow it.
for want in 'PUBLIC_KEY_TEXT=$($P keygen' 'cmake --build build/players --target app-bundle' '"$PUBLIC_KEY_TEXT"' \
  'cp -R site/. "$SERVED"/' '$BASE'; do
  case "$publishing" in *"$want"*) ;; *) echo "FAIL: the README's publishing section no longer has: $want"; exit 1 ;; esac
done
for want in '--launcher-build' 'cp -R site/. "$SERVED"/'; do
  case "$launcher" in *"$want"*) ;; *) echo "FAIL: the README's launcher section no longer has: $want"; exit 1 ;; esac
done
if printf '%s\n%s\n' "$publishing" "$launcher" | grep -q 'example\.com\|build/plain'; then
  echo "FAIL: a command still names the publisher's own servers or build/plain"
  exit 1
fi

# The player's side: the app built by the README, in serve-only mode with a data folder of the
# test, checking at once.
cat >"$work/player.sh" <<'EOF'
. scripts/lib/wait.sh
app=build/players/Tamblewick.app/Contents/MacOS/tamblewick
last_status=""
wait_diagnostics() {
  echo "the status record: $last_status"
  show_file "$WORK/app.out"
  show_file "$WORK/app.err"
  show_file "$WORK/data/tamblewick.log"
}
start_app() {
  "$app" -serve-only -port=0 -data-dir "$WORK/data" >"$WORK/app.out" 2>"$WORK/app.err" &
  app_pid=$!
  wait_until 60 "FAIL: the app printed no address" grep -q /index.html "$WORK/app.out" || return 1
  url=$(head -n 1 "$WORK/app.out")
  url=${url%/index.html}
  curl -s --max-time 10 -o /dev/null "$url/__check"
}
# Whether the status record holds every given text.
status_shows() {
  last_status=$(curl -s --max-time 10 "$url/__update") || return 1
  for want in "$@"; do case "$last_status" in *"$want"*) ;; *) return 1 ;; esac; done
}
# Waits until the status record holds every given text.
wait_status() {
  WAIT_INTERVAL=0.05 wait_until 120 "FAIL: the status record never showed $*" status_shows "$@"
}
stop_app() {
  kill -INT "$app_pid"
  wait "$app_pid" || true
  app_pid=""
}
expect_version() {
  local got
  got=$("$1" -version)
  [ "$got" = "$2" ] || { echo "FAIL: $1 -version printed \"$got\", not $2"; return 1; }
}
check_game_update() {
  expect_version "$app" 1
  start_app
  wait_status '"state":"uptodate"' '"contentReady":true,"contentVersion":2,"contentName":"Verdane 2"' '"launcherReady":false'
  curl -s "$url/index.html" | grep -q 'Verdane 2 : la grande cueillette' || { echo "FAIL: version 2 is not served"; return 1; }
  stop_app
  echo "the players' app took game version 2"
}
check_launcher_update() {
  start_app
  wait_status '"state":"uptodate"' '"launcherReady":true,"launcherVersion":2'
  stop_app
  expect_version "$app" 2
  # In the app bundle nothing but the program is left: the previous build went with the swap.
  local beside
  beside=$(ls -A "$(dirname "$app")")
  [ "$beside" = "$(basename "$app")" ] || { echo "FAIL: the bundle's MacOS folder holds more than the program: $beside"; return 1; }
  start_app
  wait_status '"state":"uptodate"' '"currentVersion":2' '"launcherReady":false'
  stop_app
  echo "the players' app replaced its launcher with version 2, which the next start runs"
}
EOF

{
  echo 'set -euo pipefail'
  echo '. "$WORK/player.sh"'
  echo 'trap '\''[ -z "${app_pid:-}" ] || { kill "$app_pid"; wait "$app_pid"; } 2>/dev/null || true'\'' EXIT'
  echo "$publishing"
  echo 'check_game_update'
  echo "$launcher"
  echo 'check_launcher_update'
} >"$work/flow.sh"

# The build folders' defaults come from the environment: Ninja where it is installed, all
# processors, and an unoptimised build type, which compiles faster than the default
# (RelWithDebInfo) and behaves the same.
command -v ninja >/dev/null && export CMAKE_GENERATOR=Ninja
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc 2>/dev/null || echo 2)}
export CMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE:-Debug}
(cd "$checkout" && env -u XDG_DATA_HOME -u TAMBLE_DATA_DIR -u http_proxy -u HTTP_PROXY -u ALL_PROXY -u all_proxy \
  HOME="$work/home" WORK="$work" BASE="$base" SERVED="$served" bash "$work/flow.sh")
echo "the README's publishing flow works as written"
