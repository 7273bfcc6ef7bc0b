# Child process of bench/run.R: one build of the package in a process of its
# own, since two builds of one package cannot share an R process.
#
#   Rscript bench/child.R verify <lib dir> <floor library> <out dir>
#   Rscript bench/child.R time <lib dir> <floor library> <shape> <reps> <with floor>
#   Rscript bench/child.R kernels <lib dir> <floor library>
#
# verify: for every shape, calls corvath() and, when asked, the floor from the
# same rand() seed and set.seed(), and writes a file per shape of serialize()
# output of the result list, R's .Random.seed afterwards and the next rand()
# values; prints one line per shape with the file's MD5 sum.
# time: one untimed call of each variant, then `reps` rounds of corvath(),
# the floor and the limit (shuffle and uniforms alone), one after the other,
# each from the same seeds; prints one line per call with its seconds.
# kernels: prints the build of the visit's kernels the package runs.
# With CORVATH_BENCH_KERNELS set (0 plain C++, 1 SSE2, 2 AVX2), a build of the
# package that has several builds of its kernels runs none above that one.
args <- commandArgs(trailingOnly = TRUE)
mode <- args[[1]]
lib_dir <- args[[2]]
floor_lib <- args[[3]]

source(file.path("bench", "shapes.R"))
suppressPackageStartupMessages(library(corvath, lib.loc = lib_dir))
has_kernels <- is.loaded("corvath_kernels", PACKAGE = "corvath")
kernel_cap <- Sys.getenv("CORVATH_BENCH_KERNELS")
if (has_kernels && nzchar(kernel_cap)) {
  invisible(.Call("corvath_kernels", as.integer(kernel_cap), PACKAGE = "corvath"))
}
floor_dll <- dyn.load(floor_lib)
floor_srand <- function(seed) invisible(.Call(floor_dll$floor_srand, as.integer(seed)))
next_rand <- function(n) .Call(floor_dll$floor_next_rand, as.integer(n))
call_floor <- function(items, classes, nsweeps, links, priors) {
  .Call(floor_dll$floor_corvath, items, classes, nsweeps, links, priors)
}
call_limit <- function(items, classes, nsweeps, links, priors) {
  .Call(floor_dll$floor_limit, items, nsweeps)
}
variants <- list(package = corvath, floor = call_floor, limit = call_limit)

now <- function() as.numeric(Sys.time())

seeded <- function(f, inputs) {
  floor_srand(rand_seed)
  set.seed(r_seed)
  do.call(f, inputs)
}

if (mode == "kernels") {
  cat("kernels", if (has_kernels) .Call("corvath_kernels", NULL, PACKAGE = "corvath") else "none",
      "\n")
} else if (mode == "verify") {
  out_dir <- args[[4]]
  with_floor <- length(args) < 5 || args[[5]] == "1"
  for (name in names(shapes)) {
    inputs <- make_inputs(shapes[[name]])
    for (side in c("package", if (with_floor) "floor")) {
      value <- seeded(variants[[side]], inputs)
      state <- list(value = value, random_seed = get(".Random.seed", envir = globalenv()),
                    next_rand = next_rand(3))
      rm(value)
      path <- file.path(out_dir, sprintf("%s-%s.bin", name, side))
      con <- file(path, "wb")
      serialize(state, con, xdr = TRUE)
      close(con)
      rm(state)
      invisible(gc())
      cat(sprintf("%s %s %s\n", name, side, unname(tools::md5sum(path))))
      unlink(path)
    }
  }
} else if (mode == "time") {
  shape <- shapes[[args[[4]]]]
  reps <- as.integer(args[[5]])
  sides <- c("package", if (args[[6]] == "1") c("floor", "limit"))
  inputs <- make_inputs(shape)
  timed <- function(side) {
    invisible(gc(verbose = FALSE))
    floor_srand(rand_seed)
    set.seed(r_seed)
    t0 <- now()
    value <- do.call(variants[[side]], inputs)
    t1 <- now()
    rm(value)
    t1 - t0
  }
  for (side in sides) timed(side)
  for (i in seq_len(reps)) {
    for (side in sides) cat(sprintf("%s %d %.9f\n", side, i, timed(side)))
  }
}
