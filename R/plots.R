# Base-graphics plots of a run: item traces, class-size traces, class
# frequencies and the co-assignment matrix, each read through the run's view
# (fit-view.R) and titled with the burn-in and thinning of what it shows.

heat_colours <- function(n = 64) {
  colorRampPalette(c("#FFFFFF", "#9ECAE1", "#08306B"))(n)
}

#' Trace plots of chosen items
#'
#' Draws, for each chosen item, its class trace and/or the trace of the
#' weight of its drawn class along the kept sweeps. Chains that agree show
#' strips of the same colours in the same proportions; a strip that keeps
#' one colour while the others change shows a chain that is stuck.
#'
#' The plot has one row of panels per item and one column per trace. The
#' class trace is drawn as one strip per chain, coloured by the class held
#' in each kept sweep (a raster image, readable at any number of sweeps);
#' the strips are labelled by chain in the chain's colour. The weight trace
#' is drawn as faint transparent dots, with one line per chain in the
#' chain's colour for its moving mean over about a thirtieth of the kept
#' sweeps, so that no chain hides the others. A legend below the panels gives the
#' colours of the chains and of the classes. The title gives the burn-in
#' and thinning of the sweeps drawn.
#'
#' For a result of [corvath_run()], `burnin` and `thin` select among the
#' kept sweeps as in [corvath_class_frequencies()]. For a result of
#' [corvath()] (`class_table`, `prob_table`) every sweep is drawn and a
#' dashed vertical line marks the end of the burn-in when `burnin` is
#' greater than 0.
#'
#' @param fit A result of [corvath_run()], or the list returned by
#'   [corvath()] with at least one sweep.
#' @param burnin A single whole number, 0 or more: for a result of
#'   [corvath_run()], drop the kept sweeps numbered up to `burnin`; for a
#'   result of [corvath()], where to draw the line that ends the burn-in (0
#'   draws no line).
#' @param thin A single whole number, 1 or more: for a result of
#'   [corvath_run()], draw every `thin`-th kept sweep after the burn-in.
#' @param items Integer vector of item numbers (from 1) to draw, at most 8
#'   (more are unreadable in one plot); by default the first (up to) four
#'   items. The items that [summary()][summary.corvath_fit] lists as worst
#'   are good ones to look at.
#' @param chains Chain numbers to draw; `NULL` (the default) draws every
#'   chain that did not fail.
#' @param which `"class"`, `"weight"` or both (the default; for a result of
#'   [corvath_run()], both of those it kept): which traces to draw. `"prob"`
#'   is taken for `"weight"`, with a warning, for one more release.
#'
#' @return `fit`, invisibly. Called for its plot.
#'
#' @section Errors:
#' An error is raised when `fit` is not a result of [corvath()] or
#' [corvath_run()], holds no sweeps or not the traces asked for, and when
#' `items` holds numbers outside 1 to I.
#'
#' @seealso [corvath_plot_class_sizes()] for the class sizes and their rank
#'   plots; [corvath_mcmc()] for coda's trace plots and diagnostics.
#' @examples
#' data("corvath_example", package = "corvath")
#' ex <- corvath_example
#' fit <- corvath_run(ex$links, ex$priors, nsweeps = 200, chains = 2, seed = 1)
#' corvath_plot_traces(fit, items = c(1, 21, 41))
#' @md
#' @export
corvath_plot_traces <- function(fit, burnin = 0, items = NULL, chains = NULL,
                                which = c("class", "weight"), thin = 1) {
  if (missing(fit)) missing_fit()
  is_run <- inherits(fit, "corvath_fit")
  # By default a run's plot draws the traces it kept.
  if (missing(which) && is_run) {
    held <- item_traces_kept(fit)
    if (length(held)) which <- held
  }
  which <- check_which(which)
  check_selection(burnin, thin)
  view <- if (is_run) {
    run_view(fit, burnin, thin, chains = chains, weights = "weight" %in% which)
  } else {
    run_view(fit, chains = chains, weights = "weight" %in% which)
  }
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
  n_chains <- length(view$chains)
  old <- panel_layout(view$n_items, length(which), left = if ("class" %in% which) 5 else 4)
  on.exit(par(old))
  chain_cols <- chain_colours(n_chains)
  class_cols <- class_colours(view$n_classes)
  sweep_range <- range(unlist(lapply(view$chains, function(ch) ch$sweeps)))
  for (i in seq_len(view$n_items)) {
    for (w in which) {
      if (w == "class") {
        class_strips(view, i, sweep_range, class_cols, chain_cols)
      } else {
        weight_panel(view, i, sweep_range, chain_cols)
      }
      if (!is_run && burnin > 0) abline(v = burnin + 0.5, lty = 2, col = "grey40")
    }
  }
  chain_legend(view, chain_cols, if ("class" %in% which) class_cols)
  if ("weight" %in% which) window_note(mean_window(length(view$chains[[1L]]$sweeps)))
  mtext(sprintf("Traces, %s (%s)", chain_count(view), if (is_run) {
    run_label(fit, burnin, thin)
  } else {
    paste0(if (burnin > 0) sprintf("burn-in %s, dashed", format(burnin)) else "burn-in 0",
           ", thin 1")
  }), side = 3, outer = TRUE, line = 0.3, cex = 0.8)
  invisible(fit)
}

max_trace_items <- 8L

# The traces of items a run's fit kept, as `which` names them.
item_traces_kept <- function(fit) c("class", "weight")[c("classes", "weights") %in% fit$keep]

chain_count <- function(view) {
  n <- length(view$chains)
  sprintf("%d chain%s", n, if (n == 1L) "" else "s")
}

# One strip per chain for item i, coloured by class along the kept sweeps.
# Each chain's strip is a one-row raster over its own sweeps, so chains of
# any length and any number of sweeps draw at the device's resolution.
class_strips <- function(view, i, sweep_range, class_cols, chain_cols) {
  n_chains <- length(view$chains)
  plot(NA, xlim = sweep_range, ylim = c(n_chains + 0.5, 0.5), yaxt = "n",
       xlab = "sweep", ylab = "", main = sprintf("item %s: class", view$item_labels[i]),
       cex.main = 0.9)
  for (k in seq_len(n_chains)) {
    ch <- view$chains[[k]]
    n <- length(ch$sweeps)
    step <- if (n > 1L) (ch$sweeps[n] - ch$sweeps[1L]) / (n - 1L) else 1
    strip <- matrix(class_cols[ch$classes[i, ]], nrow = 1L)
    graphics::rasterImage(grDevices::as.raster(strip), ch$sweeps[1L] - step / 2,
                          k + 0.4, ch$sweeps[n] + step / 2, k - 0.4,
                          interpolate = FALSE)
    mtext(sprintf("chain %s", view$chain_ids[k]), side = 2, at = k, las = 1,
          line = 0.3, cex = 0.6, col = chain_cols[k], font = 2)
  }
}

# The weights of item i, drawn as chain_series() draws them.
weight_panel <- function(view, i, sweep_range, chain_cols) {
  window <- mean_window(length(view$chains[[1L]]$sweeps))
  plot(NA, xlim = sweep_range, ylim = c(0, 1), xlab = "sweep", ylab = "weight",
       main = sprintf("item %s: weight of drawn class", view$item_labels[i]),
       cex.main = 0.9)
  chain_series(lapply(view$chains, function(ch) ch$sweeps),
               lapply(view$chains, function(ch) ch$weights[i, ]), chain_cols, window,
               dots = TRUE)
}

# Every draw faint (dots, or steps), and per chain a moving mean over
# `window` kept sweeps in the chain's colour: readable however many sweeps
# there are, with no chain hidden under the last one drawn.
chain_series <- function(sweeps, values, chain_cols, window, dots = FALSE) {
  for (k in seq_along(values)) {
    faint <- grDevices::adjustcolor(chain_cols[k], if (dots) 0.12 else 0.25)
    if (dots) {
      points(sweeps[[k]], values[[k]], pch = 16, cex = 0.25, col = faint)
    } else {
      graphics::lines(sweeps[[k]], values[[k]], type = "s", col = faint)
    }
  }
  for (k in seq_along(values)) {
    v <- values[[k]]
    if (window > 1L && length(v) >= window) {
      v <- stats::filter(v, rep(1 / window, window), sides = 2)
    }
    graphics::lines(sweeps[[k]], v, col = chain_cols[k], lwd = 1.5)
  }
}

# About a thirtieth of the kept sweeps.
mean_window <- function(n) max(1L, n %/% 30L)

# What the lines of chain_series() show, under the legend.
window_note <- function(window) {
  if (window > 1L) {
    mtext(sprintf("faint: every kept sweep; lines: each chain's moving mean over %d kept sweeps",
                  window), side = 1, line = -1.3, cex = 0.65, col = "grey30")
  }
}

# Panels in rows and columns, and a row below them for the legend; returns
# the graphical parameters to restore.
panel_layout <- function(rows, columns, left = 4) {
  old <- par(mfrow = par("mfrow"), mar = c(3, left, 1.5, 0.5), mgp = c(2, 0.6, 0),
             oma = c(0, 0, 1.5, 0))
  cells <- matrix(seq_len(rows * columns), rows, columns, byrow = TRUE)
  layout(rbind(cells, rows * columns + 1L), heights = c(rep(1, rows), 0.25 + 0.05 * rows))
  old
}

# The legend row: the chains' colours, and the classes' where given.
chain_legend <- function(view, chain_cols, class_cols = NULL) {
  par(mar = c(0, 0, 0, 0))
  plot.new()
  chains <- sprintf("chain %s", view$chain_ids)
  if (is.null(class_cols)) {
    legend("center", legend = chains, col = chain_cols, lwd = 3, horiz = TRUE,
           bty = "n", cex = 0.8)
    return(invisible())
  }
  legend(0.25, 0.5, legend = chains, col = chain_cols, lwd = 3, bty = "n", cex = 0.8,
         xjust = 0.5, yjust = 0.5, ncol = min(length(chains), 4L), title = "chains")
  classes <- sprintf("class %s", view$class_labels)
  legend(0.75, 0.5, legend = classes, fill = class_cols, border = NA, bty = "n",
         cex = 0.8, xjust = 0.5, yjust = 0.5, ncol = min(length(classes), 6L),
         title = "classes")
}

#' Class sizes and their rank plots, chain by chain
#'
#' Draws, for each chosen class, two panels: the number of items it held in
#' every kept sweep, faint and transparent for each chain, with a moving mean
#' over about a thirtieth of the kept sweeps in the chain's colour, and a rank plot of
#' that size (Vehtari et al. 2021). Class sizes describe the partition as a
#' whole and can settle more slowly than any single item.
#'
#' The rank plot ranks the sizes of all chains together and shows, for each
#' chain, how many of its draws fall into each of a number of equal bins of
#' ranks. Chains that have mixed draw from the same distribution, so each
#' chain's counts stay near the dashed line (an equal share per bin); a
#' chain whose counts pile up at low or high ranks stays below or above the
#' others. Tied sizes are ranked in a fixed scrambled order of the draws
#' (the same for every chain, and using no random numbers), so that ties do
#' not pile up in one bin.
#'
#' Every panel gives each chain the same colour, named in the legend below
#' the panels; the title gives the burn-in and thinning of the sweeps drawn.
#'
#' @inheritParams corvath_class_frequencies
#' @param fit A result of [corvath_run()] or of [corvath()] (whose class
#'   sizes are counted from its class traces).
#' @param classes (integer) Class numbers (from 1) to draw, at most 12; by
#'   default the first (up to) 12 classes.
#' @param ranks (logical) Whether to draw the rank plots (default `TRUE`).
#'
#' @return `fit`, invisibly. Called for its plot.
#' @seealso [summary()][summary.corvath_fit] for the R-hat and ESS of these
#'   traces.
#' @references Vehtari A, Gelman A, Simpson D, Carpenter B, Bürkner P-C (2021).
#'   Rank-normalization, folding, and localization: an improved R-hat for
#'   assessing convergence of MCMC. *Bayesian Analysis* 16(2), 667-718.
#' @examples
#' data("corvath_example", package = "corvath")
#' ex <- corvath_example
#' fit <- corvath_run(ex$links, ex$priors, nsweeps = 300, burnin = 100,
#'                    chains = 3, seed = 1)
#' corvath_plot_class_sizes(fit)
#' @md
#' @export
corvath_plot_class_sizes <- function(fit, burnin = 0, thin = 1, classes = NULL,
                                     chains = NULL, ranks = TRUE) {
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
  if (!is.logical(ranks) || length(ranks) != 1L || is.na(ranks)) {
    input_error("ranks", "must be TRUE or FALSE.")
  }
  per_class <- if (ranks) 2L else 1L
  columns <- if (ranks) min(2L, length(classes)) else ceiling(sqrt(length(classes)))
  rows <- ceiling(length(classes) / columns)
  old <- panel_layout(rows, columns * per_class)
  on.exit(par(old))
  chain_cols <- chain_colours(length(view$chains))
  window <- mean_window(length(view$chains[[1L]]$sweeps))
  sweep_range <- range(unlist(lapply(view$chains, function(ch) ch$sweeps)))
  for (j in classes) {
    values <- lapply(view$chains, function(ch) ch$sizes[j, ])
    plot(NA, xlim = sweep_range, ylim = range(unlist(values)), xlab = "sweep",
         ylab = "items", main = sprintf("class %s: size", view$class_labels[j]),
         cex.main = 0.9)
    chain_series(lapply(view$chains, function(ch) ch$sweeps), values, chain_cols, window)
    if (ranks) rank_panel(values, chain_cols, sprintf("class %s: ranks of size",
                                                      view$class_labels[j]))
  }
  # Empty cells of the last row, then the legend.
  for (e in seq_len(rows * columns * per_class - length(classes) * per_class)) plot.new()
  chain_legend(view, chain_cols)
  window_note(window)
  mtext(sprintf("Class sizes, %s (%s)", chain_count(view), run_label(fit, burnin, thin)),
        side = 3, outer = TRUE, line = 0.3, cex = 0.8)
  invisible(fit)
}

# A rank plot: the draws of all chains ranked together, and per chain the
# count of its draws in each bin of ranks, as steps; the dashed line is the
# count of a chain whose draws are spread evenly.
rank_panel <- function(values, chain_cols, main) {
  counts <- rank_counts(values)
  bins <- ncol(counts)
  expected <- length(values[[1L]]) / bins
  plot(NA, xlim = c(0, bins), ylim = c(0, max(counts, 2 * expected)),
       xlab = "rank (bins of all chains' draws)", ylab = "draws",
       main = main, cex.main = 0.9, xaxt = "n")
  axis(1, at = c(0, bins / 2, bins), labels = c("low", "", "high"))
  abline(h = expected, lty = 2, col = "grey40")
  for (k in seq_len(nrow(counts))) {
    graphics::lines(0:bins, c(counts[k, ], counts[k, bins]), type = "s",
                    col = chain_cols[k], lwd = 1.5)
  }
}

# Chains x bins counts of the ranks of the pooled draws. Ties are broken in
# a fixed scrambled order of the draws' positions, the same for every chain.
rank_counts <- function(values) {
  n <- length(values[[1L]])
  pooled <- unlist(values)
  scramble <- (seq_along(pooled) * 0.6180339887498949) %% 1
  rank <- integer(length(pooled))
  rank[order(pooled, scramble)] <- seq_along(pooled)
  bins <- max(2L, min(20L, n %/% 10L))
  bin <- pmin(bins, ceiling(rank * bins / length(pooled)))
  chain <- rep(seq_along(values), lengths(values))
  counts <- table(factor(chain, seq_along(values)), factor(bin, seq_len(bins)))
  matrix(as.integer(counts), length(values), bins)
}

# One colour per chain, the same in every plot.
chain_colours <- function(n) grDevices::hcl.colors(max(n, 1L), "Dark 3")[seq_len(n)]

# One colour per class: the Okabe-Ito colours (without black) for up to 8
# classes, evenly spaced hues beyond.
class_colours <- function(n) {
  okabe_ito <- c("#E69F00", "#56B4E9", "#009E73", "#F0E442", "#0072B2", "#D55E00",
                 "#CC79A7", "#999999")
  if (n <= 8L) return(okabe_ito[seq_len(n)])
  grDevices::hcl.colors(n, "Dynamic")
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
