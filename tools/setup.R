# Installs what the package needs from CRAN when it is missing, then builds and
# installs the package itself into a private library for this checkout.
# Sourced by the other scripts in tools/; leaves `corvath_lib` set.
source(file.path("tools", "deps.R"))

corvath_lib <- file.path("build", "lib")
dir.create(corvath_lib, recursive = TRUE, showWarnings = FALSE)
# --strip drops the debug information that R's default compiler flags (-g)
# put into the library, most of its size; R does so only where it knows a
# strip command (R_STRIP_SHARED_LIB in its Makeconf), and ignores it elsewhere.
local({
  status <- system2(file.path(R.home("bin"), "R"),
                    c("CMD", "INSTALL", "--preclean", "--no-multiarch", "--strip",
                      "-l", shQuote(corvath_lib), "."))
  if (status != 0) stop("the package did not build and install", call. = FALSE)
})
.libPaths(c(normalizePath(corvath_lib), .libPaths()))
