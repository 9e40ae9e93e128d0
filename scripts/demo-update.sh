#!/usr/bin/env bash
# Shows a game update from end to end on this machine: builds the launcher with a throwaway
# signing key (build/demo-update), publishes a visibly changed version 2 of the demo game with
# `tamblewick-publish release` into a folder served by nginx on loopback, and starts the
# launcher on it with a data folder of its own (emptied at each run, so every run starts from
# version 1). Arguments are passed to the launcher (for instance -serve-only). nginx is stopped
# when the script ends, Ctrl-C included.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
dir=$root/build/demo-update

PATH=$PATH:/usr/sbin:/sbin  # where Debian puts nginx, off the PATH of users other than root
command -v nginx >/dev/null || { echo "nginx is missing: run scripts/setup.sh first" >&2; exit 1; }
jobs=$(nproc 2>/dev/null || sysctl -n hw.ncpu)

# The publisher's tool first: it makes the throwaway key that the launcher is built with.
if [ ! -f "$dir/CMakeCache.txt" ]; then
  cmake --preset plain -B "$dir" -DTAMBLE_TESTS=OFF >/dev/null
fi
cmake --build "$dir" -j "$jobs" --target tamblewick-publish
publish=$dir/tools/publish/tamblewick-publish
[ -x "$publish" ] || publish=$(find "$dir" -name tamblewick-publish -type f -perm -u+x | head -n 1)

key=$dir/key.pem
if [ ! -f "$key" ] || [ ! -s "$dir/key.pub" ]; then
  rm -f "$key"
  "$publish" keygen "$key" | head -c 44 >"$dir/key.pub"
fi
pub=$(cat "$dir/key.pub")
if ! grep -qx "TAMBLE_PUBKEY:STRING=$pub" "$dir/CMakeCache.txt"; then
  cmake "$dir" -DTAMBLE_PUBKEY="$pub" >/dev/null
fi
cmake --build "$dir" -j "$jobs" --target tamblewick
launcher=$dir/src/app/tamblewick

# Version 2: the demo game with another title, another background colour and a new file.
game2=$dir/game2
rm -rf "$game2" "$dir/site"
cp -R examples/demo/game "$game2"
sed -i.orig 's|<title>[^<]*</title>|<title>Verdane 2 : la grande cueillette</title>|' "$game2/index.html"
sed -i.orig 's|<p class="help">|<p class="help"><strong>Version 2</strong> · |' "$game2/index.html"
rm -f "$game2"/*.orig
printf '\nhtml, body { background: #3a1c4f; }\n' >>"$game2/style.css"
printf 'Version 2 de la démo : nouveau fond, nouveau titre.\n' >"$game2/nouveautes.txt"
"$publish" release "$game2" "$key" "$dir/site" --version 2 --name "Verdane 2" \
  --note "Nouveau fond violet et nouveau titre." >/dev/null

# nginx on a free loopback port, in the foreground as one process with its own prefix.
. "$root/scripts/lib/nginx.sh"
trap nginx_stop EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
nginx_serve "$dir/nginx" "$dir/site" || { echo "nginx did not start; see $dir/nginx/error.log" >&2; exit 1; }

data=$dir/data
rm -rf "$data"
base=http://127.0.0.1:$nginx_port
cat <<EOF

Update server: $base (nginx serving $dir/site, version 2 "Verdane 2")
Launcher:      $launcher, data folder $data (starts from version 1)

What to watch:
  - the launcher prints the game's address on the terminal (http://127.0.0.1:PORT/index.html)
    and the demo game opens as version 1 ("Verdane : la cueillette");
  - about 4 s after start the launcher checks $base, downloads the changed files and
    stages version 2; the page asks for news about 6 s after it loads, then every 20 s, and
    when no round is being played it shows "Nouvelle version prête : Verdane 2" with the
    button "Recharger";
  - "Recharger" reloads the page: version 2 is served (title "Verdane 2 : la grande
    cueillette", purple background, "Version 2" under the game), without a restart;
  - the update status at any time: curl http://127.0.0.1:PORT/__update (PORT as printed).
Closing the game's window or Ctrl-C ends the launcher, and then this script and nginx.

EOF
# A port of the system's choosing: a copy of the launcher already serving the plain demo on the
# usual port would otherwise be shown instead.
"$launcher" -port 0 -game-root examples/demo -data-dir "$data" -update-base "$base" "$@"
