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
lib="$work/lib"
rm -rf "$work"
mkdir -p "$lib"
# The ordinary optimised build, with its debugging symbols, in its own library.
mkdir -p "$work/pkg"
tar --exclude=./build --exclude=./.git --exclude='./src/*.o' --exclude='./src/*.so' \
  -cf - . | tar -xf - -C "$work/pkg"
"$R_BIN/R" CMD INSTALL --preclean --no-multiarch -l "$lib" "$work/pkg" >"$work/install.log" 2>&1 || {
  cat "$work/install.log" >&2
  exit 1
}

export CORVATH_HOSTILE_CALLS="${CORVATH_HOSTILE_CALLS:-300}"
status=0
"$R_BIN/R" --vanilla --slave \
  -d "valgrind --leak-check=full --show-leak-kinds=definite,possible --num-callers=40 --log-file=$work/memcheck.%p.log" \
  -f tools/run-tests.R --args "$lib" "$filter" || status=$?

Rscript tools/valgrind-report.R "$work"/memcheck.*.log || status=1
exit "$status"
