# Child R processes: the interrupt test and the out-of-memory case run the
# package in an Rscript of their own. Sourced by tools/gctorture.R as well.

# The first lines of a child script: this process's library paths, the
# package's first, and the package loaded.
child_preamble <- function() {
  lib_paths <- c(dirname(find.package("corvath")), .libPaths())
  c(sprintf(".libPaths(%s)", paste(deparse(lib_paths), collapse = "")),
    "suppressPackageStartupMessages(library(corvath))")
}

# Why no child with a capped address space can run here, or NULL when one can.
# AddressSanitizer cannot start in a capped address space.
capped_child_unavailable <- function() {
  if (.Platform$OS.type != "unix" || Sys.info()[["sysname"]] != "Linux") {
    return("capping a child's memory needs Linux")
  }
  if (!nzchar(Sys.which("bash"))) return("bash is needed to cap a child's memory")
  if (grepl("libasan", Sys.getenv("LD_PRELOAD"))) {
    return("AddressSanitizer cannot start in a capped address space")
  }
  NULL
}

# Runs the R lines `code` after child_preamble() in an Rscript whose address
# space is capped at `limit_kb` (ulimit -v); returns the value the code leaves
# in `result`, or the child's output when it left none.
run_capped_child <- function(code, limit_kb = 4000000) {
  dir <- tempfile("corvath-child-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  script <- file.path(dir, "child.R")
  result_file <- file.path(dir, "result.rds")
  writeLines(c(child_preamble(), code,
               sprintf("saveRDS(result, %s)", deparse(result_file))), script)
  command <- paste("ulimit -v", format(limit_kb, scientific = FALSE), ";",
                   shQuote(file.path(R.home("bin"), "Rscript")), shQuote(script))
  output <- system2("bash", c("-c", shQuote(command)), stdout = TRUE, stderr = TRUE)
  if (!file.exists(result_file)) return(output)
  readRDS(result_file)
}

# A links matrix of 3.6e9 compact values (no memory behind it), whose 29 GB
# dense copy a 4 GB address space refuses: what the call gives, in the form
# run_case() returns. Under `torture`, the failing call runs under
# gctorture(TRUE), after a few plain calls have compiled the code.
dense_out_of_memory <- function(torture = FALSE) {
  run_capped_child(c(
    "links <- seq_len(3.6e9); dim(links) <- c(60000L, 60000L)",
    "run <- function(torture) {",
    "  condition <- NULL",
    "  console <- capture.output(condition <- tryCatch({",
    "    gctorture(torture); on.exit(gctorture(FALSE))",
    "    corvath(1:3, 1:3, 1, links, matrix(1, 3, 3)); NULL",
    "  }, error = identity))",
    "  list(value = NULL, condition = condition, console = paste(console, collapse = '\\n'),",
    "       warnings = character(0))",
    "}",
    if (torture) "for (i in 1:3) run(FALSE)",
    sprintf("result <- run(%s)", torture)
  ))
}
