#!/usr/bin/env bash
# After a red `make test`: the lines of each failed test that say what failed, at the very end
# of the log, where a reader of a long CI log looks first. Reads CTest's logs of the last run.
#   tools/ci_failures.sh BUILD_DIR
set -uo pipefail
dir="${1:-build}/Testing/Temporary"
[ -f "$dir/LastTestsFailed.log" ] || exit 0
echo
echo "==== What failed (from $dir/LastTest.log) ===="
while IFS=: read -r _ name; do
  echo "== $name"
  # The test's own output: between its "Test: NAME" header and the end-of-output mark.
  awk -v name="$name" '
    $0 ~ "^[0-9]+/[0-9]+ Test: " && $3 == name { on = 1; next }
    on && /^<end of output>/ { exit }
    on' "$dir/LastTest.log" |
    # Without colour codes, and without the lines of passed tests, whose names may say "timeout".
    sed -E 's/\x1b\[[0-9;]*m//g' | grep -v -E '^\s*(✓|↓)' |
    grep -E -A3 '^ +[0-9]+\) |^ *FAIL |^ *× |Error:|Failure|FAILED|[Tt]imed? ?out|Expected|Received|✘|AssertionError|Exception' |
    grep -v -E '^\s*(at |❯ |--$)' | cut -c1-300 | head -n 24
done < "$dir/LastTestsFailed.log" | head -n 70
