#!/usr/bin/env bash
# Installs the Debian packages that building framechat needs, when they are missing; with
# --tests also what the tests need, with --package what building the Debian package needs,
# with --bench what the benchmarks need, with --fuzz what the fuzz targets need.
# Safe to run again: it only asks apt-get for what dpkg does not already have.
set -euo pipefail

packages=(g++ cmake ninja-build pkg-config qt6-base-dev qcoro-qt6-dev libicu-dev libsqlite3-dev libqrencode-dev)
# The tests and the benchmarks (CMake options, on unless switched off) build on GoogleTest.
test_tools=(libgtest-dev libgmock-dev)
# CPack's Debian package: dpkg-shlibdeps for its Depends, file to find the programs in it.
package_tools=(dpkg-dev file)
case "${1:-}" in
  --package)
    packages+=("${package_tools[@]}")
    ;;
  --tests)
    # The package's checks: lintian, systemd-analyze, desktop-file-validate.
    packages+=("${test_tools[@]}" "${package_tools[@]}" lintian systemd desktop-file-utils)
    packages+=(chromium)
    # The reverse-proxy test runs framechat behind a real nginx.
    packages+=(nginx-light)
    # zbarimg reads the join screen's QR codes back.
    packages+=(zbar-tools)
    # The locale sources, so a test can build a Turkish locale and route under it.
    packages+=(locales)
    # Node.js may come from elsewhere than Debian; only install it when there is none.
    command -v node >/dev/null 2>&1 || packages+=(nodejs)
    command -v npm >/dev/null 2>&1 || packages+=(npm)
    ;;
  --bench)
    # strace counts system calls per request (bench/syscalls.sh); prlimit comes with util-linux;
    # xvfb and imagemagick run and picture the window (bench/windowed.sh).
    packages+=("${test_tools[@]}" nginx-light wrk curl strace xvfb imagemagick)
    # sqlite3 fills a transcript and is the export's peer (bench/export.sh).
    packages+=(sqlite3)
    # debootstrap makes the minimal Debian that bench/install_footprint.sh installs the packages in.
    packages+=(debootstrap)
    # The fan-out's peers (bench/fanout.sh): nchan, loaded into the nginx above, and Redis.
    packages+=(libnginx-mod-nchan redis-server)
    ;;
  --fuzz)
    # libFuzzer's runtime is only recommended by clang, and apt-get here takes no recommends.
    packages+=(clang libclang-rt-14-dev)
    ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
