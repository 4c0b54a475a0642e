#!/usr/bin/env bash
# Start-up as the user sees it: from starting the program until its window is mapped on the
# display, and until that window first shows its content (more than one colour), timed from
# outside by build/tests/bench/first_paint_probe, the same way for every program. Needs a
# display without a window manager; run under plain xvfb-run.
#   xvfb-run -a tools/startup_bench.sh build/src/kelvro [runs]
# The bare reference: the same script with build/tests/bench/startup_baseline (a bare WebKitGTK
# window). A fresh HOME each run.
set -euo pipefail
bin="${1:-build/src/kelvro}"; runs="${2:-10}"
probe="${KELVRO_FIRST_PAINT_PROBE:-$(dirname "$0")/../build/tests/bench/first_paint_probe}"
mapped=(); painted=()
for i in $(seq "$runs"); do
  home=$(mktemp -d)
  read -r _ m _ p < <(HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
    "$probe" "$bin" 2> "$home/err") || { cat "$home/err" >&2; exit 1; }
  mapped+=("$m"); painted+=("$p")
  rm -rf "$home" 2>/dev/null || true  # the web processes may still be ending
done
summary() {
  local sorted=($(printf '%s\n' "$@" | sort -n))
  echo "median ${sorted[$((runs / 2))]} ms, min ${sorted[0]} ms, max ${sorted[$((runs - 1))]} ms"
}
echo "start-up over $runs runs: window mapped $(summary "${mapped[@]}"); first painted $(summary "${painted[@]}")"
