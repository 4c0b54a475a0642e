#!/usr/bin/env bash
# Builds the front end (web/dist) when any of its inputs changed since the last build.
#   tools/build-web.sh <web folder> <stamp file>
set -euo pipefail
web="$1"; stamp="$2"; origin="${3:-}"
cd "$web"
if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
# A different backend origin is a different build.
if [ -f "$stamp" ] && [ "$(cat "$stamp")" != "$origin" ]; then rm -f "$stamp"; fi
if [ -f "$stamp" ] && [ -d dist ] && [ -z "$(find . -path ./node_modules -prune -o -path ./dist -prune -o -path ./e2e -prune -o -type f -newer "$stamp" -print -quit)" ]; then
  exit 0
fi
npm run --silent build
printf '%s' "$origin" > "$stamp"
