# The README's example output is what the installed example script prints.
# The README is read from the source tree (two levels up from the tests), so
# the test is skipped where the tests run without it.

readme_block <- function(lines, first) {
  start <- grep(first, lines)[1L]
  if (is.na(start)) return(NULL)
  fences <- grep("^```", lines)
  end <- fences[fences > start][1L]
  lines[start:(end - 1L)]
}

test_that("the README's example output is what the example prints", {
  readme <- file.path("..", "..", "README.md")
  skip_if_not(file.exists(readme), "README.md is not beside the tests")
  script <- system.file("scripts", "run-example.R", package = "corvath")
  skip_if_not(nzchar(script), "the example script is not installed")
  shown <- readme_block(readLines(readme, warn = FALSE), "^corvath example: ")
  expect_false(is.null(shown))

  dir <- local_test_dir("example")
  printed <- system2(file.path(R.home("bin"), "Rscript"), c(shQuote(script), shQuote(dir)),
                     stdout = TRUE, stderr = FALSE,
                     env = paste0("R_LIBS=", paste(c(dirname(find.package("corvath")),
                                                     .libPaths()),
                                                   collapse = .Platform$path.sep)))
  expect_null(attr(printed, "status"))
  # The plots' paths are where the README's build writes them.
  printed <- sub(normalizePath(dir), "/path/to/corvath/build/example-output", printed,
                 fixed = TRUE)
  expect_identical(printed, shown)
  expect_true(all(file.exists(file.path(dir, c("traces.png", "class-frequencies.png",
                                               "co-assignment.png")))))
})

test_that("the README's build installs the vignette it names", {
  readme <- file.path("..", "..", "README.md")
  lib <- file.path("..", "..", "build", "lib")
  skip_if_not(file.exists(readme) && dir.exists(lib), "not run from the README's build")
  skip_if_not(identical(normalizePath(dirname(find.package("corvath"))), normalizePath(lib)),
              "the package under test is not the README's build")
  expect_match(paste(readLines(readme, warn = FALSE), collapse = "\n"),
               'vignette("getting-started", package = "corvath")', fixed = TRUE)
  found <- utils::vignette("getting-started", package = "corvath")
  expect_s3_class(found, "vignette")
  expect_true(file.exists(file.path(found$Dir, "doc", found$PDF)))
})
