# posterior's convergence measures (rhat, ess_bulk, ess_tail, ess_mean, the
# standard deviation and mcse_mean) of many traces in one native pass.
#
# `chains` is a list with one matrix per chain, all of the same size: one row
# per trace, one column per draw (integer or double). With `target` (one
# integer per row), row r's trace is the 0/1 indicator of its values equalling
# target[r], read from the integer matrices without building it. The tail ESS
# is computed only when `tail` is TRUE. Returns a rows x 10 double matrix: the
# six measures, then the parts of R-hat (of the draws, of the folded draws)
# and of the tail ESS (the 5% and 95% quantile indicators); a measure that
# cannot be computed is NA, by posterior's rules.
trace_measures <- function(chains, target = NULL, tail = TRUE) {
  if (!is.null(target)) target <- as.integer(target)
  out <- .Call("corvath_trace_measures", chains, target, isTRUE(tail),
               PACKAGE = "corvath")
  colnames(out) <- c("rhat", "ess_bulk", "ess_tail", "ess_mean", "sd", "mcse_mean",
                     "rhat_bulk", "rhat_tail", "ess_q05", "ess_q95")
  out
}

# Items x classes counts (doubles) of a class trace, items x sweeps.
native_class_counts <- function(classes, n_classes) {
  .Call("corvath_class_counts", classes, as.integer(n_classes), PACKAGE = "corvath")
}
