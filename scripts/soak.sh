#!/bin/sh
# Soak run of the core's durability (not in CI): the core on a default configuration in a
# temporary folder, 10 rate writers at 1,000 values a second each into stored fixed-rate columns
# (half "short", half "long") for 10 minutes. Prints, at the start and at the end: values
# inserted and refused (summed over the writers), data files, the core's resident memory and
# open descriptors; then stops the core with SIGTERM and checks it ends "Finished".
# The memory keep time is set to $MEMORY_KEEP seconds (60 by default) before the writers start,
# so that their memory rings are full after the first minute and the resident memory at the end
# shows growth beyond them (with the core's 3600 s the rings keep filling for an hour).
# Needs a build in ./build (or $BUILD) with the targets quorcore_for_tests and quor_rate_writer.
# Usage: soak.sh [seconds] [writers] [values per second]
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$top/build}
seconds=${1:-600}
writers=${2:-10}
rate=${3:-1000}
core="$build/bin/quorcore_for_tests"
writer="$build/core/rate_writer_plugin/libquor_rate_writer.so"
for f in "$core" "$writer"; do
  [ -e "$f" ] || { echo "missing $f: ninja -C $build quorcore_for_tests quor_rate_writer" >&2; exit 2; }
done

dir=$(mktemp -d /tmp/quorsoak-XXXXXX)
mkdir -p "$dir/plugins"
ln -s "$writer" "$dir/plugins/"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
sh "$top/scripts/default_config.sh" "$dir" "$port" "$dir/plugins"
"$core" -q -c "$dir/quor_config.json" > "$dir/stdout" 2> "$dir/stderr" &
pid=$!
trap 'kill -9 $pid 2>/dev/null || true' EXIT
url="http://127.0.0.1:$port"
i=0
until grep -q '"Running"' "$dir/app_exec_status.json" 2>/dev/null; do
  i=$((i + 1)); [ $i -lt 600 ] || { echo "core did not start; see $dir" >&2; exit 1; }
  sleep 0.1
done

keep=${MEMORY_KEEP:-60}
curl -s -o /dev/null -X PUT -H 'Content-Type: application/json' \
     --data-binary "{\"memoryKeepTime\": $keep, \"storageKeepTimes\": {\"short\": 100000, \"middle\": 100000, \"long\": 100000}}" \
     "$url/system/database/parameters"

ids=""
n=0
while [ $n -lt "$writers" ]; do
  group=short; [ $((n % 2)) -eq 1 ] && group=long
  id=$(curl -s -X POST -H 'Content-Type: application/json' \
        --data-binary "{\"baseid\": \"7d0f8e41-5b2a-4c6d-9e10-000000000087\", \"name\": \"soak$n\", \"parameter\": \"m,$rate,0\"}" \
        "$url/components/" | python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])')
  curl -s -o /dev/null -X PUT -H 'Content-Type: application/json' \
       --data-binary "{\"pattern_settings\": [{\"storage_type\": \"$group\", \"target\": [{\"data_name\": \"v\"}]}]}" "$url/components/$id/outport/1"
  curl -s -o /dev/null -X PUT "$url/components/$id/start"
  ids="$ids $id"
  n=$((n + 1))
done

figures() {
  label=$1
  counts=$(python3 - "$url" $ids <<'PY'
import json, sys, urllib.request
url, ids = sys.argv[1], sys.argv[2:]
inserted = refused = 0
for i in ids:
    request = urllib.request.Request(url + "/components/" + i + "/methods/counts", data=b"{}",
                                     headers={"Content-Type": "application/json"}, method="POST")
    result = json.load(urllib.request.urlopen(request, timeout=60))["result"]
    inserted += result["inserted"]
    refused += result["refused"]
print(inserted, refused)
PY
)
  files=$(find "$dir/db" -type f -name '*.sd?' | wc -l)
  rss=$(awk '/^VmRSS/ {print $2}' /proc/$pid/status)
  fds=$(ls /proc/$pid/fd | wc -l)
  set -- $counts
  printf '%-6s inserts %s  refused %s  data files %s  RSS %s kB  descriptors %s\n' "$label" "$1" "$2" "$files" "$rss" "$fds"
}

sleep 10
figures start
sleep "$seconds"
figures end
# The scripted component packages are not installed in a build tree: their discovery errors are
# left out of the count.
log="$dir/log/corvantavelkrin.log"
errors=$(grep ' ERROR ' "$log" | grep -cv 'ModuleNotFoundError\|listing submodules' || true)
echo "log lines: $errors ERROR (besides discovery), $(grep -c ' WARNING ' "$log" || true) WARNING"
kill -TERM $pid
wait $pid || true
trap - EXIT
grep -o '"status": "[A-Za-z]*"' "$dir/app_exec_status.json"
echo "folder: $dir"
