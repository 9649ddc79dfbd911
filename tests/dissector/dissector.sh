#!/bin/sh
# The Wireshark dissector against real traffic: `dissector.sh capture` or
# `dissector.sh malformed`. Environment (set by CTest): SYBHOST, PLUGIN,
# QUENDA_MOVER, DISSECTOR, SENDER (send_frames.py).
#
# Everything runs in a network namespace of its own (only its loopback,
# with an Ethernet-sized MTU and no segmentation offload, so that frames
# are cut into several TCP segments as on a real network) and a private
# /tmp, so the capture holds this test's traffic alone and the plug-in's
# fixed /tmp paths are not the machine's.
# Exit 77: skipped.
set -u
case_name=$1

skip() { echo "skipped: $*"; exit 77; }
# A failing case leaves its capture in $SQ_ARTIFACTS (the build tree) to be
# opened in Wireshark.
fail() {
  echo "FAIL ($case_name): $*" >&2
  if [ -n "${SQ_ARTIFACTS:-}" ] && [ -f cap.pcap ]; then
    cp cap.pcap "$SQ_ARTIFACTS/$case_name.pcap" && echo "capture kept: $SQ_ARTIFACTS/$case_name.pcap" >&2
  fi
  exit 1
}

if [ "${SQ_DISSECTOR_NS:-}" != 1 ]; then
  [ "$(id -u)" = 0 ] || skip "capturing needs root (a network namespace and tcpdump on its loopback)"
  for tool in unshare ip tcpdump tshark python3; do
    command -v $tool >/dev/null 2>&1 || skip "$tool is not installed (scripts/deps.sh installs it)"
  done
  SQ_DISSECTOR_NS=1 exec unshare --net --mount sh -c \
    'mount --make-rprivate / && mount -t tmpfs -o mode=1777 sqtmp /tmp && exec sh "$0" "$@"' "$0" "$@"
  skip "cannot make a network namespace"
fi

ip link set lo mtu 1500 gso_max_size 1500 gso_max_segs 1 up || fail "cannot bring up the namespace's loopback"
work=$(mktemp -d /tmp/dissector.XXXXXX) || exit 1
pids=""
cleanup() { for p in $pids; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done; rm -rf "$work"; }
trap cleanup EXIT
cd "$work" || exit 1

# tshark's own count of lines matching a display filter.
count() { tshark -2 -n -r cap.pcap -X lua_script:"$DISSECTOR" $PREFS -Y "$1" 2>>tshark.err | wc -l; }
# Every value of field $1 over the capture, one per line.
values() {
  tshark -2 -n -r cap.pcap -X lua_script:"$DISSECTOR" $PREFS -T fields -E occurrence=a -E aggregator=/s -e "$1" \
    2>>tshark.err | tr ' ' '\n' | sed '/^$/d'
}
# Starts tcpdump on the loopback for TCP port $1 and waits until it listens.
start_capture() {
  tcpdump -i lo --immediate-mode -B 32768 -U -s 0 -Z root -w cap.pcap "tcp port $1" 2>tcpdump.err &
  capture=$!
  pids="$pids $capture"
  i=0
  until grep -q "listening on" tcpdump.err 2>/dev/null; do
    [ $i -lt 100 ] || fail "tcpdump did not start: $(cat tcpdump.err)"
    sleep 0.1; i=$((i + 1))
  done
}
stop_capture() {
  sleep 1
  kill -INT $capture; wait $capture 2>/dev/null
  [ -s cap.pcap ] || fail "nothing captured"
  # A packet the kernel dropped would make every count below meaningless.
  grep -q "^0 packets dropped by kernel$" tcpdump.err || fail "tcpdump lost packets: $(tr '\n' ' ' < tcpdump.err)"
}
no_lua_errors() {
  tshark -2 -n -r cap.pcap -X lua_script:"$DISSECTOR" $PREFS -V > decoded.txt 2>>tshark.err || fail "tshark failed: $(cat tshark.err)"
  # A Lua error or an exception inside a dissector shows as one of these;
  # a malformed frame must show as the dissector's own note instead.
  ! grep -q -e "Lua Error" -e "Lua:" -e "Malformed Packet" -e "Dissector bug" decoded.txt tshark.err ||
    fail "dissector errors: $(grep -m3 -e 'Lua Error' -e Lua: -e 'Malformed Packet' -e 'Dissector bug' decoded.txt tshark.err)"
}

case "$case_name" in
capture)
  "$QUENDA_MOVER" --listen 127.0.0.1:0 --port-file port --store store > mover.log 2>&1 &
  pids="$pids $!"
  i=0
  until [ -s port ]; do [ $i -lt 100 ] || fail "quenda-mover did not start: $(cat mover.log)"; sleep 0.1; i=$((i + 1)); done
  port=$(cat port)
  start_capture "$port"
  stripes=2 block=8192
  # 2.5 blocks' worth of payload per stripe: a final partial block.
  head -c $((5 * (block - 32) + 1000)) /dev/urandom > img
  args="-hn 127.0.0.1 -s $port -j 7 -at 3"
  for dir in dump load; do
    io="-i img"; [ $dir = load ] && io="-o out"
    "$SYBHOST" $dir --plugin "$PLUGIN" --progress none --server SYB1 -d pubs2 -n $stripes -b $block \
      --dump-days 46000 --dump-time 1234 -a "$args" $io 2>$dir.err || fail "sybhost $dir failed: $(cat $dir.err)"
  done
  cmp img out || fail "the loaded image differs"
  stop_capture

  # What the mover stored tells how many blocks went over the wire.
  stored=$(cat store/SYB1/pubs2/*/stripe-*.data | wc -c)
  [ $((stored % block)) = 0 ] && [ "$stored" -gt 0 ] || fail "unexpected store size $stored"
  blocks=$((stored / block))
  # The port preference alone, then the heuristic alone: both must find
  # every frame.
  for PREFS in "-o quenda.tcp_port:$port -o quenda.heuristic:FALSE" "-o quenda.tcp_port:0"; do
    no_lua_errors
    values quenda.type | sort -n | uniq -c | awk '{print $2, $1}' > types
    conns=$((2 * stripes))
    printf '%s\n' "1 $conns" "2 $conns" "3 $conns" "4 $conns" "5 $conns" "200 $conns" "201 $conns" \
      "202 $blocks" "203 $blocks" "204 $blocks" "205 $blocks" "206 $conns" "207 $conns" > want
    diff want types > types.diff || fail "command counts (type count) with [$PREFS]: $(cat types.diff)"
    # Every segment that carries data belongs to a decoded frame.
    [ "$(count 'tcp.len > 0 && !quenda && !tcp.reassembled_in && !tcp.analysis.retransmission && !tcp.analysis.spurious_retransmission')" = 0 ] || fail "data segments left undecoded with [$PREFS]"
    [ "$(count 'quenda.malformed')" = 0 ] || fail "well-formed traffic flagged as malformed with [$PREFS]"
    # Frames cut across segments were put together, and segments holding
    # two frames were split (the mover's WELCOME and AUTH_CHALLENGE).
    [ "$(count 'tcp.reassembled.length > 8192')" -ge "$blocks" ] || fail "write/read frames were not reassembled"
    [ "$(count 'quenda.type == 2 && quenda.type == 3')" = "$conns" ] || fail "WELCOME + AUTH_CHALLENGE not both found in one segment"
  done
  PREFS="-o quenda.tcp_port:$port"
  # The fields a DBA looks for, with their values.
  [ "$(values quenda.size | awk '{s += $1} END {print s + 0}')" -ge $((2 * stored)) ] || fail "sizes of data frames do not add up to the stored bytes"
  [ "$(values quenda.data | wc -l)" = $((2 * blocks)) ] || fail "not every write and read answer shows its data"
  values quenda.database | sort -u > dbs; [ "$(cat dbs)" = pubs2 ] || fail "database names: $(cat dbs)"
  values quenda.server | sort -u > srv; [ "$(cat srv)" = SYB1 ] || fail "server names: $(cat srv)"
  [ "$(values quenda.days | sort -u)" = 46000 ] || fail "dump day not decoded"
  grep -q "Stripe 1: -hn 127.0.0.1 -s $port -j 7 -at 3" decoded.txt || fail "argument strings not decoded"
  grep -q "Mode: 1 (dump)" decoded.txt && grep -q "Mode: 0 (load)" decoded.txt || fail "open modes not shown"
  grep -q "Message text: Quenda: stripe 0 stored" decoded.txt || fail "the mover's close message is not shown"
  tshark -2 -n -r cap.pcap -X lua_script:"$DISSECTOR" $PREFS -Y quenda.challenge -T fields -e quenda.challenge \
    2>>tshark.err | sort -u > challenges
  [ "$(wc -l < challenges)" = $((2 * stripes)) ] || fail "challenges not shown (or repeated): $(cat challenges)"
  echo "decoded: $(tr '\n' ' ' < types)"
  ;;

malformed)
  port=8400
  start_capture $port
  python3 "$SENDER" 127.0.0.1 $port > sent.txt || fail "sending the crafted frames failed"
  stop_capture
  PREFS=""
  no_lua_errors
  # One connection per crafted case (send_frames.py's table): the number of
  # malformed notes each must show, in connection order.
  tshark -2 -n -r cap.pcap -X lua_script:"$DISSECTOR" -T fields -e tcp.stream -e quenda.malformed -E occurrence=a \
    -Y 'quenda.malformed' 2>>tshark.err | awk '{print $1}' | sort -n | uniq -c | awk '{print $2, $1}' > got
  cut -d' ' -f1,2 sent.txt | awk '$2 > 0' > want
  diff want got > malformed.diff || fail "malformed notes per connection (stream count): $(cat malformed.diff)"
  # The frames around the broken ones are still decoded.
  hellos=$(awk '{s += $3} END {print s}' sent.txt)
  [ "$(values quenda.type | grep -cx 1)" = "$hellos" ] || fail "the HELLO frames were not all decoded"
  grep -q "Malformed frame: end signature 0x00, not 0xEB" decoded.txt || fail "bad end signature not explained"
  grep -q "Malformed frame: frame length 5 outside 8..1052672" decoded.txt || fail "short length not explained"
  grep -q "Malformed frame: byte 0x41 where a begin signature 0xEA should be" decoded.txt || fail "lost framing not explained"
  grep -q "Malformed frame: data needs 70000 bytes" decoded.txt || fail "overlong read size not explained"
  grep -q "Unknown Quenda command type" decoded.txt || fail "unknown type not flagged"
  grep -q "Stripe 1: -hn b -s 1" decoded.txt || fail "the crafted open's argument strings not decoded"
  echo "malformed: $(tr '\n' ' ' < got)"
  ;;

*)
  echo "unknown case $case_name" >&2
  exit 2
  ;;
esac
echo "ok: $case_name"
