#!/usr/bin/env bash
# Upload and download throughput of the launcher's HTTP client over loopback against curl moving the same bytes
# to the same local server: a save folder (200 files of 256 KiB) and one 256 MiB file, best of three rounds.
# Usage: bench/http_transfer_bench.sh [options passed on, e.g. --files 1000 --size 65536 --rounds 5]
# (needs about 1 GiB of free space in the temporary folder)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/build.sh" plain >/dev/null
tool="$root/build/plain/bench/http_transfer_bench"
if [ ! -x "$tool" ]; then
  echo "http_transfer_bench was not built (cpp-httplib missing?)" >&2
  exit 1
fi
exec "$tool" "$@"
