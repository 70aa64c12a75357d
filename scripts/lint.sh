#!/usr/bin/env bash
# Style and static checks: every C++ file against .clang-format, and clang-tidy
# (.clang-tidy) on the C++ files changed since LINT_BASE (default: the previous commit)
# and in the working tree; the test folders with a changed file compiled as one unit.
# Needs the compile database of a configured build (BUILD_DIR, default build/). Exit 0
# when clean.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
base=${LINT_BASE:-HEAD~1}

mapfile -t sources < <(git ls-files '*.cpp' '*.h')
if ! clang-format --dry-run --Werror "${sources[@]}"; then
  echo "lint: files above differ from .clang-format; run: git ls-files '*.cpp' '*.h' | xargs clang-format -i" >&2
  exit 1
fi

git rev-parse -q --verify "$base^{commit}" >/dev/null || base=$(git hash-object -t tree /dev/null)
mapfile -t changed < <({ git diff --name-only "$base" -- '*.cpp' '*.h'; git ls-files --others --exclude-standard -- '*.cpp' '*.h'; } | sort -u)
# The files of each test folder compiled as one unit: a name two of them declare at file
# scope would break some unity batch (cmake/TestFolder.cmake).
scripts/unity-check.py "$build/compile_commands.json" "${changed[@]}"
units=()
for f in "${changed[@]}"; do
  [ -f "$f" ] || continue
  case $f in
    *.cpp) units+=("$f") ;;
    *.h) [ -f "${f%.h}.cpp" ] && units+=("${f%.h}.cpp") ;;
  esac
done
# clang-tidy gets a database of its own: one entry per source file, also for the files a
# unity build compiles together (each is checked on its own, with its unity file's
# command, so a file that leans on another's includes is noticed), and without GCC's
# precompiled headers, which clang-tidy cannot read (every file includes what it uses).
db=$(mktemp -d)
trap 'rm -rf "$db"' EXIT
scripts/lint-database.py "$build/compile_commands.json" >"$db/compile_commands.json"
# Only what the host build compiles is in the database (the target-only runtime is not).
checked=()
for u in $(printf '%s\n' "${units[@]}" | sort -u); do
  grep -q "\"file\": \"$PWD/$u\"" "$db/compile_commands.json" && checked+=("$u")
done
[ ${#checked[@]} -eq 0 ] && { echo "lint: formatting clean; no changed C++ unit for clang-tidy"; exit 0; }
echo "lint: clang-tidy on ${#checked[@]} changed unit(s)"
printf '%s\n' "${checked[@]}" | xargs -P "$(nproc)" -n 4 clang-tidy -p "$db" --quiet --extra-arg=-Wno-unknown-warning-option 2>/dev/null
