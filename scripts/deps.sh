#!/bin/sh
# Installs what building and testing need, when it is missing (Debian, root).
set -e
need=""
have() { dpkg -s "$1" >/dev/null 2>&1; }
for p in g++ cmake ninja-build libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-dev \
         iproute2 util-linux xxd libcli11-dev libssl-dev strace $SQ_EXTRA_PACKAGES; do
  have "$p" || need="$need $p"
done
# Debian packages and their lint, captures of the data mover protocol read
# with the Wireshark dissector, and the manual pages' checks.
for p in dpkg-dev file lintian groff-base python3 tshark tcpdump; do
  have "$p" || need="$need $p"
done
if [ -n "$need" ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "missing packages:$need (run as root, or install them with apt-get)" >&2
    exit 1
  fi
  echo "installing:$need"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $need >/dev/null
fi
