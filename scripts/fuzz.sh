#!/bin/sh
# Builds every fuzz target with clang, libFuzzer and the address and undefined-behaviour
# sanitizers into ./build-fuzz and runs each for a number of minutes.
#
#   sh scripts/fuzz.sh [minutes] [target-pattern]
#
# minutes: per target, default 1. target-pattern: a grep pattern that picks targets by name
# (default all). FUZZ_JOBS=n runs n targets at once (default 1).
#
# Each target starts from its checked-in seed corpus and keeps what it learns in
# build-fuzz/fuzz/<target>/corpus. A finding (failed check, sanitizer report, crash, time-out,
# memory blow-up) is kept as build-fuzz/fuzz/<target>/findings/<kind>-<hash> (slow-unit-* files
# are inputs that took over 10 s, kept but not counted), the run's output
# in build-fuzz/fuzz/<target>/log. Reproduce one by running the target on that file; once it
# is understood and mended, add the file to the target's seed corpus. The script exits 1 when a
# run found something new.
#
# The ordinary build never needs clang: only this script installs it (Debian packages).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/setup.sh"
cd "$top"

# run_one <minutes> <target>: one target; prints what it found.
run_one() {
  minutes=$1
  name=$2
  seeds=$(grep "^$name " build-fuzz/fuzz_targets.txt | cut -d' ' -f2-)
  exe=$(find build-fuzz -type f -name "$name" -perm -u+x | head -n 1)
  out="build-fuzz/fuzz/$name"
  mkdir -p "$out/corpus" "$out/findings"
  # Slow units (over 10 s) are kept for a look but are not findings; a unit over the
  # time-out is.
  before=$(find "$out/findings" -type f ! -name 'slow-unit-*' | wc -l)
  # The blocks the embedded interpreter keeps past its end are not the target's leaks.
  export LSAN_OPTIONS="suppressions=$top/scripts/lsan.supp"
  set +e
  "$exe" -max_total_time=$((minutes * 60)) -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$out/findings/" "$out/corpus" "$seeds" >"$out/log" 2>&1
  rc=$?
  set -e
  after=$(find "$out/findings" -type f ! -name 'slow-unit-*' | wc -l)
  slow=$(find "$out/findings" -type f -name 'slow-unit-*' | wc -l)
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/log")
  echo "$name: exit $rc, ${runs:-?} runs, $((after - before)) new finding(s), $slow slow unit(s) kept"
  [ "$after" -eq "$before" ] && [ "$rc" -eq 0 ]
}

if [ "${1:-}" = "--one" ]; then
  run_one "$2" "$3"
  exit $?
fi

minutes=${1:-1}
pattern=${2:-.}
jobs=${FUZZ_JOBS:-1}

setup_clone clang libclang-rt-14-dev llvm
# A sanitizer report must end the run so that libFuzzer keeps the input. The engine library
# is instrumented too (fuzzer-no-link), so that coverage guides the fuzzer inside it.
san="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQUOR_LIBFUZZER=ON \
  -DCMAKE_C_FLAGS="$san -fsanitize=fuzzer-no-link" -DCMAKE_CXX_FLAGS="$san -fsanitize=fuzzer-no-link" \
  -DCMAKE_EXE_LINKER_FLAGS="$san" -DCMAKE_SHARED_LINKER_FLAGS="$san" >/dev/null

targets=$(cut -d' ' -f1 build-fuzz/fuzz_targets.txt | grep -e "$pattern" || true)
if [ -z "$targets" ]; then
  echo "no fuzz target matches '$pattern'" >&2
  exit 2
fi
# shellcheck disable=SC2086
cmake --build build-fuzz -j "$(nproc 2>/dev/null || echo 2)" --target $targets

status=0
# shellcheck disable=SC2086
printf '%s\n' $targets | xargs -P "$jobs" -I{} sh "$0" --one "$minutes" {} || status=1
if [ "$status" -ne 0 ]; then
  echo "new findings; see build-fuzz/fuzz/<target>/findings and log"
  exit 1
fi
echo "no new findings"
