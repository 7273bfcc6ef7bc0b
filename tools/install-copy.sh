#!/usr/bin/env bash
# Copies the package sources into WORK/pkg and installs that copy into the
# private library WORK/lib, logging to WORK/install.log. Building from a copy
# keeps the objects of special builds (sanitizers, FMA, valgrind) apart from
# those of the ordinary in-tree build. Compiler flags can be given in a file
# named by R_MAKEVARS_USER; further arguments go to R CMD INSTALL.
#
# Usage: tools/install-copy.sh WORK [R CMD INSTALL options...]
set -euo pipefail
cd "$(dirname "$0")/.."
work="${1:?usage: tools/install-copy.sh WORK [R CMD INSTALL options...]}"
shift
rm -rf "$work/pkg" "$work/lib"
mkdir -p "$work/pkg" "$work/lib"
tar --exclude=./build --exclude=./.git --exclude='./src/*.o' --exclude='./src/*.so' \
  --exclude='./*.Rcheck' -cf - . | tar -xf - -C "$work/pkg"
"$(R RHOME)/bin/R" CMD INSTALL --preclean --no-multiarch "$@" -l "$work/lib" "$work/pkg" \
  >"$work/install.log" 2>&1 || {
  cat "$work/install.log" >&2
  echo "installing the package into $work/lib failed" >&2
  exit 1
}
