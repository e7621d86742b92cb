#!/bin/sh
# Soak run of the core's durability (not in CI): the core on a default configuration in a
# temporary folder, 10 rate writers at 1,000 values a second each into stored fixed-rate columns
# (half "short", half "long") for 10 minutes, and a moving average of the first writer's values
# (its simple average over 5 values, a low-rate column stored "short", written at the writer's
# rate). Prints, at the start and at the end: values inserted and refused (summed over the
# writers), data files, the core's resident memory and open descriptors; then stops the writers,
# stops the core with SIGTERM, checks it ends "Finished", and reads the data files back: for each
# writer its stored values against its written ones, for the moving average its stored results
# against those it wrote (one per writer value from its first on) and the breaks in their run.
# The memory keep time is set to $MEMORY_KEEP seconds (60 by default) before the writers start,
# so that their memory rings are full after the first minute and the resident memory at the end
# shows growth beyond them (with the core's 3600 s the rings keep filling for an hour).
# Needs a build in ./build (or $BUILD) with the targets quorcore_for_tests, quor_rate_writer,
# moving-average-component and quor_stored_counts.
# Usage: soak.sh [seconds] [writers] [values per second]
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$top/build}
seconds=${1:-600}
writers=${2:-10}
rate=${3:-1000}
core="$build/bin/quorcore_for_tests"
writer="$build/core/rate_writer_plugin/libquor_rate_writer.so"
average="$build/components/realtime/moving-average-component.so"
counter="$build/bin/quor_stored_counts"
for f in "$core" "$writer" "$average" "$counter"; do
  [ -e "$f" ] || { echo "missing $f: ninja -C $build quorcore_for_tests quor_rate_writer moving-average-component quor_stored_counts" >&2; exit 2; }
done

dir=$(mktemp -d /tmp/quorsoak-XXXXXX)
mkdir -p "$dir/plugins"
ln -s "$writer" "$average" "$dir/plugins/"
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

# The moving average of the first writer's values, its result column stored "short".
first=${ids# }
first=${first%% *}
ma=$(curl -s -X POST -H 'Content-Type: application/json' \
      --data-binary '{"baseid": "dbb76b38-7d59-4c16-ab43-4e63185673c6", "name": "soakma", "parameter": {"setting_option": "reception", "pattern_settings": [{"target": [{"source_name": "soak0", "data_name": "v"}], "moving_average": {"period_1": 5, "analysis": {"sma": true, "wma": false, "ema": false}}}]}}' \
      "$url/components/" | python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])')
curl -s -o /dev/null -X PUT -H 'Content-Type: application/json' \
     --data-binary '{"pattern_settings": [{"storage_type": "short", "target": [{"data_name": ".*"}]}]}' "$url/components/$ma/outport/1"
curl -s -o /dev/null -X PUT -H 'Content-Type: application/json' \
     --data-binary "{\"source\": {\"id\": \"$first\", \"port\": 1}, \"destination\": {\"id\": \"$ma\", \"port\": 1}}" \
     "$url/flowlinks/soak-ma"
curl -s -o /dev/null -X PUT "$url/components/$ma/start"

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
# Writers stopped first, so that what they wrote is final; the moving average runs inside their
# inserts and is stopped with them.
written=""
for i in $ids; do
  curl -s -o /dev/null -X PUT "$url/components/$i/stop"
  count=$(curl -s -X POST -H 'Content-Type: application/json' --data-binary '{}' "$url/components/$i/methods/counts" |
          python3 -c 'import json,sys; print(json.load(sys.stdin)["result"]["inserted"])')
  written="$written $i=$count"
done
curl -s -o /dev/null -X PUT "$url/components/$ma/stop"
kill -TERM $pid
wait $pid || true
trap - EXIT
grep -o '"status": "[A-Za-z]*"' "$dir/app_exec_status.json"
"$counter" "$dir/db" > "$dir/stored_counts"
python3 - "$dir/stored_counts" "$ma" "$first" $written <<'PY'
import sys
path, ma, first = sys.argv[1], sys.argv[2], sys.argv[3]
written = dict(w.split("=") for w in sys.argv[4:])
stored = {}
for line in open(path):
    name, values, breaks, low, high = line.split()
    stored[name.split(":")[0]] = (int(values), int(breaks), float(low), float(high))
same = 0
for i, w in written.items():
    values, breaks, low, high = stored.get(i + "/1/v", (0, 0, 0, 0))
    same += values == int(w) and breaks == 0
    if values != int(w) or breaks:
        print("writer %s: written %s, stored %d, %d breaks" % (i, w, values, breaks))
print("writers: %d of %d stored every value they wrote" % (same, len(written)))
values, breaks, low, high = stored.get(ma + "/1/rt1-soak0-v-sma1", (0, 0, 0, 0))
# The simple average over 5 values of n, n - 1, ... n - 4 is n - 2: one result per writer value
# from the first the window saw (low + 2) to the writer's last.
last = int(written[first]) - 1
wrote = last - int(round(low + 2)) + 1 if values else 0
print("moving average: written %d (from writer value %d on), stored %d, %d breaks, last %s" %
      (wrote, int(round(low + 2)), values, breaks, "the writer's last" if round(high + 2) == last else high))
PY
echo "folder: $dir"
