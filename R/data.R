# The example data set, corvath_example, and its help page.

#' Example with planted classes
#'
#' A small input for [corvath()]: 60 items, 3 classes, and prior weights that
#' place items 1-20 in class 1, items 21-40 in class 2 and items 41-60 in
#' class 3. Running the sampler on it and taking each item's modal class
#' after the burn-in recovers the planted classes.
#'
#' Each item's prior column puts between 0.55 and 0.85 of its weight on its
#' planted class and splits the rest at random between the other two, so
#' some items hold their class firmly and others move between classes from
#' sweep to sweep. The link weights are neutral when the classes have their
#' planted sizes: the diagonal of columns 2 and 3 is 0.1, drawing each item
#' slightly towards the classes that already hold many items, and because the
#' sampler sets column 1 of `links` to zero, row 1 of columns 2 and 3 holds
#' 0.05 so that class 1 receives the same link support as the others.
#'
#' The script that made the data is `inst/scripts/make-example.R` in the
#' package sources (installed as `system.file("scripts", "make-example.R",
#' package = "corvath")`), and `run-example.R` next to it runs the whole
#' example and writes its plots.
#'
#' @format A list of seven elements:
#' \describe{
#'   \item{`items`}{integer vector `1:60`, one entry per item; pass it as
#'     `items`.}
#'   \item{`classes`}{integer vector `1:3`, one entry per class; pass it as
#'     `classes`.}
#'   \item{`links`}{3 x 3 double matrix of class-to-class link weights.}
#'   \item{`priors`}{3 x 60 double matrix of prior weights, one row per class
#'     and one column per item.}
#'   \item{`planted`}{integer vector of length 60: the planted class (1 to 3)
#'     of every item.}
#'   \item{`nsweeps`}{integer, a suggested number of sweeps (500).}
#'   \item{`burnin`}{integer, a suggested burn-in (100 sweeps).}
#' }
#' @source Simulated by `inst/scripts/make-example.R` with a fixed seed.
#' @examples
#' data("corvath_example", package = "corvath")
#' ex <- corvath_example
#' fit <- corvath(ex$items, ex$classes, ex$nsweeps, ex$links, ex$priors)
#' mc <- corvath_modal_class(fit, burnin = ex$burnin)
#' table(planted = ex$planted, modal = mc$class)
#' @md
"corvath_example"
