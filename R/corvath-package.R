# The package help page: what corvath holds and where to start.

#' corvath: Gibbs sampler for assigning items to classes
#'
#' [corvath_run()] runs a Gibbs sampler that assigns each of I items to one
#' of J classes from class-to-class link weights and per-item prior weights:
#' it checks its input, is fully determined by its `seed` (one independent
#' random stream per chain), keeps only the sweeps after the burn-in and
#' thinning (or only per-item class counts), can continue a run, and returns
#' a `"corvath_fit"` with [print()][print.corvath_fit],
#' [summary()][summary.corvath_fit] (modal classes, split R-hat and ESS) and
#' [plot()][plot.corvath_fit] methods. [corvath()] is the raw routine it
#' grew from, kept unchanged for callers that need its result list.
#'
#' The helpers summarise either result: [corvath_class_frequencies()],
#' [corvath_modal_class()], [corvath_co_assignment()] and [corvath_mcmc()] (for the coda package,
#' whose `as.mcmc()` and `as.mcmc.list()` also accept a `"corvath_fit"`);
#' [corvath_plot_traces()], [corvath_plot_class_frequencies()] and [corvath_plot_co_assignment()]
#' draw them with base graphics. [corvath_example] is a small input with
#' planted classes.
#'
#' @section Randomness and reproducibility of corvath():
#' [corvath_run()] is reproducible from its `seed`; see its help. A run of
#' the raw routine [corvath()] draws from two random number generators:
#' \itemize{
#'   \item R's generator gives one uniform draw per visit, which picks the
#'     item's new class. [set.seed()] governs these draws, and a call
#'     advances R's generator by I x `nsweeps` draws.
#'   \item The C runtime's `rand()` gives the initial classes and the shuffled
#'     visiting order of every sweep. The package never seeds it, and
#'     [set.seed()] does not touch it. Its sequence continues from one call
#'     to the next within an R process.
#' }
#' `rand()` is not private to the package. R seeds it itself when it starts,
#' from the clock and the process id (it uses it to name temporary files),
#' and other code in the process draws from it too: every [tempfile()] call,
#' for instance, takes one value. What this means in practice:
#' \itemize{
#'   \item Two calls in the same R session give different results even after
#'     the same [set.seed()]: the second call starts from a later point of
#'     `rand()`'s sequence, so it gets other initial classes and other
#'     visiting orders.
#'   \item Separate R processes (two `Rscript` runs of the same script, say)
#'     also differ from each other, even with the same [set.seed()], because
#'     each process starts `rand()` from its own seed.
#'   \item So a run cannot be repeated exactly from R code. To keep a result,
#'     save the returned list (for instance with [saveRDS()]) rather than the
#'     seed. [set.seed()] still fixes the uniform draws given the initial
#'     classes and visiting orders.
#'   \item Several chains can be run one after the other in one process or in
#'     separate processes: their initial classes and visiting orders differ
#'     either way. Give each chain its own [set.seed()] (or use
#'     `parallel::clusterSetRNGStream()`) so that their uniform draws are
#'     independent too. Processes forked from one R session (as
#'     `parallel::mclapply()` does) inherit the same `rand()` state and so
#'     start with the same initial classes; they diverge through their
#'     uniform draws. Combine the chains with [corvath_mcmc()] into a
#'     `coda::mcmc.list`, and compare them through [corvath_co_assignment()], which
#'     does not depend on how each chain happens to number its classes.
#' }
#'
#' @keywords internal
#' @md
"_PACKAGE"

# The library is loaded by its plain symbol names (no routine registration),
# and Rcpp's namespace is kept loaded, which the library's failure path relies
# on.
#' @useDynLib corvath
#' @importFrom Rcpp evalCpp
#' @importFrom stats update
#' @importFrom graphics abline axis box image layout legend mtext par plot plot.new
#'   points
#' @importFrom grDevices colorRampPalette
NULL
