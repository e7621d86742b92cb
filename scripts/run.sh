#!/bin/sh
# Builds everything and runs the core on a default configuration under ./data.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/build.sh"
mkdir -p "$top/data"
echo "The core application is not built yet: the libraries and tests are built, but there is no core to start."
exit 0
