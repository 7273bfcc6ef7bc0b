# The kept draws of a corvath_run() result in posterior's formats, and the
# one builder that posterior's and coda's methods share, so that both name
# the variables alike: class[i] and weight[i] for item number i, size[c] for
# class number c.

# The families of variables a fit can give, in the order they are laid out.
draw_families <- c("class", "size", "weight")

# `which` as families: NULL for every family the fit holds; "prob" is the
# older name of "weight".
check_families <- function(which, fit) {
  held <- c(class = "classes" %in% fit$keep, size = has_sizes(fit),
            weight = "weights" %in% fit$keep)
  if (is.null(which)) return(draw_families[held])
  if (!is.character(which) || length(which) == 0L || anyNA(which)) {
    input_error("which", "must name some of \"class\", \"size\" and \"weight\".")
  }
  which[which == "prob"] <- "weight"
  unknown <- setdiff(which, draw_families)
  if (length(unknown) > 0L) {
    input_error("which", sprintf(
      "must name some of \"class\", \"size\" and \"weight\", not %s.",
      paste0("\"", unknown, "\"", collapse = ", ")))
  }
  missing <- setdiff(which, draw_families[held])
  if (length(missing) > 0L) {
    input_error("which", sprintf(
      "asks for %s, which the fit does not hold (it kept %s).",
      paste(missing, collapse = " and "), paste(fit$keep, collapse = ", ")))
  }
  draw_families[draw_families %in% which]
}

has_sizes <- function(fit) {
  ok <- Filter(function(ch) is.null(ch$error), fit$chains)
  length(ok) > 0L && all(vapply(ok, function(ch) !is.null(ch$sizes), logical(1)))
}

# Numbers from 1 to n (items or classes); NULL for all of them.
check_numbers <- function(x, n, arg, what) {
  if (is.null(x)) return(seq_len(n))
  if (!is.numeric(x) || length(x) == 0L || anyNA(x) || any(x != round(x)) ||
      any(x < 1 | x > n)) {
    input_error(arg, sprintf("must be %s numbers from 1 to %d.", what, n))
  }
  as.integer(x)
}

# The chains whose draws go into a draws object: those that did not fail and
# kept as many sweeps as the longest. The others are named in a warning of
# class "corvath_chains_left_out".
draw_chains <- function(fit) {
  kept <- vapply(fit$chains, function(ch) length(ch$kept), numeric(1))
  failed <- !vapply(fit$chains, function(ch) is.null(ch$error), logical(1))
  full <- if (any(!failed)) max(kept[!failed]) else 0
  short <- !failed & kept < full
  if (all(failed)) {
    stop(structure(
      class = c("corvath_no_draws", "corvath_error", "error", "condition"),
      list(message = "Every chain of the fit failed; there are no draws.", call = NULL)))
  }
  if (full == 0) {
    stop(structure(
      class = c("corvath_no_draws", "corvath_error", "error", "condition"),
      list(message = paste0("The fit holds no kept sweeps: run corvath_run() with ",
                            "a `burnin` smaller than `nsweeps`."), call = NULL)))
  }
  if (any(failed | short)) {
    why <- c(if (any(failed)) sprintf("chain%s %s failed",
                                      if (sum(failed) == 1L) "" else "s",
                                      name_some(which(failed), 8L)),
             if (any(short)) sprintf("chain%s %s kept fewer sweeps than the others (%s of %s)",
                                     if (sum(short) == 1L) "" else "s",
                                     name_some(which(short), 8L),
                                     name_some(kept[short], 8L), format(full)))
    warning(structure(
      class = c("corvath_chains_left_out", "corvath_warning", "warning", "condition"),
      list(message = paste0("Left out of the draws: ", paste(why, collapse = "; "), "."),
           call = NULL, chains = which(failed | short))))
  }
  which(!failed & !short)
}

# One kept sweeps x variables double matrix per chain used, with the chain
# numbers and kept sweep numbers alongside.
fit_draws <- function(fit, which = NULL, items = NULL, classes = NULL) {
  families <- check_families(which, fit)
  items <- check_numbers(items, fit$n_items, "items", "item")
  classes <- check_numbers(classes, fit$n_classes, "classes", "class")
  used <- draw_chains(fit)
  names <- unlist(lapply(families, function(f) {
    if (f == "size") sprintf("size[%d]", classes) else sprintf("%s[%d]", f, items)
  }))
  chains <- lapply(fit$chains[used], function(ch) {
    parts <- lapply(families, function(f) {
      switch(f,
             class = t(ch$classes[items, , drop = FALSE]),
             size = t(ch$sizes[classes, , drop = FALSE]),
             weight = t(ch$weights[items, , drop = FALSE]))
    })
    out <- do.call(cbind, parts)
    storage.mode(out) <- "double"
    dimnames(out) <- list(NULL, names)
    out
  })
  list(chains = chains, used = used, sweeps = fit$chains[[used[1L]]]$kept)
}

need_posterior <- function(what) {
  if (!requireNamespace("posterior", quietly = TRUE)) {
    stop(structure(
      class = c("corvath_missing_package", "corvath_error", "error", "condition"),
      list(message = paste0(what, " needs the posterior package: ",
                            "install.packages(\"posterior\")."), call = NULL)))
  }
}

#' Draws of a corvath_run() result in posterior's formats
#'
#' Methods for posterior's generics: the kept sweeps of every chain as a
#' `draws_array` (kept sweeps x chains x variables), a `draws_df` or, with
#' `as_draws()`, a `draws_array`. The variables are `class[i]`, the class
#' number of item `i` (its number from 1, whatever the item names); `size[c]`,
#' the number of items in class `c`; and `weight[i]`, the weight of the class
#' drawn for item `i`, where the run kept weights. posterior's own functions
#' then apply, for example `posterior::summarise_draws()`, and the coda
#' methods ([corvath_fit_coda]) name the variables the same way.
#'
#' A fit of many items need not become one large array: `which`, `items` and
#' `classes` choose the variables. Chains that failed, or that kept fewer
#' sweeps than the others, are left out with a warning of class
#' `"corvath_chains_left_out"` that names them.
#'
#' The methods are registered when posterior is loaded; posterior is needed
#' only for them.
#'
#' @param x A result of [corvath_run()].
#' @param which (character) Which families of variables: some of `"class"`,
#'   `"size"` and `"weight"` (`"prob"` is taken for `"weight"`); `NULL` (the
#'   default) for every family the fit holds.
#' @param items (integer) Item numbers (from 1) for `class[i]` and
#'   `weight[i]`; `NULL` for all items.
#' @param classes (integer) Class numbers (from 1) for `size[c]`; `NULL` for
#'   all classes.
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
#' }
#' @name corvath_fit_draws
#' @aliases as_draws_array.corvath_fit as_draws_df.corvath_fit as_draws.corvath_fit
#' @md
NULL

#' @rdname corvath_fit_draws
#' @exportS3Method posterior::as_draws_array
as_draws_array.corvath_fit <- function(x, which = NULL, items = NULL, classes = NULL,
                                       ...) {
  need_posterior("as_draws_array()")
  d <- fit_draws(x, which, items, classes)
  n_kept <- nrow(d$chains[[1L]])
  variables <- colnames(d$chains[[1L]])
  values <- array(NA_real_, dim = c(n_kept, length(d$chains), length(variables)))
  for (k in seq_along(d$chains)) values[, k, ] <- d$chains[[k]]
  dimnames(values) <- list(iteration = as.character(seq_len(n_kept)),
                           chain = as.character(seq_along(d$chains)),
                           variable = variables)
  posterior::as_draws_array(values)
}

#' @rdname corvath_fit_draws
#' @exportS3Method posterior::as_draws_df
as_draws_df.corvath_fit <- function(x, which = NULL, items = NULL, classes = NULL, ...) {
  need_posterior("as_draws_df()")
  posterior::as_draws_df(as_draws_array.corvath_fit(x, which, items, classes))
}

#' @rdname corvath_fit_draws
#' @exportS3Method posterior::as_draws
as_draws.corvath_fit <- function(x, which = NULL, items = NULL, classes = NULL, ...) {
  as_draws_array.corvath_fit(x, which, items, classes)
}
