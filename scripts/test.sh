#!/bin/sh
# The whole test suite: an optimised build and an AddressSanitizer +
# UndefinedBehaviorSanitizer build, each running every test in its own
# process inside a private mount namespace, then short fuzz runs. Fails if
# any of them fails.
#
# A CI log is often read from its tail only, so the script ends with a
# summary: which phase failed and, for a failed test run, the names of the
# failed tests and the last lines of each one's output.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
sh scripts/deps.sh
jobs=$(nproc 2>/dev/null || echo 2)
status=0
summary=""
for config in release asan; do
  dir=build/$config
  extra=""
  [ "$config" = asan ] && extra="-DSQ_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo"
  echo "=== $config build"
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSQ_WERROR=ON $extra >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "=== $config tests"
  log="$dir/ctest-output.log"
  if (cd "$dir" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
        ctest -j "$jobs" --output-on-failure --timeout 300) >"$log" 2>&1; then
    tail -n 3 "$log"
    summary="$summary
$config tests: passed ($(grep -E 'tests passed' "$log" | tail -n 1))"
  else
    cat "$log"
    failed=$(sed -n 's/^[0-9]*:\([^:]*\).*/\1/p' "$dir/Testing/Temporary/LastTestsFailed.log" 2>/dev/null | tr '\n' ' ')
    # Many cases race real sockets, signals and a real cluster on a shared
    # machine. A failed case gets one more run on its own; one that passes
    # then is reported by name as unstable (it still needs a look), one
    # that fails again fails the suite.
    echo "=== $config tests: running the failed ones again: $failed"
    if [ -n "$failed" ] && (cd "$dir" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
          ctest --rerun-failed --output-on-failure --timeout 300) >"$log.rerun" 2>&1; then
      tail -n 3 "$log.rerun"
      summary="$summary
$config tests: passed, but UNSTABLE (failed once, passed when run again): $failed"
      continue
    fi
    cat "$log.rerun" 2>/dev/null || true
    status=1
    again=$(sed -n 's/^[0-9]*:\([^:]*\).*/\1/p' "$dir/Testing/Temporary/LastTestsFailed.log" 2>/dev/null | tr '\n' ' ')
    [ -n "$again" ] && failed=$again
    summary="$summary
$config tests: FAILED: ${failed:-see the log above}"
    for name in $failed; do
      summary="$summary
--- last lines of $name ($config):
$(awk -v n="$name" '$0 ~ "Test +#[0-9]+: " n " " {p=1} p && /^ *[0-9]+\/[0-9]+ Test +#/ && $0 !~ n {p=0} p' "$log.rerun" | tail -n 25)"
    done
  fi
done
if [ -x scripts/fuzz-smoke.sh ]; then
  echo "=== fuzz smoke runs"
  if sh scripts/fuzz-smoke.sh; then
    summary="$summary
fuzz smoke runs: no finding"
  else
    status=1
    summary="$summary
fuzz smoke runs: FAILED (see the lines starting with *** above)"
  fi
fi
echo "=== summary"
echo "$summary" | sed '/^$/d'
exit $status
