#!/usr/bin/env bash
# Builds the package with AddressSanitizer and UndefinedBehaviorSanitizer into
# a library of its own (build/sanitize-asan/lib, or build/sanitize-ubsan/lib)
# and runs the whole test suite, or the files FILTER selects, against that
# build. Any sanitizer report ends the R process with an error, so the run
# fails; it passes only when every test passes with no report.
#
# Usage: tools/sanitize.sh [asan|ubsan] [FILTER]
#   asan (the default) includes UBSan; FILTER is a testthat file filter.
#
# R itself is an ordinary build, so the ASan runtime must be loaded first
# (LD_PRELOAD) and its leak checker stays off: it would report R's own
# allocations. Leaks are looked for by tools/valgrind.sh instead.
set -euo pipefail
cd "$(dirname "$0")/.."
Rscript tools/deps.R

mode="${1:-asan}"
case "$mode" in
  asan) sanitizers="address,undefined" ;;
  ubsan) sanitizers="undefined" ;;
  *) echo "usage: $0 [asan|ubsan]" >&2; exit 2 ;;
esac

R_BIN="$(R RHOME)/bin"
work="build/sanitize-$mode"
lib="$work/lib"
rm -rf "$work"
mkdir -p "$lib"

# -fno-sanitize-recover makes every UBSan finding fatal; -fno-omit-frame-pointer
# gives whole stack traces. The flags go to every C and C++ standard R may pick.
flags="-g -O1 -fno-omit-frame-pointer -fsanitize=$sanitizers -fno-sanitize-recover=all"
cat > "$work/Makevars" <<MAKEVARS
CFLAGS = $flags
CXXFLAGS = $flags
CXX11FLAGS = $flags
CXX14FLAGS = $flags
CXX17FLAGS = $flags
CXX20FLAGS = $flags
LDFLAGS = -fsanitize=$sanitizers
MAKEVARS

# Built from a copy of the sources, so that the objects of this build never
# mix with those of the ordinary build in src/. The load test of R CMD INSTALL
# is skipped: without the preloaded runtime an ASan library cannot load.
mkdir -p "$work/pkg"
tar --exclude=./build --exclude=./.git --exclude='./src/*.o' --exclude='./src/*.so' \
  -cf - . | tar -xf - -C "$work/pkg"
R_MAKEVARS_USER="$PWD/$work/Makevars" \
  "$R_BIN/R" CMD INSTALL --preclean --no-multiarch --no-test-load -l "$lib" "$work/pkg" \
  >"$work/install.log" 2>&1 || {
  cat "$work/install.log" >&2
  echo "the sanitized build failed" >&2
  exit 1
}
# The sanitizer must really be in the library that was installed.
so="$lib/corvath/libs/corvath.so"
if [ "$mode" = asan ]; then
  ldd "$so" | grep -q libasan || { echo "$so is not built with ASan" >&2; exit 1; }
else
  ldd "$so" | grep -q libubsan || { echo "$so is not built with UBSan" >&2; exit 1; }
fi

export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
if [ "$mode" = asan ]; then
  LD_PRELOAD="$(gcc -print-file-name=libasan.so)"
  [ -f "$LD_PRELOAD" ] || { echo "gcc's libasan.so is not installed" >&2; exit 1; }
  export LD_PRELOAD
  export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:allocator_may_return_null=1"
fi
exec "$R_BIN/Rscript" tools/run-tests.R "$lib" ${2:+"$2"}
