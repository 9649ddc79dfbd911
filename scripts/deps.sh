#!/bin/sh
# Installs what building and testing need, when it is missing (Debian, root).
# Safe to run again: only packages that are not fully installed are asked
# for, and a dpkg run that was cut short is finished first.
set -e
have() {
  [ "$(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null)" = installed ]
}
missing() {
  out=""
  for p in "$@"; do have "$p" || out="$out $p"; done
  echo "$out"
}
# Build and test tools; Debian packages and their lint; captures of the data
# mover protocol read with the Wireshark dissector; the manual pages' checks.
need=$(missing g++ cmake ninja-build libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-dev \
         iproute2 nftables util-linux xxd libcli11-dev libssl-dev strace pkg-config \
         dpkg-dev file lintian groff-base python3 tshark tcpdump $SQ_EXTRA_PACKAGES)
# A throw-away single-node Ceph cluster (monitor, OSD, the rados tool) and the
# client libraries, for the RADOS store and its tests. Installed without the
# recommended extras (manager, dashboard, radosgw...), which nothing here uses.
ceph_need=$(missing ceph-mon ceph-osd ceph-common librados-dev libradosstriper-dev)
[ -z "$need$ceph_need" ] && exit 0

if [ "$(id -u)" != 0 ]; then
  echo "missing packages:$need$ceph_need (run as root, or install them with apt-get)" >&2
  exit 1
fi
echo "installing:$need$ceph_need"
log=$(mktemp /tmp/sq-deps.XXXXXX)
trap 'rm -f "$log"' EXIT
run() {
  if ! "$@" >>"$log" 2>&1; then
    echo "deps: '$*' failed; its output:" >&2
    tail -n 40 "$log" >&2
    exit 1
  fi
}
export DEBIAN_FRONTEND=noninteractive
# Package scripts must not try to start daemons on this machine (the ceph
# packages would otherwise ask for their systemd units); only add the policy
# when there is none, and take it away again afterwards.
policy=/usr/sbin/policy-rc.d
own_policy=""
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' >"$policy" && chmod 755 "$policy" && own_policy=1
fi
[ -n "$own_policy" ] && trap 'rm -f "$log" "$policy"' EXIT
run dpkg --configure -a
run apt-get update -qq
[ -n "$need" ] && run apt-get install -y -qq $need
[ -n "$ceph_need" ] && run apt-get install -y -qq --no-install-recommends $ceph_need
exit 0
