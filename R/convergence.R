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
                                ess_tail_min = 400, partition_limit = 1.01, ...) {
  if (!is.numeric(firm) || length(firm) != 1L || is.na(firm) ||
      firm <= 0 || firm > 1) {
    input_error("firm", "must be a single number above 0 and at most 1.")
  }
  rhat_limit <- check_threshold(rhat_limit, "rhat_limit", 1)
  ess_min <- check_threshold(ess_min, "ess_min")
  ess_tail_min <- check_threshold(ess_tail_min, "ess_tail_min")
  partition_limit <- check_threshold(partition_limit, "partition_limit", 1)
  view <- run_view(object)
  n_chains <- length(view$chains)
  n_kept <- length(view$chains[[1L]]$sweeps)
  labels <- view$item_labels
  failed <- failed_chains(object)
  groups <- attr(object, "exchangeable")
  partition <- NULL
  limits <- list(rhat = rhat_limit, ess = ess_min, ess_tail = ess_tail_min,
                 n_kept = n_kept, thin = object$thin, failed = length(failed) > 0L)

  reasons <- c(failed_reasons(object, failed),
               chain_count_reason(n_chains, failed),
               kept_reason(n_kept))

  # Modal classes, chains pooled, and how each chain sees them: from the
  # class traces or the stored counts, whichever the fit holds.
  traces <- lapply(view$chains, function(ch) ch$classes)
  has_traces <- !any(vapply(traces, is.null, logical(1)))
  counts <- if (has_traces || !is.null(view$counts)) view_counts(view)
  items <- data.frame(item = seq_len(view$n_items))
  if (!is.null(view$item_names)) items$name <- view$item_names
  if (is.null(counts)) {
    modal <- rep(NA_integer_, view$n_items)
    chain_modes <- matrix(NA_integer_, view$n_items, n_chains)
    items$class <- modal
    if (!is.null(view$class_names)) items$class_name <- NA_character_
    items$frequency <- NA_real_
    items$firm <- items$chains_agree <- items$settled <- NA
  } else {
    freq <- Reduce(`+`, counts) / (n_chains * n_kept)
    modal <- as.integer(modal_of(freq))
    at_modal <- cbind(seq_len(view$n_items), modal)
    chain_modes <- matrix(vapply(counts, modal_of, integer(view$n_items)),
                          nrow = view$n_items)
    chain_share <- matrix(vapply(counts, function(cnt) cnt[at_modal] / n_kept,
                                 numeric(view$n_items)), nrow = view$n_items)
    items$class <- modal
    if (!is.null(view$class_names)) items$class_name <- view$class_names[modal]
    items$frequency <- freq[at_modal]
    items$firm <- apply(chain_share >= firm, 1L, all)
    items$chains_agree <- apply(chain_modes == modal, 1L, all)
    items$settled <- items$frequency == 1
  }
  dimnames(chain_modes) <- list(item = labels, chain = view$chain_ids)

  # Items: the 0/1 indicator of holding the modal class, read from the class
  # traces in native code without being built.
  if (!has_traces) {
    items$rhat <- items$ess_bulk <- items$mcse <- NA_real_
    items$converged <- NA
    reasons <- c(reasons, keep = keep_reason(object, counts))
  } else {
    m <- trace_measures(traces, target = modal, tail = FALSE)
    items$rhat <- verdict_rhat(m)
    items$ess_bulk <- m[, "ess_bulk"]
    items$mcse <- m[, "mcse_mean"]
    status <- row_status(items$settled, items$rhat, items$ess_bulk, NULL, limits)
    start <- attr(object, "shared_start")
    if (!is.null(start) && n_chains > 1L) {
      status[status == "settled" & !is.na(start) & start == modal] <- "stuck"
    }
    # The label-free check of the partition, and where the inputs cannot
    # tell classes apart, the items whose chains differ by labels only.
    if (n_chains > 1L && n_kept >= min_kept_for_measures) {
      partition <- partition_check(traces, chain_modes, labels, partition_limit)
      reasons <- c(reasons, partition_reason(partition, partition_limit))
      if (length(groups) && all(partition$converged)) {
        swapped <- vapply(seq_len(view$n_items), function(i) {
          any(vapply(groups, function(g) all(chain_modes[i, ] %in% g), logical(1)))
        }, logical(1))
        status[status == "disagree" & swapped] <- "relabelled"
      }
    }
    items$converged <- status %in% c("settled", "ok", "relabelled")
    described <- function(rows) {
      sprintf("item %s (modal class by chain: %s)", labels[rows],
              apply(chain_modes[rows, , drop = FALSE], 1L, paste, collapse = ", "))
    }
    reasons <- c(reasons, status_reasons(
      status, "item", "items", described, items$rhat, items$ess_bulk, NULL, limits,
      involved = function(rows) sort(unique(as.vector(chain_modes[rows, ])))))
  }

  # Classes: their size traces.
  classes <- data.frame(class = seq_len(view$n_classes))
  if (!is.null(view$class_names)) classes$name <- view$class_names
  sizes <- lapply(view$chains, function(ch) ch$sizes)
  if (any(vapply(sizes, is.null, logical(1)))) {
    classes$size <- classes$rhat <- classes$ess_bulk <- classes$ess_tail <- NA_real_
    classes$constant <- classes$converged <- NA
    reasons <- c(reasons, sizes = paste0(
      "the fit holds no class-size traces (it was made by an older version of ",
      "corvath): run it again."))
  } else {
    chain_size <- vapply(sizes, rowMeans, numeric(view$n_classes))
    chain_size <- matrix(chain_size, nrow = view$n_classes)
    classes$size <- rowMeans(chain_size)
    lowest <- Reduce(pmin, lapply(sizes, function(s) apply(s, 1L, min)))
    highest <- Reduce(pmax, lapply(sizes, function(s) apply(s, 1L, max)))
    classes$constant <- lowest == highest
    m <- trace_measures(sizes, tail = TRUE)
    classes$rhat <- verdict_rhat(m)
    classes$ess_bulk <- m[, "ess_bulk"]
    # A quantile indicator that is constant (a size at its extreme in 5% or
    # more of the draws) says nothing of that tail: the other one decides,
    # and with neither the tail ESS is not judged.
    classes$ess_tail <- pmin(m[, "ess_q05"], m[, "ess_q95"], na.rm = TRUE)
    status <- row_status(classes$constant, classes$rhat, classes$ess_bulk,
                         classes$ess_tail, limits)
    if (!is.null(partition) && all(partition$converged)) {
      status[status == "disagree" & seq_len(view$n_classes) %in% unlist(groups)] <-
        "relabelled"
    }
    classes$converged <- status %in% c("settled", "ok", "relabelled")
    described <- function(rows) {
      sprintf("class %s (mean size by chain: %s)", view$class_labels[rows],
              apply(round(chain_size[rows, , drop = FALSE], 1), 1L, paste, collapse = ", "))
    }
    reasons <- c(reasons, status_reasons(
      status, "class", "classes", described, classes$rhat, classes$ess_bulk,
      classes$ess_tail, limits))
  }

  rownames(items) <- NULL
  new_corvath_summary(
    items = items, classes = classes, chains = chain_modes,
    converged = length(reasons) == 0L, reasons = reasons,
    firm = firm, rhat_limit = rhat_limit, ess_min = ess_min,
    ess_tail_min = ess_tail_min, partition = partition,
    partition_limit = partition_limit, exchangeable = groups,
    n_items = view$n_items, n_classes = view$n_classes, n_chains = n_chains,
    n_failed = length(failed), n_kept = n_kept,
    burnin = object$burnin, thin = object$thin
  )
}

# What a fit records for its verdict, as attributes. "shared_start": a new
# run whose chains all start from one set of initial classes (`init` a
# vector, or a list of equal vectors) keeps those classes, NA for an item
# whose priors leave it one class (it could not move from any start);
# summary() counts an item that never left that start, in any chain, against
# convergence, as chains that share a start and do not move show nothing
# about it. A continuation starts from the chains' states, never from a
# shared start. "exchangeable": the groups of classes the inputs cannot tell
# apart (exchangeable_classes()), where chains may differ by labels only.
record_facts <- function(fit, job) {
  inits <- job$init
  if (is.null(job$starts[[1L]]) && length(inits) && !is.null(inits[[1L]]) &&
      all(vapply(inits, identical, logical(1), inits[[1L]]))) {
    start <- inits[[1L]]
    start[colSums(job$priors > 0) < 2L] <- NA_integer_
    attr(fit, "shared_start") <- start
  }
  groups <- exchangeable_classes(job$links, job$priors)
  if (length(groups)) attr(fit, "exchangeable") <- groups
  fit
}

# The one constructor of the "summary.corvath_fit" class.
new_corvath_summary <- function(...) {
  structure(list(...), class = "summary.corvath_fit")
}

# The R-hat the verdict reads: posterior's (the larger of the bulk and the
# folded R-hat) where both are defined, else the one that is. The folded
# trace of a 0/1 indicator split evenly, or of sizes that take two values
# equally often, is constant, so posterior's R-hat is NA there while the
# bulk R-hat still compares the chains.
verdict_rhat <- function(m) {
  pmax(m[, "rhat_bulk"], m[, "rhat_tail"], na.rm = TRUE)
}

# Each row's standing: "settled" (its trace never changes), "unmeasured"
# (it changes but a measure is undefined), "disagree" (R-hat at or above the
# limit), "ess" (an ESS below its minimum) or "ok".
row_status <- function(settled, rhat, ess_bulk, ess_tail, limits) {
  low_tail <- if (is.null(ess_tail)) FALSE else !is.na(ess_tail) & ess_tail < limits$ess_tail
  status <- ifelse(is.na(rhat) | is.na(ess_bulk), "unmeasured",
            ifelse(rhat >= limits$rhat, "disagree",
            ifelse(ess_bulk < limits$ess | low_tail, "ess", "ok")))
  status[settled] <- "settled"
  status
}

# The reasons, one per cause, that a set of rows (items or classes) gives
# against convergence, each with its next step. `described` labels each row
# for the text; `involved` (items only) gives the classes that rows touch.
status_reasons <- function(status, what, plural, described, rhat, ess_bulk, ess_tail,
                           limits, involved = NULL) {
  count <- function(rows) {
    sprintf("%s %s", format(length(rows), big.mark = ","),
            if (length(rows) == 1L) what else plural)
  }
  label_of <- function(rows) sub(" \\(.*", "", described(rows))
  out <- character(0)
  rows <- which(status == "disagree")
  if (length(rows)) {
    rows <- rows[order(-rhat[rows])]
    out[["disagree"]] <- sprintf(paste0(
      "the chains disagree on %s (R-hat at or above %s, up to %s)%s: %s. Run ",
      "more chains from other starts, or a longer burn-in, and see whether they ",
      "meet."), count(rows), format(limits$rhat), rhat_text(max(rhat[rows])),
      if (is.null(involved)) "" else
        sprintf(", in classes %s", name_some(involved(rows), 10L)),
      name_first(described(utils::head(rows, 5L)), length(rows)))
  }
  rows <- which(status == "ess")
  if (length(rows)) {
    need <- limits$ess / ess_bulk[rows]
    if (!is.null(ess_tail)) {
      need <- pmax(need, limits$ess_tail / ess_tail[rows], na.rm = TRUE)
    }
    rows <- rows[order(-need)]
    more <- ceiling(limits$n_kept * (max(need) - 1))
    out[["ess"]] <- sprintf(paste0(
      "%s ha%s a bulk ESS below %s%s (lowest bulk ESS %s): %s. At the rate seen, ",
      "about %s more kept sweeps per chain would reach the minimum: %s."), count(rows),
      if (length(rows) == 1L) "s" else "ve", format(limits$ess),
      if (is.null(ess_tail)) "" else sprintf(" or a tail ESS below %s",
                                             format(limits$ess_tail)),
      format(round(min(ess_bulk[rows])), big.mark = ","),
      name_first(label_of(utils::head(rows, 5L)), length(rows)),
      format(more, big.mark = ","),
      if (limits$failed) {
        "run the fit again, longer, once its failed chains are mended"
      } else {
        sprintf("continue with update(fit, %s, append = TRUE)",
                format(more * limits$thin, scientific = FALSE))
      })
  }
  rows <- which(status == "stuck")
  if (length(rows)) {
    out[["start"]] <- sprintf(paste0(
      "%s never left the start that every chain shared (`init`): %s. Chains ",
      "that share one start and do not move show nothing about convergence: ",
      "run chains from different starts (leave `init` out, or give a list of ",
      "one start per chain)."), count(rows),
      name_first(sub("modal class by chain: ([0-9]+).*\\)$", "class \\1)",
                     described(utils::head(rows, 5L))), length(rows)))
  }
  rows <- which(status == "unmeasured")
  # Too few kept sweeps are a reason of their own.
  if (length(rows) && limits$n_kept >= min_kept_for_measures) {
    out[["unmeasured"]] <- sprintf(paste0(
      "%s change%s but cannot be measured (each half of every chain holds one ",
      "value): %s. Run longer."), count(rows), if (length(rows) == 1L) "s" else "",
      name_first(label_of(utils::head(rows, 5L)), length(rows)))
  }
  if (length(out)) names(out) <- paste(what, names(out), sep = "_")
  out
}

# The first few of `total` rows, named, with how many more there are.
name_first <- function(shown, total) {
  text <- paste(shown, collapse = ", ")
  if (total > length(shown)) {
    text <- sprintf("%s (and %s more)", text, format(total - length(shown), big.mark = ","))
  }
  text
}

# A reason per failed chain, naming it and its error.
failed_reasons <- function(fit, failed) {
  if (!length(failed)) return(character(0))
  left <- length(fit$chains) - length(failed)
  text <- vapply(failed, function(k) {
    err <- fit$chains[[k]]$error
    msg <- if (inherits(err, "condition")) conditionMessage(err) else paste(format(err), collapse = " ")
    sprintf("chain %d failed (%s) and is left out", k, trimws(msg))
  }, character(1))
  c(failed = sprintf(paste0(
    "%s: the verdict judges the other %d chain%s only. Remove the cause and ",
    "run the fit again (fit$chains[[k]]$error holds each error)."),
    paste(text, collapse = "; "), left, if (left == 1L) "" else "s"))
}

chain_count_reason <- function(n_chains, failed) {
  if (n_chains >= 2L) return(character(0))
  if (length(failed)) {
    return(c(chains = sprintf(paste0(
      "only one chain ran to the end (%s failed): R-hat compares chains, so a ",
      "verdict needs two or more that do not fail; run the fit again once the ",
      "failure is mended."), name_some(sprintf("chain %d", failed)))))
  }
  c(chains = paste0(
    "only one chain: R-hat compares chains, so a verdict needs at least two ",
    "(run corvath_run() with `chains` of 2 or more, from different starts)."))
}

kept_reason <- function(n_kept) {
  if (n_kept >= min_kept_for_measures) return(character(0))
  c(kept = sprintf(paste0(
    "only %d kept sweep%s per chain: R-hat and ESS need at least %d (run ",
    "longer, or with a smaller `burnin`)."), n_kept, if (n_kept == 1L) "" else "s",
    min_kept_for_measures))
}

# Why a fit without class traces has no per-item verdict, and which `keep`
# to run with.
keep_reason <- function(fit, counts) {
  held <- if (is.null(counts)) {
    "only weight traces, neither class traces nor class counts"
  } else {
    "class counts but no class traces"
  }
  sprintf(paste0(
    "the fit keeps %s (keep = %s), and the per-item measures need class ",
    "traces: run corvath_run() with `keep` including \"classes\", e.g. ",
    "keep = c(\"classes\", \"counts\")."), held,
    paste0("\"", fit$keep, "\"", collapse = ", "))
}

#' @rdname corvath_fit
#' @export
print.summary.corvath_fit <- function(x, ...) {
  if (x$converged) {
    cat("Converged: every item and every class passes.\n")
  } else {
    cat(sprintf("NOT CONVERGED (%d reason%s):\n", length(x$reasons),
                if (length(x$reasons) == 1L) "" else "s"))
    # Every reason in full: each is one cause and its next step.
    for (r in x$reasons) cat(strwrap(r, initial = "  - ", prefix = "    "), sep = "\n")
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
  worst <- utils::head(worst[!is.na(it$settled[worst]) & !it$settled[worst]], 5L)
  if (anyNA(it$frequency)) {
    cat("No item figures: the fit keeps no class traces or counts.\n")
  } else if (length(worst) > 0L) {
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

  if (!anyNA(it$frequency)) cat(sprintf(paste0("Firm items (modal class in >= %s%% of kept sweeps in every chain): ",
                     "%s of %s; %s never leave it\n"),
              format(100 * x$firm), format(sum(it$firm), big.mark = ","),
              format(x$n_items, big.mark = ","), format(sum(it$settled), big.mark = ",")))
  if (x$n_chains > 1L && !anyNA(it$chains_agree)) {
    disagree <- !it$chains_agree
    if (!any(disagree)) {
      cat("Chains agree on the modal class of every item.\n")
    } else {
      cat(sprintf("Chains disagree on the modal class of %s item%s: %s\n",
                  format(sum(disagree), big.mark = ","),
                  if (sum(disagree) == 1L) "" else "s", name_some(label[disagree], 8L)))
    }
  }
  if (!is.null(x$partition)) {
    pt <- x$partition
    cat(sprintf("Partition check (labels aside): %d of %d item pairs agree between chains (co-assignment R-hat < %s).\n",
                sum(pt$converged), nrow(pt), format(x$partition_limit)))
  }
  if (length(x$exchangeable)) {
    cat(sprintf(paste0("Classes %s are exchangeable in the inputs: chains may name them ",
                       "differently; where the partition check passes, items and classes ",
                       "that differ by labels only count as converged.\n"),
                paste(vapply(x$exchangeable, paste, "", collapse = ", "),
                      collapse = "; classes ")))
  }
  cat(sprintf(paste0("R-hat < %s and bulk ESS >= %s (classes also tail ESS >= %s), as ",
                     "posterior computes them, their defined parts where posterior ",
                     "gives NA.\n"),
              format(x$rhat_limit), format(x$ess_min), format(x$ess_tail_min)))
  invisible(x)
}

# R-hat with three decimals, so that 1.000 does not print as 1.
rhat_text <- function(x) ifelse(is.na(x), "NA", sprintf("%.3f", x))
