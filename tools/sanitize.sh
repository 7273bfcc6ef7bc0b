#!/usr/bin/env bash
# Builds the package with special compiler flags into a library of its own
# (build/sanitize-MODE/lib) and runs the test suite, or the files FILTER
# selects, against that build.
#
# Usage: tools/sanitize.sh [asan|ubsan|fma] [FILTER]
#   asan (the default): AddressSanitizer and UndefinedBehaviorSanitizer; any
#         report ends the R process with an error, so the run fails.
#   ubsan: UndefinedBehaviorSanitizer alone.
#   fma:  fused multiply-add allowed everywhere (-mfma -ffp-contract=fast, as
#         compilers for ARM do by default); FILTER defaults to "reference",
#         the tests that compare results bit for bit with the plain R model.
#
# The flags go in a file named by R_MAKEVARS_USER, never in src/Makevars, so
# R CMD check of the package sees none of them.
#
# R itself is an ordinary build, so the ASan runtime must be loaded first
# (LD_PRELOAD) and its leak checker stays off: it would report R's own
# allocations. Leaks are looked for by the tests and tools/valgrind.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
Rscript tools/deps.R

mode="${1:-asan}"
filter="${2:-}"
case "$mode" in
  asan) sanitizers="address,undefined" ;;
  ubsan) sanitizers="undefined" ;;
  fma)
    filter="${filter:-reference}"
    if ! grep -qw fma /proc/cpuinfo 2>/dev/null; then
      echo "this CPU has no FMA instructions: the FMA build cannot run here" >&2
      exit 77
    fi
    ;;
  *) echo "usage: $0 [asan|ubsan|fma] [FILTER]" >&2; exit 2 ;;
esac

work="build/sanitize-$mode"
rm -rf "$work"
mkdir -p "$work"
if [ "$mode" = fma ]; then
  flags="-g -O2 -mfma -ffp-contract=fast"
  ldflags=""
else
  # -fno-sanitize-recover makes every UBSan finding fatal;
  # -fno-omit-frame-pointer gives whole stack traces.
  flags="-g -O1 -fno-omit-frame-pointer -fsanitize=$sanitizers -fno-sanitize-recover=all"
  ldflags="-fsanitize=$sanitizers"
fi
# The flags go to every C and C++ standard R may pick.
cat > "$work/Makevars" <<MAKEVARS
CFLAGS = $flags
CXXFLAGS = $flags
CXX11FLAGS = $flags
CXX14FLAGS = $flags
CXX17FLAGS = $flags
CXX20FLAGS = $flags
LDFLAGS = $ldflags
MAKEVARS

# The load test of R CMD INSTALL is skipped: without the preloaded runtime an
# ASan library cannot load.
R_MAKEVARS_USER="$PWD/$work/Makevars" tools/install-copy.sh "$work" --no-test-load
lib="$work/lib"

# The flags must really be in the library that was installed.
so="$lib/corvath/libs/corvath.so"
case "$mode" in
  asan) ldd "$so" | grep -q libasan || { echo "$so is not built with ASan" >&2; exit 1; } ;;
  ubsan) ldd "$so" | grep -q libubsan || { echo "$so is not built with UBSan" >&2; exit 1; } ;;
  fma) grep -q -- "-mfma -ffp-contract=fast" "$work/install.log" ||
         { echo "$so is not built with the FMA flags" >&2; exit 1; } ;;
esac

export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
if [ "$mode" = asan ]; then
  LD_PRELOAD="$(gcc -print-file-name=libasan.so)"
  [ -f "$LD_PRELOAD" ] || { echo "gcc's libasan.so is not installed" >&2; exit 1; }
  export LD_PRELOAD
  export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:allocator_may_return_null=1"
fi
exec "$(R RHOME)/bin/Rscript" tools/test-installed.R "$lib" ${filter:+"$filter"}
