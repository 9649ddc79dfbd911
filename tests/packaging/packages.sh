#!/bin/sh
# The Debian packages and the install rules: `packages.sh CASE BUILD_DIR`.
#   build          builds the three packages into BUILD_DIR/packages
#   contents       each package holds exactly its files, modes and fields
#   lintian        lintian finds no error and no warning (overrides explain
#                  the rest, each with a comment)
#   cmake_install  `cmake --install` into a staging directory, with a
#                  prefix of its own and with /usr
# Exit 77: skipped.
set -u
case_name=$1
build=$2
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
packages=$build/packages

skip() { echo "skipped: $*"; exit 77; }
fail() { echo "FAIL ($case_name): $*" >&2; exit 1; }
deb() { ls "$packages"/$1_*_amd64.deb 2>/dev/null | head -1; }
need_packages() {
  for p in libsybquenda quenda-mover sybhost; do
    [ -n "$(deb $p)" ] || fail "no $p package in $packages (packaging.build makes them)"
  done
}

case "$case_name" in
build)
  command -v dpkg-deb >/dev/null 2>&1 || skip "dpkg-deb is not installed (scripts/deps.sh installs dpkg-dev)"
  command -v cpack >/dev/null 2>&1 || skip "cpack is not installed"
  cmake --build "$build" --target sq_package_files >/dev/null || fail "cannot build the manual pages and changelog"
  rm -rf "$packages"
  (cd "$build" && cpack -G DEB --config CPackConfig.cmake) > "$build/cpack.log" 2>&1 ||
    fail "cpack failed: $(tail -20 "$build/cpack.log")"
  need_packages
  ls "$packages"/*.deb
  ;;

contents)
  need_packages
  work=$(mktemp -d "${TMPDIR:-/tmp}/sq-contents.XXXXXX") || exit 1
  trap 'rm -rf "$work"' EXIT
  lib=usr/lib/x86_64-linux-gnu/sybquenda/libSybQuenda.so
  # package | mode and path of every file it must hold, and nothing else
  for row in \
    "libsybquenda|-rw-r--r-- $lib,-rw-r--r-- usr/share/doc/libsybquenda/README,-rw-r--r-- usr/share/doc/libsybquenda/changelog.gz,-rw-r--r-- usr/share/doc/libsybquenda/copyright,-rw-r--r-- usr/share/lintian/overrides/libsybquenda,-rw-r--r-- usr/share/man/man7/libSybQuenda.7.gz" \
    "quenda-mover|-rw-r--r-- etc/quenda-mover/quenda-mover.conf,-rw-r--r-- lib/systemd/system/quenda-mover.service,-rwxr-xr-x usr/sbin/quenda-mover,-rw-r--r-- usr/share/doc/quenda-mover/changelog.gz,-rw-r--r-- usr/share/doc/quenda-mover/copyright,-rw-r--r-- usr/share/lintian/overrides/quenda-mover,-rw-r--r-- usr/share/man/man8/quenda-mover.8.gz" \
    "sybhost|-rwxr-xr-x usr/bin/sybhost,-rw-r--r-- usr/share/doc/sybhost/changelog.gz,-rw-r--r-- usr/share/doc/sybhost/copyright,-rw-r--r-- usr/share/man/man1/sybhost.1.gz"; do
    p=${row%%|*}
    echo "${row#*|}" | tr ',' '\n' | sort > "$work/want"
    dpkg-deb -c "$(deb $p)" | awk '$1 !~ /^d/ {sub("^\\./", "", $NF); print $1, $NF}' | sort > "$work/got"
    diff "$work/want" "$work/got" > "$work/diff" || fail "$p holds other files than expected (< expected, > found): $(cat "$work/diff")"
    # Owned by root, as installed files must be.
    dpkg-deb -c "$(deb $p)" | awk '$2 != "root/root" {print; bad = 1} END {exit bad}' || fail "$p has files not owned by root"
  done
  # The plug-in needs the C library alone, inside someone else's process.
  depends=$(dpkg-deb -f "$(deb libsybquenda)" Depends)
  echo "$depends" | grep -Eqx 'libc6 \(>= [0-9.]+\)' || fail "libsybquenda depends on more than libc6: $depends"
  mover_depends=$(dpkg-deb -f "$(deb quenda-mover)" Depends)
  for d in adduser libc6 libstdc++6; do
    echo "$mover_depends" | grep -q "\\b$d\\b" || fail "quenda-mover does not depend on $d: $mover_depends"
  done
  echo "$(dpkg-deb -f "$(deb sybhost)" Depends)" | grep -q libssl3 || fail "sybhost does not depend on libssl3"
  # The mover's configuration survives removal; its scripts are there and
  # executable; the unit names the packaged binary.
  dpkg-deb -e "$(deb quenda-mover)" "$work/control"
  [ "$(cat "$work/control/conffiles")" = /etc/quenda-mover/quenda-mover.conf ] || fail "conffiles: $(cat "$work/control/conffiles")"
  for s in postinst prerm postrm; do
    [ -x "$work/control/$s" ] || fail "quenda-mover has no executable $s"
    sh -n "$work/control/$s" || fail "$s is not valid sh"
  done
  dpkg-deb -x "$(deb quenda-mover)" "$work/root"
  grep -q '^ExecStart=/usr/sbin/quenda-mover ' "$work/root/lib/systemd/system/quenda-mover.service" ||
    fail "the unit does not start /usr/sbin/quenda-mover"
  grep -q '^User=quenda-mover$' "$work/root/lib/systemd/system/quenda-mover.service" || fail "the unit does not run as quenda-mover"
  # Stripped, and still the plug-in: its entry points are exported.
  dpkg-deb -x "$(deb libsybquenda)" "$work/root"
  file "$work/root/$lib" | grep -q ", stripped" || fail "the packaged plug-in is not stripped"
  for sym in syb_queryapi syb_defineapi syb_open syb_read syb_write syb_close main; do
    nm -D --defined-only "$work/root/$lib" | grep -q " T $sym\$" || fail "the packaged plug-in does not export $sym"
  done
  echo "contents as expected"
  ;;

lintian)
  command -v lintian >/dev/null 2>&1 || skip "lintian is not installed (scripts/deps.sh installs it)"
  need_packages
  out=$(lintian --fail-on error,warning "$packages"/*.deb 2>&1)
  status=$?
  echo "$out" | grep -v "^running with root privileges" | sed '/^$/d'
  [ $status = 0 ] || fail "lintian reports errors or warnings"
  # An override is a claim that a tag does not apply here: each says why.
  for f in "$source_dir"/dist/debian/*.lintian-overrides; do
    awk -v f="$f" '/^#/ {c = 1; next} /^[a-z]/ {if (!c) {print f ": override without a comment above it: " $0; bad = 1}; next} {c = 0}
                   END {exit bad}' "$f" || fail "overrides must be explained"
  done
  echo "lintian: no errors, no warnings"
  ;;

cmake_install)
  work=$(mktemp -d "${TMPDIR:-/tmp}/sq-install.XXXXXX") || exit 1
  trap 'rm -rf "$work"' EXIT
  # prefix | where the configuration and the unit go
  for row in "/opt/sybquenda|/opt/sybquenda/etc|/opt/sybquenda/lib/systemd/system" "/usr|/etc|/lib/systemd/system"; do
    prefix=${row%%|*}; rest=${row#*|}; etc=${rest%%|*}; unitdir=${rest#*|}
    stage=$work/stage$(echo "$prefix" | tr / _)
    DESTDIR=$stage cmake --install "$build" --prefix "$prefix" > "$work/install.log" 2>&1 ||
      fail "cmake --install --prefix $prefix failed: $(cat "$work/install.log")"
    for f in "$prefix/lib/x86_64-linux-gnu/sybquenda/libSybQuenda.so" "$prefix/sbin/quenda-mover" "$prefix/bin/sybhost" \
             "$etc/quenda-mover/quenda-mover.conf" "$unitdir/quenda-mover.service" \
             "$prefix/share/man/man7/libSybQuenda.7.gz" "$prefix/share/man/man8/quenda-mover.8.gz" \
             "$prefix/share/man/man1/sybhost.1.gz"; do
      [ -f "$stage$f" ] || fail "prefix $prefix: $f not installed"
    done
    # The unit starts the binary where this install put it.
    grep -q "^ExecStart=$prefix/sbin/quenda-mover " "$stage$unitdir/quenda-mover.service" ||
      fail "prefix $prefix: the unit does not start $prefix/sbin/quenda-mover: $(grep ExecStart "$stage$unitdir/quenda-mover.service")"
    # The installed plug-in and sybhost work: the open reaches the network
    # and reports the refused connection in the plug-in's own words.
    "$stage$prefix/bin/sybhost" dump --plugin "$stage$prefix/lib/x86_64-linux-gnu/sybquenda/libSybQuenda.so" --progress none \
      -d pubs2 -a "-hn 127.0.0.1 -s 1 -j 1 -at 1" -i /dev/null > /dev/null 2> "$work/err" && fail "a dump to port 1 succeeded"
    grep -q "plug-in: Quenda" "$work/err" && grep -q "syb_open: hvdb_connect failed for stripe: 0" "$work/err" ||
      fail "prefix $prefix: the installed plug-in did not run: $(cat "$work/err")"
    "$stage$prefix/sbin/quenda-mover" --help > /dev/null || fail "prefix $prefix: the installed quenda-mover does not run"
  done
  # One component alone: only its files.
  DESTDIR=$work/plugin-only cmake --install "$build" --prefix /usr --component plugin > /dev/null || fail "component install failed"
  found=$(cd "$work/plugin-only" && find . -type f | sort | tr '\n' ' ')
  [ "$found" = "./usr/lib/x86_64-linux-gnu/sybquenda/libSybQuenda.so ./usr/share/doc/libsybquenda/README ./usr/share/doc/libsybquenda/changelog.gz ./usr/share/doc/libsybquenda/copyright ./usr/share/lintian/overrides/libsybquenda ./usr/share/man/man7/libSybQuenda.7.gz " ] ||
    fail "the plugin component installs: $found"
  echo "cmake --install: both prefixes and the plugin component as expected"
  ;;

*)
  echo "unknown case $case_name" >&2
  exit 2
  ;;
esac
echo "ok: $case_name"
