#!/bin/sh
# Measures the data mover's CPU per GiB (a measurement, not a test): one
# stripe of SQ_CPU_MIB MiB (1024) dumped through the real plug-in with sybhost
# and loaded back, the mover's store and the image on the tmpfs /dev/shm (so
# that the figures are the mover's own work, not a disk's). The mover runs
# under /usr/bin/time; its connection processes are its waited-for children,
# so the user+system time it reports includes theirs.
#
#   sh tests/e2e/mover_cpu.sh MOVER SYBHOST PLUGIN [ROUNDS]
#
# Prints per round "dump|load user_s sys_s cpu_s_per_GiB" and the medians.
set -eu
mover=$1 sybhost=$2 plugin=$3 rounds=${4:-3}
mib=${SQ_CPU_MIB:-1024}
work=$(mktemp -d /dev/shm/mover-cpu.XXXXXX)
trap 'rm -rf "$work"' EXIT
head -c $((mib * 1048576)) /dev/urandom > "$work/image"
gib=$(echo "$mib / 1024" | bc -l)

run() {  # run OP ROUND: one mover run serving one dump or load
  op=$1
  rm -f "$work/port"
  [ "$op" = dump ] && rm -rf "$work/store"
  /usr/bin/time -f "%U %S" -o "$work/time" "$mover" --listen 127.0.0.1:0 --store "$work/store" \
    --port-file "$work/port" --log "$work/mover.log" &
  pid=$!
  i=0
  while [ ! -s "$work/port" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
  port=$(cat "$work/port")
  if [ "$op" = dump ]; then
    "$sybhost" dump --plugin "$plugin" --server CPU --database cpudb --stripes 1 --block-size 65536 \
      --progress none --dump-days 45000 --dump-time 1000 --args "-hn 127.0.0.1 -s $port -j 1 -at 1" \
      --input "$work/image" 2> "$work/host.log" || { cat "$work/host.log" >&2; exit 1; }
  else
    "$sybhost" load --plugin "$plugin" --server CPU --database cpudb --stripes 1 --block-size 65536 \
      --progress none --dump-days 45000 --dump-time 1000 --args "-hn 127.0.0.1 -s $port -j 1 -at 1" \
      --output "$work/out" 2> "$work/host.log" || { cat "$work/host.log" >&2; exit 1; }
    cmp -s "$work/out" "$work/image" || { echo "load differs from the image" >&2; exit 1; }
    rm -f "$work/out"
  fi
  # The mover is /usr/bin/time's child: stop it, and time reports.
  kill -TERM $(cat /proc/$pid/task/$pid/children)
  wait $pid || true
  set -- $(cat "$work/time")
  echo "$op $1 $2 $(echo "($1 + $2) / $gib" | bc -l | xargs printf '%.3f')"
}

: > "$work/results"
r=0
while [ $r -lt "$rounds" ]; do
  run dump | tee -a "$work/results"
  run load | tee -a "$work/results"
  r=$((r + 1))
done
for op in dump load; do
  med=$(grep "^$op " "$work/results" | awk '{print $4}' | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
  echo "median $op: $med CPU s/GiB"
done
