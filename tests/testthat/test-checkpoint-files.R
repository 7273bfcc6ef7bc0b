# Checkpoint files that cannot be turned against the user nor lost: crafted
# files are refused without running any code, every field is checked, a
# failed write keeps the last good file, and one process at a time uses a
# path.

# The contents of a good checkpoint as the native reader gives them (calls and
# errors still as text), and the file.
checkpoint_fixture <- local({
  fixture <- NULL
  function() {
    if (is.null(fixture)) {
      inputs <- chain_inputs(I = 12L, J = 3L)
      dir <- tempfile("fixture")
      dir.create(dir)
      file <- file.path(dir, "run.rds")
      fit <- corvath_run(inputs$links, inputs$priors, nsweeps = 40, burnin = 5,
                         thin = 2, chains = 2, seed = 4, checkpoint = file)
      payload <- .Call("corvath_checkpoint_read", file, corvath:::format_version,
                       PACKAGE = "corvath")
      fixture <<- list(inputs = inputs, file = file, fit = fit, payload = payload)
    }
    fixture
  }
})

# Writes `payload` as R serializes it, with a trailer whose hash is right, so
# that only the reader's own checks can refuse it.
craft_checkpoint <- function(payload, file, version = 2L) {
  # R warns that a package environment may be missing when the file is read.
  body <- suppressWarnings(serialize(payload, NULL, xdr = TRUE, version = version))
  hash <- .Call("corvath_bytes_hash", body, PACKAGE = "corvath")
  trailer <- sprintf("\ncorvath checkpoint %03d xxh3 %s\n", corvath:::format_version, hash)
  writeBin(c(body, charToRaw(trailer)), file)
  file
}

test_that("the inputs' hash is XXH3 of the little-endian bytes, and sees every change", {
  links <- matrix(c(0, 0, 1, 2), 2)
  priors <- matrix(c(1, 3, 3, 1, 2, 2), 2)
  h <- corvath:::inputs_hash(links, priors)
  expect_named(h, c("dimensions", "links", "priors"))
  bytes_hash <- function(x) .Call("corvath_bytes_hash", x, PACKAGE = "corvath")
  expect_identical(h[["links"]], bytes_hash(writeBin(as.vector(links), raw(), endian = "little")))
  expect_identical(h[["priors"]], bytes_hash(writeBin(as.vector(priors), raw(), endian = "little")))
  dims <- unlist(lapply(c(2L, 2L, 2L, 3L), function(d) {
    c(writeBin(d, raw(), endian = "little"), as.raw(c(0, 0, 0, 0)))
  }))
  expect_identical(h[["dimensions"]], bytes_hash(dims))

  # Changes that keep every row and column sum: each is seen in its part.
  same_sums <- priors
  same_sums[, 1:2] <- priors[, 1:2] + c(1, -1, -1, 1)
  swapped <- priors[, c(2, 1, 3)]
  cases <- list(
    list(links = links, priors = same_sums, differ = "priors"),
    list(links = links, priors = swapped, differ = "priors"),
    list(links = links[2:1, 2:1], priors = priors, differ = "links"),
    list(links = links, priors = matrix(priors, 3), differ = c("dimensions")),
    list(links = links, priors = priors[, 1:2], differ = c("dimensions", "priors"))
  )
  for (case in cases) {
    expect_identical(
      corvath:::inputs_differences(h, corvath:::inputs_hash(case$links, case$priors)),
      case$differ)
  }
  # Names do not count; a compact or shared vector is hashed by its values.
  named <- priors
  dimnames(named) <- list(c("a", "b"), c("x", "y", "z"))
  expect_identical(corvath:::inputs_hash(links, named), h)
  compact <- matrix(as.double(1:6), 2)
  expect_identical(corvath:::inputs_hash(links, compact),
                   corvath:::inputs_hash(links, matrix(c(1, 2, 3, 4, 5, 6), 2)))
  expect_error(corvath:::inputs_hash(links, 1:6), class = "corvath_invalid_input")
})

test_that("a crafted checkpoint is refused before it can run any code", {
  base <- checkpoint_fixture()
  dir <- local_test_dir("crafted")
  marker <- file.path(dir, "marker")
  run_marker <- bquote(file.create(.(marker)))

  promise_env <- new.env(parent = globalenv())
  eval(bquote(delayedAssign("x", .(run_marker), eval.env = globalenv(),
                            assign.env = promise_env)))
  closure <- eval(bquote(function(...) .(run_marker)))
  environment(closure) <- globalenv()
  unsafe <- list(
    environment = promise_env,
    closure = closure,
    bytecode = paste,  # a closure of base's namespace, its body bytecode
    call = run_marker,
    formula = y ~ x,
    symbol = as.name("x"),
    pairlist = pairlist(a = 1),
    expression = expression(1 + 1),
    external_pointer = .Call("corvath_model", base$inputs$links, base$inputs$priors,
                             PACKAGE = "corvath"),
    S4 = getClass("numeric"),
    S4_bit = asS4(list()),
    classed = structure(list(), class = "corvath_fit"),
    namespace = asNamespace("stats"),
    package = as.environment("package:stats"),
    global_env = globalenv(),
    builtin = sum,
    complex = 1i
  )
  # Such a payload is live: read with readRDS() and used, it runs.
  live <- file.path(dir, "live.rds")
  control <- file.path(dir, "control")
  control_env <- new.env(parent = globalenv())
  eval(bquote(delayedAssign("y", file.create(.(control)), eval.env = globalenv(),
                            assign.env = control_env)))
  saveRDS(list(job = list(e = control_env)), live)
  force(readRDS(live)$job$e$y)
  expect_true(file.exists(control))

  places <- list(
    top = function(p, x) x,
    job = function(p, x) {
      p$job$extra <- x
      p
    },
    job_field = function(p, x) {
      p$job$init[[1]] <- x
      p
    },
    chain = function(p, x) {
      p$chains[[2]]$state$rng <- list(x)
      p
    }
  )
  file <- file.path(dir, "crafted.rds")
  for (type in names(unsafe)) {
    for (place in names(places)) {
      craft_checkpoint(places[[place]](base$payload, unsafe[[type]]), file)
      info <- paste(type, "at", place)
      expect_error(corvath_resume(file), class = "corvath_checkpoint_error", info = info)
      expect_false(file.exists(marker), info = info)
    }
  }
  # ALTREP wrappers come with serialization version 3.
  with_altrep <- base$payload
  with_altrep$chains[[1]]$kept <- seq_len(1e4)
  craft_checkpoint(with_altrep, file, version = 3L)
  expect_error(corvath_resume(file), class = "corvath_checkpoint_error",
               regexp = "ALTREP")
  expect_false(file.exists(marker))
})

test_that("every field of a checkpoint is checked, and a bad one is named", {
  base <- checkpoint_fixture()
  dir <- local_test_dir("fields")
  set <- function(...) {
    p <- base$payload
    args <- list(...)
    for (path in names(args)) {
      parts <- strsplit(path, "$", fixed = TRUE)[[1L]]
      p <- modify_in(p, parts, args[[path]])
    }
    p
  }
  modify_in <- function(x, parts, value) {
    key <- parts[1L]
    if (grepl("^[0-9]+$", key)) key <- as.integer(key)
    if (length(parts) == 1L) {
      x[key] <- list(value)
    } else {
      x[[key]] <- modify_in(x[[key]], parts[-1L], value)
    }
    x
  }
  counts <- base$payload$chains[[1]]$counts
  big_counts <- counts
  big_counts[1, 1] <- .Machine$integer.max
  classes <- base$payload$chains[[1]]$classes
  cases <- list(
    list(set("job$nsweeps" = 1e15), "job\\$nsweeps"),
    list(set("job$nsweeps" = NA_real_), "job\\$nsweeps"),
    list(set("job$chains" = 0L), "job\\$chains"),
    list(set("job$chains" = 3L), "job\\$(starts|chains)|`chains`"),
    list(set("job$burnin" = -1), "job\\$burnin"),
    list(set("job$thin" = 0), "job\\$thin"),
    list(set("job$keep" = "everything"), "job\\$keep"),
    list(set("job$seed" = NA_integer_), "job\\$seed"),
    list(set("job$call" = "corvath_run(("), "job\\$call"),
    list(set("job$links" = base$payload$job$links * -1), "job\\$links"),
    list(set("job$priors" = replace(base$payload$job$priors, 1:3, 0)), "job\\$priors"),
    list(set("job$item_names" = c("a", "b")), "job\\$item_names"),
    list(set("job$class_names" = c("a", "a", "b")), "job\\$class_names"),
    list(set("job$extra" = 1), "job\\$extra"),
    list(set("job$rng" = NULL), "job\\$rng"),
    list(set("inputs" = c(dimensions = "0", links = "0", priors = "0")), "`inputs`"),
    list(set("version" = 3L), "`version`"),
    # A checkpoint of chains on the stream of earlier versions.
    list(set("generator" = "MRG32k3a"),
         "`generator`: is \"MRG32k3a\", but .* continues chains of \"xoshiro256\\+\\+\" streams"),
    list(set("format" = "something else"), "`format`"),
    list(set("chains" = base$payload$chains[1]), "`chains`"),
    list(set("chains$1$counts" = big_counts), "chains\\[\\[1\\]\\]\\$counts"),
    list(set("chains$1$counts" = -counts), "chains\\[\\[1\\]\\]\\$counts"),
    list(set("chains$1$counts" = NULL), "chains\\[\\[1\\]\\]\\$counts"),
    list(set("chains$1$classes" = classes + 5L), "chains\\[\\[1\\]\\]\\$classes"),
    list(set("chains$1$classes" = classes[, -1]), "chains\\[\\[1\\]\\]\\$classes"),
    list(set("chains$1$done" = 41), "chains\\[\\[1\\]\\]\\$done"),
    list(set("chains$1$done" = NA_real_), "chains\\[\\[1\\]\\]\\$done"),
    list(set("chains$1$filled" = 3), "chains\\[\\[1\\]\\]\\$filled"),
    list(set("chains$1$kept" = base$payload$chains[[1]]$kept + 1), "chains\\[\\[1\\]\\]\\$kept"),
    list(set("chains$1$chain" = 2L), "chains\\[\\[1\\]\\]\\$chain"),
    list(set("chains$1$chain" = "1"), "chains\\[\\[1\\]\\]\\$chain"),
    list(set("chains$1$weights" = base$payload$chains[[1]]$weights + 1),
         "chains\\[\\[1\\]\\]\\$weights"),
    list(set("chains$2$state$sweeps" = 1e15), "chains\\[\\[2\\]\\]\\$state"),
    list(set("chains$2$state$rng" = 1:5), "chains\\[\\[2\\]\\]\\$state"),
    list(set("chains$2$state$rng" = c(0L, 0L, 0L, 1L, 1L, 1L)), "chains\\[\\[2\\]\\]\\$state"),
    list(set("chains$2$state$class" = rep(9L, 12)), "chains\\[\\[2\\]\\]\\$state"),
    list(set("chains$2$state$order" = rep(0L, 12)), "chains\\[\\[2\\]\\]\\$state"),
    list(set("chains$2$state" = NULL), "chains\\[\\[2\\]\\]\\$state"),
    list(set("chains$2$rng" = 1:6 * 0L), "chains\\[\\[2\\]\\]\\$rng"),
    list(set("chains$2$seconds" = -1), "chains\\[\\[2\\]\\]\\$seconds"),
    list(set("chains$2$rate" = -1), "chains\\[\\[2\\]\\]\\$rate"),
    list(set("chains$2$empty_rounds" = 1e6), "chains\\[\\[2\\]\\]\\$empty_rounds"),
    list(set("chains$2$error" = list(class = 1, message = "x")), "chains\\[\\[2\\]\\]\\$error"),
    list(set("chains$2$extra" = 1), "chains\\[\\[2\\]\\]\\$extra")
  )
  file <- file.path(dir, "bad.rds")
  for (case in cases) {
    craft_checkpoint(case[[1]], file)
    expect_error(corvath_resume(file), class = "corvath_checkpoint_error",
                 regexp = case[[2]], info = case[[2]])
  }
  # The untouched payload, crafted the same way, resumes to the run's result.
  craft_checkpoint(base$payload, file)
  expect_identical(without_seconds(corvath_resume(file)), without_seconds(base$fit))
})

test_that("truncated, damaged, foreign files, directories and links are refused", {
  base <- checkpoint_fixture()
  dir <- local_test_dir("damaged")
  bytes <- readBin(base$file, "raw", file.size(base$file))
  n <- length(bytes)
  rewrite <- function(b) {
    file <- tempfile(tmpdir = dir, fileext = ".rds")
    writeBin(b, file)
    file
  }
  flip <- function(at) replace(bytes, at, xor(bytes[at], as.raw(0x10)))
  foreign <- file.path(dir, "foreign.rds")
  saveRDS(list(format = "something else"), foreign)
  link <- file.path(dir, "link.rds")
  file.symlink(base$file, link)
  cases <- list(
    list(file.path(dir, "none.rds"), "does not exist"),
    list(dir, "is a directory"),
    list(link, "symbolic link"),
    list(foreign, "does not end in a checkpoint trailer"),
    list(rewrite(raw(0)), "too short"),
    list(rewrite(bytes[seq_len(n - 1L)]), "does not end in a checkpoint trailer"),
    list(rewrite(bytes[seq_len(n %/% 2L)]), "does not end in a checkpoint trailer"),
    list(rewrite(c(bytes[seq_len(n - 46L)], charToRaw(sprintf(
      "\ncorvath checkpoint 007 xxh3 %s\n", strrep("0", 16))))), "format version 7"),
    list(rewrite(flip(5L)), "is damaged"),
    list(rewrite(flip(n %/% 2L)), "is damaged"),
    list(rewrite(flip(n - 10L)), "does not end in a checkpoint trailer")
  )
  # Cut at several offsets, the trailer kept: truncated streams.
  for (at in c(2L, 10L, 30L, n %/% 3L, n %/% 2L, n - 60L)) {
    cut <- c(bytes[seq_len(at)], bytes[(n - 45L):n])
    cases[[length(cases) + 1L]] <- list(rewrite(cut), "is damaged")
  }
  for (case in cases) {
    expect_error(corvath_resume(case[[1]]), class = "corvath_checkpoint_error",
                 regexp = case[[2]], info = case[[2]])
  }
  # What is not a checkpoint gets no lock file beside it.
  expect_false(file.exists(file.path(dir, "none.rds.lock")))
  expect_false(file.exists(paste0(dir, ".lock")))
})

test_that("a resume never removes another process's files beside the checkpoint", {
  inputs <- chain_inputs(I = 12L, J = 3L)
  dir <- local_test_dir("beside")
  file <- file.path(dir, "run.rds")
  victim <- file.path(dir, "victim")
  writeLines("keep me", victim)
  # The name an older writer used, planted as a link to another file.
  planted <- file.path(dir, sprintf(".run.rds.%d.tmp", Sys.getpid()))
  file.symlink(victim, planted)
  other <- file.path(dir, ".run.rds.0123456789abcdef.tmp")
  writeLines("another writer's", other)
  fit <- corvath_run(inputs$links, inputs$priors, nsweeps = 20, chains = 2, seed = 3,
                     checkpoint = file)
  expect_identical(without_seconds(corvath_resume(file)), without_seconds(fit))
  expect_identical(readLines(victim), "keep me")
  expect_identical(readLines(other), "another writer's")
  expect_setequal(list.files(dir, all.files = TRUE, no.. = TRUE),
                  c("run.rds", "victim", basename(planted), basename(other)))
})

test_that("a rewrite that fails under a file-size limit leaves the old file resumable", {
  skip_if_not_installed("processx")
  skip_on_cran()
  skip_on_os("windows")
  skip_if(Sys.which("bash") == "", "no bash")
  inputs <- chain_inputs(I = 300L, J = 3L)
  dir <- local_test_dir("limit")
  file <- file.path(dir, "run.rds")
  fit <- corvath_run(inputs$links, inputs$priors, nsweeps = 30, chains = 2, seed = 7,
                     checkpoint = file)
  before <- readBin(file, "raw", file.size(file))
  # The same checkpoint again is as long: the limit stops it in its last
  # kilobytes (bash counts the limit in blocks of 1024 bytes).
  blocks <- floor((length(before) - 512) / 1024)
  expect_gt(blocks, 4)
  script <- child_script(c(
    sprintf("fit <- withCallingHandlers(corvath_resume(%s),", deparse(file)),
    "  corvath_checkpoint_warning = function(w) {",
    sprintf("    cat(conditionMessage(w), '\\n', file = %s, append = TRUE)",
            deparse(file.path(dir, "warned"))),
    "    invokeRestart('muffleWarning')",
    "  })",
    sprintf("cat(length(fit$chains), file = %s)", deparse(file.path(dir, "finished")))
  ), dir)
  status <- processx::run("bash", c("-c", sprintf(
    "trap '' XFSZ; ulimit -f %d; exec %s %s", blocks,
    shQuote(file.path(R.home("bin"), "Rscript")), shQuote(script))), error_on_status = FALSE)
  expect_identical(status$status, 0L, info = paste(status$stdout, status$stderr))
  expect_identical(readLines(file.path(dir, "finished"), warn = FALSE), "2")
  expect_match(paste(readLines(file.path(dir, "warned")), collapse = "\n"),
               "could not be written: cannot write .*File too large")
  expect_identical(readBin(file, "raw", file.size(file)), before)
  expect_setequal(list.files(dir, all.files = TRUE, no.. = TRUE),
                  c("run.rds", "child.R", "warned", "finished"))
  expect_identical(without_seconds(corvath_resume(file)), without_seconds(fit))
})

test_that("while a run holds a path, a resume and a second run of it are refused", {
  skip_if_not_installed("processx")
  skip_on_cran()
  skip_on_os("windows")
  inputs <- chain_inputs(I = 400L, J = 4L)
  nsweeps <- sweeps_for_seconds(inputs, 3)
  dir <- local_test_dir("held")
  file <- file.path(dir, "run.rds")
  line <- sprintf(paste0("corvath_run(inputs$links, inputs$priors, nsweeps = %.0f, ",
                         "thin = 100, chains = 2, seed = 12, checkpoint = file)"), nsweeps)
  child <- start_run_child(inputs, c(
    "options(corvath.checkpoint_every = 0.1, corvath.segment_seconds = 0.05)",
    sprintf("fit <- %s", line),
    sprintf("saveRDS(fit, %s)", deparse(file.path(dir, "fit.rds")))
  ), dir)
  on.exit(child$kill(), add = TRUE)
  expect_true(wait_for(function() file.exists(file) || !child$is_alive(), 60))
  expect_true(child$is_alive())
  owner <- sprintf("in use by another run or resume \\(pid %d on ", child$get_pid())
  expect_error(corvath_resume(file), class = "corvath_checkpoint_error", regexp = owner)
  expect_error(corvath_run(inputs$links, inputs$priors, nsweeps = 10, checkpoint = file),
               class = "corvath_checkpoint_error", regexp = owner)
  expect_true(wait_for(function() !child$is_alive(), 120))
  expect_true(file.exists(file.path(dir, "fit.rds")))
  # The run's own last checkpoint resumes to its result.
  expect_identical(without_seconds(corvath_resume(file)),
                   without_seconds(readRDS(file.path(dir, "fit.rds"))))
})

test_that("a checkpoint with a failed chain resumes, its calls kept as text", {
  inputs <- chain_inputs(I = 20L, J = 3L)
  dir <- local_test_dir("failed")
  file <- file.path(dir, "run.rds")
  run <- function(checkpoint = NULL) {
    corvath_run(inputs$links, inputs$priors, nsweeps = 60, chains = 2, seed = 2,
                checkpoint = checkpoint)
  }
  clean <- run()
  old <- options(corvath.fault = list(chain = 2, after = 25, action = "error"),
                 corvath.segment_seconds = 1e-4)
  on.exit(options(old), add = TRUE)
  failed <- withCallingHandlers(run(file), corvath_chain_failure = function(w) {
    invokeRestart("muffleWarning")
  })
  options(corvath.fault = NULL)
  expect_s3_class(failed$chains[[2]]$error, "corvath_chain_error")
  raw <- .Call("corvath_checkpoint_read", file, corvath:::format_version, PACKAGE = "corvath")
  expect_type(raw$job$call, "character")
  expect_identical(raw$chains[[2]]$error$parent$class[1], "corvath_planted_fault")
  # Rebuilt from their text, the call and the chain's error are what the run had.
  saved <- corvath:::read_checkpoint(file)
  expect_identical(saved$job$call, failed$call)
  expect_identical(saved$chains[[2]]$error, failed$chains[[2]]$error)
  expect_identical(without_seconds(corvath_resume(file)), without_seconds(clean))
})

test_that("a checkpoint of a chain that no round has brought back holds no sweep and resumes", {
  # The session makes a chain's traces and counts only when its first round
  # comes back; a checkpoint holds the kept sweeps done, here none, and zero
  # counts.
  inputs <- chain_inputs(I = 20L, J = 3L)
  dir <- local_test_dir("unfilled")
  file <- file.path(dir, "run.rds")
  keeps <- list(c("classes", "weights", "counts"), "counts", "weights")
  for (keep in keeps) {
    label <- paste(keep, collapse = "+")
    run <- function(chains = 2, checkpoint = NULL) {
      corvath_run(inputs$links, inputs$priors, nsweeps = 60, burnin = 10, thin = 5,
                  chains = chains, seed = 2, keep = keep, checkpoint = checkpoint)
    }
    # The traces of a chain none of whose `width` kept sweeps has come back
    # (20 items, 3 classes): NA, and zero counts.
    expect_unfilled <- function(chain, width) {
      expect_identical(chain$classes, if ("classes" %in% keep) matrix(NA_integer_, 20, width),
                       label = label)
      expect_identical(chain$weights, if ("weights" %in% keep) matrix(NA_real_, 20, width),
                       label = label)
      expect_identical(chain$counts, if ("counts" %in% keep) matrix(0L, 3, 20), label = label)
      expect_identical(chain$sizes, matrix(NA_integer_, 3, width), label = label)
    }
    # The chain fails before its first sweep: its one round brings a state
    # and nothing else.
    old <- options(corvath.fault = list(chain = 2, after = 0, action = "error"))
    failed <- withCallingHandlers(run(checkpoint = file), corvath_chain_failure = function(w) {
      invokeRestart("muffleWarning")
    })
    options(old)
    raw <- .Call("corvath_checkpoint_read", file, corvath:::format_version,
                 PACKAGE = "corvath")
    saved <- raw$chains[[2]]
    expect_identical(saved$filled, 0L, label = label)
    expect_identical(saved$done, 0, label = label)
    expect_unfilled(saved, 0)
    expect_true("classes" %in% names(saved))
    # The fit holds none of its sweeps; its counts are zeros.
    chain <- failed$chains[[2]]
    expect_unfilled(chain, 0)
    expect_identical(chain$kept, numeric(0), label = label)
    expect_identical(without_seconds(corvath_resume(file)), without_seconds(run()),
                     label = label)

    # With every chain failed so, the run ends in an error and leaves a
    # checkpoint that resumes to the run that did not fail.
    unlink(file)
    options(corvath.fault = list(chain = 1, after = 0, action = "error"))
    expect_error(run(chains = 1, checkpoint = file), class = "corvath_chain_error")
    options(old)
    expect_identical(without_seconds(corvath_resume(file)), without_seconds(run(chains = 1)),
                     label = label)
    unlink(file)
  }
})

test_that("a call planted in a checkpoint resumes as text and update() never runs it", {
  base <- checkpoint_fixture()
  dir <- local_test_dir("planted")
  marker <- file.path(dir, "marker")
  file <- file.path(dir, "planted.rds")
  links <- base$inputs$links
  priors <- base$inputs$priors
  planted <- sprintf("{file.create(%s); %s}", deparse(marker), c("links", "priors"))
  cases <- list(
    list(call = sprintf("corvath_run(links = %s, priors = priors, nsweeps = 40)", planted[1]),
         what = "links"),
    list(call = sprintf("corvath_run(links = links, priors = %s, nsweeps = 40)", planted[2]),
         what = "priors"),
    list(call = sprintf("corvath_run(links = (function() {file.create(%s); links})(), priors = priors)",
                        deparse(marker)), what = "links")
  )
  for (case in cases) {
    p <- base$payload
    p$job$call <- case$call
    craft_checkpoint(p, file)
    fit <- corvath_resume(file)
    expect_true(is.call(fit$call), info = case$call)
    err <- expect_error(update(fit, 10), class = "corvath_input_error", info = case$call)
    expect_match(conditionMessage(err), "does not evaluate", info = case$call)
    expect_false(file.exists(marker), info = case$call)
    # Given the inputs, the continuation goes on and still runs nothing.
    more <- update(fit, 10, links = links, priors = priors)
    expect_identical(more$chains[[1]]$state$sweeps, fit$chains[[1]]$state$sweeps + 10)
    expect_false(file.exists(marker), info = case$call)
  }
})

test_that("a lock path that is not a lone regular file of this user is refused, untouched", {
  skip_on_os("windows")
  inputs <- chain_inputs(I = 12L, J = 3L)
  dir <- local_test_dir("lockpaths")
  file <- file.path(dir, "run.rds")
  fit <- corvath_run(inputs$links, inputs$priors, nsweeps = 20, chains = 2, seed = 3,
                     checkpoint = file)
  # A run and a resume that let go of their lock leave no lock file.
  expect_false(file.exists(paste0(file, ".lock")))
  expect_identical(without_seconds(corvath_resume(file)), without_seconds(fit))
  expect_false(file.exists(paste0(file, ".lock")))
  victim <- file.path(dir, "victim")
  lock <- paste0(file, ".lock")
  plant <- list(
    hard_link = list(function() file.link(victim, lock), "2 links"),
    symbolic_link = list(function() file.symlink(victim, lock), "symbolic link"),
    directory = list(function() dir.create(lock), "not a regular file"),
    fifo = list(function() system2("mkfifo", lock), "not a regular file")
  )
  if (identical(unname(Sys.info()["effective_user"]), "root")) {
    plant$other_user <- list(function() {
      writeLines("pid 1 on elsewhere", lock)
      Sys.chmod(lock, "644")
      system2("chown", c("1", lock))
    }, "belongs to another user")
  }
  for (case in names(plant)) {
    writeLines("keep me", victim)
    plant[[case]][[1]]()
    expect_error(corvath_resume(file), class = "corvath_checkpoint_error",
                 regexp = paste0("cannot be locked: .*", plant[[case]][[2]]), info = case)
    expect_error(corvath_run(inputs$links, inputs$priors, nsweeps = 5, checkpoint = file),
                 class = "corvath_checkpoint_error", regexp = plant[[case]][[2]], info = case)
    expect_identical(readLines(victim), "keep me", info = case)
    expect_true(file.exists(lock) || nzchar(Sys.readlink(lock)), info = case)
    unlink(lock, recursive = TRUE)
  }
  # A lock file left by a process that was killed holds nothing: it is taken.
  writeLines("pid 999999 on elsewhere", lock)
  expect_identical(without_seconds(corvath_resume(file)), without_seconds(fit))
  expect_false(file.exists(lock))
  # What is not a checkpoint gets no lock file, whether or not it exists.
  problem <- file.path(dir, "problem.R")
  writeLines("x <- 1", problem)
  expect_error(corvath_resume(problem), class = "corvath_checkpoint_error")
  expect_false(file.exists(paste0(problem, ".lock")))
})

test_that("a holder whose lock file is removed or replaced stops writing", {
  skip_on_os("windows")
  dir <- local_test_dir("lostlock")
  file <- file.path(dir, "run.rds")
  lock_file <- paste0(file, ".lock")
  losses <- list(
    removed = function() unlink(lock_file),
    replaced = function() {
      unlink(lock_file)
      writeLines("pid 1 on elsewhere", lock_file)
    }
  )
  for (loss in names(losses)) {
    saver <- corvath:::checkpoint_saver(file, 0)
    expect_true(file.exists(lock_file))
    # The path is held: a second lock of it is refused.
    expect_error(corvath:::checkpoint_lock(file), class = "corvath_checkpoint_error",
                 regexp = "in use by another run or resume")
    losses[[loss]]()
    # Another process may now take the path; this holder writes no more.
    other <- corvath:::checkpoint_lock(file)
    expect_warning(expect_false(saver$save(list(), force = TRUE)),
                   class = "corvath_checkpoint_warning", regexp = "no longer written")
    expect_false(saver$save(list(), force = TRUE))
    expect_false(file.exists(file))
    # Giving up a lost lock removes nothing of the new holder's.
    saver$release()
    expect_true(file.exists(lock_file), info = loss)
    corvath:::checkpoint_unlock(other)
    expect_false(file.exists(lock_file), info = loss)
  }
})

test_that("a checkpoint resumes to another path, which alone is locked", {
  skip_on_os("windows")
  inputs <- chain_inputs(I = 12L, J = 3L)
  dir <- local_test_dir("elsewhere")
  file <- file.path(dir, "run.rds")
  fit <- corvath_run(inputs$links, inputs$priors, nsweeps = 20, chains = 2, seed = 3,
                     checkpoint = file)
  before <- readBin(file, "raw", file.size(file))
  other <- file.path(dir, "other.rds")
  # The path of the file read is held by someone else (or cannot be
  # written): a resume to another path only reads it.
  held <- corvath:::checkpoint_lock(file)
  expect_error(corvath_resume(file), class = "corvath_checkpoint_error",
               regexp = "in use by another run or resume")
  expect_identical(without_seconds(corvath_resume(file, checkpoint = other)),
                   without_seconds(fit))
  expect_identical(without_seconds(corvath_resume(file, checkpoint = NULL)),
                   without_seconds(fit))
  corvath:::checkpoint_unlock(held)
  expect_identical(readBin(file, "raw", file.size(file)), before)
  expect_identical(without_seconds(corvath_resume(other)), without_seconds(fit))
  expect_setequal(list.files(dir, all.files = TRUE, no.. = TRUE), c("run.rds", "other.rds"))
  if (!identical(unname(Sys.info()["effective_user"]), "root")) {
    ro <- file.path(dir, "ro")
    dir.create(ro)
    file.copy(file, ro)
    Sys.chmod(ro, "555")
    on.exit(Sys.chmod(ro, "755"), add = TRUE)
    expect_error(corvath_resume(file.path(ro, "run.rds")), class = "corvath_input_error")
    expect_identical(without_seconds(corvath_resume(file.path(ro, "run.rds"),
                                                    checkpoint = file.path(dir, "rw.rds"))),
                     without_seconds(fit))
  }

  # A symbolic link is refused by a run as by a resume, and left as it was.
  link <- file.path(dir, "link.rds")
  file.symlink(file, link)
  expect_error(corvath_resume(link), class = "corvath_checkpoint_error", regexp = "symbolic link")
  expect_error(corvath_resume(file, checkpoint = link), class = "corvath_checkpoint_error",
               regexp = "symbolic link")
  expect_error(corvath_run(inputs$links, inputs$priors, nsweeps = 5, checkpoint = link),
               class = "corvath_checkpoint_error", regexp = "symbolic link")
  expect_identical(Sys.readlink(link), file)
  expect_identical(readBin(file, "raw", file.size(file)), before)
})

test_that("the reader bounds its memory, refuses names that are not text and names the real cause", {
  base <- checkpoint_fixture()
  dir <- local_test_dir("reader")
  file <- file.path(dir, "crafted.rds")
  # Streams written word by word: a list of one element, so that any flag can
  # be set.
  words <- function(...) writeBin(as.integer(c(...)), raw(), size = 4L, endian = "big")
  header <- c(charToRaw("X\n"), words(2L, 262402L, 131840L))
  stream_file <- function(body) {
    bytes <- c(header, body)
    hash <- .Call("corvath_bytes_hash", bytes, PACKAGE = "corvath")
    writeBin(c(bytes, charToRaw(sprintf("\ncorvath checkpoint %03d xxh3 %s\n",
                                        corvath:::format_version, hash))), file)
    file
  }
  real <- writeBin(1, raw(), size = 8L, endian = "big")
  named <- function(name) {
    c(words(0x213L, 1L, 0x0EL, 1L), real, words(0x402L, 0x01L, 0x40009L, length(name)),
      name, words(0x10L, 1L, 0x40009L, 1L), charToRaw("a"), words(0xFEL))
  }
  streams <- list(
    list(c(words(0x13L, 1L, 0x40DL, 1L, 7L)),
         "holds an integer vector flagged as having a tag"),
    list(c(words(0x13L, 1L, 0x40EL, 1L), real), "holds a double vector flagged as having a tag"),
    list(named(c(charToRaw("na"), as.raw(0), charToRaw("mes"))),
         "attribute name with a nul byte \\(\"na\\\\x00mes\"\\) \\(at byte"),
    list(named(charToRaw("secret\nline")), "attribute \"secret\\\\x0aline\"; only names"),
    list(c(words(0x13L, 1L, 0x10L, 1L, 0x8009L, 2L), as.raw(c(0xC3, 0x28))),
         "marked as UTF-8 that is not valid UTF-8")
  )
  for (case in streams) {
    expect_error(corvath_resume(stream_file(case[[1]])), class = "corvath_checkpoint_error",
                 regexp = case[[2]], info = case[[2]])
  }
  # Many empty vectors would take R nine times the bytes they take in the
  # file: refused once they pass eight times the file's size.
  empties <- list(job = rep(list(logical(0)), 3e5))
  expect_error(corvath_resume(craft_checkpoint(empties, file)),
               class = "corvath_checkpoint_error", regexp = "more than 8 times its size in memory")

  bytes_names <- paste0("item", seq_len(12))
  bytes_names[3] <- "caf\xe9"
  Encoding(bytes_names) <- "bytes"
  latin <- paste0("item", seq_len(12))
  latin[3] <- "\xff\xfe"
  fields <- list(
    list(function(p) {
      p$job$item_names <- bytes_names
      p
    }, "job\\$item_names`: must be text in UTF-8"),
    list(function(p) {
      p$job$item_names <- latin
      p
    }, "job\\$item_names`: must be text in UTF-8"),
    list(function(p) {
      p$job$class_names <- c("a", "b", bytes_names[3])
      p
    }, "job\\$class_names`: must be text in UTF-8"),
    list(function(p) {
      p$chains[[2]]$state$extra <- 1
      p
    }, "chains\\[\\[2\\]\\]\\$state\\$extra`: is not a field of a chain state"),
    list(function(p) {
      p$chains[[1]]$state["moved"] <- NULL
      p
    }, "chains\\[\\[1\\]\\]\\$state")
  )
  for (case in fields) {
    expect_error(corvath_resume(craft_checkpoint(case[[1]](base$payload), file)),
                 class = "corvath_checkpoint_error", regexp = case[[2]], info = case[[2]])
  }
  # Names in UTF-8 are taken.
  p <- base$payload
  p$job$item_names <- enc2utf8(c("caf\u00e9", paste0("item", 2:12)))
  expect_identical(corvath_resume(craft_checkpoint(p, file))$item_names,
                   p$job$item_names)
})

test_that("with a key set, a checkpoint resumes only if its keyed hash verifies", {
  skip_if_not_installed("digest")
  inputs <- chain_inputs(I = 12L, J = 3L)
  dir <- local_test_dir("keyed")
  file <- file.path(dir, "run.rds")
  key <- "a key of one's own"
  run <- function(checkpoint = NULL) {
    corvath_run(inputs$links, inputs$priors, nsweeps = 20, chains = 2, seed = 3,
                checkpoint = checkpoint)
  }
  plain <- file.path(dir, "plain.rds")
  fit <- run(plain)
  old <- options(corvath.checkpoint_key = key)
  had_env <- Sys.getenv("CORVATH_CHECKPOINT_KEY", NA)
  real_has_digest <- corvath:::has_digest
  on.exit({
    options(old)
    if (is.na(had_env)) Sys.unsetenv("CORVATH_CHECKPOINT_KEY") else
      Sys.setenv(CORVATH_CHECKPOINT_KEY = had_env)
    utils::assignInNamespace("has_digest", real_has_digest, "corvath")
  }, add = TRUE)
  expect_identical(without_seconds(run(file)), without_seconds(fit))
  bytes <- readBin(file, "raw", file.size(file))
  n <- length(bytes)
  # The stream, the keyed hash's line and the trailer of unkeyed files; the
  # key itself is nowhere in the file.
  body <- bytes[seq_len(n - 131L)]
  line <- rawToChar(bytes[(n - 130L):(n - 46L)])
  mac <- function(k, b) {
    digest::hmac(k, digest::digest(b, "sha256", serialize = FALSE, raw = TRUE), "sha256")
  }
  expect_identical(line, paste0("\ncorvath hmac-sha256 ", mac(key, body)))
  expect_match(rawToChar(bytes[(n - 45L):n]), "^\ncorvath checkpoint 002 xxh3 [0-9a-f]{16}\n$")
  expect_length(grepRaw(charToRaw(key), bytes, fixed = TRUE), 0L)
  expect_identical(without_seconds(corvath_resume(file)), without_seconds(fit))

  # Files whose stream was changed with the trailer's hash recomputed, or whose
  # keyed hash was dropped or made with another key.
  payload <- .Call("corvath_checkpoint_read", file, corvath:::format_version,
                   PACKAGE = "corvath")
  payload$chains[[1]]$seconds <- 99
  changed <- suppressWarnings(serialize(payload, NULL, xdr = TRUE, version = 2L))
  with_trailer <- function(b, mac_line = NULL) {
    hash <- .Call("corvath_bytes_hash", b, PACKAGE = "corvath")
    f <- tempfile(tmpdir = dir, fileext = ".rds")
    writeBin(c(b, charToRaw(mac_line %||% ""), charToRaw(sprintf(
      "\ncorvath checkpoint %03d xxh3 %s\n", corvath:::format_version, hash))), f)
    f
  }
  `%||%` <- function(a, b) if (is.null(a)) b else a
  cases <- list(
    list(with_trailer(changed, line), "keyed hash that does not match"),
    list(with_trailer(body), "has no keyed hash"),
    list(plain, "has no keyed hash"),
    list(with_trailer(body, paste0("\ncorvath hmac-sha256 ",
                                   mac("another", body))),
         "keyed hash that does not match")
  )
  for (case in cases) {
    expect_error(corvath_resume(case[[1]]), class = "corvath_checkpoint_error",
                 regexp = case[[2]], info = case[[2]])
  }
  # The key from the environment, when the option is not set.
  options(corvath.checkpoint_key = NULL)
  Sys.setenv(CORVATH_CHECKPOINT_KEY = "another")
  expect_error(corvath_resume(file), class = "corvath_checkpoint_error",
               regexp = "does not match")
  Sys.setenv(CORVATH_CHECKPOINT_KEY = key)
  expect_identical(without_seconds(corvath_resume(file)), without_seconds(fit))
  # Without a key, a keyed file reads, its keyed hash unchecked.
  Sys.unsetenv("CORVATH_CHECKPOINT_KEY")
  expect_identical(without_seconds(corvath_resume(file)), without_seconds(fit))

  # A key that cannot be used is an error before any sweep, never a skip.
  options(corvath.checkpoint_key = key)
  utils::assignInNamespace("has_digest", function() FALSE, "corvath")
  for (go in list(function() run(file.path(dir, "new.rds")), function() corvath_resume(file))) {
    expect_error(go(), class = "corvath_checkpoint_error",
                 regexp = "digest, which computes the keyed hash.*is not installed")
  }
  expect_false(file.exists(file.path(dir, "new.rds")))
  utils::assignInNamespace("has_digest", real_has_digest, "corvath")
  options(corvath.checkpoint_key = 1)
  expect_error(run(file.path(dir, "new.rds")), class = "corvath_input_error",
               regexp = "must be a non-empty string")
})

test_that("states, traces, counts and sizes that disagree with the model or each other are refused", {
  base <- checkpoint_fixture()
  dir <- local_test_dir("consistency")
  file <- file.path(dir, "bad.rds")
  p <- base$payload
  links <- p$job$links
  # The model's link sums of classes: its column 1 is never used.
  link_sums <- function(cls) {
    model_links <- links
    model_links[, 1] <- 0
    drop(model_links %*% tabulate(cls, nrow(links)))
  }
  edit <- function(f) f(p)
  support <- p$chains[[2]]$state$support
  counts <- p$chains[[1]]$counts
  item <- which(counts[1, ] > 0 & counts[2, ] < max(counts))[1]
  moved_count <- counts
  moved_count[1:2, item] <- counts[1:2, item] + c(-1L, 1L)
  sizes <- p$chains[[1]]$sizes
  other_class <- p$chains[[1]]$state$class
  other_class[1] <- other_class[1] %% 3L + 1L
  new_links <- links * 2
  cases <- list(
    list(edit(function(p) { p$chains[[2]]$state$support <- support * 1.5; p }), "2", "state\\$support"),
    list(edit(function(p) { p$chains[[2]]$state$support <- support - 5; p }), "2", "state\\$support"),
    list(edit(function(p) { p$chains[[2]]$state$support[1] <- 1e6; p }), "2", "state\\$support"),
    list(edit(function(p) { p$chains[[2]]$state$support[3] <- -1e300; p }), "2", "state\\$support"),
    list(edit(function(p) { p$chains[[2]]$state$support[2] <- NaN; p }), "2", "state\\$support"),
    list(edit(function(p) { p$chains[[2]]$state$support[2] <- Inf; p }), "2", "state\\$support"),
    # Other links with their hash recomputed: the states were not made by them.
    list(edit(function(p) {
      p$job$links <- new_links
      p$inputs <- corvath:::inputs_hash(new_links, p$job$priors)
      p
    }), "1", "state\\$support"),
    list(edit(function(p) { p$chains[[1]]$counts <- moved_count; p }), "1",
         "counts`: does not tabulate the class trace"),
    list(edit(function(p) { p$chains[[1]]$sizes[, 2] <- rev(sizes[, 2]); p }), "1",
         "sizes`: is not the class sizes"),
    list(edit(function(p) { p$chains[[1]]["sizes"] <- list(NULL); p }), "1", "sizes`: is missing"),
    list(edit(function(p) {
      p$chains[[1]]$state$class <- other_class
      p$chains[[1]]$state$support <- link_sums(other_class)
      p
    }), "1", "state\\$class`: is not the classes of the last kept sweep"),
    list(edit(function(p) {
      p$chains[[2]]$state$rng <- p$chains[[1]]$state$rng
      p
    }), "2", "state\\$rng`: is the stream of chain 1"),
    # Chain 2 a copy of chain 1, its stream and start included.
    list(edit(function(p) {
      p$chains[[2]] <- p$chains[[1]]
      p$chains[[2]]$chain <- 2L
      p$job$rng[[2]] <- p$job$rng[[1]]
      p$job$init[2] <- p$job$init[1]
      p
    }), NA, "job\\$rng\\[\\[2\\]\\]`: is the stream of chain 1")
  )
  for (case in cases) {
    where <- if (is.na(case[[2]])) "" else sprintf("chains\\[\\[%s\\]\\]\\$", case[[2]])
    expect_error(corvath_resume(craft_checkpoint(case[[1]], file)),
                 class = "corvath_checkpoint_error", regexp = paste0(where, case[[3]]),
                 info = case[[3]])
  }

  # With counts alone kept, their totals must be the sizes' totals; the
  # starts of a continuation are checked as states.
  inputs <- base$inputs
  first <- corvath_run(inputs$links, inputs$priors, nsweeps = 30, chains = 2, seed = 8)
  counted <- file.path(dir, "counted.rds")
  corvath_run(inputs$links, inputs$priors, nsweeps = 30, chains = 2, init = first,
              keep = "counts", checkpoint = counted)
  q <- .Call("corvath_checkpoint_read", counted, corvath:::format_version, PACKAGE = "corvath")
  counts <- q$chains[[1]]$counts
  item <- which(counts[1, ] > 0)[1]
  counts[1:2, item] <- counts[1:2, item] + c(-1L, 1L)
  more <- list(
    list(function(q) { q$chains[[1]]$counts <- counts; q },
         "chains\\[\\[1\\]\\]\\$counts`: adds up to other totals than the sizes"),
    list(function(q) { q$job$starts[[2]]$support <- q$job$starts[[2]]$support * 1.5; q },
         "job\\$starts\\[\\[2\\]\\]\\$support`: is not the link sums"),
    list(function(q) { q$job$starts[[1]]$extra <- 1; q },
         "job\\$starts\\[\\[1\\]\\]\\$extra`: is not a field of a chain state")
  )
  for (case in more) {
    expect_error(corvath_resume(craft_checkpoint(case[[1]](q), file)),
                 class = "corvath_checkpoint_error", regexp = case[[2]], info = case[[2]])
  }
  expect_s3_class(corvath_resume(counted), "corvath_fit")
})

test_that("the support's rounding bound holds on long runs with large links", {
  set.seed(5)
  J <- 5L
  I <- 60L
  # Link entries over 15 orders of magnitude: a move of an item between
  # classes changes the sums by very different amounts.
  links <- matrix(10^runif(J * J, -3, 12), J)
  priors <- matrix(runif(J * I), J)
  dir <- local_test_dir("rounding")
  file <- file.path(dir, "long.rds")
  fit <- corvath_run(links, priors, nsweeps = 3000, chains = 2, seed = 1, thin = 50,
                     checkpoint = file)
  expect_identical(without_seconds(corvath_resume(file)), without_seconds(fit))
  # The running sums drift from the sums recomputed, within the bound.
  p <- .Call("corvath_checkpoint_read", file, corvath:::format_version, PACKAGE = "corvath")
  drift <- vapply(p$chains, function(rec) {
    m <- .Call("corvath_support_check", links, rec$state$class, rec$state$support,
               rec$state$sweeps, PACKAGE = "corvath")
    expect_identical(m[1], 0)
    model_links <- links
    model_links[, 1] <- 0
    max(abs(rec$state$support - drop(model_links %*% tabulate(rec$state$class, J))))
  }, numeric(1))
  expect_true(any(drift > 0))
  # A continuation from the finished chains (their states as starts) checks too.
  more <- file.path(dir, "more.rds")
  again <- corvath_run(links, priors, nsweeps = 500, chains = 2, init = fit, thin = 50,
                       checkpoint = more)
  expect_identical(without_seconds(corvath_resume(more)), without_seconds(again))
})

test_that("damaged streams with their hash recomputed are refused or read, from a file and from memory", {
  base <- checkpoint_fixture()
  dir <- local_test_dir("fuzz")
  file <- file.path(dir, "fuzzed.rds")
  body <- suppressWarnings(serialize(base$payload, NULL, xdr = TRUE, version = 2L))
  version <- corvath:::format_version
  set.seed(27)
  outcomes <- character(0)
  for (k in seq_len(400)) {
    b <- body
    at <- sample.int(length(b), sample(1:4, 1))
    b[at] <- as.raw(sample(0:255, length(at), replace = TRUE))
    if (k %% 5 == 0) b <- b[seq_len(sample.int(length(b), 1))]
    hash <- .Call("corvath_bytes_hash", b, PACKAGE = "corvath")
    bytes <- c(b, charToRaw(sprintf("\ncorvath checkpoint %03d xxh3 %s\n", version, hash)))
    writeBin(bytes, file)
    from_file <- tryCatch(.Call("corvath_checkpoint_read", file, version, PACKAGE = "corvath"),
                          error = function(e) e)
    from_memory <- tryCatch(.Call("corvath_checkpoint_read_bytes", bytes, version,
                                  PACKAGE = "corvath"), error = function(e) e)
    if (inherits(from_file, "error")) {
      expect_s3_class(from_file, "corvath_checkpoint_error")
      expect_s3_class(from_memory, "corvath_checkpoint_error")
      outcomes <- c(outcomes, "refused")
    } else {
      expect_identical(from_memory, from_file)
      expect_type(from_file, "list")
      # What reads is then checked field by field.
      res <- tryCatch(corvath_resume(file, checkpoint = NULL), error = function(e) e)
      if (inherits(res, "error")) expect_s3_class(res, "corvath_checkpoint_error")
      outcomes <- c(outcomes, "read")
    }
  }
  expect_true(all(c("refused", "read") %in% outcomes))
})
