# Installs every package DESCRIPTION names under Depends, Imports, LinkingTo
# and Suggests that is missing or older than the version it asks for, from
# the repositories R is configured with (getOption("repos")). Every script in
# tools/ starts here, so each works on a fresh machine, and a package added to
# DESCRIPTION is picked up without editing any script.
local({
  fields <- c("Depends", "Imports", "LinkingTo", "Suggests")
  description <- read.dcf("DESCRIPTION", fields = fields)
  entries <- trimws(unlist(strsplit(description[!is.na(description)], ",")))
  entries <- entries[nzchar(entries)]
  name <- sub("^([A-Za-z0-9.]+).*$", "\\1", entries)
  minimum <- ifelse(grepl(">=", entries), sub("^.*>=\\s*([0-9.-]+).*$", "\\1", entries), NA)
  base <- rownames(utils::installed.packages(priority = "base"))
  wanted <- !(name %in% c("R", base))
  outdated <- function(pkg, version) {
    installed <- tryCatch(utils::packageVersion(pkg), error = function(e) NULL)
    is.null(installed) || (!is.na(version) && installed < version)
  }
  missing <- name[wanted][mapply(outdated, name[wanted], minimum[wanted])]
  if (length(missing) == 0) return(invisible())

  repos <- getOption("repos")
  if (length(repos) == 0 || any(repos == "@CRAN@")) {
    stop("no package repository is configured; set one with options(repos = ...) ",
         "in an R profile (see ?Rprofile) to install: ", paste(missing, collapse = ", "),
         call. = FALSE)
  }
  lib <- .libPaths()[1]
  if (file.access(lib, 2) != 0) {
    lib <- Sys.getenv("R_LIBS_USER")
    dir.create(lib, recursive = TRUE, showWarnings = FALSE)
    .libPaths(c(lib, .libPaths()))
  }
  message("Installing ", paste(missing, collapse = ", "), " into ", lib)
  utils::install.packages(missing, lib = lib, repos = repos,
                          Ncpus = max(1L, parallel::detectCores() - 1L))
  still <- missing[mapply(outdated, missing, minimum[match(missing, name)])]
  if (length(still) > 0) {
    stop("could not install: ", paste(still, collapse = ", "), call. = FALSE)
  }
})
