#!/bin/sh
# The project's own C and C++ files (tracked by git), one per line, from the repository root.
cd "$(dirname "$0")/.." || exit 1
git ls-files -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp' ':!:web/**' ':!:**/node_modules/**'
