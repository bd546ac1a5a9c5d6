#!/usr/bin/env bash
# Upload and download of a large file against a loopback peer: the client's
# throughput and peak memory beside curl moving the same file to the same
# server in the same run. The client makes a download durable (fsync) before
# it replaces the target; "curl download + fsync" shows what that costs.
#   bench/transfer.sh [BUILD_DIR] [SIZE_MIB ...]   (default: build, 64 1024)
set -euo pipefail
build=${1:-build}
shift || true
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(64 1024)
server="$build/bench/korvo-bench-transfer-server"
client="$build/bench/korvo-bench-transfer-client"
[ -x "$server" ] && [ -x "$client" ] || { echo "build the benchmark first: cmake --build $build --target korvo-bench-transfer-client korvo-bench-transfer-server" >&2; exit 1; }
work=$(mktemp -d)
trap 'kill ${spid:-} 2>/dev/null || true; rm -rf "$work"' EXIT
"$server" > "$work/port" &
spid=$!
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
base="http://127.0.0.1:$(cat "$work/port")"
: > "$work/lines"

# Runs a command; prints wall seconds and peak resident memory in KiB.
measure() {
  /usr/bin/time -f "%e %M" -o "$work/t" "$@" > /dev/null
  cat "$work/t"
}
declare -A secs kib
run() {  # key label command...
  local key=$1 label=$2
  shift 2
  read -r s k < <(measure "$@")
  secs[$key]=$s kib[$key]=$k
  awk -v l="$label" -v s="$s" -v k="$k" -v b="$bytes" \
    'BEGIN { printf "  %-26s %8.2f s %9.1f MiB/s %9.1f MiB peak RSS\n", l, s, b / 1048576 / s, k / 1024 }'
}
line() {  # name key floor-key
  awk -v n="$1" -v s="${secs[$2]}" -v f="${secs[$3]}" -v b="$bytes" \
    'BEGIN { v = b / 1048576 / s; w = b / 1048576 / f; printf "%s %.1f MiB/s %.1f %.2f\n", n, v, w, v / w }' >> "$work/lines"
}
echo "server: $base"
for mib in "${sizes[@]}"; do
  head -c "$((mib * 1024 * 1024))" /dev/urandom > "$work/src.bin"
  bytes=$(stat -c %s "$work/src.bin")
  echo "file: $mib MiB"
  run up "korvo upload" "$client" upload "$base/upload" "$work/src.bin"
  run curlup "curl upload" curl -sS -o /dev/null -H "Authorization: Bearer bench" -F "file=@$work/src.bin;type=application/octet-stream" "$base/upload"
  run down "korvo download" "$client" download "$base/download?size=$bytes" "$work/down.bin"
  [ "$(stat -c %s "$work/down.bin")" = "$bytes" ] || echo "korvo download: wrong length" >&2
  rm -f "$work/down.bin"
  run curldown "curl download" curl -sS -o "$work/down.bin" -H "Authorization: Bearer bench" "$base/download?size=$bytes"
  rm -f "$work/down.bin"
  run curlsync "curl download + fsync" sh -c 'curl -sS -o "$1" -H "Authorization: Bearer bench" "$2" && sync "$1"' sh "$work/down.bin" "$base/download?size=$bytes"
  rm -f "$work/down.bin" "$work/src.bin"
  line "transfer.upload_${mib}mib" up curlup
  line "transfer.download_${mib}mib" down curldown
  line "transfer.download_durable_${mib}mib" down curlsync
done
# One line per figure, for comparing runs: name value unit floor ratio.
echo
cat "$work/lines"
