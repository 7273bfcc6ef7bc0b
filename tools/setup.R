# Installs what the package needs from CRAN when it is missing, then builds and
# installs the package itself into a private library for this checkout.
# Sourced by the other scripts in tools/; leaves `corvath_lib` set.
source(file.path("tools", "deps.R"))

corvath_lib <- file.path("build", "lib")
dir.create(corvath_lib, recursive = TRUE, showWarnings = FALSE)
local({
  status <- system2(file.path(R.home("bin"), "R"),
                    c("CMD", "INSTALL", "--preclean", "--no-multiarch", "-l", shQuote(corvath_lib), "."))
  if (status != 0) stop("the package did not build and install", call. = FALSE)
})
.libPaths(c(normalizePath(corvath_lib), .libPaths()))
