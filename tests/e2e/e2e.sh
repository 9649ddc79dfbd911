#!/bin/sh
# End-to-end cases for sybhost: `e2e.sh CASE`. Environment (set by CTest):
# SYBHOST, FAKE_PLUGIN, REAL_PLUGIN, and QUENDA_MOVER for the network cases.
# Exit 77 means skipped (disk cases need the sandbox's private /etc and /tmp).
set -u
case_name=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/sybhost-e2e.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
export SQ_FAKE_LOG="$work/calls.log"

fail() { echo "FAIL ($case_name): $*" >&2; [ -f err ] && { echo "--- sybhost said:" >&2; cat err >&2; }; exit 1; }
has() { grep -qF -- "$2" "$1" || fail "expected in $1: $2"; }
lacks() { ! grep -qF -- "$2" "$1" || fail "not expected in $1: $2"; }
# A deterministic image of $2 bytes (the same bytes each time for a size).
make_image() { head -c "$2" /dev/urandom > "$1"; }
sha() { sha256sum "$1" | cut -d' ' -f1; }
fake() { "$SYBHOST" "$1" --plugin "$FAKE_PLUGIN" --database pubs2 --progress none "$@"; }
# Runs sybhost with its stderr in ./err and checks the exit code: ok or fails.
run_ok() { "$SYBHOST" "$@" 2>err || fail "sybhost $1 failed"; }
run_fails() { if "$SYBHOST" "$@" 2>err; then fail "sybhost $1 succeeded but should fail"; fi; }
FAKE="--plugin $FAKE_PLUGIN --progress none"

# Dumps $1 (file) through the fake plug-in into ./store with $2 stripes and
# block size $3, loads it back into ./out and checks size, content and the
# SHA-256 lines of both runs.
fake_roundtrip_one() {
  img=$1 n=$2 bs=$3
  rm -rf store out && mkdir store
  run_ok dump $FAKE -d pubs2 -n "$n" -b "$bs" -a "-dir $work/store" -i "$img"
  has err "image: $(stat -c %s "$img") bytes, sha256 $(sha "$img")"
  run_ok load $FAKE -d pubs2 -n "$n" -b "$bs" -a "-dir $work/store" -o out
  has err "output: $(stat -c %s "$img") bytes, sha256 $(sha "$img")"
  cmp "$img" out || fail "$n stripes, block $bs: the loaded image differs"
}

case "$case_name" in
help)
  "$SYBHOST" --help > top 2>&1 || fail "--help failed"
  has top dump; has top load
  for sub in dump load; do
    "$SYBHOST" $sub --help > help 2>&1 || fail "$sub --help failed"
    for flag in --plugin --server --backup-server --database --type --dump-options --stripes --args \
                --stripe-arg --value --block-size --min-io --max-io --dump-days --dump-time --progress \
                --progress-interval; do
      has help "$flag"
    done
  done
  "$SYBHOST" dump --help > help 2>&1; has help --input
  "$SYBHOST" load --help > help 2>&1; has help --output
  # Bad flags are refused before any plug-in is loaded.
  run_fails dump $FAKE -d pubs2 -n 2 --stripe-arg "-dir x"
  has err "--stripe-arg was given 1 times for 2 stripes"
  run_fails dump $FAKE -d pubs2 --server this-name-is-longer-than-29-chars
  has err "--server is longer than 29 characters"
  ;;

fake_roundtrip)
  # stripes, image bytes, block size: empty image, less than a block, a
  # final partial block, an exact multiple of the payload (4064 bytes per
  # 4096-byte block), more stripes than blocks, large blocks.
  for row in "1 0 512" "1 100 512" "3 1000000 4096" "4 32512 4096" "5 5000 4096" "2 3000000 65536"; do
    set -- $row
    make_image img "$2"
    fake_roundtrip_one img "$1" "$3"
  done
  # The dealing: 3 stripes, 1000000 bytes in 4064-byte payloads = 247 image
  # blocks; stripe k holds blocks k, k+3, ... between its header and end
  # blocks, so stripe 1's second block carries image block 1.
  make_image img 1000000
  fake_roundtrip_one img 3 4096
  for k in 0 1 2; do
    blocks=$(( (247 - k + 2) / 3 ))
    [ "$(stat -c %s store/stripe-$k.dat)" = $(( (blocks + 2) * 4096 )) ] || fail "stripe $k does not hold $blocks blocks"
  done
  dd if=store/stripe-1.dat bs=1 skip=$((4096 + 32)) count=4064 2>/dev/null > piece
  dd if=img bs=4064 skip=1 count=1 2>/dev/null > want
  cmp piece want || fail "stripe 1 does not carry image block 1"
  ;;

fake_stdio)
  make_image img 700001
  rm -rf store && mkdir store
  cat img | "$SYBHOST" dump $FAKE -d pubs2 -n 3 -b 8192 -a "-dir $work/store" -i - > dump.out 2>err || fail "dump from stdin"
  [ ! -s dump.out ] || fail "dump wrote to standard output"
  has err "image: 700001 bytes, sha256 $(sha img)"
  "$SYBHOST" load $FAKE -d pubs2 -n 3 -b 8192 -a "-dir $work/store" -o - 2>err | cat > out || fail "load to stdout"
  cmp img out || fail "the image loaded through standard output differs"
  has err "output: 700001 bytes, sha256 $(sha img)"
  ;;

fake_records)
  make_image img 50000
  rm -rf store && mkdir store
  run_ok dump $FAKE --server SYB1 --backup-server BK1 --database db9 --type log --dump-options 7 \
    --dump-days 46000 --dump-time 12345 -n 2 -b 4096 --min-io 2048 --max-io 8192 --value 10 --value 20 -i img \
    --stripe-arg "-dir $work/store -tag s{stripe}of{stripes}" --stripe-arg "-dir $work/store -tag x{stripe:02}"
  has err "plug-in: Fake test plug-in 1.0"
  has err "stripe 0: fake: stripe 0 open for dump"
  has err "stripe 1: fake: stripe 1 open for dump"
  has err "to load this dump: --stripes 2 --block-size 4096 --dump-days 46000 --dump-time 12345"
  # queryapi and defineapi once, in one process; each stripe in a process of
  # its own, opened after both.
  [ "$(sed -n 1p calls.log | sed 's/ .*//')" = "$(sed -n 2p calls.log | sed 's/ .*//')" ] || fail "first calls in two processes"
  sed -n 1p calls.log | grep -q ' queryapi$' || fail "syb_queryapi is not the first call"
  sed -n 2p calls.log | grep -q ' defineapi min_io=2048 max_io=8192$' || fail "syb_defineapi is not second or lost min/max io"
  common="mode=1 count=2 type=0 options=7 server=SYB1 backup=BK1 db=db9 days=46000 time=12345"
  has calls.log "open stripe=0 $common value=10 queried=1 defined=1 args=[-dir $work/store -tag s0of2]"
  has calls.log "open stripe=1 $common value=20 queried=1 defined=1 args=[-dir $work/store -tag x01]"
  pids=$(grep -E ' (open|close) ' calls.log | sed 's/ .*//' | sort -u | wc -l)
  [ "$pids" = 2 ] || fail "expected the two stripes in two processes, saw $pids"
  grep ' open ' calls.log | sed 's/ .*//' | grep -qx "$(sed -n 1p calls.log | sed 's/ .*//')" && fail "a stripe ran in the parent"
  has calls.log "close stripe=0 mode=0"
  has calls.log "close stripe=1 mode=0"
  # A load of a transaction log dump, without values: the host passes none.
  rm -f calls.log
  run_ok load $FAKE --database db9 --type log -n 2 -b 4096 -a "-dir $work/store" -o out
  cmp img out || fail "log dump differs"
  has calls.log "open stripe=0 mode=0 count=2 type=0"
  has calls.log "value=none:0"
  ;;

fake_concurrent)
  # Each stripe's open waits until all four have opened: only stripes that
  # run at the same time get past it.
  make_image img 300000
  rm -rf store && mkdir store
  run_ok dump $FAKE -d pubs2 -n 4 -b 4096 -a "-dir $work/store -barrier" -i img
  lacks err "waited in vain"
  rm -f store/barrier-*
  run_ok load $FAKE -d pubs2 -n 4 -b 4096 -a "-dir $work/store -barrier" -o out
  cmp img out || fail "concurrent load differs"
  ;;

fake_failures)
  make_image img 200000
  # Stripe args, the stripe's message, the call that failed.
  for row in "1|-fail-open|stripe 1: fake: open refused for stripe 1|FAILED in syb_open" \
             "0|-fail-write 3|stripe 0: fake: write 3 refused on stripe 0|FAILED in syb_write" \
             "2|-fail-write 1|stripe 2: fake: write 1 refused on stripe 2|FAILED in syb_write"; do
    bad=${row%%|*}; rest=${row#*|}; opt=${rest%%|*}; rest=${rest#*|}; text=${rest%%|*}; call=${rest#*|}
    rm -rf store calls.log && mkdir store
    set --
    for k in 0 1 2; do
      if [ "$k" = "$bad" ]; then set -- "$@" --stripe-arg "-dir $work/store $opt"; else set -- "$@" --stripe-arg "-dir $work/store"; fi
    done
    run_fails dump $FAKE -d pubs2 -n 3 -b 4096 -i img "$@"
    has err "$text"
    has err "$call"
    has err "sybhost: dump FAILED"
    # Every stripe that opened was closed with a failure close mode, so
    # nothing of the dump is kept.
    lacks calls.log "mode=0 calls"
    [ -z "$(ls store | grep -v barrier)" ] || fail "files left after a failed dump: $(ls store)"
  done
  # A close that fails is a failed run.
  rm -rf store && mkdir store
  run_fails dump $FAKE -d pubs2 -n 2 -b 4096 -i img --stripe-arg "-dir $work/store" --stripe-arg "-dir $work/store -fail-close"
  has err "stripe 1: fake: close refused on stripe 1"
  has err "FAILED in syb_close"
  # No argument strings at all: the host passes none and the plug-in says why.
  run_fails dump $FAKE -d pubs2 -n 1 -i img
  has err "stripe 0: fake: no -dir in the argument string of stripe 0"
  # Interrupted while the input is still open: every stripe is closed with a
  # failure close mode and the exit code says so.
  rm -rf store calls.log && mkdir store && mkfifo feed
  "$SYBHOST" dump $FAKE -d pubs2 -n 2 -b 4096 -a "-dir $work/store" -i feed 2>err &
  host=$!
  exec 3>feed
  head -c 50000 img >&3
  i=0
  while [ "$(grep -c ' open ' calls.log 2>/dev/null)" != 2 ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
  kill -INT $host
  wait $host; rc=$?
  exec 3>&-
  [ $rc = 130 ] || fail "an interrupted dump exited with $rc"
  has err "sybhost: interrupted"
  [ "$(grep -c ' close .* mode=1 ' calls.log)" = 2 ] || fail "interrupted stripes not closed with a failure close mode"
  [ -z "$(ls store)" ] || fail "files left after an interrupted dump: $(ls store)"
  # A failing read ends the load; no half image is left behind.
  rm -rf store && mkdir store
  run_ok dump $FAKE -d pubs2 -n 2 -b 4096 -a "-dir $work/store" -i img
  run_fails load $FAKE -d pubs2 -n 2 -b 4096 -o out --stripe-arg "-dir $work/store" --stripe-arg "-dir $work/store -fail-read 4"
  has err "stripe 1: fake: read 4 refused on stripe 1"
  has err "sybhost: load FAILED"
  [ ! -e out ] || fail "a failed load left its output"
  ;;

fake_bad_dumps)
  make_image img 100000
  rm -rf store && mkdir store
  run_ok dump $FAKE -d pubs2 -n 3 -b 4096 -a "-dir $work/store" -i img
  cp -r store good
  load3() { run_fails load $FAKE -d pubs2 -n "${1:-3}" -b "${2:-4096}" -a "-dir $work/store" -o out; [ ! -e out ] || fail "output left"; }
  load3 3 8192
  has err "the dump was made with block size 4096; load with --block-size 4096"
  load3 2
  has err "this is stripe 0 of 3, expected stripe 0 of 2"
  mv store/stripe-0.dat x && mv store/stripe-1.dat store/stripe-0.dat && mv x store/stripe-1.dat
  load3
  has err "this is stripe 1 of 3, expected stripe 0 of 3"
  rm -rf store && cp -r good store
  # The end block cut off: the read beyond the data fails.
  truncate -s -4096 store/stripe-2.dat
  load3
  has err "stripe 2: fake: nothing left to read on stripe 2"
  rm -rf store && cp -r good store
  # One byte of stripe 1's payload changed.
  printf 'X' | dd of=store/stripe-1.dat bs=1 seek=$((4096 + 100)) conv=notrunc 2>/dev/null
  load3
  has err "stripe 1: checking the stripe failed (the stripe's data does not match its SHA-256)"
  # Not a sybhost dump at all.
  head -c 40960 /dev/zero > store/stripe-0.dat
  load3
  has err "its first block is not a sybhost stripe header"
  # Nothing there.
  rm -rf store && mkdir store
  load3
  has err "stripe 0: fake: cannot open"
  ;;

missing_plugin)
  run_fails dump --plugin "$work/no-such-plugin.so" -d pubs2 -a "-dir $work" -i /dev/null
  has err "sybhost: cannot load plug-in"
  has err "no-such-plugin.so"
  # A library without the entry points.
  run_fails dump --plugin libm.so.6 -d pubs2 -a "-dir $work" -i /dev/null
  has err "entry point syb_queryapi not found"
  ;;

network_mover_down)
  # Nothing listens on port 1 of the loopback: the open fails with the
  # plug-in's own message, and the run with it.
  make_image img 10000
  run_fails dump --plugin "$REAL_PLUGIN" --progress none -d pubs2 -n 2 -a "-hn 127.0.0.1 -s 1 -j 1 -at 1" -i img
  has err "plug-in: Quenda"
  has err "stripe 0: syb_open: hvdb_connect failed for stripe: 0"
  has err "stripe 1: syb_open: hvdb_connect failed for stripe: 1"
  has err "sybhost: dump FAILED"
  run_fails load --plugin "$REAL_PLUGIN" --progress none -d pubs2 -a "-hn 127.0.0.1 -s 1 -j 1 -at 1" -o out
  has err "stripe 0: syb_open: hvdb_connect failed for stripe: 0"
  [ ! -e out ] || fail "a failed load left its output"
  ;;

disk_*)
  [ "${SQ_SANDBOX:-}" = 1 ] || { echo "skipped: disk mode needs the private /etc and /tmp of the sandbox (root)"; exit 77; }
  reg=/etc/HalvernRegistry/Quenda/Instance001/SybaseAgent
  mkdir -p "$reg" /tmp/dumps && printf 'sDiskDumpDir /tmp/dumps\n' > "$reg/.properties"
  dir=/tmp/dumps/SYB1/pubs2
  REAL="--plugin $REAL_PLUGIN --progress none --server SYB1 -d pubs2"
  case "$case_name" in
  disk_roundtrip|disk_log_dump)
    if [ "$case_name" = disk_roundtrip ]; then type=database kind=DB set=DB n=3; else type=log kind=XACT set=LOG n=2; fi
    make_image img 1234567
    run_ok dump $REAL --type $type -n $n -b 65536 -a "-disk" --value 2048 -i img
    has err "image: 1234567 bytes"
    files=$(ls "$dir"/pubs2-$n.$kind.*.00) || fail "no dump file for stripe 0 in $dir"
    t=${files#"$dir"/pubs2-$n.$kind.}; t=${t%.00}
    k=0
    while [ $k -lt $n ]; do
      kk=$(printf %02d $k)
      [ -s "$dir/pubs2-$n.$kind.$t.$kk" ] || fail "missing dump file of stripe $k"
      meta="$dir/${t}_s$k-${n}_$set.metadata"
      [ -f "$meta" ] || fail "missing metadata $meta"
      has "$meta" "[$set]"
      has "$meta" "size=2048K"
      has "$meta" "CloseTime="
      k=$((k + 1))
    done
    [ -z "$(ls "$dir" | grep '\.tmp$')" ] || fail "temporary metadata left"
    run_ok load $REAL --type $type -n $n -b 65536 -a "-disk $dir/pubs2-$n.$kind.$t.{stripe:02}" -o out
    cmp img out || fail "disk dump and load differ"
    ;;
  disk_load_missing)
    run_fails load $REAL -n 1 -a "-disk /tmp/dumps/none.00" -o out
    has err "stripe 0: syb_open: Unable to access dump file [/tmp/dumps/none.00]"
    has err "sybhost: load FAILED"
    run_fails load $REAL -n 1 -a "-disk" -o out
    has err "stripe 0: syb_open: Dump file not passed in parameter for restoring from disk"
    ;;
  disk_rollback)
    # Stripe 1 has no -disk and no data mover: its open fails, so stripe 0
    # closes with a failure close mode and disk mode removes its files.
    make_image img 300000
    run_fails dump $REAL -n 2 -b 4096 -i img --stripe-arg "-disk" --stripe-arg "-hn 127.0.0.1 -s 1 -j 1 -at 1"
    has err "stripe 1: syb_open: hvdb_connect failed for stripe: 1"
    [ -z "$(ls "$dir" 2>/dev/null)" ] || fail "files left after a rolled back dump: $(ls "$dir")"
    ;;
  esac
  ;;

network_*)
  # A data mover on a free loopback port, with its store in this test's
  # directory. The port is tried a few times in case another test took it.
  tries=0 mover=""
  while [ $tries -lt 5 ] && [ -z "$mover" ]; do
    port=$(( 20000 + $(od -An -N2 -tu2 /dev/urandom) % 30000 ))
    "$QUENDA_MOVER" --listen "127.0.0.1:$port" --store "$work/store" > mover.log 2>&1 &
    pid=$!
    i=0
    while [ $i -lt 50 ]; do
      if ss -ltn "sport = :$port" | grep -q LISTEN; then mover=$pid; break; fi
      kill -0 $pid 2>/dev/null || break
      sleep 0.1; i=$((i + 1))
    done
    [ -n "$mover" ] || kill $pid 2>/dev/null
    tries=$((tries + 1))
  done
  [ -n "$mover" ] || fail "quenda-mover did not start: $(cat mover.log)"
  trap 'kill $mover 2>/dev/null; wait $mover 2>/dev/null; rm -rf "$work"' EXIT
  NET="--plugin $REAL_PLUGIN --progress none --server SYB1"
  ARGS="-hn 127.0.0.1 -s $port -j 1 -at 1"
  case "$case_name" in
  network_roundtrip)
    for row in "4 database 2000000" "2 log 70000"; do
      set -- $row
      make_image img "$3"
      run_ok dump $NET -d pubs2 --type $2 -n $1 -a "$ARGS" -i img
      run_ok load $NET -d pubs2 --type $2 -n $1 -a "$ARGS" -o out
      cmp img out || fail "network dump and load differ ($row)"
    done
    ;;
  network_load_missing)
    run_fails load $NET -d neverdumped -n 1 -a "$ARGS" -o out
    has err "stripe 0: "
    has err "sybhost: load FAILED"
    ;;
  network_verify)
    # The mover's own check of its store, then one flipped stored byte:
    # verify names the stripe and exits 1, and a load through the real
    # plug-in fails instead of handing the Backup Server the damaged bytes.
    make_image img 3000000
    run_ok dump $NET -d pubs2 -n 2 -b 65536 --dump-days 45000 --dump-time 300 -a "$ARGS" -i img
    "$QUENDA_MOVER" verify --store "$work/store" > verify.out 2>&1 || fail "verify of a sound store: $(cat verify.out)"
    has verify.out "OK      SYB1.pubs2 dump 45000-300 (2023-03-17 00:00:01.000): 2 stripes"
    "$QUENDA_MOVER" list --json --store "$work/store" > list.json || fail "list --json failed"
    has list.json '"dump": "45000-300", "days": 45000, "time": 300, "moment": "2023-03-17 00:00:01.000", "stripes": 2,'
    has list.json '"state": "complete", "complete": true, "checksummed": true'
    data=$work/store/SYB1/pubs2/45000-300/stripe-1.data
    byte=$(od -An -tu1 -j 1000000 -N1 "$data" | tr -d ' ')
    printf "$(printf '\\%03o' $(( byte ^ 1 )))" | dd of="$data" bs=1 seek=1000000 conv=notrunc 2>/dev/null
    [ "$(od -An -tu1 -j 1000000 -N1 "$data" | tr -d ' ')" = $(( byte ^ 1 )) ] || fail "the byte was not flipped"
    if "$QUENDA_MOVER" verify --store "$work/store" > verify.out 2>&1; then fail "verify missed a flipped byte"; fi
    has verify.out "DAMAGED SYB1.pubs2 dump 45000-300 (2023-03-17 00:00:01.000) stripe 1/2: bytes 0 to 1048575 do not match"
    run_fails load $NET -d pubs2 -n 2 -b 65536 --dump-days 45000 --dump-time 300 -a "$ARGS" -o out
    has err "sybhost: load FAILED"
    has mover.log "do not match their SHA-256: the stored data is damaged, none of it is sent"
    ;;
  esac
  ;;

*)
  echo "unknown case $case_name" >&2
  exit 2
  ;;
esac
echo "ok: $case_name"
