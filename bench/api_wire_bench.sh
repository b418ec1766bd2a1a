#!/usr/bin/env bash
# Bytes on the wire when one file out of 1,000 changed: the launcher's API client uploads to the reference save
# service (php -S on a free loopback port) through a recording relay, and the request is compared with the ideal,
# the changed file plus the manifest. A full upload of the save comes first and is reported too.
# Usage: bench/api_wire_bench.sh [build folder, default build/plain] [file count, default 1000] [file size, 4096]
# It builds nothing: build the api_wire_bench target in that folder first.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/plain}"
tool="$build/bench/api_wire_bench"
if [ ! -x "$tool" ]; then
  echo "missing $tool: build the target api_wire_bench in $build first" >&2
  exit 1
fi
if ! command -v php >/dev/null; then
  echo "php is needed to run the reference save service" >&2
  exit 1
fi
exec "$tool" "${2:-1000}" "${3:-4096}"
