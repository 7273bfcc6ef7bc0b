# Draws the figures in man/figures from the bundled example, at the README's
# quick-start settings (4 chains of 2000 sweeps, 500 of them burn-in, so 1500
# kept; items 1, 21 and 41), and the same plots of an 8-class run into
# build/figures-8-classes, to look at before a release.
#
# Run from the package root, against an installed corvath:
#   Rscript tools/figures.R [LIBRARY]
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args)) args[[1L]] else "build/lib"
library(corvath, lib.loc = lib)
data("corvath_example", package = "corvath")
ex <- corvath_example

draw <- function(file, code, width = 1000, height = 700) {
  grDevices::png(file, width = width, height = height, res = 110)
  on.exit(grDevices::dev.off())
  force(code)
  cat("  ", file, "\n")
}

figures <- function(fit, dir, items) {
  dir.create(dir, showWarnings = FALSE, recursive = TRUE)
  draw(file.path(dir, "traces.png"), plot(fit, items = items))
  draw(file.path(dir, "class-sizes.png"), plot(fit, type = "sizes"),
       height = 250 + 230 * ceiling(fit$n_classes / 2))
  draw(file.path(dir, "class-frequencies.png"), plot(fit, type = "frequencies"),
       height = 500)
  draw(file.path(dir, "co-assignment.png"), plot(fit, type = "co_assignment"),
       width = 700, height = 700)
}

cat("The README's figures:\n")
fit <- corvath_run(ex$links, ex$priors, nsweeps = 2000, burnin = 500, chains = 4, seed = 1)
figures(fit, "man/figures", items = c(1, 21, 41))

# Eight classes: the example's links and priors spread over 8 classes.
J <- 8L
links <- matrix(0, J, J)
diag(links)[-1L] <- 0.1
links[1L, -1L] <- 0.05
priors <- matrix(1, J, ncol(ex$priors))
priors[cbind(((seq_len(ncol(priors)) - 1L) %% J) + 1L, seq_len(ncol(priors)))] <- 3
priors <- priors * seq(1, 1.2, length.out = J)  # no two classes alike
fit8 <- suppressMessages(corvath_run(links, priors, nsweeps = 2000, burnin = 500,
                                     chains = 4, seed = 1))
dir8 <- file.path("build", "figures-8-classes")
cat("Eight classes:\n")
figures(fit8, dir8, items = c(1, 21, 41))
