#!/bin/sh
# A small sybhost dump and load through the plug-in under valgrind's
# memcheck: disk mode (inside the test sandbox, which gives the run a
# private /tmp and /etc for the registry) and, when quenda-mover is built,
# network mode against it on loopback. sybhost and every stripe process it
# forks run under memcheck with --leak-check=full; any memory error or leak
# in any of them fails the run. Usage: sh scripts/valgrind-demo.sh [BUILD_DIR]
# (default build/release, built beforehand). Needs root for the sandbox.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/release}" && pwd)
if [ "${SQ_SANDBOX:-}" != 1 ]; then
  exec sh "$root/tests/support/sandbox-run" /bin/sh "$root/scripts/valgrind-demo.sh" "$build"
fi
command -v valgrind >/dev/null || { echo "valgrind is not installed (apt-get install valgrind)" >&2; exit 2; }
sybhost=$build/tools/sybhost/sybhost
plugin=$build/libSybQuenda.so
mover=$build/tools/quenda-mover/quenda-mover
[ -x "$sybhost" ] && [ -f "$plugin" ] || { echo "build $build first (sybhost and the plug-in)" >&2; exit 2; }

work=$(mktemp -d /tmp/valgrind-demo.XXXXXX)
mover_pid=""
trap '[ -n "$mover_pid" ] && kill $mover_pid 2>/dev/null; rm -rf "$work"' EXIT
cd "$work"
logs=$work/vg
mkdir -p "$logs"
vg() {
  valgrind --quiet --error-exitcode=1 --leak-check=full --show-leak-kinds=definite,indirect \
    --errors-for-leak-kinds=definite,indirect --suppressions="$root/scripts/valgrind.supp" --trace-children=yes --child-silent-after-fork=no \
    --log-file="$logs/$label.%p.log" "$sybhost" "$@"
}
status=0
run() {
  label=$1; shift
  if vg "$@" --plugin "$plugin" --progress none 2>"$work/$label.err"; then
    echo "$label: ok"
  else
    echo "$label: FAILED"; sed -n 1,20p "$work/$label.err"; status=1
  fi
}

head -c 3000000 /dev/urandom > img
# Both trace logs and the per-block traces on, so their code runs too.
: > /tmp/zududav.log; : > /tmp/libSybQuenda.log; : > /tmp/debugSybQuenda

mkdir -p /etc/HalvernRegistry/Quenda/Inst/SybaseAgent dumps
echo "sDiskDumpDir $work/dumps" > /etc/HalvernRegistry/Quenda/Inst/SybaseAgent/.properties
date="--server SYB1 --dump-days 46000 --dump-time 15307499"
run disk-dump dump -d pubs2 -n 2 -b 65536 $date -a "-disk -vm Inst" -i img
set --
for k in 0 1; do set -- "$@" --stripe-arg "-disk=$(ls "$work"/dumps/SYB1/pubs2/pubs2-2.DB.*.0$k)"; done
run disk-load load -d pubs2 -n 2 -b 65536 $date "$@" -o out
cmp img out && echo "disk: loaded image identical" || { echo "disk: loaded image differs"; status=1; }

if [ -x "$mover" ]; then
  "$mover" --listen 127.0.0.1:0 --port-file port --store "$work/store" > mover.log 2>&1 &
  mover_pid=$!
  i=0
  while [ ! -s port ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done
  args="-hn 127.0.0.1 -ip 127.0.0.1 -s $(cat port) -j 1 -at 1"
  run net-dump dump -d pubs2 -n 2 -b 65536 --server SYB1 -a "$args" -i img
  rm -f out
  run net-load load -d pubs2 -n 2 -b 65536 --server SYB1 -a "$args" -o out
  cmp img out && echo "network: loaded image identical" || { echo "network: loaded image differs"; status=1; }
else
  echo "network: skipped (quenda-mover not built)"
fi

# One memcheck log per process: sybhost and each stripe process it forked.
procs=0 bad=0
for f in "$logs"/*.log; do
  procs=$((procs + 1))
  if [ -s "$f" ]; then bad=$((bad + 1)); echo "--- $(basename "$f")"; sed -n 1,30p "$f"; fi
done
echo "memcheck: $procs processes checked, $bad with errors or leaks"
[ $bad -eq 0 ] || status=1
exit $status
