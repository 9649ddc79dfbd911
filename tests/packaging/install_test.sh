#!/bin/sh
# Installs the three packages with dpkg, runs the installed data mover the
# way its systemd unit does, dumps and loads through the installed sybhost
# and plug-in, removes and purges the packages, and checks what is left.
#   install_test.sh PACKAGES_DIR
#
# The install is real (dpkg, maintainer scripts, adduser), but it happens
# in a mount namespace where /etc, /usr and /var are overlays whose upper
# layers live in memory: the machine's own files never change, and the
# upper layers show exactly what the packages created, changed or left
# behind. The namespace also has a network of its own (loopback only), so
# the mover may listen wherever its unit says without being reachable from
# anywhere else. Exit 77: skipped.
set -u
skip() { echo "skipped: $*"; exit 77; }
fail() { echo "FAIL (install): $*" >&2; [ -f "${log:-/nonexistent}" ] && { echo "--- dpkg said:" >&2; tail -30 "$log" >&2; }; exit 1; }

pkgs=$(cd "$1" 2>/dev/null && pwd) || fail "no package directory $1"
if [ "${SQ_INSTALL_NS:-}" != 1 ]; then
  [ "$(id -u)" = 0 ] || skip "installing packages needs root"
  for tool in unshare dpkg setpriv ss ip getent; do
    command -v $tool >/dev/null 2>&1 || skip "$tool is not installed"
  done
  grep -qw overlay /proc/filesystems || modprobe overlay 2>/dev/null || skip "no overlay file system"
  SQ_INSTALL_NS=1 exec unshare --mount --net sh "$0" "$pkgs"
  skip "cannot make a mount and network namespace"
fi

set -- libsybquenda sybhost quenda-mover
for p; do ls "$pkgs"/${p}_*.deb >/dev/null 2>&1 || fail "no $p package in $pkgs"; done

# --- the throw-away system -------------------------------------------------
mount --make-rprivate / || fail "cannot make the mounts private"
layers=$pkgs/../install-layers
mkdir -p "$layers" && mount -t tmpfs sqlayers "$layers" || fail "cannot mount a tmpfs for the layers"
# The machine's own tree, seen without the overlays, to tell new
# directories from those the overlays merely copied up.
mkdir "$layers/real" && mount --bind / "$layers/real" || fail "cannot bind the root"
for d in etc usr var; do
  mkdir -p "$layers/$d/upper" "$layers/$d/work"
  mount -t overlay "sq$d" -o "lowerdir=/$d,upperdir=$layers/$d/upper,workdir=$layers/$d/work" "/$d" ||
    fail "cannot lay an overlay on /$d"
done
mount -t tmpfs -o mode=1777 sqtmp /tmp || fail "cannot mount /tmp"
# No service manager answers in here; hide a running one's marker so that
# the maintainer scripts do not talk to the machine's systemd.
[ -d /run/systemd ] && mount -t tmpfs sqrun /run/systemd
ip link set lo up || fail "cannot bring up the loopback"
work=/tmp/install-test
mkdir -p "$work" && cd "$work" || exit 1
log=$work/dpkg.log
export DEBIAN_FRONTEND=noninteractive

# --- install ---------------------------------------------------------------
dpkg -i "$pkgs"/libsybquenda_*.deb "$pkgs"/sybhost_*.deb "$pkgs"/quenda-mover_*.deb > "$log" 2>&1 ||
  fail "dpkg -i failed"
for p; do
  [ "$(dpkg-query -W -f='${Status}' $p 2>/dev/null)" = "install ok installed" ] || fail "$p is not installed"
done
plugin=/usr/lib/x86_64-linux-gnu/sybquenda/libSybQuenda.so
unit=/lib/systemd/system/quenda-mover.service
for f in $plugin /usr/bin/sybhost /usr/sbin/quenda-mover $unit /etc/quenda-mover/quenda-mover.conf; do
  [ -f $f ] || fail "$f is not installed"
done

# A network service that accepts dumps is not enabled before the site has
# chosen its address.
[ -z "$(find /etc/systemd/system -name quenda-mover.service 2>/dev/null)" ] ||
  fail "installing enabled the service: $(find /etc/systemd/system -name quenda-mover.service)"

# The unit's settings, continuation lines joined; the last one wins.
unit_value() { sed -e ':a' -e '/\\$/N; s/\\\n//; ta' $unit | sed -n "s/^$1=//p" | tail -1; }
user=$(unit_value User)
group=$(unit_value Group); [ -n "$group" ] || group=$user
[ -n "$user" ] || fail "the unit names no User"
getent passwd "$user" > pw || fail "the package did not create the user $user"
uid=$(cut -d: -f3 pw)
[ "$uid" -lt 1000 ] || fail "$user is not a system user (uid $uid)"
case $(cut -d: -f7 pw) in */nologin|*/false) ;; *) fail "$user has a login shell: $(cut -d: -f7 pw)" ;; esac
# The directories systemd would make from StateDirectory= and
# LogsDirectory= already exist, with the unit's modes, for the user.
for kind in State:lib Logs:log; do
  name=$(unit_value "${kind%%:*}Directory")
  [ -n "$name" ] || continue
  dir=/var/${kind#*:}/$name
  want=$(unit_value "${kind%%:*}DirectoryMode")
  [ -d "$dir" ] || fail "$dir was not created"
  [ "$(stat -c %U "$dir")" = "$user" ] || fail "$dir is owned by $(stat -c %U "$dir"), not $user"
  if [ -n "$want" ]; then
    want=$(printf '%o' "0$want")
    [ "$(stat -c %a "$dir")" = "$want" ] || fail "$dir has mode $(stat -c %a "$dir"), the unit says $want"
  fi
done

# Only the service user can read the stored dumps.
[ "$(stat -c %a /var/lib/quenda-mover)" = 700 ] || fail "the store is not mode 0700: $(stat -c %a /var/lib/quenda-mover)"

# --- the mover, started as its unit starts it ------------------------------
exec_start=$(unit_value ExecStart | sed 's/^[-@:+!]*//')
[ -n "$exec_start" ] || fail "the unit has no ExecStart"
umask_value=$(unit_value UMask); umask_value=${umask_value:-0022}
nnp=""; [ "$(unit_value NoNewPrivileges)" = yes ] && nnp=--no-new-privs
echo "starting as $user: $exec_start"
(cd / && umask "$umask_value" && exec env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
   setpriv --reuid="$user" --regid="$group" --init-groups $nnp -- /bin/sh -c "exec $exec_start") > mover.out 2>&1 &
mover=$!
trap 'kill $mover 2>/dev/null' EXIT
port="" i=0
while [ -z "$port" ] && [ $i -lt 100 ]; do
  kill -0 $mover 2>/dev/null || fail "the mover exited: $(cat mover.out)"
  port=$(ss -Hltnp | grep "pid=$mover," | awk '{print $4}' | sed 's/.*://' | head -1)
  [ -n "$port" ] || { sleep 0.1; i=$((i + 1)); }
done
[ -n "$port" ] || fail "the mover does not listen: $(cat mover.out)"
[ "$(stat -c %u /proc/$mover)" = "$uid" ] || fail "the mover does not run as $user"

# --- a dump and a load through the installed plug-in -----------------------
head -c 3000000 /dev/urandom > img
args="-hn 127.0.0.1 -s $port -j 1 -at 1"
sybhost=$(command -v sybhost)
[ "$sybhost" = /usr/bin/sybhost ] || fail "sybhost is not the installed one: $sybhost"
$sybhost dump --plugin $plugin --progress none --server SYB1 -d pubs2 -n 3 -a "$args" -i img 2> dump.err ||
  fail "dump failed: $(cat dump.err)"
$sybhost load --plugin $plugin --progress none --server SYB1 -d pubs2 -n 3 -a "$args" -o out 2> load.err ||
  fail "load failed: $(cat load.err)"
cmp img out || fail "the loaded image differs from the dumped one"
grep -q "stripe 2: Quenda: stripe 2 stored" dump.err || fail "the mover's messages did not reach the host: $(cat dump.err)"
state=/var/lib/$(unit_value StateDirectory)
logs=$(unit_value LogsDirectory); logs=${logs:+/var/log/$logs}
stored=$(find "$state" -type f -size +0 | wc -l)
[ "$stored" -gt 0 ] || fail "nothing was stored under $state"
[ -z "$(find "$state" ! -user "$user")" ] || fail "files under $state not owned by $user: $(find "$state" ! -user "$user")"
# A log file named on the command line was written there.
for word in $exec_start; do
  case $word in /var/log/*) [ -s "$word" ] || fail "the mover's log $word is empty" ;; esac
done

# systemd stops a service with SIGTERM; the mover ends cleanly.
kill -TERM $mover
i=0
while kill -0 $mover 2>/dev/null && [ $i -lt 150 ]; do sleep 0.1; i=$((i + 1)); done
kill -0 $mover 2>/dev/null && fail "the mover did not stop within 15 s of SIGTERM"
wait $mover; rc=$?
[ $rc = 0 ] || fail "the mover exited with $rc after SIGTERM: $(tail -5 mover.out)"
trap - EXIT

# --- remove: programs go, configuration and data stay ----------------------
dpkg -r "$@" >> "$log" 2>&1 || fail "dpkg -r failed"
for f in $plugin /usr/bin/sybhost /usr/sbin/quenda-mover $unit; do [ ! -e $f ] || fail "$f left after removal"; done
[ -f /etc/quenda-mover/quenda-mover.conf ] || fail "the configuration did not survive removal"
[ "$(find "$state" -type f | wc -l)" -gt 0 ] || fail "removal touched the store"

# --- purge: only what policy keeps is left ---------------------------------
dpkg -P "$@" >> "$log" 2>&1 || fail "dpkg -P failed"
for p; do
  dpkg-query -W -f='${Status}' $p 2>/dev/null | grep -q "installed" && fail "$p still known to dpkg: $(dpkg-query -W -f='${Status}' $p)"
done
grep -q "still holds stored dumps" "$log" || fail "purging did not say that the store was kept"

# Everything the upper layers hold: new or changed files, deleted lower
# files (whiteouts), and directories that did not exist before.
for d in etc usr var; do
  (cd "$layers/$d/upper" && find . -mindepth 1 -printf "%y /$d/%P\n") | while read -r type path; do
    case $type in
      d) [ -d "$layers/real$path" ] || echo "new directory $path" ;;
      c) echo "deleted $path" ;;
      *) echo "file $path" ;;
    esac
  done
done | sort > upper.txt
# Kept by policy or by dpkg's own bookkeeping:
#   the system user (Debian leaves system users: files may still be theirs)
#   and the password tools' lock file,
#   the store, because it holds dumps (the purge said so),
#   dpkg's database and log, and the caches that triggers refresh.
grep -v -E "^(file|new directory|deleted) (/etc/(passwd|group|shadow|gshadow)-?$|/etc/\.pwd\.lock$|$state(/|$)|/var/lib/dpkg/|/var/log/dpkg\.log$|/var/cache/(man|debconf)/)" \
  upper.txt > leftovers.txt
# dpkg's database no longer holds any file of these packages.
grep -E "^file /var/lib/dpkg/info/(libsybquenda|sybhost|quenda-mover)\." upper.txt >> leftovers.txt
[ ! -s leftovers.txt ] || fail "left behind after purge: $(cat leftovers.txt)"
grep -q "^$user:" /etc/passwd || fail "the system user was removed"

# --- again, with the user already there and a store never used --------------
# The site removed the old dumps by hand; a mover that never stored anything
# leaves no directory behind.
rm -rf "$state"
dpkg -i "$pkgs"/quenda-mover_*.deb >> "$log" 2>&1 || fail "reinstalling with the user present failed"
[ "$(getent passwd "$user" | cut -d: -f3)" = "$uid" ] || fail "reinstalling changed the user's uid"
[ -d "$state" ] || fail "reinstalling did not make the store"
dpkg -P quenda-mover >> "$log" 2>&1 || fail "purging the second install failed"
for d in "$state" $logs /etc/quenda-mover; do
  [ ! -e "$d" ] || fail "$d left after purging a mover that stored nothing"
done
echo "installed, ran as $user on port $port, removed and purged; left: the system user and $stored stored files in $state"
echo "ok: install"
