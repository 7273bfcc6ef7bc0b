# summary() of a corvath_run() result: each item's modal class and posterior's
# convergence measures of its "in the modal class" indicator, each class's
# size and the measures of its size trace, and a verdict that is TRUE only
# when every item and every class passes.

# The fewest kept sweeps per chain on which the measures are defined: an ESS
# needs three draws in each half of a chain.
min_kept_for_measures <- 6L

check_threshold <- function(x, arg, min = 0) {
  if (!is.numeric(x) || length(x) != 1L || is.na(x) || x < min) {
    input_error(arg, sprintf("must be a single number of at least %s.", format(min)))
  }
  as.double(x)
}

summarise_fit <- function(object, firm = 0.9, rhat_limit = 1.01, ess_min = 400,
                          ess_tail_min = 400) {
  if (!is.numeric(firm) || length(firm) != 1L || is.na(firm) ||
      firm <= 0 || firm > 1) {
    input_error("firm", "must be a single number above 0 and at most 1.")
  }
  rhat_limit <- check_threshold(rhat_limit, "rhat_limit", 1)
  ess_min <- check_threshold(ess_min, "ess_min")
  ess_tail_min <- check_threshold(ess_tail_min, "ess_tail_min")
  view <- run_view(object)
  n_chains <- length(view$chains)
  n_kept <- length(view$chains[[1L]]$sweeps)
  labels <- view$item_labels

  # Modal classes, chains pooled, and how each chain sees them.
  counts <- view_counts(view)
  freq <- Reduce(`+`, counts) / (n_chains * n_kept)
  modal <- as.integer(modal_of(freq))
  at_modal <- cbind(seq_len(view$n_items), modal)
  chain_modes <- vapply(counts, modal_of, integer(view$n_items))
  chain_modes <- matrix(chain_modes, nrow = view$n_items)
  chain_share <- vapply(counts, function(cnt) cnt[at_modal] / n_kept,
                        numeric(view$n_items))
  chain_share <- matrix(chain_share, nrow = view$n_items)
  dimnames(chain_modes) <- list(item = labels, chain = used_chains(object))

  items <- data.frame(item = seq_len(view$n_items))
  if (!is.null(view$item_names)) items$name <- view$item_names
  items$class <- modal
  if (!is.null(view$class_names)) items$class_name <- view$class_names[modal]
  items$frequency <- freq[at_modal]
  items$firm <- apply(chain_share >= firm, 1L, all)
  items$chains_agree <- apply(chain_modes == modal, 1L, all)
  items$settled <- items$frequency == 1

  reasons <- character(0)
  if (n_chains < 2L) {
    reasons <- c(reasons, paste0(
      "only one chain: R-hat compares chains, so a verdict needs at least two ",
      "(run corvath_run() with `chains` of 2 or more)."))
  }
  if (n_kept < min_kept_for_measures) {
    reasons <- c(reasons, sprintf(paste0(
      "only %d kept sweep%s per chain: R-hat and ESS need at least %d (run ",
      "longer)."), n_kept, if (n_kept == 1L) "" else "s", min_kept_for_measures))
  }

  # Items: the 0/1 indicator of holding the modal class, read from the class
  # traces in native code without being built.
  traces <- lapply(view$chains, function(ch) ch$classes)
  if (any(vapply(traces, is.null, logical(1)))) {
    items$rhat <- items$ess_bulk <- items$mcse <- NA_real_
    items$converged <- NA
    reasons <- c(reasons, paste0(
      "the run kept no class traces, which the per-item measures need: run ",
      "corvath_run() with `keep` including \"classes\"."))
  } else {
    m <- trace_measures(traces, target = modal, tail = FALSE)
    items$rhat <- m[, "rhat"]
    items$ess_bulk <- m[, "ess_bulk"]
    items$mcse <- m[, "mcse_mean"]
    measured <- !is.na(items$rhat) & !is.na(items$ess_bulk)
    items$converged <- verdicts(items$settled, measured,
                                items$rhat < rhat_limit & items$ess_bulk >= ess_min)
    reasons <- c(reasons, row_reasons(
      items$converged, "item", labels, items$rhat,
      sprintf("with R-hat at or above %s or bulk ESS below %s", format(rhat_limit),
              format(ess_min))))
  }

  # Classes: their size traces.
  classes <- data.frame(class = seq_len(view$n_classes))
  if (!is.null(view$class_names)) classes$name <- view$class_names
  sizes <- lapply(view$chains, function(ch) ch$sizes)
  if (any(vapply(sizes, is.null, logical(1)))) {
    classes$size <- classes$rhat <- classes$ess_bulk <- classes$ess_tail <- NA_real_
    classes$constant <- classes$converged <- NA
    reasons <- c(reasons, paste0(
      "the fit holds no class-size traces (it was made by an older version of ",
      "corvath): run it again."))
  } else {
    classes$size <- Reduce(`+`, lapply(sizes, rowSums)) / (n_chains * n_kept)
    lowest <- Reduce(pmin, lapply(sizes, function(s) apply(s, 1L, min)))
    highest <- Reduce(pmax, lapply(sizes, function(s) apply(s, 1L, max)))
    classes$constant <- lowest == highest
    m <- trace_measures(sizes, tail = TRUE)
    classes$rhat <- m[, "rhat"]
    classes$ess_bulk <- m[, "ess_bulk"]
    classes$ess_tail <- m[, "ess_tail"]
    measured <- !is.na(classes$rhat) & !is.na(classes$ess_bulk) &
      !is.na(classes$ess_tail)
    classes$converged <- verdicts(
      classes$constant, measured, classes$rhat < rhat_limit &
        classes$ess_bulk >= ess_min & classes$ess_tail >= ess_tail_min)
    reasons <- c(reasons, row_reasons(
      classes$converged, "class", view$class_labels, classes$rhat,
      sprintf("with R-hat at or above %s, bulk ESS below %s or tail ESS below %s",
              format(rhat_limit), format(ess_min), format(ess_tail_min)),
      plural = "classes"))
  }

  structure(list(
    items = items, classes = classes, chains = chain_modes,
    converged = length(reasons) == 0L, reasons = reasons,
    firm = firm, rhat_limit = rhat_limit, ess_min = ess_min,
    ess_tail_min = ess_tail_min,
    n_items = view$n_items, n_classes = view$n_classes, n_chains = n_chains,
    n_failed = length(failed_chains(object)), n_kept = n_kept,
    burnin = object$burnin, thin = object$thin
  ), class = "summary.corvath_fit")
}

used_chains <- function(fit) {
  which(vapply(fit$chains, function(ch) is.null(ch$error), logical(1)))
}

# TRUE for a row that is settled or measured within the thresholds, FALSE for
# one measured outside them, NA for one that changes but cannot be measured.
verdicts <- function(settled, measured, within) {
  out <- rep(NA, length(settled))
  out[measured] <- within[measured]
  out[settled] <- TRUE
  out
}

# The reasons a set of rows (items or classes) gives against convergence.
row_reasons <- function(verdict, what, label, rhat, outside,
                        plural = paste0(what, "s")) {
  count <- function(rows) {
    sprintf("%s %s", format(length(rows), big.mark = ","),
            if (length(rows) == 1L) what else plural)
  }
  out <- character(0)
  unknown <- which(is.na(verdict))
  if (length(unknown) > 0L) {
    out <- c(out, sprintf(paste0(
      "%s whose trace changes but cannot be measured (too few kept sweeps, or ",
      "a trace split evenly between two values): %s."),
      count(unknown), name_some(label[unknown], 5L)))
  }
  failing <- which(!is.na(verdict) & !verdict)
  if (length(failing) > 0L) {
    failing <- failing[order(-replace(rhat[failing], is.na(rhat[failing]), Inf))]
    out <- c(out, sprintf("%s %s: %s.", count(failing), outside,
                          name_some(label[failing], 5L)))
  }
  out
}

print_fit_summary <- function(x, ...) {
  cat(if (x$converged) "Converged: every item and class passes.\n" else
    sprintf("NOT CONVERGED (%d reason%s):\n", length(x$reasons),
            if (length(x$reasons) == 1L) "" else "s"))
  for (r in x$reasons) cat(strwrap(r, initial = "  - ", prefix = "    "), sep = "\n")
  cat(sprintf(paste0("corvath_run() summary: %s items, %d classes, %d chain%s, ",
                     "%s kept sweeps per chain (burn-in %s, thin %s)\n"),
              format(x$n_items, big.mark = ","), x$n_classes, x$n_chains,
              if (x$n_chains == 1L) "" else "s", format(x$n_kept, big.mark = ","),
              format(x$burnin), format(x$thin)))
  if (x$n_failed > 0L) {
    cat(sprintf("(%d failed chain%s left out)\n", x$n_failed,
                if (x$n_failed == 1L) "" else "s"))
  }
  cat(sprintf(paste0("Thresholds: R-hat < %s, bulk ESS >= %s (classes also tail ",
                     "ESS >= %s); measures as posterior computes them\n"),
              format(x$rhat_limit), format(x$ess_min), format(x$ess_tail_min)))

  it <- x$items
  label <- if (is.null(it$name)) as.character(it$item) else it$name
  # The least settled items first: failing or unmeasured, then by R-hat.
  ok <- !is.na(it$converged) & it$converged
  order_by <- order(ok, -replace(it$rhat, is.na(it$rhat), Inf), it$frequency)
  shown <- utils::head(order_by[!it$settled[order_by]], 8L)
  if (length(shown) > 0L) {
    cat("Least settled items:\n")
    print(data.frame(
      item = label[shown],
      class = if (is.null(it$class_name)) it$class[shown] else it$class_name[shown],
      frequency = round(it$frequency[shown], 3), agree = it$chains_agree[shown],
      rhat = round(it$rhat[shown], 3), ess_bulk = round(it$ess_bulk[shown]),
      mcse = signif(it$mcse[shown], 2), ok = it$converged[shown]
    ), row.names = FALSE)
  }
  cl <- x$classes
  cat("Classes (sizes):\n")
  ok <- !is.na(cl$converged) & cl$converged
  shown <- utils::head(order(ok, -replace(cl$rhat, is.na(cl$rhat), Inf)), 8L)
  print(data.frame(
    class = if (is.null(cl$name)) cl$class[shown] else cl$name[shown],
    size = round(cl$size[shown], 1), rhat = round(cl$rhat[shown], 3),
    ess_bulk = round(cl$ess_bulk[shown]), ess_tail = round(cl$ess_tail[shown]),
    ok = cl$converged[shown]
  ), row.names = FALSE)
  if (nrow(cl) > length(shown)) cat(sprintf("  ... %d more classes\n", nrow(cl) - length(shown)))
  cat(sprintf(paste0("Items: %s of %s firm (modal class in >= %s%% of kept sweeps ",
                     "of every chain), %s always in it; chains disagree on %s\n"),
              format(sum(it$firm), big.mark = ","), format(x$n_items, big.mark = ","),
              format(100 * x$firm), format(sum(it$settled), big.mark = ","),
              format(sum(!it$chains_agree), big.mark = ",")))
  invisible(x)
}
