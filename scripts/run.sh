#!/usr/bin/env bash
# Installs what is missing, builds, and runs the launcher without a display against the reference save service
# on this machine: the service on 127.0.0.1:8787 with the demo key, the server package made from the stand-in
# server, then `duskmerectl install` and `duskmerectl run` in a demo home (build/demo-home), so the user's own
# configuration is never touched. Ctrl+C stops the server (final sync, lock release), then the service.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" plain

port="${DUSKMERE_SERVICE_PORT:-8787}"
base_url="http://127.0.0.1:$port"
demo="$root/build/demo-home"
ctl="$root/build/plain/tools/duskmerectl/duskmerectl"
config_file="$demo/.local/share/Orvel/DuskmereServerLauncher/config.json"

port_answers() { (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; }
if port_answers; then
  echo "127.0.0.1:$port is in use already; stop what listens there (or set DUSKMERE_SERVICE_PORT) and run again." >&2
  exit 1
fi

# The service serves the package from service/public; the hash goes into the demo configuration.
zip_sha256="$(DUSKMERE_HOSTED_BASE_URL="$base_url" "$root/scripts/make-server-package.sh" plain)"

# A session of its own: the terminal's Ctrl+C must reach only the launcher, which still needs the service for
# its final sync. Stopped (with its workers, its whole group) however this script ends.
mkdir -p "$demo"
DUSKMERE_API_KEY="duskmere-demo-key" DUSKMERE_SERVICE_PORT="$port" DUSKMERE_DATA_DIR="$demo/service-data" \
  setsid "$root/service/serve.sh" >"$demo/service.log" 2>&1 &
service_pid=$!
stop_service() {
  kill -TERM -- "-$service_pid" 2>/dev/null || true
  wait "$service_pid" 2>/dev/null || true
  echo "Save service stopped."
}
trap stop_service EXIT
for _ in $(seq 200); do
  port_answers && break
  kill -0 "$service_pid" 2>/dev/null || break
  sleep 0.1
done
if ! port_answers; then
  echo "The save service did not start; its output is in $demo/service.log." >&2
  exit 1
fi

# The demo settings, laid over what earlier runs saved (the last synced versions, the installed server).
mkdir -p "$(dirname "$config_file")"
CONFIG_FILE="$config_file" DEMO="$demo" ZIP_SHA256="$zip_sha256" php -r '
  $file = getenv("CONFIG_FILE");
  $demo = getenv("DEMO");
  $config = is_file($file) ? json_decode(file_get_contents($file), true) : null;
  if (!is_array($config)) $config = [];
  $config = array_merge($config, [
    "api_key" => "duskmere-demo-key",
    "owner_steamid" => "76561190000000001",
    "save_name" => "demo world",
    "install_path" => "$demo/server",
    "persistent_data_path" => "$demo/data",
    "log_file_path" => "$demo/data/Player-server.log",
    "zip_sha256" => getenv("ZIP_SHA256"),
    "sync_quiet_period_seconds" => 5,
  ]);
  file_put_contents($file, json_encode($config, JSON_PRETTY_PRINT | JSON_UNESCAPED_SLASHES) . "\n");
  chmod($file, 0600);
'

# The stand-in saves every 15 s, so the 5-second quiet period passes between saves and automatic uploads show.
demo_env=(env HOME="$demo" XDG_DATA_HOME="$demo/.local/share" DUSKMERE_HOSTED_BASE_URL="$base_url"
  DUSKMERE_STANDIN_SAVE_INTERVAL_MS="${DUSKMERE_STANDIN_SAVE_INTERVAL_MS:-15000}")
echo "Save service:  $base_url (demo key \"duskmere-demo-key\", log $demo/service.log)"
echo "Demo home:     $demo (configuration, launcher log, server, save)"
"${demo_env[@]}" "$ctl" install
echo "Starting the server; Ctrl+C stops it with the final sync, then the save service."
status=0
"${demo_env[@]}" "$ctl" run || status=$?
exit "$status"
