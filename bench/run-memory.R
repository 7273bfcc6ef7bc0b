# Peak memory of corvath_run() on large runs, each in a fresh R process:
# peak resident memory (VmHWM, reset once the inputs are made) above the
# process's resident size without the inputs, against the target
# inputs + 3 x (J x I doubles) + 100 MB.
#
# Usage: Rscript bench/run-memory.R [library]   (the library holding corvath)

args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args) >= 1L) args[[1L]] else .libPaths()[1L]

measure <- function(lib, I, J, nsweeps, burnin, thin, keep) {
  .libPaths(c(lib, .libPaths()))
  suppressPackageStartupMessages(library(corvath))
  status <- function(field) {
    line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
    as.double(gsub("[^0-9]", "", line)) * 1024
  }
  set.seed(1)
  links <- matrix(runif(J * J), J, J)
  priors <- matrix(runif(J * I), J, I)
  inputs <- as.double(object.size(links) + object.size(priors))
  # The peak of the call itself: resident memory once the inputs exist (and
  # the temporaries of making them are gone) is the base, and the inputs are
  # added back, so that the figure is comparable with the target.
  invisible(gc())
  writeLines("5", "/proc/self/clear_refs")  # resets VmHWM to the current RSS
  before <- status("VmRSS") - inputs
  started <- proc.time()[["elapsed"]]
  fit <- suppressMessages(corvath_run(links, priors, nsweeps = nsweeps, burnin = burnin,
                                      thin = thin, keep = keep, seed = 1))
  seconds <- proc.time()[["elapsed"]] - started
  peak <- status("VmHWM") - before
  c(inputs = inputs, result = as.double(object.size(fit)), peak = peak,
    target = inputs + 3 * 8 * J * I + 100e6, seconds = seconds)
}

shapes <- list(
  list(I = 1e6, J = 8, nsweeps = 100, burnin = 0, thin = 1, keep = "counts"),
  list(I = 1e5, J = 8, nsweeps = 2000, burnin = 0, thin = 1, keep = "counts"),
  list(I = 1e5, J = 8, nsweeps = 2000, burnin = 1000, thin = 50,
       keep = c("classes", "weights", "counts"))
)
rows <- lapply(shapes, function(s) {
  m <- callr::r(measure, args = c(list(lib = lib), s))
  data.frame(I = s$I, J = s$J, sweeps = s$nsweeps, burnin = s$burnin, thin = s$thin,
             keep = paste(s$keep, collapse = "+"),
             inputs_MB = round(m[["inputs"]] / 1e6, 1),
             result_MB = round(m[["result"]] / 1e6, 1),
             peak_MB = round(m[["peak"]] / 1e6, 1),
             target_MB = round(m[["target"]] / 1e6, 1),
             met = m[["peak"]] <= m[["target"]],
             seconds = round(m[["seconds"]], 1))
})
print(do.call(rbind, rows), row.names = FALSE)
