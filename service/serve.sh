#!/usr/bin/env bash
# Starts the reference save service with PHP's built-in web server on 127.0.0.1 (port DUSKMERE_SERVICE_PORT,
# default 8787, the launcher's default base URL). Works from any folder; Ctrl+C stops it.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
port="${DUSKMERE_SERVICE_PORT:-8787}"

if [ -z "${DUSKMERE_API_KEY:-}" ]; then
  export DUSKMERE_API_KEY="duskmere-demo-key"
  echo "DUSKMERE_API_KEY is not set: using the demo key \"$DUSKMERE_API_KEY\" (set your own for real use)."
fi
# The data folder is made absolute here, so a relative value means the folder it was given from.
data_dir="${DUSKMERE_DATA_DIR:-$here/data}"
mkdir -p "$data_dir"
export DUSKMERE_DATA_DIR="$(cd "$data_dir" && pwd)"
# php -S answers one request at a time without workers; a heartbeat must get through during a long upload.
export PHP_CLI_SERVER_WORKERS="${PHP_CLI_SERVER_WORKERS:-4}"

echo "Save API:       http://127.0.0.1:$port/savegame.php"
echo "Server package: http://127.0.0.1:$port/Duskmere_Server.zip (when present in $here/public)"
echo "Data folder:    $DUSKMERE_DATA_DIR"
# enable_post_data_reading=0 lets the service stream uploads itself, free of PHP's form size and file limits.
exec php -d enable_post_data_reading=0 -d expose_php=0 \
  -S "127.0.0.1:$port" -t "$here/public"
