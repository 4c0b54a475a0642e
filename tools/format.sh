#!/bin/sh
# Lays out the project's own C++ files with clang-format and .clang-format, in place.
#   tools/format.sh            every file
#   tools/format.sh FILE...    only these
set -e
cd "$(dirname "$0")/.."
if [ "$#" -gt 0 ]; then
  clang-format -i --style=file "$@"
else
  tools/cxx-files.sh | xargs -r -P "$(nproc)" -n 20 clang-format -i --style=file
fi
