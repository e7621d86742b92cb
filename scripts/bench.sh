#!/bin/sh
# Builds every benchmark into ./build (the test command builds only those with a check run).
#
#   sh scripts/bench.sh
#
# Each is then run by hand, for example build/engine/corvanta_ins_bench.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/setup.sh"
setup_clone

jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUOR_BENCH=ON
cmake --build build -j "$jobs"
