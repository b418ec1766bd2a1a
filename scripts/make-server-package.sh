#!/usr/bin/env bash
# Builds the server package Duskmere_Server.zip from the stand-in server, the way the hosted service offers it:
#   scripts/make-server-package.sh [plain|asan|tsan] [--exe FILE] [--out-dir DIR] [--base-url URL]
# The ZIP (made with bsdtar) holds DuskmereServer.exe in its root with its execute bits. Beside it go
# Duskmere_Server.zip.sha256 and the install manifest Duskmere_Server.install.json ({"zip_sha256", "zip_url"}),
# whose zip_url is the base URL (default $DUSKMERE_HOSTED_BASE_URL, else http://127.0.0.1:8787) followed by
# "/Duskmere_Server.zip". Default output: service/public, which the reference service serves. The SHA-256 (lower-case
# hex) is the only thing printed on standard output, so a caller can capture it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

kind="plain"
exe=""
out_dir="$root/service/public"
base_url="${DUSKMERE_HOSTED_BASE_URL:-http://127.0.0.1:8787}"
while [ $# -gt 0 ]; do
  case "$1" in
    plain|asan|tsan) kind="$1" ;;
    --exe) exe="${2:?--exe needs a file}"; shift ;;
    --out-dir) out_dir="${2:?--out-dir needs a folder}"; shift ;;
    --base-url) base_url="${2:?--base-url needs a URL}"; shift ;;
    -h|--help) sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
  shift
done
base_url="${base_url%/}"
case "$base_url" in
  *'"'*|*'\'*) echo "the base URL must not hold a double quote or a backslash" >&2; exit 2 ;;
esac

if [ -z "$exe" ]; then
  build_dir="$root/build/$kind"
  exe="$build_dir/tools/stand-in-server/DuskmereServer.exe"
  if [ ! -x "$exe" ]; then
    if [ ! -f "$build_dir/build.ninja" ]; then
      echo "no build in $build_dir: run scripts/build.sh $kind first" >&2
      exit 1
    fi
    cmake --build "$build_dir" --target DuskmereServer >&2
  fi
fi
if [ ! -f "$exe" ]; then
  echo "stand-in server not found: $exe" >&2
  exit 1
fi

mkdir -p "$out_dir"
work="$(mktemp -d "$out_dir/.package.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# Execute bits travel in the ZIP's Unix attributes; bsdtar restores them on extraction.
mkdir "$work/staging"
install -m 0755 "$exe" "$work/staging/DuskmereServer.exe"
bsdtar --format zip -cf "$work/Duskmere_Server.zip" -C "$work/staging" DuskmereServer.exe

hash="$(sha256sum "$work/Duskmere_Server.zip" | cut -d' ' -f1)"
printf '%s  Duskmere_Server.zip\n' "$hash" >"$work/Duskmere_Server.zip.sha256"
# Keys in ascending order and an indentation of 2, as the launcher writes its own JSON files.
printf '{\n  "zip_sha256": "%s",\n  "zip_url": "%s"\n}\n' "$hash" "$base_url/Duskmere_Server.zip" \
  >"$work/Duskmere_Server.install.json"

# Each file appears whole: renamed into place from the same folder.
mv -f "$work/Duskmere_Server.zip" "$out_dir/Duskmere_Server.zip"
mv -f "$work/Duskmere_Server.zip.sha256" "$out_dir/Duskmere_Server.zip.sha256"
mv -f "$work/Duskmere_Server.install.json" "$out_dir/Duskmere_Server.install.json"
echo "wrote $out_dir/Duskmere_Server.zip, .zip.sha256 and Duskmere_Server.install.json" >&2
echo "$hash"
