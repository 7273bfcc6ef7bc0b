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
#' @export
corvath <- function(items, classes, nsweeps, links, priors) {
  .Call("corvath", items, classes, nsweeps, links, priors, PACKAGE = "corvath")
}
