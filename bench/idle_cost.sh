#!/usr/bin/env bash
# Idle cost of the launcher: the CPU time its own threads (save watcher, sync worker, lock heartbeat, log tail,
# process watcher) use while the server runs and nothing changes, as a share of one core.
#   bench/idle_cost.sh [BUILD_DIR] [SECONDS]
# BUILD_DIR defaults to build/plain and must hold the idle_driver benchmark (IDLE_DRIVER=FILE names another);
# SECONDS defaults to 60. The driver hosts the stand-in server against the reference service in a temporary
# home and prints "READY <pid>" once the server's start save is uploaded; the server and php run as its child
# processes, so the driver's own utime + stime (/proc/<pid>/stat) is the launcher's. Goal: well under 1%.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/plain}"
seconds="${2:-60}"
driver="${IDLE_DRIVER:-$build/bench/idle_driver}"
if [ ! -x "$driver" ]; then
  echo "idle driver not found: $driver (build the idle_driver target, or set IDLE_DRIVER)" >&2
  exit 1
fi

# utime + stime of a process in clock ticks; the fields after the command name, which may hold blanks.
cpu_ticks() {
  local stat rest
  stat="$(cat "/proc/$1/stat")"
  rest="${stat##*) }"
  read -r -a fields <<<"$rest"
  # rest starts at field 3 (state): utime is field 14, stime field 15.
  echo $((fields[11] + fields[12]))
}

# Nanoseconds on a CPU summed over the threads alive now (/proc/<pid>/task/*/schedstat): finer than the
# clock ticks, but blind to a thread that ends between two readings.
run_ns() {
  local total=0 tid first
  for tid in "/proc/$1/task/"*; do
    read -r first _ <"$tid/schedstat" 2>/dev/null || continue
    total=$((total + first))
  done
  echo "$total"
}

coproc DRIVER { exec "$driver"; }
driver_pid=$DRIVER_PID
driver_in=${DRIVER[1]}
driver_out=${DRIVER[0]}
trap 'kill "$driver_pid" 2>/dev/null || true' EXIT

ready=""
while read -r -t 120 -u "$driver_out" line; do
  case "$line" in
    READY*) ready="$line"; break ;;
  esac
done
if [ -z "$ready" ]; then
  echo "the driver did not get ready" >&2
  exit 1
fi

ticks_per_second="$(getconf CLK_TCK)"
threads="$(ls "/proc/$driver_pid/task" | wc -l)"
start_ticks="$(cpu_ticks "$driver_pid")"
start_run_ns="$(run_ns "$driver_pid")"
start_ns="$(date +%s%N)"
sleep "$seconds"
end_ticks="$(cpu_ticks "$driver_pid")"
end_run_ns="$(run_ns "$driver_pid")"
end_ns="$(date +%s%N)"

# Closing its input stops the server with the final sync and ends the driver.
exec {driver_in}>&-
wait "$driver_pid" || true
trap - EXIT

used_ticks=$((end_ticks - start_ticks))
awk -v ticks="$used_ticks" -v hz="$ticks_per_second" -v ns="$((end_ns - start_ns))" -v threads="$threads" \
    -v run="$((end_run_ns - start_run_ns))" 'BEGIN {
  cpu = ticks / hz; wall = ns / 1e9;
  printf "idle launcher: %.2f s CPU (utime + stime) over %.1f s wall with %d threads = %.3f%% of one core\n",
         cpu, wall, threads, 100 * cpu / wall
  printf "per-thread run time: %.1f ms = %.4f%% of one core (goal: well under 1%%)\n", run / 1e6, 100 * run / ns
}'
