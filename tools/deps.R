# Installs what building and testing the package needs (Rcpp, RcppArmadillo,
# testthat) from CRAN when it is missing. Every script in tools/ starts here,
# so each works on a fresh machine.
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
