# Installs what the package needs from CRAN when it is missing, then builds and
# installs the package itself into a private library for this checkout.
# Sourced by the other scripts in tools/; leaves `corvath_lib` set.
local({
  repos <- getOption("repos")
  if (is.null(repos) || identical(unname(repos["CRAN"]), "@CRAN@")) {
    repos <- c(CRAN = "https://cloud.r-project.org")
  }
  wanted <- c("Rcpp", "RcppArmadillo", "testthat")
  missing <- wanted[!vapply(wanted, requireNamespace, logical(1), quietly = TRUE)]
  if (length(missing) > 0) {
    lib <- .libPaths()[1]
    if (file.access(lib, 2) != 0) {
      lib <- Sys.getenv("R_LIBS_USER")
      dir.create(lib, recursive = TRUE, showWarnings = FALSE)
      .libPaths(c(lib, .libPaths()))
    }
    install.packages(missing, lib = lib, repos = repos,
                     Ncpus = max(1L, parallel::detectCores() - 1L))
  }
})

corvath_lib <- file.path("build", "lib")
dir.create(corvath_lib, recursive = TRUE, showWarnings = FALSE)
local({
  status <- system2(file.path(R.home("bin"), "R"),
                    c("CMD", "INSTALL", "--preclean", "--no-multiarch", "-l", shQuote(corvath_lib), "."))
  if (status != 0) stop("the package did not build and install", call. = FALSE)
})
.libPaths(c(normalizePath(corvath_lib), .libPaths()))
