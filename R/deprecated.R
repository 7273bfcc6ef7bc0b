# The names of 0.1.0 that 0.2.0 renamed, kept for one release: each calls
# its new name with the old argument order and warns once per session.

# Warns, once per session and name, that `old` is deprecated in favour of
# `new`.
deprecated <- function(old, new) {
  if (isTRUE(the$deprecated[[old]])) return(invisible())
  if (is.null(the$deprecated)) the$deprecated <- list()
  the$deprecated[[old]] <- TRUE
  raise_warning("corvath_deprecated_warning", sprintf(
    "%s is deprecated; use %s instead. This is said once per session.", old, new),
    old = old, new = new)
}

#' Deprecated names
#'
#' The helpers of corvath 0.1.0 under their old names. They still work, in
#' this release only, with their old argument order, and say once per session
#' (a warning of class `"corvath_deprecated_warning"`) which name to use.
#'
#' \tabular{ll}{
#'   old \tab new \cr
#'   `class_frequencies()` \tab [corvath_class_frequencies()] \cr
#'   `modal_class()` \tab [corvath_modal_class()] \cr
#'   `co_assignment()` \tab [corvath_co_assignment()] \cr
#'   `as_mcmc()` \tab [corvath_mcmc()] \cr
#'   `plot_traces()` \tab [corvath_plot_traces()] \cr
#'   `plot_class_frequencies()` \tab [corvath_plot_class_frequencies()] \cr
#'   `plot_co_assignment()` \tab [corvath_plot_co_assignment()] \cr
#' }
#'
#' `which = "prob"` is now `which = "weight"`, and the weight columns of a
#' [corvath()] result's coda objects are `weight[i]`, as for a
#' [corvath_run()] result.
#'
#' @param fit,burnin,thin,items,which,planted As for the new names.
#' @return What the new name returns.
#' @name corvath_deprecated
#' @keywords internal
#' @md
NULL

#' @rdname corvath_deprecated
#' @export
class_frequencies <- function(fit, burnin = 0, thin = 1) {
  deprecated("class_frequencies()", "corvath_class_frequencies()")
  corvath_class_frequencies(fit, burnin = burnin, thin = thin)
}

#' @rdname corvath_deprecated
#' @export
modal_class <- function(fit, burnin = 0, thin = 1) {
  deprecated("modal_class()", "corvath_modal_class()")
  corvath_modal_class(fit, burnin = burnin, thin = thin)
}

#' @rdname corvath_deprecated
#' @export
co_assignment <- function(fit, burnin = 0, thin = 1, items = NULL) {
  deprecated("co_assignment()", "corvath_co_assignment()")
  corvath_co_assignment(fit, burnin = burnin, thin = thin, items = items)
}

#' @rdname corvath_deprecated
#' @export
as_mcmc <- function(fit, which = c("class", "weight"), items = NULL, burnin = 0,
                    thin = 1) {
  deprecated("as_mcmc()", "corvath_mcmc()")
  corvath_mcmc(fit, burnin = burnin, thin = thin, items = items, which = which)
}

#' @rdname corvath_deprecated
#' @export
plot_traces <- function(fit, items = NULL, which = c("class", "weight"),
                        burnin = 0) {
  deprecated("plot_traces()", "corvath_plot_traces()")
  corvath_plot_traces(fit, burnin = burnin, items = items, which = which)
}

#' @rdname corvath_deprecated
#' @export
plot_class_frequencies <- function(fit, burnin = 0, thin = 1, planted = NULL) {
  deprecated("plot_class_frequencies()", "corvath_plot_class_frequencies()")
  corvath_plot_class_frequencies(fit, burnin = burnin, thin = thin, planted = planted)
}

#' @rdname corvath_deprecated
#' @export
plot_co_assignment <- function(fit, burnin = 0, thin = 1, items = NULL) {
  deprecated("plot_co_assignment()", "corvath_plot_co_assignment()")
  corvath_plot_co_assignment(fit, burnin = burnin, thin = thin, items = items)
}
