#!/usr/bin/env bash
# Runs a command in a private network and mount namespace:
#  - its own loopback, so a broker on 127.0.0.1:1883 is the test's alone;
#  - "eth0", one end of a veth pair, with MAC ${SN_TEST_MAC:-0a:1b:2c:3d:4e:5f};
#  - a fresh writable directory mounted over the driver's configuration
#    directory /usr/lib/Kestrovia/iotgw (its path is exported as SN_CONFIG_DIR);
#    with SN_NO_CONFIG_MOUNT=1 neither that nor a mount namespace: the test
#    then gives the driver its file by VOZUZOZORA_CONFIG, as a host without
#    root would.
# Needs root (or CAP_SYS_ADMIN and CAP_NET_ADMIN).
set -euo pipefail

if [[ "${SN_IN_NETNS:-}" != 1 ]]; then
    export SN_IN_NETNS=1
    if [[ "${SN_NO_CONFIG_MOUNT:-}" == 1 ]]; then
        exec unshare --net "$0" "$@"
    fi
    mkdir -p /usr/lib/Kestrovia/iotgw
    exec unshare --net --mount --propagation private "$0" "$@"
fi

mac="${SN_TEST_MAC:-0a:1b:2c:3d:4e:5f}"
ip link set lo up
ip link add eth0 type veth peer name eth0peer
ip link set eth0 address "$mac"
ip link set eth0 up
ip link set eth0peer up

workdir=$(mktemp -d /tmp/sn-test.XXXXXX)
trap 'rm -rf "$workdir"' EXIT
if [[ "${SN_NO_CONFIG_MOUNT:-}" != 1 ]]; then
    mkdir -p "$workdir/config"
    mount --bind "$workdir/config" /usr/lib/Kestrovia/iotgw
    export SN_CONFIG_DIR=/usr/lib/Kestrovia/iotgw
fi
export SN_WORK_DIR="$workdir"
cd "$workdir"
"$@"
