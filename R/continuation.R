# Continuing a fit: update() for "corvath_fit", and corvath_bind() (and c())
# of fits that continue one another.

#' Continue the chains of a fit, or join fits that continue one another
#'
#' `update(fit, nsweeps)` runs every chain of `fit` for `nsweeps` more sweeps,
#' exactly as `corvath_run(links, priors, nsweeps, init = fit)` does. With
#' `append = TRUE` it returns the old and the new sweeps in one fit, the same
#' (timing and call aside) as one run of the total length with the same seed
#' and settings. `corvath_bind(fit1, fit2, ...)`, or `c(fit1, fit2, ...)`,
#' joins fits of which each continues the one before it (`fit2` was made with
#' `init = fit1`, and so on) into that one fit.
#'
#' @section Where update() finds the inputs:
#' A fit does not keep a copy of `links` and `priors`: for a million items
#' and eight classes the priors alone take 64 MB, which every saved fit would
#' carry and which the chains' own results do not need. It keeps their exact
#' identity instead (a hash of their dimensions and of the bytes of their
#' values; names do not count, so renamed items or classes are the same
#' inputs). Unless they are given as `links =` and `priors =`, `update()`
#' looks up the names that stand as `links` and `priors` in the fit's call in
#' the caller's environment (a variable, or an element of a list variable
#' such as `ex$links` or `ex[["links"]]`), and checks what it finds against
#' that identity before any sweep is run. It evaluates no expression of the
#' call: a call such as `corvath_run(links = read_links(), ...)`, one made
#' with [do.call()] on the matrices themselves (kept as a placeholder such as
#' `<double 3 x 60 matrix>`), or one read back from a checkpoint, is for
#' display, and its inputs must be passed by name.
#' Inputs that are gone (the variable no longer exists) or changed (any
#' cell, the order of the items, the dimensions) are refused with a
#' `"corvath_input_error"` that says which, and the fit is left as it was;
#' pass the right inputs by name to go on.
#'
#' @section Fits with failed chains:
#' A fit in which a chain failed holds that chain only up to its last good
#' round, so its chains are not at one sweep. `update()`, `init =` such a fit
#' and `corvath_bind()` with it before another fit are refused with a
#' `"corvath_input_error"` naming the failed chains: run them again with
#' [corvath_resume()] of the run's checkpoint, which brings them to the
#' others' sweep, then continue the result.
#'
#' @section Its call, and checkpoints:
#' The continuation's call is the fit's own call with the new `nsweeps`,
#' `init =` the fit and the further arguments given to `update()` (as
#' `corvath_run(links = links, priors = priors, nsweeps = 50, seed = 1,
#' init = fit, checkpoint = "more.rds")`); with `append = TRUE` the result's
#' call is that of the whole run (its `nsweeps` the total). A checkpoint
#' written by `update(checkpoint = )` records the continuation's call, so
#' the fit [corvath_resume()] returns names the inputs as the user did and
#' can be continued by `update()` in turn.
#'
#' @section Which fits can be joined:
#' Each fit after the first must continue the one before it: it was made with
#' `init =` that fit (or with `update()`), so its chains start from that
#' fit's final states, from the same inputs and with the same seed, burn-in,
#' thinning, stored traces and number of chains. Anything else is refused
#' with a `"corvath_input_error"` naming the first pair that does not fit and
#' why. The result's kept sweeps, traces and counts are those of the fits in
#' turn, its final states those of the last, its `seconds` the sum, and its
#' call that of the last fit.
#'
#' @param object,... For `update()`, `object` is a result of
#'   [corvath_run()] and `...` further arguments of [corvath_run()]
#'   (`checkpoint`, `progress`, ...). For `c()` and
#'   `corvath_bind()`, the fits to join, in order.
#' @inheritParams corvath_run
#' @param links,priors For `update()`: the inputs of the run, when they are
#'   not to be found from its call (`NULL`).
#' @param append (logical) Whether `update()` returns the old sweeps with the
#'   new ones (`TRUE`) or the new ones alone (`FALSE`, as `init = fit` does).
#'   With `TRUE`, `burnin`, `thin`, `keep` and `chains`, when given, must be
#'   the fit's own; other values are refused before any sweep is run.
#' @return A `"corvath_fit"`.
#' @examples
#' data("corvath_example", package = "corvath")
#' ex <- corvath_example
#' fit <- corvath_run(ex$links, ex$priors, nsweeps = 100, chains = 2, seed = 1)
#' more <- update(fit, 50)                 # sweeps 101 to 150
#' whole <- update(fit, 50, append = TRUE) # sweeps 1 to 150
#' joined <- c(fit, more)                  # the same as `whole`
#' @name corvath_update
#' @aliases update.corvath_fit c.corvath_fit
#' @md
NULL

#' @rdname corvath_update
#' @export
update.corvath_fit <- function(object, nsweeps, ..., links = NULL, priors = NULL,
                               append = FALSE) {
  validate_corvath_fit(object, "object")
  check_no_failed_chains(object, "object")
  if (missing(nsweeps)) {
    input_error("nsweeps", "must be given: the number of sweeps to add to each chain.")
  }
  if (!is.logical(append) || length(append) != 1L || is.na(append)) {
    input_error("append", "must be TRUE or FALSE.")
  }
  dots <- list(...)
  given <- names(dots)
  if (any(c("init", "seed") %in% given)) {
    input_error(intersect(c("init", "seed"), given)[1L],
                "cannot be given to update(): the chains go on from the fit's own ",
                "states and random streams.")
  }
  if (append) check_append_settings(object, dots)
  caller <- parent.frame()
  if (is.null(links)) links <- fit_input(object, "links", caller)
  if (is.null(priors)) priors <- fit_input(object, "priors", caller)
  # The call of the continuation, as the user would have written it: the
  # fit's own call with the new sweeps, `init =` the fit and update()'s
  # further arguments. A checkpoint records it, so that the fit
  # corvath_resume() returns can be continued as this one.
  call <- object$call
  continued <- NULL
  if (is.call(call)) {
    continued <- call
    continued$nsweeps <- nsweeps
    continued$init <- substitute(object)
    extra <- match.call(expand.dots = FALSE)$...
    for (what in names(extra)) continued[[what]] <- extra[[what]]
  }
  # Called with the inputs by name, so that no copy of them is made; the
  # run records `continued` as its call.
  fit <- with_recorded_call(continued, corvath_run(
    links = links, priors = priors, nsweeps = nsweeps, init = object, ...))
  if (!append) return(fit)
  out <- corvath_bind(object, fit)
  if (is.call(call)) {
    before <- call$nsweeps
    call$nsweeps <- if (is.numeric(before)) before + nsweeps else
      bquote(.(before) + .(nsweeps))
  }
  out$call <- compact_call(call)
  out
}

# Settings that an appended continuation must share with its fit, refused
# before any sweep is run: the joined fit keeps its sweeps one way.
check_append_settings <- function(object, dots) {
  own <- list(burnin = object$burnin, thin = object$thin, keep = object$keep,
              chains = length(object$chains))
  for (what in intersect(names(own), names(dots))) {
    same <- if (what == "keep") identical(check_keep(dots$keep), own$keep) else
      isTRUE(check_count(dots[[what]], what, min = 0) == own[[what]])
    if (!same) {
      input_error(what, sprintf(paste0(
        "cannot differ from the fit's (%s) with `append = TRUE`: the old and the ",
        "new sweeps are returned as one fit, kept one way. Leave `%s` out, or ",
        "use `append = FALSE` to get the new sweeps alone."),
        setting_text(own[[what]]), what))
    }
  }
  invisible(object)
}

# The call corvath_run() records for the run made by `code`, in place of its
# own: set for that one run (the first corvath_run() to start takes it), and
# cleared however `code` ends.
recorded <- new.env(parent = emptyenv())
recorded$set <- FALSE
with_recorded_call <- function(call, code) {
  recorded$set <- TRUE
  recorded$call <- call
  on.exit({
    recorded$set <- FALSE
    recorded$call <- NULL
  }, add = TRUE)
  code
}

recorded_call <- function(call) {
  if (!recorded$set) return(call)
  recorded$set <- FALSE
  given <- recorded$call
  recorded$call <- NULL
  given
}

# The links or priors of a fit's call, found where update() was called. Only
# a plain name is looked up, or an element of a list taken from one by `$` or
# `[[` with a literal name (`ex$links`), without dispatch; no expression of a
# stored call is ever evaluated, since a call read back from a checkpoint is
# text someone else may have written.
fit_input <- function(fit, what, env) {
  expr <- if (is.call(fit$call)) fit$call[[what]]
  if (is.null(expr)) {
    input_error(what, "is not in the call of `object`; pass it to update() as `",
                what, " =`.")
  }
  text <- gsub("\\s+", " ", paste(deparse(expr, width.cutoff = 60L), collapse = " "))
  if (nchar(text) > 60L) text <- paste0(substr(text, 1L, 57L), "...")
  if (is_value_placeholder(expr)) {
    input_error(what, sprintf(paste0(
      "was given to the run as a value (%s), not by name, so the fit does not ",
      "hold it; pass it to update() as `%s =`."), as.character(expr), what))
  }
  path <- lookup_path(expr)
  if (is.null(path)) {
    input_error(what, sprintf(paste0(
      "of the run is given in its call as an expression (%s), which update() ",
      "does not evaluate; pass the inputs the run was made from to update() ",
      "as `%s =`."), text, what))
  }
  value <- get0(path[[1L]], envir = env, inherits = TRUE, ifnotfound = missing_input)
  for (name in path[-1L]) {
    if (identical(value, missing_input)) break
    value <- if (typeof(value) == "list" && name %in% names(value)) {
      .subset2(value, name)
    } else {
      missing_input
    }
  }
  if (identical(value, missing_input)) {
    input_error(what, sprintf(paste0(
      "of the run (%s) cannot be found: object '%s' not found. Pass the inputs ",
      "the run was made from to update() as `%s =`."), text, text, what))
  }
  value
}

# The names along `x`, `x$a` or `x[["a"]]$b`: the variable first, then the
# elements; NULL for anything else.
lookup_path <- function(expr) {
  if (is.name(expr)) {
    name <- as.character(expr)
    return(if (nzchar(name)) name)
  }
  if (!is.call(expr) || length(expr) != 3L || !is.name(expr[[1L]])) return(NULL)
  op <- as.character(expr[[1L]])
  element <- expr[[3L]]
  if (op == "$" && is.name(element)) {
    element <- as.character(element)
  } else if (op == "[[" && is.character(element) && length(element) == 1L &&
             !is.na(element)) {
  } else {
    return(NULL)
  }
  head <- lookup_path(expr[[2L]])
  if (is.null(head)) NULL else c(head, element)
}

# Stands for a name that is not found, so that NULL can still be a value.
missing_input <- structure(list(), class = "corvath_missing_input")

# Refuses to continue or join a fit some of whose chains failed: their last
# good state is from an earlier sweep than the others' end, so the chains of
# the continuation would not be at one sweep. The failed chains are run again
# by corvath_resume() of the run's checkpoint.
check_no_failed_chains <- function(fit, arg) {
  failed <- which(vapply(fit$chains, function(ch) !is.null(ch$error), logical(1)))
  if (!length(failed)) return(invisible(fit))
  input_error(arg, sprintf(paste0(
    "holds %s that failed (%s %s); it cannot be continued or joined, since the ",
    "failed %s would go on from an earlier sweep than the others. Run the failed ",
    "%s again with corvath_resume() of the run's checkpoint, or start the run ",
    "again."),
    if (length(failed) == 1L) "a chain" else "chains",
    if (length(failed) == 1L) "chain" else "chains", name_some(failed, 8L),
    if (length(failed) == 1L) "chain" else "chains",
    if (length(failed) == 1L) "chain" else "chains"))
}

#' @rdname corvath_update
#' @export
c.corvath_fit <- function(...) {
  corvath_bind(...)
}

#' @rdname corvath_update
#' @export
corvath_bind <- function(...) {
  fits <- list(...)
  if (!length(fits)) input_error("...", "must hold at least one result of corvath_run().")
  for (k in seq_along(fits)) {
    validate_corvath_fit(fits[[k]], sprintf("..%d", k))
    check_fit_format(fits[[k]], sprintf("..%d", k))
    if (k < length(fits)) check_no_failed_chains(fits[[k]], sprintf("..%d", k))
  }
  out <- fits[[1L]]
  for (k in seq_along(fits)[-1L]) out <- bind_two(out, fits[[k]], k)
  out
}

# `b` continued from `a` (fit number k - 1 of the call, or the fits before
# it joined): one fit of a's sweeps followed by b's.
bind_two <- function(a, b, k = 2L) {
  refuse <- function(...) {
    refuse_input("...", sprintf("Fit %d does not continue fit %d: ", k, k - 1L),
                 ..., " Join only fits of which each was made with `init =` ",
                 "the one before it.")
  }
  if (length(inputs_differences(a$inputs, b$inputs))) {
    refuse("it was made from other `links` or `priors`.")
  }
  for (what in c("seed", "burnin", "thin", "keep", "n_items", "n_classes")) {
    if (!identical(a[[what]], b[[what]])) {
      refuse(sprintf("their `%s` differ (%s and %s).", what,
                     setting_text(a[[what]]), setting_text(b[[what]])))
    }
  }
  if (length(a$chains) != length(b$chains)) {
    refuse(sprintf("they have %d and %d chains.", length(a$chains), length(b$chains)))
  }
  ends <- vapply(a$chains, function(ch) state_hash(ch$state), character(1))
  if (is.null(b$continues) || !identical(unname(b$continues), ends)) {
    refuse("its chains do not start from the final states of the fit before it.")
  }
  b$chains <- Map(bind_chain, a$chains, b$chains)
  b["continues"] <- list(a$continues)
  elapsed <- c(attr(a$seconds, "elapsed"), attr(b$seconds, "elapsed"))
  b$seconds <- c(a$seconds) + c(b$seconds)
  if (length(elapsed) == 2L) attr(b$seconds, "elapsed") <- sum(elapsed)
  b
}

# A setting as it would be written in a call: c("classes", "counts") or
# 1,000, not padded or in scientific notation.
setting_text <- function(x) {
  if (is.null(x)) return("none")
  if (is.character(x)) return(paste(deparse(x), collapse = ""))
  paste(format(x, big.mark = ",", scientific = FALSE, trim = TRUE), collapse = ", ")
}

# Chain `b` continued from chain `a`: traces side by side, counts added, the
# final state and the error of `b`. Every other element is b's.
bind_chain <- function(a, b) {
  for (what in per_sweep(names(run_outputs))) {
    if (!is.null(b[[what]])) b[[what]] <- cbind(a[[what]], b[[what]])
  }
  if (!is.null(b$counts)) {
    total <- as.double(length(a$kept)) + length(b$kept)
    if (total > .Machine$integer.max) {
      refuse_input("...", "The joined fit would keep more sweeps than its class ",
                   "counts can hold.")
    }
    b$counts <- a$counts + b$counts
  }
  b$kept <- c(a$kept, b$kept)
  b
}
