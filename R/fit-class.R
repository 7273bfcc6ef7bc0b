# The "corvath_fit" class, the result of corvath_run(): its format version,
# its constructor and validator, and its print() and plot() methods.
# summary() and its print() are in convergence.R, the coda methods in coda.R.

# The version of what fits and checkpoints hold: the fields, the chains'
# states and the generator of their streams. It goes up whenever any of these
# changes, and a fit or checkpoint of another version is refused, not guessed
# at.
format_version <- 2L
stream_generator <- "xoshiro256++"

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
      fit$format$generator %||% "MRG32k3a",
      format_version, stream_generator))
  }
  invisible(fit)
}

# Builds the result from the validated job (inputs, settings and the inputs'
# hash; see new_job()) and what the chains returned. The times go into
# `seconds`, apart from everything else, so that two runs of one seed differ
# in nothing but that element.
new_corvath_fit <- function(job, chains) {
  seconds <- vapply(chains, function(ch) as.double(ch$seconds), numeric(1))
  chains <- lapply(chains, function(ch) {
    ch$seconds <- NULL
    ch
  })
  # Every chain of a run starts at one sweep (a fit with a failed chain is
  # never continued); the largest start is that of the chains that ran.
  done <- max(vapply(seq_along(job$starts), function(k) sweeps_before(job, k), 0))
  structure(list(
    chains = chains,
    n_items = ncol(job$priors),
    n_classes = nrow(job$priors),
    item_names = job$item_names,
    class_names = job$class_names,
    nsweeps = done + job$sweeps_to_run,
    burnin = job$burnin,
    thin = job$thin,
    keep = job$keep,
    seed = job$seed,
    inputs = job$hash,
    continues = start_hashes(job$starts),
    format = fit_format(),
    call = job$call,
    seconds = seconds
  ), class = "corvath_fit")
}

# What a continuation records of the states its chains started from, so that
# corvath_bind() can tell which fit it continues: one hash per chain of the
# state's sweep count, random stream and classes; NULL for a run from the
# start.
start_hashes <- function(starts) {
  if (is.null(starts[[1L]])) return(NULL)
  vapply(starts, state_hash, character(1))
}

state_hash <- function(state) {
  if (is.null(state)) return(NA_character_)
  native_hash_doubles(as.double(c(state$sweeps, state$rng, state$class, state$moved,
                                  state$support, state$order)))
}

# The one check of a "corvath_fit": its class, its elements and the shape of
# its chains' traces. Cheap: nothing of the traces' size is allocated. Returns
# the fit, or raises a "corvath_input_error" about argument `arg`.
validate_corvath_fit <- function(fit, arg = "fit") {
  if (!inherits(fit, "corvath_fit") || !is.list(fit)) {
    input_error(arg, "must be a result of corvath_run().")
  }
  need <- c("chains", "n_items", "n_classes", "nsweeps", "burnin", "thin",
            "keep", "seed")
  missing <- need[!need %in% names(fit)]
  if (length(missing)) {
    input_error(arg, sprintf("is not a whole corvath_run() result; it has no %s.",
                             name_some(sQuote(missing, FALSE))))
  }
  if (!is.list(fit$chains) || !length(fit$chains)) {
    input_error(arg, "holds no chains.")
  }
  for (k in seq_along(fit$chains)) {
    ch <- fit$chains[[k]]
    for (what in names(run_outputs)) {
      m <- ch[[what]]
      if (is.null(m)) next
      output <- run_outputs[[what]]
      rows <- output_rows(what, fit$n_items, fit$n_classes)
      cols <- if (output$per == "sweep") length(ch$kept) else fit$n_items
      if (!is.matrix(m) || nrow(m) != rows || ncol(m) != cols) {
        input_error(sprintf("%s$chains[[%d]]$%s", arg, k, what),
                    sprintf(output$shape, format(rows)))
      }
    }
  }
  invisible(fit)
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
#' convergence measures per item and per class, and a verdict; its `print()`
#' fits a screen and starts with the verdict. `plot()` draws item traces,
#' class-size traces, class frequencies or the co-assignment matrix.
#'
#' @section Convergence:
#' `summary()` measures convergence on two kinds of trace over the kept
#' sweeps of every chain that did not fail, and computes every figure as the
#' posterior package (1.7) does, following Vehtari et al. (2021):
#' \describe{
#'   \item{`rhat`}{the larger of the rank-normalised split R-hat of the draws
#'     and of the draws folded about their median (`posterior::rhat()`).
#'     Near 1 when the chains, and the halves of each chain, agree.}
#'   \item{`ess_bulk`, `ess_tail`}{the effective sample sizes of the
#'     rank-normalised draws and of the 5% and 95% quantile indicators
#'     (`posterior::ess_bulk()`, `posterior::ess_tail()`).}
#'   \item{`mcse`}{the Monte Carlo standard error of the mean,
#'     `sd / sqrt(ess_mean)` (`posterior::mcse_mean()`): for an item, of its
#'     `frequency`.}
#' }
#' For an item the trace is its 0/1 indicator of holding its modal class
#' (chains pooled), over the kept sweeps of every chain; for a class, the
#' number of items it holds in each kept sweep. Class sizes describe the
#' partition as a whole, as `lp__` does a Stan model, and can mix more slowly
#' than any one item.
#'
#' Where posterior gives `NA` on a trace that changes, the verdict reads the
#' parts of posterior's measures that are defined, and the columns show
#' them: `rhat` is the bulk R-hat alone when the folded draws are constant
#' (a 0/1 indicator split evenly, or sizes taking two values equally often),
#' as the bulk R-hat still compares the chains there; `ess_tail` is the ESS
#' of the one quantile indicator (5% or 95%) that is not constant, and `NA`
#' (not held against the run) when neither is, as a size at its extreme in
#' 5% or more of the draws makes that indicator constant and it then tells
#' nothing about the tail. Wherever posterior gives a value, it is the one
#' shown. A measure stays `NA` on too few kept sweeps (R-hat needs two draws
#' in each half of a chain, ESS three).
#'
#' The run counts as converged (`converged` TRUE) only when it has at least
#' two chains and at least 6 kept sweeps per chain, every item either holds
#' its modal class in every kept sweep of every chain or has `rhat` below
#' `rhat_limit` and `ess_bulk` of at least `ess_min`, every class either
#' keeps one size throughout or has `rhat` below `rhat_limit`, `ess_bulk` of
#' at least `ess_min` and `ess_tail` of at least `ess_tail_min`, and the
#' chains agree on the partition (below). Anything that cannot be shown
#' counts against it: a fit that kept no class traces (`keep = "counts"` or
#' `"weights"`) has no per-item verdict, a failed chain is named, and an
#' item that never left the start every chain shared (one `init` vector for
#' all chains of a new run) shows nothing, unless its priors leave it one
#' class. `converged` is never `NA`; `reasons` holds one cause per element,
#' each with its next step, named by its cause (`"failed"`, `"chains"`,
#' `"kept"`, `"keep"`, `"partition"`, `"item_disagree"`, `"item_ess"`,
#' `"item_start"`, `"item_unmeasured"`, `"class_disagree"`, `"class_ess"`,
#' `"class_unmeasured"`); the ESS reason estimates, at the rate seen, how
#' many more kept sweeps would reach the minimum.
#'
#' Labels: the per-item and per-class figures compare class numbers across
#' chains, which is right when the inputs tell the classes apart. Classes
#' whose swap changes neither the priors nor the links the model uses (column
#' 1 set to zero) are exchangeable: [corvath_run()] says so in a
#' `"corvath_input_message"`, and chains may then name one partition's
#' classes differently. `summary()` therefore also checks the partition
#' itself, labels aside: for up to 200 items spread over the run, each paired
#' with the next item that chain 1 puts in the same class and with the next
#' it puts in another, the 0/1 trace of "both in one class" is measured in
#' every chain like an item's indicator, and each pair passes when it never
#' changes or its R-hat is below `partition_limit` (`partition` holds the
#' pairs). Where the inputs have exchangeable classes and every pair passes,
#' items and classes whose chains differ only within a group of exchangeable
#' classes count as converged.
#'
#' @param x,object A result of [corvath_run()].
#' @param firm (number between 0 and 1) An item is firm when it held its
#'   modal class in at least this share of the kept sweeps, in every chain.
#' @param rhat_limit (number, at least 1) R-hat below which an item or a class
#'   passes.
#' @param ess_min (non-negative number) Bulk ESS an item or a class needs to
#'   pass.
#' @param ess_tail_min (non-negative number) Tail ESS a class needs to pass.
#' @param partition_limit (number, at least 1) R-hat of the co-assignment of
#'   an item pair below which the pair passes the partition check.
#' @param type (string) What `plot()` draws: `"traces"` ([corvath_plot_traces()]),
#'   `"sizes"` ([corvath_plot_class_sizes()]), `"frequencies"`
#'   ([corvath_plot_class_frequencies()]) or `"co_assignment"`
#'   ([corvath_plot_co_assignment()]). By default the traces, or the class
#'   sizes for a fit that kept neither class nor weight traces
#'   (`keep = "counts"`).
#' @param ... For `plot()`, passed to the plotting helper (such as `items`);
#'   otherwise unused.
#'
#' @return `print()` returns `x` invisibly. `summary()` returns an object of
#'   class `"summary.corvath_fit"`, a list with
#'   \describe{
#'     \item{`items`}{a data frame, one row per item: `item` (its number),
#'       `name` (where the priors had column names), `class` (the modal class,
#'       chains pooled; a tie goes to the lower number), `class_name` (where
#'       classes are named), `frequency` (the share of kept sweeps of all
#'       chains in that class), `firm`, `chains_agree` (every chain has the
#'       same modal class), `settled` (in the modal class in every kept sweep
#'       of every chain), `rhat`, `ess_bulk`, `mcse` and `converged` (whether
#'       the item passes; `NA` without class traces).}
#'     \item{`classes`}{a data frame, one row per class: `class`, `name`
#'       (where classes are named), `size` (its mean number of items),
#'       `constant` (one size throughout), `rhat`, `ess_bulk`, `ess_tail`
#'       and `converged`.}
#'     \item{`chains`}{an item x chain matrix of each chain's modal classes.}
#'     \item{`converged`, `reasons`}{the verdict, `TRUE` or `FALSE`, and the
#'       reasons against it (empty when it is `TRUE`).}
#'     \item{`partition`}{a data frame of the item pairs of the partition
#'       check: `item`, `partner`, `together` (the share of kept sweeps, chains
#'       pooled, in which they share a class), `by_chain` (that share in each
#'       chain), `rhat`, `ess_bulk` and `converged`; `NULL` without class
#'       traces, with one chain or too few kept sweeps.}
#'     \item{`exchangeable`}{the groups of exchangeable classes, or `NULL`.}
#'     \item{`firm`, `rhat_limit`, `ess_min`, `ess_tail_min`,
#'       `partition_limit`}{the thresholds.}
#'     \item{`n_items`, `n_classes`, `n_chains`, `n_failed`, `n_kept`,
#'       `burnin`, `thin`}{the shape of the run: chains used and failed, kept
#'       sweeps per chain, the run's burn-in and thinning.}
#'   }
#'   `plot()` returns what the helper returns, invisibly.
#' @references Vehtari A, Gelman A, Simpson D, Carpenter B, Bürkner P-C (2021).
#'   Rank-normalization, folding, and localization: an improved R-hat for
#'   assessing convergence of MCMC. *Bayesian Analysis* 16(2), 667-718.
#'   \doi{10.1214/20-BA1221}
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
  count <- function(n) format(n, big.mark = ",", scientific = FALSE, trim = TRUE)
  stored <- c(classes = "class traces", weights = "weight traces",
              counts = "class counts")[x$keep]
  cat(sprintf("corvath_run() result: %s items, %d classes, %d chain%s\n",
              count(x$n_items), x$n_classes, n_chains,
              if (n_chains == 1L) "" else "s"))
  cat(sprintf("Sweeps per chain: %s run (burn-in %s, thin %s), %s kept%s\n",
              count(x$nsweeps), count(x$burnin), count(x$thin), count(kept$n),
              if (kept$n > 0L) sprintf(" (sweeps %s to %s)", count(kept$first),
                                       count(kept$last)) else ""))
  # A failed chain holds only the sweeps up to its last good round.
  per_chain <- vapply(x$chains, function(ch) length(ch$kept), numeric(1))
  if (length(unique(per_chain)) > 1L) {
    failed <- seq_len(n_chains) %in% failed_chains(x)
    cat(sprintf("Kept sweeps by chain: %s\n", name_some(
      paste0(count(per_chain), ifelse(failed, " (failed)", "")), 8L)))
  }
  cat(sprintf("Stored: %s\n", paste(stored, collapse = ", ")))
  cat(sprintf("Seed: %d\n", x$seed))
  # The run's own wall time when the fit has it; the chains' times are
  # summed over chains that may have run side by side.
  elapsed <- attr(x$seconds, "elapsed")
  cat(sprintf("Time: %s%s%s s\n",
              if (is.null(elapsed)) "" else sprintf("%.2f s elapsed; ", elapsed),
              if (n_chains == 1L) "chain " else "chains ",
              name_some(sprintf("%.2f", x$seconds), 8L)))
  if (!is.null(x$item_names) || !is.null(x$class_names)) {
    cat(sprintf("Names: items %s; classes %s\n",
                if (is.null(x$item_names)) "by number" else
                  name_some(x$item_names, 3L),
                if (is.null(x$class_names)) "by number" else
                  name_some(x$class_names, 5L)))
  }
  failed <- failed_chains(x)
  for (k in utils::head(failed, 5L)) {
    e <- chain_cause(x$chains[[k]]$error)
    cat(sprintf("Chain %d failed (%s): %s\n", k, class(e)[1L],
                strtrim(conditionMessage(e), 200L)))
  }
  if (length(failed) > 5L) cat(sprintf("... and %d more failed chains\n", length(failed) - 5L))
  cat(sprintf("summary() gives modal classes and convergence; plot() draws %s.\n",
              if (length(item_traces_kept(x))) "traces" else "class sizes"))
  invisible(x)
}

#' @rdname corvath_fit
#' @export
plot.corvath_fit <- function(x, type = c("traces", "sizes", "frequencies",
                                        "co_assignment"), ...) {
  # A fit that kept no trace of items still has its class sizes to draw.
  if (missing(type) && !length(item_traces_kept(x))) type <- "sizes"
  type <- check_choice(type, c("traces", "sizes", "frequencies", "co_assignment"), "type")
  switch(type,
         traces = corvath_plot_traces(x, ...),
         sizes = corvath_plot_class_sizes(x, ...),
         frequencies = corvath_plot_class_frequencies(x, ...),
         co_assignment = corvath_plot_co_assignment(x, ...))
}
