#!/usr/bin/env bash
# The sync road's instructions per small file beside its libcurl floor's, as
# valgrind's callgrind counts them: the same count for the same build and
# inputs however busy the machine is. Each pass runs under callgrind over
# two folders of different sizes (default 1,000 and 3,000 files of 1 KiB,
# into a store that keeps nothing); the difference over the difference in
# files is what one more file costs, the program's start and the pass's set-up
# left out.
#   bench/sync_instructions.sh [SMALLER LARGER]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${KORVO_BUILD_DIR:-$here/build}"
small="${1:-1000}" large="${2:-3000}"
command -v valgrind >/dev/null || { echo "sync_instructions: valgrind is needed (apt-get install valgrind)" >&2; exit 1; }
[ -x "$here/tools/node_modules/.bin/s3rver" ] || "$here/scripts/deps.sh"
[ -d "$build" ] || cmake -S "$here" -B "$build"
cmake --build "$build" -j"${KORVO_JOBS:-4}" --target bench_sync >/dev/null
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
for n in "$small" "$large"; do
  mkdir -p "$out/$n"
  KORVO_BENCH_PASS_WRAPPER="valgrind --tool=callgrind --callgrind-out-file=$out/$n/pass.%p" \
    taskset -c "${KORVO_BENCH_CPUS:-2,3}" "$build/bench/bench_sync" --only fast --files "$n" --rounds 1 >/dev/null 2>&1
done
# The client's pass runs first, then the floor's: their files in that order.
total() { ls -tr "$out/$1"/pass.* | sed -n "$2p" | xargs grep -h '^totals:' | awk '{print $2}'; }
per_file() { echo $(( ($(total "$large" "$1") - $(total "$small" "$1")) / (large - small) )); }
client="$(per_file 1)" floor="$(per_file 2)"
echo "sync.small_instructions_per_file_fast_store $client instr $floor $(awk -v c="$client" -v f="$floor" 'BEGIN{printf "%.2f", c/f}')"
