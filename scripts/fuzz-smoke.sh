#!/bin/sh
# Builds the libFuzzer targets (clang, AddressSanitizer, UndefinedBehavior-
# Sanitizer) in build/fuzz and runs each fuzz/<name>_fuzz.cpp target for
# SQ_FUZZ_SECONDS seconds (default 20), starting from the seeds in
# fuzz/corpus/<name>/. Exits non-zero if any target finds a crash, a leak or
# undefined behaviour; the reproducer is left in build/fuzz/artifacts/.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
seconds=${SQ_FUZZ_SECONDS:-20}
dir=build/fuzz
CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSQ_FUZZ=ON -DSQ_TESTS=OFF -DSQ_TOOLS=OFF >/dev/null
cmake --build "$dir" -j 2
mkdir -p "$dir/artifacts"
# Targets that need files (parameter file, registry) write them in a private
# scratch directory, never under the plug-in's fixed /tmp or /etc paths; a
# memory file system keeps their rate up.
if [ -z "${SQ_FUZZ_SCRATCH:-}" ]; then
  if [ -d /dev/shm ] && [ -w /dev/shm ]; then SQ_FUZZ_SCRATCH=/dev/shm; else SQ_FUZZ_SCRATCH="$root/$dir/scratch"; fi
fi
export SQ_FUZZ_SCRATCH
status=0
for source in fuzz/*_fuzz.cpp; do
  [ -e "$source" ] || continue
  target=$(basename "$source" .cpp)
  name=${target%_fuzz}
  # Inputs the run discovers go to a scratch corpus, never into the tree.
  work="$dir/corpus/$name"
  mkdir -p "$work"
  seeds=""
  [ -d "fuzz/corpus/$name" ] && seeds="fuzz/corpus/$name"
  echo "=== $target for ${seconds}s"
  # libFuzzer's progress lines would bury everything else in a CI log: they
  # go to a file, and only the final figures (or, on a finding, the report)
  # are shown.
  log="$dir/$name.log"
  if ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
       "$dir/fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 \
       -artifact_prefix="$dir/artifacts/$name-" "$work" $seeds >"$log" 2>&1; then
    grep -E '^(Done [0-9]+ runs|stat::(number_of_executed_units|new_units_added|peak_rss_mb))' "$log" || true
  else
    tail -n 60 "$log"
    echo "*** $target reported a finding (see $dir/artifacts/ and $log)" >&2
    status=1
  fi
done
exit $status
