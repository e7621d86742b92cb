#!/bin/sh
# Tries the user's guide against the program: runs docs/tour.md command by command against a
# real core and a Modbus server, starts an instance of every installed component type with its
# example of docs/components.md, installs the build into a temporary prefix, builds and loads
# the example components of docs/writing-components.md and starts the installed loader and
# core. CTest runs it; by hand, after a whole build (the install takes every installed target):
#
#   sh scripts/check_docs.sh [build dir] [core program]
#
# The core program must find the build's component loader (build/bin/quorcore_for_tests does;
# the installed quorcore looks at /usr/local/corvantavelkrin/bin). Ports are taken free, files
# go to a temporary folder, kept when something fails.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
core=${2:-$build/bin/quorcore_for_tests}
# Debian's python3, which has pymodbus.
exec /usr/bin/python3 "$top/scripts/check_docs.py" "$build" "$core" "$top"
