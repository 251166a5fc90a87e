#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need (only those that
# are missing), then builds the driver and runs every test three times: a
# normal build, an ASan+UBSan build and a TSan build. Then the fuzz stage:
# a clang build of the libFuzzer targets of tests/fuzz, which replays their
# corpora and saved findings and fuzzes each target for a bounded time.
#
#   ./test.sh            all four: normal asan tsan fuzz
#   ./test.sh normal     only the normal build (also: asan, tsan, fuzz)
#   FUZZ_SECONDS=3600 ./test.sh fuzz          a long local run: an hour per target
#   FUZZ_TARGETS="message json" ./test.sh fuzz   only some targets
#   ./test.sh long       the long versions of the fault-injection, soak and
#                        reload tests (an hour or more; not part of the default)
#   SN_SOAK_SECONDS=7200 LONG_BUILD=tsan ./test.sh long   a two-hour soak under TSan
#
# Tests start their own mosquitto broker in private network namespaces, so
# this needs root (as in CI).
set -euo pipefail
cd "$(dirname "$0")"

packages=(cmake g++ make pkg-config libmosquitto-dev libjson-c-dev libgtest-dev libgmock-dev
          libbenchmark-dev mosquitto iproute2 util-linux openssl clang-format clang-14 libclang-rt-14-dev)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
    sudo=""
    [[ $(id -u) -eq 0 ]] || sudo="sudo"
    $sudo apt-get update
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi

jobs=$(nproc)
variants=("${@:-normal asan tsan fuzz}")
read -r -a variants <<<"${variants[*]}"

run_variant() {
    local name=$1 dir=$2 sanitize=$3
    echo "=== ${name} build (${dir}) ==="
    cmake -S . -B "$dir" -DSANITIZE="$sanitize" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$dir" -j "$jobs"
    # The slow label marks the end-to-end heartbeat expiry (over three minutes).
    ctest --test-dir "$dir" --output-on-failure -LE slow -j 1
}

# The fuzz stage. Each target keeps the inputs it finds in build-fuzz/fuzz/corpus/<name>
# (a later run goes on from them) and writes a failing input to
# build-fuzz/fuzz/artifacts/<name>/; its output goes to build-fuzz/fuzz/<name>.log.
run_fuzz() {
    local dir=build-fuzz seconds=${FUZZ_SECONDS:-60} targets failed=()
    read -r -a targets <<<"${FUZZ_TARGETS:-message config json get_set}"
    echo "=== fuzz build (${dir}) ==="
    CC=clang-14 CXX=clang++-14 cmake -S . -B "$dir" -DSN_FUZZ=ON -DSN_BUILD_TESTS=OFF -DSN_BUILD_BENCH=OFF \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$dir" -j "$jobs"
    # Every corpus and saved finding once, as the other builds replay them.
    ctest --test-dir "$dir" --output-on-failure -j 1
    local src=$PWD/tests/fuzz out=$PWD/$dir/fuzz
    for t in "${targets[@]}"; do
        local work=$out/corpus/$t artifacts=$out/artifacts/$t log=$out/$t.log runner=() timeout=10
        mkdir -p "$work" "$artifacts"
        # The loader reads a fixed path: its target runs over a scratch directory.
        [[ $t == config ]] && runner=("$PWD/tests/support/netns_run.sh")
        # A hub set that waited for a device's reply (3 to 4 s) would be a finding.
        [[ $t == get_set ]] && timeout=2
        echo "--- fuzzing ${t} for ${seconds} s (log: ${log}) ---"
        # -close_fd_mask=3: the driver's own lines would fill the log; reports still get through.
        if "${runner[@]}" "$PWD/$dir/tests/fuzz/${t}_fuzzer" -max_total_time="$seconds" -timeout="$timeout" \
            -close_fd_mask=3 -print_final_stats=1 -dict="$src/$t.dict" -artifact_prefix="$artifacts/" \
            "$work" "$src/corpus/$t" "$src/regressions/$t" >"$log" 2>&1; then
            grep -E '^stat::(number_of_executed_units|average_exec_per_sec)' "$log" || true
        else
            tail -n 80 "$log"
            echo "fuzz target ${t} failed; the input is in ${artifacts}/ (keep it in tests/fuzz/regressions/${t}/)" >&2
            failed+=("$t")
        fi
    done
    if ((${#failed[@]})); then
        echo "fuzz findings in: ${failed[*]}" >&2
        return 1
    fi
}

# The long versions: each test labelled "long" runs once more with
# SN_LONG_RUN=1, outside ctest's time limit. Logs go to <build>/long/<name>.log;
# the figures (lines starting "FIGURE ") are printed at the end.
run_long() {
    local dir=build sanitize="" failed=()
    if [[ ${LONG_BUILD:-normal} == tsan ]]; then
        dir=build-tsan sanitize=thread
    fi
    echo "=== long runs (${dir}) ==="
    cmake -S . -B "$dir" -DSANITIZE="$sanitize" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$dir" -j "$jobs"
    mkdir -p "$dir/long"
    local tests
    read -r -a tests <<<"$(ctest --test-dir "$dir" -N -L long | sed -n 's/^ *Test *#[0-9]*: //p' | xargs)"
    for t in "${tests[@]}"; do
        echo "--- ${t} (log: ${dir}/long/${t}.log) ---"
        if ! SN_LONG_RUN=1 tests/support/netns_run.sh "$PWD/$dir/tests/$t" >"$dir/long/$t.log" 2>&1; then
            tail -n 60 "$dir/long/$t.log"
            failed+=("$t")
        fi
        grep -h '^FIGURE ' "$dir/long/$t.log" || true
    done
    if ((${#failed[@]})); then
        echo "long runs failed: ${failed[*]}" >&2
        return 1
    fi
}

for v in "${variants[@]}"; do
    case "$v" in
    normal) run_variant normal build "" ;;
    asan) run_variant "ASan+UBSan" build-asan "address,undefined" ;;
    tsan) run_variant TSan build-tsan "thread" ;;
    fuzz) run_fuzz ;;
    long) run_long ;;
    *) echo "unknown build: $v" >&2; exit 2 ;;
    esac
done
