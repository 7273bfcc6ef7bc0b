# The builds of the visit's kernels (plain C++, SSE2, AVX2, AVX-512) that this machine
# runs, and a way to run code on one of them: the tests that compare the
# library with the plain R model run once on each, since every build must give
# the same bits.
kernel_build_names <- c("plain", "sse2", "avx2", "avx512")

kernel_builds <- function() {
  builds <- vapply(seq_along(kernel_build_names) - 1L, function(cap) {
    .Call("corvath_kernels", cap, PACKAGE = "corvath")
  }, "")
  unique(builds)
}

with_kernels <- function(build, code) {
  .Call("corvath_kernels", match(build, kernel_build_names) - 1L, PACKAGE = "corvath")
  on.exit(.Call("corvath_kernels", length(kernel_build_names) - 1L, PACKAGE = "corvath"))
  force(code)
}
