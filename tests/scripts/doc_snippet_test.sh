#!/usr/bin/env bash
# The status example of docs/integration.md, as a host copies it: the first C
# block under "## Status", put into a C99 host built with -pedantic and every
# warning an error against the shared headers, then run against the built
# driver (which, before SN_Initialize, says it is stopped).
set -euo pipefail
build=$1
src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

snippet=$(awk '/^## Status$/ { section = 1; next }
               /^## / { section = 0 }
               section && /^```c$/ { inside = 1; next }
               inside && /^```$/ { exit }
               inside { print }' "$src/docs/integration.md")
[[ -n "$snippet" ]] || fail "no C block under \"## Status\" in docs/integration.md"
echo "$snippet"
cat >"$work/host.c" <<HOST
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include "vozUzozOra_Status.h"

/* The example's "..." part: print the text. */
static void show(const char *text) { printf("%s\n", text); }

int main(int argc, char **argv) {
    void *lib = dlopen(argc > 1 ? argv[1] : "vozUzozOra.so.1", RTLD_NOW | RTLD_LOCAL);
    if (lib == NULL) {
        return 1;
    }
    {
$(sed 's|/\* \.\.\. \*/|show(text);|' <<<"$snippet")
    }
    dlclose(lib);
    return 0;
}
HOST
# A sanitizer build's driver needs the sanitizer's runtime in the host.
sanitize=()
s=$(sed -n 's/^SANITIZE:STRING=//p' "$build/CMakeCache.txt")
[[ -n "$s" ]] && sanitize=("-fsanitize=$s")
cc -std=c99 -Wall -Wextra -pedantic -Werror "${sanitize[@]}" -I"$src/inc" -o "$work/host" "$work/host.c" -ldl ||
    fail "the status example does not build as C99 with -pedantic -Werror"
out=$("$work/host" "$build/vozUzozOra.so.1") || fail "the example host failed"
echo "$out"
grep -q '"state":"stopped"' <<<"$out" || fail "the example printed no status"
echo "the status example builds and runs"
