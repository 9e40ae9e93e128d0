# What the checks of the Debian packages share (scripts/deb-check.sh, scripts/two-games-check.sh).
# Sourced with `.` from the checkout's top folder.
#
#   build_packages DIR [cmake settings...]
#       configures DIR with the packaging preset and Debian's hardening flags (as Debian builds its
#       packages), builds the launcher and the game folder only, and runs cpack (DEB and TGZ);
#       DIR then holds ID_VERSION_ARCH.deb and ID-VERSION-linux-ARCH.tar.gz, the older ones removed.
#   listing
#       every path where a package can put files, by name, sorted (caches that other packages'
#       triggers rewrite are left out): taken before and after, to show what a removal left.
#   player_and_display USER
#       makes the player USER (home: $work/home, made after `listing` is taken into
#       $work/before, since the first useradd on a machine leaves backups such as /etc/subuid-)
#       and starts Xvfb (log: $work/xvfb.log); sets `user`, `home`, `xvfb`, and `display` empty
#       until `await_display` names it. The caller's cleanup removes the user and ends Xvfb.
#   await_display WHO
#       waits for Xvfb to name its display; sets and exports it (DISPLAY, `display`).
#   game_window PATTERN
#       finds a viewable window whose name matches the grep PATTERN; sets `window_class` to the
#       class (WM_CLASS's second string) and `window_line` to xprop's WM_CLASS line. Chromium
#       makes and destroys windows while it starts: one gone between the list and the reads is
#       passed over. Needs DISPLAY.

build_packages() {
  local dir=$1
  shift
  export DEB_BUILD_MAINT_OPTIONS=hardening=+all
  cmake --preset packaging -B "$dir" -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
    -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" "$@" >/dev/null
  cmake --build "$dir" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target tamblewick linux-share >/dev/null
  rm -f "$dir"/*.deb "$dir"/*-linux-*.tar.gz
  (cd "$dir" && cpack -G "DEB;TGZ" >/dev/null)
}

listing() {
  find /usr /etc /opt /srv /var/lib -xdev -path /var/lib/dpkg -prune -o -path /var/lib/apt -prune -o \
    -print 2>/dev/null | grep -v -e '/icon-theme\.cache$' -e '/mimeinfo\.cache$' | sort
}

player_and_display() {
  user=$1
  home="$work/home"
  useradd --user-group --no-create-home --home-dir "$home" --shell /bin/sh "$user"
  listing >"$work/before"
  mkdir -p "$home"
  chown "$user:$user" "$home"
  chmod 755 "$work"
  exec 3>"$work/display"
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
  xvfb=$!
  exec 3>&-
  display=""
}

await_display() {
  wait_until 30 "$1: Xvfb named no display" test -s "$work/display"
  display=":$(head -n1 "$work/display")"
  export DISPLAY="$display"
}

game_window() {
  local id props
  for id in $(xwininfo -root -tree | sed -n 's/^ *\(0x[0-9a-f]*\) ".*/\1/p'); do
    props=$(xprop -id "$id" _NET_WM_NAME WM_NAME WM_CLASS 2>/dev/null) || continue
    grep -q "^\(_NET_\)\?WM_NAME([A-Z0-9_]*) = \".*$1" <<<"$props" || continue
    xwininfo -id "$id" 2>/dev/null | grep -q 'Map State: IsViewable' || continue
    window_line=$(grep '^WM_CLASS' <<<"$props")
    window_class=$(sed -n 's/^WM_CLASS([A-Z_]*) = "[^"]*", "\([^"]*\)".*/\1/p' <<<"$window_line")
    return 0
  done
  return 1
}
