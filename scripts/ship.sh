#!/usr/bin/env bash
# Ships one game from its project file: every artifact its players get, each checked.
#
#   scripts/ship.sh PROJECT [--out DIR] [--darwin-app Signed.app|Signed.zip] [--no-site]
#                   [--live URL] [--new-code-signature]
#   scripts/ship.sh PROJECT [--out DIR] --verify URL
#
# Runs on Linux x86-64 from a checkout. In OUT (default: ship/ID beside the project file, ID the
# project's "id") it makes:
#   build/linux/            the Linux build (Release, Ninja, Debian's hardening flags, linked -s)
#   build/macos/            the macOS cross build (scripts/build-macos.sh --project)
#   ID_V_amd64.deb, ID-V-linux-amd64.tar.gz   the packages (cpack), V the launcher version
#   NAME.app, NAME.zip      the players' macOS app and its zip
#   site/                   the signed update base (tamblewick-publish release): the game, the
#                           launcher builds linux-amd64, darwin-amd64 and darwin-arm64
# then checks each (scripts/check-macos-app.sh; lintian and desktop-file-validate as
# scripts/deb-check.sh runs them; `tamblewick-publish verify` of site/, on disk and served by a
# local nginx) and prints what it made: file, size, SHA-256. The build folders stay in OUT, so a
# second run rebuilds only what a change touches (a changed game file compiles nothing).
#
# site/ is taken as the copy of what is online: `release` refuses, naming the reason, a release
# that would strand its players (see README, "Publishing a game"); site/ and the artifacts in OUT
# are then left as they were. --live URL reads what is published from the update base itself instead; --live and
# --new-code-signature are passed on to `release`.
#
# The signed macOS order: a first run with --no-site makes and checks everything but site/; the
# app is signed and notarised on a Mac; a second run with --darwin-app Signed.app ships that app
# (its zip) and publishes its signed executable as both darwin builds, after checking that the
# rest of the app is byte for byte the one built here.
#
# --verify URL checks the uploaded update base at URL as players' launchers fetch it, with the
# project's key and the publisher's tool of OUT's build.
#
# Jobs: every processor (TAMBLE_JOBS to choose).
set -euo pipefail
caller=$PWD
cd "$(dirname "$0")/.."
root=$PWD
PATH=$PATH:/usr/sbin:/sbin
say() { printf 'ship: %s\n' "$*" >&2; }
die() { say "$*"; exit 1; }
usage() {
  sed -n '4,6s/^#   /  /p' "$0" >&2
  exit 2
}
absolute() { case "$1" in /*) printf '%s' "$1" ;; *) printf '%s' "$caller/$1" ;; esac; }

project="" out="" darwin_app="" verify_url="" no_site=0
release_extra=()
while [ $# -gt 0 ]; do
  case "$1" in
    --out) out=$(absolute "${2:?--out DIR}"); shift 2 ;;
    --out=*) out=$(absolute "${1#*=}"); shift ;;
    --darwin-app) darwin_app=$(absolute "${2:?--darwin-app Signed.app}"); shift 2 ;;
    --darwin-app=*) darwin_app=$(absolute "${1#*=}"); shift ;;
    --live) release_extra+=(--live "${2:?--live URL}"); shift 2 ;;
    --live=*) release_extra+=(--live "${1#*=}"); shift ;;
    --new-code-signature) release_extra+=(--new-code-signature); shift ;;
    --no-site) no_site=1; shift ;;
    --verify) verify_url=${2:?--verify URL}; shift 2 ;;
    --verify=*) verify_url=${1#*=}; shift ;;
    -h|--help) usage ;;
    -*) say "$1: unknown option"; usage ;;
    *) [ -z "$project" ] || { say "$1: one project file only"; usage; }; project=$(absolute "$1"); shift ;;
  esac
done
[ -n "$project" ] || usage
[ -f "$project" ] || die "$project: no such file"
[ -z "$darwin_app" ] || [ $no_site = 0 ] || die "--darwin-app finishes the release: it cannot go with --no-site"
[ "$(uname -s)-$(uname -m)" = Linux-x86_64 ] || die "runs on Linux x86-64"
start_all=$SECONDS

# --- the project's values that this script uses (the build reads the rest itself) ----------------
# The build checks the file as a whole (unknown keys, the id's form, ...) when configuring.
project_values=$(python3 - "$project" <<'PY'
import json, os, shlex, sys
path = sys.argv[1]
try:
    with open(path, encoding="utf-8") as f:
        p = json.load(f)
except (OSError, ValueError) as e:
    sys.exit(f"ship: {path}: {e}")
if not isinstance(p, dict):
    sys.exit(f"ship: {path}: not a JSON object")
for field in ("name", "id", "game"):
    if not isinstance(p.get(field), str) or not p[field]:
        sys.exit(f"ship: {path}: \"{field}\" is missing")
if not isinstance(p.get("key"), str) or not p["key"]:
    sys.exit(f"ship: {path}: \"key\" is missing: shipping signs the update base (make one with "
             "`tamblewick-publish keygen FILE` and name it in \"key\")")
here = os.path.dirname(path)
def at(rel):
    return os.path.normpath(os.path.join(here, rel))
notes = p.get("notes", [])
values = {
    "id": p["id"], "name": p["name"], "game": at(p["game"]), "key": at(p["key"]),
    "version": str(p.get("version", 1)), "release": p.get("release", ""), "date": p.get("date", ""),
    "launcher_version": str(p.get("launcherVersion", 1)),
}
for k, v in values.items():
    print(f"{k}={shlex.quote(v)}")
print("notes=(" + " ".join(shlex.quote(n) for n in notes) + ")")
PY
) || exit 1
eval "$project_values"
out=${out:-$(dirname "$project")/ship/$id}
lin=$out/build/linux
mac=$out/build/macos
publish=$lin/tools/publish/tamblewick-publish
logs=$out/logs
jobs=${TAMBLE_JOBS:-$(nproc)}
mkdir -p "$out" "$logs"

elapsed() { printf '%d s' $((SECONDS - $1)); }

if [ -n "$verify_url" ]; then
  [ -x "$publish" ] || die "$publish is missing: ship the project first"
  pub=$("$publish" pubkey "$key")
  exec "$publish" verify "$verify_url" "$pub"
fi
[ -f "$key" ] || die "$key: the signing key named by the project is missing"
case "$key" in "$game"/*) die "$key: the signing key lies in the game folder, which is published: move it out" ;; esac
[ -f "$game/index.html" ] || die "$game: the project's game folder holds no index.html"

# --- Linux: the launcher, the publisher's tool, the game's share folder, the packages ------------
# Debian's hardening flags (lintian asks for them), no path of this machine in the programs
# (the checkout and the build folder mapped to neutral names), and the launcher stripped at the
# link: it is published as it is built.
step=$SECONDS
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
map="-ffile-prefix-map=$root=tamblewick -ffile-prefix-map=$lin=build"
cmake --preset packaging -B "$lin" -DTAMBLE_PROJECT="$project" \
  -DCMAKE_C_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CFLAGS) $map" \
  -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS) $map" \
  -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS) -s" >"$logs/configure-linux.log" 2>&1 ||
  { cat "$logs/configure-linux.log" >&2; die "configuring the Linux build failed (project $project)"; }
cmake --build "$lin" -j "$jobs" --target tamblewick tamblewick-publish linux-share >"$logs/build-linux.log" 2>&1 ||
  { tail -n 40 "$logs/build-linux.log" >&2; die "the Linux build failed ($logs/build-linux.log)"; }
compiled=$(grep -c 'Building C\(XX\)\? object' "$logs/build-linux.log" || true)
launcher=$lin/src/app/$id
[ -x "$launcher" ] || launcher=$lin/src/app/tamblewick
rm -f "$lin"/*.deb "$lin"/*.tar.gz
(cd "$lin" && cpack -G "DEB;TGZ" >"$logs/cpack.log" 2>&1) || { tail -n 40 "$logs/cpack.log" >&2; die "cpack failed"; }
deb=$(ls "$lin"/*.deb)
tgz=$(ls "$lin"/*.tar.gz)
# What this run makes waits in OUT/new until every step has passed.
staged=$out/new
rm -rf "$staged"
mkdir -p "$staged"
cp "$deb" "$tgz" "$staged/"
deb=$staged/$(basename "$deb")
tgz=$staged/$(basename "$tgz")
say "Linux: $compiled files compiled, packages made in $(elapsed "$step")"

# --- macOS: the universal app, or the one signed on a Mac ---------------------------------------
step=$SECONDS
TAMBLE_MACOS_OUT=$mac TAMBLE_MACOS_JOBS=$jobs TAMBLE_PUBLISH=$publish \
  scripts/build-macos.sh --project "$project" >"$logs/build-macos.log" 2>&1 ||
  { tail -n 40 "$logs/build-macos.log" >&2; die "the macOS build failed ($logs/build-macos.log)"; }
built_apps=("$mac"/*.app)
[ ${#built_apps[@]} = 1 ] && [ -d "${built_apps[0]}" ] || die "$mac: expected one app, found: ${built_apps[*]}"
built_app=${built_apps[0]}
app_name=$(basename "$built_app")
exe_rel=Contents/MacOS/$(python3 -c 'import plistlib,sys; print(plistlib.load(open(sys.argv[1],"rb"))["CFBundleExecutable"])' \
  "$built_app/Contents/Info.plist")
if [ -n "$darwin_app" ]; then
  case "$darwin_app" in
    *.zip)
      # A zip made by ditto on the Mac: unpacked with its permissions, without the AppleDouble
      # files that ditto adds beside the app.
      rm -rf "$out/signed"
      python3 - "$darwin_app" "$out/signed" <<'PY' || die "$darwin_app: not a zip of one app"
import os, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    for info in z.infolist():
        if info.filename.startswith("__MACOSX/"):
            continue
        z.extract(info, sys.argv[2])
        mode = info.external_attr >> 16 & 0o7777
        if mode:
            os.chmod(os.path.join(sys.argv[2], info.filename), mode)
PY
      darwin_app=$(find "$out/signed" -mindepth 1 -maxdepth 1 -name '*.app' -print -quit) ;;
  esac
  [ -d "$darwin_app" ] && [ -f "$darwin_app/$exe_rel" ] || die "${darwin_app:-the zip}: not an app holding $exe_rel"
  # What a signature changes: the executable and the seal beside it. Everything else is the
  # app built here, byte for byte: the executable's signature seals Info.plist and the
  # resources, and installed apps take launcher updates from this executable.
  if ! diff -r -x _CodeSignature -x CodeResources -x MacOS "$built_app" "$darwin_app" >"$logs/darwin-app.diff" ||
     [ "$(ls -A "$darwin_app/Contents/MacOS")" != "$(ls -A "$built_app/Contents/MacOS")" ]; then
    cat "$logs/darwin-app.diff" >&2
    die "$darwin_app is not the app built here with another signature (see above); sign $mac/$app_name"
  fi
  source_app=$darwin_app
else
  source_app=$built_app
fi
cp -a "$source_app" "$staged/$app_name"
app=$staged/$app_name
zip=$staged/${app_name%.app}.zip
python3 packaging/macos/zip_app.py "$app" "$zip"
scripts/check-macos-app.sh "$app" "$zip" >"$logs/check-macos.log" 2>&1 ||
  { cat "$logs/check-macos.log" >&2; die "the macOS app check failed"; }
say "macOS: $app_name$([ -z "$darwin_app" ] || echo ", signed on a Mac,") made and checked in $(elapsed "$step")"

# --- the packages' checks, as scripts/deb-check.sh makes them -----------------------------------
step=$SECONDS
lintian_args=(--fail-on error)
[ "$(id -u)" != 0 ] || lintian_args+=(--allow-root)
lintian "${lintian_args[@]}" "$deb" >"$logs/lintian.log" 2>&1 || { cat "$logs/lintian.log" >&2; die "lintian refused $deb"; }
unpacked=$out/unpacked
rm -rf "$unpacked"
mkdir -p "$unpacked/deb" "$unpacked/tgz"
dpkg-deb -x "$deb" "$unpacked/deb"
tar -xzf "$tgz" -C "$unpacked/tgz"
for entry in "$unpacked"/deb/usr/share/applications/*.desktop "$unpacked"/tgz/share/applications/*.desktop; do
  desktop-file-validate "$entry" || die "desktop-file-validate refused $entry"
done
rm -rf "$unpacked"
say "lintian and desktop-file-validate passed in $(elapsed "$step")"

# --- the update base --------------------------------------------------------------------------
if [ $no_site = 1 ]; then
  say "no update base made (--no-site): sign $out/$app_name on a Mac, then ship again with --darwin-app"
else
  step=$SECONDS
  args=("$game" "$key" "$out/site" --version "$version" --launcher-version "$launcher_version")
  [ -z "$release" ] || args+=(--name "$release")
  [ -z "$date" ] || args+=(--date "$date")
  for note in ${notes[@]+"${notes[@]}"}; do args+=(--note "$note"); done
  for k in linux-amd64 darwin-amd64 darwin-arm64; do
    b=$app/$exe_rel
    [ $k != linux-amd64 ] || b=$launcher
    args+=(--launcher-build "$k=$b" --launcher-url "$k=downloads/$id-$launcher_version-$k")
  done
  "$publish" release "${args[@]}" ${release_extra[@]+"${release_extra[@]}"} ||
    die "the update base was not released; $out/site and the artifacts in $out are as they were"
  pub=$("$publish" pubkey "$key")
  "$publish" verify "$pub" "$out/site/updates/manifest.json" >"$logs/verify.log" ||
    { cat "$logs/verify.log" >&2; die "the update base on disk fails its check"; }
  # The base served as an update server serves it, fetched as players' launchers fetch it.
  . scripts/lib/nginx.sh
  trap nginx_stop EXIT
  nginx_serve "$out/nginx" "$out/site" >/dev/null || die "nginx did not start (see $out/nginx/error.log)"
  "$publish" verify "http://127.0.0.1:$nginx_port" "$pub" >>"$logs/verify.log" ||
    { cat "$logs/verify.log" >&2; die "the update base served by nginx fails its check"; }
  nginx_stop
  rm -rf "$out/nginx"
  say "update base released and verified (on disk and served by nginx) in $(elapsed "$step")"
fi

# --- what was made ------------------------------------------------------------------------------
rm -rf "$out/$app_name" "$out"/*.deb "$out"/*.tar.gz "$out"/*.zip
mv "$staged"/* "$out/"
rmdir "$staged"
deb=$out/${deb#"$staged"/}
tgz=$out/${tgz#"$staged"/}
zip=$out/${zip#"$staged"/}
app=$out/$app_name
files=("$deb" "$tgz" "$zip")
if [ $no_site = 0 ]; then
  files+=("$out/site/updates/manifest.json" "$out/site/updates/manifest.json.sig")
  for k in linux-amd64 darwin-amd64 darwin-arm64; do files+=("$out/site/downloads/$id-$launcher_version-$k"); done
fi
printf '\n%-56s %10s  %s\n' file bytes sha256
for f in "${files[@]}"; do
  printf '%-56s %10s  %s\n' "${f#"$out"/}" "$(stat -c %s "$f")" "$(sha256sum "$f" | cut -d' ' -f1)"
done
printf '%-56s %10s  %s\n' "$app_name/" "$(du -sb "$app" | cut -f1)" "(folder)"
[ $no_site = 1 ] || printf '%-56s %10s  %s\n' "site/" "$(du -sb "$out/site" | cut -f1)" \
  "($(find "$out/site" -type f | wc -l) files)"
say "shipped $name ($id) into $out in $(elapsed "$start_all")"
