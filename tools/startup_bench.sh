#!/usr/bin/env bash
# Start-up time to the first frame: from starting `kelvro` until the page asks to show the
# window (it does so on its first animation frame). Needs a display; run under xvfb-run.
#   xvfb-run -a tools/startup_bench.sh build/src/kelvro [runs]
# The bare reference: the same script with build/tests/bench/startup_baseline.
set -euo pipefail
bin="${1:-build/src/kelvro}"; runs="${2:-10}"
times=()
for i in $(seq "$runs"); do
  home=$(mktemp -d)
  start=$(date +%s%N)
  HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" "$bin" 2> "$home/err" &
  pid=$!
  until grep -q "\[window\] show requested" "$home/err" 2>/dev/null; do sleep 0.005; done
  end=$(date +%s%N)
  kill "$pid"; wait "$pid" 2>/dev/null || true
  times+=($(( (end - start) / 1000000 )))
  rm -rf "$home"
done
sorted=($(printf '%s\n' "${times[@]}" | sort -n))
echo "start-up to first frame over $runs runs: median ${sorted[$((runs / 2))]} ms, min ${sorted[0]} ms, max ${sorted[$((runs - 1))]} ms"
