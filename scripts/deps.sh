#!/bin/sh
# Installs the Debian packages the build needs, and only those that are missing.
# Both README commands call this script, so the package list lives here alone.
# Packages named as arguments are installed too (scripts/fuzz.sh adds its compiler this way;
# the ordinary build does not need them). python3 is the peer the digest tests compare our
# MD5 with (its hashlib), builds the scripted component base package and reads the loader's
# documents back in its tests; libpython3.11-dev is the interpreter embedded for scripted
# components. libcpp-httplib-dev is the HTTP control server's library; curl (and python3's
# http.client) are the clients its tests drive it with; headless chromium is the browser whose
# EventSource reads the core's event streams. python3-pymodbus is the Modbus TCP server the PLC
# library's Modbus client is tested against; libmodbus-dev is the second one (a test peer
# program is built on it). libssl-dev is the TLS and HMAC library of the database query
# component; openssl makes its tests' certificates and drives their TLS handshakes, python3-jwt
# signs their tokens. jq shortens the answers of the walk-through in docs/tour.md, which
# scripts/check_docs.sh runs as a test.
set -eu

PACKAGES="
  g++
  cmake
  ninja-build
  ccache
  pkg-config
  libgtest-dev
  libgmock-dev
  libbenchmark-dev
  nlohmann-json3-dev
  libcpp-httplib-dev
  curl
  uuid-dev
  liblz4-dev
  libsqlite3-dev
  liblmdb-dev
  python3
  libpython3.11-dev
  libjson-c-dev
  python3-pandas
  python3-pymodbus
  python3-serial-asyncio
  libmodbus-dev
  libssl-dev
  openssl
  python3-jwt
  chromium
  jq
  $*
"

missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing="$missing $p"
  fi
done

if [ -n "$missing" ]; then
  echo "installing:$missing"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  # shellcheck disable=SC2086
  apt-get install -y -q --no-install-recommends $missing
fi
