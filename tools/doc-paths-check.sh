#!/bin/sh
# Checks that every repository path written in backticks in the given documents (default:
# docs/turn.md) exists, so a file moved or renamed cannot leave the text pointing nowhere.
# A path is a backticked word with a "/" that does not start with "/" (those are URL paths);
# a trailing "/" names a folder. Prints each missing path and fails when there is one.
cd "$(dirname "$0")/.." || exit 1
[ $# -gt 0 ] || set -- docs/turn.md
missing=0
for doc in "$@"; do
  if [ ! -f "$doc" ]; then
    echo "$doc: no such document" >&2
    missing=1
    continue
  fi
  for p in $(grep -o '`[^` ]*/[^` ]*`' "$doc" | tr -d '`' | grep -v '^/' | sort -u); do
    if [ ! -e "$p" ]; then
      echo "$doc: $p does not exist" >&2
      missing=1
    fi
  done
done
[ "$missing" -eq 0 ] && echo "doc paths: every path in $* exists"
exit "$missing"
