# Sourced (not run) by the build scripts once they have set $top to the clone:
#
#   . "$top/scripts/setup.sh"
#   setup_clone [extra Debian packages]
#
# setup_clone moves to the top of the clone, makes sure the build's packages (and any extra
# ones named) are installed, and keys ccache on paths relative to the clone, so a fresh clone
# elsewhere reuses the cache.
setup_clone() {
  cd "$top"
  "$top/scripts/deps.sh" "$@"
  export CCACHE_BASEDIR="$top"
  export CCACHE_NOHASHDIR=1
}
