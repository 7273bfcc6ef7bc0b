# corvath(), the contract routine: the raw sampler on plain inputs, its help
# page and its .Call. Its output and conditions are fixed; the run path is
# corvath_run() (run.R).

#' Run the class-assignment Gibbs sampler
#'
#' Assigns each of `length(items)` items to one of `length(classes)` classes,
#' starting from a random assignment and then running `nsweeps` Gibbs sweeps.
#' Every sweep visits each item once, in a freshly shuffled order, and draws the
#' item's class from weights that combine its links to the current classes of
#' all other items with its own prior weights.
#'
#' @param items A vector with one entry per item (logical, integer, double,
#'   complex or raw). Only its length is used.
#' @param classes A vector with one entry per class, of the same types. Its
#'   length is the number of classes J; its values are returned as `betaM`,
#'   `betaP` and `Prob` when no sweep runs.
#' @param nsweeps A single number: the number of sweeps. Doubles are truncated
#'   toward zero; it must not be negative or `NA`.
#' @param links A J x J numeric (or integer, logical) matrix of class-to-class
#'   link weights. Its first column is ignored: it is set to zero for the call.
#' @param priors A numeric matrix of prior weights with (at least) one row per
#'   class and (at least) one column per item. Each item's column is scaled to
#'   sum to one.
#'
#' @return A list of twelve elements, in this order (I items, J classes):
#' \describe{
#'   \item{`beta`}{J x I double matrix; column q is the link column of item q's
#'     current class.}
#'   \item{`l2`}{integer, the last item visited, counted from 0; `NA` when no
#'     sweep ran.}
#'   \item{`z`}{J x I double matrix of 0s and 1s; column q has its 1 in the row
#'     of item q's final class (rows counted from 1 in R).}
#'   \item{`oldval`}{integer, the class the last visited item held before its
#'     last draw, counted from 0; `NA` when no sweep ran.}
#'   \item{`pos`}{integer, the class drawn at the last visit, counted from 1;
#'     `NA` when no sweep ran.}
#'   \item{`limite`}{double vector of length I, the visiting order of the last
#'     sweep (item indices counted from 0).}
#'   \item{`n`}{double vector, the last visited item's prior column scaled to
#'     sum to one (J zeros when no sweep ran).}
#'   \item{`betaM`, `betaP`, `Prob`}{J x 1 double matrices: the link sums, the
#'     normalised class weights and the link term of the last visit.}
#'   \item{`prob_table`}{I x nsweeps double matrix: the weight of the class
#'     drawn for each item (rows) in each sweep (columns).}
#'   \item{`class_table`}{I x nsweeps double matrix: the class drawn for each
#'     item in each sweep, counted from 1.}
#' }
#'
#' @section Errors:
#' Every failure is an R error condition whose class vector names the failure
#' first, then `"C++Error"`, `"error"` and `"condition"`:
#' \itemize{
#'   \item `"Rcpp::not_compatible"`: an argument of a type that cannot become
#'     a number (`"not compatible with REALSXP"`), `nsweeps` of a length other
#'     than one (`"expecting a single value"`) or of a type that cannot become an
#'     integer (`"not compatible with INTSXP"`).
#'   \item `"Rcpp::not_a_matrix"`: `links` or `priors` without two dimensions.
#'   \item `"Rcpp::index_out_of_bounds"`: `priors` with fewer columns than
#'     items, or fewer rows than classes (found at the first visit that needs
#'     the missing column or row).
#'   \item `"std::logic_error"` with an empty message: a shape check of the
#'     dense matrices (`links` not J x J, no items); the check's text, such as
#'     `matrix multiplication: incompatible matrix dimensions: 3x4 and 3x5`, is
#'     printed to the console between blank lines.
#'   \item `"corvath_invalid_input"`: `items` or `classes` with more than
#'     2^31 - 1 entries, no classes, `nsweeps` negative, `NA` or outside the
#'     integer range, or trace tables of more than 2^31 - 1 cells. The count
#'     of sweeps is checked where the trace tables are made, after the shape
#'     checks of `links` and after the initial assignment.
#'   \item `"corvath_sampling_error"`: a visit whose weights cannot be used: a
#'     link term or a prior column that sums to zero, or class weights that no
#'     class can be drawn from (all zero, `NaN`, or not summing to a positive
#'     number). The message names the item and the sweep, counted from 1.
#' }
#' Errors that R raises itself (memory exhausted, a warning turned into an
#' error by `options(warn = 2)`, an interrupt) reach the caller as R's own
#' conditions. In every case the call releases what it made and saves R's
#' generator state first.
#'
#' @section Randomness:
#' R's generator gives one uniform draw per visit, I x `nsweeps` in all, and
#' [set.seed()] governs them. The initial classes and the visiting order of
#' every sweep come from the C runtime's `rand()`, which the package never
#' seeds. R seeds `rand()` itself at start-up from the clock and the process
#' id, and other code draws from it (each [tempfile()] call takes one value).
#' So two calls in one session differ even after the same [set.seed()], two
#' `Rscript` runs of the same script differ too, and a run cannot be repeated
#' exactly from R: save the returned list to keep it. Chains forked from one
#' session (`parallel::mclapply()`) share their initial classes; give each
#' chain its own seed. See [corvath-package] for more. For runs that repeat
#' exactly from a seed, use [corvath_run()].
#'
#' @seealso [corvath_run()], the checked and reproducible way to run the
#'   sampler; [corvath_class_frequencies()], [corvath_modal_class()],
#'   [corvath_co_assignment()], [corvath_mcmc()], [corvath_plot_traces()],
#'   [corvath_plot_class_frequencies()], [corvath_plot_co_assignment()],
#'   which read this result too; [corvath_example].
#'
#' @examples
#' data("corvath_example", package = "corvath")
#' ex <- corvath_example
#' # set.seed() fixes only the uniform draws: the initial classes and the
#' # visiting orders come from rand(), so this run cannot be repeated exactly.
#' fit <- corvath(ex$items, ex$classes, ex$nsweeps, ex$links, ex$priors)
#' dim(fit$class_table)          # items x sweeps, classes counted from 1
#' mc <- corvath_modal_class(fit, burnin = ex$burnin)
#' table(planted = ex$planted, modal = mc$class)
#'
#' @export
corvath <- function(items, classes, nsweeps, links, priors) {
  .Call("corvath", items, classes, nsweeps, links, priors, PACKAGE = "corvath")
}
