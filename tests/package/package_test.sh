#!/usr/bin/env bash
# The installed program, seen as a user of the Debian package meets it. One check per call:
#   build    builds the package with CPack into WORK (made afresh)
#   serve    extracts it into a temporary root and runs the program there through its bin/ link
#   lintian  lintian reports no errors on it
#   unit     systemd-analyze verify passes on the packaged unit, silently
#   desktop  desktop-file-validate passes on the desktop entry, silently
# A check whose tool is not installed, or whose package was not built, is skipped (status 77).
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

# The one package that the build check made.
package() {
  local found=("$work"/framechat_*.deb)
  [ -f "${found[0]}" ] || skip "no package was built"
  [ ${#found[@]} -eq 1 ] || fail "more than one package: ${found[*]}"
  echo "${found[0]}"
}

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
  local deb
  deb=$(package)
  local expected
  expected="framechat_${version}-1_$(dpkg --print-architecture).deb"
  [ "$(basename "$deb")" = "$expected" ] || fail "package named $(basename "$deb"), not $expected"
  dpkg-deb -c "$deb"
  local contents
  contents=$(dpkg-deb -c "$deb")
  for entry in './usr/bin/framechat -> ../lib/framechat/framechat' ./usr/lib/framechat/login.html \
      ./usr/share/man/man1/framechat.1.gz ./usr/share/doc/framechat/copyright \
      ./usr/share/doc/framechat/changelog.Debian.gz ./etc/default/framechat \
      ./usr/lib/systemd/system/framechat.service ./usr/share/applications/framechat.desktop; do
    grep -qF -- " $entry" <<<"$contents" || fail "the package lacks $entry"
  done
  dpkg-deb -f "$deb" Depends | grep -q libqt6core6 || fail "Depends does not name Qt: dpkg-shlibdeps did not run"
  dpkg-deb -e "$deb" "$work/control"
  grep -qx /etc/default/framechat "$work/control/conffiles" || fail "/etc/default/framechat is not a conffile"
  if grep -E 'systemctl (enable|start)|helper enable|invoke start' "$work/control"/post* "$work/control"/pre*; then
    fail "a maintainer script enables or starts the service"
  fi
}

# One request on a connection of its own; the reply until the server closes.
get_root() {
  local port=$1
  exec 3<>"/dev/tcp/127.0.0.1/$port" || fail "cannot connect to port $port"
  printf 'GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n' >&3
  timeout 10 cat <&3
  exec 3<&-
}

check_serve() {
  need dpkg
  local deb
  deb=$(package)
  make_scratch
  local root=$scratch/root
  dpkg -x "$deb" "$root"
  local program=$root/usr/bin/framechat pages=$root/usr/lib/framechat
  [ -L "$program" ] || fail "usr/bin/framechat is not a link"

  # The files exist before the program starts: its shell opens them only once it runs, and the
  # loop below may look first.
  : >"$scratch/stdout"
  : >"$scratch/stderr"
  "$program" --headless --port 0 >"$scratch/stdout" 2>"$scratch/stderr" &
  server=$!
  local port="" tries=0
  while [ -z "$port" ]; do
    port=$(sed -n 's/^framechat: listening on port \([0-9][0-9]*\)$/\1/p' "$scratch/stderr")
    [ -n "$port" ] && break
    kill -0 "$server" 2>/dev/null || { cat "$scratch/stderr"; fail "the installed program ended at start"; }
    tries=$((tries + 1))
    [ $tries -lt $kStartTries ] || fail "the installed program did not say it listens"
    sleep 0.1
  done

  { printf '%s' "$kHeader"; cat "$pages/login.html"; } >"$scratch/expected"
  get_root "$port" >"$scratch/reply"
  cmp "$scratch/expected" "$scratch/reply" || fail "the root page is not the installed login.html"
  # The page is read afresh from the program's own folder: a change there shows at once.
  echo "<!-- changed in the installed folder -->" >>"$pages/login.html"
  { printf '%s' "$kHeader"; cat "$pages/login.html"; } >"$scratch/expected"
  get_root "$port" >"$scratch/reply"
  cmp "$scratch/expected" "$scratch/reply" || fail "the page is not read from usr/lib/framechat"

  kill -TERM "$server"
  local status=0
  wait "$server" || status=$?
  server=""
  [ $status -eq 0 ] || fail "the installed program ended with status $status on SIGTERM"
}

check_lintian() {
  need lintian
  local deb
  deb=$(package)
  # Errors fail the check; warnings are shown.
  lintian --fail-on error --display-info "$deb" || fail "lintian reports errors"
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
  build | serve | lintian | unit | desktop) "check_$check" ;;
  *) fail "unknown check: $check" ;;
esac
