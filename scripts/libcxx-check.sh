#!/usr/bin/env bash
# Builds the launcher and the publisher's tool with clang and LLVM's libc++ (build/libcxx, tests
# off), then checks what the two programs do: the publisher writes the demo game's manifest
# byte for byte as examples/demo/baseline.json holds it, and the launcher serves the demo game
# (-serve-only on a port of the system's choosing, asked with curl).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/wait.sh
scripts/build.sh libcxx
launcher=build/libcxx/src/app/tamblewick
publish=build/libcxx/tools/publish/tamblewick-publish

tmp=$(mktemp -d)
pid=
cleanup() {
  [ -z "$pid" ] || kill "$pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
wait_diagnostics() { show_file "$tmp/url"; show_file "$tmp/err"; show_file "$tmp/data/tamblewick.log"; }

"$publish" manifest examples/demo/game --version 1 --name "Verdane 1" --date 2026-12-17 -o "$tmp/baseline.json"
cmp "$tmp/baseline.json" examples/demo/baseline.json

"$launcher" -serve-only -no-update -port 0 -game-root examples/demo -data-dir "$tmp/data" >"$tmp/url" 2>"$tmp/err" &
pid=$!
wait_until 60 "libcxx: the launcher printed no address" grep -q /index.html "$tmp/url"
url=$(head -n 1 "$tmp/url")
case "$url" in
  http://127.0.0.1:*/index.html) ;;
  *) echo "libcxx: the launcher printed '$url'" >&2; exit 1 ;;
esac
curl --silent --show-error --fail --noproxy '*' "$url" -o "$tmp/index.html"
grep -q "</body>" "$tmp/index.html"
cmp <(curl --silent --show-error --fail --noproxy '*' "${url%index.html}game.js") examples/demo/game/game.js
kill -INT "$pid"
wait "$pid"
pid=
echo "libcxx: both programs built with libc++; the demo is served"
