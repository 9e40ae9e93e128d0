#!/usr/bin/env bash
# Configures scratch builds with good and bad build settings: a bad value must fail the
# configure step with a message naming the setting; a good one must pass and reach the generated source.
# Usage: settings_test.sh SOURCE_DIR
set -u
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

configure() {  # expected-status setting-name args...
  local want=$1 name=$2
  shift 2
  rm -rf "$work/b"
  cmake -S "$src" -B "$work/b" -DTAMBLE_TESTS=OFF "$@" >"$work/log" 2>&1
  local got=$?
  if { [ "$want" = ok ] && [ $got -ne 0 ]; } || { [ "$want" = fail ] && [ $got -eq 0 ]; }; then
    echo "FAIL: $* (want $want, status $got)"; cat "$work/log"; failures=$((failures + 1)); return
  fi
  if [ "$want" = fail ] && ! grep -q "$name" "$work/log"; then
    echo "FAIL: $* does not name $name"; cat "$work/log"; failures=$((failures + 1))
  fi
}

key=11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=
configure fail TAMBLE_PUBKEY -DTAMBLE_PUBKEY=abc
configure fail TAMBLE_PUBKEY -DTAMBLE_PUBKEY=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==   # 31 bytes
configure fail TAMBLE_PUBKEY -DTAMBLE_PUBKEY=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA-   # not base64
configure fail TAMBLE_IDENTITY -DTAMBLE_IDENTITY=tamblewick:verdane!
configure fail TAMBLE_IDENTITY -DTAMBLE_IDENTITY=short
configure ok - -DTAMBLE_PUBKEY=$key -DTAMBLE_IDENTITY=tamblewick:verdan3 "-DTAMBLE_UPDATE_BASES=http://a.example,http://b.example"
grep -q "pubKey\[\] = \"$key\"" "$work/b/generated/build_info.cpp" || { echo "FAIL: key not in build_info.cpp"; failures=$((failures + 1)); }
grep -q 'identity\[\] = "tamblewick:verdan3"' "$work/b/generated/build_info.cpp" || { echo "FAIL: identity not in build_info.cpp"; failures=$((failures + 1)); }
grep -q 'defaultBases\[\] = "http://a.example,http://b.example"' "$work/b/generated/build_info.cpp" || { echo "FAIL: bases not in build_info.cpp"; failures=$((failures + 1)); }
configure ok - -DTAMBLE_PUBKEY=
[ ! -e "$work/b/bench" ] || { echo "FAIL: TAMBLE_TESTS=OFF still configures the benchmarks"; failures=$((failures + 1)); }
grep -q 'platformKey\[\] = "linux-\(amd64\|arm64\)"' "$work/b/generated/build_info.cpp" || { echo "FAIL: no platform key from the target"; failures=$((failures + 1)); }
grep -q 'selfVersion = 1;' "$work/b/generated/build_info.cpp" || { echo "FAIL: default version not 1"; failures=$((failures + 1)); }
for bad in 0 1.5 01 1234567890123456789; do
  configure fail TAMBLE_SELF_VERSION -DTAMBLE_SELF_VERSION=$bad
done
for bad in windows-amd64 linux; do
  configure fail TAMBLE_PLATFORM_KEY -DTAMBLE_PLATFORM_KEY=$bad
done
configure fail TAMBLE_APP_GAME_DIR -DTAMBLE_APP_GAME_DIR="$work/no-such-game"
configure ok - -DTAMBLE_SELF_VERSION=7 -DTAMBLE_PLATFORM_KEY=darwin-arm64
grep -q 'selfVersion = 7;' "$work/b/generated/build_info.cpp" || { echo "FAIL: version not in build_info.cpp"; failures=$((failures + 1)); }
grep -q 'platformKey\[\] = "darwin-arm64"' "$work/b/generated/build_info.cpp" || { echo "FAIL: platform key not in build_info.cpp"; failures=$((failures + 1)); }

# The names and the port, one by one.
for bad in Lumen 1lumen l lumen_quest abcdefghijabcdefghijabcdefghijabcdefghij; do
  configure fail TAMBLE_APP_ID -DTAMBLE_APP_ID=$bad
done
for bad in 0 65536 80x; do
  configure fail TAMBLE_DEFAULT_PORT -DTAMBLE_DEFAULT_PORT=$bad
done
configure fail TAMBLE_DATA_FOLDER -DTAMBLE_DATA_FOLDER=a/b
configure fail TAMBLE_APP_NAME '-DTAMBLE_APP_NAME=Tom "T"'

# Project files: a bad field fails the configure step naming the field. Each case is the lumen
# example's project with one field replaced (null: taken out).
project() {  # field json-value -> $work/p/project.json
  rm -rf "$work/p" && mkdir -p "$work/p" && cp -r "$src/examples/lumen/game" "$src/examples/lumen/icons" "$work/p/"
  python3 - "$src/examples/lumen/project.json" "$work/p/project.json" "$1" "$2" <<'PY'
import json, sys
p = json.load(open(sys.argv[1]))
value = json.loads(sys.argv[4])
if value is None:
    p.pop(sys.argv[3], None)
else:
    p[sys.argv[3]] = value
json.dump(p, open(sys.argv[2], "w"))
PY
}
while read -r field value; do
  project "$field" "$value"
  configure fail "\"$field\"" -DTAMBLE_PROJECT="$work/p/project.json"
done <<'CASES'
id "Lumen"
id "lumen quest"
name null
game null
game "no-such-folder"
game "icons"
identity "lumen:lamp"
port 0
port 65536
port "47832"
launcherVersion 0
version 1.5
updateBases ["ftp://x.example"]
key "no-such-key.pem"
key "game/index.html"
notes ["a","b","c","d","e","f","g","h","i","j","k","l","m"]
colour "blue"
icons "game"
bundleId "com.example lumen"
maintainer "nobody"
name "Lumen \"Lamp\""
dataFolder "a/b"
CASES
configure fail TAMBLE_PROJECT -DTAMBLE_PROJECT=lumen.json

# The lumen project reaches the generated source, with its key's public half.
project key "\"$src/testing/data/update_test_key.pem\""
configure ok - -DTAMBLE_PROJECT="$work/p/project.json"
for want in 'appId\[\] = "lumen"' 'dataFolder\[\] = "LumenLamp"' 'defaultPort = 47832' 'dialogTitle\[\] = "Lumen"' \
            'identity\[\] = "lumen:lamp-game-01"' 'pubKey\[\] = "bJy5B/x15qC94bJJurGZAROngTAEmQ0HNGrHTM+4yP8="' \
            'selfVersion = 2' 'defaultBases\[\] = "https://updates.lumen.example"'; do
  grep -q "$want" "$work/b/generated/build_info.cpp" || { echo "FAIL: $want not in the lumen project's build_info.cpp"; failures=$((failures + 1)); }
done
# Fields left out: the data folder and identity derive from the id.
project dataFolder null
python3 - "$work/p/project.json" <<'PY'
import json, sys
p = json.load(open(sys.argv[1])); p["id"] = "lumen-quest"; del p["identity"]
json.dump(p, open(sys.argv[1], "w"))
PY
configure ok - -DTAMBLE_PROJECT="$work/p/project.json"
grep -q 'dataFolder\[\] = "LumenQuest"' "$work/b/generated/build_info.cpp" || { echo "FAIL: no data folder derived from the id"; failures=$((failures + 1)); }
grep -q 'identity\[\] = "lumen-quest:[0-9a-f]\{6\}"' "$work/b/generated/build_info.cpp" || { echo "FAIL: no identity derived from the id"; failures=$((failures + 1)); }

# A folder configured with a project, then with none, returns to the demo's settings.
project key null
configure ok - -DTAMBLE_PROJECT="$work/p/project.json"
cmake -S "$src" -B "$work/b" -DTAMBLE_PROJECT= >"$work/log" 2>&1 || { echo "FAIL: reconfiguring without a project"; cat "$work/log"; failures=$((failures + 1)); }
cp "$work/b/generated/build_info.cpp" "$work/reverted.cpp"
grep -v '^TAMBLE_PROJECT' "$work/b/CMakeCache.txt" | grep '^TAMBLE_' | sed 's/:[A-Z]*=/=/' | sort >"$work/reverted.cache"

# The demo's project gives the build that no project gives.
configure ok - -DTAMBLE_PROJECT="$src/examples/demo/project.json"
cp "$work/b/generated/build_info.cpp" "$work/demo-project.cpp"
grep -v '^TAMBLE_PROJECT' "$work/b/CMakeCache.txt" | grep '^TAMBLE_' | sed 's/:[A-Z]*=/=/' | sort >"$work/demo-project.cache"
configure ok -
diff "$work/b/generated/build_info.cpp" "$work/demo-project.cpp" || { echo "FAIL: the demo's project gives another build_info.cpp"; failures=$((failures + 1)); }
grep -v '^TAMBLE_PROJECT' "$work/b/CMakeCache.txt" | grep '^TAMBLE_' | sed 's/:[A-Z]*=/=/' | sort | diff - "$work/demo-project.cache" ||
  { echo "FAIL: the demo's project gives other settings"; failures=$((failures + 1)); }
diff "$work/b/generated/build_info.cpp" "$work/reverted.cpp" || { echo "FAIL: no project after a project gives another build_info.cpp"; failures=$((failures + 1)); }
grep -v '^TAMBLE_PROJECT' "$work/b/CMakeCache.txt" | grep '^TAMBLE_' | sed 's/:[A-Z]*=/=/' | sort | diff - "$work/reverted.cache" ||
  { echo "FAIL: no project after a project gives other settings"; failures=$((failures + 1)); }

[ $failures -eq 0 ] && echo "build settings checked"
exit $((failures > 0))
