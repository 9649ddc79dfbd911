#!/bin/sh
# The data mover's RADOS store against `rados bench`, side by side on one
# throw-away cluster and pool: a 4-stripe dump and load through sybhost, the
# plug-in and quenda-mover --store rados:POOL, and `rados bench` write then
# seq with the same object size and as many objects in flight as the four
# stripes keep together. Then the same dump and load into the directory
# store, for the mover's CPU per GiB on each. Prints one table.
#
#   sh scripts/mover-rados-bench.sh [--mib N] [--object-mib M] [--inflight K] [--seconds S] [--build DIR]
#
# As root (it starts the cluster); about two minutes with the defaults. The
# cluster directory is build/ceph-mover-bench (a real file system: the OSD
# opens its block file with O_DIRECT); everything is removed at the end, also
# when interrupted.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
mib=1024 object=4 inflight=4 seconds=10 build=build/release stripes=4
while [ $# -gt 0 ]; do
  case $1 in
    --mib) mib=$2; shift 2 ;;
    --object-mib) object=$2; shift 2 ;;
    --inflight) inflight=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
[ "$(id -u)" = 0 ] || { echo "run as root: it starts a throw-away Ceph cluster" >&2; exit 1; }
sybhost=$root/$build/tools/sybhost/sybhost
mover_bin=$root/$build/tools/quenda-mover/quenda-mover
plugin=$root/$build/libSybQuenda.so
for f in "$sybhost" "$mover_bin" "$plugin"; do [ -x "$f" ] || [ -f "$f" ] || { echo "missing $f (build first)" >&2; exit 1; }; done

cluster=$root/build/ceph-mover-bench
work=$(mktemp -d /var/tmp/sq-mover-bench.XXXXXX)
mover=""
cleanup() {
  [ -n "$mover" ] && kill "$mover" 2>/dev/null && wait "$mover" 2>/dev/null
  sh "$root/scripts/ceph-cluster.sh" stop "$cluster" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

sh scripts/ceph-cluster.sh start "$cluster" >"$work/start.log" 2>&1 || { cat "$work/start.log" >&2; exit 1; }
eval "$(sh scripts/ceph-cluster.sh env "$cluster")"
export CEPH_CONF
pool=$SQ_CEPH_POOL
concurrency=$((stripes * inflight))

head -c $((mib * 1048576)) /dev/urandom >"$work/image"
bytes=$(stat -c %s "$work/image")

now() { date +%s.%N; }
# user+system CPU seconds of a process and its reaped children
cpu_of() { awk -v t="$(getconf CLK_TCK)" '{ print ($14 + $15 + $16 + $17) / t }' "/proc/$1/stat"; }
mbps() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.0f", b / 1e6 / s }'; }

# The largest VmHWM of the mover's connection processes, sampled until
# the file $work/stop-sampling appears.
sample_rss() {
  peak=0
  while [ ! -e "$work/stop-sampling" ]; do
    for c in $(pgrep -P "$1" 2>/dev/null); do
      v=$(awk '/^VmHWM/ { print $2 }' "/proc/$c/status" 2>/dev/null || echo 0)
      [ -n "$v" ] && [ "$v" -gt "$peak" ] && peak=$v
    done
    echo "$peak" >"$work/rss"
    sleep 0.1
  done
}

run_mover() {  # store; sets mover, port
  rm -f "$work/port"
  "$mover_bin" --listen 127.0.0.1:0 --store "$1" --port-file "$work/port" --log "$work/mover.log" \
    --rados-object-size "$object" --rados-inflight "$inflight" &
  mover=$!
  i=0
  while [ ! -s "$work/port" ] && [ $i -lt 200 ]; do sleep 0.1; i=$((i + 1)); done
  [ -s "$work/port" ] || { cat "$work/mover.log" >&2; exit 1; }
  port=$(cat "$work/port")
}

# One dump and one load through the mover on `store`: prints
# "dump_s load_s cpu_dump_s cpu_load_s peak_rss_kib"
through_mover() {
  run_mover "$1"
  common="--plugin $plugin --server BENCH --database benchdb --stripes $stripes --block-size 1048576"
  args="-hn 127.0.0.1 -s $port -j 1 -at 1"
  rm -f "$work/stop-sampling" "$work/rss"
  sample_rss "$mover" &
  sampler=$!
  c0=$(cpu_of "$mover"); t0=$(now)
  "$sybhost" dump $common --args "$args" --input "$work/image" 2>"$work/dump.log" || { cat "$work/dump.log" >&2; exit 1; }
  t1=$(now); sleep 0.3; c1=$(cpu_of "$mover")
  t1b=$(now)
  "$sybhost" load $common --args "$args" --output "$work/out" 2>"$work/load.log" || { cat "$work/load.log" >&2; exit 1; }
  t2=$(now); sleep 0.3; c2=$(cpu_of "$mover")
  touch "$work/stop-sampling"; wait "$sampler"
  cmp -s "$work/image" "$work/out" || { echo "the load differs from the image" >&2; exit 1; }
  rm -f "$work/out"
  kill "$mover"; wait "$mover" 2>/dev/null || true; mover=""
  awk -v a="$t0" -v b="$t1" -v c="$t1b" -v d="$t2" -v e="$c0" -v f="$c1" -v g="$c2" -v r="$(cat "$work/rss")" \
    'BEGIN { printf "%.3f %.3f %.3f %.3f %d\n", b - a, d - c, f - e, g - f, r }'
}

echo "== rados bench: $((object)) MiB objects, $concurrency in flight, ${seconds} s write then seq (pool $pool)"
rados -p "$pool" bench "$seconds" write -b $((object * 1048576)) -t "$concurrency" --no-cleanup >"$work/bw.out" 2>&1
rados -p "$pool" bench "$seconds" seq -t "$concurrency" >"$work/bs.out" 2>&1
rados -p "$pool" cleanup >/dev/null 2>&1 || true
# rados bench prints MiB/s; converted to 10^6 bytes per second.
bw=$(awk '/^Bandwidth \(MB\/sec\)/ { printf "%.0f", $3 * 1.048576 }' "$work/bw.out")
bs=$(awk '/^Bandwidth \(MB\/sec\)/ { printf "%.0f", $3 * 1.048576 }' "$work/bs.out")

echo "== quenda-mover, RADOS store: $stripes stripes of $((mib / stripes)) MiB"
set -- $(through_mover "rados:$pool")
r_dump=$1 r_load=$2 r_cdump=$3 r_cload=$4 r_rss=$5
echo "== quenda-mover, directory store ($work/store)"
set -- $(through_mover "$work/store")
d_dump=$1 d_load=$2 d_cdump=$3 d_cload=$4 d_rss=$5

gib=$(awk -v b="$bytes" 'BEGIN { print b / 1073741824 }')
per_gib() { awk -v c="$1" -v g="$gib" 'BEGIN { printf "%.2f", c / g }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
rd=$(mbps "$bytes" "$r_dump") rl=$(mbps "$bytes" "$r_load")
echo
printf '%-34s %9s %9s %12s %14s\n' "path" "MB/s" "of bench" "CPU s/GiB" "conn. RSS MiB"
printf '%-34s %9s %9s %12s %14s\n' "rados bench write" "$bw" "-" "-" "-"
printf '%-34s %9s %9s %12s %14s\n' "rados bench seq" "$bs" "-" "-" "-"
printf '%-34s %9s %9s %12s %14s\n' "mover dump, RADOS store" "$rd" "$(ratio "$rd" "$bw")" "$(per_gib "$r_cdump")" "$(awk -v k="$r_rss" 'BEGIN { printf "%.0f", k / 1024 }')"
printf '%-34s %9s %9s %12s %14s\n' "mover load, RADOS store" "$rl" "$(ratio "$rl" "$bs")" "$(per_gib "$r_cload")" "-"
printf '%-34s %9s %9s %12s %14s\n' "mover dump, directory store" "$(mbps "$bytes" "$d_dump")" "-" "$(per_gib "$d_cdump")" "$(awk -v k="$d_rss" 'BEGIN { printf "%.0f", k / 1024 }')"
printf '%-34s %9s %9s %12s %14s\n' "mover load, directory store" "$(mbps "$bytes" "$d_load")" "-" "$(per_gib "$d_cload")" "-"
echo "($bytes bytes per dump, $stripes stripes, objects of $object MiB, $inflight in flight per stripe; MB = 10^6 bytes;"
echo " CPU = user+system seconds of the mover and its connection processes per GiB moved; RSS = peak VmHWM of one connection process)"
