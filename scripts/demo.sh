#!/bin/sh
# The demonstration: a sample database image dumped over four stripes through
# libSybQuenda and loaded back, first to the reference data mover over
# loopback, then in disk mode, each checked byte for byte (SHA-256); at the
# end the data mover lists its store and verifies every stored byte.
#
#   sh scripts/demo.sh            # 256 MiB image, 4 stripes
#   SQ_DEMO_MB=64 SQ_DEMO_STRIPES=2 sh scripts/demo.sh
#   SQ_DEMO_SANITIZE=1 sh scripts/demo.sh   # the same under ASan + UBSan
#   SQ_DEMO_STORE=rados sh scripts/demo.sh  # the data mover keeps the stripes in a
#                                           # throw-away Ceph cluster (as root)
#
# Everything it creates lives in one temporary directory (removed at the end,
# also when interrupted). Disk mode needs a registry under /etc; as root the
# demo makes one in a private mount namespace, so the machine's /etc is never
# touched.
set -eu

if [ "${1:-}" = --disk-part ]; then
  # Runs inside the private mount namespace: set up the registry, dump, load.
  shift
  work=$1 sybhost=$2 plugin=$3 stripes=$4 block=$5
  dumps=$work/dumps
  mkdir -p "$dumps" /etc/HalvernRegistry/Quenda/Instance001/SybaseAgent
  printf 'sDiskDumpDir %s\n' "$dumps" > /etc/HalvernRegistry/Quenda/Instance001/SybaseAgent/.properties
  common="--plugin $plugin --server DEMO --database demodb --stripes $stripes --block-size $block --progress lines"
  start=$(date +%s.%N)
  "$sybhost" dump $common --args "-disk" --input "$work/image" 2> "$work/disk-dump.log" || {
    cat "$work/disk-dump.log" >&2; exit 1; }
  mid=$(date +%s.%N)
  first=$(ls "$dumps/DEMO/demodb/" | grep '^demodb-.*\.DB\..*\.00$')
  prefix=${first%.00}
  "$sybhost" load $common --args "-disk $dumps/DEMO/demodb/$prefix.{stripe:02}" --output "$work/disk-out" \
    2> "$work/disk-load.log" || { cat "$work/disk-load.log" >&2; exit 1; }
  end=$(date +%s.%N)
  files=$(find "$dumps" -type f | wc -l)
  echo "$start $mid $end $files" > "$work/disk-times"
  echo "  dump files:"
  ls -l "$dumps/DEMO/demodb/" | sed 's/^/    /'
  exit 0
fi

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
mb=${SQ_DEMO_MB:-256}
stripes=${SQ_DEMO_STRIPES:-4}
block=${SQ_DEMO_BLOCK:-1048576}

sh scripts/deps.sh
build=build/release
config="-DCMAKE_BUILD_TYPE=Release"
if [ "${SQ_DEMO_SANITIZE:-0}" = 1 ]; then
  build=build/asan
  config="-DCMAKE_BUILD_TYPE=RelWithDebInfo -DSQ_SANITIZE=ON"
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1
fi
echo "== building ($build)"
cmake -S . -B "$build" -G Ninja $config >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target SybQuenda sybhost quenda-mover >/dev/null
plugin=$root/$build/libSybQuenda.so
sybhost=$root/$build/tools/sybhost/sybhost
mover_bin=$root/$build/tools/quenda-mover/quenda-mover

work=$(mktemp -d "${SQ_DEMO_DIR:-/var/tmp}/sybquenda-demo.XXXXXX")
mover=""
ceph=""
cleanup() {
  [ -n "$mover" ] && kill "$mover" 2>/dev/null && wait "$mover" 2>/dev/null
  [ -n "$ceph" ] && sh "$root/scripts/ceph-cluster.sh" stop "$ceph" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
trap 'echo "interrupted; cleaning up" >&2; exit 130' INT TERM

elapsed() { echo "$1 $2" | awk '{ printf "%.2f", $2 - $1 }'; }
rate() { echo "$1 $2" | awk '{ if ($2 > 0) printf "%.1f", $1 / 1000000 / $2; else print "-" }'; }
sha() { sha256sum "$1" | cut -d' ' -f1; }

echo "== making a ${mb} MiB sample database image"
head -c $((mb * 1048576)) /dev/urandom > "$work/image"
bytes=$(stat -c %s "$work/image")
image_sha=$(sha "$work/image")
echo "   sha256 $image_sha"

store_kind=${SQ_DEMO_STORE:-dir}
case $store_kind in
  dir) store=$work/store ;;
  rados)
    [ "$(id -u)" = 0 ] || { echo "SQ_DEMO_STORE=rados needs root (it starts a throw-away Ceph cluster)" >&2; exit 1; }
    echo "== starting a throw-away Ceph cluster (scripts/ceph-cluster.sh)"
    ceph=$work/ceph
    sh scripts/ceph-cluster.sh start "$ceph" > "$work/ceph-start.log" 2>&1 || {
      cat "$work/ceph-start.log" >&2; exit 1; }
    sed 's/^/   /' "$work/ceph-start.log"
    eval "$(sh scripts/ceph-cluster.sh env "$ceph")"
    export CEPH_CONF
    store=rados:$SQ_CEPH_POOL ;;
  *) echo "SQ_DEMO_STORE must be dir or rados" >&2; exit 1 ;;
esac
stored_objects() {
  if [ "$store_kind" = rados ]; then rados -p "$SQ_CEPH_POOL" ls --all | wc -l; else find "$store" -type f | wc -l; fi
}

echo "== network mode: quenda-mover on loopback, $stripes stripes, store $store_kind"
"$mover_bin" --listen 127.0.0.1:0 --store "$store" --port-file "$work/port" --log "$work/mover.log" &
mover=$!
i=0
while [ ! -s "$work/port" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
[ -s "$work/port" ] || { echo "quenda-mover did not start" >&2; cat "$work/mover.log" >&2; exit 1; }
port=$(cat "$work/port")
echo "   data mover listening on 127.0.0.1:$port, store $store"
args="-hn 127.0.0.1 -s $port -j 1 -at 1"
common="--plugin $plugin --server DEMO --database demodb --stripes $stripes --block-size $block --progress lines"
t0=$(date +%s.%N)
"$sybhost" dump $common --args "$args" --input "$work/image" 2> "$work/net-dump.log" || {
  cat "$work/net-dump.log" >&2; exit 1; }
t1=$(date +%s.%N)
"$sybhost" load $common --args "$args" --output "$work/net-out" 2> "$work/net-load.log" || {
  cat "$work/net-load.log" >&2; exit 1; }
t2=$(date +%s.%N)
grep -E '^(plug-in|stripe 0:)' "$work/net-dump.log" | head -4 | sed 's/^/   /'
net_files=$(stored_objects)
[ "$(sha "$work/net-out")" = "$image_sha" ] || { echo "network load differs from the image" >&2; exit 1; }
echo "   loaded back: identical (sha256)"
rm -f "$work/net-out"

disk_state="skipped"
if [ "$(id -u)" = 0 ] && command -v unshare >/dev/null 2>&1; then
  echo "== disk mode: registry and dump directory in a private mount namespace, $stripes stripes"
  SQ_KEEP_DIRS=$work tests/support/sandbox-run sh "$root/scripts/demo.sh" --disk-part \
    "$work" "$sybhost" "$plugin" "$stripes" "$block"
  [ "$(sha "$work/disk-out")" = "$image_sha" ] || { echo "disk load differs from the image" >&2; exit 1; }
  echo "   loaded back: identical (sha256)"
  disk_state="done"
else
  cat <<EOF
== disk mode skipped: it needs a registry under /etc, which this demo only
   makes (in a private mount namespace) when run as root. A site sets it up
   once with a line "sDiskDumpDir <directory>" in
   /etc/HalvernRegistry/Quenda/Instance001/SybaseAgent/.properties
   and puts "-disk" in the dump's stripe argument strings.
EOF
fi

echo
echo "== summary (image $bytes bytes, block size $block)"
printf '%-8s %-6s %-5s %7s %12s %9s %9s %7s\n' mode store step stripes bytes seconds MB/s objects
s=$(elapsed "$t0" "$t1"); printf '%-8s %-6s %-5s %7s %12s %9s %9s %7s\n' network "$store_kind" dump "$stripes" "$bytes" "$s" "$(rate "$bytes" "$s")" "$net_files"
s=$(elapsed "$t1" "$t2"); printf '%-8s %-6s %-5s %7s %12s %9s %9s %7s\n' network "$store_kind" load "$stripes" "$bytes" "$s" "$(rate "$bytes" "$s")" -
if [ "$disk_state" = done ]; then
  set -- $(cat "$work/disk-times")
  s=$(elapsed "$1" "$2"); printf '%-8s %-6s %-5s %7s %12s %9s %9s %7s\n' disk files dump "$stripes" "$bytes" "$s" "$(rate "$bytes" "$s")" "$4"
  s=$(elapsed "$2" "$3"); printf '%-8s %-6s %-5s %7s %12s %9s %9s %7s\n' disk files load "$stripes" "$bytes" "$s" "$(rate "$bytes" "$s")" -
fi
echo "all loads identical to the image: yes"

echo
echo "== the data mover's store: what it holds (quenda-mover list) and whether it is intact (quenda-mover verify)"
"$mover_bin" list --store "$store" | sed 's/^/   /'
"$mover_bin" verify --store "$store" > "$work/verify.out" 2>&1 || {
  sed 's/^/   /' "$work/verify.out"; echo "quenda-mover verify found damage in the store" >&2; exit 1; }
sed 's/^/   /' "$work/verify.out"
