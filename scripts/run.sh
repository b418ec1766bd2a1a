#!/usr/bin/env bash
# Installs what is missing, builds, and starts what exists of the launcher: for now the reference save service
# on 127.0.0.1:8787 with a demo key (the window is not built yet).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" plain
if [ -x "$root/service/serve.sh" ]; then
  echo "The launcher window is not built yet; starting the reference save service (Ctrl+C stops it)."
  exec "$root/service/serve.sh"
fi
echo "The launcher window and the save service are not built yet; the core library and its tests are."
