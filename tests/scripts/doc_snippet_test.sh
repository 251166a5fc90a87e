#!/usr/bin/env bash
# The C examples of docs/integration.md, as a host copies them: the first C
# block under "## Status" and under "## Checking a configuration file", each
# put into a C99 host built with -pedantic and every warning an error against
# the shared headers, then run against the built driver.
set -euo pipefail
build=$1
src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# To standard error: an example runs in a command substitution that keeps its standard output.
fail() { echo "FAIL: $*" >&2; exit 1; }

# A sanitizer build's driver needs the sanitizer's runtime in the host.
sanitize=()
s=$(sed -n 's/^SANITIZE:STRING=//p' "$build/CMakeCache.txt")
[[ -n "$s" ]] && sanitize=("-fsanitize=$s")

# example SECTION HEADER: builds and runs the section's example; prints what it printed.
example() {
    local section=$1 header=$2 snippet
    snippet=$(awk -v heading="## $section" '$0 == heading { section = 1; next }
                   /^## / { section = 0 }
                   section && /^```c$/ { inside = 1; next }
                   inside && /^```$/ { exit }
                   inside { print }' "$src/docs/integration.md")
    [[ -n "$snippet" ]] || fail "no C block under \"## $section\" in docs/integration.md"
    echo "$snippet" >&2
    cat >"$work/host.c" <<HOST
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include "$header"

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
    cc -std=c99 -Wall -Wextra -pedantic -Werror "${sanitize[@]}" -I"$src/inc" -o "$work/host" "$work/host.c" -ldl ||
        fail "the example under \"## $section\" does not build as C99 with -pedantic -Werror"
    "$work/host" "$build/vozUzozOra.so.1" || fail "the host of the example under \"## $section\" failed"
}

out=$(example "Status" vozUzozOra_Status.h)
echo "$out"
grep -q '"state":"stopped"' <<<"$out" || fail "the status example printed no status"
echo "the status example builds and runs"

# The check example's file does not exist: it runs through and prints nothing.
example "Checking a configuration file" vozUzozOra_Check.h
echo "the configuration check example builds and runs"
