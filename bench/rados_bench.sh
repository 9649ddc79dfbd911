#!/bin/sh
# Ceph baseline on a throw-away single-node cluster: `rados bench` write then
# seq, and the plain librados chunk program (bench/rados_chunks), with objects
# of 4 and 16 MiB and 4 or 8 operations in flight. Prints a Markdown table in
# MB/s (10^6 bytes per second; rados bench's own "MB/sec" is 2^20 bytes per
# second and is converted) and CPU seconds per GiB moved: the OSD's for both
# programs, and the chunk program's own (its client library threads
# included). A second table: libradosstriper synchronous appends of 1, 4
# and 16 MiB into one striped object (bench/rados_striper_append), when the
# striper library is there.
#
#   sh bench/rados_bench.sh [--build DIR] [--seconds N] [--total-mib N] [--rounds N] [--dir DIR]
#
# --build: a build configured with -DSQ_BENCH=ON (build/release); --seconds:
# length of each rados bench write (10); --total-mib: bytes the chunk program
# writes and reads per case (2048); --rounds: every case this many times, the
# median reported (3); --dir: the cluster directory, on a real
# file system, removed afterwards (build/ceph-bench). Needs root and the Ceph
# packages (scripts/deps.sh).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/release
seconds=10
total=2048
rounds=3
dir=$root/build/ceph-bench
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --total-mib) total=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    *) echo "usage: $0 [--build DIR] [--seconds N] [--total-mib N] [--rounds N] [--dir DIR]" >&2; exit 2 ;;
  esac
done

cmake --build "$build" --target rados_chunks >/dev/null ||
  { echo "rados_bench: cannot build rados_chunks in $build (configure it with -DSQ_BENCH=ON and librados-dev)" >&2; exit 1; }
chunks=$build/bench/rados_chunks
striper=""
if cmake --build "$build" --target rados_striper_append >/dev/null 2>&1; then
  striper=$build/bench/rados_striper_append
fi

cluster=$root/scripts/ceph-cluster.sh
trap 'sh "$cluster" stop "$dir" >/dev/null 2>&1 || true' EXIT
trap 'exit 1' INT TERM HUP
sh "$cluster" start "$dir" >&2
eval "$(sh "$cluster" env "$dir")"
pool=$SQ_CEPH_POOL
osd_pid=$(cat "$dir/run/osd.0.pid")
tck=$(getconf CLK_TCK)
osd_cpu() { # user + system seconds of the OSD so far
  sed 's/^.*) //' "/proc/$osd_pid/stat" | awk -v t="$tck" '{ printf "%.2f", ($12 + $13) / t }'
}
per_gib() { # rados bench output, cpu before, cpu after -> s/GiB
  awk -v a="$2" -v b="$3" '
    /^Bandwidth \(MB\/sec\):/ { bw = $3 }
    /^Total time run:/ { t = $NF }
    END { gib = bw * t / 1024; if (gib > 0) printf "%.2f", (b - a) / gib; else print "?" }' "$1"
}

mibps_to_mbps() { awk -v v="$1" 'BEGIN { printf "%.0f", v * 1.048576 }'; }
bench_mbps() { # rados bench output -> MB/s
  v=$(sed -n 's/^Bandwidth (MB\/sec): *//p' "$1" | head -n 1)
  [ -n "$v" ] && mibps_to_mbps "$v" || echo "?"
}
chunk_field() { # rados_chunks output, phase, field -> value
  sed -n "s/^RESULT phase=$2 .* $3=\([0-9.]*\).*/\1/p" "$1"
}

out=$(mktemp)
trap 'rm -f "$out"; sh "$cluster" stop "$dir" >/dev/null 2>&1 || true' EXIT
started=$(date +%s)
started_at=$(date '+%Y-%m-%d %H:%M')
load=$(cut -d' ' -f1-3 /proc/loadavg)
# Rounds outermost: a passing burst of load elsewhere on the machine then
# touches one sample of every case rather than every sample of one.
: >"$out"
round=1
while [ "$round" -le "$rounds" ]; do
  for mib in 4 16; do
    for t in 4 8; do
      size=$((mib * 1048576))
      c0=$(osd_cpu)
      timeout $((seconds * 3 + 60)) rados -p "$pool" bench "$seconds" write -b "$size" -t "$t" \
        --no-cleanup --run-name sqbench >"$out.w" 2>&1 || { cat "$out.w" >&2; exit 1; }
      c1=$(osd_cpu)
      timeout $((seconds * 3 + 60)) rados -p "$pool" bench "$seconds" seq -t "$t" \
        --run-name sqbench >"$out.r" 2>&1 || { cat "$out.r" >&2; exit 1; }
      c2=$(osd_cpu)
      timeout 120 rados -p "$pool" cleanup --run-name sqbench >/dev/null 2>&1 || true
      timeout 600 "$chunks" --chunk-mib "$mib" --inflight "$t" --total-mib "$total" --osd-pid "$osd_pid" \
        >"$out.c" || { cat "$out.c" >&2; exit 1; }
      line="$mib $t $(bench_mbps "$out.w") $(bench_mbps "$out.r")"
      line="$line $(chunk_field "$out.c" write MBps) $(chunk_field "$out.c" read MBps)"
      line="$line $(per_gib "$out.w" "$c0" "$c1") $(per_gib "$out.r" "$c1" "$c2")"
      line="$line $(chunk_field "$out.c" write osd_cpu_s_per_gib) $(chunk_field "$out.c" read osd_cpu_s_per_gib)"
      line="$line $(chunk_field "$out.c" write client_cpu_s_per_gib) $(chunk_field "$out.c" read client_cpu_s_per_gib)"
      echo "round $round: $line" >&2
      echo "$line" >>"$out"
    done
  done
  if [ -n "$striper" ]; then
    for mib in 1 4 16; do
      timeout 600 "$striper" --append-mib "$mib" --total-mib 512 >"$out.s" || { cat "$out.s" >&2; exit 1; }
      v=$(chunk_field "$out.s" striper_append MBps)
      echo "round $round: striper append $mib MiB $v" >&2
      echo "S $mib $v" >>"$out"
    done
  fi
  round=$((round + 1))
done
rm -f "$out.w" "$out.r" "$out.c" "$out.s"
# Median of each column per case.
rows=$(for mib in 4 16; do for t in 4 8; do
  printf '| %s MiB | %s |' "$mib" "$t"
  # Throughput columns in whole MB/s, CPU columns with two decimals; the
  # range over the rounds follows each median in brackets.
  for col in 3 4 5 6 7 8 9 10 11 12; do
    fmt="%.0f"
    [ "$col" -gt 6 ] && fmt="%.2f"
    awk -v m="$mib" -v t="$t" -v c="$col" '$1 == m && $2 == t { print $c }' "$out" | sort -n |
      awk -v f="$fmt" '{ v[NR] = $1 } END {
        med = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
        printf " " f " (" f "-" f ") |", med, v[1], v[NR] }'
  done
  echo
done; done)
striper_rows=$(for mib in 1 4 16; do
  awk -v m="$mib" '$1 == "S" && $2 == m { print $3 }' "$out" | sort -n |
    awk -v m="$mib" '{ v[NR] = $1 } END { if (NR) {
      med = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
      printf "| %s MiB | %.0f (%.0f-%.0f) |\n", m, med, v[1], v[NR] } }'
done)

cat <<EOF
Command: \`sh bench/rados_bench.sh --seconds $seconds --total-mib $total --rounds $rounds\`  
Date: $started_at; $(nproc) CPUs; load average at start $load, at the end $(cut -d' ' -f1-3 /proc/loadavg); whole run $(($(date +%s) - started)) s.
Median of $rounds rounds per case, the range over the rounds in brackets. "chunks" is bench/rados_chunks (plain librados, C interface, one object per chunk, asynchronous writes and reads with that many in flight, $total MiB per case).

| object | in flight | rados bench write MB/s | rados bench seq MB/s | chunks write MB/s | chunks read MB/s | OSD CPU s/GiB, bench write | OSD CPU s/GiB, bench seq | OSD CPU s/GiB, chunks write | OSD CPU s/GiB, chunks read | client CPU s/GiB, chunks write | client CPU s/GiB, chunks read |
|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|
$rows
EOF
if [ -n "$striper_rows" ]; then
  cat <<EOF

libradosstriper, synchronous appends into one striped object (default layout), 512 MiB per case, median (range):

| append | MB/s |
|---|---:|
$striper_rows
EOF
fi
