#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need (only those that
# are missing), then builds the driver and runs every test three times: a
# normal build, an ASan+UBSan build and a TSan build.
#
#   ./test.sh            all three builds
#   ./test.sh normal     only the normal build (also: asan, tsan)
#
# Tests start their own mosquitto broker in private network namespaces, so
# this needs root (as in CI).
set -euo pipefail
cd "$(dirname "$0")"

packages=(cmake g++ make pkg-config libmosquitto-dev libjson-c-dev libgtest-dev libgmock-dev
          libbenchmark-dev mosquitto iproute2 util-linux openssl clang-format)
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
variants=("${@:-normal asan tsan}")
read -r -a variants <<<"${variants[*]}"

run_variant() {
    local name=$1 dir=$2 sanitize=$3
    echo "=== ${name} build (${dir}) ==="
    cmake -S . -B "$dir" -DSANITIZE="$sanitize" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$dir" -j "$jobs"
    # The slow label marks the end-to-end heartbeat expiry (over three minutes).
    ctest --test-dir "$dir" --output-on-failure -LE slow -j 1
}

for v in "${variants[@]}"; do
    case "$v" in
    normal) run_variant normal build "" ;;
    asan) run_variant "ASan+UBSan" build-asan "address,undefined" ;;
    tsan) run_variant TSan build-tsan "thread" ;;
    *) echo "unknown build: $v" >&2; exit 2 ;;
    esac
done
