#!/usr/bin/env bash
# `cmake --install` of a build into staging trees (DESTDIR): the binary is stripped and runs,
# the README is in place, the systemd unit starts the installed binary whatever the prefix, and
# systemd accepts the unit and rates its sandbox. Exit 77 (skipped) without systemd-analyze.
#
#   tests/staged_install.sh BUILD_DIR BUILT_BINARY
set -euo pipefail
build=$1 built=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# Installs into $tmp/<name> under PREFIX and checks what is there; prints the unit's path.
staged() {  # NAME PREFIX
  local root=$tmp/$1 prefix=$2
  DESTDIR=$root cmake --install "$build" --prefix "$prefix" >/dev/null
  local bin=$root$prefix/bin/vostrel unit=$root$prefix/lib/systemd/system/vostrel.service
  [[ -x $bin ]] || fail "no binary at $bin"
  [[ -f $root$prefix/share/doc/vostrel/README.md ]] || fail "no README under $prefix"
  [[ -f $root$prefix/share/doc/vostrel/LICENSE ]] || fail "no LICENSE under $prefix"
  # The settings file belongs to the Debian package alone: a plain install never writes /etc.
  [[ ! -e $root/etc ]] || fail "the install wrote $(find "$root/etc" -type f)"
  [[ -f $unit ]] || fail "no unit at $unit"
  local sections
  sections=$(readelf -S --wide "$bin")
  [[ $sections != *.symtab* && $sections != *.debug_* ]] || fail "$bin keeps symbols"
  [[ $("$bin" --version) == $("$built" --version) ]] || fail "$bin is not the built binary"
  grep -qx "ExecStart=$prefix/bin/vostrel" "$unit" || fail "the unit does not start $bin"
  grep -qx "Documentation=file://$prefix/share/doc/vostrel/README.md" "$unit" ||
    fail "the unit does not name the installed README"
  echo "$unit"
}

staged opt /opt/vostrel >/dev/null
unit=$(staged usr /usr)

if ! command -v systemd-analyze >/dev/null; then
  echo "systemd-analyze not found (Debian package systemd): unit not verified"
  exit 77
fi
# systemd resolves the unit's dependencies on its own targets inside the root: give the staged
# root the system's targets, as a real root has them.
root=$tmp/usr
cp /usr/lib/systemd/system/*.target "$root/usr/lib/systemd/system/"
# verify exits 0 on mere warnings (an unknown key, a value it cannot parse): any output fails.
out=$(systemd-analyze verify --root="$root" /usr/lib/systemd/system/vostrel.service 2>&1) ||
  fail "systemd-analyze verify: $out"
[[ -z $out ]] || fail "systemd-analyze verify: $out"
# The sandbox's exposure rating, 0 (locked down) to 10, must stay at 1.5 or below.
systemd-analyze security --offline=yes --threshold=15 --root="$root" \
  /usr/lib/systemd/system/vostrel.service | tail -1 ||
  fail "the unit's sandbox got weaker: systemd-analyze security --offline=yes rates it above 1.5"
