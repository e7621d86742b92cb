#!/bin/sh
# Installs what is missing, builds, writes a default configuration under ./data when none is
# there and runs the core on it in the foreground: Ctrl-C or SIGTERM stops it in order.
# The component loader is installed at the fixed path the core starts it from (run as root).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
sh "$top/scripts/build.sh"
loader_dir=/usr/local/corvantavelkrin/bin
mkdir -p "$loader_dir"
install -m 755 "$top/build/tools/coreloader/quorcoreloader" "$loader_dir/quorcoreloader"
sh "$top/scripts/default_config.sh" "$top/data"
exec "$top/build/bin/quorcore" -c "$top/data/quor_config.json"
