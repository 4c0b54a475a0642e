#!/bin/sh
# Checks that the project's own C++ files are laid out as .clang-format says; prints what
# differs and fails when anything does. tools/format.sh fixes it.
cd "$(dirname "$0")/.." || exit 1
if tools/cxx-files.sh | xargs -r -P "$(nproc)" -n 20 clang-format --dry-run -Werror --style=file; then
  echo "clang-format: every file is laid out as .clang-format says"
else
  echo "clang-format: files differ from .clang-format; run tools/format.sh" >&2
  exit 1
fi
