#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: first the plain build, then the same tests
# under AddressSanitizer + UndefinedBehaviorSanitizer.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
status=0
for kind in plain asan; do
  echo "=== build: $kind"
  "$root/scripts/build.sh" "$kind"
  echo "=== tests: $kind"
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  if ! ctest --test-dir "$root/build/$kind" --output-on-failure --timeout 600 -j "$(nproc)"; then
    status=1
  fi
done
exit $status
