#!/usr/bin/env bash
# Installs the front end's packages (npm ci) when package.json or package-lock.json changed
# since the last complete install into web/node_modules, and does nothing otherwise.
#   tools/npm-install.sh <web folder>
# The mark of an install (the two files' hash) is written into node_modules after npm ci has
# finished: npm ci deletes node_modules first, so a run stopped halfway leaves no mark and the
# next run installs again instead of building on a half-filled folder.
# npm ci takes a package already in npm's cache from there without asking the registry about it
# again (package-lock.json pins each by its hash); only missing ones are downloaded.
set -euo pipefail
cd "$1"
mark=node_modules/.kelvro-installed
want=$(cat package.json package-lock.json | sha256sum | cut -d' ' -f1)
if [ -f "$mark" ] && [ "$(cat "$mark")" = "$want" ]; then exit 0; fi
PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --prefer-offline --no-audit --no-fund --loglevel=error
printf '%s\n' "$want" > "$mark"
