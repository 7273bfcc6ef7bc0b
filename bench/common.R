# What bench/run.R and bench/contract.R share: the package built as of another
# commit, the floor's library, the quiet core and the child processes that are
# timed on it, the machine's description and the sections of bench/results.md.
# Sourced from the root of the repository.

r_bin <- file.path(R.home("bin"), "R")
rscript_bin <- file.path(R.home("bin"), "Rscript")

git <- function(...) {
  out <- suppressWarnings(system2("git", c(...), stdout = TRUE, stderr = TRUE))
  status <- attr(out, "status")
  if (!is.null(status) && status != 0) {
    stop("git ", paste(c(...), collapse = " "), " failed:\n", paste(out, collapse = "\n"),
         call. = FALSE)
  }
  out
}

# Installs the package as of `commit` into `lib`, made again only when it is
# missing or was built from another commit (the commit it was built from is
# kept next to it). Returns the library's full path.
install_commit <- function(commit, lib, label) {
  hash <- git("rev-parse", "--verify", paste0(commit, "^{commit}"))
  stamp <- file.path(lib, "built-from")
  current <- if (file.exists(stamp)) readLines(stamp, warn = FALSE) else ""
  if (dir.exists(file.path(lib, "corvath")) && identical(current, hash)) {
    cat(label, ": ", lib, " is built from ", hash, "\n", sep = "")
    return(normalizePath(lib))
  }
  cat(label, ": building ", hash, " into ", lib, "\n", sep = "")
  src <- tempfile(paste0("corvath-", label, "-"))
  dir.create(src)
  on.exit(unlink(src, recursive = TRUE))
  tarball <- file.path(src, "source.tar")
  git("archive", "--format=tar", "-o", tarball, hash)
  utils::untar(tarball, exdir = file.path(src, "corvath"))
  unlink(file.path(lib, "corvath"), recursive = TRUE)
  unlink(stamp)
  dir.create(lib, recursive = TRUE, showWarnings = FALSE)
  status <- system2(r_bin, c("CMD", "INSTALL", "--no-multiarch", "-l", shQuote(lib),
                             shQuote(file.path(src, "corvath"))))
  if (status != 0) stop("the ", label, " did not build and install", call. = FALSE)
  writeLines(hash, stamp)
  normalizePath(lib)
}

# The floor (bench/floor.cpp) compiled with R CMD SHLIB in a temporary
# directory; returns the path of its library.
build_floor <- function() {
  floor_dir <- tempfile("corvath-floor-")
  dir.create(floor_dir)
  invisible(file.copy(file.path("bench", "floor.cpp"), floor_dir))
  # No contraction of a product and a sum into one rounding, whatever the
  # compiler's default.
  writeLines("PKG_CXXFLAGS = -ffp-contract=off", file.path(floor_dir, "Makevars"))
  old <- setwd(floor_dir)
  on.exit(setwd(old))
  out <- system2(r_bin, c("CMD", "SHLIB", "floor.cpp"), stdout = TRUE, stderr = TRUE)
  if (!file.exists(paste0("floor", .Platform$dynlib.ext))) {
    stop("the floor did not compile:\n", paste(out, collapse = "\n"), call. = FALSE)
  }
  file.path(floor_dir, paste0("floor", .Platform$dynlib.ext))
}

# The core this process may use that was idlest over half a second, or none
# without taskset.
pick_core <- function() {
  if (!nzchar(Sys.which("taskset")) || !file.exists("/proc/stat")) return(NA_integer_)
  allowed <- tryCatch({
    line <- grep("^Cpus_allowed_list:", readLines("/proc/self/status"), value = TRUE)
    ranges <- strsplit(sub("^Cpus_allowed_list:\\s*", "", line), ",")[[1]]
    unlist(lapply(strsplit(ranges, "-"), function(r) {
      r <- as.integer(r)
      if (length(r) == 2) seq(r[1], r[2]) else r
    }))
  }, error = function(e) integer(0))
  sample_stat <- function() {
    lines <- grep("^cpu[0-9]+ ", readLines("/proc/stat"), value = TRUE)
    fields <- strsplit(lines, " +")
    cpu <- as.integer(sub("cpu", "", vapply(fields, `[`, "", 1)))
    ticks <- t(vapply(fields, function(f) as.numeric(f[2:8]), numeric(7)))
    list(cpu = cpu, idle = ticks[, 4] + ticks[, 5], total = rowSums(ticks))
  }
  a <- sample_stat()
  Sys.sleep(0.5)
  b <- sample_stat()
  busy <- 1 - (b$idle - a$idle) / pmax(b$total - a$total, 1)
  ok <- if (length(allowed)) b$cpu %in% allowed else rep(TRUE, length(b$cpu))
  if (!any(ok)) return(NA_integer_)
  b$cpu[ok][which.min(busy[ok])]
}

# Runs bench/<script> in a child R process, pinned to `core` unless it is NA,
# with the environment variables `env` ("NAME=value"); returns its output.
run_child <- function(script, args, core = NA_integer_, env = character(0)) {
  command <- rscript_bin
  all_args <- c(file.path("bench", script), args)
  if (!is.na(core)) {
    all_args <- c("-c", core, command, all_args)
    command <- "taskset"
  }
  out <- suppressWarnings(system2(command, all_args, stdout = TRUE, stderr = TRUE, env = env))
  status <- attr(out, "status")
  if (!is.null(status) && status != 0) {
    stop("child ", script, " ", paste(args, collapse = " "), " failed:\n",
         paste(out, collapse = "\n"), call. = FALSE)
  }
  out
}

# Three significant digits, thousands whole with separators; "" for NA.
fmt <- function(x, digits = 3) {
  if (is.na(x)) return("")
  if (abs(x) >= 100) return(formatC(x, format = "f", digits = 0, big.mark = ","))
  formatC(signif(x, digits), format = "fg", digits = digits, flag = "#")
}

# "median [min-max]" of x.
spread_text <- function(x) sprintf("%s [%s-%s]", fmt(median(x)), fmt(min(x)), fmt(max(x)))

# The processor, its cores, R's version and the time.
machine_text <- function() {
  cpu <- grep("^model name", tryCatch(readLines("/proc/cpuinfo"), error = function(e) ""),
              value = TRUE)
  sprintf("%s, %d cores, %s, %s",
          if (length(cpu)) sub("^model name\\s*:\\s*", "", cpu[[1]]) else R.version$platform,
          parallel::detectCores(), R.version.string, format(Sys.time(), "%Y-%m-%d %H:%M"))
}

# The mode of transparent huge pages ("always", "madvise", "never"), or
# "unknown" where the system does not say.
thp_mode <- function() {
  modes <- tryCatch(readLines("/sys/kernel/mm/transparent_hugepage/enabled", warn = FALSE),
                    error = function(e) "", warning = function(w) "")
  chosen <- regmatches(modes, regexpr("\\[[a-z]+\\]", modes))
  if (length(chosen)) gsub("[][]", "", chosen) else "unknown"
}

# The one-minute, five-minute and fifteen-minute load averages, or NULL.
load_average <- function() {
  tryCatch(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], error = function(e) NULL)
}

# Writes `report` into bench/results.md, keeping every section ("## ") of the
# file that the report does not have. A report with lines before its first
# section (a title, an introduction) replaces the file's, and its sections come
# first; a report of sections alone puts each in place of the file's section of
# the same heading, or at the end.
write_results <- function(report, results = file.path("bench", "results.md")) {
  split_sections <- function(lines) {
    starts <- which(grepl("^## ", lines))
    ends <- c(starts[-1] - 1L, length(lines))
    blocks <- lapply(seq_along(starts), function(i) {
      block <- lines[starts[i]:ends[i]]
      while (length(block) && block[length(block)] == "") block <- block[-length(block)]
      block
    })
    head <- if (length(starts)) lines[seq_len(starts[1] - 1L)] else lines
    list(head = head, blocks = setNames(blocks, lines[starts]))
  }
  new <- split_sections(report)
  old <- split_sections(if (file.exists(results)) {
    readLines(results, warn = FALSE)
  } else {
    c("# Benchmark results", "")
  })
  head <- if (length(new$head)) new$head else old$head
  blocks <- old$blocks
  if (length(new$head)) {
    # A report with a title of its own comes first, the file's other sections after it.
    blocks <- c(new$blocks, blocks[setdiff(names(blocks), names(new$blocks))])
  } else {
    for (heading in names(new$blocks)) blocks[[heading]] <- new$blocks[[heading]]
  }
  body <- unlist(lapply(blocks, function(block) c(block, "")), use.names = FALSE)
  writeLines(c(head, body[-length(body)]), results)
}
