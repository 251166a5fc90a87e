#!/usr/bin/env bash
# The road of a sensor hub in one command. On a fresh Debian 12 machine it
# installs what is missing, builds the driver and the two tools, and runs, in a
# private network and mount namespace (nothing on the machine is touched):
#   - a mosquitto broker on localhost:1883;
#   - the driver, loaded by the reference host snhost, reading its configuration
#     from /usr/lib/Kestrovia/iotgw, bind-mounted from config/ of this checkout;
#   - "eth0" with the fixed MAC 0a:1b:2c:3d:4e:5f (the gateway's interface ID);
#   - three simulated hubs (senhub-sim), which join, describe themselves and
#     report data; one is renamed through the host and confirms it, one is
#     killed and reported disconnected.
# It ends by itself after about 30 seconds, or on Ctrl-C, and stops every
# process it started.
#
#   ./demo.sh [--seconds N] [--no-install] [--no-build] [--build-dir DIR]
#
# Needs root for apt-get and the namespaces (it re-runs itself with sudo).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# The script re-runs itself (under sudo, then inside the namespaces) by its
# full path and through bash, so it works however it was started: ./demo.sh,
# bash demo.sh, from another directory, or without its executable bit.
self="$here/$(basename "${BASH_SOURCE[0]}")"
shell=${BASH:-bash}
seconds=30
install=1
build=1
build_dir="$here/build-demo"
inside=0
args=("$@")

usage() {
    sed -n '2,19p' "$self" | sed 's/^# \{0,1\}//'
}

while (($#)); do
    case "$1" in
    --seconds)
        [[ $# -ge 2 && "$2" =~ ^[0-9]+$ && "$2" -ge 10 ]] || { echo "demo: --seconds needs a number >= 10" >&2; exit 2; }
        seconds=$2
        shift 2
        ;;
    --no-install) install=0; shift ;;
    --no-build) build=0; shift ;;
    --build-dir)
        [[ $# -ge 2 ]] || { echo "demo: --build-dir needs a directory" >&2; exit 2; }
        build_dir=$(mkdir -p "$2" && cd "$2" && pwd)
        shift 2
        ;;
    --inside) inside=1; shift ;;
    -h | --help) usage; exit 0 ;;
    *) echo "demo: unknown option $1" >&2; usage >&2; exit 2 ;;
    esac
done

say() { printf 'demo | %s\n' "$*"; }

if ((!inside)); then
    if [[ $(id -u) -ne 0 ]]; then
        command -v sudo >/dev/null || { echo "demo: run as root (apt-get and namespaces need it)" >&2; exit 1; }
        exec sudo "$shell" "$self" "${args[@]}"
    fi

    if ((install)); then
        packages=(cmake g++ make pkg-config libmosquitto-dev libjson-c-dev libssl-dev mosquitto iproute2 util-linux)
        missing=()
        for p in "${packages[@]}"; do
            dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
        done
        if ((${#missing[@]})); then
            say "installing ${missing[*]}"
            apt-get update
            DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
        fi
    fi

    if ((build)); then
        say "building in $build_dir"
        if [[ ! -f "$build_dir/CMakeCache.txt" ]]; then
            # A fresh build directory: the demo needs neither the tests nor the benchmarks.
            cmake -S "$here" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DSN_BUILD_TESTS=OFF -DSN_BUILD_BENCH=OFF \
                >/dev/null
        fi
        cmake --build "$build_dir" --target vozUzozOra snhost senhub-sim -j "$(nproc)" >/dev/null
    fi
    for f in vozUzozOra.so.1 tools/snhost tools/senhub-sim; do
        [[ -e "$build_dir/$f" ]] || { echo "demo: $build_dir/$f is missing (build first)" >&2; exit 1; }
    done

    # The mount point of the driver's configuration directory must exist; everything else stays private.
    mkdir -p /usr/lib/Kestrovia/iotgw
    exec unshare --net --mount --propagation private "$shell" "$self" --inside --seconds "$seconds" \
        --build-dir "$build_dir"
fi

# ---- inside the private namespaces ----
work=$(mktemp -d /tmp/sn-demo.XXXXXX)
pids=()
names=()
cleaned=0

start() { # start <name> <command...>: runs in the background, remembered for the clean-up
    local name=$1
    shift
    # An explicit stdin: a background job would otherwise read from /dev/null.
    "$@" <&0 &
    pids+=($!)
    names+=("$name")
}

cleanup() {
    ((cleaned)) && return
    cleaned=1
    exec 3>&-
    local i stopped=()
    for i in "${!pids[@]}"; do
        if kill -0 "${pids[$i]}" 2>/dev/null; then
            kill -INT "${pids[$i]}" 2>/dev/null || true
        fi
    done
    for i in "${!pids[@]}"; do
        local pid=${pids[$i]} n=0
        while kill -0 "$pid" 2>/dev/null && ((n < 50)); do
            sleep 0.1
            n=$((n + 1))
        done
        kill -KILL "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
        stopped+=("${names[$i]} (pid $pid)")
    done
    umount /usr/lib/Kestrovia/iotgw 2>/dev/null || true
    rm -rf "$work"
    say "stopped: ${stopped[*]}"
}
trap cleanup EXIT
trap 'say "interrupted"; exit 130' INT TERM

ip link set lo up
ip link add eth0 type veth peer name eth0peer
ip link set eth0 address 0a:1b:2c:3d:4e:5f
ip link set eth0 up
ip link set eth0peer up

if [[ -f "$here/config/mqtt_sub.conf" ]]; then
    mount --bind "$here/config" /usr/lib/Kestrovia/iotgw
    mount -o remount,bind,ro /usr/lib/Kestrovia/iotgw
    say "driver configuration: $here/config/mqtt_sub.conf (as /usr/lib/Kestrovia/iotgw/mqtt_sub.conf)"
else
    mkdir -p "$work/config"
    printf '%s\n' "-h localhost" "-t /vormex/admin/+/notify" "-t /vormex/admin/+/agentinfoack" \
        "-t /vormex/admin/+/agentactionreq" "-t /vormex/admin/+/deviceinfo" "-t /vormex/admin/+/willmessage" \
        >"$work/config/mqtt_sub.conf"
    mount --bind "$work/config" /usr/lib/Kestrovia/iotgw
    say "driver configuration: a generated equivalent of the sample (config/mqtt_sub.conf is missing)"
fi

mosquitto_bin=$(command -v mosquitto || echo /usr/sbin/mosquitto)
# The two settings docs/deployment.md ("Broker settings") recommends: a hub's reply to the rename is sent at
# once, and a client that falls behind has 100,000 messages kept for it instead of 1000.
printf '%s\n' "persistence false" "listener 1883" "allow_anonymous true" "set_tcp_nodelay true" \
    "max_queued_messages 100000" >"$work/mosquitto.conf"
start mosquitto "$mosquitto_bin" -c "$work/mosquitto.conf" </dev/null 2>"$work/mosquitto.log"
for _ in $(seq 50); do
    (exec 3<>/dev/tcp/127.0.0.1/1883) 2>/dev/null && break
    sleep 0.1
done
(exec 3<>/dev/tcp/127.0.0.1/1883) 2>/dev/null || { say "the broker did not start:"; cat "$work/mosquitto.log"; exit 1; }
say "broker listening on localhost:1883; eth0 is 0a:1b:2c:3d:4e:5f, so the interface is 00000a1b2c3d4e5f"

# The host reads its commands from a pipe that this script writes to. Only snhost's own lines are shown;
# the driver's diagnostics (same standard output) go to the full log.
mkfifo "$work/host.in"
# Opened read-write first, so that neither side's open waits for the other.
exec 3<>"$work/host.in"
start snhost "$build_dir/tools/snhost" --lib "$build_dir/vozUzozOra.so.1" --seconds "$seconds" \
    <"$work/host.in" > >(tee "$work/snhost.log" |
        grep --line-buffered -E '^(\[ *[0-9]+\.[0-9]{3}\]|           |> |snhost:)' | sed -u 's/^/host | /') 2>&1
host_pid=${pids[-1]}
t0=$SECONDS

at() { # at <second>: sleeps until that second of the run; the demo fails if the host ends before
    while ((SECONDS - t0 < $1)); do
        if ! kill -0 "$host_pid" 2>/dev/null; then
            say "snhost ended early; its full output:"
            cat "$work/snhost.log"
            exit 1
        fi
        sleep 0.2
    done
}
host_cmd() {
    say "host command: $*"
    echo "$*" >&3
}

interval=$((seconds / 6 > 2 ? seconds / 6 : 2))
at 1
say "starting three hubs: 00170a1b2c3d4e01 and 00170a1b2c3d4e02 in one simulator, 00170a1b2c3d4e03 in another"
start hubs-1-2 "$build_dir/tools/senhub-sim" --hubs 2 --mac-base 0a1b2c3d4e01 --interval $((interval * 1000)) \
    --quiet-data </dev/null > >(sed -u 's/^/hubs | /') 2>&1
start hub-3 "$build_dir/tools/senhub-sim" --hubs 1 --mac-base 0a1b2c3d4e03 --interval $((interval * 1000)) \
    --quiet-data </dev/null > >(sed -u 's/^/hubs | /') 2>&1
hub3_pid=${pids[-1]}

t_set=$((seconds * 35 / 100 > 5 ? seconds * 35 / 100 : 5))
at "$t_set"
host_cmd hubs
host_cmd set 00170a1b2c3d4e01 Info Name kitchen
host_cmd get 00170a1b2c3d4e01 Info Name

t_kill=$((seconds * 6 / 10 > t_set + 3 ? seconds * 6 / 10 : t_set + 3))
at "$t_kill"
say "killing hub 00170a1b2c3d4e03 (its connection drops without a goodbye; the broker sends its will)"
kill -TERM "$hub3_pid" 2>/dev/null || true
at $((t_kill + 2))
host_cmd hubs

# snhost ends by itself after --seconds.
if wait "$host_pid"; then
    say "the host has stopped the driver after $seconds s"
else
    say "snhost failed"
    exit 1
fi
