# Runs corvath_run() on the bundled example with planted classes, prints how many
# items the sampler put back into their planted class, and writes trace,
# class-frequency and co-assignment plots as PNG files.
#
# Usage:
#   Rscript inst/scripts/run-example.R [output-directory]
# The output directory defaults to "corvath-example-output" and is created if
# needed.
#
# The run is seeded, so it prints and draws the same on every machine.

library(corvath)

args <- commandArgs(trailingOnly = TRUE)
out_dir <- if (length(args) >= 1L) args[[1L]] else "corvath-example-output"
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)

utils::data("corvath_example", package = "corvath", envir = environment())
ex <- corvath_example

# Every sweep is kept, so that the trace plots show the burn-in too; the
# summaries drop it.
fit <- corvath_run(ex$links, ex$priors, nsweeps = ex$nsweeps, seed = 1)

burnin <- ex$burnin
mc <- corvath_modal_class(fit, burnin = burnin)
hits <- mc$class == ex$planted
n_items <- fit$n_items
n_kept <- ex$nsweeps - burnin

cat(sprintf("corvath example: %d items, %d classes, %d sweeps (burn-in %d)\n",
            n_items, fit$n_classes, ex$nsweeps, burnin))
cat(sprintf("Items whose modal class is their planted class: %d of %d\n",
            sum(hits), n_items))
cat("Per planted class:\n")
per_class <- tapply(hits, ex$planted, sum)
sizes <- tabulate(ex$planted, nbins = fit$n_classes)
for (j in seq_along(sizes)) {
  cat(sprintf("  class %d: %d of %d\n", j, per_class[[j]], sizes[j]))
}
freq <- corvath_class_frequencies(fit, burnin = burnin)
share <- mean(freq[cbind(seq_len(n_items), ex$planted)])
cat(sprintf(paste0("Share of the %d kept sweeps in which an item held its ",
                   "planted class, averaged over items: %.2f\n"),
            n_kept, share))
if (any(!hits)) {
  cat("Items away from their planted class:",
      paste(mc$item[!hits], collapse = ", "), "\n")
}

# One firmly placed item and one that moves a lot, from each planted class.
firm <- tapply(seq_len(n_items), ex$planted,
               function(i) i[which.max(mc$frequency[i])])
loose <- tapply(seq_len(n_items), ex$planted,
                function(i) i[which.min(mc$frequency[i])])
trace_items <- sort(unique(c(firm, loose)))[seq_len(min(6L, n_items))]
trace_items <- trace_items[!is.na(trace_items)]

paths <- file.path(out_dir, c("traces.png", "class-frequencies.png",
                              "co-assignment.png"))

grDevices::png(paths[1], width = 1000, height = 170 * length(trace_items),
               res = 100)
corvath_plot_traces(fit, items = trace_items, burnin = burnin)
invisible(grDevices::dev.off())

grDevices::png(paths[2], width = 1000, height = 400, res = 100)
corvath_plot_class_frequencies(fit, burnin = burnin, planted = ex$planted)
invisible(grDevices::dev.off())

grDevices::png(paths[3], width = 700, height = 700, res = 100)
corvath_plot_co_assignment(fit, burnin = burnin)
invisible(grDevices::dev.off())

cat("Plots written:\n")
cat(paste0("  ", normalizePath(paths), "\n"), sep = "")
