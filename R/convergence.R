# summary() of a "corvath_fit" and its print method: each item's modal class
# and posterior's convergence measures of its "in the modal class" indicator,
# each class's size and the measures of its size trace, and a verdict that is
# TRUE only when every item and every class passes.

# The fewest kept sweeps per chain on which the measures are defined: an ESS
# needs three draws in each half of a chain.
min_kept_for_measures <- 6L

check_threshold <- function(x, arg, min = 0) {
  if (!is.numeric(x) || length(x) != 1L || is.na(x) || x < min) {
    input_error(arg, sprintf("must be a single number of at least %s.", format(min)))
  }
  as.double(x)
}

#' @rdname corvath_fit
#' @export
summary.corvath_fit <- function(object, firm = 0.9, rhat_limit = 1.01, ess_min = 400,
                                ess_tail_min = 400, ...) {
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
  dimnames(chain_modes) <- list(item = labels, chain = view$chain_ids)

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

  rownames(items) <- NULL
  new_corvath_summary(
    items = items, classes = classes, chains = chain_modes,
    converged = length(reasons) == 0L, reasons = reasons,
    firm = firm, rhat_limit = rhat_limit, ess_min = ess_min,
    ess_tail_min = ess_tail_min,
    n_items = view$n_items, n_classes = view$n_classes, n_chains = n_chains,
    n_failed = length(failed_chains(object)), n_kept = n_kept,
    burnin = object$burnin, thin = object$thin
  )
}

# The one constructor of the "summary.corvath_fit" class.
new_corvath_summary <- function(...) {
  structure(list(...), class = "summary.corvath_fit")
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

#' @rdname corvath_fit
#' @export
print.summary.corvath_fit <- function(x, ...) {
  if (x$converged) {
    cat("Converged: every item and every class passes.\n")
  } else {
    cat(sprintf("NOT CONVERGED (%d reason%s):\n", length(x$reasons),
                if (length(x$reasons) == 1L) "" else "s"))
    for (r in utils::head(x$reasons, 4L)) {
      cat(utils::head(strwrap(r, initial = "  - ", prefix = "    "), 3L), sep = "\n")
    }
    if (length(x$reasons) > 4L) cat(sprintf("  ... %d more\n", length(x$reasons) - 4L))
  }
  cat(sprintf(paste0("corvath_run() summary: %s items, %d classes, %d chain%s, %s kept ",
                     "sweeps per chain (burn-in %s, thin %s)%s\n"),
              format(x$n_items, big.mark = ","), x$n_classes, x$n_chains,
              if (x$n_chains == 1L) "" else "s", format(x$n_kept, big.mark = ","),
              format(x$burnin), format(x$thin),
              if (x$n_failed > 0L) sprintf("; %d failed chain%s left out", x$n_failed,
                                           if (x$n_failed == 1L) "" else "s") else ""))

  it <- x$items
  label <- if (is.null(it$name)) as.character(it$item) else it$name
  # The worst items first: failing or unmeasured, then by R-hat; items that
  # never left their modal class need no row.
  ok <- !is.na(it$converged) & it$converged
  worst <- order(ok, -replace(it$rhat, is.na(it$rhat), Inf), it$frequency)
  worst <- utils::head(worst[!it$settled[worst]], 5L)
  if (length(worst) > 0L) {
    cat(sprintf("Worst items (of %s that leave their modal class):\n",
                format(sum(!it$settled), big.mark = ",")))
    print(data.frame(
      item = label[worst],
      class = if (is.null(it$class_name)) it$class[worst] else it$class_name[worst],
      frequency = round(it$frequency[worst], 3), agree = it$chains_agree[worst],
      rhat = rhat_text(it$rhat[worst]), ess_bulk = round(it$ess_bulk[worst]),
      mcse = signif(it$mcse[worst], 2), ok = it$converged[worst]
    ), row.names = FALSE)
  }
  cl <- x$classes
  ok <- !is.na(cl$converged) & cl$converged
  worst <- utils::head(order(ok, -replace(cl$rhat, is.na(cl$rhat), Inf)), 5L)
  cat(sprintf("Worst classes (size traces)%s:\n",
              if (nrow(cl) > length(worst)) sprintf(", %d of %d", length(worst), nrow(cl))
              else ""))
  print(data.frame(
    class = if (is.null(cl$name)) cl$class[worst] else cl$name[worst],
    size = round(cl$size[worst], 1), rhat = rhat_text(cl$rhat[worst]),
    ess_bulk = round(cl$ess_bulk[worst]), ess_tail = round(cl$ess_tail[worst]),
    ok = cl$converged[worst]
  ), row.names = FALSE)

  cat(sprintf(paste0("Firm items (modal class in >= %s%% of kept sweeps in every chain): ",
                     "%s of %s; %s never leave it\n"),
              format(100 * x$firm), format(sum(it$firm), big.mark = ","),
              format(x$n_items, big.mark = ","), format(sum(it$settled), big.mark = ",")))
  if (x$n_chains > 1L) {
    disagree <- !it$chains_agree
    if (!any(disagree)) {
      cat("Chains agree on the modal class of every item.\n")
    } else {
      cat(sprintf("Chains disagree on the modal class of %s item%s: %s\n",
                  format(sum(disagree), big.mark = ","),
                  if (sum(disagree) == 1L) "" else "s", name_some(label[disagree], 8L)))
    }
  }
  cat(sprintf(paste0("R-hat < %s and bulk ESS >= %s (classes also tail ESS >= %s), as ",
                     "posterior computes them.\n"),
              format(x$rhat_limit), format(x$ess_min), format(x$ess_tail_min)))
  invisible(x)
}

# R-hat with three decimals, so that 1.000 does not print as 1.
rhat_text <- function(x) ifelse(is.na(x), "NA", sprintf("%.3f", x))
