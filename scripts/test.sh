#!/bin/sh
# The whole test suite: an optimised build and an AddressSanitizer +
# UndefinedBehaviorSanitizer build, each running every test in its own
# process inside a private mount namespace. Fails if either fails.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
sh scripts/deps.sh
jobs=$(nproc 2>/dev/null || echo 2)
status=0
for config in release asan; do
  dir=build/$config
  extra=""
  [ "$config" = asan ] && extra="-DSQ_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo"
  echo "=== $config build"
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSQ_WERROR=ON $extra >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "=== $config tests"
  (cd "$dir" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
     ctest -j "$jobs" --output-on-failure --timeout 300) || status=1
done
if [ -x scripts/fuzz-smoke.sh ]; then
  echo "=== fuzz smoke runs"
  sh scripts/fuzz-smoke.sh || status=1
fi
exit $status
