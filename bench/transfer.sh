#!/usr/bin/env bash
# Upload and download of a large file against a loopback peer: the client's
# throughput and peak memory beside curl moving the same file to the same
# server in the same run. The client makes a download durable (fsync) before
# it replaces the target; "curl download + fsync" shows what that costs.
# Each step runs ROUNDS times (default 3), client and curl taking turns at
# going first, with the page cache written back (sync) before every step; the
# figures are the medians. Wall times are read to the microsecond. The
# upload figures are bounded by the server's parsing of the multipart form
# (cpp-httplib), for the client and curl alike.
#   bench/transfer.sh [BUILD_DIR] [SIZE_MIB ...]   (default: build, 64 1024)
set -euo pipefail
build=${1:-build}
shift || true
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(64 1024)
rounds=${ROUNDS:-3}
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

# Runs a command after writing back what earlier steps left dirty; prints wall
# seconds (to the microsecond: a 64 MiB step takes a fraction of a second)
# and peak resident memory in KiB.
measure() {
  sync
  local t0 t1
  t0=$EPOCHREALTIME
  /usr/bin/time -f "%M" -o "$work/t" "$@" > /dev/null
  t1=$EPOCHREALTIME
  awk -v a="$t0" -v b="$t1" -v k="$(cat "$work/t")" 'BEGIN { printf "%.4f %s\n", b - a, k }'
}
declare -A secs kib
step() {  # key command...: one round of one step
  local key=$1
  shift
  read -r s k < <(measure "$@")
  secs[$key]+="$s " kib[$key]+="$k "
  rm -f "$work/down.bin"
}
median() { tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
show() {  # key label
  local s k
  s=$(median <<< "${secs[$1]}") k=$(median <<< "${kib[$1]}")
  awk -v l="$2" -v s="$s" -v k="$k" -v b="$bytes" -v all="${secs[$1]}" \
    'BEGIN { printf "  %-26s %8.3f s %9.1f MiB/s %9.1f MiB peak RSS   (rounds: %s s)\n", l, s, b / 1048576 / s, k / 1024, all }'
}
line() {  # name key floor-key
  local s f
  s=$(median <<< "${secs[$2]}") f=$(median <<< "${secs[$3]}")
  awk -v n="$1" -v s="$s" -v f="$f" -v b="$bytes" \
    'BEGIN { v = b / 1048576 / s; w = b / 1048576 / f; printf "%s %.1f MiB/s %.1f %.2f\n", n, v, w, v / w }' >> "$work/lines"
}
upload() {  # who
  case $1 in
    korvo) step up "$client" upload "$base/upload" "$work/src.bin" ;;
    curl) step curlup curl -sS -o /dev/null -H "Authorization: Bearer bench" -H "Expect:" \
            -F "file=@$work/src.bin;type=application/octet-stream" "$base/upload" ;;
  esac
}
download() {  # who
  case $1 in
    korvo)
      step down sh -c '"$1" download "$2" "$3" && [ "$(stat -c %s "$3")" = "$4" ] || echo "korvo download: wrong length" >&2' \
        sh "$client" "$base/download?size=$bytes" "$work/down.bin" "$bytes" ;;
    curl)
      step curldown curl -sS -o "$work/down.bin" -H "Authorization: Bearer bench" "$base/download?size=$bytes"
      step curlsync sh -c 'curl -sS -o "$1" -H "Authorization: Bearer bench" "$2" && sync "$1"' sh "$work/down.bin" \
        "$base/download?size=$bytes" ;;
  esac
}
echo "server: $base; $rounds rounds per step, medians"
for mib in "${sizes[@]}"; do
  secs=() kib=()
  head -c "$((mib * 1024 * 1024))" /dev/urandom > "$work/src.bin"
  bytes=$(stat -c %s "$work/src.bin")
  echo "file: $mib MiB"
  for ((r = 0; r < rounds; r++)); do
    if ((r % 2 == 0)); then order=(korvo curl); else order=(curl korvo); fi
    for who in "${order[@]}"; do upload "$who"; done
    for who in "${order[@]}"; do download "$who"; done
  done
  rm -f "$work/src.bin"
  show up "korvo upload"
  show curlup "curl upload"
  echo "  (both uploads are multipart forms that the server parses and throws away: the"
  echo "   server's parsing bounds both figures, so a ratio near 1 says little more than"
  echo "   that the client is not the slower end)"
  show down "korvo download"
  show curldown "curl download"
  show curlsync "curl download + fsync"
  line "transfer.upload_${mib}mib" up curlup
  line "transfer.download_${mib}mib" down curldown
  line "transfer.download_durable_${mib}mib" down curlsync
done
# One line per figure, for comparing runs: name value unit floor ratio.
echo
cat "$work/lines"
