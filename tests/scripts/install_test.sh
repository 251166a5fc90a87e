#!/usr/bin/env bash
# Installation into a DESTDIR and the Debian packages: the library, stripped,
# with its SONAME, link and exported symbols, its debug symbols apart; the
# shared headers; the pkg-config file (no -l: hosts dlopen the driver, whose
# path it gives); the sample configuration at the driver's fixed path with mode
# 0600, never overwriting a deployer's file; the tools. Then the three packages
# (driver, tools, debug symbols): their files, dependencies and conffile.
set -euo pipefail
build=$1
src=$2
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

DESTDIR="$stage/root" cmake --install "$build" --prefix /usr >/dev/null
cd "$stage/root"
files=$(find . \( -type f -o -type l \) | sort)
echo "$files"
lib=$(find . -path ./usr/lib/debug -prune -o -name vozUzozOra.so.1 -print)
[[ -n "$lib" ]] || fail "vozUzozOra.so.1 not installed"
libdir=$(dirname "$lib")
# Every installed header is a shared one of inc/.
headers=$(cd "$src/inc" && ls ./*.h | sed 's|^\./|./usr/include/|')
driver_files=$(printf '%s\n' "$libdir/vozUzozOra.so.1" "$libdir/vozUzozOra.so" "$libdir/pkgconfig/vozUzozOra.pc" \
    ./usr/lib/Kestrovia/iotgw/mqtt_sub.conf $headers | sort)
tools_files=$(printf '%s\n' ./usr/bin/senhub-sim ./usr/bin/snhost)
debug_files="./usr/lib/debug${libdir#.}/vozUzozOra.so.1.debug"
expected=$(printf '%s\n' "$driver_files" "$tools_files" "$debug_files" | sort)
[[ "$files" == "$expected" ]] || { diff <(echo "$expected") <(echo "$files"); fail "installed files (< expected, > actual)"; }
[[ "$(readlink "$libdir/vozUzozOra.so")" == vozUzozOra.so.1 ]] || fail "link vozUzozOra.so"
readelf -d "$libdir/vozUzozOra.so.1" | grep -q 'Library soname: \[vozUzozOra.so.1\]' || fail "SONAME"
[[ "$(stat -c %a usr/lib/Kestrovia/iotgw/mqtt_sub.conf)" == 600 ]] || fail "configuration mode"

# Stripped, yet exporting what the built library exports, and pointing to its debug symbols.
sections() { readelf -S -W "$1" | sed -n 's/^ *\[ *[0-9]*\] \([^ ]*\) .*/\1/p'; }
installed_sections=$(sections "$libdir/vozUzozOra.so.1")
! grep -qE '^\.(debug_info|symtab)$' <<<"$installed_sections" || fail "installed library not stripped"
[[ "$(nm -D --defined-only "$libdir/vozUzozOra.so.1")" == "$(nm -D --defined-only "$build/vozUzozOra.so.1")" ]] ||
    fail "stripping changed the exported symbols"
readelf -p .gnu_debuglink "$libdir/vozUzozOra.so.1" | grep -q 'vozUzozOra\.so\.1\.debug' || fail ".gnu_debuglink"
if sections "$build/vozUzozOra.so.1" | grep -qx .debug_info; then
    sections "$debug_files" | grep -qx .debug_info || fail "debug file without debug information"
fi
# The build tree's library, which the tests load, keeps its symbols.
sections "$build/vozUzozOra.so.1" | grep -qx .symtab || fail "build tree library stripped"

# What a host's build reads from the pkg-config file of the staged installation.
export PKG_CONFIG_PATH="$stage/root${libdir#.}/pkgconfig" PKG_CONFIG_SYSROOT_DIR="$stage/root"
cflags=$(pkg-config --cflags vozUzozOra)
echo "pkg-config: Cflags '$cflags', Libs '$(pkg-config --libs vozUzozOra)', driver '$(pkg-config --variable=driver vozUzozOra)'"
[[ " $cflags " == *" -I$stage/root/usr/include "* ]] || fail "pkg-config Cflags"
! grep -qE '(^| )-l' <<<"$(pkg-config --libs vozUzozOra)" || fail "pkg-config Libs links the driver"
# pkgconf puts the sysroot in front of the variable, pkg-config does not: either way it is the library.
driver=$(pkg-config --variable=driver vozUzozOra)
[[ "$stage/root${driver#"$stage/root"}" == "$stage/root${libdir#.}/vozUzozOra.so.1" ]] || fail "pkg-config driver"
unset PKG_CONFIG_PATH PKG_CONFIG_SYSROOT_DIR

# A deployer's configuration survives a second installation.
echo "-t deployer/topic" >usr/lib/Kestrovia/iotgw/mqtt_sub.conf
DESTDIR="$stage/root" cmake --install "$build" --prefix /usr >/dev/null
[[ "$(cat usr/lib/Kestrovia/iotgw/mqtt_sub.conf)" == "-t deployer/topic" ]] || fail "configuration overwritten"

# The Debian packages.
cd "$build"
rm -f vozuzozora_*.deb vozuzozora-*.deb
cpack -G DEB >/dev/null
deb=$(ls vozuzozora_*.deb)
version=$(dpkg-deb -f "$deb" Version)
package_files() { # the files and links of a package, as ./path
    dpkg-deb -c "$1" | grep -v '^d' | awk '{print $6}' | sort
}
[[ "$(package_files "$deb")" == "$driver_files" ]] || fail "files of $deb: $(package_files "$deb")"
for pkg in tools dbg; do
    f=$(ls vozuzozora-${pkg}_*.deb) || fail "no vozuzozora-$pkg package"
    [[ $pkg == tools ]] && want=$tools_files || want=$debug_files
    echo "$f:"
    package_files "$f"
    [[ "$(package_files "$f")" == "$want" ]] || fail "files of $f"
    grep -q "vozuzozora (= $version)" <<<"$(dpkg-deb -f "$f" Depends)" || fail "$f does not depend on the driver"
done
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
