#!/bin/sh
# Checks the built plug-in as a host would see it: it needs nothing beyond
# glibc, runs no global constructors, and exports exactly the names in the
# export map (the private helpers stay hidden).
lib=$1 map=$2 sanitized=${3:-OFF}
fail=0
say() { echo "$*"; }

if [ "$sanitized" != ON ]; then
  needed=$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  for n in $needed; do
    case "$n" in
      libc.so.*|libm.so.*|ld-linux-x86-64.so.*|libdl.so.*|libpthread.so.*) ;;
      *) say "unexpected runtime dependency: $n"; fail=1 ;;
    esac
  done
  if nm "$lib" | grep -q '_GLOBAL__sub_I'; then
    say "global constructors present:"; nm -C "$lib" | grep '_GLOBAL__sub_I'; fail=1
  fi
fi

allowed=$(sed -n '/global:/,/local:/p' "$map" | grep -v -e global: -e local: | tr ';' '\n' | tr -d ' ' | grep -v '^$')
exported=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep -v '^_init$' | grep -v '^_fini$')
for s in $exported; do
  if ! echo "$allowed" | grep -qx "$s"; then
    case "$s" in __asan*|__ubsan*|__sanitizer*|__lsan*|_edata|_end|__bss_start) ;;
      *) say "exported but not in the export map: $s"; fail=1 ;;
    esac
  fi
done
# The other way round: a name of the map that the library defines must be
# exported (a linker option that hides archive symbols would drop them all).
defined=$(nm --defined-only "$lib" | awk '{print $3}')
for s in $allowed; do
  if echo "$defined" | grep -qx "$s" && ! echo "$exported" | grep -qx "$s"; then
    say "defined but not exported: $s"; fail=1
  fi
done
# Every reference inside the library binds to its own definitions: a dynamic
# relocation that names one of our exported symbols would be resolved by the
# dynamic linker, and a host defining the same name would win it.
bound_outside=$(readelf -rW "$lib" | awk '$3 ~ /^R_X86_64_/ && NF >= 5 { sub(/@.*/, "", $5); print $5 }' | sort -u)
for s in $bound_outside; do
  if echo "$exported" | grep -qx "$s"; then
    say "reference to our own $s goes through the dynamic linker (a host's $s would replace it)"; fail=1
  fi
done
for s in block_transform correctLittleEndian rotlFixed sgenrand genrand fDebug \
         createDirectoryIfNotExist get_first_quenda_instname roundup_long fdset_sz_bytes; do
  if echo "$exported" | grep -qx "$s"; then say "private helper exported: $s"; fail=1; fi
done
[ "$fail" = 0 ] && say "library shape ok: $(echo "$exported" | wc -l) exported names"
exit $fail
