#!/usr/bin/env bash
# Fuzzes each harness with libFuzzer (clang, AddressSanitizer and UBSan) for
# SECONDS seconds (default 60), starting from its seed corpus. New inputs go
# to build-fuzz/corpus/NAME; a crash leaves its input in build-fuzz/ and
# ends the run with a failure.
#   fuzz/run.sh [SECONDS] [HARNESS...]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
shift || true
build="${KORVO_FUZZ_BUILD_DIR:-$here/build-fuzz}"
command -v clang++ >/dev/null || { echo "fuzz/run.sh needs clang (apt-get install clang libclang-rt-dev)" >&2; exit 1; }
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DKORVO_FUZZ=ON -DKORVO_BUILD_GTK=OFF -DKORVO_BUILD_TESTS=OFF "${launcher[@]}" >/dev/null
harnesses=("$@")
if [ ${#harnesses[@]} -eq 0 ]; then
  for d in "$here"/fuzz/corpus/*/; do harnesses+=("$(basename "$d")"); done
fi
cmake --build "$build" -j"${KORVO_JOBS:-$(nproc)}" --target "${harnesses[@]/#/fuzz_}"
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
status=0
for h in "${harnesses[@]}"; do
  mkdir -p "$build/corpus/$h"
  echo "== $h: ${seconds}s"
  (cd "$build" && "$build/fuzz/fuzz_$h" -max_total_time="$seconds" -max_len=300000 -print_final_stats=1 \
      -artifact_prefix="$build/crash-$h-" "$build/corpus/$h" "$here/fuzz/corpus/$h") || status=1
done
exit $status
