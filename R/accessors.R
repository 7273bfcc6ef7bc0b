# The shape of a fit's draws through posterior's accessors, and the fit as a
# data frame of items.

#' Chains, iterations and variables of a fit; the fit as a data frame
#'
#' Methods for posterior's accessors: `nchains()`, `niterations()` (kept
#' sweeps per chain), `ndraws()` (their product), `nvariables()` and
#' `variables()`, which describe the draws that posterior's conversions of
#' the fit hold. The variables are `class[i]` (the class of item `i`, where
#' class traces were kept), `size[c]` (the number of items in class `c`,
#' where the fit holds class sizes) and `weight[i]` (the weight of the class
#' drawn for item `i`, where weight traces were kept), in that order, by item
#' and class number whatever their names, as coda and JAGS name indexed
#' nodes. Chains that failed, or that kept fewer sweeps than the others, are
#' not counted, as the draws leave them out. The methods are registered when
#' posterior is loaded; nothing else needs it.
#'
#' `as.data.frame()` gives one row per item, to join back to the data the
#' items came from: `item` (the number from 1), `item_name` (the column name
#' of `priors`, `NA` when it had none), `class` (the modal class number),
#' `class_name` (its name, from the row names of `links` or `priors`, `NA`
#' when none) and `frequency` (the share of kept sweeps in which the item
#' held that class). The row names are the item names, when there are some.
#'
#' @param x A result of [corvath_run()].
#' @param row.names,optional Unused; the rows are the items.
#' @param ... For `as.data.frame()`, `burnin`, `thin`, `items` and `chains`
#'   as for [corvath_modal_class()]; otherwise unused.
#' @return `variables()` a character vector; the others a number, or a data
#'   frame.
#' @examples
#' data("corvath_example", package = "corvath")
#' ex <- corvath_example
#' fit <- corvath_run(ex$links, ex$priors, nsweeps = 100, chains = 2, seed = 1)
#' head(as.data.frame(fit))
#' if (requireNamespace("posterior", quietly = TRUE)) {
#'   posterior::nchains(fit)
#'   posterior::ndraws(fit)
#'   head(posterior::variables(fit))
#' }
#' @name corvath_fit_accessors
#' @aliases nchains.corvath_fit niterations.corvath_fit ndraws.corvath_fit nvariables.corvath_fit variables.corvath_fit as.data.frame.corvath_fit
#' @md
NULL

# The chains the draws hold: those that did not fail and kept as many
# sweeps as the longest of them.
drawn_chains <- function(fit) {
  ok <- setdiff(seq_along(fit$chains), failed_chains(fit))
  if (!length(ok)) return(integer(0))
  kept <- vapply(fit$chains[ok], function(ch) length(ch$kept), numeric(1))
  ok[kept == max(kept)]
}

fit_variables <- function(fit) {
  ok <- fit$chains[drawn_chains(fit)]
  unlist(lapply(draws_families(), function(f) {
    if (!family_held(fit, f, ok)) return(character(0))
    what <- family_output(f)
    sprintf("%s[%d]", f, seq_len(output_rows(what, fit$n_items, fit$n_classes)))
  }))
}

#' @rdname corvath_fit_accessors
#' @exportS3Method posterior::nchains
nchains.corvath_fit <- function(x, ...) {
  validate_corvath_fit(x, "x")
  length(drawn_chains(x))
}

#' @rdname corvath_fit_accessors
#' @exportS3Method posterior::niterations
niterations.corvath_fit <- function(x, ...) {
  validate_corvath_fit(x, "x")
  ids <- drawn_chains(x)
  if (!length(ids)) 0L else length(x$chains[[ids[1L]]]$kept)
}

#' @rdname corvath_fit_accessors
#' @exportS3Method posterior::ndraws
ndraws.corvath_fit <- function(x, ...) {
  nchains.corvath_fit(x) * niterations.corvath_fit(x)
}

#' @rdname corvath_fit_accessors
#' @exportS3Method posterior::variables
variables.corvath_fit <- function(x, ...) {
  validate_corvath_fit(x, "x")
  fit_variables(x)
}

#' @rdname corvath_fit_accessors
#' @exportS3Method posterior::nvariables
nvariables.corvath_fit <- function(x, ...) {
  length(variables.corvath_fit(x))
}

#' @rdname corvath_fit_accessors
#' @export
as.data.frame.corvath_fit <- function(x, row.names = NULL, optional = FALSE, ...) {
  modal <- corvath_modal_class(x, ...)
  out <- data.frame(
    item = modal$item,
    item_name = modal$item_name %||% NA_character_,
    class = modal$class,
    class_name = modal$class_name %||% NA_character_,
    frequency = modal$frequency,
    stringsAsFactors = FALSE
  )
  if (!is.null(modal$item_name)) rownames(out) <- modal$item_name
  out
}
