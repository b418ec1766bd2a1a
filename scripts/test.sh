#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test three times: a plain build, then the C++ tests under
# AddressSanitizer + UndefinedBehaviorSanitizer, then under ThreadSanitizer. The save service's own PHP tests do
# not change with the sanitizer, so they run in the plain pass only.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
status=0
for kind in plain asan tsan; do
  echo "=== build: $kind"
  "$root/scripts/build.sh" "$kind"
  echo "=== tests: $kind"
  exclude=()
  [ "$kind" != plain ] && exclude=(-LE service)
  if ! ctest --test-dir "$root/build/$kind" --output-on-failure --timeout 600 -j "$(nproc)" "${exclude[@]}"; then
    status=1
  fi
done
exit $status
