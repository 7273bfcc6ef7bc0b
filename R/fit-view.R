# The one view of a run that every summary, plot and conversion reads: the
# kept draws of each chain after a further selection (burnin, thin), with the
# shape and labels of the run, whether the run is a "corvath_fit" or the list
# corvath() returns.
#
# For a corvath() result the kept sweeps are burnin + 1, burnin + 1 + thin,
# ... up to the last sweep; the class of item i in sweep k is
# class_table[i, k], a class number from 1 to J, where J = nrow(fit$z).

# Checks that `fit` looks like the list corvath() returns and returns the
# pieces the helpers need: the class trace, the number of items and the number
# of classes. When `weights` is TRUE the weight trace (`prob_table`) is checked
# as well.
check_corvath_list <- function(fit, weights = FALSE) {
  if (!is.list(fit)) {
    refuse_input("fit", "`fit` must be the list returned by corvath(), not ",
         class(fit)[1L], ".")
  }
  need <- c("class_table", "z", if (weights) "prob_table")
  missing <- need[!need %in% names(fit)]
  if (length(missing) > 0L) {
    refuse_input("fit", "`fit` must be the list returned by corvath(); it has no ",
         paste0("`", missing, "`", collapse = ", "), " element.")
  }
  ct <- fit$class_table
  if (!is.matrix(ct) || !is.numeric(ct)) {
    refuse_input("fit", "`fit$class_table` must be a numeric matrix (items x sweeps).")
  }
  z <- fit$z
  if (!is.matrix(z) || nrow(z) < 1L) {
    refuse_input("fit", "`fit$z` must be a matrix with one row per class.")
  }
  n_classes <- nrow(z)
  n_items <- nrow(ct)
  if (ncol(z) != n_items) {
    refuse_input("fit", sprintf(paste0("`fit$z` has %d columns but `fit$class_table` has %d ",
                        "rows; both must count the items."),
                 ncol(z), n_items))
  }
  if (anyNA(ct) || any(ct != round(ct)) || any(ct < 1 | ct > n_classes)) {
    refuse_input("fit", sprintf(paste0("`fit$class_table` must hold class numbers from 1 ",
                        "to %d (the number of rows of `fit$z`)."),
                 n_classes))
  }
  if (weights) {
    pt <- fit$prob_table
    if (!is.matrix(pt) || !is.numeric(pt) || !identical(dim(pt), dim(ct))) {
      refuse_input("fit", "`fit$prob_table` must be a numeric matrix of the same size as ",
           "`fit$class_table`.")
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
    refuse_input("fit", "`fit` holds no sweeps: run corvath() with `nsweeps` of 1 or more.")
  }
  if (burnin >= nsweeps) {
    refuse_input("burnin", sprintf(paste0("`burnin` (%s) must be smaller than the number of ",
                        "sweeps in `fit` (%d)."),
                 format(burnin), nsweeps))
  }
  seq(from = burnin + 1, to = nsweeps, by = thin)
}

# A run seen the same way whichever object holds it: the list corvath()
# returns or a "corvath_fit". Returns the kept draws after a further `burnin`
# and `thin`, chain by chain (classes and weights as items x draws matrices,
# the sweep numbers of the draws), the per-chain class counts when they can
# stand for the class traces, and the shape and labels of the run; `items`
# (item numbers) and `chains` (chain numbers) narrow it, NULL for all.
# `weights` asks for the weight traces as well.
run_view <- function(fit, burnin = 0, thin = 1, items = NULL, chains = NULL,
                     weights = FALSE) {
  if (missing(fit)) missing_fit()
  view <- if (inherits(fit, "corvath_fit")) {
    fit_view(fit, burnin, thin, chains, weights)
  } else {
    list_view(fit, burnin, thin, chains, weights)
  }
  select_items(view, items)
}

list_view <- function(fit, burnin, thin, chains, weights) {
  info <- check_corvath_list(fit, weights = weights)
  keep <- kept_sweeps(info$nsweeps, burnin, thin)
  if (!is.null(chains) && !identical(as.double(chains), 1)) {
    input_error("chains", "must be NULL or 1 for a result of corvath(), which is one chain.")
  }
  list(
    chains = list(list(
      classes = info$class_table[, keep, drop = FALSE],
      weights = if (weights) fit$prob_table[, keep, drop = FALSE],
      sweeps = keep
    )),
    counts = NULL,
    n_items = info$n_items, n_classes = info$n_classes,
    item_labels = number_labels(info$n_items),
    class_labels = number_labels(info$n_classes),
    item_names = NULL, class_names = NULL, chain_ids = 1L, step = thin,
    burnin = burnin, thin = thin
  )
}

# The view narrowed to `items` (NULL: all of them); `items` of the result
# holds their numbers.
select_items <- function(view, items) {
  if (is.null(items)) {
    view$items <- seq_len(view$n_items)
    return(view)
  }
  items <- check_items(items, view$n_items)
  by_item <- per_sweep(names(run_outputs))
  by_item <- by_item[output_column("rows")[by_item] == "items"]
  view$chains <- lapply(view$chains, function(ch) {
    for (what in by_item) {
      if (!is.null(ch[[what]])) ch[[what]] <- ch[[what]][items, , drop = FALSE]
    }
    ch
  })
  if (!is.null(view$counts)) {
    view$counts <- lapply(view$counts, function(cnt) cnt[, items, drop = FALSE])
  }
  view$n_items <- length(items)
  view$item_labels <- view$item_labels[items]
  if (!is.null(view$item_names)) view$item_names <- view$item_names[items]
  view$items <- items
  view
}

# Chain numbers of a fit with `n` chains; NULL means all of them.
check_chains <- function(chains, n) {
  if (is.null(chains)) return(seq_len(n))
  if (!is.numeric(chains) || length(chains) == 0L || anyNA(chains) ||
      any(chains != round(chains)) || any(chains < 1 | chains > n) ||
      anyDuplicated(chains)) {
    input_error("chains", sprintf("must be distinct chain numbers from 1 to %d.", n))
  }
  as.integer(chains)
}

# The view of a corvath_fit. `burnin` drops the kept sweeps numbered up to
# `burnin`; `thin` then keeps every thin-th remaining draw. Chains that failed
# are left out.
fit_view <- function(fit, burnin, thin, chains, weights) {
  validate_corvath_fit(fit)
  check_selection(burnin, thin)
  asked <- !is.null(chains)
  chains <- check_chains(chains, length(fit$chains))
  failed <- intersect(chains, failed_chains(fit))
  if (asked && length(failed)) {
    input_error("chains", sprintf("holds chain %s, which failed; it has no draws to summarise.",
                                  name_some(failed)))
  }
  chain_ids <- setdiff(chains, failed)
  ok <- fit$chains[chain_ids]
  if (length(ok) == 0L) {
    refuse_input("fit", "Every chain of `fit` failed; there are no draws to summarise.")
  }
  last <- max(vapply(ok, function(ch) max(c(0, ch$kept)), numeric(1)))
  if (last == 0) {
    refuse_input("fit", "`fit` holds no kept sweeps: run corvath_run() with a `burnin` ",
         "smaller than `nsweeps`.")
  }
  if (burnin >= last) {
    refuse_input("burnin", sprintf(paste0("`burnin` (%s) must be smaller than the number of ",
                        "the last sweep kept in `fit` (%s)."),
                 format(burnin), format(last)))
  }
  whole <- burnin == 0 && thin == 1
  draws <- lapply(ok, function(ch) {
    pick <- which(ch$kept > burnin)
    pick <- pick[(seq_along(pick) - 1L) %% thin == 0L]
    out <- lapply(ch[per_sweep(names(run_outputs))], function(m) {
      if (is.null(m) || whole) m else m[, pick, drop = FALSE]
    })
    # Outputs the chain does not hold stay in the list as NULL.
    names(out) <- per_sweep(names(run_outputs))
    c(out, list(sweeps = ch$kept[pick]))
  })
  has_counts <- all(vapply(ok, function(ch) !is.null(ch$counts), logical(1)))
  if (weights && is.null(draws[[1L]]$weights)) {
    refuse_input("fit", "`fit` holds no weight traces: run corvath_run() with `keep` ",
         "including \"weights\".")
  }
  list(
    chains = draws,
    counts = if (whole && has_counts) lapply(ok, function(ch) ch$counts),
    n_items = fit$n_items, n_classes = fit$n_classes,
    item_labels = fit$item_names %||% number_labels(fit$n_items),
    class_labels = fit$class_names %||% number_labels(fit$n_classes),
    item_names = fit$item_names, class_names = fit$class_names,
    chain_ids = chain_ids, burnin = burnin, thin = thin, keep = fit$keep,
    has_counts = has_counts
  )
}

# The class traces of every chain of a view, or an error saying how to keep
# them.
# `counted` says that the class counts would do, when they cover the view.
view_classes <- function(view, counted = FALSE) {
  traces <- lapply(view$chains, function(ch) ch$classes)
  if (any(vapply(traces, is.null, logical(1)))) {
    stored <- c(weights = "weight traces", counts = "class counts")[
      intersect(c("weights", "counts"), view$keep)]
    refuse_input("fit", sprintf(paste0(
      "`fit` holds no class traces (only %s): run corvath_run() with `keep` ",
      "including \"classes\"%s."), paste(stored, collapse = " and "),
      if (counted && isTRUE(view$has_counts)) {
        ", or leave out `burnin` and `thin` to use its class counts"
      } else ""))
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
  lapply(view_classes(view, counted = TRUE), native_class_counts,
         n_classes = view$n_classes)
}
