# Installs what the package needs from CRAN when it is missing, then builds and
# installs the package itself into a private library for this checkout.
# Sourced by the other scripts in tools/; leaves `corvath_lib` set.
source(file.path("tools", "deps.R"))

corvath_lib <- file.path("build", "lib")
dir.create(corvath_lib, recursive = TRUE, showWarnings = FALSE)
local({
  r <- file.path(R.home("bin"), "R")
  # The source package first (into build/source), so that the vignette is
  # built and installed with it: vignette("getting-started", package =
  # "corvath") then opens it.
  source_dir <- file.path("build", "source")
  unlink(source_dir, recursive = TRUE)
  dir.create(source_dir, recursive = TRUE)
  root <- normalizePath(".")
  owd <- setwd(source_dir)
  status <- system2(r, c("CMD", "build", "--no-manual", shQuote(root)))
  setwd(owd)
  tarball <- list.files(source_dir, pattern = "^corvath_.*[.]tar[.]gz$", full.names = TRUE)
  if (status != 0 || length(tarball) != 1L) {
    stop("the source package did not build", call. = FALSE)
  }
  # --strip drops the debug information that R's default compiler flags (-g)
  # put into the library, most of its size; R does so only where it knows a
  # strip command (R_STRIP_SHARED_LIB in its Makeconf), and ignores it
  # elsewhere.
  status <- system2(r, c("CMD", "INSTALL", "--no-multiarch", "--strip",
                         "-l", shQuote(corvath_lib), shQuote(tarball)))
  if (status != 0) stop("the package did not build and install", call. = FALSE)
})
.libPaths(c(normalizePath(corvath_lib), .libPaths()))
