#' corvath: Gibbs sampler for assigning items to classes
#'
#' [corvath()] runs a Gibbs sampler that assigns each of I items to one of J
#' classes from class-to-class link weights and per-item prior weights, and
#' returns the class drawn for every item in every sweep (`class_table`), the
#' weight of that class (`prob_table`) and the sampler's final state.
#'
#' The helpers summarise a run after a burn-in and thinning:
#' [class_frequencies()], [modal_class()], [co_assignment()] and
#' [as_mcmc()] (for the coda package); [plot_traces()],
#' [plot_class_frequencies()] and [plot_co_assignment()] draw them with base
#' graphics. [corvath_example] is a small input with planted classes.
#'
#' @section Randomness and reproducibility:
#' A run draws from two random number generators:
#' \itemize{
#'   \item R's generator gives one uniform draw per visit, which picks the
#'     item's new class. [set.seed()] governs these draws, and the call
#'     advances R's generator by I x `nsweeps` draws.
#'   \item The C runtime's `rand()` gives the initial classes and the shuffled
#'     visiting order of every sweep. The package never seeds it, and
#'     [set.seed()] does not touch it. Its sequence simply continues from one
#'     call to the next within an R process, and it starts from the same
#'     state in every fresh process.
#' }
#' What this means in practice:
#' \itemize{
#'   \item Two calls in the same R session give different results even after
#'     the same [set.seed()], because the second call starts from a later
#'     point of `rand()`'s sequence: other initial classes and other visiting
#'     orders.
#'   \item The same script, with the same [set.seed()], run in a fresh R
#'     process (for instance with `Rscript`) repeats its results exactly on
#'     the same platform, as long as nothing else in the process called
#'     `rand()` first. Other platforms' C runtimes have other `rand()`
#'     sequences, so results differ between platforms.
#'   \item Several chains run in separate fresh processes (with `parallel`,
#'     `callr` or separate `Rscript` calls) all start from the same `rand()`
#'     state, so they share their initial classes and visiting orders. Give
#'     each chain its own [set.seed()] so that at least the draws differ, or
#'     run the chains one after the other in one process, where each call
#'     continues `rand()`'s sequence. Either way, combine them with
#'     [as_mcmc()] into a `coda::mcmc.list`.
#' }
#'
#' @keywords internal
#' @md
"_PACKAGE"
