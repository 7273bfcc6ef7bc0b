# Builds data/corvath_example.rda: 60 items in 3 planted classes of 20.
#
# Run from the package's top directory:
#   Rscript inst/scripts/make-example.R
#
# The sampler's weight for class c at a visit is the product of
#   - a link term, 1 + the sum of links[c, class of t] over all other items t,
#     normalised over the classes, and
#   - the item's prior column, normalised.
# The link term is the same for every item, so it can only favour classes by
# how many items they hold; what tells the items apart is their priors. The
# example therefore plants the classes in the priors and keeps the links
# neutral when the classes have their planted sizes:
#   - columns 2 and 3 of `links` carry a diagonal weight, so an item is drawn
#     a little towards the classes that already hold many items;
#   - the sampler sets column 1 of `links` to zero, so items of class 1 pull
#     towards nothing. Row 1 of columns 2 and 3 holds half the diagonal
#     weight, which gives class 1 the same link support as classes 2 and 3
#     when all three hold 20 items.
# Each item's prior puts between 0.55 and 0.85 of its weight on its planted
# class and splits the rest at random between the other two, so some items
# are firmly placed and others move between classes from sweep to sweep.

set.seed(20240611)

n_items <- 60L
n_classes <- 3L
planted <- rep(seq_len(n_classes), each = n_items / n_classes)

diagonal <- 0.1
links <- matrix(0, n_classes, n_classes)
diag(links)[-1] <- diagonal
links[1, -1] <- diagonal / (n_classes - 1)

priors <- matrix(0, n_classes, n_items)
for (q in seq_len(n_items)) {
  own <- runif(1, 0.55, 0.85)
  rest <- runif(n_classes - 1)
  priors[planted[q], q] <- own
  priors[-planted[q], q] <- (1 - own) * rest / sum(rest)
}
priors <- round(priors, 4)

corvath_example <- list(
  items = seq_len(n_items),
  classes = seq_len(n_classes),
  links = links,
  priors = priors,
  planted = planted,
  nsweeps = 500L,
  burnin = 100L
)

dir.create("data", showWarnings = FALSE)
save(corvath_example, file = file.path("data", "corvath_example.rda"),
     compress = "xz", version = 2)
