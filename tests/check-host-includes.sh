#!/bin/sh
# sybhost stands in for the Backup Server and must never carry the plug-in's
# code: it does not link the library, and it defines namesakes of every name
# the plug-in exports, so a call from a library header into an exported name
# would quietly bind to a namesake instead of failing to link. What sybhost
# takes from src/ must therefore be header-only: a header under common/ with
# no unit of its own (no .cpp beside it) and no include of another folder of
# the library.
#
# usage: check-host-includes.sh HOST_DIR SRC_DIR
#        check-host-includes.sh --self-test HOST_DIR SRC_DIR   (plants both
#                                kinds of fault in copies and expects them caught)
set -u

check() {
  host=$1
  src=$2
  found=0
  for f in "$host"/*.cpp "$host"/*.h; do
    [ -f "$f" ] || continue
    grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]*/' "$f" | while IFS= read -r hit; do
      line=${hit%%:*}
      target=$(printf '%s\n' "$hit" | sed 's/^[^"]*"\([^"]*\)".*/\1/')
      [ -f "$src/$target" ] || continue  # not the library's (a public header, another tool's)
      case "$target" in
        common/*.h) ;;
        *) echo "$(basename "$f"):$line: includes \"$target\": only header-only common/ helpers may come from src"
           echo x
           continue ;;
      esac
      if [ -f "$src/${target%.h}.cpp" ]; then
        echo "$(basename "$f"):$line: includes \"$target\", which has a unit of its own (${target%.h}.cpp)"
        echo x
      fi
      if grep -q '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$src/$target"; then
        echo "$(basename "$f"):$line: \"$target\" includes other library headers"
        echo x
      fi
    done
  done > "$tmp/report"
  grep -v '^x$' "$tmp/report"
  if grep -qx x "$tmp/report"; then
    return 1
  fi
  echo "check-host-includes: $(basename "$host") takes only header-only helpers from the library"
  return 0
}

tmp=$(mktemp -d) || exit 2
trap 'rm -rf "$tmp"' EXIT

if [ "${1:-}" = "--self-test" ]; then
  [ $# -eq 3 ] || { echo "usage: $0 --self-test HOST_DIR SRC_DIR"; exit 2; }
  mkdir "$tmp/host" "$tmp/src"
  cp -R "$2"/. "$tmp/host/"
  cp -R "$3"/. "$tmp/src/"
  check "$tmp/host" "$tmp/src" > "$tmp/clean" || { cat "$tmp/clean"; echo "self-test: the unchanged tree already fails"; exit 1; }
  # A header of another folder, and a common/ header that has a unit.
  for header in protocol/wire.h common/clock.h; do
    cp "$2/channel.cpp" "$tmp/host/channel.cpp"
    printf '#include "%s"\n' "$header" >> "$tmp/host/channel.cpp"
    if check "$tmp/host" "$tmp/src" > "$tmp/planted"; then
      echo "self-test: \"$header\" included from channel.cpp was not caught"
      exit 1
    fi
    if ! grep -q "^channel.cpp:[0-9]*: .*\"$header\"" "$tmp/planted"; then
      cat "$tmp/planted"
      echo "self-test: the report does not name channel.cpp and \"$header\""
      exit 1
    fi
  done
  echo "self-test: a header of another folder and a common/ header with a unit are both caught"
  exit 0
fi

[ $# -eq 2 ] || { echo "usage: $0 HOST_DIR SRC_DIR | --self-test HOST_DIR SRC_DIR"; exit 2; }
check "$1" "$2"
