#!/usr/bin/env bash
# The demo in its short mode, on the tools of this build: it must run to its
# end by itself, show every event kind and the rename a hub confirmed, and
# leave none of the processes it started behind.
# Arguments: the build directory, the source directory.
set -uo pipefail
build_dir=$1
source_dir=$2
out=$(mktemp /tmp/sn-demo-test.XXXXXX)
forms_dir=$(mktemp -d /tmp/sn-demo-forms.XXXXXX)
trap 'rm -rf "$out" "$forms_dir"' EXIT

# The other ways of starting it (the script re-runs itself, so each must find
# itself again): each in its own namespaces, run beside the main run and
# checked only for having run to its end. Each line: the directory to start
# from, then the command.
forms=(
    "$source_dir|./demo.sh"
    "$source_dir|bash demo.sh"
    "/tmp|bash $source_dir/demo.sh"
)
form_pids=()
for i in "${!forms[@]}"; do
    dir=${forms[$i]%%|*}
    read -ra cmd <<<"${forms[$i]#*|}"
    (cd "$dir" && exec timeout 120 "${cmd[@]}" --seconds 10 --no-install --no-build --build-dir "$build_dir") \
        >"$forms_dir/$i.log" 2>&1 &
    form_pids+=($!)
done

timeout 120 "$source_dir/demo.sh" --seconds 12 --no-install --no-build --build-dir "$build_dir" >"$out" 2>&1
rc=$?
cat "$out"
fail=0
for i in "${!forms[@]}"; do
    wait "${form_pids[$i]}"
    form_rc=$?
    if [[ $form_rc -eq 0 ]] && grep -q '^demo | the host has stopped the driver after 10 s' "$forms_dir/$i.log" &&
        grep -q 'SN_SenHub_Register (2000) hub 00170a1b2c3d4e03' "$forms_dir/$i.log"; then
        echo "ok: started as '${forms[$i]#*|}' in ${forms[$i]%%|*}"
    else
        echo "FAILED: started as '${forms[$i]#*|}' in ${forms[$i]%%|*} (exit $form_rc):"
        sed 's/^/    /' "$forms_dir/$i.log"
        fail=1
    fi
done
check() { # check <description> <extended regex>
    if grep -Eq -- "$2" "$out"; then
        echo "ok: $1"
    else
        echo "FAILED: $1 (no line matching: $2)"
        fail=1
    fi
}
[[ $rc -eq 0 ]] || { echo "FAILED: demo.sh exited with $rc"; fail=1; }
check "interface report" '^host \| \[ *[0-9.]+\] SN_Inf_UpdateInterface_Data \(1000\) interface 00000a1b2c3d4e5f'
for hub in 00170a1b2c3d4e01 00170a1b2c3d4e02 00170a1b2c3d4e03; do
    check "registration of $hub" "^host \| \[ *[0-9.]+\] SN_SenHub_Register \(2000\) hub $hub host \"hub-${hub:12}\""
    check "info spec of $hub" "^host \| \[ *[0-9.]+\] SN_SenHub_SendInfoSpec \(2001\) hub $hub"
    check "data of $hub" "^host \| \[ *[0-9.]+\] SN_SenHub_AutoReportData \(2002\) hub $hub"
done
check "rename confirmed" '^host \| > set 00170a1b2c3d4e01 Info Name kitchen: SN_OK, reply \{"n":"Name","sv":"kitchen"\}'
check "rename answered by the hub" 'hub 00170a1b2c3d4e01: command 113 \(rename to "kitchen"\).*StatusCode 200'
check "new name read back" '^host \| > get 00170a1b2c3d4e01 Info Name: SN_OK, reply .*kitchen'
check "killed hub reported" '^host \| \[ *[0-9.]+\] SN_SenHub_Disconnect \(2003\) hub 00170a1b2c3d4e03 disconnected'
check "killed hub shown disconnected" '^host \|  +00170a1b2c3d4e03 +hub-4e03 .*disconnected'
check "ended by itself" '^demo \| the host has stopped the driver after 12 s'
if grep -q '00170a1b2c3d4e0[12] disconnected' "$out"; then
    echo "FAILED: a hub that was not killed was reported disconnected"
    fail=1
fi

# Every process the demo started is gone.
stopped=$(sed -n 's/^demo | stopped: //p' "$out")
[[ -n "$stopped" ]] || { echo "FAILED: no clean-up line"; fail=1; }
# shellcheck disable=SC2013 # one PID per word
for pid in $(grep -oE 'pid [0-9]+' <<<"$stopped" | cut -d' ' -f2); do
    if kill -0 "$pid" 2>/dev/null; then
        echo "FAILED: process $pid still runs"
        fail=1
    fi
done
[[ $(grep -oE 'pid [0-9]+' <<<"$stopped" | wc -l) -eq 4 ]] || { echo "FAILED: expected four stopped processes"; fail=1; }
exit $fail
