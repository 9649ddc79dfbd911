#!/bin/sh
# A throw-away single-node Ceph cluster for tests, benchmarks and the
# demonstration: one monitor, one bluestore OSD on a sparse file, one pool of
# size 1, cephx on, everything (configuration, keys, data, logs, sockets,
# pid files) under one directory, listening on 127.0.0.1 only, no systemd.
#
#   scripts/ceph-cluster.sh start DIR    make and start it (or find it running)
#   scripts/ceph-cluster.sh env DIR      shell lines a client needs (eval them)
#   scripts/ceph-cluster.sh status DIR   exit 0 when it answers a put and a get
#   scripts/ceph-cluster.sh stop DIR     stop the daemons and remove DIR
#
# Settings (environment): SQ_CEPH_POOL (pool name, "sq-test"),
# SQ_CEPH_PGS (placement groups, 16), SQ_CEPH_OSD_GB (size of the sparse OSD
# file, 20), SQ_CEPH_START_TIMEOUT (seconds, 60), SQ_CEPH_KEEP_FAILED=1
# (leave DIR in place when start fails, for its logs).
set -eu

pool=${SQ_CEPH_POOL:-sq-test}
pgs=${SQ_CEPH_PGS:-16}
osd_gb=${SQ_CEPH_OSD_GB:-20}
start_timeout=${SQ_CEPH_START_TIMEOUT:-60}
marker="# throw-away cluster made by ceph-cluster.sh"

die() { echo "ceph-cluster: $*" >&2; exit 1; }
usage() { echo "usage: $0 start|stop|env|status DIR" >&2; exit 2; }

[ $# -eq 2 ] || usage
cmd=$1
case "$2" in
  "" | / ) die "refusing to use '$2' as the cluster directory" ;;
  /*) dir=$2 ;;
  *) dir=$(pwd)/$2 ;;
esac
dir=${dir%/}
conf=$dir/ceph.conf
keyring=$dir/client.admin.keyring

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }

# A directory is ours when its configuration carries the marker; an empty or
# missing one may be taken. Anything else is someone's data: never removed.
ours() { [ -f "$conf" ] && head -n 1 "$conf" | grep -qxF "$marker"; }
usable() { [ ! -e "$dir" ] || ours || [ -z "$(ls -A "$dir" 2>/dev/null)" ]; }

pid_of() { # name -> pid, when its pid file names a live process of ours
  f=$dir/run/$1.pid
  [ -f "$f" ] || return 1
  p=$(cat "$f" 2>/dev/null) || return 1
  case "$p" in '' | *[!0-9]*) return 1 ;; esac
  kill -0 "$p" 2>/dev/null || return 1
  # The pid may have been reused since: it must still be a daemon of this
  # cluster (its command line names our configuration file).
  tr '\0' ' ' 2>/dev/null <"/proc/$p/cmdline" | grep -qF -- "--conf $conf " || return 1
  echo "$p"
}

# Daemons of this cluster that lost their pid file (start cut short, file
# removed): found by our configuration path on their command line.
strays() {
  for d in /proc/[0-9]*; do
    c=$(tr '\0' ' ' 2>/dev/null <"$d/cmdline") || continue
    case "$c" in
      *ceph-mon*"--conf $conf "* | *ceph-osd*"--conf $conf "*) echo "${d#/proc/}" ;;
    esac
  done
}

stop_pid() { # pid seconds: TERM, wait, then KILL
  p=$1
  kill -TERM "$p" 2>/dev/null || return 0
  i=0
  while kill -0 "$p" 2>/dev/null; do
    i=$((i + 1))
    if [ $i -gt $(($2 * 10)) ]; then
      kill -KILL "$p" 2>/dev/null || true
      sleep 0.1
      break
    fi
    sleep 0.1
  done
}

stop_daemons() {
  # The OSD first: a monitor that is already gone makes the OSD's exit wait
  # for it.
  if p=$(pid_of osd.0); then stop_pid "$p" 10; fi
  if p=$(pid_of mon.a); then stop_pid "$p" 10; fi
  for p in $(strays); do stop_pid "$p" 5; done
}

do_stop() {
  if [ ! -e "$dir" ]; then return 0; fi
  ours || usable || die "$dir is not a cluster directory made by this script; left alone"
  stop_daemons
  rm -rf "$dir"
}

bounded() { # a command that must not outlive the start's deadline
  left=$((deadline - $(date +%s)))
  [ "$left" -gt 0 ] || left=1
  timeout "$left" "$@"
}
client() { bounded "$@" --conf "$conf" --name client.admin; }

probe() { # a put and a get of a small object in the pool
  f=$dir/run/probe
  echo "probe $$" >"$f"
  timeout 10 rados --conf "$conf" --name client.admin -p "$pool" put sq-probe "$f" >/dev/null 2>&1 &&
    timeout 10 rados --conf "$conf" --name client.admin -p "$pool" get sq-probe "$f.back" >/dev/null 2>&1 &&
    cmp -s "$f" "$f.back"
}

running() {
  ours && pid_of mon.a >/dev/null && pid_of osd.0 >/dev/null || return 1
  # The pool is the one this cluster was made with.
  if [ -f "$dir/pool" ]; then pool=$(cat "$dir/pool"); fi
}

free_port() { # a loopback TCP port nobody listens on, below the ephemeral range
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    p=$(shuf -i 20000-32767 -n 1)
    if [ -z "$(ss -Htln "sport = :$p" 2>/dev/null)" ]; then echo "$p"; return 0; fi
  done
  die "no free loopback port found"
}

write_conf() { # fsid port
  cat >"$conf" <<EOF
$marker
[global]
fsid = $1
mon initial members = a
mon host = [v2:127.0.0.1:$2]
public network = 127.0.0.0/8
public addr = 127.0.0.1
cluster addr = 127.0.0.1
ms bind ipv6 = false
ms bind msgr1 = false
auth cluster required = cephx
auth service required = cephx
auth client required = cephx
run dir = $dir/run
crash dir = $dir/crash
log file = $dir/log/\$name.log
mon cluster log file = $dir/log/cluster.log
# One OSD holds every copy: pools of size 1, and placement that does not
# look for a second host.
osd pool default size = 1
osd pool default min size = 1
osd pool default pg num = $pgs
osd pool default pgp num = $pgs
osd crush chooseleaf type = 0
mon allow pool size one = true
mon warn on pool no redundancy = false

[mon]
mon data = $dir/mon/ceph-\$id
admin socket = $dir/run/\$name.asok
pid file = $dir/run/\$name.pid
# The default one-second proposal interval adds seconds to every start.
paxos propose interval = 0.01
# The disk is shared with everything else on the machine: warn (and stop)
# only when it is really full.
mon data avail warn = 2
mon data avail crit = 1
mon allow pool delete = true
mon warn on insecure global id reclaim allowed = false

[osd]
osd data = $dir/osd/ceph-\$id
admin socket = $dir/run/\$name.asok
pid file = $dir/run/\$name.pid
osd objectstore = bluestore
bluestore block create = true
bluestore block size = $((osd_gb * 1024 * 1024 * 1024))
osd memory target = 1073741824
# Closing the block file waits out one poll of the asynchronous I/O thread;
# mkfs and start open and close it a dozen times.
bdev aio poll ms = 20

[client]
keyring = $keyring
log file = /dev/null
EOF
}

# Prints the end of every log, for a start that failed.
show_logs() {
  for f in "$dir"/log/mon.a.log "$dir"/log/osd.0.log "$dir"/run/*.out; do
    [ -s "$f" ] || continue
    echo "--- last lines of $f" >&2
    tail -n 8 "$f" >&2
  done
}

do_start() {
  t0=$(now)
  deadline=$(($(date +%s) + start_timeout))
  for tool in ceph-mon ceph-osd ceph-authtool monmaptool ceph rados uuidgen; do
    command -v "$tool" >/dev/null 2>&1 || die "$tool not found (scripts/deps.sh installs the Ceph packages)"
  done
  if running && probe; then
    echo "ceph-cluster: already running in $dir (pool $pool)"
    return 0
  fi
  usable || die "$dir exists and is not a cluster directory made by this script; not touching it"
  # Whatever is left of an earlier cluster here goes first.
  do_stop
  mkdir -p "$dir"/run "$dir"/log "$dir"/crash "$dir"/mon/ceph-a "$dir"/osd/ceph-0
  trap 'start_failed "interrupted"' INT TERM HUP

  fsid=$(uuidgen)
  port=$(free_port)
  write_conf "$fsid" "$port"
  ceph-authtool --create-keyring "$dir/mon.keyring" --gen-key -n mon. --cap mon 'allow *' >/dev/null
  # The administrator's key must carry its capabilities: the monitor's
  # initial keyring refuses a key without any.
  ceph-authtool --create-keyring "$keyring" --gen-key -n client.admin \
    --cap mon 'allow *' --cap osd 'allow *' --cap mgr 'allow *' --cap mds 'allow *' >/dev/null
  ceph-authtool "$dir/mon.keyring" --import-keyring "$keyring" >/dev/null
  monmaptool --create --fsid "$fsid" --addv a "[v2:127.0.0.1:$port]" "$dir/monmap" >/dev/null
  bounded ceph-mon --conf "$conf" -i a --mkfs --monmap "$dir/monmap" --keyring "$dir/mon.keyring" \
    >"$dir/run/mon-mkfs.out" 2>&1 || start_failed "monitor mkfs failed"
  bounded ceph-mon --conf "$conf" -i a >"$dir/run/mon.out" 2>&1 || start_failed "monitor did not start"

  # The OSD's key goes to the monitor with the OSD itself: the monitor gives
  # it the capabilities an OSD needs.
  osd_uuid=$(uuidgen)
  osd_key=$(ceph-authtool --gen-print-key)
  printf '{"cephx_secret": "%s"}\n' "$osd_key" >"$dir/run/osd-secret.json"
  until osd_id=$(client ceph osd new "$osd_uuid" -i "$dir/run/osd-secret.json" 2>"$dir/run/osd-new.out"); do
    [ "$(date +%s)" -lt "$deadline" ] || start_failed "monitor did not accept the OSD"
    sleep 0.2
  done
  rm -f "$dir/run/osd-secret.json"
  [ "$osd_id" = 0 ] || start_failed "monitor gave OSD id '$osd_id', expected 0"
  ceph-authtool --create-keyring "$dir/osd/ceph-0/keyring" -n osd.0 --add-key "$osd_key" >/dev/null
  # The pool is made while the OSD formats its block file (each command
  # line tool takes half a second to start).
  (client ceph osd pool create "$pool" "$pgs" "$pgs" &&
    client ceph osd pool application enable "$pool" rados) >"$dir/run/pool.out" 2>&1 &
  pool_job=$!
  bounded ceph-osd --conf "$conf" -i 0 --mkfs --osd-uuid "$osd_uuid" >"$dir/run/osd-mkfs.out" 2>&1 ||
    start_failed "OSD mkfs failed"
  bounded ceph-osd --conf "$conf" -i 0 >"$dir/run/osd.out" 2>&1 || start_failed "OSD did not start"
  wait "$pool_job" || start_failed "pool $pool could not be made"
  echo "$pool" >"$dir/pool"

  # Without a manager the status shows no pools or placement groups; a put
  # and a get say the pool takes writes.
  until probe; do
    [ "$(date +%s)" -lt "$deadline" ] || start_failed "pool $pool does not take a put and a get"
    pid_of osd.0 >/dev/null || start_failed "OSD exited"
    sleep 0.2
  done
  timeout 10 rados --conf "$conf" --name client.admin -p "$pool" rm sq-probe >/dev/null 2>&1 || true
  trap - INT TERM HUP
  echo "ceph-cluster: up in $(elapsed "$t0") s: $dir (monitor 127.0.0.1:$port, pool $pool)"
}

start_failed() {
  trap - INT TERM HUP
  echo "ceph-cluster: start failed after $(elapsed "$t0") s: $1" >&2
  show_logs
  stop_daemons
  if [ "${SQ_CEPH_KEEP_FAILED:-}" = 1 ]; then
    echo "ceph-cluster: $dir kept for its logs (remove it with: $0 stop $dir)" >&2
  else
    rm -rf "$dir"
  fi
  exit 1
}

do_env() {
  ours || die "no cluster in $dir"
  if [ -f "$dir/pool" ]; then pool=$(cat "$dir/pool"); fi
  cat <<EOF
export CEPH_CONF='$conf'
export SQ_CEPH_POOL='$pool'
export SQ_CEPH_ID='admin'
export SQ_CEPH_KEYRING='$keyring'
EOF
}

case "$cmd" in
  start) do_start ;;
  stop) do_stop ;;
  env) do_env ;;
  status)
    if running && probe; then echo "ceph-cluster: running in $dir"; else
      echo "ceph-cluster: not running in $dir" >&2
      exit 1
    fi
    ;;
  *) usage ;;
esac
