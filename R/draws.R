# The kept draws of a run as one kept sweeps x variables matrix per chain,
# which posterior's methods (here) and coda's (coda.R) both build on, so that
# both name the variables alike: class[i] and weight[i] for item number i,
# size[c] for class number c, in_class[i,c] (asked for by name only) for both.

# Which families of variables a fit gives when `which` is NULL: those it holds.
held_families <- function(fit) {
  Filter(function(f) family_held(fit, f), draws_families())
}

# Whether `fit` holds the draws of `family`: the output is kept, or, for one
# recorded whatever `keep` says (sizes), every chain that did not fail has it
# (those of older versions of corvath have none); `chains`, the chains to look
# at.
family_held <- function(fit, family, chains = Filter(function(ch) is.null(ch$error),
                                                     fit$chains)) {
  what <- family_output(family)
  keep <- run_outputs[[what]]$keep
  if (!is.na(keep)) return(keep %in% fit$keep)
  length(chains) > 0L && all(vapply(chains, function(ch) !is.null(ch[[what]]), logical(1)))
}

# Class numbers from 1 to n_classes; NULL means all of them.
check_classes <- function(classes, n_classes) {
  if (is.null(classes)) return(seq_len(n_classes))
  if (!is.numeric(classes) || length(classes) == 0L || anyNA(classes) ||
      any(classes != round(classes)) || any(classes < 1 | classes > n_classes)) {
    input_error("classes", sprintf("must be class numbers from 1 to %d.", n_classes))
  }
  as.integer(classes)
}

# The chains of a fit whose draws go into one draws object: the chosen ones
# (every one by default) that did not fail and kept as many sweeps as the
# longest. Those left out are named in a warning of class
# "corvath_chains_left_out"; a failed chain asked for by number is an error
# of the view.
draw_chain_ids <- function(fit, chains) {
  asked <- !is.null(chains)
  ids <- check_chains(chains, length(fit$chains))
  failed <- intersect(ids, failed_chains(fit))
  rest <- setdiff(ids, failed)
  if ((asked && length(failed)) || !length(rest)) return(ids)
  kept <- vapply(fit$chains[rest], function(ch) length(ch$kept), numeric(1))
  short <- rest[kept < max(kept)]
  if (length(failed) || length(short)) {
    plural <- function(x) if (length(x) == 1L) "" else "s"
    why <- c(
      if (length(failed)) sprintf("chain%s %s failed", plural(failed), name_some(failed, 8L)),
      if (length(short)) sprintf("chain%s %s kept fewer sweeps (%s) than the others (%s)",
                                 plural(short), name_some(short, 8L),
                                 name_some(kept[rest %in% short], 8L), format(max(kept))))
    raise_warning("corvath_chains_left_out",
                  paste0("Left out of the draws: ", paste(why, collapse = "; "), "."),
                  chains = c(failed, short))
  }
  setdiff(rest, short)
}

# The draws of a view: one kept sweeps x variables double matrix per chain,
# the families in the order class, size, weight.
view_draws <- function(view, which, classes = NULL) {
  if (any(c("class", "in_class") %in% which)) view_classes(view)
  if ("size" %in% which &&
      any(vapply(view$chains, function(ch) is.null(ch$sizes), logical(1)))) {
    refuse_input("fit", "`fit` holds no class-size traces (it was made by an older ",
                 "version of corvath, or by corvath()).")
  }
  classes <- check_classes(classes, view$n_classes)
  families <- intersect(draws_choices(), which)
  # Rows of items are those of the view already; rows of classes are chosen
  # here.
  by_class <- vapply(families, function(f) {
    f != "in_class" && run_outputs[[family_output(f)]]$rows == "classes"
  }, logical(1))
  names <- unlist(lapply(seq_along(families), function(j) {
    if (families[[j]] == "in_class") {
      return(sprintf("in_class[%d,%d]", rep(view$items, each = length(classes)),
                     rep(classes, length(view$items))))
    }
    sprintf("%s[%d]", families[[j]], if (by_class[[j]]) classes else view$items)
  }))
  lapply(view$chains, function(ch) {
    out <- do.call(cbind, lapply(seq_along(families), function(j) {
      if (families[[j]] == "in_class") return(class_indicators(ch$classes, classes))
      m <- ch[[family_output(families[[j]])]]
      t(if (by_class[[j]]) m[classes, , drop = FALSE] else m)
    }))
    storage.mode(out) <- "double"
    dimnames(out) <- list(NULL, names)
    out
  })
}

# The families `which` may name: those of the outputs, and after "class" the
# indicators made from it, in_class[i,c], given only when asked for.
draws_choices <- function() {
  families <- draws_families()
  append(families, "in_class", after = match("class", families))
}

# Draws x (items x classes) 0/1 indicators of "item i is in class c", item
# by item, the classes of each item in turn.
class_indicators <- function(traces, classes) {
  draws <- t(traces)
  out <- matrix(0, nrow(draws), ncol(draws) * length(classes))
  for (k in seq_along(classes)) {
    out[, (seq_len(ncol(draws)) - 1L) * length(classes) + k] <- draws == classes[k]
  }
  out
}

# The draws matrices of a fit after the selection common to every
# conversion, with the sweep numbers of the first chain used.
fit_draws <- function(fit, burnin, thin, items, chains, which, classes) {
  validate_corvath_fit(fit, "x")
  which <- if (is.null(which)) held_families(fit) else
    check_which(which, draws_choices())
  ids <- draw_chain_ids(fit, chains)
  view <- run_view(fit, burnin, thin, items, ids, weights = "weight" %in% which)
  list(chains = view_draws(view, which, classes), sweeps = view$chains[[1L]]$sweeps)
}

need_posterior <- function(what) {
  if (!requireNamespace("posterior", quietly = TRUE)) {
    refuse_input("x", what, " needs the posterior package: install.packages(\"posterior\").")
  }
}

#' Draws of a corvath_run() result in posterior's formats
#'
#' Methods for posterior's generics: the kept sweeps of the chains as a
#' `draws_array` (kept sweeps x chains x variables), a `draws_df` or, with
#' `as_draws()`, a `draws_array`. The variables are `class[i]`, the class
#' that item `i` (its number from 1, whatever the item names) held at the
#' draw; `size[c]`, the number of items in class `c`; and `weight[i]`, the
#' weight of the class drawn for item `i`, where the run kept weights.
#' posterior's own functions then apply, for example
#' `posterior::summarise_draws()`; the coda methods ([corvath_fit_coda]) name
#' the variables the same way.
#'
#' @section What class\[i\] is, and in_class\[i,c\]:
#' `class[i]` is a label stored as a number: class 3 is not "more" than class
#' 2, so its mean, quantiles or R-hat mean nothing (they change when the
#' classes are numbered otherwise). For numeric summaries ask for
#' `which = "in_class"`: the 0/1 indicators `in_class[i,c]`, 1 when item `i`
#' is in class `c` at the draw, for the chosen `items` and `classes` (item by
#' item, the classes of each in turn). Their means are the item's class
#' frequencies (those of [corvath_class_frequencies()]), and posterior's
#' R-hat, ESS and MCSE apply to them. They are I x J variables, so they are
#' given only when asked for by name; choose `items` and `classes` for a
#' large fit.
#'
#' A fit of many items need not become one large array: `items`, `classes`
#' and `which` choose the variables, `burnin`, `thin` and `chains` the draws.
#' Chains that failed, or that kept fewer sweeps than the others, are left
#' out with a warning of class `"corvath_chains_left_out"` that names them
#' (see [corvath_conditions]).
#'
#' The methods are registered when posterior is loaded; posterior is needed
#' only for them.
#'
#' @param x A result of [corvath_run()].
#' @inheritParams corvath_mcmc
#' @param which (character) Which families of variables: some of `"class"`,
#'   `"in_class"`, `"size"` and `"weight"`; `NULL` (the default) for every
#'   family the fit holds but `"in_class"`.
#' @param classes (integer) Class numbers (from 1) for the `size[c]` and
#'   `in_class[i,c]` variables; `NULL` for all classes.
#' @param ... Unused.
#' @return A `posterior::draws_array` or `posterior::draws_df`.
#' @examples
#' if (requireNamespace("posterior", quietly = TRUE)) {
#'   data("corvath_example", package = "corvath")
#'   ex <- corvath_example
#'   fit <- corvath_run(ex$links, ex$priors, nsweeps = 300, burnin = 100,
#'                      chains = 2, seed = 1)
#'   d <- posterior::as_draws_array(fit, items = 1:3)
#'   posterior::summarise_draws(d)
#'   # Class frequencies with R-hat and ESS, rather than means of labels:
#'   posterior::summarise_draws(posterior::as_draws_array(fit, items = 1:3,
#'                                                        which = "in_class"))
#' }
#' @name corvath_fit_draws
#' @aliases as_draws_array.corvath_fit as_draws_df.corvath_fit as_draws.corvath_fit
#' @md
NULL

#' @rdname corvath_fit_draws
#' @exportS3Method posterior::as_draws_array
as_draws_array.corvath_fit <- function(x, burnin = 0, thin = 1, items = NULL,
                                       chains = NULL, which = NULL, classes = NULL,
                                       ...) {
  need_posterior("as_draws_array()")
  d <- fit_draws(x, burnin, thin, items, chains, which, classes)$chains
  variables <- colnames(d[[1L]])
  values <- array(NA_real_, dim = c(nrow(d[[1L]]), length(d), length(variables)))
  for (k in seq_along(d)) {
    values[, k, ] <- d[[k]]
    d[[k]] <- NA  # one chain's matrix at a time beside the array
  }
  dimnames(values) <- list(iteration = as.character(seq_len(dim(values)[1L])),
                           chain = as.character(seq_len(dim(values)[2L])),
                           variable = variables)
  posterior::as_draws_array(values)
}

#' @rdname corvath_fit_draws
#' @exportS3Method posterior::as_draws_df
as_draws_df.corvath_fit <- function(x, burnin = 0, thin = 1, items = NULL,
                                    chains = NULL, which = NULL, classes = NULL, ...) {
  need_posterior("as_draws_df()")
  posterior::as_draws_df(as_draws_array.corvath_fit(x, burnin, thin, items, chains,
                                                    which, classes))
}

#' @rdname corvath_fit_draws
#' @exportS3Method posterior::as_draws
as_draws.corvath_fit <- function(x, burnin = 0, thin = 1, items = NULL, chains = NULL,
                                 which = NULL, classes = NULL, ...) {
  as_draws_array.corvath_fit(x, burnin, thin, items, chains, which, classes)
}
