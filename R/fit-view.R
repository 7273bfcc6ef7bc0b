# The one view of a run that every summary, plot and conversion reads: the
# kept draws of each chain after a further selection (burnin, thin), with the
# shape and labels of the run, whether the run is a "corvath_fit" or the list
# corvath() returns.
#
# For a corvath() result the kept sweeps are burnin + 1, burnin + 1 + thin,
# ... up to the last sweep; the class of item i in sweep k is
# class_table[i, k], a class number from 1 to J, where J = nrow(fit$z).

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

# The indices of the sweeps that are kept after `burnin` sweeps are dropped
# and every `thin`-th one of the rest is taken, starting with the first.
kept_sweeps <- function(nsweeps, burnin = 0, thin = 1) {
  check_selection(burnin, thin)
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

# A run seen the same way whichever object holds it: the list corvath()
# returns or a "corvath_fit". Returns the kept draws after a further `burnin`
# and `thin`, chain by chain (classes and weights as items x draws matrices,
# the sweep numbers of the draws), the per-chain class counts when they can
# stand for the class traces, and the shape and labels of the run.
run_view <- function(fit, burnin = 0, thin = 1, prob = FALSE) {
  if (inherits(fit, "corvath_fit")) {
    return(fit_view(fit, burnin, thin, prob))
  }
  info <- check_fit(fit, prob = prob)
  keep <- kept_sweeps(info$nsweeps, burnin, thin)
  list(
    chains = list(list(
      classes = info$class_table[, keep, drop = FALSE],
      weights = if (prob) fit$prob_table[, keep, drop = FALSE],
      sweeps = keep
    )),
    counts = NULL,
    n_items = info$n_items, n_classes = info$n_classes,
    item_labels = number_labels(info$n_items),
    class_labels = number_labels(info$n_classes),
    item_names = NULL, class_names = NULL,
    burnin = burnin, thin = thin
  )
}

# The view of a corvath_fit. `burnin` drops the kept sweeps numbered up to
# `burnin`; `thin` then keeps every thin-th remaining draw. Chains that failed
# are left out.
fit_view <- function(fit, burnin, thin, prob) {
  check_selection(burnin, thin)
  ok <- Filter(function(ch) is.null(ch$error), fit$chains)
  if (length(ok) == 0L) {
    stop("Every chain of `fit` failed; there are no draws to summarise.",
         call. = FALSE)
  }
  last <- max(vapply(ok, function(ch) max(c(0, ch$kept)), numeric(1)))
  if (last == 0) {
    stop("`fit` holds no kept sweeps: run corvath_run() with a `burnin` ",
         "smaller than `nsweeps`.", call. = FALSE)
  }
  if (burnin >= last) {
    stop(sprintf(paste0("`burnin` (%s) must be smaller than the number of ",
                        "the last sweep kept in `fit` (%s)."),
                 format(burnin), format(last)), call. = FALSE)
  }
  whole <- burnin == 0 && thin == 1
  chains <- lapply(ok, function(ch) {
    pick <- which(ch$kept > burnin)
    pick <- pick[(seq_along(pick) - 1L) %% thin == 0L]
    list(
      classes = if (!is.null(ch$classes)) {
        if (whole) ch$classes else ch$classes[, pick, drop = FALSE]
      },
      weights = if (!is.null(ch$weights)) {
        if (whole) ch$weights else ch$weights[, pick, drop = FALSE]
      },
      sweeps = ch$kept[pick]
    )
  })
  has_counts <- all(vapply(ok, function(ch) !is.null(ch$counts), logical(1)))
  if (prob && is.null(chains[[1L]]$weights)) {
    stop("`fit` holds no weight traces: run corvath_run() with `keep` ",
         "including \"weights\".", call. = FALSE)
  }
  list(
    chains = chains,
    counts = if (whole && has_counts) lapply(ok, function(ch) ch$counts),
    n_items = fit$n_items, n_classes = fit$n_classes,
    item_labels = fit$item_names %||% number_labels(fit$n_items),
    class_labels = fit$class_names %||% number_labels(fit$n_classes),
    item_names = fit$item_names, class_names = fit$class_names,
    burnin = burnin, thin = thin
  )
}

# The class traces of every chain of a view, or an error saying how to keep
# them.
view_classes <- function(view) {
  traces <- lapply(view$chains, function(ch) ch$classes)
  if (any(vapply(traces, is.null, logical(1)))) {
    stop("`fit` holds no class traces (only class counts): run corvath_run() ",
         "with `keep` including \"classes\", or use burnin = 0 and thin = 1 ",
         "for what the counts give.", call. = FALSE)
  }
  traces
}

# Items x classes counts of each chain of a view: the stored counts when they
# cover the view, otherwise counted from the class traces.
view_counts <- function(view) {
  if (!is.null(view$counts)) {
    return(lapply(view$counts, function(cnt) {
      matrix(as.double(t(cnt)), view$n_items, view$n_classes)
    }))
  }
  lapply(view_classes(view), function(tr) {
    out <- vapply(seq_len(view$n_classes), function(j) rowSums(tr == j),
                  numeric(view$n_items))
    # vapply drops to a vector when there is a single item.
    matrix(out, nrow = view$n_items, ncol = view$n_classes)
  })
}
