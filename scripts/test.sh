#!/bin/sh
# Builds everything and runs every test in parallel.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/build.sh"
jobs=$(nproc 2>/dev/null || echo 2)
cd "$top/build"
ctest --output-on-failure -j "$jobs"
