#!/usr/bin/env bash
# Hashing throughput of the launcher against `openssl dgst -sha256` and `sha256sum` over the same files:
# a folder of 1,000 files of 256 KiB and one 1 GiB file. Each tool runs three times; the best time counts.
# Usage: bench/hash_bench.sh [work folder]   (needs about 1.3 GiB of free space there)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
work="${1:-$(mktemp -d)}"
"$root/scripts/build.sh" plain >/dev/null
tool="$root/build/plain/bench/hash_bench"

mkdir -p "$work/folder"
if [ ! -f "$work/big.bin" ]; then
  head -c $((1024 * 1024 * 1024)) /dev/urandom > "$work/big.bin"
  for i in $(seq 1 1000); do head -c 262144 /dev/urandom > "$work/folder/file$i.sav"; done
fi
sync

best() {  # best wall time in seconds of three runs of the command
  local best_time=""
  for _ in 1 2 3; do
    local start end took
    start=$(date +%s.%N); "$@" >/dev/null; end=$(date +%s.%N)
    took=$(echo "$end - $start" | bc -l)
    if [ -z "$best_time" ] || [ "$(echo "$took < $best_time" | bc -l)" = 1 ]; then best_time=$took; fi
  done
  echo "$best_time"
}

for target in folder big.bin; do
  path="$work/$target"
  if [ -d "$path" ]; then files=("$path"/*); else files=("$path"); fi
  mib=$(du -sm --apparent-size "$path" | cut -f1)
  ours=$(best "$tool" "$path")
  openssl_time=$(best openssl dgst -sha256 "${files[@]}")
  sha256sum_time=$(best sha256sum "${files[@]}")
  rss=$("$tool" "$path" | sed 's/.*peak_rss_kib=//')
  printf '%-8s %6s MiB  launcher %7.1f MiB/s (peak RSS %s KiB)  openssl %7.1f MiB/s  sha256sum %7.1f MiB/s  launcher/openssl %.2f\n' \
    "$target" "$mib" "$(echo "$mib / $ours" | bc -l)" "$rss" "$(echo "$mib / $openssl_time" | bc -l)" \
    "$(echo "$mib / $sha256sum_time" | bc -l)" "$(echo "$openssl_time / $ours" | bc -l)"
done
[ -z "${1:-}" ] && rm -rf "$work"
exit 0
