#!/usr/bin/env bash
# The installed programs, seen as a user of the Debian packages meets them: framechat, the server
# alone, and framechat-window, the same server with its window. One check per call:
#   build    builds both packages with CPack into WORK (made afresh) and checks what each holds
#   depends  framechat's Depends name nothing of a desktop (no Qt Widgets or Gui, no X, no GL)
#   serve    extracts them into a temporary root and runs the programs there through their bin/
#            links: the server alone, then on a display, where framechat-window takes over
#   lintian  lintian reports no errors on either
#   unit     systemd-analyze verify passes on the packaged unit, silently
#   desktop  desktop-file-validate passes on the desktop entry, silently
# A check whose tool is not installed, or whose packages were not built, is skipped (status 77).
#
# Usage: package_test.sh CHECK WORK CPACK CPACK_CONFIG VERSION SOURCE_PACKAGING_FOLDER
set -euo pipefail

check=$1 work=$2 cpack=$3 config=$4 version=$5 packaging=$6
readonly kSkip=77
readonly kStartTries=200  # tenths of a second for the server to say it listens
# The header of every page: the standard lines, then the three the server adds to every page.
readonly kPageHeaderLines=$'Content-Security-Policy: frame-ancestors \'self\'\r\nX-Content-Type-Options: nosniff\r\nReferrer-Policy: same-origin\r\n'
readonly kHeader=$'HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: Close\r\n'"$kPageHeaderLines"$'\r\n'

fail() { echo "FAIL: $*" >&2; exit 1; }
skip() { echo "skipped: $*" >&2; exit $kSkip; }
need() { command -v "$1" >/dev/null 2>&1 || skip "$1 is not installed"; }

# The one package of this name (framechat by default) that the build check made.
package() {
  local name=${1:-framechat}
  local found=("$work/${name}"_*.deb)
  [ -f "${found[0]}" ] || skip "no package $name was built"
  [ ${#found[@]} -eq 1 ] || fail "more than one package $name: ${found[*]}"
  echo "${found[0]}"
}

# Libraries of a desktop, which a headless server must not pull in: Qt's Widgets, Gui and OpenGL,
# X and its protocol libraries, Wayland, GL and EGL, the rendering and input stacks.
readonly kDesktopLibraries='^(libqt6(widgets|gui|opengl|xcbqpa)|libx11|libxcb|libxkb|libxext|libxrender|libxi|libwayland|libgl(1|x|vnd|es)|libegl|libopengl|libdrm|libgbm|libvulkan|libfontconfig|libfreetype|libharfbuzz|libpng|libcairo|libgtk)'

# The package names in a Depends field, one a line.
depended_on() { tr ',|' '\n\n' | sed 's/(.*//; s/^ *//; s/ *$//' | grep -v '^$'; }

# A temporary folder removed when the check ends, whatever way it ends.
scratch=""
server=""
cleanup() {
  [ -z "$server" ] || kill -KILL "$server" 2>/dev/null || true
  [ -z "$scratch" ] || rm -rf "$scratch"
}
trap cleanup EXIT
make_scratch() { scratch=$(mktemp -d "${TMPDIR:-/tmp}/framechat-package-XXXXXX"); }

check_build() {
  need dpkg-deb
  need dpkg-shlibdeps
  need file
  rm -rf "$work"
  mkdir -p "$work"
  if ! "$cpack" --config "$config" -G DEB -B "$work" >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log"
    fail "cpack failed"
  fi
  local arch
  arch=$(dpkg --print-architecture)
  local name deb
  for name in framechat framechat-window; do
    deb=$(package "$name")
    [ "$(basename "$deb")" = "${name}_${version}-1_${arch}.deb" ] ||
      fail "package named $(basename "$deb"), not ${name}_${version}-1_${arch}.deb"
    dpkg-deb -c "$deb"
  done
  # A package's entries, one a line: the path, and for a link " -> " and its target.
  entries() { dpkg-deb -c "$(package "$1")" | awk '{ $1 = $2 = $3 = $4 = $5 = ""; sub(/^ +/, ""); print }'; }
  holds() {  # PACKAGE ENTRY...: the package holds each entry
    local contents entry
    contents=$(entries "$1")
    for entry in "${@:2}"; do
      grep -qxF -- "$entry" <<<"$contents" || fail "the package $1 lacks $entry"
    done
  }
  lacks() {  # PACKAGE ENTRY...: the package holds none of the entries
    local contents entry
    contents=$(entries "$1")
    for entry in "${@:2}"; do
      ! grep -qxF -- "$entry" <<<"$contents" || fail "the package $1 holds $entry"
    done
  }
  holds framechat './usr/bin/framechat -> ../lib/framechat/framechat' ./usr/lib/framechat/framechat \
      ./usr/lib/framechat/login.html ./usr/share/man/man1/framechat.1.gz ./usr/share/doc/framechat/copyright \
      ./usr/share/doc/framechat/changelog.Debian.gz ./etc/default/framechat ./usr/lib/systemd/system/framechat.service
  lacks framechat ./usr/lib/framechat/framechat-window ./usr/share/applications/
  holds framechat-window './usr/bin/framechat-window -> ../lib/framechat/framechat-window' \
      ./usr/lib/framechat/framechat-window ./usr/share/applications/framechat.desktop \
      ./usr/share/icons/hicolor/scalable/apps/framechat.svg ./usr/share/man/man1/framechat-window.1.gz \
      ./usr/share/doc/framechat-window/copyright ./usr/share/doc/framechat-window/changelog.Debian.gz
  # The window's package brings the program, never a copy of what the server's package holds.
  lacks framechat-window ./usr/lib/framechat/framechat ./usr/lib/framechat/login.html ./etc/ ./usr/lib/systemd/
  deb=$(package)
  dpkg-deb -f "$deb" Depends | grep -q libqt6core6 || fail "Depends does not name Qt: dpkg-shlibdeps did not run"
  local window_depends
  window_depends=$(dpkg-deb -f "$(package framechat-window)" Depends)
  grep -qF "framechat (= ${version}-1)" <<<"$window_depends" ||
    fail "framechat-window does not depend on framechat of its own version: $window_depends"
  grep -q libqt6widgets6 <<<"$window_depends" || fail "framechat-window's Depends do not name Qt Widgets"
  # The desktop entry starts the program that its package brings.
  dpkg-deb --fsys-tarfile "$(package framechat-window)" | tar -xO ./usr/share/applications/framechat.desktop |
    grep -qx 'Exec=framechat-window --port 8080' || fail "the desktop entry does not start framechat-window"
  dpkg-deb -e "$deb" "$work/control"
  grep -qx /etc/default/framechat "$work/control/conffiles" || fail "/etc/default/framechat is not a conffile"
  if grep -E 'systemctl (enable|start)|helper enable|invoke start' "$work/control"/post* "$work/control"/pre*; then
    fail "a maintainer script enables or starts the service"
  fi
}

check_depends() {
  need dpkg-deb
  local deb
  deb=$(package)
  local names desktop
  names=$(dpkg-deb -f "$deb" Depends | depended_on)
  [ -n "$names" ] || fail "framechat depends on nothing: dpkg-shlibdeps did not run"
  desktop=$(grep -E "$kDesktopLibraries" <<<"$names" || true)
  [ -z "$desktop" ] || fail "framechat depends on a desktop's libraries: $desktop"
  ! dpkg-deb -f "$deb" Recommends | depended_on | grep -E "$kDesktopLibraries|^qt6-qpa-plugins" ||
    fail "framechat recommends a desktop's packages"
}

# One request on a connection of its own; the reply until the server closes.
get_root() {
  local port=$1
  exec 3<>"/dev/tcp/127.0.0.1/$port" || fail "cannot connect to port $port"
  printf 'GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n' >&3
  timeout 10 cat <&3
  exec 3<&-
}

# Starts a program in the background with its output in $scratch/stdout and stderr, and waits
# until it says it listens; sets server and port.
start_server() {
  # The files exist before the program starts: its shell opens them only once it runs, and the
  # loop below may look first.
  : >"$scratch/stdout"
  : >"$scratch/stderr"
  "$@" >"$scratch/stdout" 2>"$scratch/stderr" &
  server=$!
  port=""
  local tries=0
  while [ -z "$port" ]; do
    port=$(sed -n 's/^framechat: listening on port \([0-9][0-9]*\)$/\1/p' "$scratch/stderr")
    [ -n "$port" ] && break
    kill -0 "$server" 2>/dev/null || { cat "$scratch/stderr"; fail "the installed program ended at start"; }
    tries=$((tries + 1))
    [ $tries -lt $kStartTries ] || fail "the installed program did not say it listens"
    sleep 0.1
  done
}

# Waits until the started program's standard error holds this exact line.
wait_for_stderr_line() {
  local tries=0
  until grep -qxF -- "$1" "$scratch/stderr"; do
    tries=$((tries + 1))
    [ $tries -lt $kStartTries ] || { cat "$scratch/stderr"; fail "the installed program did not say: $1"; }
    sleep 0.1
  done
}

# Ends the started program with SIGTERM, which must end it with status 0.
stop_server() {
  kill -TERM "$server"
  local status=0
  wait "$server" || status=$?
  server=""
  [ $status -eq 0 ] || fail "the installed program ended with status $status on SIGTERM"
}

check_serve() {
  need dpkg
  local deb window
  deb=$(package)
  window=$(package framechat-window)
  make_scratch
  local root=$scratch/root
  dpkg -x "$deb" "$root"
  local program=$root/usr/bin/framechat pages=$root/usr/lib/framechat
  [ -L "$program" ] || fail "usr/bin/framechat is not a link"

  start_server "$program" --headless --port 0
  { printf '%s' "$kHeader"; cat "$pages/login.html"; } >"$scratch/expected"
  get_root "$port" >"$scratch/reply"
  cmp "$scratch/expected" "$scratch/reply" || fail "the root page is not the installed login.html"
  # The page is read afresh from the program's own folder: a change there shows at once.
  echo "<!-- changed in the installed folder -->" >>"$pages/login.html"
  { printf '%s' "$kHeader"; cat "$pages/login.html"; } >"$scratch/expected"
  get_root "$port" >"$scratch/reply"
  cmp "$scratch/expected" "$scratch/reply" || fail "the page is not read from usr/lib/framechat"
  stop_server

  # On a display (Qt's offscreen one), framechat through its bin/ link hands over to the window's
  # program from the other package, installed beside it; the browser it would open is missing.
  dpkg -x "$window" "$root"
  start_server env QT_QPA_PLATFORM=offscreen "$program" --port 0 --browser /nonexistent/browser
  wait_for_stderr_line 'framechat: running with its window; close the window or press Ctrl+C to stop'
  get_root "$port" >"$scratch/reply"
  cmp "$scratch/expected" "$scratch/reply" || fail "the window's program does not serve usr/lib/framechat"
  stop_server
}

check_lintian() {
  need lintian
  local deb window
  deb=$(package)
  window=$(package framechat-window)
  # Errors fail the check; warnings are shown.
  lintian --fail-on error --display-info "$deb" "$window" || fail "lintian reports errors"
}

check_unit() {
  need systemd-analyze
  need dpkg
  local deb
  deb=$(package)
  make_scratch
  dpkg -x "$deb" "$scratch/root"
  local unit=$scratch/root/usr/lib/systemd/system/framechat.service
  local program
  program=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$unit")
  [ "$program" = /usr/bin/framechat ] || fail "ExecStart runs $program"
  [ -e "$scratch/root$program" ] || fail "the package lacks $program, which ExecStart runs"
  # Verified on this machine, with the program it starts taken from the extracted package, since
  # the package is not installed here.
  mkdir "$scratch/units"
  sed "s|^ExecStart=$program |ExecStart=$scratch/root$program |" "$unit" >"$scratch/units/framechat.service"
  local output
  output=$(systemd-analyze verify --man=no "$scratch/units/framechat.service" 2>&1) ||
    fail "systemd-analyze verify: $output"
  [ -z "$output" ] || fail "systemd-analyze verify is not silent: $output"
}

check_desktop() {
  need desktop-file-validate
  local output
  output=$(desktop-file-validate "$packaging/framechat.desktop" 2>&1) || fail "desktop-file-validate: $output"
  [ -z "$output" ] || fail "desktop-file-validate is not silent: $output"
}

case "$check" in
  build | depends | serve | lintian | unit | desktop) "check_$check" ;;
  *) fail "unknown check: $check" ;;
esac
