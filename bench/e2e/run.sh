#!/usr/bin/env bash
# End-to-end benchmark of the driver on a real broker, against bare MQTT
# clients doing the same work through the same broker in the same run.
#
# Everything runs in a private network and mount namespace
# (tests/support/netns_run.sh): a mosquitto on 127.0.0.1:1883 that only this
# run sees, and a scratch directory over the driver's configuration directory.
# Each row is measured --reps times (default 3) for the driver and for the bare
# client, alternately, and reported as medians with the ratio driver/bare;
# the machine is shared and noisy, so single runs mean little.
#
# The host program (e2e_host) sends the driver's standard output to
# /dev/null, and mqtt_sub.conf sets "--log-level quiet": the driver prints
# several lines per message otherwise, and the rows would measure the
# terminal.
#
# It reports; it asserts nothing. A row that fails shows "nan".
#
# usage: bench/e2e/run.sh [--build-dir DIR] [--csv PATH] [--reps N] [--rows LIST]
#                         [--no-build] [--plot] [--broker-nodelay]
#                         [--broker-recommended] [--hub-counts LIST]
#                         [--hub-messages N] [--hub-rate R]
#   --rows LIST  a comma-separated subset of: flood,set,setflood,silent,storm,loss,qos1,memory,
#                setmemory,hubs (the default: all of these), and storm100k
#                (100,000 hubs joining; several minutes a repetition, so only
#                when asked for), and failover (a three-node broker cluster of
#                rabbitmq-server, started once per run, about half a minute,
#                and a restart of a node after every repetition and side: 3 to
#                4 minutes at --reps 3, so only when asked for; the cut case
#                needs nft, from the nftables package)
#   --hub-counts LIST  the hub counts of the hubs rows (default 10,1000,10000;
#                100000 adds several minutes of joins a repetition)
#   --hub-messages N  data messages of the hubs rows after the first of each
#                hub (default 100000)
#   --hub-rate R  their pace in messages a second (default 10000; 0: as fast
#                as one connection publishes them)
#   --broker-nodelay  the broker with "set_tcp_nodelay true": by default its
#                small writes wait for the peer's ACK (Nagle), which puts the
#                delayed ACK, tens of milliseconds, on a bare client's reply
#                that shares a connection with a data flood (the driver
#                acknowledges at once; BENCHMARKS.md, "Set under flood")
#   --broker-recommended  the broker with the settings of the sample
#                config/mosquitto.conf (set_tcp_nodelay, max_queued_messages)
#   --plot       also runs build-dir/bench/registry_bench (JSON) and draws
#                bench/e2e/results.png with bench/e2e/plot.py; installs
#                python3-matplotlib with apt-get when it is missing
# Needs root (namespaces), mosquitto, and the build (done here unless --no-build);
# the failover rows also rabbitmq-server.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
build="$root/build-e2e"
csv="$here/results.csv"
reps=3
rows="flood,set,setflood,silent,storm,loss,qos1,memory,setmemory,hubs"
hub_counts="10,1000,10000"
hub_messages=100000
hub_rate=10000
do_build=1
plot=0
nodelay=0
recommended=0
while (($#)); do
    case $1 in
    --build-dir) build=$(realpath -m "$2"); shift 2 ;;
    --csv) csv=$(realpath -m "$2"); shift 2 ;;
    --reps) reps=$2; shift 2 ;;
    --rows) rows=$2; shift 2 ;;
    --no-build) do_build=0; shift ;;
    --plot) plot=1; shift ;;
    --broker-nodelay) nodelay=1; shift ;;
    --broker-recommended) recommended=1; shift ;;
    --hub-counts) hub_counts=$2; shift 2 ;;
    --hub-messages) hub_messages=$2; shift 2 ;;
    --hub-rate) hub_rate=$2; shift 2 ;;
    -h | --help) sed -n '2,48p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "run.sh: unknown option $1" >&2; exit 2 ;;
    esac
done

# ---------------------------------------------------------------- outside
if [[ "${SN_IN_NETNS:-}" != 1 ]]; then
    if ((EUID != 0)); then
        echo "run.sh: needs root for the network namespace" >&2
        exit 1
    fi
    command -v mosquitto >/dev/null || [[ -x /usr/sbin/mosquitto ]] || {
        echo "run.sh: mosquitto is not installed (apt-get install mosquitto)" >&2
        exit 1
    }
    if ((do_build)); then
        [[ -f "$build/CMakeCache.txt" ]] || cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
        # Only what the benchmark needs: the machine is shared.
        targets=(--target vozUzozOra e2e_host e2e_peer)
        ((plot)) && targets+=(registry_bench)
        [[ ",$rows," == *",failover,"* ]] && targets+=(e2e_failover)
        cmake --build "$build" -j2 "${targets[@]}" >/dev/null
    fi
    if [[ ",$rows," == *",failover,"* && ! -x /usr/lib/rabbitmq/bin/rabbitmq-server ]]; then
        echo "run.sh: the failover rows need rabbitmq-server (apt-get install rabbitmq-server)" >&2
        exit 1
    fi
    # Pass the resolved settings on; the namespace re-runs this script.
    args=(--build-dir "$build" --csv "$csv" --reps "$reps" --rows "$rows" --no-build
        --hub-counts "$hub_counts" --hub-messages "$hub_messages" --hub-rate "$hub_rate")
    ((nodelay)) && args+=(--broker-nodelay)
    ((recommended)) && args+=(--broker-recommended)
    status=0
    "$root/tests/support/netns_run.sh" "$here/$(basename "$0")" "${args[@]}" || status=$?
    if ((plot)) && ((status == 0)); then
        json="${csv%.csv}-registry.json"
        # The registry rows the plot needs, each at 10 ... 10,000 hubs.
        "$build/bench/registry_bench" --benchmark_filter='BM_DataMessage|BM_RegisterOneMoreHub' \
            --benchmark_format=json --benchmark_min_time=0.2 >"$json"
        # The Debian package serves the system's interpreter, not one that a
        # version manager may put first on PATH.
        py=python3
        [[ -x /usr/bin/python3 ]] && py=/usr/bin/python3
        if ! "$py" -c "import matplotlib" 2>/dev/null; then
            echo "installing python3-matplotlib (apt-get) for the plot"
            apt-get install -y -q python3-matplotlib >/dev/null
        fi
        # The hubs panel when the run measured the hubs rows.
        hubs_arg=()
        grep -q '^hubs_' "$csv" && hubs_arg=(--hubs-csv "$csv")
        "$py" "$here/plot.py" --csv "$csv" --bench-json "$json" "${hubs_arg[@]}" --out "${csv%.csv}.png"
    fi
    exit "$status"
fi

# ---------------------------------------------------------------- inside
work=$SN_WORK_DIR
host_bin="$build/bench/e2e_host"
peer_bin="$build/bench/e2e_peer"
lib="$build/vozUzozOra.so.1"
for f in "$host_bin" "$peer_bin" "$lib"; do
    [[ -e "$f" ]] || { echo "run.sh: $f is missing (build first)" >&2; exit 1; }
done

pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${pids[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# start <name> <command...>: in the background, output in $work/<name>.out and .err
start() {
    local name=$1
    shift
    "$@" >"$work/$name.out" 2>"$work/$name.err" </dev/null &
    pids+=($!)
    last_pid=$!
}

# stop <pid>: asks a program started here to end and waits for it. It is
# then forgotten, so that the clean-up never signals a reused process ID.
stop() {
    kill -TERM "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
    local keep=() pid
    for pid in "${pids[@]}"; do
        [[ $pid == "$1" ]] || keep+=("$pid")
    done
    pids=("${keep[@]}")
}

# finish <pid> <seconds>: waits for a program to end by itself, stops it after that.
finish() {
    local pid=$1 limit=$2 waited=0
    while kill -0 "$pid" 2>/dev/null && ((waited < limit * 10)); do
        sleep 0.1
        waited=$((waited + 1))
    done
    stop "$pid"
}

# wait_line <name> <pattern> <seconds>: until the program's output has the line.
wait_line() {
    local file="$work/$1.out" limit=$(($3 * 10)) waited=0
    until grep -q -- "$2" "$file" 2>/dev/null; do
        if ((waited >= limit)); then
            echo "  ($1 never printed '$2'; stderr: $(tail -c 300 "$work/$1.err" 2>/dev/null))" >&2
            return 1
        fi
        sleep 0.1
        waited=$((waited + 1))
    done
}

# kv <name> <key>: a value from the program's key=value lines, "nan" if absent.
kv() {
    local v
    v=$(grep -o -- "\b$2=[^ ]*" "$work/$1.out" 2>/dev/null | tail -n1 | cut -d= -f2-)
    echo "${v:-nan}"
}

# The driver's configuration: QoS of its subscriptions and commands, quiet output.
# write_conf <qos> [<hub limit>]: the limit only for rows beyond the default's 65536 hubs.
write_conf() {
    cat >"$SN_CONFIG_DIR/mqtt_sub.conf" <<EOF
-h 127.0.0.1
-p 1883
-q $1
--log-level quiet
--color never
-R${2:+
--max-hubs $2}
-t /vormex/admin/+/notify
-t /vormex/admin/+/agentinfoack
-t /vormex/admin/+/agentactionreq
-t /vormex/admin/+/deviceinfo
-t /vormex/admin/+/willmessage
EOF
}

# --------------------------------------------------------------- the broker
# Its defaults otherwise: the per-client queue of 1000 messages is part of
# what the loss rows show.
mosquitto_bin=$(command -v mosquitto || echo /usr/sbin/mosquitto)
printf '%s\n' "persistence false" "listener 1883 127.0.0.1" "allow_anonymous true" \
    "log_dest stderr" >"$work/mosquitto.conf"
((nodelay)) && echo "set_tcp_nodelay true" >>"$work/mosquitto.conf"
if ((recommended)); then
    grep -E '^(set_tcp_nodelay|max_queued_messages) ' "$root/config/mosquitto.conf" >>"$work/mosquitto.conf"
fi
start mosquitto "$mosquitto_bin" -c "$work/mosquitto.conf"
for _ in $(seq 50); do
    (exec 3<>/dev/tcp/127.0.0.1/1883) 2>/dev/null && break
    sleep 0.1
done
(exec 3<>/dev/tcp/127.0.0.1/1883) 2>/dev/null || { echo "run.sh: the broker did not start" >&2; exit 1; }

mkdir -p "$(dirname "$csv")"
echo "row,metric,side,rep,value" >"$csv"
record() { # record <row> <metric> <side> <rep> <value>
    echo "$1,$2,$3,$4,$5" >>"$csv"
}

# rate <events> <first_ns> <last_ns>: messages per second between the first and the last.
rate() {
    awk -v n="$1" -v a="$2" -v b="$3" 'BEGIN {
        if (n == "nan" || n < 2 || b <= a) print "nan"; else printf "%.0f\n", (n - 1) / ((b - a) / 1e9) }'
}
# span_s <from_ns> <to_ns>
span_s() {
    awk -v a="$1" -v b="$2" 'BEGIN { if (a == "nan" || b == "nan" || b == 0 || b < a) print "nan"; else printf "%.3f\n", (b - a) / 1e9 }'
}
median() { # median <values...>: ignores nan
    printf '%s\n' "$@" | grep -v '^nan$' | sort -g | awk '{ v[NR] = $1 } END {
        if (NR == 0) print "nan"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

table=()
# row <name> <unit> <driver values> / <bare values>: prints the ROW line, keeps the table line.
row() {
    local name=$1 unit=$2
    shift 2
    local d=() b=() side=d v
    for v in "$@"; do
        if [[ $v == / ]]; then side=b; continue; fi
        if [[ $side == d ]]; then d+=("$v"); else b+=("$v"); fi
    done
    local dm bm ratio
    dm=$(median "${d[@]}")
    bm=$( ((${#b[@]})) && median "${b[@]}" || echo nan)
    ratio=$(awk -v a="$dm" -v b="$bm" 'BEGIN { if (a == "nan" || b == "nan" || b == 0) print "n/a"; else printf "%.2f\n", a / b }')
    echo "ROW $name driver=$dm bare=$bm ratio=$ratio"
    record "$name" "$unit" driver median "$dm"
    record "$name" "$unit" bare median "$bm"
    table+=("$(printf '%-36s %14s %14s %8s  %s' "$name" "$dm" "$bm" "$ratio" "$unit")")
}

# Hubs of the set rows: one answers, one never does.
answering_mac=0c1d00000001
silent_mac=0c1d000000ff
answering_hub=0017$answering_mac
silent_hub=0017$silent_mac

# ------------------------------------------------------------- flood rows
# flood_driver <name> <messages> <qos>: the driver's host counts its 2002 reports.
flood_driver() {
    write_conf "$3"
    start host "$host_bin" --lib "$lib" count --idle-ms 2000 --timeout-s 120
    local host=$last_pid
    wait_line host READY 30 || { stop "$host"; return 0; }
    start flood "$peer_bin" flood --hubs 5 --messages "$2" --qos "$3" --join
    local flood=$last_pid
    finish "$host" 180
    finish "$flood" 60
    cp "$work/host.out" "$work/$1-driver-$rep.out"
}
# flood_bare <name> <messages> <qos>: a bare subscriber on the data topics.
flood_bare() {
    start sub "$peer_bin" sub --topic '/vormex/admin/+/deviceinfo' --qos "$3" --idle-ms 2000 --timeout-s 120
    local sub=$last_pid
    wait_line sub READY 30 || { stop "$sub"; return 0; }
    start flood "$peer_bin" flood --hubs 5 --messages "$2" --qos "$3"
    local flood=$last_pid
    finish "$sub" 180
    finish "$flood" 60
    cp "$work/sub.out" "$work/$1-bare-$rep.out"
}

# run_flood <name> <messages> <qos>: fills d_rate, b_rate, d_got, b_got.
run_flood() {
    d_rate=() b_rate=() d_got=() b_got=()
    local r
    for ((rep = 1; rep <= reps; rep++)); do
        : >"$work/host.out"
        flood_driver "$@"
        r=$(rate "$(kv host events)" "$(kv host first_ns)" "$(kv host last_ns)")
        d_rate+=("$r"); d_got+=("$(kv host events)")
        record "$1" msgs_per_s driver "$rep" "$r"
        record "$1" arrived driver "$rep" "$(kv host events)"
        : >"$work/sub.out"
        flood_bare "$@"
        r=$(rate "$(kv sub events)" "$(kv sub first_ns)" "$(kv sub last_ns)")
        b_rate+=("$r"); b_got+=("$(kv sub events)")
        record "$1" msgs_per_s bare "$rep" "$r"
        record "$1" arrived bare "$rep" "$(kv sub events)"
        echo "  $1 rep $rep: driver ${d_rate[-1]} msg/s (${d_got[-1]} arrived), bare ${b_rate[-1]} msg/s (${b_got[-1]} arrived)"
    done
}

# -------------------------------------------------------------- set rows
# set_driver <extra host options...>: device joined, host times its sets.
# With SETFLOOD=1 a 10,000 msg/s data flood runs while the sets are timed.
set_driver() {
    write_conf 0
    rm -f "$work/go"
    start host "$host_bin" --lib "$lib" set --hub "$answering_hub" --go-file "$work/go" "$@"
    local host=$last_pid
    wait_line host READY 30 || { stop "$host"; return 0; }
    local device_args=(device --mac "$answering_mac" --join)
    [[ " $* " == *" --silent "* ]] && device_args+=(--silent-mac "$silent_mac")
    start device "$peer_bin" "${device_args[@]}"
    local device=$last_pid flood=''
    if wait_line host REGISTERED 40; then
        if ((${SETFLOOD:-0})); then
            start flood "$peer_bin" flood --hubs 5 --messages 0 --rate 10000 --join
            flood=$last_pid
            wait_line flood FLOODING 30 || true
            sleep 1 # let the flood reach its pace
        fi
        touch "$work/go"
        finish "$host" 120
    else
        stop "$host"
    fi
    [[ -n $flood ]] && stop "$flood"
    stop "$device"
}
# set_bare <count>: the same device, the bare request/reply client.
set_bare() {
    start device "$peer_bin" device --mac "$answering_mac"
    local device=$last_pid flood='' rtt_args=()
    wait_line device JOINED 20 || { stop "$device"; return 0; }
    if ((${SETFLOOD:-0})); then
        # The driver's connection carries the flood besides the replies: the
        # bare client's then does too.
        rtt_args=(--with-data)
        start flood "$peer_bin" flood --hubs 5 --messages 0 --rate 10000
        flood=$last_pid
        wait_line flood FLOODING 30 || true
        sleep 1
    fi
    "$peer_bin" rtt --hub "$answering_hub" --count "$1" "${rtt_args[@]}" >"$work/rtt.out" 2>"$work/rtt.err" || true
    [[ -n $flood ]] && stop "$flood"
    stop "$device"
}

# run_set <name> <sets>: fills d_p50, d_p99, b_p50, b_p99. With SETFLOOD=1
# also i_p50, i_p99: the bare round trips without the flood (the physical
# limit of the sets under flood), measured in the same repetition.
run_set() {
    d_p50=() d_p99=() b_p50=() b_p99=() i_p50=() i_p99=()
    local name=$1 sets=$2 idle_note=''
    for ((rep = 1; rep <= reps; rep++)); do
        : >"$work/host.out"
        set_driver --sets "$sets"
        d_p50+=("$(kv host p50_us)"); d_p99+=("$(kv host p99_us)")
        record "$name" p50_us driver "$rep" "${d_p50[-1]}"
        record "$name" p99_us driver "$rep" "${d_p99[-1]}"
        : >"$work/rtt.out"
        set_bare "$sets"
        b_p50+=("$(kv rtt p50_us)"); b_p99+=("$(kv rtt p99_us)")
        record "$name" p50_us bare "$rep" "${b_p50[-1]}"
        record "$name" p99_us bare "$rep" "${b_p99[-1]}"
        local bare_note
        bare_note="failed $(kv rtt failed), $(kv rtt data_events) data messages"
        if ((${SETFLOOD:-0})); then
            : >"$work/rtt.out"
            SETFLOOD=0 set_bare "$sets"
            i_p50+=("$(kv rtt p50_us)"); i_p99+=("$(kv rtt p99_us)")
            record "$name" p50_us bare_idle "$rep" "${i_p50[-1]}"
            record "$name" p99_us bare_idle "$rep" "${i_p99[-1]}"
            idle_note="; bare without the flood p50 ${i_p50[-1]} us p99 ${i_p99[-1]} us (failed $(kv rtt failed))"
        fi
        echo "  $name rep $rep: driver p50 ${d_p50[-1]} us p99 ${d_p99[-1]} us (failed $(kv host failed)," \
            "$(kv host data_events) data reports); bare p50 ${b_p50[-1]} us p99 ${b_p99[-1]} us" \
            "($bare_note)$idle_note"
    done
}

wants() { [[ ",$rows," == *",$1,"* ]]; }

echo "end-to-end benchmark: $reps repetitions per row, driver $lib"
echo "driver output: host stdout to /dev/null, mqtt_sub.conf --log-level quiet"
echo "broker: mosquitto defaults on 127.0.0.1:1883$( ((nodelay)) && echo ", set_tcp_nodelay true")$( ((recommended)) &&
    grep -E '^(set_tcp_nodelay|max_queued_messages) ' "$root/config/mosquitto.conf" | paste -sd, | sed 's/^/, /')"
started=$SECONDS

if wants flood; then
    echo "flood: 20,000 data messages from 5 hubs, QoS 0"
    run_flood flood 20000 0
    row flood_msgs_per_s msgs_per_s "${d_rate[@]}" / "${b_rate[@]}"
    row flood_arrived_of_20000 arrived "${d_got[@]}" / "${b_got[@]}"
fi

idle_p50=()
if wants set || wants silent; then
    echo "set: hub set round trips, idle, device answering at once (200 sets)"
    run_set set 200
    idle_p50=("${d_p50[@]}")
    row set_idle_p50_us us "${d_p50[@]}" / "${b_p50[@]}"
    row set_idle_p99_us us "${d_p99[@]}" / "${b_p99[@]}"
fi

if wants setflood; then
    echo "setflood: set round trips while 10,000 data msgs/s arrive (100 sets)"
    SETFLOOD=1 run_set setflood 100
    row set_flood_p50_us us "${d_p50[@]}" / "${b_p50[@]}"
    row set_flood_p99_us us "${d_p99[@]}" / "${b_p99[@]}"
    # Against the physical limit: the bare round trip on a connection without the flood.
    row set_flood_vs_bare_idle_p50_us "us (bare = bare without the flood)" "${d_p50[@]}" / "${i_p50[@]}"
    row set_flood_vs_bare_idle_p99_us "us (bare = bare without the flood)" "${d_p99[@]}" / "${i_p99[@]}"
fi

if wants silent; then
    # Against the driver's own idle sets: a silent hub must hold up no other hub.
    echo "silent: sets to the answering hub while another thread's set waits on a silent hub (50 sets)"
    # Those sets come 20 ms apart (the silent set must be waiting first): the
    # driver's idle sets at the same pace show what the pause alone costs.
    s_p50=() paced_p50=()
    for ((rep = 1; rep <= reps; rep++)); do
        : >"$work/host.out"
        set_driver --sets 50 --silent "$silent_hub"
        s_p50+=("$(kv host p50_us)")
        record silent p50_us driver "$rep" "${s_p50[-1]}"
        silent_note="failed $(kv host failed), skipped $(kv host skipped)"
        : >"$work/host.out"
        set_driver --sets 50 --pause-ms 20
        paced_p50+=("$(kv host p50_us)")
        record silent_paced_idle p50_us driver "$rep" "${paced_p50[-1]}"
        echo "  silent rep $rep: answering set p50 ${s_p50[-1]} us ($silent_note);" \
            "idle sets 20 ms apart p50 ${paced_p50[-1]} us"
    done
    row set_beside_silent_p50_us "us (bare = driver idle)" "${s_p50[@]}" / "${idle_p50[@]}"
    row set_beside_silent_vs_paced_p50_us "us (bare = driver idle, 20 ms apart)" "${s_p50[@]}" / "${paced_p50[@]}"
fi

# thousands <n>: 100000 as 100,000.
thousands() { sed ':a;s/\B[0-9]\{3\}\>/,&/;ta' <<<"$1"; }
# hub_limit <hubs>: the driver's --max-hubs for that many, empty within its default.
hub_limit() {
    if (($1 > 65536)); then echo $(($1 * 2)); fi
}

# run_storm <row> <hubs> <seconds>: the storm's rows, <seconds> the limit of one side's joins.
run_storm() {
    local name=$1 hubs=$2 limit=$3
    echo "$name: $(thousands "$hubs") hubs joining (IoTGW, capability request, SenHub), at most 1000 unanswered"
    local t_d=() t_b=() n_d=() n_b=() bytes=() host storm registrar m metric side value
    for ((rep = 1; rep <= reps; rep++)); do
        write_conf 0 "$(hub_limit "$hubs")"
        : >"$work/host.out"
        start host "$host_bin" --lib "$lib" count --idle-ms 3000 --timeout-s $((limit + 10))
        host=$last_pid
        if wait_line host READY 30; then
            start storm "$peer_bin" storm --hubs "$hubs" --window 1000 --wait-driver --timeout-s "$limit"
            storm=$last_pid
            finish "$host" $((limit + 30))
            finish "$storm" 30
        else
            stop "$host"
        fi
        t_d+=("$(span_s "$(kv storm start_ns)" "$(kv host registration_last_ns)")")
        n_d+=("$(kv host registrations)"); bytes+=("$(kv host interface_bytes)")
        cp "$work/host.out" "$work/$name-driver-$rep.out"
        : >"$work/storm.out"
        : >"$work/registrar.out"
        start registrar "$peer_bin" registrar --hubs "$hubs" --idle-ms 3000 --timeout-s $((limit + 10))
        registrar=$last_pid
        if wait_line registrar READY 20; then
            start storm "$peer_bin" storm --hubs "$hubs" --window 1000 --timeout-s "$limit"
            storm=$last_pid
            finish "$registrar" $((limit + 30))
            finish "$storm" 30
        else
            stop "$registrar"
        fi
        t_b+=("$(span_s "$(kv storm start_ns)" "$(kv registrar registration_last_ns)")")
        n_b+=("$(kv registrar registrations)")
        for m in "time_s driver ${t_d[-1]}" "registrations driver ${n_d[-1]}" "interface_bytes driver ${bytes[-1]}" \
            "time_s bare ${t_b[-1]}" "registrations bare ${n_b[-1]}"; do
            read -r metric side value <<<"$m"
            record "$name" "$metric" "$side" "$rep" "$value"
        done
        echo "  $name rep $rep: driver ${t_d[-1]} s (${n_d[-1]} registrations, last interface report ${bytes[-1]} bytes," \
            "$(kv host interface_reports) reports); bare ${t_b[-1]} s (${n_b[-1]})"
    done
    row "${name}_time_s" s "${t_d[@]}" / "${t_b[@]}"
    row "${name}_registrations" count "${n_d[@]}" / "${n_b[@]}"
    row "${name}_last_interface_bytes" bytes "${bytes[@]}" /
}

if wants storm; then
    run_storm storm 10000 170
fi

if wants storm100k; then
    run_storm storm100k 100000 1800
fi

if wants loss; then
    echo "loss: 60,000 data messages from 5 hubs, QoS 0, broker's default queue"
    run_flood loss 60000 0
    row loss_arrived_of_60000 arrived "${d_got[@]}" / "${b_got[@]}"
    row loss_msgs_per_s msgs_per_s "${d_rate[@]}" / "${b_rate[@]}"
fi

# per_item <kB after warm-up> <kB at the end> <items> <warm-up items>: bytes of growth per item after warm-up.
per_item() {
    awk -v w="$1" -v e="$2" -v n="$3" -v k="$4" 'BEGIN {
        if (w == "nan" || e == "nan" || w < 0 || n <= k) print "nan"; else printf "%.3f\n", (e - w) * 1024 / (n - k) }'
}

if wants memory; then
    # The host's resident memory after 100,000 data reports and after all of them: bytes per message after
    # warm-up; beside it the allocator's bytes in use, which tell memory kept (a leak) from free memory the
    # allocator holds. The bare subscriber keeps nothing per message, so the rows have no bare figure.
    echo "memory: 1,000,000 data messages from 5 hubs, QoS 0: host RSS and heap growth after the first 100,000"
    m_bpm=() m_heap=()
    for ((rep = 1; rep <= reps; rep++)); do
        : >"$work/host.out"
        flood_driver memory 1000000 0
        warm=$(kv host rss_kb_warm) end=$(kv host rss_kb_end) got=$(kv host events)
        heap_warm=$(kv host heap_kb_warm) heap_end=$(kv host heap_kb_end)
        m_bpm+=("$(per_item "$warm" "$end" "$got" 100000)")
        m_heap+=("$(per_item "$heap_warm" "$heap_end" "$got" 100000)")
        record memory bytes_per_msg driver "$rep" "${m_bpm[-1]}"
        record memory heap_bytes_per_msg driver "$rep" "${m_heap[-1]}"
        echo "  memory rep $rep: $got arrived, RSS ${warm} kB after 100,000, ${end} kB at the end: ${m_bpm[-1]} B/msg;" \
            "heap in use ${heap_warm} kB, ${heap_end} kB: ${m_heap[-1]} B/msg"
    done
    row memory_bytes_per_msg_after_warmup "B/msg (no bare figure)" "${m_bpm[@]}"
    row memory_heap_bytes_per_msg_after_warmup "B/msg (no bare figure)" "${m_heap[@]}"
fi

if wants setmemory; then
    # The same for set commands: each crosses threads (the host's thread publishes, the network thread
    # writes and routes the reply back to it).
    echo "setmemory: 100,000 sets to an answering hub: host RSS and heap growth after the first 10,000"
    s_bpm=() s_heap=()
    for ((rep = 1; rep <= reps; rep++)); do
        : >"$work/host.out"
        set_driver --sets 100000
        got=$(( $(kv host sets) + $(kv host failed) ))
        s_bpm+=("$(per_item "$(kv host rss_kb_warm)" "$(kv host rss_kb_end)" "$got" 10000)")
        s_heap+=("$(per_item "$(kv host heap_kb_warm)" "$(kv host heap_kb_end)" "$got" 10000)")
        record setmemory bytes_per_set driver "$rep" "${s_bpm[-1]}"
        record setmemory heap_bytes_per_set driver "$rep" "${s_heap[-1]}"
        echo "  setmemory rep $rep: $got sets (failed $(kv host failed)), RSS $(kv host rss_kb_warm) kB after 10,000," \
            "$(kv host rss_kb_end) kB at the end: ${s_bpm[-1]} B/set; heap in use $(kv host heap_kb_warm) kB," \
            "$(kv host heap_kb_end) kB: ${s_heap[-1]} B/set"
    done
    row setmemory_bytes_per_set_after_warmup "B/set (no bare figure)" "${s_bpm[@]}"
    row setmemory_heap_bytes_per_set_after_warmup "B/set (no bare figure)" "${s_heap[@]}"
fi

if wants qos1; then
    echo "qos1: 20,000 data messages, publisher QoS 1, driver -q 1 (bare subscriber QoS 1)"
    run_flood qos1 20000 1
    lost_d=() lost_b=()
    for v in "${d_got[@]}"; do lost_d+=("$(awk -v n="$v" 'BEGIN { print (n == "nan") ? "nan" : 20000 - n }')"); done
    for v in "${b_got[@]}"; do lost_b+=("$(awk -v n="$v" 'BEGIN { print (n == "nan") ? "nan" : 20000 - n }')"); done
    row qos1_lost_of_20000 lost "${lost_d[@]}" / "${lost_b[@]}"
    row qos1_msgs_per_s msgs_per_s "${d_rate[@]}" / "${b_rate[@]}"
fi

# per_hub <kB before> <kB after> <hubs>: bytes per hub.
per_hub() {
    awk -v a="$1" -v b="$2" -v n="$3" 'BEGIN {
        if (a == "nan" || b == "nan" || a < 0 || b < 0 || n <= 0) print "nan"; else printf "%.1f\n", (b - a) * 1024 / n }'
}
# cpu_per_msg <phase CPU ns> <messages>: microseconds per message.
cpu_per_msg() {
    awk -v c="$1" -v n="$2" 'BEGIN { if (c == "nan" || n == "nan" || c < 0 || n < 1) print "nan"; else printf "%.2f\n", c / n / 1000 }'
}

if wants hubs; then
    # Memory per registered hub and CPU per data message against the hub count. The hubs join as
    # devices do, over one connection (a concentrator's, as in the storm); every hub then holds an
    # info spec and one data document, and the data phase sends --hub-messages more round-robin. The
    # bare side is a subscriber on the same data (it keeps nothing per hub, so memory has no bare figure).
    IFS=, read -r -a counts <<<"$hub_counts"
    echo "hubs: at $hub_counts hubs: joins, an info spec and one data message each, then" \
        "$(thousands "$hub_messages") data messages round-robin at $( ((hub_rate > 0)) && echo "$hub_rate msgs/s" || echo "full speed")"
    declare -A hub_cpu_d=()
    for n in "${counts[@]}"; do
        join_s=$((120 + n / 100)) # the joins of 100,000 hubs take minutes
        rss=() heap=() cpu_d=() cpu_b=() rate_d=() rate_b=() got_d=() got_b=()
        for ((rep = 1; rep <= reps; rep++)); do
            write_conf 0 "$(hub_limit "$n")"
            rm -f "$work/go" "$work/prime"
            : >"$work/host.out"
            : >"$work/hubs.out"
            start host "$host_bin" --lib "$lib" hubs --hubs "$n" --messages "$hub_messages" --idle-ms 5000 \
                --timeout-s $((join_s + 300))
            host=$last_pid
            if wait_line host READY 30; then
                # Three phases, one after the other: the joins, each hub's first data message (once the
                # host has every registration and info spec), the data messages (once it has those too).
                start hubs "$peer_bin" hubs --hubs "$n" --messages "$hub_messages" --rate "$hub_rate" --join \
                    --wait-driver --prime-file "$work/prime" --go-file "$work/go" --timeout-s "$join_s"
                hubpeer=$last_pid
                wait_line host JOINED $((join_s + 60)) || true
                touch "$work/prime"
                wait_line host PRIMED $((n / 1000 + 90)) || true
                touch "$work/go"
                finish "$host" 400
                finish "$hubpeer" 60
            else
                stop "$host"
            fi
            cp "$work/host.out" "$work/hubs$n-driver-$rep.out"
            if [[ $(kv host primed) == 1 ]]; then
                rss+=("$(per_hub "$(kv host rss_kb_start)" "$(kv host rss_kb_primed)" "$n")")
                heap+=("$(per_hub "$(kv host heap_kb_start)" "$(kv host heap_kb_primed)" "$n")")
                cpu_d+=("$(cpu_per_msg "$(kv host phase_cpu_ns)" "$(kv host phase_events)")")
                rate_d+=("$(rate "$(kv host phase_events)" "$(kv host phase_first_ns)" "$(kv host last_ns)")")
                got_d+=("$(kv host phase_events)")
            else
                # Not every hub joined with its documents: no figure of this repetition means anything.
                rss+=(nan) heap+=(nan) cpu_d+=(nan) rate_d+=(nan) got_d+=(nan)
            fi
            d_note="$(kv host registrations) registrations, $(kv host info_specs) info specs, primed $(kv host primed),"
            d_note="$d_note $(kv host phase_events) data in the phase"

            rm -f "$work/go"
            : >"$work/sub.out"
            : >"$work/hubs.out"
            start sub "$peer_bin" sub --topic '/vormex/admin/+/deviceinfo' --mark "$n" \
                --expect $((n + hub_messages)) --idle-ms 5000 --timeout-s 400
            sub=$last_pid
            if wait_line sub READY 30; then
                start hubs "$peer_bin" hubs --hubs "$n" --messages "$hub_messages" --rate "$hub_rate" \
                    --go-file "$work/go" --timeout-s "$join_s"
                hubpeer=$last_pid
                wait_line sub PRIMED 120 || true
                touch "$work/go"
                finish "$sub" 400
                finish "$hubpeer" 60
            else
                stop "$sub"
            fi
            cp "$work/sub.out" "$work/hubs$n-bare-$rep.out"
            cpu_b+=("$(cpu_per_msg "$(kv sub phase_cpu_ns)" "$(kv sub phase_events)")")
            rate_b+=("$(rate "$(kv sub phase_events)" "$(kv sub phase_first_ns)" "$(kv sub last_ns)")")
            got_b+=("$(kv sub phase_events)")
            for m in "rss_bytes_per_hub driver ${rss[-1]}" "heap_bytes_per_hub driver ${heap[-1]}" \
                "cpu_us_per_msg driver ${cpu_d[-1]}" "msgs_per_s driver ${rate_d[-1]}" \
                "arrived driver ${got_d[-1]}" "cpu_us_per_msg bare ${cpu_b[-1]}" "msgs_per_s bare ${rate_b[-1]}" \
                "arrived bare ${got_b[-1]}"; do
                read -r metric side value <<<"$m"
                record "hubs$n" "$metric" "$side" "$rep" "$value"
            done
            echo "  hubs $n rep $rep: driver RSS $(kv host rss_kb_start) -> $(kv host rss_kb_primed) kB:" \
                "${rss[-1]} B/hub (heap ${heap[-1]} B/hub), ${cpu_d[-1]} us CPU/msg, ${rate_d[-1]} msgs/s ($d_note);" \
                "bare ${cpu_b[-1]} us CPU/msg, ${rate_b[-1]} msgs/s ($(kv sub phase_events) in the phase)"
        done
        row "hubs_${n}_rss_bytes_per_hub" "B/hub (no bare figure)" "${rss[@]}"
        row "hubs_${n}_heap_bytes_per_hub" "B/hub (no bare figure)" "${heap[@]}"
        row "hubs_${n}_cpu_us_per_msg" "us/msg" "${cpu_d[@]}" / "${cpu_b[@]}"
        row "hubs_${n}_msgs_per_s" msgs_per_s "${rate_d[@]}" / "${rate_b[@]}"
        row "hubs_${n}_arrived_of_${hub_messages}" arrived "${got_d[@]}" / "${got_b[@]}"
        hub_cpu_d[$n]="${cpu_d[*]}"
    done
    # How the driver's cost per message grows with the registry: at N hubs against at 10.
    if [[ -n ${hub_cpu_d[10]:-} ]]; then
        for n in "${counts[@]}"; do
            ((n > 10)) || continue
            # shellcheck disable=SC2086 # the repetitions' figures, one word each
            row "hubs_cpu_${n}_vs_10" "us/msg (bare = driver at 10 hubs)" ${hub_cpu_d[$n]} / ${hub_cpu_d[10]}
        done
    fi
fi

if wants failover; then
    # The driver and a bare client with the same broker list (node 2, node 3, node 1 of a rabbitmq
    # cluster), each on node 2 when it fails, the hub on node 1 sending data every 50 ms. Measured from
    # the failure: the first data report of a message published after it, and the first confirmed set
    # of a loop that starts with it. Against the limit: a bare connect to a live node up to its SUBACK,
    # then half a data interval (data) or one set round trip (set); for the cut, 1.5 keep-alives before.
    failover_bin="$build/bench/e2e_failover"
    [[ -x $failover_bin ]] || { echo "run.sh: $failover_bin is missing (build first)" >&2; exit 1; }
    cut_arg=()
    if command -v nft >/dev/null; then
        cut_arg=(--cut)
        cases="kill cut"
    else
        cases="kill"
        echo "  (no nft: the cut case is left out; apt-get install nftables)"
    fi
    echo "failover: node 2 of 3 killed (SIGKILL) under the driver and under the bare client, driver -k 10$(
        ((${#cut_arg[@]})) && echo "; then cut (its MQTT port's packets dropped), -k 5")"
    # Its lines as they come: a run takes minutes.
    "$failover_bin" --lib "$lib" --reps "$reps" "${cut_arg[@]}" 2>"$work/failover.err" | tee "$work/failover.out" |
        grep --line-buffered -E '^(CLUSTER|LIMIT|RESULT|error)' | sed -u -e 's/^RESULT //' -e 's/^/  /' || true
    # fo <case> <side> <key>: that figure of every repetition, in order.
    fo() {
        awk -v c="case=$1" -v s="side=$2" -v k="$3=" '$1 == "RESULT" && $2 == c && $3 == s {
            for (i = 4; i <= NF; i++) if (index($i, k) == 1) print substr($i, length(k) + 1) }' "$work/failover.out"
    }
    limit_kv() { grep -o -- "\b$1=[^ ]*" "$work/failover.out" | head -n1 | cut -d= -f2-; }
    connect_ms=$(limit_kv connect_ms) subscribe_ms=$(limit_kv subscribe_ms) rtt_ms=$(limit_kv rtt_ms)
    interval_ms=$(limit_kv interval_ms) keepalive_s=$(limit_kv cut_keepalive_s)
    for c in $cases; do
        detect=0
        [[ $c == cut ]] && detect=$(awk -v k="${keepalive_s:-nan}" 'BEGIN { print 1.5 * k * 1000 }')
        limit_data=$(awk -v d="$detect" -v c="${connect_ms:-nan}" -v s="${subscribe_ms:-nan}" -v i="${interval_ms:-nan}" \
            'BEGIN { if (c == "nan" || s == "nan" || i == "nan") print "nan"; else printf "%.1f\n", d + c + s + i / 2 }')
        limit_set=$(awk -v d="$detect" -v c="${connect_ms:-nan}" -v s="${subscribe_ms:-nan}" -v r="${rtt_ms:-nan}" \
            'BEGIN { if (c == "nan" || s == "nan" || r == "nan") print "nan"; else printf "%.1f\n", d + c + s + r }')
        mapfile -t dd < <(fo "$c" driver data_ms)
        mapfile -t bd < <(fo "$c" bare data_ms)
        mapfile -t ds < <(fo "$c" driver set_ms)
        mapfile -t bs < <(fo "$c" bare set_ms)
        for ((i = 0; i < ${#dd[@]}; i++)); do
            record "failover_$c" data_ms driver $((i + 1)) "${dd[i]}"
            record "failover_$c" set_ms driver $((i + 1)) "${ds[i]:-nan}"
        done
        for ((i = 0; i < ${#bd[@]}; i++)); do
            record "failover_$c" data_ms bare $((i + 1)) "${bd[i]}"
            record "failover_$c" set_ms bare $((i + 1)) "${bs[i]:-nan}"
        done
        record "failover_$c" data_ms limit computed "$limit_data"
        record "failover_$c" set_ms limit computed "$limit_set"
        echo "  $c limit: data $limit_data ms (detect $detect + connect $connect_ms + subscribe $subscribe_ms" \
            "+ half of $interval_ms), set $limit_set ms (detect $detect + connect $connect_ms + subscribe" \
            "$subscribe_ms + round trip $rtt_ms)"
        row "failover_${c}_data_ms" ms "${dd[@]:-nan}" / "${bd[@]:-nan}"
        row "failover_${c}_set_ms" ms "${ds[@]:-nan}" / "${bs[@]:-nan}"
        row "failover_${c}_data_vs_limit_ms" "ms (bare = the limit)" "${dd[@]:-nan}" / "$limit_data"
        row "failover_${c}_set_vs_limit_ms" "ms (bare = the limit)" "${ds[@]:-nan}" / "$limit_set"
    done
fi

echo
echo "medians of $reps; ratio = driver / bare (rates: below 1 is slower; times and losses: above 1 is worse)"
printf '%-36s %14s %14s %8s  %s\n' row driver bare ratio unit
printf '%s\n' "${table[@]}"
echo "raw figures: $csv ($((SECONDS - started)) s)"
