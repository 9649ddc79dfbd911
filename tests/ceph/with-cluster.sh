#!/bin/sh
# Runs a command against a throw-away single-node cluster of its own:
# starts it (scripts/ceph-cluster.sh), exports what a client needs
# (CEPH_CONF, SQ_CEPH_POOL, SQ_CEPH_ID, SQ_CEPH_KEYRING, and SQ_CEPH_OSD_PID
# for tests that pause the OSD), runs the command and stops the cluster on
# every way out, interrupts included. The command's exit status is kept.
#
#   sh tests/ceph/with-cluster.sh COMMAND [ARG...]
#
# Environment: SQ_SOURCE_DIR (source tree), SQ_CEPH_WORK (where the cluster
# directory goes). Without root or the Ceph packages it says why on a line
# "SKIPPED: ..." and exits 77.
set -u

skip() { echo "SKIPPED: $*"; exit 77; }
[ $# -ge 1 ] || { echo "usage: with-cluster.sh COMMAND [ARG...]" >&2; exit 2; }
[ "$(id -u)" = 0 ] || skip "not root: the throw-away Ceph cluster is not started"
for tool in ceph-mon ceph-osd ceph-authtool monmaptool ceph rados; do
  command -v "$tool" >/dev/null 2>&1 || skip "$tool not installed (scripts/deps.sh installs the Ceph packages)"
done

cluster=${SQ_SOURCE_DIR:?}/scripts/ceph-cluster.sh
mkdir -p "${SQ_CEPH_WORK:?}"
# A run killed outright (a ctest timeout sends SIGKILL, which no trap sees)
# leaves its cluster running: stop those whose run is gone.
for old in "$SQ_CEPH_WORK"/with-*; do
  [ -d "$old" ] || continue
  kill -0 "${old##*-}" 2>/dev/null && continue
  echo "stopping the cluster a killed run left in $old"
  sh "$cluster" stop "$old" >/dev/null 2>&1 || true
done
dir=$SQ_CEPH_WORK/with-$$
cleanup() { sh "$cluster" stop "$dir" >/dev/null 2>&1; }
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

sh "$cluster" start "$dir" || { echo "FAIL the cluster did not start"; exit 1; }
eval "$(sh "$cluster" env "$dir")"
export CEPH_CONF SQ_CEPH_POOL SQ_CEPH_ID SQ_CEPH_KEYRING
SQ_CEPH_OSD_PID=$(cat "$dir/run/osd.0.pid")
export SQ_CEPH_OSD_PID
# Not exec: the trap must still stop the cluster when the command ends.
"$@"
