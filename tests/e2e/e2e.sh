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
                --device --lib-dir --setup-order --setup-in --trace-api \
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

fake_defects)
  # A plug-in that breaks the host's rules: each planted defect is reported
  # on one exact line, the run fails with exit code 3, and every stripe that
  # opened is closed with a failure close mode, so nothing of it is kept.
  make_image img 30000
  rm -rf store && mkdir store
  run_ok dump $FAKE -d pubs2 -n 2 -b 4096 -a "-dir $work/store" -i img
  cp -r store good
  P="sybhost: plug-in defect:"
  # direction | SQ_FAKE_DEFECT | extra stripe options | the defect line
  while IFS='|' read -r dir defect extra line; do
    [ -n "$dir" ] || continue
    rm -rf store calls.log out && cp -r good store
    [ "$dir" = dump ] && rm -f store/*.dat
    if [ "$dir" = dump ]; then io="-i img --value 5"; else io="-o out"; fi
    rc=0
    SQ_FAKE_DEFECT=$defect "$SYBHOST" $dir $FAKE -d pubs2 -n 2 -b 4096 -a "-dir $work/store $extra" $io 2>err || rc=$?
    [ $rc = 3 ] || fail "$defect: exit code $rc, expected 3"
    has err "$P $line"
    has err "sybhost: $dir FAILED: the plug-in showed"
    case $defect in
      queryapi:*|defineapi:*) ! grep -q ' open ' calls.log || fail "$defect: a stripe opened after a set-up defect";;
      close:*) ;;
      *) lacks calls.log "mode=0 calls"
         if [ "$dir" = dump ]; then [ -z "$(ls store)" ] || fail "$defect: files kept: $(ls store)"; fi;;
    esac
    [ "$dir" = dump ] || [ ! -e out ] || fail "$defect: a load with a defect left its output"
  done <<TABLE
dump|queryapi:appl-overrun||syb_queryapi, before the stripes: Appl_info: guard byte at offset 56 changed (written past the end of its 56 bytes)
dump|queryapi:name-unterminated||syb_queryapi, before the stripes: Appl_info: name has no NUL in its 32 bytes (offsets 16..47)
dump|defineapi:props-write||syb_defineapi, before the stripes: I/O properties: byte at offset 0 changed (the host's record is read-only to the plug-in)
dump|open:msg-overrun:1||syb_open, stripe 1: message record: guard byte at offset 1032 changed (written past the end of its 1032 bytes)
dump|open:msg-underrun:0||syb_open, stripe 0: message record: guard byte at offset -1 changed (written before its start)
dump|open:info-overrun:1||syb_open, stripe 1: Syb_info: guard byte at offset 208 changed (written past the end of its 208 bytes)
dump|open:info-changed:0||syb_open, stripe 0: Syb_info: byte at offset 24 changed (the host's record is read-only to the plug-in)
dump|open:args-overrun:0||syb_open, stripe 0: stripe_args array: guard byte at offset 16 changed (written past the end of its 16 bytes)
dump|open:arg-text:1||syb_open, stripe 1: argument string of stripe 1: byte at offset 0 changed (the host's record is read-only to the plug-in)
dump|open:values-overrun:1||syb_open, stripe 1: stripe_values array: guard byte at offset 8 changed (written past the end of its 8 bytes)
dump|write:args-entry:1||syb_write, stripe 1: stripe_args array: entry 1 (offset 8) changed
dump|write:msglen-1024:0||syb_write, stripe 0: message record: msglen 1024 is outside 0..1023 (the text and its NUL must fit in 1024 bytes)
dump|write:msglen-huge:1||syb_write, stripe 1: message record: msglen 4294967295 is outside 0..1023 (the text and its NUL must fit in 1024 bytes)
dump|write:msglen-negative:1||syb_write, stripe 1: message record: msglen -1 is outside 0..1023 (the text and its NUL must fit in 1024 bytes)
dump|write:unterminated:0||syb_write, stripe 0: message record: no NUL after the 5 characters msglen gives (byte at offset 13 is 0x58)
dump|open:msglen-long:1|-fail-open|syb_open, stripe 1: message record: msglen 40 but the text is 16 characters (a NUL at offset 24)
dump|close:msg-overrun:0||syb_close, stripe 0: message record: guard byte at offset 1032 changed (written past the end of its 1032 bytes)
load|read:buffer-overrun:1||syb_read, stripe 1: data buffer: guard byte at offset 4096 changed (written past the end of its 4096 bytes)
load|read:buffer-underrun:0||syb_read, stripe 0: data buffer: guard byte at offset -1 changed (written before its start)
load|read:unterminated:1||syb_read, stripe 1: message record: no NUL after the 5 characters msglen gives (byte at offset 13 is 0x58)
TABLE
  # What a correct plug-in may leave: the data mover's record passed on as
  # it came (a NUL before msglen) after a call that succeeded, and the empty
  # record of every plain write. Neither is a defect.
  for defect in open:early-nul:0 write:early-nul:1 close:early-nul:0; do
    rm -rf store && mkdir store
    SQ_FAKE_DEFECT=$defect run_ok dump $FAKE -d pubs2 -n 2 -b 4096 -a "-dir $work/store" -i img
    lacks err "plug-in defect"
    has err "image: 30000 bytes"
  done
  rm -rf store && cp -r good store
  SQ_FAKE_DEFECT=read:early-nul:1 run_ok load $FAKE -d pubs2 -n 2 -b 4096 -a "-dir $work/store" -o out
  lacks err "plug-in defect"
  cmp img out || fail "load differs"
  # The same damage in a stripe process that made the set-up calls again.
  rm -rf store && mkdir store
  SQ_FAKE_DEFECT=queryapi:again-appl-overrun "$SYBHOST" dump $FAKE -d pubs2 -n 1 -a "-dir $work/store" -i img --setup-in stripe 2>err
  rc=$?
  [ $rc = 3 ] || fail "set-up defect in a stripe process: exit code $rc"
  has err "$P syb_queryapi, stripe 0: Appl_info: guard byte at offset 56"
  ;;

fake_trace)
  # One line per call, whole even with four stripe processes writing at once;
  # a dump and then its load append to the same file.
  make_image img 200000
  rm -rf store && mkdir store
  run_ok dump $FAKE -d pubs2 -n 4 -b 512 -a "-dir $work/store -quote" -i img --trace-api trace
  run_ok load $FAKE -d pubs2 -n 4 -b 512 -a "-dir $work/store" -o out --trace-api trace
  cmp img out || fail "load differs"
  # 200000 bytes in 480-byte payloads: 417 data blocks plus a header and an
  # end block per stripe, written once and read once.
  [ "$(grep -c ' syb_write(' trace)" = 425 ] || fail "$(grep -c ' syb_write(' trace) syb_write lines, expected 425"
  [ "$(grep -c ' syb_read(' trace)" = 425 ] || fail "$(grep -c ' syb_read(' trace) syb_read lines, expected 425"
  [ "$(grep -c ' syb_open(' trace)" = 8 ] || fail "expected 8 syb_open lines"
  [ "$(grep -c ' syb_close(' trace)" = 8 ] || fail "expected 8 syb_close lines"
  [ "$(grep -c ' syb_queryapi(' trace)" = 2 ] || fail "expected 2 syb_queryapi lines"
  [ "$(grep -c ' syb_defineapi(0, 0, (nil), props=0x[0-9a-f]* {min_io=512, max_io=512}) = 0 ' trace)" = 2 ] ||
    fail "syb_defineapi lines"
  time='[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6}Z pid=[0-9]+ stripe=(-|[0-3])'
  call='syb_[a-z]+\(.*\) = .* time=[0-9]+\.[0-9]{9}s'
  bad=$(grep -cvE "^$time (sybhost (dump|load) .*|$call)\$" trace)
  [ "$bad" = 0 ] || { grep -vE "^$time (sybhost (dump|load) .*|$call)\$" trace | head -3 >&2; fail "$bad torn or malformed lines"; }
  has trace "syb_open(stripe=2, info=0x"
  grep -qE "stripe=2 syb_open\(stripe=2, info=0x[0-9a-f]+, mode=1, msg=0x[0-9a-f]+, args=\"-dir $work/store -quote\"\) = 0x[0-9a-f]+ msglen=[0-9]+ msgtext=\"fake: stripe 2 .*\" time=" trace ||
    fail "syb_open line of stripe 2: $(grep 'stripe=2 syb_open' trace | head -1)"
  has trace 'msgtext="fake: stripe 2 \"quoted\"\tand\x01" time='
  grep -qE "stripe=1 syb_write\(h=0x[0-9a-f]+, buf=0x[0-9a-f]+, len=512, msg=0x[0-9a-f]+\) = 0 msglen=0 msgtext=\"\" time=" trace ||
    fail "syb_write line"
  grep -qE "stripe=3 syb_close\(h=0x[0-9a-f]+, close_mode=0, msg=0x[0-9a-f]+, extra=\(nil\)\) = 0 msglen=0 msgtext=\"\" time=" trace ||
    fail "syb_close line"
  has trace ') = void Appl_info={0x20001, 1, name="Fake test plug-in 1.0", 0, size=1048576} time='
  # A failed call and a defect are in the trace too.
  rm -rf store && mkdir store
  "$SYBHOST" dump $FAKE -d pubs2 -n 1 -b 512 -a "-dir $work/store -fail-open" -i img --trace-api trace2 2>err &&
    fail "a failing open passed"
  has trace2 ') = (nil) msglen=31 msgtext="fake: open refused for stripe 0" time='
  rm -rf store && mkdir store
  SQ_FAKE_DEFECT=write:unterminated:0 "$SYBHOST" dump $FAKE -d pubs2 -n 1 -b 512 -a "-dir $work/store" \
    -i img --trace-api trace3 2>err && fail "a defect passed"
  grep -qE "pid=[0-9]+ stripe=0 defect: syb_write, stripe 0: message record: no NUL after the 5 characters" trace3 ||
    fail "defect not traced"
  # No trace file can be made: nothing is loaded.
  rm -f calls.log
  run_fails dump $FAKE -d pubs2 -a "-dir $work/store" -i img --trace-api "$work/no/such/dir/trace"
  has err "cannot open --trace-api $work/no/such/dir/trace"
  [ ! -e calls.log ] || fail "the plug-in was loaded without its trace"
  ;;

fake_setup)
  # Calling order and process model, as each server variant has them.
  make_image img 20000
  # The kinds of call, in order, that one process made.
  kinds() { grep "^pid=$1 " calls.log | sed 's/^[^ ]* \([a-z]*\).*/\1/' | tr '\n' ' '; }
  for row in "query-first parent" "define-first parent" "query-first stripe" "define-first stripe"; do
    set -- $row
    rm -rf store calls.log && mkdir store
    run_ok dump $FAKE -d pubs2 -n 2 -b 4096 -a "-dir $work/store" -i img --setup-order $1 --setup-in $2
    if [ $1 = query-first ]; then setup="queryapi defineapi "; else setup="defineapi queryapi "; fi
    parent=$(sed -n 1p calls.log | sed 's/^pid=\([0-9]*\) .*/\1/')
    [ "$(kinds "$parent")" = "$setup" ] || fail "$row: the parent made: $(kinds "$parent")"
    stripes=$(grep ' open ' calls.log | sed 's/^pid=\([0-9]*\) .*/\1/')
    [ "$(echo $stripes | wc -w)" = 2 ] || fail "$row: expected two stripe processes"
    for p in $stripes; do
      [ "$p" != "$parent" ] || fail "$row: a stripe ran in the parent"
      if [ $2 = parent ]; then want="open close "; else want="${setup}open close "; fi
      [ "$(kinds "$p")" = "$want" ] || fail "$row: a stripe process made: $(kinds "$p")"
    done
    run_ok load $FAKE -d pubs2 -n 2 -b 4096 -a "-dir $work/store" -o out --setup-order $1 --setup-in $2
    cmp img out || fail "$row: load differs"
  done
  run_fails dump $FAKE -d pubs2 -a "-dir $work/store" -i img --setup-order sideways
  run_fails dump $FAKE -d pubs2 -a "-dir $work/store" -i img --setup-in thread
  ;;

device)
  # --device NAME::options: libNAME.so from --lib-dir or $SYBASE/$SYBASE_ASE/lib.
  make_image img 30000
  mkdir -p lib sybase/ASE-16_0/lib store
  ln -s "$FAKE_PLUGIN" lib/libsyb_fake.so
  ln -s "$FAKE_PLUGIN" sybase/ASE-16_0/lib/libsyb_fake.so
  D="--progress none -d pubs2 -b 4096"
  run_ok dump $D -n 2 --lib-dir "$work/lib" --device "syb_fake::-dir $work/store -tag s{stripe}" -i img
  has err "plug-in: Fake test plug-in 1.0 ($work/lib/libsyb_fake.so)"
  has calls.log "args=[-dir $work/store -tag s1]"
  SYBASE=$work/sybase SYBASE_ASE=ASE-16_0 run_ok load $D -n 2 --device "syb_fake::-dir $work/store" -o out
  has err "($work/sybase/ASE-16_0/lib/libsyb_fake.so)"
  cmp img out || fail "device load differs"
  # Once per stripe, each with its own options.
  rm -f calls.log
  run_ok dump $D -n 2 --lib-dir "$work/lib" --device "syb_fake::-dir $work/store -tag a" \
    --device "syb_fake::-dir $work/store -tag b" -i img
  has calls.log "open stripe=0 mode=1"
  has calls.log "args=[-dir $work/store -tag a]"
  has calls.log "args=[-dir $work/store -tag b]"
  # The longest device string a server takes, 255 bytes, and one more.
  pad() { head -c "$1" /dev/zero | tr '\0' 'p'; }
  opts="-dir $work/store -x "
  fill=$((255 - 10 - ${#opts}))
  run_ok dump $D --lib-dir "$work/lib" --device "syb_fake::$opts$(pad $fill)" -i img
  rm -f calls.log
  # Each violation is refused (exit 2) before anything is loaded.
  long_name=abcdefghijklmnopqrstuvwxyz12345
  while IFS='|' read -r device env message; do
    [ -n "$device" ] || continue
    rc=0
    if [ "$env" = nolib ]; then
      env -u SYBASE -u SYBASE_ASE "$SYBHOST" dump $D --device "$device" -i img 2>err || rc=$?
    else
      "$SYBHOST" dump $D --lib-dir "$work/lib" --device "$device" -i img 2>err || rc=$?
    fi
    [ $rc = 2 ] || fail "--device \"$device\": exit code $rc, expected 2"
    has err "$message"
    [ ! -e calls.log ] || fail "--device \"$device\": the plug-in was loaded"
  done <<TABLE
syb_fake:-dir x||--device "syb_fake:-dir x": no "::" after the library name (write NAME::options)
::-dir x||--device "::-dir x": the library name before "::" is empty
$long_name::-dir x||the library name is 31 characters; at most 30
syb-fake::-dir x||the library name may hold only letters, digits and underscores ('-' at position 4)
../syb_fake::-dir x||the library name may hold only letters, digits and underscores ('.' at position 1)
syb fake::-dir x||the library name may hold only letters, digits and underscores (' ' at position 4)
syb_fake::$opts$(pad $((fill + 1)))||--device of stripe 0 is 256 bytes; a device string is at most 255
no_such_lib::-dir x||no library $work/lib/libno_such_lib.so
syb_fake::-dir x|nolib|--device needs the library directory: give --lib-dir, or set SYBASE and SYBASE_ASE
TABLE
  # The length counts the string the server sees, placeholders replaced.
  run_fails dump $D -n 11 --lib-dir "$work/lib" --device "syb_fake::$opts$(pad $((fill - 1))){stripe}" -i img
  has err "--device of stripe 10 is 256 bytes"
  run_fails dump $D -n 2 --lib-dir "$work/lib" --device "syb_fake::-dir a" --device "other::-dir b" -i img
  has err "--device names libsyb_fake.so and libother.so; every stripe of a run uses the same library"
  run_fails dump $D -n 3 --lib-dir "$work/lib" --device "syb_fake::-dir a" --device "syb_fake::-dir b" -i img
  has err "--device was given 2 times for 3 stripes"
  # Not together with --plugin or --args, and --lib-dir only with --device.
  run_fails dump $D --plugin "$FAKE_PLUGIN" --device "syb_fake::-dir a" -i img
  has err "excludes"
  run_fails dump $D --args "-dir a" --lib-dir "$work/lib" --device "syb_fake::-dir a" -i img
  has err "excludes"
  run_fails dump $D --plugin "$FAKE_PLUGIN" --lib-dir "$work/lib" -a "-dir a" -i img
  has err "requires"
  [ ! -e calls.log ] || fail "the plug-in was loaded for refused flags"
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
  network_variants)
    # The real plug-in under every set-up variant, named by a device string,
    # its argument strings from a parameter file (which replaces the host's
    # entry: allowed at syb_open), with the API trace on: no defect.
    make_image img 300000
    mkdir lib && ln -s "$REAL_PLUGIN" lib/libsybquenda.so
    printf '%s\n' "$ARGS" > params
    for row in "query-first parent" "define-first stripe"; do
      set -- $row
      V="--progress none --server SYB1 -d pubs2 -n 3 --setup-order $1 --setup-in $2 --lib-dir $work/lib --trace-api trace"
      run_ok dump $V --device "sybquenda::-file $work/params" -i img
      lacks err "plug-in defect"
      run_ok load $V --device "sybquenda::$ARGS" -o out
      lacks err "plug-in defect"
      cmp img out || fail "network dump and load differ ($row)"
    done
    lacks trace "defect:"
    [ "$(grep -c ' syb_open(.*args="-file '"$work"'/params") = 0x[0-9a-f]* args_now="'"$ARGS"'" msglen=' trace)" = 6 ] ||
      fail "the parameter file's line is not in the trace of each open"
    # four runs, each once in the parent; two of them again in each of 3 stripes
    [ "$(grep -c ' syb_queryapi(' trace)" = 10 ] || fail "set-up calls: $(grep -c ' syb_queryapi(' trace) syb_queryapi lines"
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
