#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build.
#   fuzz/run.sh <build dir> corpus      each target over its committed seeds
#                                       and reproducers only (what CI runs)
#   fuzz/run.sh <build dir> <seconds>   each target for that long, growing a
#                                       scratch corpus under the build dir
# Fails on the first target that reports a finding; its input is left in
# <build dir>/fuzz/findings/<target>/.
set -euo pipefail
build="$1"
mode="$2"
here="$(cd "$(dirname "$0")" && pwd)"
targets=(request_info sse_codec usage_extractor turn_meter json_walker json_string json_edits
         protector stream_restorer conversation_fields settings_file control_routes redact_endpoint
         certificate model_bundle)
# Memory and time per input a parser may take on inputs this small.
limits=(-rss_limit_mb=2048 -timeout=10 -max_len=16384 "-dict=$here/velmora.dict")
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

for t in "${targets[@]}"; do
  program="$build/fuzz/fuzz_$t"
  findings="$build/fuzz/findings/$t"
  mkdir -p "$findings"
  seeds=("$here/corpus/$t")
  [ -d "$here/regressions/$t" ] && seeds+=("$here/regressions/$t")
  if [ "$mode" = corpus ]; then
    "$program" "${limits[@]}" -runs=0 "-artifact_prefix=$findings/" "${seeds[@]}" 2>"$findings/log" ||
      { tail -40 "$findings/log"; echo "fuzz_$t failed on its corpus" >&2; exit 1; }
    echo "fuzz_$t: $(find "${seeds[@]}" -type f | wc -l) inputs pass"
  else
    work="$build/fuzz/work/$t"
    mkdir -p "$work"
    "$program" "${limits[@]}" "-max_total_time=$mode" -print_final_stats=1 "-artifact_prefix=$findings/" \
      "$work" "${seeds[@]}" 2>"$findings/log" ||
      { tail -60 "$findings/log"; echo "fuzz_$t found a fault; input in $findings/" >&2; exit 1; }
    echo "fuzz_$t: $(grep -E '^#[0-9]+ +DONE' "$findings/log" | tail -1)"
  fi
done
