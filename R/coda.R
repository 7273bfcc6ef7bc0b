# Conversions to coda's objects: as_mcmc() for any run, and the methods of
# coda's generics as.mcmc() and as.mcmc.list() for a "corvath_fit".

#' Convert traces to coda's mcmc objects
#'
#' Turns the class and weight traces of one run into a [coda::mcmc()] object,
#' or those of several runs (chains) into a [coda::mcmc.list()], so that coda's
#' diagnostics such as `effectiveSize()`, `gelman.diag()` or `traceplot()` can
#' be used.
#'
#' Each variable is one item's trace: `class[i]` is the class number of item
#' `i` (from 1) and `prob[i]` the weight of the class drawn for it, sweep by
#' sweep. For a result of [corvath_run()] the columns are named
#' `class[<item>]` and `weight[<item>]` by item name (or number), as coda and
#' JAGS name indexed nodes, and one object per chain is made; `as_mcmc(fit)`
#' is then the same as `coda::as.mcmc()` (one chain) or
#' `coda::as.mcmc.list()` (several). The class numbers are labels: a run may settle on any permutation of
#' them, so diagnostics that compare chains are more meaningful on the weights
#' or on summaries that do not depend on labels, such as [co_assignment()].
#'
#' @param fit A result of [corvath_run()], the list returned by [corvath()],
#'   or an unnamed list of such lists (one per chain) with the same number of
#'   items and sweeps.
#' @param which Which traces to include: `"class"` (from `class_table`, or the
#'   class traces of a [corvath_run()] result), `"prob"` (from `prob_table`,
#'   or the weight traces) or both.
#' @param items Integer vector of item numbers (from 1) to include; `NULL`
#'   (the default) includes all items.
#' @inheritParams class_frequencies
#'
#' @return For a single result, a `coda::mcmc` object with one row per kept
#'   sweep and one column per item and trace, whose `start` is `burnin + 1`
#'   and whose `thin` is `thin`. For a list of results, a `coda::mcmc.list`
#'   with one such object per chain.
#'
#' @section Errors:
#' Besides the errors of [class_frequencies()], an error is raised when the
#' coda package is not installed, when `items` holds numbers outside 1 to I,
#' and when the chains of a list differ in their number of items or sweeps.
#'
#' @examples
#' data("corvath_example", package = "corvath")
#' ex <- corvath_example
#' fit <- corvath(ex$items, ex$classes, 200, ex$links, ex$priors)
#' if (requireNamespace("coda", quietly = TRUE)) {
#'   m <- as_mcmc(fit, which = "prob", items = 1:3, burnin = 50)
#'   summary(m)
#'   coda::effectiveSize(m)
#' }
#' @md
#' @export
as_mcmc <- function(fit, which = c("class", "prob"), items = NULL,
                    burnin = 0, thin = 1) {
  if (!requireNamespace("coda", quietly = TRUE)) {
    refuse_input("fit", "as_mcmc() needs the coda package: install.packages(\"coda\").")
  }
  which <- match.arg(which, several.ok = TRUE)
  if (inherits(fit, "corvath_fit")) {
    chains <- fit_mcmc_chains(fit, which, items, burnin, thin)
    return(if (length(chains) == 1L) chains[[1L]] else coda::mcmc.list(chains))
  }
  if (is_chain_list(fit)) {
    chains <- lapply(fit, mcmc_one, which = which, items = items,
                     burnin = burnin, thin = thin)
    sizes <- vapply(chains, function(m) paste(dim(m), collapse = "x"), "")
    if (length(unique(sizes)) > 1L) {
      refuse_input("fit", "All runs in `fit` must have the same number of items and sweeps.")
    }
    return(coda::mcmc.list(chains))
  }
  mcmc_one(fit, which = which, items = items, burnin = burnin, thin = thin)
}

# A list of results (one per chain), as opposed to a single result.
is_chain_list <- function(x) {
  is.list(x) && length(x) > 0L && !"class_table" %in% names(x) &&
    all(vapply(x, function(el) is.list(el) && "class_table" %in% names(el),
               logical(1)))
}

mcmc_one <- function(fit, which, items, burnin, thin) {
  info <- check_fit(fit, prob = "prob" %in% which)
  items <- check_items(items, info$n_items)
  keep <- kept_sweeps(info$nsweeps, burnin, thin)
  parts <- lapply(which, function(w) {
    tab <- if (w == "class") fit$class_table else fit$prob_table
    out <- t(tab[items, keep, drop = FALSE])
    colnames(out) <- sprintf("%s[%d]", w, items)
    out
  })
  coda::mcmc(do.call(cbind, parts), start = burnin + 1, thin = thin)
}


# One coda::mcmc object per chain that did not fail; columns class[<item>]
# and weight[<item>].
fit_mcmc_chains <- function(fit, which = c("class", "prob"), items = NULL,
                            burnin = 0, thin = 1) {
  view <- run_view(fit, burnin, thin, prob = "prob" %in% which)
  items <- check_items(items, view$n_items)
  if ("class" %in% which) view_classes(view)
  lapply(view$chains, function(ch) {
    parts <- lapply(which, function(w) {
      tab <- if (w == "class") ch$classes else ch$weights
      out <- t(tab[items, , drop = FALSE])
      colnames(out) <- sprintf("%s[%s]", if (w == "class") "class" else "weight",
                               view$item_labels[items])
      out
    })
    sweeps <- ch$sweeps
    step <- if (length(sweeps) > 1L) sweeps[2L] - sweeps[1L] else 1
    coda::mcmc(do.call(cbind, parts), start = sweeps[1L], thin = step)
  })
}

need_coda <- function(what) {
  if (!requireNamespace("coda", quietly = TRUE)) {
    refuse_input("fit", what, " needs the coda package: install.packages(\"coda\").")
  }
}

#' Traces of a corvath_run() result as coda objects
#'
#' Methods for coda's generics: `as.mcmc()` gives the kept traces of a
#' one-chain result as a `coda::mcmc` object, `as.mcmc.list()` those of every
#' chain (that did not fail) as a `coda::mcmc.list`. Columns are named
#' `class[<item>]` and `weight[<item>]` by item name or number, as coda and
#' JAGS name indexed nodes; `start` and `thin` are those of the kept sweeps.
#' The methods are registered when coda is loaded; coda is not needed
#' otherwise.
#'
#' @param x A result of [corvath_run()].
#' @param which `"class"`, `"prob"` (the weights) or both.
#' @param items Item numbers (from 1) to include; `NULL` for all.
#' @param ... Unused.
#' @return A `coda::mcmc` or `coda::mcmc.list` object.
#' @examples
#' if (requireNamespace("coda", quietly = TRUE)) {
#'   data("corvath_example", package = "corvath")
#'   ex <- corvath_example
#'   fit <- corvath_run(ex$links, ex$priors, nsweeps = 300, burnin = 100,
#'                      chains = 2, seed = 1)
#'   m <- coda::as.mcmc.list(fit, which = "prob", items = 1:3)
#'   coda::gelman.diag(m)
#' }
#' @name corvath_fit_coda
#' @aliases as.mcmc.corvath_fit as.mcmc.list.corvath_fit
#' @md
NULL

#' @rdname corvath_fit_coda
#' @exportS3Method coda::as.mcmc
as.mcmc.corvath_fit <- function(x, which = c("class", "prob"), items = NULL, ...) {
  need_coda("as.mcmc()")
  which <- match.arg(which, several.ok = TRUE)
  chains <- fit_mcmc_chains(x, which, items)
  if (length(chains) > 1L) {
    refuse_input("x", "`x` holds ", length(chains), " chains: use coda::as.mcmc.list().")
  }
  chains[[1L]]
}

#' @rdname corvath_fit_coda
#' @exportS3Method coda::as.mcmc.list
as.mcmc.list.corvath_fit <- function(x, which = c("class", "prob"), items = NULL, ...) {
  need_coda("as.mcmc.list()")
  which <- match.arg(which, several.ok = TRUE)
  coda::mcmc.list(fit_mcmc_chains(x, which, items))
}
