# A small valid call: 5 items, 3 classes. Any argument can be replaced.
valid_args <- function(...) {
  args <- list(
    items = as.double(1:5),
    classes = c(1, 2, 3),
    nsweeps = 2,
    links = matrix(c(9, 9, 9, 1, 3, 5, 2, 4, 6), 3),
    priors = matrix(c(1, 2, 3, 3, 2, 1, 1, 1, 1, 2, 0, 5, 1, 4, 1), 3)
  )
  utils::modifyList(args, list(...), keep.null = TRUE)
}

call_corvath <- function(args) {
  corvath(args$items, args$classes, args$nsweeps, args$links, args$priors)
}

# Runs `code` with .Random.seed, set by set.seed(r_seed), behind an active
# binding that counts its reads and writes. Returns the value of `code`, the
# counts and the generator state left at the end.
with_seed_counter <- function(code, r_seed = 1) {
  set.seed(r_seed)
  seed <- get(".Random.seed", envir = globalenv())
  rm(".Random.seed", envir = globalenv())
  counts <- c(reads = 0, writes = 0)
  makeActiveBinding(".Random.seed", function(value) {
    if (missing(value)) {
      counts[["reads"]] <<- counts[["reads"]] + 1
      seed
    } else {
      counts[["writes"]] <<- counts[["writes"]] + 1
      seed <<- value
    }
  }, globalenv())
  on.exit({
    rm(".Random.seed", envir = globalenv())
    assign(".Random.seed", seed, envir = globalenv())
  })
  value <- code
  list(value = value, counts = counts, seed = seed)
}

# The reads and writes of .Random.seed made while `code` runs.
count_seed_access <- function(code) with_seed_counter(code)$counts

# Draws into a PNG file on a temporary path until the calling test ends.
local_png <- function(env = parent.frame()) {
  path <- tempfile(fileext = ".png")
  grDevices::png(path, width = 600, height = 600)
  do.call(on.exit, list(bquote({
    grDevices::dev.off()
    unlink(.(path))
  }), add = TRUE), envir = env)
  invisible(path)
}
