#!/usr/bin/env bash
# Follows README.md's "Publishing a game" as written, on a copy of the sources (tracked and new
# files, no build folder), for a small game that is not the demo (examples/lumen): the project
# file, one `scripts/ship.sh`, the upload, `--verify`; the changed game under the published
# version, which ship refuses; then the next version (game and launcher) in the signed macOS
# order. Checks what players get: the app that the next version ships is the signed one and the
# update base's darwin builds are its executable; a player's launcher from the per-user archive
# updates its game to version 2 from nginx, then replaces its own executable with the version-2
# launcher, which the next start runs.
#
# The README's commands run unchanged but for what stands for the publisher's own world: the
# project's update bases (nginx on a free loopback port), the upload (a copy into the folder
# nginx serves) and the Mac's signing and notarising (testing/macos_sign_standin.py, which
# changes the executable where a signature does). HOME is a folder of the test.
#
#   scripts/readme-publish-test.sh SOURCE_DIR WORK_DIR
#   (exit 77: nginx, curl, lintian, desktop-file-validate, dpkg-buildflags or npm missing)
set -euo pipefail
src=$(cd "${1:?usage: $0 SOURCE_DIR WORK_DIR}" && pwd)
work=${2:?usage: $0 SOURCE_DIR WORK_DIR}
PATH=$PATH:/usr/sbin:/sbin
for tool in nginx curl python3 lintian desktop-file-validate dpkg-buildflags npm; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
[ "$(uname -s)-$(uname -m)" = Linux-x86_64 ] || { echo "SKIP: shipping runs on Linux x86-64"; exit 77; }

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
  (cd "$src" && tar cf - --exclude=./build --exclude=./.git --exclude=node_modules --exclude=ship .) |
    tar xf - -C "$checkout"
fi

# nginx serving the uploaded tree on a free loopback port, in the foreground as one process.
. "$(dirname "$0")/lib/nginx.sh"
trap nginx_stop EXIT
nginx_serve "$work/nginx" "$served" || { echo "FAIL: nginx did not start; see $work/nginx/error.log"; exit 1; }
base=http://127.0.0.1:$nginx_port

# The README's sh blocks below the heading `start` up to the next line matching `stop` (the
# blocks of a numbered list too), with the publisher's own world replaced by the test's.
blocks() {
  awk -v start="$1" -v stop="$2" '
    $0 == start { on = 1; next }
    on && $0 ~ stop { exit }
    on && /^ *```sh$/ { code = 1; next }
    on && code && /^ *```$/ { code = 0; next }
    on && code { sub(/^   /, ""); print }
  ' "$checkout/README.md" |
    sed -e 's|^rsync -a --delay-updates \([^ ]*site/\) www.example.com:/srv/lumen/.*$|cp -R \1. "$SERVED"/|' \
      -e 's|https://cdn.example.com/lumen|"$BASE"|g' \
      -e '/^ditto -x -k Lumen.zip/,/^ditto -c -k --keepParent Lumen.app Lumen-signed.zip/c\
python3 testing/macos_sign_standin.py my-game/ship/lumen/Lumen.zip Lumen-signed.zip >"$WORK/signed.sha256"'
}
project=$(blocks "### 1. Write the project file" "^### ")
# The project file as the README gives it, served from the test's nginx.
project_json=$(awk '$0 == "### 1. Write the project file" { on = 1; next }
                    on && /^```json$/ { code = 1; next }
                    on && code && /^```$/ { exit }
                    on && code { print }' "$checkout/README.md" |
  sed 's|^\( *"updateBases": \).*$|\1["$BASE"],|')
ship=$(blocks "### 2. Ship: one command" "^### ")
upload=$(blocks "### 3. Upload" "^### ")
verify=$(blocks "### 4. Verify" "^### ")
signed=$(blocks "### Signed macOS releases (with a Mac)" "^### ")
# What the README must still say for this test to follow it.
expect_in() {
  local name=$1 text=$2 want
  shift 2
  for want in "$@"; do
    case "$text" in *"$want"*) ;; *) echo "FAIL: the README's $name no longer has: $want"; exit 1 ;; esac
  done
}
expect_in "project file" "$project" 'cp -R examples/lumen my-game' 'openssl genpkey' 'my-game/keys/publisher.pem'
expect_in "project file" "$project_json" '"key": "keys/publisher.pem"' '"updateBases": ["$BASE"]' '"version": 1,' \
  '"launcherVersion": 1,'
expect_in "ship" "$ship" 'scripts/ship.sh my-game/project.json'
expect_in "upload" "$upload" 'cp -R my-game/ship/lumen/site/. "$SERVED"/'
expect_in "verify" "$verify" '--verify "$BASE"'
expect_in "signed order" "$signed" '--no-site' 'macos_sign_standin.py' '--darwin-app Lumen-signed.zip'
if printf '%s\n' "$project" "$ship" "$upload" "$verify" "$signed" | grep -q 'example\.com\|codesign\|build/plain'; then
  echo "FAIL: a command still names the publisher's own servers, a Mac's tool or build/plain"
  exit 1
fi

# The publisher's and the player's sides that the README leaves to them: the project's update
# base, the next version's changes, the player's install and runs.
cat >"$work/player.sh" <<'EOF'
. scripts/lib/wait.sh
project=my-game/project.json
out=my-game/ship/lumen
# Sets fields of the project file (JSON values), as the publisher edits it.
edit_project() {
  python3 - "$project" "$@" <<'PY'
import json, sys
path, pairs = sys.argv[1], sys.argv[2:]
with open(path, encoding="utf-8") as f:
    p = json.load(f)
for i in range(0, len(pairs), 2):
    p[pairs[i]] = json.loads(pairs[i + 1])
with open(path, "w", encoding="utf-8") as f:
    json.dump(p, f, ensure_ascii=False, indent=2)
PY
}
id=""
app=""
# The README's project file, with the update base of the test's nginx.
write_project() {
  printf '%s\n' "${PROJECT_JSON//'$BASE'/$BASE}" >"$project"
  id=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["id"])' "$project")
  app=$HOME/.local/bin/$id
}
# What the publisher has shipped: the update base's manifest pair and the artifacts.
shipped() { (cd "$out" && sha256sum site/updates/manifest.json* ./*.zip ./*.deb ./*.tar.gz); }
# The changed game shipped under the published version would strand players: ship refuses it,
# and the update base and the artifacts stay as they were. Then the next version.
next_version() {
  local before
  before=$(shipped)
  sed -i 's|<title>[^<]*</title>|<title>Lumen 2 : la nouvelle lueur</title>|' my-game/game/index.html
  if scripts/ship.sh "$project" >"$WORK/refused.out" 2>&1; then
    echo "FAIL: ship released the published version again with other files"
    return 1
  fi
  grep -q 'already publishes version 1 with other files' "$WORK/refused.out" ||
    { echo "FAIL: ship's refusal does not say why:"; cat "$WORK/refused.out"; return 1; }
  [ "$(shipped)" = "$before" ] || { echo "FAIL: the refused ship changed what was shipped"; return 1; }
  echo "ship refused version 1 with other files and left what was shipped as it was"
  edit_project version 2 launcherVersion 2 release '"Lumen 2"' notes '["Une nouvelle lueur"]'
}
last_status=""
wait_diagnostics() {
  echo "the status record: $last_status"
  show_file "$WORK/app.out"
  show_file "$WORK/app.err"
  show_file "$WORK/data/$id.log"
  show_file "$WORK/data/tamblewick.log"
}
# The per-user archive as README's "Linux players" installs it.
install_player() {
  mkdir -p ~/.local && tar -xzf "$out/$id-1-linux-amd64.tar.gz" -C ~/.local --no-overwrite-dir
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
check_first_version() {
  expect_version "$app" 1
  start_app
  wait_status '"state":"uptodate"' '"currentVersion":1' '"contentReady":false' '"launcherReady":false'
  stop_app
  echo "the player's launcher runs version 1, up to date"
}
# The signed order's result: the app shipped is the signed one, and the update base publishes
# its executable for both Mac keys.
check_signed_site() {
  local want got k
  want=$(cat "$WORK/signed.sha256")
  for k in darwin-amd64 darwin-arm64; do
    got=$(sha256sum "$out/site/downloads/$id-2-$k" | cut -d' ' -f1)
    [ "$got" = "$want" ] || { echo "FAIL: the site's $k build is not the signed executable"; return 1; }
  done
  got=$(python3 -c 'import hashlib,sys,zipfile; z=zipfile.ZipFile(sys.argv[1]);
print(hashlib.sha256(z.read([n for n in z.namelist() if "/Contents/MacOS/" in n and not n.endswith("/")][0])).hexdigest())' \
    "$out/"*.zip)
  [ "$got" = "$want" ] || { echo "FAIL: the app's zip shipped is not the signed app"; return 1; }
  echo "the update base's darwin builds and the app's zip are the signed app's"
}
check_updates() {
  start_app
  wait_status '"state":"uptodate"' '"contentReady":true,"contentVersion":2,"contentName":"Lumen 2"' \
    '"launcherReady":true,"launcherVersion":2'
  curl -s "$url/index.html" | grep -q 'Lumen 2 : la nouvelle lueur' || { echo "FAIL: version 2 is not served"; return 1; }
  stop_app
  expect_version "$app" 2
  start_app
  wait_status '"state":"uptodate"' '"currentVersion":2' '"launcherReady":false'
  stop_app
  # The previous build went at the second start: the program alone is left in its folder.
  local beside
  beside=$(ls -A "$(dirname "$app")")
  [ "$beside" = "$id" ] || { echo "FAIL: the program's folder holds more than the program: $beside"; return 1; }
  echo "the player's launcher took game version 2 and replaced itself with launcher version 2"
}
EOF

{
  echo 'set -euo pipefail'
  echo '. "$WORK/player.sh"'
  echo 'trap '\''[ -z "${app_pid:-}" ] || { kill "$app_pid"; wait "$app_pid"; } 2>/dev/null || true'\'' EXIT'
  echo "$project"
  echo 'write_project'
  echo "$ship"
  echo "$upload"
  echo "$verify"
  echo 'install_player'
  echo 'check_first_version'
  echo 'next_version'
  echo "$signed"
  echo 'check_signed_site'
  echo "$upload"
  echo "$verify"
  echo 'check_updates'
} >"$work/flow.sh"

# The macOS cross toolchain stays where it is installed (the test's HOME has none).
macos_cache=${TAMBLE_MACOS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tamblewick}
(cd "$checkout" && env -u XDG_DATA_HOME -u XDG_CACHE_HOME -u TAMBLE_DATA_DIR -u http_proxy -u HTTP_PROXY -u ALL_PROXY \
  -u all_proxy TAMBLE_MACOS_CACHE="$macos_cache" PROJECT_JSON="$project_json" HOME="$work/home" WORK="$work" BASE="$base" SERVED="$served" bash "$work/flow.sh")
echo "the README's publishing flow works as written"
