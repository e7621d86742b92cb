#!/bin/sh
# Builds everything and runs every test in parallel.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/build.sh"
jobs=$(nproc 2>/dev/null || echo 2)
cd "$top/build"
# Most tests wait on sockets, timers and child processes rather than compute: two run per core.
ctest --output-on-failure -j "$((jobs * 2))"
