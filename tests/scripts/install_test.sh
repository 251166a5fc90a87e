#!/usr/bin/env bash
# Installation into a DESTDIR and the Debian package: the library with its
# SONAME and link, the two shared headers, the pkg-config file, and the sample
# configuration at the driver's fixed path with mode 0600, never overwriting
# a deployer's file.
set -euo pipefail
build=$1
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

DESTDIR="$stage/root" cmake --install "$build" --prefix /usr >/dev/null
cd "$stage/root"
files=$(find . \( -type f -o -type l \) | sort)
echo "$files"
libdir=$(dirname "$(find . -name vozUzozOra.so.1)")
[[ -n "$libdir" ]] || fail "vozUzozOra.so.1 not installed"
for f in "$libdir/vozUzozOra.so.1" "$libdir/vozUzozOra.so" "$libdir/pkgconfig/vozUzozOra.pc" \
         ./usr/include/SensorNetwork_API.h ./usr/include/SensorNetwork_BaseDef.h \
         ./usr/lib/Kestrovia/iotgw/mqtt_sub.conf; do
    grep -qx "$f" <<<"$files" || fail "missing $f"
done
[[ $(echo "$files" | wc -l) -eq 6 ]] || fail "unexpected files installed"
[[ "$(readlink "$libdir/vozUzozOra.so")" == vozUzozOra.so.1 ]] || fail "link vozUzozOra.so"
readelf -d "$libdir/vozUzozOra.so.1" | grep -q 'Library soname: \[vozUzozOra.so.1\]' || fail "SONAME"
[[ "$(stat -c %a usr/lib/Kestrovia/iotgw/mqtt_sub.conf)" == 600 ]] || fail "configuration mode"

# A deployer's configuration survives a second installation.
echo "-t deployer/topic" >usr/lib/Kestrovia/iotgw/mqtt_sub.conf
DESTDIR="$stage/root" cmake --install "$build" --prefix /usr >/dev/null
[[ "$(cat usr/lib/Kestrovia/iotgw/mqtt_sub.conf)" == "-t deployer/topic" ]] || fail "configuration overwritten"

# The Debian package.
cd "$build"
rm -f vozuzozora_*.deb
cpack -G DEB >/dev/null
deb=$(ls vozuzozora_*.deb)
# Listed once into a variable: "grep -q" on a pipe may end before dpkg-deb
# has written everything, and under pipefail the broken pipe fails the check.
contents=$(dpkg-deb -c "$deb")
echo "$contents"
grep -q '\./usr/lib/Kestrovia/iotgw/mqtt_sub.conf$' <<<"$contents" || fail "package lacks the configuration"
grep -q '^-rw------- .*mqtt_sub.conf$' <<<"$contents" || fail "packaged configuration mode"
grep -q 'vozUzozOra.so.1$' <<<"$contents" || fail "package lacks the library"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
grep -q libmosquitto1 <<<"$depends" && grep -q libjson-c5 <<<"$depends" || fail "package dependencies"
dpkg-deb -e "$deb" "$stage/control"
grep -qx /usr/lib/Kestrovia/iotgw/mqtt_sub.conf "$stage/control/conffiles" || fail "conffiles"
echo "installation and package as documented"
