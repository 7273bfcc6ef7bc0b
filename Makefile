# Reliability and test commands. Each build goes into a library of its own
# under build/, never into the site library.
#
#   make test        the test suite against a fresh build (build/lib)
#   make sanitize    the whole suite under AddressSanitizer + UBSan
#   make ubsan       the whole suite under UndefinedBehaviorSanitizer alone
#   make valgrind    a representative part of the suite under valgrind memcheck
#   make gctorture   every path of the library under gctorture(TRUE)
#   make check       R CMD check --as-cran on a built source package
#   make reliability all of sanitize, valgrind, gctorture and check

R ?= R
RSCRIPT ?= Rscript

.PHONY: all install test sanitize ubsan valgrind gctorture check reliability clean

all: test

install:
	mkdir -p build/lib
	$(R) CMD INSTALL --preclean --no-multiarch -l build/lib .

test:
	$(RSCRIPT) tools/test.R

sanitize:
	tools/sanitize.sh asan

ubsan:
	tools/sanitize.sh ubsan

valgrind:
	tools/valgrind.sh

gctorture:
	$(RSCRIPT) tools/gctorture.R

check:
	tools/check.sh

reliability: sanitize valgrind gctorture check

clean:
	rm -rf build
