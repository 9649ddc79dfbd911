#!/bin/sh
# dist/quenda-mover.service as systemd reads it: `systemd-analyze verify`
# with ExecStart pointed at the mover just built and without the manual page
# link (neither is installed here). Exit 77 (skipped) when systemd-analyze
# is missing.
set -u
unit=$1 mover=$2
if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "SKIPPED: systemd-analyze is not installed (package systemd)"
  exit 77
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/unit-check.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
sed -e "s#^ExecStart=/usr/sbin/quenda-mover #ExecStart=$mover #" -e '/^Documentation=man:/d' "$unit" \
  > "$work/quenda-mover.service"
grep -q "^ExecStart=$mover " "$work/quenda-mover.service" || { echo "FAIL: no ExecStart=/usr/sbin/quenda-mover line"; exit 1; }
out=$(cd "$work" && systemd-analyze verify ./quenda-mover.service 2>&1)
status=$?
[ -n "$out" ] && echo "$out"
# Any complaint about the unit's own lines is a failure, not only errors.
if [ $status -ne 0 ] || echo "$out" | grep -q "quenda-mover.service:"; then
  echo "FAIL: systemd-analyze does not accept the unit"
  exit 1
fi
echo "systemd-analyze verify: accepted"
