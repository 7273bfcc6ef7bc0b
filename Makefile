# Reliability and test commands. Each build goes into a library of its own
# under build/, never into the site library.
#
#   make install     a copy of the sources installed into build/install/lib
#   make core-test   the C++ test of the sampler core, plain g++, no R
#   make test        the test suite against a fresh build (build/lib)
#   make sanitize    the whole suite under AddressSanitizer + UBSan
#   make ubsan       the whole suite under UndefinedBehaviorSanitizer alone
#   make fma         the agreement tests against a build with fused multiply-add
#   make valgrind    a representative part of the suite under valgrind memcheck
#   make gctorture   every path of the library under gctorture(TRUE)
#   make check       R CMD check --as-cran on a built source package
#   make reliability all of sanitize, fma, valgrind, gctorture and check

RSCRIPT ?= Rscript

.PHONY: all install core-test test sanitize ubsan fma valgrind gctorture check reliability clean

all: test

install:
	tools/install-copy.sh build/install

core-test:
	tools/core-test.sh

test:
	$(RSCRIPT) tools/test.R

sanitize:
	tools/sanitize.sh asan

ubsan:
	tools/sanitize.sh ubsan

fma:
	tools/sanitize.sh fma

valgrind:
	tools/valgrind.sh

gctorture:
	$(RSCRIPT) tools/gctorture.R

check:
	tools/check.sh

reliability: sanitize fma valgrind gctorture check

clean:
	rm -rf build
