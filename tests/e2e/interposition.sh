#!/bin/sh
# sybhost against a plug-in that binds its own exported names through the
# dynamic linker (tests/e2e/interposing_plugin.cpp): every run in which the
# plug-in reaches sybhost's namesake of `Debug` or `fp` must fail with one
# "sybhost: plug-in defect: " line naming the call, the stripe and the name.
# Environment: SYBHOST, INTERPOSING_PLUGIN.
set -u
work=$(mktemp -d "${TMPDIR:-/tmp}/sybhost-interpose.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1

fail() { echo "FAIL: $*" >&2; [ -f err ] && { echo "--- sybhost said:" >&2; cat err >&2; }; exit 1; }
head -c 300000 /dev/urandom > img
dump() { "$SYBHOST" dump --plugin "$INTERPOSING_PLUGIN" --progress none -d pubs2 -n 3 -b 4096 -i img 2>err; }

# The plug-in exports the names but leaves them alone: a clean run.
unset SQ_PLANT
dump || fail "a plug-in that never reaches the namesakes failed"
! grep -q "plug-in defect" err || fail "a defect reported for a clean plug-in"
readelf -rW "$INTERPOSING_PLUGIN" | grep -q " Debug + 0" || fail "the test plug-in does not call Debug through the dynamic linker"

# SQ_PLANT, then the line sybhost must print.
while IFS='|' read -r plant line; do
  [ -n "$plant" ] || continue
  export SQ_PLANT="$plant"
  dump; rc=$?
  # Whether the set-up call in sybhost's own process or a stripe process met
  # it, the run ends with the defect code.
  [ $rc = 3 ] || fail "$plant: exit code $rc, not 3"
  grep -qF -- "sybhost: plug-in defect: $line" err || fail "$plant: expected \"sybhost: plug-in defect: $line\""
  [ "$(grep -c 'sybhost: plug-in defect: ' err)" = 1 ] || fail "$plant: the defect is not reported once"
  grep -q "^sybhost: plug-in defect: " err || fail "$plant: the defect line does not start the line"
done <<'CASES'
syb_queryapi:Debug|syb_queryapi, before the stripes: it called the host's function Debug
syb_defineapi:fp|syb_defineapi, before the stripes: it wrote into the host's variable fp at offset 0
syb_open:fp:1|syb_open, stripe 1: it wrote into the host's variable fp at offset 0
syb_write:Debug:2|syb_write, stripe 2: it called the host's function Debug
syb_close:Debug:0|syb_close, stripe 0: it called the host's function Debug
syb_close:fp:2|syb_close, stripe 2: it wrote into the host's variable fp at offset 0
CASES

# A load whose read reaches the namesake fails on the defect, not on the read.
export SQ_PLANT=syb_read:Debug:0
"$SYBHOST" load --plugin "$INTERPOSING_PLUGIN" --progress none -d pubs2 -n 1 -b 4096 -o out 2>err; rc=$?
[ $rc = 3 ] || fail "load: exit code $rc, not 3"
grep -qF "sybhost: plug-in defect: syb_read, stripe 0: it called the host's function Debug" err || fail "read defect not reported"
! grep -q "interposing: nothing stored" err || fail "the read went on after the defect"
echo "ok: interposition"
