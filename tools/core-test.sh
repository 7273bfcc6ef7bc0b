#!/usr/bin/env bash
# The C++ test of the R-free sampler core, with a plain g++ and no R at all:
#   1. every header in src/core/*/ compiles on its own (-fsyntax-only, at
#      gnu++17 and at gnu++14), one test case per header;
#   2. tests/core/test_*.cpp, built into one program with tests/core/main.cpp,
#      and run. A new test file is picked up as it is; it registers its cases
#      with CORE_TEST (tests/core/check.h).
# Prints "N passed, N failed, N skipped" and, when CORVATH_TEST_COUNTS names a
# file, appends the three numbers to it. Exit status non-zero on any failure.
# Usage: tools/core-test.sh [FILTER]   (FILTER: part of a case's name)
set -uo pipefail
cd "$(dirname "$0")/.."
CXX="${CXX:-g++}"
CXXFLAGS="${CORE_CXXFLAGS:--std=gnu++17 -O2 -Wall -Wextra -Werror}"
out="build/core-test"
mkdir -p "$out"
passed=0 failed=0 skipped=0
filter="${1:-}"

# Each header alone, also at the standard R 4.2 builds the package with.
for header in src/core/*/*.h; do
  name="header_$(basename "$header" .h)"
  [ -z "$filter" ] || [[ "$name" == *"$filter"* ]] || continue
  if $CXX $CXXFLAGS -Isrc -fsyntax-only -x c++ "$header" &&
      $CXX $CXXFLAGS -std=gnu++14 -Isrc -fsyntax-only -x c++ "$header"; then
    echo "ok       $name"
    passed=$((passed + 1))
  else
    echo "FAILED   $name"
    failed=$((failed + 1))
  fi
done

# shellcheck disable=SC2086
if $CXX $CXXFLAGS -Isrc -Itests/core -o "$out/core-test" tests/core/main.cpp \
    tests/core/test_*.cpp; then
  "$out/core-test" $filter | tee "$out/output.txt"
  line="$(grep -E '^[0-9]+ passed, [0-9]+ failed, [0-9]+ skipped$' "$out/output.txt" | tail -n 1)"
  if [ -n "$line" ]; then
    read -r p _ f _ s _ <<<"$line"
    passed=$((passed + p)) failed=$((failed + f)) skipped=$((skipped + s))
  else
    failed=$((failed + 1))  # the program did not run to its end
  fi
else
  echo "FAILED   the core's tests do not compile"
  failed=$((failed + 1))
fi

echo "core: $passed passed, $failed failed, $skipped skipped"
if [ -n "${CORVATH_TEST_COUNTS:-}" ]; then
  echo "$passed $failed $skipped" >>"$CORVATH_TEST_COUNTS"
fi
[ "$failed" -eq 0 ]
