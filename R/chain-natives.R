# R wrappers of the run path's native entries: the model, a chain's start and
# its sweeps, and the probe of another process. Nothing else calls .Call()
# for the run path.

native_model <- function(links, priors) {
  .Call("corvath_model", links, priors, PACKAGE = "corvath")
}
native_chain_start <- function(model, rng, init) {
  .Call("corvath_chain_start", model, rng, init, PACKAGE = "corvath")
}
# `counts_in_place = TRUE` lets the native code add to `counts` itself, which
# is only right for a matrix that nothing else refers to: one that an earlier
# call of the same round returned.
native_chain_sweeps <- function(model, state, nsweeps, burnin, thin, keep_classes,
                                keep_weights, counts, counts_in_place = FALSE) {
  .Call("corvath_chain_sweeps", model, state, as.double(nsweeps), as.double(burnin),
        as.double(thin), keep_classes, keep_weights, counts, counts_in_place,
        PACKAGE = "corvath")
}

# TRUE when process `pid` exists, FALSE when it does not, NA when that cannot
# be told.
native_process_state <- function(pid) {
  .Call("corvath_process_state", as.integer(pid), PACKAGE = "corvath")
}
