#!/usr/bin/env bash
# Builds the source package and runs R CMD check --as-cran on it, in
# build/check, offline: the checks that need the network (CRAN's servers, a
# time server) are switched off. The heavy tests (hostile, soak, interrupt)
# run too, unless NOT_CRAN=false is set, as on CRAN. Fails on any ERROR or
# WARNING or failed test. The output ends with the check's Status line.
# When CORVATH_TEST_COUNTS names a file, the test counts (passed, failed,
# skipped) are appended to it, as tools/test-installed.R does.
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
export NOT_CRAN="${NOT_CRAN:-true}"
# With a vignette, --as-cran checks the size of the PDFs in inst/doc with
# qpdf, and warns when qpdf is missing even where there is no PDF to check.
# The vignette is HTML, so without qpdf a stand-in that does nothing is named.
if [ -z "${R_QPDF:-}" ] && ! command -v qpdf >/dev/null; then
  if ls "$top"/inst/doc/*.pdf >/dev/null 2>&1; then
    echo "qpdf is needed to check the PDFs in inst/doc" >&2
    exit 1
  fi
  export R_QPDF=true
fi
status=0
"$R_BIN/R" CMD check --as-cran --no-manual "$tarball" >check.log 2>&1 || status=$?

# The last count line of the tests' output; a check that ran no tests to the
# end counts as one failed test.
counts="$(cat corvath.Rcheck/tests/testthat.Rout* 2>/dev/null |
  grep -E '^[0-9]+ passed, [0-9]+ failed, [0-9]+ skipped$' | tail -n 1 || true)"
[ -n "$counts" ] || counts="0 passed, 1 failed, 0 skipped"
if [ -n "${CORVATH_TEST_COUNTS:-}" ]; then
  echo "$counts" | sed -E 's/([0-9]+) passed, ([0-9]+) failed, ([0-9]+) skipped/\1 \2 \3/' \
    >>"$CORVATH_TEST_COUNTS"
fi
echo "Tests under R CMD check: $counts"
# The log up to its Status line (what follows only points to 00check.log).
if grep -q "^Status:" check.log; then sed -n '1,/^Status:/p' check.log; else cat check.log; fi
if grep -qE "^Status: .*(ERROR|WARNING)" check.log || [ "$status" -ne 0 ] ||
  ! echo "$counts" | grep -q " 0 failed"; then
  echo "R CMD check found an ERROR, a WARNING or a failed test" >&2
  exit 1
fi
