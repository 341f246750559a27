#!/usr/bin/env bash
# What installing the packages pulls onto a minimal Debian 12. Builds framechat's two Debian
# packages, makes a minimal bookworm (debootstrap --variant=minbase, from Debian's mirror) in a
# temporary folder, and asks apt inside it, which installs nothing (apt-get install -s), what
# `apt install ./framechat_*.deb` would install: with the recommends (apt's default), without them,
# and with framechat-window beside it. Prints the count of each (the package itself included) and
# how many packages of a desktop are among them (Qt Widgets or Gui and their platform plugins, X,
# GL, Wayland, fonts), naming the main ones.
#
# Settings (environment): BUILD_DIR (default: build), BEFORE_DEB (an earlier framechat package,
# counted the same way beside this one), MINBASE (a minimal root made before by this script or
# debootstrap: used and left in place; by default one is made in the temporary folder and
# removed), MIRROR (default http://deb.debian.org/debian). Needs root (debootstrap and chroot)
# and the mirror; installs debootstrap with apt-get when it is missing.
set -euo pipefail

# shellcheck source=common.sh
. "$(dirname "$0")/common.sh"
mirror=${MIRROR:-http://deb.debian.org/debian}
before_deb=${BEFORE_DEB:-}
readonly kDesktop='^(libqt6(widgets|gui|opengl|xcbqpa)|qt6-qpa-plugins|qt6-gtk-platformtheme|libx11|libxcb|libxkb|libxext|libxrender|libxi|libxfixes|libxau|libxdmcp|libwayland|libgl1|libglx|libglvnd|libgles|libegl|libopengl|libdrm|libgbm|libvulkan|mesa|libfontconfig|libfreetype|fontconfig|fonts-|libharfbuzz|libpng|libcairo|libgtk|x11-|xdg-utils)'

[ "$(id -u)" -eq 0 ] || { echo "install_footprint.sh needs root, for debootstrap and chroot" >&2; exit 2; }
[ -z "$before_deb" ] || [ -f "$before_deb" ] || { echo "no package at BEFORE_DEB=$before_deb" >&2; exit 2; }
"$repo/install-deps.sh" --bench
"$repo/install-deps.sh" --package
build_targets framechat framechat-window framechat_pages framechat_packaging_files
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$tmp/deb" >"$tmp/cpack.log" 2>&1 ||
  { cat "$tmp/cpack.log" >&2; exit 1; }

root=${MINBASE:-$tmp/minbase}
if [ ! -x "$root/usr/bin/apt-get" ]; then
  echo "making a minimal bookworm in $root (a few minutes)" >&2
  debootstrap --variant=minbase bookworm "$root" "$mirror" >"$tmp/debootstrap.log" 2>&1 ||
    { tail -20 "$tmp/debootstrap.log" >&2; exit 1; }
fi
chroot "$root" apt-get update -qq
mkdir -p "$root/tmp/footprint"
cp "$tmp"/deb/*.deb "$root/tmp/footprint/"
[ -z "$before_deb" ] || { mkdir -p "$root/tmp/footprint/before"; cp "$before_deb" "$root/tmp/footprint/before/"; }
# Leave nothing in a root that was handed in.
trap 'rm -rf "$root/tmp/footprint"; cleanup' EXIT

# The packages apt would install in the minimal root for these arguments, one a line.
pulled() {  # APT-GET ARGUMENTS...
  # The inner shell expands the file names' patterns in the root.
  chroot "$root" sh -c "cd /tmp/footprint && apt-get install -s $*" | sed -n 's/^Inst \([^ ]*\) .*/\1/p'
}

printf '%-52s %8s  %s\n' "apt install (minimal Debian 12: $(chroot "$root" dpkg-query -W -f '${db:Status-Abbrev}\n' | grep -c '^ii') packages)" packages "desktop packages among them"
count() {  # LABEL APT-GET ARGUMENTS...
  local label=$1
  shift
  local names desktop
  names=$(pulled "$@")
  desktop=$(grep -E "$kDesktop" <<<"$names" || true)
  local shown=none
  [ -z "$desktop" ] || shown="$(grep -c . <<<"$desktop"): $(grep -E '^(libqt6(widgets|gui)|libx11-6|libgl1|libwayland-client)' <<<"$desktop" | tr '\n' ' ')..."
  printf '%-52s %8s  %s\n' "$label" "$(grep -c . <<<"$names")" "$shown"
}
[ -z "$before_deb" ] || count "before: $(basename "$before_deb")" ./before/"$(basename "$before_deb")"
[ -z "$before_deb" ] || count "before, --no-install-recommends" --no-install-recommends ./before/"$(basename "$before_deb")"
count "./framechat_*.deb" ./framechat_*.deb
count "./framechat_*.deb, --no-install-recommends" --no-install-recommends ./framechat_*.deb
count "./framechat_*.deb ./framechat-window_*.deb" ./framechat_*.deb ./framechat-window_*.deb
