# Records, from the R entries of an installed build, the values the core's
# C++ test (tests/core) compares against: a few sweeps of chains through
# corvath_model(), corvath_chain_start() and corvath_chain_sweeps(), each
# from the stream of chain 1 of a seed. (The stream itself is tested against
# the generators' published outputs, tests/core/test_xoshiro256.cpp.) Writes
# tests/core/fixtures.h; run it again only when a change of the values is
# meant (a new sampler, not a refactoring).
#
# Usage: Rscript tools/core-fixtures.R LIBRARY
args <- commandArgs(trailingOnly = TRUE)
if (length(args) != 1 || !dir.exists(args[1])) {
  stop("usage: Rscript tools/core-fixtures.R LIBRARY", call. = FALSE)
}
.libPaths(c(normalizePath(args[1]), .libPaths()))
invisible(loadNamespace("corvath"))

hex <- function(x) paste(sprintf("%a", x), collapse = ", ")
ints <- function(x) paste(sprintf("%d", as.integer(x)), collapse = ", ")
lines <- character()
emit <- function(...) lines <<- c(lines, paste0(...))

emit("// Recorded by tools/core-fixtures.R from the R entries; do not edit.")
emit("#ifndef CORVATH_TESTS_CORE_FIXTURES_H")
emit("#define CORVATH_TESTS_CORE_FIXTURES_H")
emit("")
emit("#include <cstdint>")
emit("")
emit("namespace fixtures {")
# Inputs every binary fraction of which is exact, so C++ forms the same.
link_value <- function(k) ((k * 7) %% 23) / 8
prior_value <- function(k) 1 + ((k * 5) %% 11) / 4
sweep_case <- function(name, J, I, nsweeps, seed_value) {
  links <- matrix(link_value(0:(J * J - 1)), J)
  priors <- matrix(prior_value(0:(J * I - 1)), J)
  rng <- corvath:::chain_streams(seed_value, 1L)[[1L]]
  model <- .Call("corvath_model", links, priors, PACKAGE = "corvath")
  start <- .Call("corvath_chain_start", model, rng, NULL, PACKAGE = "corvath")
  out <- .Call("corvath_chain_sweeps", model, start, as.double(nsweeps), 0, 1, TRUE,
               TRUE, NULL, FALSE, PACKAGE = "corvath")
  emit("")
  emit("// links[k] = (7k mod 23) / 8 (J x J), priors[k] = 1 + (5k mod 11) / 4 (J x I);")
  emit("// chain 1 of seed ", seed_value, ", ", nsweeps, " sweeps, all kept.")
  emit("struct ", name, " {")
  emit("  static constexpr int J = ", J, ", I = ", I, ", nsweeps = ", nsweeps, ";")
  emit("  static constexpr std::int32_t rng[8] = {", ints(rng), "};")
  emit("  static constexpr int start[I] = {", ints(start$class), "};")
  emit("  static constexpr int classes[I * nsweeps] = {", ints(out$classes), "};")
  emit("  static constexpr double weights[I * nsweeps] = {", hex(out$weights), "};")
  emit("  static constexpr double support[J] = {", hex(out$state$support), "};")
  emit("  static constexpr int order[I] = {", ints(out$state$order), "};")
  emit("  static constexpr std::int32_t end_rng[8] = {", ints(out$state$rng), "};")
  emit("};")
}
sweep_case("FewClasses", 3L, 7L, 4L, 11L)
sweep_case("ManyClasses", 18L, 6L, 3L, 12L)
emit("")
emit("}  // namespace fixtures")
emit("")
emit("#endif")
writeLines(lines, file.path("tests", "core", "fixtures.h"))
