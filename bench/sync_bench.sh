#!/usr/bin/env bash
# A full SyncNow upload and download against the reference save service over loopback: 1,000 small files and one
# 256 MiB file; time, peak memory and the share of copying, hashing, zipping and transfer.
# Usage: bench/sync_bench.sh [small file count] [small file size] [large file MiB]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/build.sh" plain >/dev/null
exec "$root/build/plain/bench/sync_bench" "$@"
