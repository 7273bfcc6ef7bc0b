# Conversions to coda's objects: corvath_mcmc() for any run, and the methods
# of coda's generics as.mcmc() and as.mcmc.list() for a "corvath_fit". All of
# them read the run through its view (fit-view.R).

#' Convert traces to coda's mcmc objects
#'
#' Turns the class and weight traces of one run into a [coda::mcmc()] object,
#' or those of several chains into a [coda::mcmc.list()], so that coda's
#' diagnostics such as `effectiveSize()`, `gelman.diag()` or `traceplot()` can
#' be used.
#'
#' Each variable is one trace: `class[i]` is the class number of item `i`
#' (its number from 1) and `weight[i]` the weight of the class drawn for it,
#' sweep by sweep, and, for a [corvath_run()] result, `size[c]` the number of
#' items in class `c`, named as coda and JAGS name indexed nodes and as the
#' posterior methods ([corvath_fit_draws]) name them. For a result of
#' [corvath_run()] one object is made per chain; `corvath_mcmc(fit)` is then
#' the same as `coda::as.mcmc()` (one chain) or `coda::as.mcmc.list()`
#' (several). Class numbers mean the same in every chain: the classes are
#' told apart by their links and priors, so their labels do not switch (see
#' the Convergence section of [summary()][summary.corvath_fit]), and
#' diagnostics that compare chains can read them.
#'
#' @param fit A result of [corvath_run()], the list returned by [corvath()],
#'   or an unnamed list of such lists (one per chain) with the same number of
#'   items and sweeps.
#' @param which Which traces to include: `"class"` (from `class_table`, or the
#'   class traces of a [corvath_run()] result), `"weight"` (from
#'   `prob_table`, or the weight traces) or both, and for a [corvath_run()]
#'   result also `"size"` (its class-size traces). `"prob"` is taken for
#'   `"weight"`, with a warning, for one more release.
#' @inheritParams corvath_class_frequencies
#'
#' @return For a single chain, a `coda::mcmc` object with one row per kept
#'   sweep and one column per item and trace, whose `start` is the first kept
#'   sweep and whose `thin` is the step between kept sweeps. For several
#'   chains, a `coda::mcmc.list` with one such object per chain.
#'
#' @section Errors:
#' Besides the errors of [corvath_class_frequencies()], an error of class
#' `"corvath_input_error"` is raised when the coda package is not installed,
#' when `which` names other traces, and when the chains of a list differ in
#' their number of items or sweeps. See [corvath_conditions].
#'
#' @examples
#' data("corvath_example", package = "corvath")
#' ex <- corvath_example
#' fit <- corvath(ex$items, ex$classes, 200, ex$links, ex$priors)
#' if (requireNamespace("coda", quietly = TRUE)) {
#'   m <- corvath_mcmc(fit, burnin = 50, items = 1:3, which = "weight")
#'   summary(m)
#'   coda::effectiveSize(m)
#' }
#' @md
#' @export
corvath_mcmc <- function(fit, burnin = 0, thin = 1, items = NULL, chains = NULL,
                         which = c("class", "weight")) {
  need_coda("corvath_mcmc()")
  if (missing(fit)) missing_fit()
  # A corvath_run() result has class sizes too: fit_mcmc() checks its choice.
  if (inherits(fit, "corvath_fit")) {
    out <- fit_mcmc(fit, burnin, thin, items, chains, which, NULL)
    return(if (length(out) == 1L) out[[1L]] else coda::mcmc.list(out))
  }
  which <- check_which(which)
  if (is_chain_list(fit)) {
    fit <- fit[check_chains(chains, length(fit))]
    out <- lapply(fit, function(one) {
      view_mcmc(run_view(one, burnin, thin, items, weights = "weight" %in% which),
                which)[[1L]]
    })
    sizes <- vapply(out, function(m) paste(dim(m), collapse = "x"), "")
    if (length(unique(sizes)) > 1L) {
      refuse_input("fit", "All runs in `fit` must have the same number of items and sweeps.")
    }
    return(coda::mcmc.list(out))
  }
  out <- view_mcmc(run_view(fit, burnin, thin, items, chains, weights = "weight" %in% which),
                   which)
  if (length(out) == 1L) out[[1L]] else coda::mcmc.list(out)
}

# A list of results (one per chain), as opposed to a single result.
is_chain_list <- function(x) {
  is.list(x) && !inherits(x, "corvath_fit") && length(x) > 0L &&
    !"class_table" %in% names(x) &&
    all(vapply(x, function(el) is.list(el) && "class_table" %in% names(el),
               logical(1)))
}

# One coda::mcmc object per chain of a view, with the variables of
# view_draws(): class[i], size[c], weight[i].
view_mcmc <- function(view, which, classes = NULL) {
  draws <- view_draws(view, which, classes)
  lapply(seq_along(draws), function(k) {
    sweeps <- view$chains[[k]]$sweeps
    step <- view$step %||% if (length(sweeps) > 1L) sweeps[2L] - sweeps[1L] else 1
    coda::mcmc(draws[[k]], start = sweeps[1L], thin = step)
  })
}

# The mcmc objects of a corvath_run() result, chains chosen as for
# posterior's draws (failed and shorter chains left out with a warning).
fit_mcmc <- function(fit, burnin, thin, items, chains, which, classes) {
  validate_corvath_fit(fit, "x")
  which <- check_which(which, c("class", "size", "weight"))
  ids <- draw_chain_ids(fit, chains)
  view_mcmc(run_view(fit, burnin, thin, items, ids, weights = "weight" %in% which),
            which, classes)
}

need_coda <- function(what) {
  if (!requireNamespace("coda", quietly = TRUE)) {
    refuse_input("fit", what, " needs the coda package: install.packages(\"coda\").")
  }
}

#' Traces of a corvath_run() result as coda objects
#'
#' Methods for coda's generics: `as.mcmc()` gives the kept traces of a
#' one-chain result (or of one chosen chain) as a `coda::mcmc` object,
#' `as.mcmc.list()` those of every chain (that did not fail) as a
#' `coda::mcmc.list`. Columns are named `class[i]` and `weight[i]` by item
#' number and `size[c]` by class number, as coda and JAGS name indexed nodes
#' and as the posterior methods ([corvath_fit_draws]) name them; `start` and
#' `thin` are those of the kept sweeps. Chains that failed, or kept fewer
#' sweeps than the others, are left out with a warning of class
#' `"corvath_chains_left_out"`. The methods are registered when coda
#' is loaded; coda is not needed otherwise.
#'
#' @param x A result of [corvath_run()].
#' @inheritParams corvath_mcmc
#' @param classes (integer) Class numbers (from 1) for the `size[c]`
#'   variables; `NULL` for all classes.
#' @param ... Unused.
#' @return A `coda::mcmc` or `coda::mcmc.list` object.
#' @examples
#' if (requireNamespace("coda", quietly = TRUE)) {
#'   data("corvath_example", package = "corvath")
#'   ex <- corvath_example
#'   fit <- corvath_run(ex$links, ex$priors, nsweeps = 300, burnin = 100,
#'                      chains = 2, seed = 1)
#'   m <- coda::as.mcmc.list(fit, items = 1:3, which = "weight")
#'   coda::gelman.diag(m)
#' }
#' @name corvath_fit_coda
#' @aliases as.mcmc.corvath_fit as.mcmc.list.corvath_fit
#' @md
NULL

#' @rdname corvath_fit_coda
#' @exportS3Method coda::as.mcmc
as.mcmc.corvath_fit <- function(x, burnin = 0, thin = 1, items = NULL,
                                chains = NULL, which = c("class", "weight"),
                                classes = NULL, ...) {
  need_coda("as.mcmc()")
  out <- fit_mcmc(x, burnin, thin, items, chains, which, classes)
  if (length(out) > 1L) {
    refuse_input("x", "`x` holds ", length(out), " chains: use coda::as.mcmc.list(), ",
                 "or choose one with `chains`.")
  }
  out[[1L]]
}

#' @rdname corvath_fit_coda
#' @exportS3Method coda::as.mcmc.list
as.mcmc.list.corvath_fit <- function(x, burnin = 0, thin = 1, items = NULL,
                                     chains = NULL, which = c("class", "weight"),
                                     classes = NULL, ...) {
  need_coda("as.mcmc.list()")
  coda::mcmc.list(fit_mcmc(x, burnin, thin, items, chains, which, classes))
}
