#!/bin/sh
# The library's layering, read from its #include lines:
#
#   api                      the host's entry points
#   disk                     dump and load files
#   protocol    registry     the data mover's protocol; the product registry
#   log         net          the trace logs; sockets
#   common                   messages, allocation, clock, file I/O, whole transfers, the Sybase calendar
#
# A unit may include headers of its own folder and of any folder on a lower
# line; the public headers (include/sybquenda/<name>.h) count as the folder of
# that name, host.h as common. Anything else -- an include that points up or
# sideways -- is reported with its file and line, and the check fails.
#
# usage: check-layering.sh SRC_DIR
#        check-layering.sh --self-test SRC_DIR   (plants an upward include in a
#                                                 copy and expects the check to fail)
set -u

rank() {
  case "$1" in
    common|host) echo 0 ;;
    log|net) echo 1 ;;
    protocol|registry) echo 2 ;;
    disk) echo 3 ;;
    api) echo 4 ;;
    *) echo "" ;;
  esac
}

check() {
  src=$1
  bad=0
  checked=0
  for dir in "$src"/*/; do
    layer=$(basename "$dir")
    own=$(rank "$layer")
    if [ -z "$own" ]; then
      echo "check-layering: $layer/ is in no layer; give it one in $0"
      bad=1
      continue
    fi
    for f in "$dir"*; do
      [ -f "$f" ] || continue
      # "folder/name.h" includes only: system headers are not layers.
      grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$f" | while IFS= read -r hit; do
        line=${hit%%:*}
        target=$(printf '%s\n' "$hit" | sed 's/^[^"]*"\([^"]*\)".*/\1/')
        case "$target" in
          sybquenda/*) name=$(basename "$target" .h) ;;
          */*) name=${target%%/*} ;;
          *) continue ;;  # a bare name is a file of the same folder
        esac
        theirs=$(rank "$name")
        if [ -z "$theirs" ]; then
          echo "$layer/$(basename "$f"):$line: includes \"$target\", which is in no layer"
          echo x
        elif [ "$name" != "$layer" ] && ! { [ "$name" = host ] || [ "$theirs" -lt "$own" ]; }; then
          echo "$layer/$(basename "$f"):$line: includes \"$target\": $name is not below $layer"
          echo x
        fi
      done
      checked=$((checked + 1))
    done
  done > "$tmp/report"
  grep -v '^x$' "$tmp/report"
  if grep -qx x "$tmp/report" || [ "$bad" != 0 ]; then
    return 1
  fi
  echo "check-layering: $checked files, every include points down or stays in its folder"
  return 0
}

tmp=$(mktemp -d) || exit 2
trap 'rm -rf "$tmp"' EXIT

if [ "${1:-}" = "--self-test" ]; then
  [ $# -eq 2 ] || { echo "usage: $0 --self-test SRC_DIR"; exit 2; }
  mkdir "$tmp/tree"
  cp -R "$2"/. "$tmp/tree/"
  check "$tmp/tree" > "$tmp/clean" || { cat "$tmp/clean"; echo "self-test: the unchanged tree already fails"; exit 1; }
  # Two faults the layering forbids: a lower layer reaching up, and one
  # reaching sideways to its neighbour.
  for plant in "disk/dump_write.cpp:api/options.h" "protocol/handshake.cpp:disk/disk.h"; do
    file=${plant%%:*}
    header=${plant#*:}
    cp "$2/$file" "$tmp/tree/$file"
    printf '#include "%s"\n' "$header" >> "$tmp/tree/$file"
    if check "$tmp/tree" > "$tmp/planted"; then
      echo "self-test: \"$header\" included from $file was not caught"
      exit 1
    fi
    if ! grep -q "^$file:[0-9]*: includes \"$header\"" "$tmp/planted"; then
      cat "$tmp/planted"
      echo "self-test: the report does not name $file and \"$header\""
      exit 1
    fi
    cp "$2/$file" "$tmp/tree/$file"
  done
  echo "self-test: an upward and a sideways include are both caught"
  exit 0
fi

[ $# -eq 1 ] || { echo "usage: $0 SRC_DIR | --self-test SRC_DIR"; exit 2; }
check "$1"
