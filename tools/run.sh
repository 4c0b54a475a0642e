#!/usr/bin/env bash
# Starts the stand-in backend and the application (or the headless host without a display).
set -euo pipefail
build="${1:-build}"; port="${2:-5212}"
backend="$build/backend/kelvro-backend"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT INT TERM
if [ -x "$backend" ]; then
  code="${KELVRO_SMS_CODE:-123456}"
  # KELVRO_MODELS=FILE: the stand-in answers with the models configured there.
  models=()
  if [ -n "${KELVRO_MODELS:-}" ]; then models=(--models "$KELVRO_MODELS"); fi
  # The stand-in prints its ready line once it listens; one that refuses its options or its
  # models file ends first, with its message on standard error: then nothing else starts.
  ready=$(mktemp)
  "$backend" --port "$port" --sms-code "$code" --state "$build/backend-state.json" "${models[@]}" >"$ready" &
  pid=$!
  pids+=("$pid")
  until grep -q '^KELVRO_BACKEND ' "$ready"; do
    if ! kill -0 "$pid" 2>/dev/null; then
      status=0
      wait "$pid" || status=$?
      [ "$status" -ne 0 ] || status=1
      rm -f "$ready"
      echo "the stand-in backend did not start (exit $status): see its message above" >&2
      exit "$status"
    fi
    sleep 0.1
  done
  rm -f "$ready"
  echo "stand-in backend on http://127.0.0.1:$port (SMS code $code)${KELVRO_MODELS:+, models from $KELVRO_MODELS}"
fi
# Without a Python runtime the application shows its download page after sign-in, which
# installs the runtime that the stand-in backend serves.
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  "$build/src/kelvro"
else
  echo "No display: starting the headless host; open the address below in a browser."
  # The headless host ends when its standard input closes: keep it open for its whole life.
  tail -f /dev/null | "$build/src/kelvro-headless" &
  pids+=($!)
  wait
fi
