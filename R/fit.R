# The "corvath_fit" class: the result of corvath_run().

# The version of what fits and checkpoints hold: the fields, the chains'
# states and the generator of their streams. It goes up whenever any of these
# changes, and a fit or checkpoint of another version is refused, not guessed
# at.
format_version <- 2L
stream_generator <- "MRG32k3a"

fit_format <- function() {
  list(version = format_version, generator = stream_generator)
}

# Refuses a fit made by another version of the format, naming both.
check_fit_format <- function(fit, arg) {
  found <- fit$format$version
  if (!identical(found, format_version) ||
      !identical(fit$format$generator, stream_generator)) {
    input_error(arg, sprintf(paste0(
      "was made with fit format %s (generator %s); this version of corvath ",
      "continues fits of format %d (generator %s). Run it again, or continue it ",
      "with the version of corvath that made it."),
      if (is.null(found)) "1" else format(found),
      if (is.null(fit$format$generator)) "MRG32k3a" else fit$format$generator,
      format_version, stream_generator))
  }
  invisible(fit)
}

# Builds the result from the validated job (inputs and settings) and what the
# chains returned. The times go into `seconds`, apart from everything else, so
# that two runs of one seed differ in nothing but that element.
new_corvath_fit <- function(job, chains) {
  seconds <- vapply(chains, function(ch) as.double(ch$seconds), numeric(1))
  chains <- lapply(chains, function(ch) {
    ch$seconds <- NULL
    ch
  })
  done <- if (is.null(job$starts[[1L]])) 0 else job$starts[[1L]]$sweeps
  structure(list(
    chains = chains,
    n_items = ncol(job$priors),
    n_classes = nrow(job$priors),
    item_names = job$item_names,
    class_names = job$class_names,
    nsweeps = done + job$nsweeps,
    burnin = job$burnin,
    thin = job$thin,
    keep = job$keep,
    seed = job$seed,
    inputs = inputs_fingerprint(job$links, job$priors),
    format = fit_format(),
    call = job$call,
    seconds = seconds
  ), class = "corvath_fit")
}

failed_chains <- function(fit) {
  which(!vapply(fit$chains, function(ch) is.null(ch$error), logical(1)))
}

kept_range <- function(fit) {
  ok <- setdiff(seq_along(fit$chains), failed_chains(fit))
  kept <- if (length(ok) > 0L) fit$chains[[ok[1L]]]$kept else numeric(0)
  list(n = length(kept), first = kept[1L], last = kept[length(kept)])
}

#' Print, summarise and plot a corvath_run() result
#'
#' `print()` shows the shape of the run in a few lines. `summary()` gives
#' each item's modal class and its frequency, whether the chains agree on it,
#' and convergence diagnostics per item and overall; its `print()` fits a
#' screen. `plot()` draws traces, class frequencies or the co-assignment
#' matrix.
#'
#' @section Convergence:
#' The diagnostics are computed on label-invariant traces: each item's
#' weight of its drawn class when weight traces were kept, otherwise the
#' indicator of the item holding its modal class. They are the split R-hat
#' and the effective sample size (ESS) of Gelman et al. (Bayesian Data
#' Analysis, 3rd edition), as Stan computes them, over all chains that did not
#' fail; both are `NA` for a trace that never changes (an item that always
#' holds its class with the same weight). The run counts as converged when
#' every R-hat is below `rhat_limit` and every ESS at least `ess_min`.
#' A result with class counts only has no traces and so no diagnostics.
#'
#' @param x,object A result of [corvath_run()].
#' @param firm (number between 0 and 1) An item is firm when it held its
#'   modal class in at least this share of the kept sweeps, in every chain.
#' @param rhat_limit (number) R-hat below which an item counts as converged.
#' @param ess_min (number) ESS an item needs to count as converged; by
#'   default 100 per chain.
#' @param type (string) What `plot()` draws: `"traces"` ([plot_traces()]),
#'   `"frequencies"` ([plot_class_frequencies()]) or `"co_assignment"`
#'   ([plot_co_assignment()]).
#' @param ... For `plot()`, passed to the plotting helper (such as `items`);
#'   otherwise unused.
#'
#' @return `print()` returns `x` invisibly. `summary()` returns an object of
#'   class `"summary.corvath_fit"`: a list with `items` (a data frame, one row
#'   per item: `item`, the names when given, `class`, `frequency`, `firm`,
#'   `chains_agree`, `rhat`, `ess`), `chains` (an item x chain matrix of modal
#'   classes), `converged` (logical), the thresholds and the shape of the
#'   run. `plot()` returns what the helper returns, invisibly.
#' @examples
#' data("corvath_example", package = "corvath")
#' ex <- corvath_example
#' fit <- corvath_run(ex$links, ex$priors, nsweeps = 300, burnin = 100,
#'                    chains = 2, seed = 1)
#' fit
#' s <- summary(fit)
#' s
#' head(s$items)
#' plot(fit, items = c(1, 21, 41))
#' plot(fit, type = "co_assignment")
#' @name corvath_fit
#' @aliases print.corvath_fit summary.corvath_fit plot.corvath_fit print.summary.corvath_fit
#' @md
NULL

#' @rdname corvath_fit
#' @export
print.corvath_fit <- function(x, ...) {
  n_chains <- length(x$chains)
  kept <- kept_range(x)
  stored <- c(classes = "class traces", weights = "weight traces",
              counts = "class counts")[x$keep]
  cat(sprintf("corvath_run() result: %s items, %d classes, %d chain%s\n",
              format(x$n_items, big.mark = ","), x$n_classes, n_chains,
              if (n_chains == 1L) "" else "s"))
  cat(sprintf("Sweeps per chain: %s run (burn-in %s, thin %s), %s kept%s\n",
              format(x$nsweeps, big.mark = ","), format(x$burnin), format(x$thin),
              format(kept$n, big.mark = ","),
              if (kept$n > 0L) sprintf(" (sweeps %s to %s)", format(kept$first),
                                       format(kept$last)) else ""))
  cat("Stored:", paste(stored, collapse = ", "), "\n")
  cat(sprintf("Seed: %d\n", x$seed))
  cat(sprintf("Time: %.2f s (chains: %s%s)\n", sum(x$seconds),
              paste(sprintf("%.2f", utils::head(x$seconds, 8L)), collapse = ", "),
              if (n_chains > 8L) ", ..." else ""))
  if (!is.null(x$item_names) || !is.null(x$class_names)) {
    cat(sprintf("Names: items %s; classes %s\n",
                if (is.null(x$item_names)) "by number" else
                  name_some(x$item_names, 3L),
                if (is.null(x$class_names)) "by number" else
                  name_some(x$class_names, 5L)))
  }
  failed <- failed_chains(x)
  for (k in utils::head(failed, 5L)) {
    e <- x$chains[[k]]$error
    cat(sprintf("Chain %d failed (%s): %s\n", k, class(e)[1L],
                strtrim(conditionMessage(e), 200L)))
  }
  if (length(failed) > 5L) cat(sprintf("... and %d more failed chains\n", length(failed) - 5L))
  cat("summary() gives modal classes and convergence; plot() draws traces.\n")
  invisible(x)
}

#' @rdname corvath_fit
#' @export
summary.corvath_fit <- function(object, firm = 0.9, rhat_limit = 1.01,
                                ess_min = NULL, ...) {
  if (!is.numeric(firm) || length(firm) != 1L || is.na(firm) ||
      firm <= 0 || firm > 1) {
    input_error("firm", "must be a single number above 0 and at most 1.")
  }
  view <- run_view(object)
  freq <- frequency_matrix(view)
  items <- modal_table(view, freq)
  per_chain <- lapply(view_counts(view), modal_of)
  chain_modes <- matrix(unlist(per_chain), nrow = view$n_items)
  chain_share <- mapply(function(cnt, ch) {
    cnt[cbind(seq_len(view$n_items), items$class)] / length(ch$sweeps)
  }, view_counts(view), view$chains)
  chain_share <- matrix(chain_share, nrow = view$n_items)
  agree <- apply(chain_modes == items$class, 1L, all)
  items$firm <- apply(chain_share >= firm, 1L, all)
  items$chains_agree <- agree
  dimnames(chain_modes) <- list(item = view$item_labels,
                                chain = which(vapply(object$chains, function(ch)
                                  is.null(ch$error), logical(1))))

  traces <- diagnostic_traces(view, items$class)
  if (is.null(ess_min)) ess_min <- 100 * length(view$chains)
  d <- if (!is.null(traces$traces)) split_rhat_ess(traces$traces) else
    list(rhat = rep(NA_real_, view$n_items), ess = rep(NA_real_, view$n_items))
  items$rhat <- d$rhat
  items$ess <- d$ess
  rownames(items) <- NULL
  judged <- !is.na(d$rhat)
  converged <- if (is.null(traces$traces)) NA else
    all(d$rhat[judged] < rhat_limit) && all(d$ess[judged] >= ess_min)
  structure(list(
    items = items, chains = chain_modes, converged = converged,
    on = traces$on, firm = firm, rhat_limit = rhat_limit, ess_min = ess_min,
    n_items = view$n_items, n_classes = view$n_classes,
    n_chains = length(view$chains), n_failed = length(failed_chains(object)),
    n_kept = length(view$chains[[1L]]$sweeps)
  ), class = "summary.corvath_fit")
}

# The label-invariant traces the diagnostics use: the weights when kept,
# otherwise whether each item holds its modal class.
diagnostic_traces <- function(view, modal) {
  if (!is.null(view$chains[[1L]]$weights)) {
    return(list(traces = lapply(view$chains, function(ch) ch$weights),
                on = "the weight of each item's drawn class"))
  }
  if (!is.null(view$chains[[1L]]$classes)) {
    return(list(traces = lapply(view$chains, function(ch) {
      held <- ch$classes == modal
      storage.mode(held) <- "double"
      held
    }), on = "whether each item holds its modal class"))
  }
  list(traces = NULL, on = NULL)
}

#' @rdname corvath_fit
#' @export
print.summary.corvath_fit <- function(x, ...) {
  it <- x$items
  label <- if (is.null(it$item_name)) as.character(it$item) else it$item_name
  cat(sprintf("corvath_run() summary: %s items, %d classes, %d chain%s, %s kept sweeps per chain\n",
              format(x$n_items, big.mark = ","), x$n_classes, x$n_chains,
              if (x$n_chains == 1L) "" else "s", format(x$n_kept, big.mark = ",")))
  if (x$n_failed > 0L) {
    cat(sprintf("(%d failed chain%s left out)\n", x$n_failed,
                if (x$n_failed == 1L) "" else "s"))
  }
  cat(sprintf("Firm items (modal class in >= %s%% of kept sweeps in every chain): %s of %s\n",
              format(100 * x$firm), format(sum(it$firm), big.mark = ","),
              format(x$n_items, big.mark = ",")))
  if (any(!it$firm) && any(it$firm)) {
    cat(sprintf("  not firm: %s\n", name_some(label[!it$firm], 8L)))
  }
  if (x$n_chains > 1L) {
    if (all(it$chains_agree)) {
      cat("Chains agree on the modal class of every item.\n")
    } else {
      cat(sprintf("Chains disagree on the modal class of %s item%s: %s\n",
                  format(sum(!it$chains_agree), big.mark = ","),
                  if (sum(!it$chains_agree) == 1L) "" else "s",
                  name_some(label[!it$chains_agree], 8L)))
    }
  }
  if (is.na(x$converged)) {
    cat("Convergence: not assessed (no traces kept; keep \"weights\" or \"classes\").\n")
  } else {
    judged <- !is.na(it$rhat)
    cat(sprintf("Convergence on %s (split R-hat, ESS):\n", x$on))
    if (any(judged)) {
      worst <- which.max(replace(it$rhat, !judged, -Inf))
      least <- which.min(replace(it$ess, !judged, Inf))
      cat(sprintf("  R-hat: max %.3f (item %s); items at or above %s: %s\n",
                  it$rhat[worst], label[worst], format(x$rhat_limit),
                  format(sum(it$rhat[judged] >= x$rhat_limit), big.mark = ",")))
      cat(sprintf("  ESS: min %.0f (item %s), median %.0f; items below %s: %s\n",
                  it$ess[least], label[least], stats::median(it$ess[judged]),
                  format(x$ess_min),
                  format(sum(it$ess[judged] < x$ess_min), big.mark = ",")))
    }
    if (any(!judged)) {
      cat(sprintf("  %s item%s with a constant trace (not assessed)\n",
                  format(sum(!judged), big.mark = ","),
                  if (sum(!judged) == 1L) "" else "s"))
    }
    cat(if (x$converged) "  Overall: converged by these measures.\n" else
      "  Overall: NOT converged; run longer or check the flagged items.\n")
  }
  # The least settled items: chains disagreeing first, then least frequent.
  order_by <- order(it$chains_agree, it$frequency, -replace(it$rhat, is.na(it$rhat), 0))
  shown <- utils::head(order_by, 10L)
  if (length(shown) > 0L) {
    cat("Least firm items:\n")
    tab <- data.frame(item = label[shown],
                      class = if (is.null(it$class_name)) it$class[shown] else
                        it$class_name[shown],
                      frequency = round(it$frequency[shown], 3),
                      agree = it$chains_agree[shown],
                      rhat = round(it$rhat[shown], 3),
                      ess = round(it$ess[shown]))
    print(tab, row.names = FALSE)
  }
  invisible(x)
}

#' @rdname corvath_fit
#' @export
plot.corvath_fit <- function(x, type = c("traces", "frequencies", "co_assignment"),
                             ...) {
  type <- match.arg(type)
  switch(type,
         traces = plot_traces(x, ...),
         frequencies = plot_class_frequencies(x, ...),
         co_assignment = plot_co_assignment(x, ...))
}

# One coda::mcmc object per chain that did not fail; columns class[<item>]
# and weight[<item>].
fit_mcmc_chains <- function(fit, which = c("class", "prob"), items = NULL,
                            burnin = 0, thin = 1) {
  view <- run_view(fit, burnin, thin, prob = "prob" %in% which)
  items <- check_items(items, view$n_items)
  if ("class" %in% which) view_classes(view)
  lapply(view$chains, function(ch) {
    parts <- lapply(which, function(w) {
      tab <- if (w == "class") ch$classes else ch$weights
      out <- t(tab[items, , drop = FALSE])
      colnames(out) <- sprintf("%s[%s]", if (w == "class") "class" else "weight",
                               view$item_labels[items])
      out
    })
    sweeps <- ch$sweeps
    step <- if (length(sweeps) > 1L) sweeps[2L] - sweeps[1L] else 1
    coda::mcmc(do.call(cbind, parts), start = sweeps[1L], thin = step)
  })
}

need_coda <- function(what) {
  if (!requireNamespace("coda", quietly = TRUE)) {
    stop(what, " needs the coda package: install.packages(\"coda\").",
         call. = FALSE)
  }
}

#' Traces of a corvath_run() result as coda objects
#'
#' Methods for coda's generics: `as.mcmc()` gives the kept traces of a
#' one-chain result as a `coda::mcmc` object, `as.mcmc.list()` those of every
#' chain (that did not fail) as a `coda::mcmc.list`. Columns are named
#' `class[<item>]` and `weight[<item>]` by item name or number, as coda and
#' JAGS name indexed nodes; `start` and `thin` are those of the kept sweeps.
#' The methods are registered when coda is loaded; coda is not needed
#' otherwise.
#'
#' @param x A result of [corvath_run()].
#' @param which `"class"`, `"prob"` (the weights) or both.
#' @param items Item numbers (from 1) to include; `NULL` for all.
#' @param ... Unused.
#' @return A `coda::mcmc` or `coda::mcmc.list` object.
#' @examples
#' if (requireNamespace("coda", quietly = TRUE)) {
#'   data("corvath_example", package = "corvath")
#'   ex <- corvath_example
#'   fit <- corvath_run(ex$links, ex$priors, nsweeps = 300, burnin = 100,
#'                      chains = 2, seed = 1)
#'   m <- coda::as.mcmc.list(fit, which = "prob", items = 1:3)
#'   coda::gelman.diag(m)
#' }
#' @name corvath_fit_coda
#' @aliases as.mcmc.corvath_fit as.mcmc.list.corvath_fit
#' @md
NULL

#' @rdname corvath_fit_coda
#' @exportS3Method coda::as.mcmc
as.mcmc.corvath_fit <- function(x, which = c("class", "prob"), items = NULL, ...) {
  need_coda("as.mcmc()")
  which <- match.arg(which, several.ok = TRUE)
  chains <- fit_mcmc_chains(x, which, items)
  if (length(chains) > 1L) {
    stop("`x` holds ", length(chains), " chains: use coda::as.mcmc.list().",
         call. = FALSE)
  }
  chains[[1L]]
}

#' @rdname corvath_fit_coda
#' @exportS3Method coda::as.mcmc.list
as.mcmc.list.corvath_fit <- function(x, which = c("class", "prob"), items = NULL, ...) {
  need_coda("as.mcmc.list()")
  which <- match.arg(which, several.ok = TRUE)
  coda::mcmc.list(fit_mcmc_chains(x, which, items))
}
