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

[ $failures -eq 0 ] && echo "build settings checked"
exit $((failures > 0))
