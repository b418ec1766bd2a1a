#!/usr/bin/env bash
# Configures and builds one build tree: scripts/build.sh [plain|asan|tsan]  (default plain).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
kind="${1:-plain}"
case "$kind" in
  plain) sanitizer="" ;;
  asan)  sanitizer="address" ;;
  tsan)  sanitizer="thread" ;;
  *) echo "unknown build kind: $kind" >&2; exit 2 ;;
esac
build_dir="$root/build/$kind"
cmake -S "$root" -B "$build_dir" -G Ninja -DDUSKMERE_SANITIZER="$sanitizer" >/dev/null
cmake --build "$build_dir" --parallel "$(nproc)"
