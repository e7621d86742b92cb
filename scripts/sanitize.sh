#!/bin/sh
# Builds the tests with the sanitizers and runs them.
#
#   sh scripts/sanitize.sh            every mode, one after the other
#   sh scripts/sanitize.sh address    address and undefined-behaviour sanitizers, optimised
#                                     (./build-asan)
#   sh scripts/sanitize.sh debug      the same sanitizers on an unoptimised Debug build
#                                     (./build-asan-debug)
#   sh scripts/sanitize.sh thread     thread sanitizer (./build-tsan)
#   sh scripts/sanitize.sh thread core quorframework_tests
#                                     only the named suites: a top folder (framework, core,
#                                     database, components, engine, tools) stands for all of its
#                                     test programs, a program (quorframework_tests, or a fuzz
#                                     target whose corpus CTest replays) for itself; only those
#                                     are built and run
#   REPEAT=30 sh scripts/sanitize.sh thread
#                                     then every test program 30 times over in one process,
#                                     in a new random order each time
#
# Each mode has its own build folder, configured with -DQUOR_SANITIZE (see CMakeLists.txt),
# which also links libcorvanta against the shared C++ runtime so the sanitizers see all of it.
# Every finding fails its test: undefined behaviour is built without recovery, and the
# run-time options below stop at the first report. The optimised address build misses
# undefined behaviour that the optimiser folds away before the check runs (a value loaded
# into an enum and only compared, a null pointer handed to memcpy with a length of 0); the
# Debug build keeps every such load and call, so it reports them.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/setup.sh"
setup_clone
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}

export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$top/scripts/tsan.supp"
# The summary of used suppressions would be written to the processes' standard error, which
# tests of the core executable compare line by line.
export LSAN_OPTIONS="suppressions=$top/scripts/lsan.supp:print_suppressions=0"

repeat=${REPEAT:-0}
case "$repeat" in
  ''|*[!0-9]*)
    echo "REPEAT must be a count of runs" >&2
    exit 2
    ;;
esac

# programs <folder>: the test programs of the suites named on the command line, one per line
# (none named: nothing, which stands for all). A name that is neither a folder nor a program
# of the build is refused.
programs() {
  [ -n "$suites" ] || return 0
  list=""
  for suite in $suites; do
    found=$(awk -v s="$suite" '$1 == s || $2 == s { print $2 }' "$1/test_programs.txt")
    if [ -z "$found" ]; then
      echo "no test program or folder named $suite" >&2
      return 2
    fi
    list="$list $found"
  done
  # shellcheck disable=SC2086 # one program per word
  printf '%s\n' $list | sort -u
}

# run <mode> <folder> <sanitizer> <build type>: configure, build and run the tests of one mode.
run() {
  echo "== $1 sanitizer: $2"
  cmake -S . -B "$2" -G Ninja -DCMAKE_BUILD_TYPE="$4" -DQUOR_SANITIZE="$3"
  selected=$(programs "$2") || exit 2
  if [ -z "$selected" ]; then
    cmake --build "$2" -j "$jobs"
    (cd "$2" && ctest --output-on-failure -j "$jobs")
  else
    # shellcheck disable=SC2086 # one target per word
    cmake --build "$2" -j "$jobs" --target $selected
    (cd "$2" && ctest --output-on-failure -j "$jobs" -L "^($(echo $selected | tr ' ' '|'))\$")
  fi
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
  find "$2" -name '*_tests' -type f -perm -u+x | sort | while read -r bin; do
    if [ -z "$selected" ] || echo "$selected" | grep -qx "$(basename "$bin")"; then echo "$bin"; fi
  done | xargs -r -P "$jobs" -I{} sh -c '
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
[ $# -gt 0 ] && shift
suites="$*"
case "$modes" in
  address) run address build-asan address RelWithDebInfo ;;
  debug) run debug build-asan-debug address Debug ;;
  thread) run thread build-tsan thread RelWithDebInfo ;;
  all)
    run address build-asan address RelWithDebInfo
    run debug build-asan-debug address Debug
    run thread build-tsan thread RelWithDebInfo
    ;;
  *)
    echo "usage: $0 [address|debug|thread|all] [folder or test program ...]" >&2
    exit 2
    ;;
esac
echo "sanitizers: all tests passed"
