#!/usr/bin/env bash
# Installation into a DESTDIR and the Debian packages: the library, stripped,
# with its SONAME, link and exported symbols, its debug information apart under
# lib/debug/.build-id; the shared headers in include/vozuzozora; the pkg-config
# file (no -l: hosts dlopen the driver, whose path it gives); the sample
# configuration at the driver's fixed path with mode 0600, never overwriting a
# deployer's file; the tools; a copyright file in each package. Then the three
# packages (driver, tools, debug symbols): their files, dependencies and
# conffile. Last, the packages installed with dpkg in a mount namespace whose
# /usr, /etc and /var are overlays that vanish with it, so the machine's own
# stay as they are: C hosts built with the installed headers and pkg-config
# file, gdb reading the installed debug information, and the installed snhost
# loading the installed driver.
set -euo pipefail
fail() { echo "FAIL: $*"; exit 1; }

# Inside the namespace: install_test.sh --installed <build> <scratch> <package file>...
if [[ ${1:-} == --installed ]]; then
    build=$2 scratch=$3
    shift 3
    overlay=$(mktemp -d)
    mount -t tmpfs tmpfs "$overlay"
    for d in usr etc var; do
        mkdir "$overlay/$d.upper" "$overlay/$d.work"
        mount -t overlay overlay -o "lowerdir=/$d,upperdir=$overlay/$d.upper,workdir=$overlay/$d.work" "/$d"
    done
    DEBIAN_FRONTEND=noninteractive dpkg -i "$@" >/dev/null || fail "dpkg -i $*"
    dpkg-query -W vozuzozora vozuzozora-tools vozuzozora-dbg || fail "packages not installed"
    cflags=$(pkg-config --cflags vozuzozora)
    driver=$(pkg-config --variable=driver vozuzozora)
    echo "installed: pkg-config --cflags vozuzozora: '$cflags'; driver $driver"
    [[ " $cflags " == *" -I/usr/include/vozuzozora "* ]] || fail "installed Cflags '$cflags'"
    [[ -f "$driver" ]] || fail "the driver pkg-config names ($driver) is not installed"
    # Hosts of either include style, C99 with every warning an error, load the driver pkg-config names
    # (built with the sanitizer the driver was built with, whose runtime must come first).
    sanitize=()
    s=$(sed -n 's/^SANITIZE:STRING=//p' "$build/CMakeCache.txt")
    [[ -n "$s" ]] && sanitize=("-fsanitize=$s")
    for include in '"SensorNetwork_API.h"' '<vozuzozora/SensorNetwork_API.h>'; do
        cat >"$scratch/host.c" <<EOF
#include <dlfcn.h>
#include <stdio.h>
#include $include

int main(void) {
    void *driver = dlopen("$driver", RTLD_NOW | RTLD_LOCAL);
    SN_GetVersion_Fn get_version;
    char version[64] = "";
    if (driver == NULL) {
        return 1;
    }
    *(void **)&get_version = dlsym(driver, "SN_GetVersion");
    if (get_version == NULL || get_version(version, (int)sizeof version) != SN_OK) {
        return 2;
    }
    printf("%s\n", version);
    dlclose(driver);
    return 0;
}
EOF
        flags=()
        [[ $include == \"* ]] && read -r -a flags <<<"$cflags"
        cc -std=c99 -Wall -Wextra -pedantic -Werror "${flags[@]}" "${sanitize[@]}" -o "$scratch/host" "$scratch/host.c" -ldl ||
            fail "a host including $include does not build"
        version=$("$scratch/host") || fail "the host including $include cannot call the installed driver"
        echo "host including $include (flags: ${flags[*]:-none}): SN_GetVersion '$version'"
    done
    # gdb finds the source line of a function through the installed debug information.
    line=$(gdb -batch -ex 'info line SN_Initialize' "$driver" 2>&1)
    echo "gdb -batch -ex 'info line SN_Initialize' $driver: $line"
    grep -qE '^Line [0-9]+ of ".*SensorNetwork_API\.cpp"' <<<"$line" || fail "gdb finds no line of SN_Initialize"
    # The installed snhost loads the installed driver, though the build tree it was made in (and that
    # build's driver) is still there; the snhost of the build tree loads its own build's driver.
    loaded() { # loaded <snhost>: the driver that snhost loads without --lib
        LD_DEBUG=files "$1" --check-config /usr/lib/Kestrovia/iotgw/mqtt_sub.conf 2>&1 >/dev/null |
            sed -n 's/.*calling init: \(.*vozUzozOra\.so\.1\)$/\1/p' | head -n 1
    }
    installed=$(loaded /usr/bin/snhost)
    echo "/usr/bin/snhost loads $installed"
    [[ -n "$installed" && "$(readlink -f "$installed")" == "$(readlink -f "$driver")" ]] ||
        fail "the installed snhost loads '$installed'"
    built=$(loaded "$build/tools/snhost")
    echo "$build/tools/snhost loads $built"
    [[ -n "$built" && "$(readlink -f "$built")" == "$(readlink -f "$build/vozUzozOra.so.1")" ]] ||
        fail "the snhost of the build tree loads '$built'"
    exit 0
fi

build=$1
src=$2
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

DESTDIR="$stage/root" cmake --install "$build" --prefix /usr >/dev/null
cd "$stage/root"
files=$(find . \( -type f -o -type l \) | sort)
echo "$files"
lib=$(find . -path ./usr/lib/debug -prune -o -name vozUzozOra.so.1 -print)
[[ -n "$lib" ]] || fail "vozUzozOra.so.1 not installed"
libdir=$(dirname "$lib")
# Every installed header is a shared one of inc/, in a directory named after the package.
headers=$(cd "$src/inc" && ls ./*.h | sed 's|^\./|./usr/include/vozuzozora/|')
# The debug file is named after the library's build ID.
build_id=$(readelf -n "$build/vozUzozOra.so.1" | sed -n 's/^ *Build ID: \([0-9a-f]*\)$/\1/p')
[[ -n "$build_id" ]] || fail "the library has no build ID"
debug_file="./usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug"
copyright() { echo "./usr/share/doc/$1/copyright"; }
driver_files=$(printf '%s\n' "$libdir/vozUzozOra.so.1" "$libdir/vozUzozOra.so" "$libdir/pkgconfig/vozuzozora.pc" \
    "$libdir/pkgconfig/vozUzozOra.pc" ./usr/lib/Kestrovia/iotgw/mqtt_sub.conf $headers "$(copyright vozuzozora)" |
    sort)
tools_files=$(printf '%s\n' ./usr/bin/senhub-check ./usr/bin/senhub-sim ./usr/bin/snhost "$(copyright vozuzozora-tools)" | sort)
debug_files=$(printf '%s\n' "$debug_file" "$(copyright vozuzozora-dbg)" | sort)
expected=$(printf '%s\n' "$driver_files" "$tools_files" "$debug_files" | sort)
[[ "$files" == "$expected" ]] || { diff <(echo "$expected") <(echo "$files"); fail "installed files (< expected, > actual)"; }
[[ "$(readlink "$libdir/vozUzozOra.so")" == vozUzozOra.so.1 ]] || fail "link vozUzozOra.so"
[[ "$(readlink "$libdir/pkgconfig/vozUzozOra.pc")" == vozuzozora.pc ]] || fail "link vozUzozOra.pc"
readelf -d "$libdir/vozUzozOra.so.1" | grep -q 'Library soname: \[vozUzozOra.so.1\]' || fail "SONAME"
[[ "$(stat -c %a usr/lib/Kestrovia/iotgw/mqtt_sub.conf)" == 600 ]] || fail "configuration mode"

# Stripped, yet exporting what the built library exports, and pointing to its debug symbols.
sections() { readelf -S -W "$1" | sed -n 's/^ *\[ *[0-9]*\] \([^ ]*\) .*/\1/p'; }
installed_sections=$(sections "$libdir/vozUzozOra.so.1")
! grep -qE '^\.(debug_info|symtab)$' <<<"$installed_sections" || fail "installed library not stripped"
[[ "$(nm -D --defined-only "$libdir/vozUzozOra.so.1")" == "$(nm -D --defined-only "$build/vozUzozOra.so.1")" ]] ||
    fail "stripping changed the exported symbols"
readelf -p .gnu_debuglink "$libdir/vozUzozOra.so.1" | grep -qF "${build_id:2}.debug" || fail ".gnu_debuglink"
# The driver is compiled with -g whatever the build type: its debug file holds the source lines too.
for section in .debug_info .debug_line; do
    sections "$debug_file" | grep -qx -- "$section" || fail "debug file without $section"
done
# The build tree's library, which the tests load, keeps its symbols.
sections "$build/vozUzozOra.so.1" | grep -qx .symtab || fail "build tree library stripped"

# A machine-readable copyright file in each package.
for package in vozuzozora vozuzozora-tools vozuzozora-dbg; do
    f=$(copyright "$package")
    head -n 1 "$f" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
        fail "$f: no copyright-format line"
    for field in Upstream-Name Files Copyright License; do
        grep -q "^$field: ." "$f" || fail "$f: no $field"
    done
done

# What a host's build reads from the pkg-config file of the staged installation (under both names).
export PKG_CONFIG_PATH="$stage/root${libdir#.}/pkgconfig" PKG_CONFIG_SYSROOT_DIR="$stage/root"
cflags=$(pkg-config --cflags vozuzozora)
echo "pkg-config: Cflags '$cflags', Libs '$(pkg-config --libs vozuzozora)', driver '$(pkg-config --variable=driver vozuzozora)'"
[[ " $cflags " == *" -I$stage/root/usr/include/vozuzozora "* ]] || fail "pkg-config Cflags"
[[ "$(pkg-config --cflags vozUzozOra)" == "$cflags" ]] || fail "pkg-config vozUzozOra differs from vozuzozora"
! grep -qE '(^| )-l' <<<"$(pkg-config --libs vozuzozora)" || fail "pkg-config Libs links the driver"
# pkgconf puts the sysroot in front of the variable, pkg-config does not: either way it is the library.
driver=$(pkg-config --variable=driver vozuzozora)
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
packages=("$build/$deb")
for pkg in tools dbg; do
    f=$(ls vozuzozora-${pkg}_*.deb) || fail "no vozuzozora-$pkg package"
    [[ $pkg == tools ]] && want=$tools_files || want=$debug_files
    echo "$f:"
    package_files "$f"
    [[ "$(package_files "$f")" == "$want" ]] || fail "files of $f"
    grep -q "vozuzozora (= $version)" <<<"$(dpkg-deb -f "$f" Depends)" || fail "$f does not depend on the driver"
    packages+=("$build/$f")
done
# Each package has a summary line of its own, and a long description below it.
summaries=()
for f in "${packages[@]}"; do
    description=$(dpkg-deb -f "$f" Description)
    summary=$(head -n 1 <<<"$description")
    echo "$(basename "$f"): $summary"
    [[ -n "${summary// /}" ]] || fail "$f has no summary"
    (($(wc -l <<<"$description") > 1)) || fail "$f has no long description"
    summaries+=("$summary")
done
(($(printf '%s\n' "${summaries[@]}" | sort -u | wc -l) == ${#packages[@]})) ||
    fail "packages share a summary: $(printf '%s; ' "${summaries[@]}")"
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

# The packages installed as a machine installs them (in the namespace described at the top).
mkdir "$stage/installed"
unshare --mount --propagation private "$src/tests/scripts/install_test.sh" --installed "$build" "$stage/installed" \
    "${packages[@]}" || fail "the installed packages"
echo "installation and package as documented"
