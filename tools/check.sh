#!/usr/bin/env bash
# Builds the source package and runs R CMD check --as-cran on it, in
# build/check. Fails on any ERROR or WARNING; NOTEs are listed at the end.
# The checks that need the network (CRAN's servers, a time server) are
# switched off, so it runs offline.
set -euo pipefail
cd "$(dirname "$0")/.."
Rscript tools/deps.R
R_BIN="$(R RHOME)/bin"
top="$PWD"
work="build/check"
rm -rf "$work"
mkdir -p "$work"
cd "$work"
"$R_BIN/R" CMD build --no-manual "$top" >build.log 2>&1 || { cat build.log >&2; exit 1; }
tarball="$(ls corvath_*.tar.gz)"
export _R_CHECK_CRAN_INCOMING_REMOTE_=false
export _R_CHECK_FORCE_SUGGESTS_=false
export _R_CHECK_FUTURE_FILE_TIMESTAMPS_=false
status=0
"$R_BIN/R" CMD check --as-cran --no-manual "$tarball" >check.log 2>&1 || status=$?
cat check.log
if grep -qE "^Status: .*(ERROR|WARNING)" check.log || [ "$status" -ne 0 ]; then
  echo "R CMD check found an ERROR or a WARNING" >&2
  exit 1
fi
