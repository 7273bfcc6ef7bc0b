# Base-graphics plots of a run: item traces, class-size traces, class
# frequencies and the co-assignment matrix, each read through the run's view
# (fit-view.R) and titled with the burn-in and thinning of what it shows.

heat_colours <- function(n = 64) {
  colorRampPalette(c("#FFFFFF", "#9ECAE1", "#08306B"))(n)
}

#' Trace plots of chosen items
#'
#' Draws, for each chosen item, its class trace and/or the trace of the
#' weight of its drawn class, sweep by sweep. A trace that settles after some
#' sweeps suggests how many sweeps to drop as burn-in.
#'
#' The plot has one row of panels per item and one column per trace. Class
#' traces are drawn as steps on the class numbers 1 to J; weight traces as
#' lines on 0 to 1. For a result of [corvath()] (`class_table`, `prob_table`)
#' a dashed vertical line marks the end of the burn-in when `burnin` is
#' greater than 0. For a result of [corvath_run()] the kept sweeps are drawn
#' against their sweep numbers, one colour per chain.
#'
#' @param fit A result of [corvath_run()], or the list returned by
#'   [corvath()] with at least one sweep.
#' @param burnin A single whole number, 0 or more: where to draw the line that
#'   ends the burn-in; 0 draws no line. It does not change what is drawn.
#' @param items Integer vector of item numbers (from 1) to draw, at most 8
#'   (more are unreadable in one plot); by default the first (up to) four
#'   items. The items that [summary()][summary.corvath_fit] lists as worst
#'   are good ones to look at.
#' @param chains Chain numbers to draw; `NULL` (the default) draws every
#'   chain that did not fail.
#' @param which `"class"`, `"weight"` or both (the default): which traces to
#'   draw. `"prob"` is taken for `"weight"`, with a warning, for one more
#'   release.
#'
#' @return `fit`, invisibly. Called for its plot.
#'
#' @section Errors:
#' An error is raised when `fit` is not a result of [corvath()] or
#' [corvath_run()], holds no sweeps or not the traces asked for, and when
#' `items` holds numbers outside 1 to I.
#'
#' @seealso [corvath_mcmc()] for coda's trace plots and diagnostics.
#' @examples
#' data("corvath_example", package = "corvath")
#' ex <- corvath_example
#' fit <- corvath_run(ex$links, ex$priors, nsweeps = 200, chains = 2, seed = 1)
#' corvath_plot_traces(fit, items = c(1, 21, 41))
#' @md
#' @export
corvath_plot_traces <- function(fit, burnin = 0, items = NULL, chains = NULL,
                                which = c("class", "weight")) {
  which <- check_which(which)
  check_selection(burnin, 1)
  view <- run_view(fit, chains = chains, prob = "weight" %in% which)
  if ("class" %in% which) view_classes(view)
  if (is.null(items)) {
    items <- seq_len(min(4L, view$n_items))
  }
  if (length(items) > max_trace_items) {
    input_error("items", sprintf(paste0(
      "names %d items: traces of more than %d items in one plot are unreadable; ",
      "draw them a few at a time."), length(items), max_trace_items))
  }
  view <- select_items(view, items)
  old <- par(mfrow = c(view$n_items, length(which)),
             mar = c(3, 4, 1.5, 0.5), mgp = c(2, 0.6, 0), oma = c(0, 0, 1.5, 0))
  on.exit(par(old))
  # The margin lines that class names written across the axis take, so that
  # the axis title stays clear of them.
  names_lines <- 0.6 + max(strwidth(view$class_labels, units = "inches")) / par("csi")
  colours <- trace_colours(length(view$chains))
  sweep_range <- range(unlist(lapply(view$chains, function(ch) ch$sweeps)))
  for (i in seq_len(view$n_items)) {
    for (w in which) {
      is_class <- w == "class"
      par(mar = c(3, if (is_class) max(4, names_lines + 1.6) else 4, 1.5, 0.5))
      plot(NA, xlim = sweep_range,
           ylim = if (is_class) c(0.8, view$n_classes + 0.2) else c(0, 1),
           yaxt = if (is_class) "n" else "s",
           xlab = "sweep", ylab = if (is_class) "" else "weight",
           main = sprintf(if (is_class) "item %s: class" else
             "item %s: weight of drawn class", view$item_labels[i]),
           cex.main = 0.9)
      if (is_class) {
        axis(2, at = seq_len(view$n_classes), labels = view$class_labels, las = 1)
        title(ylab = "class", line = max(2, names_lines + 0.4))
      }
      for (k in seq_along(view$chains)) {
        ch <- view$chains[[k]]
        tab <- if (is_class) ch$classes else ch$weights
        graphics::lines(ch$sweeps, tab[i, ], type = if (is_class) "s" else "l",
                        col = colours[[k]][[w]])
      }
      if (burnin > 0) {
        abline(v = burnin + 0.5, lty = 2, col = "grey40")
      }
    }
  }
  mtext(sprintf("Traces, %s (%s)", chain_count(view), if (inherits(fit, "corvath_fit")) {
    run_label(fit)
  } else {
    paste0(if (burnin > 0) sprintf("burn-in %s, dashed", format(burnin)) else "burn-in 0",
           ", thin 1")
  }), side = 3, outer = TRUE, line = 0.3, cex = 0.8)
  invisible(fit)
}

max_trace_items <- 8L

chain_count <- function(view) {
  n <- length(view$chains)
  sprintf("%d chain%s", n, if (n == 1L) "" else "s")
}

#' Trace plots of class sizes
#'
#' Draws, for each chosen class, the number of items it held in every kept
#' sweep: one panel per class, one colour per chain. Class sizes describe the
#' partition as a whole and can settle more slowly than any single item.
#' Chains whose traces overlap and wander over the same range have mixed;
#' chains that stay at different levels have not.
#'
#' @inheritParams corvath_class_frequencies
#' @param fit A result of [corvath_run()] or of [corvath()] (whose class
#'   sizes are counted from its class traces).
#' @param classes (integer) Class numbers (from 1) to draw, at most 12; by
#'   default the first (up to) 12 classes.
#'
#' @return `fit`, invisibly. Called for its plot.
#' @seealso [summary()][summary.corvath_fit] for the R-hat and ESS of these
#'   traces.
#' @examples
#' data("corvath_example", package = "corvath")
#' ex <- corvath_example
#' fit <- corvath_run(ex$links, ex$priors, nsweeps = 300, burnin = 100,
#'                    chains = 3, seed = 1)
#' corvath_plot_class_sizes(fit)
#' @md
#' @export
corvath_plot_class_sizes <- function(fit, burnin = 0, thin = 1, classes = NULL,
                                     chains = NULL) {
  view <- run_view(fit, burnin, thin, chains = chains)
  # A result of corvath() has its class traces only: the sizes are counted.
  if (!inherits(fit, "corvath_fit")) {
    view$chains[[1L]]$sizes <- matrix(apply(view$chains[[1L]]$classes, 2L, tabulate,
                                            nbins = view$n_classes), view$n_classes)
  }
  if (any(vapply(view$chains, function(ch) is.null(ch$sizes), logical(1)))) {
    refuse_input("fit", "`fit` holds no class-size traces (it was made by an older ",
                 "version of corvath): run it again.")
  }
  if (is.null(classes)) classes <- seq_len(min(12L, view$n_classes))
  classes <- check_classes(classes, view$n_classes)
  if (length(classes) > 12L) {
    input_error("classes", sprintf(paste0(
      "names %d classes: more than 12 panels are unreadable; draw them a few at ",
      "a time."), length(classes)))
  }
  columns <- ceiling(sqrt(length(classes)))
  old <- par(mfrow = c(ceiling(length(classes) / columns), columns),
             mar = c(3, 4, 1.5, 0.5), mgp = c(2, 0.6, 0), oma = c(0, 0, 1.5, 0))
  on.exit(par(old))
  colours <- trace_colours(length(view$chains))
  sweep_range <- range(unlist(lapply(view$chains, function(ch) ch$sweeps)))
  for (j in classes) {
    values <- unlist(lapply(view$chains, function(ch) ch$sizes[j, ]))
    plot(NA, xlim = sweep_range, ylim = range(values), xlab = "sweep", ylab = "items",
         main = sprintf("class %s: size", view$class_labels[j]), cex.main = 0.9)
    for (k in seq_along(view$chains)) {
      ch <- view$chains[[k]]
      graphics::lines(ch$sweeps, ch$sizes[j, ], type = "s", col = colours[[k]]$class)
    }
  }
  mtext(sprintf("Class sizes, %s (%s)", chain_count(view), run_label(fit, burnin, thin)),
        side = 3, outer = TRUE, line = 0.3, cex = 0.8)
  invisible(fit)
}

# One pair of colours (class, weight) per chain; the first chain keeps the
# colours of a single run.
trace_colours <- function(n) {
  base <- list(list(class = "#08519C", weight = "#A63603"))
  if (n == 1L) return(base)
  more <- grDevices::hcl.colors(n, "Dark 3")
  c(base, lapply(more[-1L], function(col) list(class = col, weight = col)))
}

#' Heat map of per-item class frequencies
#'
#' Shows [corvath_class_frequencies()] as a heat map: items along the horizontal axis,
#' classes along the vertical axis, darker cells for classes that an item held
#' more often. An item whose column has one dark cell was assigned firmly; a
#' column of mid tones marks an item that moved between classes.
#'
#' @inheritParams corvath_class_frequencies
#' @param planted Optional integer vector of length I with a known class (1 to
#'   J) for every item, such as the planted classes of an example; it is
#'   marked with a dot in each item's column.
#'
#' @return The matrix of class frequencies, invisibly. Called for its plot.
#'
#' @inheritSection corvath_class_frequencies Errors
#' @examples
#' data("corvath_example", package = "corvath")
#' ex <- corvath_example
#' fit <- corvath(ex$items, ex$classes, 200, ex$links, ex$priors)
#' corvath_plot_class_frequencies(fit, burnin = 50, planted = ex$planted)
#' @md
#' @export
corvath_plot_class_frequencies <- function(fit, burnin = 0, thin = 1, items = NULL,
                                           chains = NULL, planted = NULL) {
  freq <- corvath_class_frequencies(fit, burnin, thin, items, chains)
  n_items <- nrow(freq)
  n_classes <- ncol(freq)
  if (!is.null(planted)) {
    if (length(planted) != n_items || !is.numeric(planted) ||
        anyNA(planted) || any(planted < 1 | planted > n_classes)) {
      refuse_input("planted", sprintf(paste0("`planted` must hold one class number from 1 to %d ",
                          "for each of the %d items."), n_classes, n_items))
    }
  }
  image(x = seq_len(n_items), y = seq_len(n_classes), z = freq,
        zlim = c(0, 1), col = heat_colours(), yaxt = "n",
        xlab = "item", ylab = "class",
        main = sprintf("Class frequencies (%s)", run_label(fit, burnin, thin)))
  mtext(paste0("share of kept sweeps in the class: white 0, dark blue 1",
               if (!is.null(planted)) "; dots mark the given classes"),
        side = 3, line = 0.3, cex = 0.8)
  axis(2, at = seq_len(n_classes), labels = colnames(freq), las = 1)
  box()
  if (!is.null(planted)) {
    points(seq_len(n_items), planted, pch = 19, cex = 0.5, col = "#E6550D")
  }
  invisible(freq)
}

#' Heat map of the co-assignment matrix
#'
#' Shows [corvath_co_assignment()] as a heat map with the items ordered by their modal
#' class (then by how firmly they held it), so that groups of items that were
#' assigned together appear as dark blocks along the diagonal. Thin lines
#' separate the modal classes.
#'
#' @inheritParams corvath_co_assignment
#'
#' @return The co-assignment matrix in plotting order (rows and columns named
#'   by item number), invisibly. Called for its plot.
#'
#' @inheritSection corvath_class_frequencies Errors
#' @examples
#' data("corvath_example", package = "corvath")
#' ex <- corvath_example
#' fit <- corvath(ex$items, ex$classes, 200, ex$links, ex$priors)
#' corvath_plot_co_assignment(fit, burnin = 50)
#' @md
#' @export
corvath_plot_co_assignment <- function(fit, burnin = 0, thin = 1, items = NULL,
                                       chains = NULL) {
  co <- corvath_co_assignment(fit, burnin, thin, items, chains)
  mc <- corvath_modal_class(fit, burnin, thin, items, chains)
  ord <- order(mc$class, -mc$frequency, mc$item)
  co <- co[ord, ord, drop = FALSE]
  n_items <- nrow(co)
  at <- seq_len(n_items)
  # Rows run from the top down, as the matrix prints, so the diagonal goes
  # from the top left to the bottom right.
  image(x = at, y = at, z = co[, rev(at), drop = FALSE], zlim = c(0, 1),
        col = heat_colours(), xaxt = "n", yaxt = "n",
        xlab = "item (ordered by modal class)",
        ylab = "item (ordered by modal class)",
        main = sprintf("Co-assignment (%s)", run_label(fit, burnin, thin)))
  mtext("share of kept sweeps in the same class: white 0, dark blue 1",
        side = 3, line = 0.3, cex = 0.8)
  # Label at most about 30 items so that the labels stay readable.
  labels <- rownames(co)
  step <- max(1L, ceiling(n_items / 30))
  shown <- seq(1L, n_items, by = step)
  axis(1, at = at[shown], labels = labels[shown], cex.axis = 0.7, las = 2)
  axis(2, at = rev(at)[shown], labels = labels[shown], cex.axis = 0.7,
       las = 1)
  breaks <- which(diff(mc$class[ord]) != 0) + 0.5
  abline(v = breaks, h = n_items + 1 - breaks, col = "#E6550D", lwd = 1)
  box()
  invisible(co)
}

# "burn-in B, thin T" for the sweeps a plot shows: for a corvath_run() result
# the run's own burn-in and thinning combined with the plot's further
# selection among the kept sweeps, for a corvath() result the plot's own.
run_label <- function(fit, burnin = 0, thin = 1) {
  if (inherits(fit, "corvath_fit")) {
    burnin <- max(fit$burnin, burnin)
    thin <- fit$thin * thin
  }
  paste0("burn-in ", format(burnin), ", thin ", format(thin))
}
