# Fingerprints of what runs record, to tell a change of behaviour from a
# change of code: a table of runs (healthy, a failed chain, counts or weights
# only, continued, resumed, refused checkpoints), each written as the
# serialize() of its fit, of its checkpoint as the native reader gives it
# back, and of the conditions it raised. Timings, rates and calls are masked;
# segments are one sweep long and a round runs to its chain's end, so that
# the rounds do not depend on the machine's speed.
#
# Usage: Rscript tools/fingerprint.R LIBRARY OUTPUT_DIR
# Then compare two output directories with `cmp` (or tools::md5sum()).
args <- commandArgs(trailingOnly = TRUE)
if (length(args) != 2L) stop("usage: Rscript tools/fingerprint.R LIBRARY OUTPUT_DIR")
.libPaths(c(normalizePath(args[1]), .libPaths()))
out_dir <- args[2]
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
suppressPackageStartupMessages(library(corvath))
ns <- asNamespace("corvath")

options(corvath.segment_seconds = 1e-12, corvath.checkpoint_every = 1e9,
        corvath.progress = FALSE, corvath.fault = NULL)
if (requireNamespace("future", quietly = TRUE)) future::plan("sequential")

work <- tempfile("fingerprint-")
dir.create(work)
on.exit(unlink(work, recursive = TRUE), add = TRUE)
ckpt <- function(name) file.path(work, paste0(name, ".rds"))

set.seed(11)
J <- 4L
I <- 23L
links <- matrix(stats::runif(J * J), J)
links[, 1L] <- 0
priors <- matrix(stats::rgamma(J * I, 1), J, I)
dimnames(priors) <- list(paste0("c", 1:J), paste0("i", 1:I))

mask_fit <- function(fit) {
  if (is.null(fit)) return(NULL)
  fit["seconds"] <- list(NULL)
  fit["call"] <- list(NULL)
  fit
}

mask_checkpoint <- function(saved) {
  saved$job["call"] <- list(NULL)
  saved$chains <- lapply(saved$chains, function(ch) {
    ch["seconds"] <- list(NULL)
    ch["rate"] <- list(NULL)
    ch
  })
  saved
}

read_back <- function(file) {
  if (!file.exists(file)) return(NULL)
  mask_checkpoint(ns$native_checkpoint_read(path.expand(file), 2L))
}

# Evaluates `expr`, keeping the classes and texts of its conditions.
with_conditions <- function(expr) {
  seen <- list()
  keep <- function(c) {
    text <- gsub(work, "<dir>", conditionMessage(c), fixed = TRUE)
    seen[[length(seen) + 1L]] <<- list(class = class(c), message = text)
  }
  value <- withCallingHandlers(
    tryCatch(expr, error = function(e) {
      keep(e)
      NULL
    }),
    warning = function(w) {
      keep(w)
      invokeRestart("muffleWarning")
    },
    message = function(m) {
      keep(m)
      invokeRestart("muffleMessage")
    })
  list(value = value, conditions = seen)
}

record <- function(name, expr, file = NULL) {
  got <- with_conditions(expr)
  fit <- if (inherits(got$value, "corvath_fit")) got$value
  printed <- if (!is.null(fit)) utils::capture.output(print(mask_fit(fit)))
  out <- list(fit = mask_fit(fit), printed = printed, conditions = got$conditions,
              checkpoint = if (!is.null(file)) read_back(file))
  writeBin(serialize(out, NULL, xdr = TRUE, version = 3L),
           file.path(out_dir, paste0(name, ".bin")))
  invisible(fit)
}

run <- function(...) {
  corvath_run(links = links, priors = priors, ...)
}

healthy <- record("healthy", run(nsweeps = 30, burnin = 4, thin = 3, chains = 3,
                                 seed = 7, checkpoint = ckpt("healthy")),
                  ckpt("healthy"))
# One segment per chain: a round's trace comes back as one block.
options(corvath.segment_seconds = Inf)
record("one-segment", run(nsweeps = 30, burnin = 4, thin = 3, chains = 3, seed = 7,
                          keep = c("classes", "counts"),
                          checkpoint = ckpt("one-segment")), ckpt("one-segment"))
options(corvath.segment_seconds = 1e-12)
record("healthy-resumed", corvath_resume(ckpt("healthy")), ckpt("healthy"))

options(corvath.fault = list(chain = 2, after = 15, action = "error"))
record("failed", run(nsweeps = 30, burnin = 2, thin = 2, chains = 3, seed = 3,
                     checkpoint = ckpt("failed")), ckpt("failed"))
options(corvath.fault = NULL)
record("failed-resumed", corvath_resume(ckpt("failed")), ckpt("failed"))

options(corvath.fault = list(chain = 1, after = 0, action = "error"))
record("all-failed", run(nsweeps = 10, chains = 2, seed = 3,
                         checkpoint = ckpt("all-failed")), ckpt("all-failed"))
options(corvath.fault = NULL)

counts <- record("counts", run(nsweeps = 25, burnin = 3, thin = 2, chains = 2,
                               seed = 5, keep = "counts",
                               checkpoint = ckpt("counts")), ckpt("counts"))
weights <- record("weights", run(nsweeps = 25, burnin = 3, chains = 2, seed = 5,
                                 keep = "weights", checkpoint = ckpt("weights")),
                  ckpt("weights"))
record("classes-counts", run(nsweeps = 20, thin = 4, chains = 2, seed = 9,
                             keep = c("counts", "classes")))
record("none-kept", run(nsweeps = 5, burnin = 8, chains = 2, seed = 2,
                        checkpoint = ckpt("none-kept")), ckpt("none-kept"))

record("continued", run(nsweeps = 17, init = healthy, checkpoint = ckpt("continued")),
       ckpt("continued"))
record("continued-counts", run(nsweeps = 11, init = counts))
record("continued-weights", run(nsweeps = 11, init = weights))
record("update-append", update(healthy, 9, append = TRUE))
more <- update(healthy, 9)
record("bind", corvath_bind(healthy, more, update(more, 4)))
record("init-classes", run(nsweeps = 12, chains = 2, seed = 4,
                           init = rep(c(1, 2), length.out = I)))

# Interrupted midway: a checkpoint of chains not yet finished, resumed.
options(corvath.fault = list(chain = 1, after = 6, action = "error"))
record("partial", run(nsweeps = 20, burnin = 3, chains = 2, seed = 8,
                      checkpoint = ckpt("partial")), ckpt("partial"))
options(corvath.fault = NULL)
partial <- ns$native_checkpoint_read(path.expand(ckpt("partial")), 2L)
record("partial-resumed", corvath_resume(ckpt("partial")), ckpt("partial"))

# Refused checkpoints: the message of each field's check.
tampered <- list(
  extra_field = function(s) { s$chains[[1]]$spare <- 1; s },
  missing_field = function(s) { s$chains[[1]]$done <- NULL; s },
  chains_range = function(s) { s$job$chains <- 10001; s },
  nsweeps_range = function(s) { s$job$nsweeps <- 0; s },
  thin_range = function(s) { s$job$thin <- -1; s },
  keep_order = function(s) { s$job$keep <- rev(s$job$keep); s },
  done_range = function(s) { s$chains[[2]]$done <- 1e6; s },
  filled = function(s) { s$chains[[2]]$filled <- s$chains[[2]]$filled + 1; s },
  classes_value = function(s) { s$chains[[2]]$classes[1, 1] <- 99L; s },
  sizes_sum = function(s) { s$chains[[2]]$sizes[1, 1] <- 0L; s },
  counts_sum = function(s) { s$chains[[2]]$counts[1, 1] <- 1000L; s },
  weights_value = function(s) { s$chains[[2]]$weights[1, 1] <- 2; s },
  state_class = function(s) { s$chains[[2]]$state$class[1] <- 99L; s },
  state_sweeps = function(s) { s$chains[[2]]$state$sweeps <- s$chains[[2]]$state$sweeps + 1; s },
  state_rng = function(s) { s$chains[[2]]$state$rng <- s$chains[[2]]$state$rng * 0; s },
  rng = function(s) { s$chains[[1]]$rng <- s$chains[[1]]$rng * 0; s },
  init = function(s) { s$chains[[1]]$init <- rep(9L, I); s },
  inputs = function(s) { s$inputs[["links"]] <- "0000000000000000"; s },
  priors = function(s) { s$job$priors[1, 1] <- -1; s },
  empty_rounds = function(s) { s$chains[[1]]$empty_rounds <- 7; s },
  error = function(s) { s$chains[[1]]$error <- list(class = "x"); s },
  rate = function(s) { s$chains[[1]]$rate <- -1; s },
  kept = function(s) { s$chains[[1]]$kept <- s$chains[[1]]$kept + 1; s },
  no_sizes = function(s) { s$chains[[2]]$sizes <- NULL; s }
)
for (name in names(tampered)) {
  file <- ckpt(paste0("tampered-", name))
  ns$native_checkpoint_write(tampered[[name]](partial), file, 2L)
  record(paste0("tampered-", name), corvath_resume(file))
}

writeLines(sort(list.files(out_dir)), file.path(out_dir, "INDEX"))
