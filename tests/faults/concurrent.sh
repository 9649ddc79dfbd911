#!/bin/sh
# Eight stripe processes dumping at once through sybhost, in disk mode or
# against quenda-mover, with both trace logs and the per-block disk traces
# on: `concurrent.sh disk|network`. Afterwards every trace line must be
# whole (the protocol log serialises its lines with a file lock, the disk log
# relies on one O_APPEND write per line), each stripe must have its own
# files, and the image must load back identical. Exit 77: skipped.
set -u
mode=$1
[ "${SQ_SANDBOX:-}" = 1 ] || { echo "needs the sandbox (root, through ctest)"; exit 77; }
if [ "$mode" = network ] && [ -z "${QUENDA_MOVER:-}" ]; then echo "quenda-mover not built"; exit 77; fi
work=$(mktemp -d /tmp/concurrent.XXXXXX) || exit 1
cd "$work" || exit 1
mover=""
trap '[ -n "$mover" ] && kill $mover 2>/dev/null; cd /; rm -rf "$work"' EXIT
fail() { echo "FAIL ($mode): $*" >&2; [ -f err ] && sed -n 1,40p err >&2; exit 1; }

stripes=8 bs=4096 blocks=733
head -c $((bs * blocks)) /dev/urandom > img
: > /tmp/zududav.log
: > /tmp/libSybQuenda.log
: > /tmp/debugSybQuenda
host="$SYBHOST"
common="--plugin $REAL_PLUGIN --progress none --server SYB1 -d pubs2 -n $stripes -b $bs --dump-days 46000 --dump-time 15307499"

if [ "$mode" = disk ]; then
  mkdir -p /etc/HalvernRegistry/Quenda/Inst/SybaseAgent dumps
  echo "sDiskDumpDir $work/dumps" > /etc/HalvernRegistry/Quenda/Inst/SybaseAgent/.properties
  $host dump $common -a "-disk -vm Inst" -i img 2>err || fail "dump failed"
  dir=dumps/SYB1/pubs2
  [ "$(ls $dir/*.metadata | wc -l)" = $stripes ] || fail "expected $stripes metadata files: $(ls $dir)"
  [ "$(ls $dir/pubs2-$stripes.DB.* | wc -l)" = $stripes ] || fail "expected $stripes dump files: $(ls $dir)"
  ls $dir/*.tmp >/dev/null 2>&1 && fail "temporary metadata files left"
  set --
  # Each metadata file names its own stripe's dump file.
  for k in $(seq 0 $((stripes - 1))); do
    file=$(grep -l "^CurrentStripe=$k\$" $dir/*.metadata) || fail "no metadata for stripe $k"
    name=$(sed -n 's/^DumpFileName=//p' "$file")
    case "$name" in *."$(printf %02d $k)") ;; *) fail "stripe $k metadata names $name" ;; esac
    set -- "$@" --stripe-arg "-disk=$work/$dir/$(basename "$name")"
  done
  $host load --plugin $REAL_PLUGIN --progress none --server SYB1 -d pubs2 -n $stripes -b $bs "$@" -o out 2>err \
    || fail "load failed"
else
  "$QUENDA_MOVER" --listen 127.0.0.1:0 --port-file port --store "$work/store" > mover.log 2>&1 &
  mover=$!
  i=0
  while [ ! -s port ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done
  [ -s port ] || fail "quenda-mover did not start: $(cat mover.log)"
  args="-hn 127.0.0.1 -s $(cat port) -j 1 -at 1"
  $host dump $common -a "$args" -i img 2>err || fail "dump failed"
  $host load $common -a "$args" -o out 2>err || fail "load failed"
fi
cmp img out || fail "the loaded image differs from the dumped one"

# Whole lines only: the header at the start of every line, never a second
# header inside one. Empty lines come from formats that end in a newline,
# and a registry line read with its newline continues as "] from registry [".
header='(Sybase|LIBSYB)-[0-9]+: [0-9]{2}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} '
for log in /tmp/zududav.log /tmp/libSybQuenda.log; do
  bad=$(grep -Ev "^$header[^ ]" "$log" | grep -Ev '^$|^\] from registry \[' | head -3)
  [ -z "$bad" ] || fail "torn or foreign lines in $log: $bad"
  double=$(grep -E "$header.*$header" "$log" | head -3)
  [ -z "$double" ] || fail "interleaved lines in $log: $double"
done
# Every block's trace arrived: one disk line per block in disk mode, and the
# stripe processes' lines come from $stripes distinct processes.
if [ "$mode" = disk ]; then
  # sybhost adds its own framing blocks: count what reached the disk.
  written=$(cat dumps/SYB1/pubs2/pubs2-$stripes.DB.* | wc -c)
  n=$(grep -c 'syb_write: Writing \[4096\] bytes successfully$' /tmp/libSybQuenda.log)
  [ $((n * bs)) = "$written" ] || fail "$n per-block disk traces for $written bytes on disk"
  pids=$(grep 'syb_write: Writing' /tmp/libSybQuenda.log | sed 's/:.*//' | sort -u | wc -l)
  [ "$pids" = $stripes ] || fail "per-block traces from $pids processes, expected $stripes"
else
  pids=$(grep 'DBMover syb_open succeded' /tmp/zududav.log | sed 's/:.*//' | sort -u | wc -l)
  [ "$pids" = $((stripes * 2)) ] || fail "opens traced by $pids processes, expected $((stripes * 2)) (dump and load)"
fi
echo "ok: $mode: $(wc -l < /tmp/zududav.log) protocol lines, $(wc -l < /tmp/libSybQuenda.log) disk lines"
