#!/bin/sh
# Starts a throw-away single-node cluster with scripts/ceph-cluster.sh and
# checks what tests and the RADOS store rely on: a second start leaves it
# alone, a directory the script did not make is never taken or removed, the
# daemons listen on 127.0.0.1 only, cephx refuses a wrong key, the rados tool
# round-trips an object, the librados program's checks pass (also with the
# OSD paused), and stop leaves no daemon and no directory behind. The
# cluster is stopped on every way out.
#
# Environment: SQ_SOURCE_DIR (source tree), SQ_CEPH_WORK (where the cluster
# directory goes), SQ_RADOS_CHECK (the librados check program, when built).
set -u

skip() { echo "SKIPPED: $*"; exit 77; }
failed=0
pass() { echo "ok   $*"; }
fail() { echo "FAIL $*"; failed=$((failed + 1)); }

[ "$(id -u)" = 0 ] || skip "not root: the throw-away Ceph cluster is not started"
for tool in ceph-mon ceph-osd ceph-authtool monmaptool ceph rados ss; do
  command -v "$tool" >/dev/null 2>&1 || skip "$tool not installed (scripts/deps.sh installs the Ceph packages)"
done
[ -n "${SQ_RADOS_CHECK:-}" ] && [ -x "$SQ_RADOS_CHECK" ] ||
  skip "librados was not found when the build was configured (librados-dev; scripts/deps.sh installs it)"

cluster=${SQ_SOURCE_DIR:?}/scripts/ceph-cluster.sh
mkdir -p "${SQ_CEPH_WORK:?}"
# A run that was killed outright (a ctest timeout sends SIGKILL, which no
# trap sees) leaves its cluster running: stop those whose test is gone.
for old in "$SQ_CEPH_WORK"/cluster-*; do
  [ -d "$old" ] || continue
  kill -0 "${old##*-}" 2>/dev/null && continue
  echo "stopping the cluster a killed run left in $old"
  sh "$cluster" stop "$old" >/dev/null 2>&1 || true
  rm -rf "$SQ_CEPH_WORK/work-${old##*-}"
done
dir=$SQ_CEPH_WORK/cluster-$$
work=$SQ_CEPH_WORK/work-$$
mkdir -p "$work"
cleanup() {
  sh "$cluster" stop "$dir" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

if ! sh "$cluster" start "$dir"; then
  echo "FAIL the cluster did not start"
  exit 1
fi
eval "$(sh "$cluster" env "$dir")"
pool=$SQ_CEPH_POOL
mon_pid=$(cat "$dir/run/mon.a.pid")
osd_pid=$(cat "$dir/run/osd.0.pid")

# A second start finds the running cluster and leaves it as it is.
again=$(sh "$cluster" start "$dir" 2>&1)
if [ $? = 0 ] && echo "$again" | grep -q "already running" &&
   [ "$(cat "$dir/run/mon.a.pid")" = "$mon_pid" ] && [ "$(cat "$dir/run/osd.0.pid")" = "$osd_pid" ] &&
   kill -0 "$mon_pid" && kill -0 "$osd_pid"; then
  pass "a second start leaves the running cluster alone"
else
  fail "a second start: $again"
fi

# A directory the script did not make is refused by start and by stop, and
# keeps its files.
mkdir -p "$work/foreign"
echo keep >"$work/foreign/data"
if sh "$cluster" start "$work/foreign" >/dev/null 2>&1; then fail "start took a foreign directory"; else pass "start refuses a foreign directory"; fi
if sh "$cluster" stop "$work/foreign" >/dev/null 2>&1; then fail "stop took a foreign directory"; else pass "stop refuses a foreign directory"; fi
if [ "$(cat "$work/foreign/data" 2>/dev/null)" = keep ]; then pass "its files are untouched"; else fail "a foreign directory lost its files"; fi

# Every listening socket of both daemons is on 127.0.0.1.
for p in "$mon_pid" "$osd_pid"; do
  addrs=$(ss -Htlnp | grep -F "pid=$p," | awk '{ print $4 }')
  if [ -z "$addrs" ]; then
    fail "daemon $p listens nowhere"
  elif echo "$addrs" | grep -qv '^127\.0\.0\.1:'; then
    fail "daemon $p listens beyond loopback: $(echo "$addrs" | tr '\n' ' ')"
  else
    pass "daemon $p listens on $(echo "$addrs" | tr '\n' ' ')"
  fi
done

# cephx is on: a client with a key the monitor does not know is refused.
ceph-authtool --create-keyring "$work/wrong.keyring" --gen-key -n client.admin >/dev/null
if timeout 30 rados --keyring "$work/wrong.keyring" --client-mount-timeout 10 -p "$pool" ls \
     >/dev/null 2>"$work/wrong.err"; then
  fail "a client with a wrong key was let in"
elif grep -q 'auth' "$work/wrong.err"; then
  pass "a client with a wrong key is refused: $(grep -o 'handle_auth[a-z_]*\|[A-Za-z ]*auth[a-z]*' "$work/wrong.err" | head -n 1)"
else
  fail "a client with a wrong key failed, but not on authentication: $(head -c 300 "$work/wrong.err")"
fi

# The rados tool: put, list, stat, get, remove.
r() { timeout 30 rados -p "$pool" "$@"; }
head -c 5242880 /dev/urandom >"$work/object"
if r put sq-cluster-test "$work/object"; then pass "put"; else fail "put"; fi
if r ls | grep -qx sq-cluster-test; then pass "ls lists the object"; else fail "ls does not list the object"; fi
if r stat sq-cluster-test | grep -q "size 5242880"; then pass "stat gives its size"; else fail "stat: $(r stat sq-cluster-test 2>&1)"; fi
r get sq-cluster-test "$work/object.back"
if cmp -s "$work/object" "$work/object.back"; then pass "get returns the same bytes"; else fail "get returns other bytes"; fi
if r rm sq-cluster-test; then pass "rm"; else fail "rm"; fi
if r ls | grep -qx sq-cluster-test; then fail "ls still lists the removed object"; else pass "ls no longer lists it"; fi
if r get sq-cluster-test "$work/gone" 2>/dev/null; then fail "get of a removed object succeeds"; else pass "get of a removed object fails"; fi

# librados: atomic create with omap and xattr, locks, asynchronous writes,
# the object size limit.
if timeout 120 "$SQ_RADOS_CHECK"; then pass "librados checks"; else fail "librados checks"; fi
# A paused OSD: operations time out instead of hanging, and recover.
if timeout 120 "$SQ_RADOS_CHECK" --pause-osd "$osd_pid"; then pass "paused OSD checks"; else fail "paused OSD checks"; fi
kill -CONT "$osd_pid" 2>/dev/null

# Stop: no daemon left, the directory gone.
sh "$cluster" stop "$dir"
if kill -0 "$mon_pid" 2>/dev/null || kill -0 "$osd_pid" 2>/dev/null; then
  fail "a daemon survived stop"
else
  pass "stop ended both daemons"
fi
if [ -e "$dir" ]; then fail "stop left $dir"; else pass "stop removed the cluster directory"; fi

echo "cluster test: $failed failure(s)"
[ "$failed" = 0 ]
