#!/usr/bin/env bash
# Upload and download of a large file against a loopback peer: the client's
# throughput and peak memory beside curl moving the same file to the same
# server in the same run.
#   bench/transfer.sh [BUILD_DIR] [SIZE_MIB]   (default: build, 1024)
set -euo pipefail
build=${1:-build}
mib=${2:-1024}
server="$build/bench/korvo-bench-transfer-server"
client="$build/bench/korvo-bench-transfer-client"
[ -x "$server" ] && [ -x "$client" ] || { echo "build the benchmark first: cmake --build $build --target korvo-bench-transfer-client korvo-bench-transfer-server" >&2; exit 1; }
work=$(mktemp -d)
trap 'kill ${spid:-} 2>/dev/null || true; rm -rf "$work"' EXIT
"$server" > "$work/port" &
spid=$!
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
base="http://127.0.0.1:$(cat "$work/port")"
head -c "$((mib * 1024 * 1024))" /dev/urandom > "$work/src.bin"
bytes=$(stat -c %s "$work/src.bin")

# Runs a command; prints wall seconds and peak resident memory in KiB.
measure() {
  /usr/bin/time -f "%e %M" -o "$work/t" "$@" > /dev/null
  cat "$work/t"
}
row() {  # label seconds kib
  awk -v l="$1" -v s="$2" -v k="$3" -v b="$bytes" \
    'BEGIN { printf "%-22s %8.2f s %9.1f MiB/s %9.1f MiB peak RSS\n", l, s, b / 1048576 / s, k / 1024 }'
}
echo "file: $mib MiB, server: $base"
read -r s k < <(measure "$client" upload "$base/upload" "$work/src.bin"); row "korvo upload" "$s" "$k"
read -r s k < <(measure curl -sS -o /dev/null -H "Authorization: Bearer bench" -F "file=@$work/src.bin;type=application/octet-stream" "$base/upload"); row "curl upload" "$s" "$k"
read -r s k < <(measure "$client" download "$base/download?size=$bytes" "$work/down.bin"); row "korvo download" "$s" "$k"
[ "$(stat -c %s "$work/down.bin")" = "$bytes" ] || echo "korvo download: wrong length" >&2
rm -f "$work/down.bin"
read -r s k < <(measure curl -sS -o "$work/down.bin" -H "Authorization: Bearer bench" "$base/download?size=$bytes"); row "curl download" "$s" "$k"
