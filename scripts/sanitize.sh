#!/bin/sh
# Builds every test with the sanitizers and runs them all.
#
#   sh scripts/sanitize.sh            both modes, one after the other
#   sh scripts/sanitize.sh address    address and undefined-behaviour sanitizers (./build-asan)
#   sh scripts/sanitize.sh thread     thread sanitizer (./build-tsan)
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

# run <mode> <folder>: configure, build and run the tests of one sanitizer mode.
run() {
  echo "== $1 sanitizer: $2"
  cmake -S . -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUOR_SANITIZE="$1"
  cmake --build "$2" -j "$jobs"
  (cd "$2" && ctest --output-on-failure -j "$jobs")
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
