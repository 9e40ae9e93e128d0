#!/usr/bin/env bash
# Checks that every #include "room/..." keeps to the rooms of docs/architecture.md:
#   scripts/check-rooms.sh [ROOT]   (ROOT: the source tree, by default this script's)
# The table under "## Rooms" names each room's folder, the rooms it may include and the rooms
# its test files (*_test.cpp) may include besides. An include is resolved as the build does
# (src/ first, then the root); one that names no file of a room (a generated or a system
# header) is not checked. Prints each forbidden include as FILE:LINE and fails when there is
# one, when the table is missing, or when a folder under src/ is not a room.
set -euo pipefail
root=${1:-"$(dirname "$0")/.."}
cd "$root"
page=docs/architecture.md
[ -f "$page" ] || { echo "$page: missing" >&2; exit 1; }

# Parallel lists (the bash of macOS has no associative arrays): rooms[i] may include the
# rooms in allowed[i], and its test files those in tests_allowed[i] too.
rooms=() allowed=() tests_allowed=()
# The rows of the first table after "## Rooms": | `room` | owns | `a`, `b` | `c` |
while IFS=$'\t' read -r room may tests; do
  rooms+=("$room")
  allowed+=(" $may ")
  tests_allowed+=(" $tests ")
done < <(awk -F'|' '
  /^## / { in_rooms = ($0 ~ /^## Rooms[[:space:]]*$/); next }
  in_rooms && /^\|/ {
    room = $2; gsub(/[` ]/, "", room)
    if (room == "Room" || room ~ /^-+$/) next
    may = $4; tests = $5
    gsub(/[`,—]/, " ", may); gsub(/[`,—]/, " ", tests)
    printf "%s\t%s\t%s\n", room, may, tests
  }' "$page")
[ ${#rooms[@]} -gt 0 ] || { echo "$page: no table of rooms under \"## Rooms\"" >&2; exit 1; }

# room_of PATH sets `room` to the longest room folder that holds PATH and `index` to its place
# in the lists; both empty when none holds it.
room_of() {
  local i
  room="" index=""
  for i in "${!rooms[@]}"; do
    if [[ $1 == "${rooms[i]}"/* && ${#rooms[i]} -gt ${#room} ]]; then room=${rooms[i]} index=$i; fi
  done
}

failed=0
for dir in src/*/; do
  dir=${dir%/}
  room_of "$dir/"
  if [ "$room" != "$dir" ]; then
    echo "$dir: a folder that is not a room of $page"
    failed=1
  fi
done

folders=()
for r in "${rooms[@]}"; do [ -d "$r" ] && folders+=("$r"); done
while IFS=: read -r file line text; do
  inc=${text#*\"}
  inc=${inc%%\"*}
  if [ -f "src/$inc" ]; then target="src/$inc"; elif [ -f "$inc" ]; then target=$inc; else continue; fi
  room_of "$file"
  from=$room from_index=$index
  room_of "$target"
  to=$room
  [ -n "$from" ] && [ -n "$to" ] && [ "$from" != "$to" ] || continue
  [[ ${allowed[from_index]} == *" $to "* ]] && continue
  [[ $file == *_test.cpp && ${tests_allowed[from_index]} == *" $to "* ]] && continue
  echo "$file:$line: includes \"$inc\": room $from may not use room $to ($page)"
  failed=1
done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"/]+/' "${folders[@]}" \
           --include='*.h' --include='*.hpp' --include='*.inc' --include='*.c' --include='*.cc' \
           --include='*.cpp' --include='*.mm' --exclude-dir=node_modules --exclude-dir=build || true)
exit $failed
