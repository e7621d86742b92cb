#!/bin/sh
# Builds every test with the sanitizers and runs them all.
#
#   sh scripts/sanitize.sh            both modes, one after the other
#   sh scripts/sanitize.sh address    address and undefined-behaviour sanitizers (./build-asan)
#   sh scripts/sanitize.sh thread     thread sanitizer (./build-tsan)
#   REPEAT=30 sh scripts/sanitize.sh thread
#                                     then every test program 30 times over in one process,
#                                     in a new random order each time
#
# Each mode has its own build folder, configured with -DQUOR_SANITIZE (see CMakeLists.txt),
# which also links libcorvanta against the shared C++ runtime so the sanitizers see all of it.
# Every finding fails its test: undefined behaviour is built without recovery, and the
# run-time options below stop at the first report.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/setup.sh"
setup_clone
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}

export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$top/scripts/tsan.supp"
export LSAN_OPTIONS="suppressions=$top/scripts/lsan.supp"

repeat=${REPEAT:-0}
case "$repeat" in
  ''|*[!0-9]*)
    echo "REPEAT must be a count of runs" >&2
    exit 2
    ;;
esac

# run <mode> <folder>: configure, build and run the tests of one sanitizer mode.
run() {
  echo "== $1 sanitizer: $2"
  cmake -S . -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUOR_SANITIZE="$1"
  cmake --build "$2" -j "$jobs"
  (cd "$2" && ctest --output-on-failure -j "$jobs")
  if [ "$repeat" -gt 0 ]; then repeat_all "$1" "$2"; fi
}

# repeat_all <mode> <folder>: every GoogleTest program of the folder (the *_tests executables)
# runs REPEAT times in one process, shuffled anew each time, $jobs programs at once. A test that
# passes only in its usual order or only once (state left by the test before it, a static a
# second run finds used, a thread still running into the next test) fails here. Each program's
# output, with the shuffle seed that reproduces it (--gtest_random_seed), is kept in
# <folder>/repeat/<program>.log.
repeat_all() {
  echo "== $1 sanitizer: every test program $repeat times, shuffled"
  mkdir -p "$2/repeat"
  rm -f "$2/repeat/"*.log "$2/repeat/"*.failed
  find "$2" -name '*_tests' -type f -perm -u+x | sort | xargs -r -P "$jobs" -I{} sh -c '
    bin=$1; log=$2/repeat/$(basename "$bin").log
    if (cd "$(dirname "$bin")" && "$bin" --gtest_repeat="$3" --gtest_shuffle) >"$log" 2>&1; then
      echo "   passed: $(basename "$bin")"
    else
      echo "   FAILED: $(basename "$bin") (see $log)"
      touch "$2/repeat/$(basename "$bin").failed"
    fi' repeat {} "$2" "$repeat"
  if ls "$2/repeat/"*.failed >/dev/null 2>&1; then
    for f in "$2/repeat/"*.log; do
      [ -e "${f%.log}.failed" ] || continue
      echo "-- $f"
      grep -E '^\[  FAILED  \]|WARNING: ThreadSanitizer|ERROR: (Address|Leak)Sanitizer|runtime error' "$f" | sort | uniq -c | head -40
    done
    echo "sanitizers: repeated runs failed" >&2
    exit 1
  fi
}

modes=${1:-all}
case "$modes" in
  address) run address build-asan ;;
  thread) run thread build-tsan ;;
  all)
    run address build-asan
    run thread build-tsan
    ;;
  *)
    echo "usage: $0 [address|thread|all]" >&2
    exit 2
    ;;
esac
echo "sanitizers: all tests passed"
