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
# adds to a copy.
native_chain_sweeps <- function(model, state, nsweeps, burnin, thin, keep_classes,
                                keep_weights, counts, counts_in_place = FALSE) {
  .Call("corvath_chain_sweeps", model, state, as.double(nsweeps), as.double(burnin),
        as.double(thin), keep_classes, keep_weights, counts, counts_in_place,
        PACKAGE = "corvath")
}
# The same sweeps with their kept sweeps counted from zero: into a J x I
# matrix (`size` is c(J, I)) made in the call itself, which nothing else
# refers to, so that it is filled in place rather than copied.
native_chain_sweeps_counted <- function(model, state, nsweeps, burnin, thin,
                                        keep_classes, keep_weights, size) {
  .Call("corvath_chain_sweeps", model, state, as.double(nsweeps), as.double(burnin),
        as.double(thin), keep_classes, keep_weights,
        matrix(0L, size[[1L]], size[[2L]]), TRUE, PACKAGE = "corvath")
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
