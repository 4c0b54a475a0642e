#!/usr/bin/env bash
# Memory of a window with every process it started (the web engine's web and network processes
# included), together, a few seconds after the page asked to show the window: the sum of their
# proportional set sizes (Pss of /proc/PID/smaps_rollup: a page they share counts once, split
# between them), and the sum of their resident sizes (Rss: a shared page counts in each). Needs a
# display; run under xvfb-run.
#   xvfb-run -a tools/window_memory_bench.sh build/src/kelvro [runs] [seconds after the show]
# The bare reference: the same script with build/tests/bench/startup_baseline.
set -euo pipefail
bin="${1:-build/src/kelvro}"; runs="${2:-5}"; settle="${3:-5}"

# The process and every process below it.
tree() {
  echo "$1"
  local child
  for child in $(pgrep -P "$1" || true); do tree "$child"; done
}

totals=(); resident=()
for i in $(seq "$runs"); do
  home=$(mktemp -d)
  HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" "$bin" 2> "$home/err" &
  pid=$!
  until grep -q "\[window\] show requested" "$home/err" 2>/dev/null; do sleep 0.005; done
  sleep "$settle"
  kb=0; rss=0; count=0
  for p in $(tree "$pid"); do
    read -r p_pss p_rss < <(awk '/^Pss:/ {pss = $2} /^Rss:/ {rss = $2} END {print pss + 0, rss + 0}' \
      "/proc/$p/smaps_rollup" 2>/dev/null || echo 0 0)
    kb=$((kb + p_pss)); rss=$((rss + p_rss)); count=$((count + 1))
  done
  kill "$pid"; wait "$pid" 2>/dev/null || true
  totals+=("$kb"); resident+=("$rss")
  echo "run $i: Pss $((kb / 1024)) MiB, Rss $((rss / 1024)) MiB in $count processes"
  rm -rf "$home"
done
sorted=($(printf '%s\n' "${totals[@]}" | sort -n))
by_rss=($(printf '%s\n' "${resident[@]}" | sort -n))
echo "memory of the window's processes over $runs runs: Pss median $((sorted[runs / 2] / 1024)) MiB" \
  "(min $((sorted[0] / 1024)), max $((sorted[runs - 1] / 1024))), Rss median $((by_rss[runs / 2] / 1024)) MiB"
