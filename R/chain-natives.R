# R wrappers of the run path's native entries: the model, a chain's start and
# its sweeps, the probe of another process, the inputs' hash and that of a
# state, and checkpoint files and their locks. The chains' streams
# (chain_streams(), run.R) and the scan of an input matrix (matrix_scan(),
# input-checks.R) call their natives where they are defined.

native_model <- function(links, priors) {
  .Call("corvath_model", links, priors, PACKAGE = "corvath")
}
native_chain_start <- function(model, rng, init) {
  .Call("corvath_chain_start", model, rng, init, PACKAGE = "corvath")
}
# `counts_in_place = TRUE` lets the native code add to `counts` itself, which
# it does only when R knows of no other reference to the matrix; otherwise
# (and a matrix passed through an R function is referred to from there) it
# adds to a copy. `counts` may also be a tally (see native_tally()), whose
# counts are added to in place the same way, or replaced by the copy; the
# result's counts are then NULL. Given a record `into` (an environment), the
# kept sweeps are written straight into its traces from column `at` + 1 on,
# in place unless anything else refers to a trace (then into a copy bound in
# its place), and the result's traces are NULL.
native_chain_sweeps <- function(model, state, nsweeps, burnin, thin, keep_classes,
                                keep_weights, counts, counts_in_place = FALSE,
                                into = NULL, at = 0) {
  if (is.null(into)) {
    return(.Call("corvath_chain_sweeps", model, state, as.double(nsweeps),
                 as.double(burnin), as.double(thin), keep_classes, keep_weights, counts,
                 counts_in_place, PACKAGE = "corvath"))
  }
  .Call("corvath_chain_sweeps_into", model, state, as.double(nsweeps), as.double(burnin),
        as.double(thin), keep_classes, keep_weights, counts, counts_in_place, into,
        as.double(at), PACKAGE = "corvath")
}
# A tally of zero counts (`size` is c(J, I)): an environment whose `counts`
# native_chain_sweeps() adds to when given the tally in place of counts, in
# place while nothing else refers to the matrix (see run_chain() in
# src/r_chains.cpp). The counts are made natively and bound in the tally
# only.
native_tally <- function(size) {
  tally <- new.env(parent = emptyenv())
  .Call("corvath_tally", tally, as.integer(size[[1L]]), as.integer(size[[2L]]),
        PACKAGE = "corvath")
}
# Adds `add` to `tally$counts` (any environment holding counts): TRUE when
# done, FALSE with the tally as it was where R's `+` is needed.
native_add_to_tally <- function(tally, add) {
  .Call("corvath_add_to_tally", tally, add, PACKAGE = "corvath")
}
# Binds to `name` in environment `where` a `type` ("integer" or "double")
# rows x cols matrix whose cells the caller writes before anything reads them,
# R's one reference to it.
native_bind_unset_matrix <- function(where, name, type, rows, cols) {
  invisible(.Call("corvath_bind_unset_matrix", where, name, type, as.integer(rows),
                  as.integer(cols), PACKAGE = "corvath"))
}
# Writes matrix `block` into the columns `at` + 1, ... of the matrix bound to
# `name` in `where`: in place unless anything else refers to it.
native_write_columns <- function(where, name, at, block) {
  invisible(.Call("corvath_write_columns", where, name, as.double(at), block,
                  PACKAGE = "corvath"))
}

# TRUE when process `pid` exists, FALSE when it does not, NA when that cannot
# be told.
native_process_state <- function(pid) {
  .Call("corvath_process_state", as.integer(pid), PACKAGE = "corvath")
}

# The identity of the inputs: XXH3 hashes of the dimensions of links and
# priors and of the bytes of their doubles (names do not count), as
# c(dimensions =, links =, priors =) in hex. Any changed cell, swapped item or
# changed shape changes the hash of the part it is in.
inputs_hash <- function(links, priors) {
  .Call("corvath_inputs_hash", links, priors, PACKAGE = "corvath")
}

# XXH3 of the bytes of a double vector, 16 hex digits (as inputs_hash() hashes
# a matrix's values).
native_hash_doubles <- function(values) {
  .Call("corvath_hash_doubles", values, PACKAGE = "corvath")
}

# The parts ("dimensions", "links", "priors") in which two hashes differ.
inputs_differences <- function(a, b) {
  parts <- c("dimensions", "links", "priors")
  if (!is.character(a) || !is.character(b) || !identical(names(a), parts) ||
      !identical(names(b), parts)) {
    return(parts)
  }
  parts[a != b]
}

native_checkpoint_read <- function(file, version) {
  .Call("corvath_checkpoint_read", file, version, PACKAGE = "corvath")
}
native_checkpoint_write <- function(payload, file, version) {
  .Call("corvath_checkpoint_write", payload, file, version, PACKAGE = "corvath")
}
native_checkpoint_lock <- function(lock_file) {
  .Call("corvath_checkpoint_lock", lock_file, PACKAGE = "corvath")
}
native_checkpoint_lock_holds <- function(lock) {
  .Call("corvath_checkpoint_lock_holds", lock, PACKAGE = "corvath")
}
native_checkpoint_unlock <- function(lock) {
  .Call("corvath_checkpoint_unlock", lock, PACKAGE = "corvath")
}

native_trace_view <- function(trace, cols) {
  .Call("corvath_trace_view", trace, cols, PACKAGE = "corvath")
}
native_release_trace_views <- function(x) {
  invisible(.Call("corvath_release_trace_views", x, PACKAGE = "corvath"))
}
