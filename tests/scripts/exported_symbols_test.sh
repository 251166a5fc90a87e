#!/usr/bin/env bash
# The library exports exactly the documented names: the seven host functions
# and the driver's named functions and globals. A C++ internal or a helper
# that leaks into the dynamic symbol table fails this test, and so does a
# documented name that went missing. So does a unique (GNU) symbol, which
# some library templates create and which would keep dlclose from ever
# unloading the library.
set -euo pipefail
build=$1
src=$2
lib="$build/vozUzozOra.so.1"

# Sanitizer builds add their own bookkeeping symbols (ASan's ODR indicators).
actual=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep -v -E '^__(odr_asan|asan|ubsan|tsan|sanitizer)' | sort)
expected=$(grep -v '^#' "$src/tests/exported_symbols.txt" | sed '/^$/d' | sort)
if [[ "$actual" != "$expected" ]]; then
    echo "exported symbols differ from tests/exported_symbols.txt (< expected, > actual):"
    diff <(echo "$expected") <(echo "$actual") || true
    exit 1
fi
soname=$(readelf -d "$lib" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
[[ "$soname" == "vozUzozOra.so.1" ]] || { echo "SONAME is '$soname'"; exit 1; }
[[ "$(readlink "$build/vozUzozOra.so")" == "vozUzozOra.so.1" ]] || { echo "vozUzozOra.so link missing"; exit 1; }
echo "exported symbols, SONAME and link as documented ($(echo "$actual" | wc -l) symbols)"
