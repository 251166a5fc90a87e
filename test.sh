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
#   ./test.sh long       the long versions of the fault-injection, soak, reload,
#                        broker-cluster and partition tests (hours; not part of the default)
#   SN_SOAK_SECONDS=7200 LONG_BUILD=tsan ./test.sh long   a two-hour soak under TSan
#   TEST_JOBS=1 ./test.sh    the tests one at a time (default: TEST_JOBS=4 at once;
#                            tests whose time windows a busy machine would upset
#                            have the ctest property RUN_SERIAL and run alone)
#   FUZZ_JOBS=1 ./test.sh fuzz   one fuzz target at a time (default: two at once)
#
# At the end it prints the wall time of each stage's build and tests.
#
# Tests start their own mosquitto broker in private network namespaces, so
# this needs root (as in CI).
set -euo pipefail
cd "$(dirname "$0")"

packages=(cmake g++ make pkg-config libmosquitto-dev libjson-c-dev libssl-dev libgtest-dev libgmock-dev gdb
          libbenchmark-dev mosquitto iproute2 util-linux openssl clang-format clang-14 libclang-rt-14-dev
          rabbitmq-server nftables)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
    sudo=""
    [[ $(id -u) -eq 0 ]] || sudo="sudo"
    # The cluster tests start their own broker nodes in their namespaces; the
    # package's service (and the epmd it brings up) must not run on the host.
    # A policy-rc.d answering 101 ("action forbidden") keeps invoke-rc.d from
    # starting any service during the install; one that was there before is
    # put back afterwards, ours is removed.
    policy=/usr/sbin/policy-rc.d policy_saved=""
    if $sudo test -e "$policy"; then
        policy_saved=$(mktemp)
        $sudo cp -p "$policy" "$policy_saved"
    fi
    restore_policy() {
        if [[ -n $policy_saved ]]; then
            $sudo cp -p "$policy_saved" "$policy"
            rm -f "$policy_saved"
        else
            $sudo rm -f "$policy"
        fi
    }
    trap restore_policy EXIT
    printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
    $sudo chmod 755 "$policy"
    epmd_before=$(pgrep -x epmd | xargs) || true
    $sudo apt-get update
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
    restore_policy
    trap - EXIT
    # Whatever the install started after all (a node by its PID file, an epmd
    # that was not there before) is stopped again.
    if $sudo test -s /run/rabbitmq/pid; then
        $sudo kill "$($sudo cat /run/rabbitmq/pid)" 2>/dev/null || true
    fi
    for pid in $(pgrep -x epmd); do
        [[ " $epmd_before " == *" $pid "* ]] || $sudo kill "$pid" 2>/dev/null || true
    done
fi

jobs=$(nproc)
# Every test runs in namespaces of its own, so tests run side by side; most
# of their time is spent waiting for brokers, devices and timeouts.
test_jobs=${TEST_JOBS:-4}

# Wall time of each stage's build and tests, printed at the end (also when a stage fails).
timings=()
started=0
stage_start() { started=$SECONDS; }
stage_done() { # stage_done <stage> <part>
    timings+=("$(printf '%-12s %-6s %4d:%02d' "$1" "$2" $(((SECONDS - started) / 60)) $(((SECONDS - started) % 60)))")
}
print_timings() {
    ((${#timings[@]})) || return 0
    echo "=== wall time per stage ==="
    printf '%-12s %-6s %7s\n' stage part "min:s"
    printf '%s\n' "${timings[@]}"
    printf '%-12s %-6s %4d:%02d\n' total "" $((SECONDS / 60)) $((SECONDS % 60))
}
trap print_timings EXIT
variants=("${@:-normal asan tsan fuzz}")
read -r -a variants <<<"${variants[*]}"

run_variant() {
    local name=$1 dir=$2 sanitize=$3 bench=ON
    # No test runs the benchmarks: the sanitizer builds leave them out.
    [[ -n $sanitize ]] && bench=OFF
    echo "=== ${name} build (${dir}) ==="
    stage_start
    # The tests are asked for whatever an earlier configure of the tree left in its cache (the README's
    # "driver and tools alone" build turns them off).
    cmake -S . -B "$dir" -DSANITIZE="$sanitize" -DSN_BUILD_TESTS=ON -DSN_BUILD_BENCH="$bench" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$dir" -j "$jobs"
    stage_done "$name" build
    # The slow label marks the end-to-end heartbeat expiry (over three minutes) and the partition
    # test on the broker cluster, which ./test.sh long runs.
    stage_start
    local rc=0
    # A stage that finds no test fails: a green run must have run the tests.
    ctest --test-dir "$dir" --output-on-failure --no-tests=error -LE slow -j "$test_jobs" || rc=$?
    stage_done "$name" tests
    return "$rc"
}

# The fuzz stage. Each target keeps the inputs it finds in build-fuzz/fuzz/corpus/<name>
# (a later run goes on from them) and writes a failing input to
# build-fuzz/fuzz/artifacts/<name>/; its output goes to build-fuzz/fuzz/<name>.log.
run_fuzz() {
    local dir=build-fuzz seconds=${FUZZ_SECONDS:-60} fuzz_jobs=${FUZZ_JOBS:-2} targets failed=()
    read -r -a targets <<<"${FUZZ_TARGETS:-message config json get_set}"
    echo "=== fuzz build (${dir}) ==="
    stage_start
    CC=clang-14 CXX=clang++-14 cmake -S . -B "$dir" -DSN_FUZZ=ON -DSN_BUILD_TESTS=OFF -DSN_BUILD_BENCH=OFF \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$dir" -j "$jobs"
    stage_done fuzz build
    # Every corpus and saved finding once, as the other builds replay them.
    stage_start
    local rc=0
    ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$test_jobs" || rc=$?
    stage_done fuzz replay
    ((rc == 0)) || return "$rc"
    # The targets run FUZZ_JOBS at a time (one core each), each for its full time.
    stage_start
    local src=$PWD/tests/fuzz out=$PWD/$dir/fuzz
    local -A pids=()
    fuzz_one() { # fuzz_one <target>: one target, its output in its log; fails on a finding
        local t=$1 work=$out/corpus/$1 artifacts=$out/artifacts/$1 log=$out/$1.log runner=() timeout=10
        mkdir -p "$work" "$artifacts"
        # The loader reads a fixed path: its target runs over a scratch directory.
        [[ $t == config ]] && runner=("$PWD/tests/support/netns_run.sh")
        # A hub set that waited for a device's reply (3 to 4 s) would be a finding.
        [[ $t == get_set ]] && timeout=2
        # -close_fd_mask=3: the driver's own lines would fill the log; reports still get through.
        "${runner[@]}" "$PWD/$dir/tests/fuzz/${t}_fuzzer" -max_total_time="$seconds" -timeout="$timeout" \
            -close_fd_mask=3 -print_final_stats=1 -dict="$src/$t.dict" -artifact_prefix="$artifacts/" \
            "$work" "$src/corpus/$t" "$src/regressions/$t" >"$log" 2>&1
    }
    fuzz_report() { # fuzz_report <target> <exit status>
        local t=$1 log=$out/$1.log
        echo "--- fuzzed ${t} for ${seconds} s (log: ${log}) ---"
        if (($2 == 0)); then
            grep -E '^stat::(number_of_executed_units|average_exec_per_sec)' "$log" || true
        else
            tail -n 80 "$log"
            echo "fuzz target ${t} failed; the input is in ${out}/artifacts/${t}/ (keep it in tests/fuzz/regressions/${t}/)" >&2
            failed+=("$t")
        fi
    }
    fuzz_wait() { # waits for the oldest running target and reports it
        local t=$1 rc=0
        wait "${pids[$t]}" || rc=$?
        unset "pids[$t]"
        fuzz_report "$t" "$rc"
    }
    local running=()
    for t in "${targets[@]}"; do
        if ((${#running[@]} >= fuzz_jobs)); then
            fuzz_wait "${running[0]}"
            running=("${running[@]:1}")
        fi
        echo "--- fuzzing ${t} for ${seconds} s ---"
        fuzz_one "$t" &
        pids[$t]=$!
        running+=("$t")
    done
    for t in "${running[@]}"; do
        fuzz_wait "$t"
    done
    stage_done fuzz fuzz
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
    stage_start
    cmake -S . -B "$dir" -DSANITIZE="$sanitize" -DSN_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$dir" -j "$jobs"
    stage_done long build
    stage_start
    mkdir -p "$dir/long"
    local tests
    # A program split into shards for ctest ("<name>.shard<i>") runs whole here.
    read -r -a tests <<<"$(ctest --test-dir "$dir" -N -L long | sed -n 's/^ *Test *#[0-9]*: //p' |
        sed 's/\.shard[0-9]*$//' | awk '!seen[$0]++' | xargs)"
    for t in "${tests[@]}"; do
        echo "--- ${t} (log: ${dir}/long/${t}.log) ---"
        if ! SN_LONG_RUN=1 tests/support/netns_run.sh "$PWD/$dir/tests/$t" >"$dir/long/$t.log" 2>&1; then
            tail -n 60 "$dir/long/$t.log"
            failed+=("$t")
        fi
        grep -h '^FIGURE ' "$dir/long/$t.log" || true
    done
    stage_done long tests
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
