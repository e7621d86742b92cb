#!/bin/sh
# Installs what is missing, builds, writes a default configuration under ./data when none is
# there and runs the core on it in the foreground: Ctrl-C or SIGTERM stops it in order.
# The component loader and the scripted base package are installed at the fixed paths the core
# and the loader use (run as root). Only what it runs is built (the target "runtime", see
# cmake/Runtime.cmake): the core, the loader, the plug-ins and the scripted base package; the
# test command builds the rest.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
sh "$top/scripts/build.sh" runtime
loader_dir=/usr/local/corvantavelkrin/bin
mkdir -p "$loader_dir"
install -m 755 "$top/build/tools/coreloader/quorcoreloader" "$loader_dir/quorcoreloader"
# The loader describes scripted modules with the base package at its installed place.
mkdir -p /usr/local/corvantavelkrin/share
install -m 644 "$top/build/share/pycomponent_base.zip" /usr/local/corvantavelkrin/share/pycomponent_base.zip
# The component plug-ins the build made, gathered in one folder the default configuration
# names (test plug-ins stay out).
plugins="$top/build/plugins"
rm -rf "$plugins"
mkdir -p "$plugins"
find "$top/build/components" -name '*-component.so' -not -path '*/tests/*' -exec install -m 755 {} "$plugins/" \;
sh "$top/scripts/default_config.sh" "$top/data" 8860 "$plugins"
exec "$top/build/bin/quorcore" -c "$top/data/quor_config.json"
