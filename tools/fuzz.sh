#!/usr/bin/env bash
# Runs the libFuzzer targets built in BUILD_DIR, each for SECONDS, one after the other.
#   tools/fuzz.sh BUILD_DIR SECONDS TARGET...
# Each target keeps its corpus (seeded from tests/fuzz/seeds/<target>) and its crash inputs in
# BUILD_DIR/fuzz/<target>/; the summary lists executions and this run's crash inputs per target.
# FUZZ_NICE (default 10) lowers the priority; extra libFuzzer flags go in FUZZ_ARGS.
set -u
build=$1 seconds=$2
shift 2
root=$(cd "$(dirname "$0")/.." && pwd)
status=0
summary=()

max_len() {
  case $1 in
    fuzz_ipc_frame) echo 65536 ;;
    fuzz_sidecar_line) echo 60000 ;;
    fuzz_lsp_frame) echo 16384 ;;
    fuzz_zip_entry_name) echo 4096 ;;
    fuzz_upstream_stream) echo 16384 ;;
    fuzz_kept_body) echo 8192 ;;
    *) echo 4096 ;;
  esac
}

for t in "$@"; do
  bin=$(find "$build" -type f -name "$t" -perm -u+x | head -n 1)
  if [ -z "$bin" ]; then
    echo "fuzz: $t not built in $build" >&2
    status=1
    continue
  fi
  dir=$build/fuzz/$t
  mkdir -p "$dir/corpus" "$dir/crashes"
  seeds=$root/tests/fuzz/seeds/$t
  [ -d "$seeds" ] || seeds=
  log=$dir/run.log
  : >"$dir/started"  # crash inputs newer than this are this run's
  echo "fuzz: $t for ${seconds}s (log $log)"
  # shellcheck disable=SC2086
  nice -n "${FUZZ_NICE:-10}" "$bin" -max_total_time="$seconds" -max_len="$(max_len "$t")" -timeout=20 \
    -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$dir/crashes/" ${FUZZ_ARGS:-} \
    "$dir/corpus" $seeds >"$log" 2>&1
  rc=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  crashes=$(find "$dir/crashes" -type f -newer "$dir/started" | wc -l)
  corpus=$(find "$dir/corpus" -type f | wc -l)
  summary+=("$t: ${seconds}s, ${execs:-?} executions, corpus $corpus, crash inputs $crashes (exit $rc)")
  if [ "$rc" -ne 0 ] || [ "$crashes" -ne 0 ]; then
    status=1
    grep -m 5 -E "ERROR: |SUMMARY: |runtime error" "$log" >&2
  fi
done

echo "fuzz summary:"
printf '  %s\n' "${summary[@]}"
exit $status
