#' Trace plots of class sizes
#'
#' Draws, for each chosen class, the number of items it held in every kept
#' sweep, one panel per class and one colour per chain. Class sizes describe
#' the partition as a whole and can settle more slowly than any single item:
#' chains whose size traces overlap and wander over the same range have mixed;
#' chains that sit at different levels have not.
#'
#' @param fit A result of [corvath_run()].
#' @param classes (integer) Class numbers (from 1) to draw; by default all
#'   classes, up to 12.
#'
#' @return `fit`, invisibly. Called for its plot.
#' @seealso [summary.corvath_fit()] for the R-hat and ESS of these traces.
#' @examples
#' data("corvath_example", package = "corvath")
#' ex <- corvath_example
#' fit <- corvath_run(ex$links, ex$priors, nsweeps = 300, burnin = 100,
#'                    chains = 3, seed = 1)
#' plot_class_sizes(fit)
#' @md
#' @export
plot_class_sizes <- function(fit, classes = NULL) {
  if (!inherits(fit, "corvath_fit")) {
    input_error("fit", "must be a result of corvath_run().")
  }
  if (is.null(classes)) classes <- seq_len(min(12L, fit$n_classes))
  classes <- check_numbers(classes, fit$n_classes, "classes", "class")
  if (length(classes) > 12L) {
    input_error("classes", sprintf(paste0(
      "names %d classes: more than 12 panels are unreadable; draw them a few ",
      "at a time."), length(classes)))
  }
  if (!has_sizes(fit)) {
    input_error("fit", "holds no class-size traces (it was made by an older version of corvath).")
  }
  ok <- Filter(function(ch) is.null(ch$error), fit$chains)
  labels <- fit$class_names %||% number_labels(fit$n_classes)
  columns <- ceiling(sqrt(length(classes)))
  old <- par(mfrow = c(ceiling(length(classes) / columns), columns),
             mar = c(3, 4, 1.5, 0.5), mgp = c(2, 0.6, 0), oma = c(0, 0, 2, 0))
  on.exit(par(old))
  colours <- trace_colours(length(ok))
  sweeps <- range(unlist(lapply(ok, function(ch) ch$kept)))
  for (j in classes) {
    values <- unlist(lapply(ok, function(ch) ch$sizes[j, ]))
    plot(NA, xlim = sweeps, ylim = range(values, na.rm = TRUE), xlab = "sweep",
         ylab = "items", main = sprintf("class %s: size", labels[j]), cex.main = 0.9)
    for (k in seq_along(ok)) {
      graphics::lines(ok[[k]]$kept, ok[[k]]$sizes[j, ], type = "s",
                      col = colours[[k]]$class)
    }
  }
  mtext(sprintf("Class sizes, %d chain%s (%s)", length(ok),
                if (length(ok) == 1L) "" else "s", run_label(fit)),
        side = 3, outer = TRUE, line = 0.5)
  invisible(fit)
}

# "burn-in B, thin T" for the sweeps a fit's plots show: the run's own burn-in
# and thinning, and any further selection a plot made among the kept sweeps.
run_label <- function(fit, burnin = 0, thin = 1) {
  if (inherits(fit, "corvath_fit")) {
    burnin <- max(fit$burnin, burnin)
    thin <- fit$thin * thin
  }
  paste0("burn-in ", format(burnin), ", thin ", format(thin))
}
