# Summaries of the traces that corvath() records.
#
# Every helper works on the sweeps that are kept after a burn-in and thinning:
# sweeps burnin + 1, burnin + 1 + thin, burnin + 1 + 2 * thin, ... up to the
# last sweep. The class of item i in sweep k is class_table[i, k], a class
# number from 1 to J, where J = nrow(fit$z).

# Checks that `fit` looks like a result of corvath() and returns the pieces the
# helpers need: the class trace, the number of items and the number of classes.
# When `prob` is TRUE the weight trace is checked as well.
check_fit <- function(fit, prob = FALSE) {
  if (!is.list(fit)) {
    stop("`fit` must be the list returned by corvath(), not ",
         class(fit)[1L], ".", call. = FALSE)
  }
  need <- c("class_table", "z", if (prob) "prob_table")
  missing <- need[!need %in% names(fit)]
  if (length(missing) > 0L) {
    stop("`fit` must be the list returned by corvath(); it has no ",
         paste0("`", missing, "`", collapse = ", "), " element.",
         call. = FALSE)
  }
  ct <- fit$class_table
  if (!is.matrix(ct) || !is.numeric(ct)) {
    stop("`fit$class_table` must be a numeric matrix (items x sweeps).",
         call. = FALSE)
  }
  z <- fit$z
  if (!is.matrix(z) || nrow(z) < 1L) {
    stop("`fit$z` must be a matrix with one row per class.", call. = FALSE)
  }
  n_classes <- nrow(z)
  n_items <- nrow(ct)
  if (ncol(z) != n_items) {
    stop(sprintf(paste0("`fit$z` has %d columns but `fit$class_table` has %d ",
                        "rows; both must count the items."),
                 ncol(z), n_items), call. = FALSE)
  }
  if (anyNA(ct) || any(ct != round(ct)) || any(ct < 1 | ct > n_classes)) {
    stop(sprintf(paste0("`fit$class_table` must hold class numbers from 1 ",
                        "to %d (the number of rows of `fit$z`)."),
                 n_classes), call. = FALSE)
  }
  if (prob) {
    pt <- fit$prob_table
    if (!is.matrix(pt) || !is.numeric(pt) || !identical(dim(pt), dim(ct))) {
      stop("`fit$prob_table` must be a numeric matrix of the same size as ",
           "`fit$class_table`.", call. = FALSE)
    }
  }
  list(class_table = ct, n_items = n_items, n_classes = n_classes,
       nsweeps = ncol(ct))
}

is_count <- function(x, min) {
  is.numeric(x) && length(x) == 1L && !is.na(x) && is.finite(x) &&
    x == round(x) && x >= min
}

# The indices of the sweeps that are kept after `burnin` sweeps are dropped
# and every `thin`-th one of the rest is taken, starting with the first.
kept_sweeps <- function(nsweeps, burnin = 0, thin = 1) {
  if (!is_count(burnin, 0)) {
    stop("`burnin` must be a single whole number of sweeps, 0 or more.",
         call. = FALSE)
  }
  if (!is_count(thin, 1)) {
    stop("`thin` must be a single whole number, 1 or more.", call. = FALSE)
  }
  if (nsweeps < 1L) {
    stop("`fit` holds no sweeps: run corvath() with `nsweeps` of 1 or more.",
         call. = FALSE)
  }
  if (burnin >= nsweeps) {
    stop(sprintf(paste0("`burnin` (%s) must be smaller than the number of ",
                        "sweeps in `fit` (%d)."),
                 format(burnin), nsweeps), call. = FALSE)
  }
  seq(from = burnin + 1, to = nsweeps, by = thin)
}

# Class traces of the kept sweeps, as an items x kept-sweeps matrix.
kept_classes <- function(info, burnin, thin) {
  keep <- kept_sweeps(info$nsweeps, burnin, thin)
  info$class_table[, keep, drop = FALSE]
}

item_names <- function(n) as.character(seq_len(n))

#' Per-item class frequencies
#'
#' For every item, the share of the kept sweeps in which the sampler put it
#' into each class.
#'
#' The kept sweeps are `seq(burnin + 1, nsweeps, by = thin)`, where `nsweeps`
#' is the number of columns of `fit$class_table`: the first `burnin` sweeps
#' are dropped and every `thin`-th of the remaining ones is used, starting
#' with the first.
#'
#' @param fit The list returned by [corvath()], with at least one sweep. Its
#'   `class_table` (items x sweeps, class numbers from 1) and `z` (classes x
#'   items; its row count gives the number of classes J) are used.
#' @param burnin A single whole number, 0 or more, smaller than the number of
#'   sweeps: how many sweeps to drop at the start.
#' @param thin A single whole number, 1 or more: keep every `thin`-th sweep
#'   after the burn-in.
#'
#' @return An I x J double matrix (I items in rows, J classes in columns,
#'   both named by their number from 1). Entry `[i, j]` is the share of kept
#'   sweeps in which item `i` held class `j`, so every row sums to 1.
#'
#' @section Errors:
#' An error is raised when `fit` is not a result of [corvath()] (missing or
#' malformed `class_table` or `z`, or class numbers outside 1 to J), when it
#' holds no sweeps, when `burnin` or `thin` is not a single whole number in
#' range, and when `burnin` is not smaller than the number of sweeps.
#'
#' @seealso [modal_class()], [co_assignment()], [plot_class_frequencies()].
#' @examples
#' data("corvath_example", package = "corvath")
#' ex <- corvath_example
#' fit <- corvath(ex$items, ex$classes, 200, ex$links, ex$priors)
#' freq <- class_frequencies(fit, burnin = 50)
#' head(round(freq, 2))
#' @md
#' @export
class_frequencies <- function(fit, burnin = 0, thin = 1) {
  info <- check_fit(fit)
  kept <- kept_classes(info, burnin, thin)
  n_kept <- ncol(kept)
  freq <- vapply(seq_len(info$n_classes),
                 function(j) rowSums(kept == j) / n_kept,
                 numeric(info$n_items))
  # vapply drops to a vector when there is a single item.
  freq <- matrix(freq, nrow = info$n_items, ncol = info$n_classes)
  dimnames(freq) <- list(item = item_names(info$n_items),
                         class = as.character(seq_len(info$n_classes)))
  freq
}

#' Modal class of every item
#'
#' The class that each item held most often over the kept sweeps, with the
#' share of kept sweeps in which it held it.
#'
#' @inheritParams class_frequencies
#'
#' @return A data frame with one row per item and the columns `item` (integer,
#'   the item number from 1), `class` (integer, the modal class number from 1;
#'   a tie goes to the lowest class number) and `frequency` (double, the share
#'   of kept sweeps in which the item held that class).
#'
#' @inheritSection class_frequencies Errors
#' @seealso [class_frequencies()].
#' @examples
#' data("corvath_example", package = "corvath")
#' ex <- corvath_example
#' fit <- corvath(ex$items, ex$classes, 200, ex$links, ex$priors)
#' mc <- modal_class(fit, burnin = 50)
#' head(mc)
#' # Items whose modal class is their planted class:
#' sum(mc$class == ex$planted)
#' @md
#' @export
modal_class <- function(fit, burnin = 0, thin = 1) {
  freq <- class_frequencies(fit, burnin = burnin, thin = thin)
  # max.col with ties.method = "first" picks the lowest class number on ties.
  cls <- max.col(freq, ties.method = "first")
  data.frame(item = seq_len(nrow(freq)),
             class = as.integer(cls),
             frequency = freq[cbind(seq_len(nrow(freq)), cls)])
}

#' Co-assignment matrix
#'
#' For every pair of items, the share of the kept sweeps in which both held
#' the same class.
#'
#' The matrix is built class by class: with `A` the I x S 0/1 matrix that
#' marks which item held class `j` in which of the S kept sweeps,
#' `tcrossprod(A)` counts, for every pair, the kept sweeps in which both held
#' class `j`. Summing over the J classes and dividing by S gives the result.
#' Memory use stays at one I x S and one I x I matrix at a time.
#'
#' The shares do not depend on how the classes are numbered, so the matrix
#' can be compared between runs even when classes swap labels.
#'
#' @inheritParams class_frequencies
#'
#' @return A symmetric I x I double matrix with rows and columns named by
#'   item number. Entry `[i, k]` is the share of kept sweeps in which items
#'   `i` and `k` held the same class; the diagonal is 1.
#'
#' @inheritSection class_frequencies Errors
#' @seealso [plot_co_assignment()].
#' @examples
#' data("corvath_example", package = "corvath")
#' ex <- corvath_example
#' fit <- corvath(ex$items, ex$classes, 200, ex$links, ex$priors)
#' co <- co_assignment(fit, burnin = 50)
#' round(co[1:5, 1:5], 2)
#' @md
#' @export
co_assignment <- function(fit, burnin = 0, thin = 1) {
  info <- check_fit(fit)
  kept <- kept_classes(info, burnin, thin)
  co <- matrix(0, info$n_items, info$n_items)
  # One indicator matrix per class that occurs: classes no item ever holds
  # add nothing, so large class counts cost no more than the classes used.
  for (j in sort(unique(as.vector(kept)))) {
    held <- kept == j
    storage.mode(held) <- "double"
    co <- co + tcrossprod(held)
  }
  co <- co / ncol(kept)
  dimnames(co) <- list(item_names(info$n_items), item_names(info$n_items))
  co
}

#' Convert traces to coda's mcmc objects
#'
#' Turns the class and weight traces of one run into a [coda::mcmc()] object,
#' or those of several runs (chains) into a [coda::mcmc.list()], so that coda's
#' diagnostics such as `effectiveSize()`, `gelman.diag()` or `traceplot()` can
#' be used.
#'
#' Each variable is one item's trace: `class[i]` is the class number of item
#' `i` (from 1) and `prob[i]` the weight of the class drawn for it, sweep by
#' sweep. The class numbers are labels: a run may settle on any permutation of
#' them, so diagnostics that compare chains are more meaningful on the weights
#' or on summaries that do not depend on labels, such as [co_assignment()].
#'
#' @param fit The list returned by [corvath()], or an unnamed list of such
#'   results (one per chain) with the same number of items and sweeps.
#' @param which Which traces to include: `"class"` (from `class_table`),
#'   `"prob"` (from `prob_table`) or both.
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
    stop("as_mcmc() needs the coda package: install.packages(\"coda\").",
         call. = FALSE)
  }
  which <- match.arg(which, several.ok = TRUE)
  if (is_chain_list(fit)) {
    chains <- lapply(fit, mcmc_one, which = which, items = items,
                     burnin = burnin, thin = thin)
    sizes <- vapply(chains, function(m) paste(dim(m), collapse = "x"), "")
    if (length(unique(sizes)) > 1L) {
      stop("All runs in `fit` must have the same number of items and sweeps.",
           call. = FALSE)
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

# Item numbers from 1 to n_items; NULL means all of them.
check_items <- function(items, n_items) {
  if (is.null(items)) {
    return(seq_len(n_items))
  }
  if (!is.numeric(items) || length(items) == 0L || anyNA(items) ||
      any(items != round(items)) || any(items < 1 | items > n_items)) {
    stop(sprintf("`items` must be item numbers from 1 to %d.", n_items),
         call. = FALSE)
  }
  as.integer(items)
}
