#!/usr/bin/env bash
# Runs a representative part of the test suite under valgrind (R -d valgrind):
# the argument conversions and their failures, R's own errors, the result
# list, R's generator and a shortened hostile-argument run (its large-vector
# calls in full). Valgrind's memcheck sees reads of uninitialised memory,
# accesses outside blocks that came from malloc (R's larger vectors, the
# dense matrices) and leaks. R itself is not clean under memcheck, so only
# reports whose stack passes through the package's library count; the run
# fails on any of them, or on any failed test.
#
# Usage: tools/valgrind.sh [FILTER]   (a testthat file filter, a regexp)
set -euo pipefail
cd "$(dirname "$0")/.."
Rscript tools/deps.R
filter="${1:-arguments|r-errors|result-list|rng|hostile}"
R_BIN="$(R RHOME)/bin"
work="build/valgrind"
# The ordinary optimised build, with its debugging symbols, in its own library.
tools/install-copy.sh "$work"
lib="$work/lib"
rm -f "$work"/memcheck.*.log

export CORVATH_HOSTILE_CALLS="${CORVATH_HOSTILE_CALLS:-300}"
status=0
"$R_BIN/R" --vanilla --slave \
  -d "valgrind --leak-check=full --show-leak-kinds=definite,possible --num-callers=40 --log-file=$work/memcheck.%p.log" \
  -f tools/test-installed.R --args "$lib" "$filter" || status=$?

Rscript tools/valgrind-report.R "$work"/memcheck.*.log || status=1
exit "$status"
