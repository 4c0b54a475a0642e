#!/usr/bin/env bash
# Builds the front end (web/dist) when any of its inputs changed since the last build, and
# writes the stamp file only then (the embedding of web/dist waits on the stamp).
#   tools/build-web.sh <web folder> <stamp file> [backend origin]
set -euo pipefail
web="$1"; stamp="$2"; origin="${3:-}"
"$(dirname "$0")/npm-install.sh" "$web"
cd "$web"
# A different backend origin is a different build.
if [ -f "$stamp" ] && [ "$(cat "$stamp")" != "$origin" ]; then rm -f "$stamp"; fi
if [ -f "$stamp" ] && [ -d dist ] && [ -z "$(find . -path ./node_modules -prune -o -path ./dist -prune -o -path ./e2e -prune -o -name '*.tsbuildinfo' -prune -o -type f -newer "$stamp" -print -quit)" ]; then
  exit 0
fi
npm run --silent build
printf '%s' "$origin" > "$stamp"
