# Reads valgrind memcheck logs and reports the errors and leaks whose stack
# passes through the package's library (corvath.so). Exits non-zero when there
# is any, or when no log holds a final error summary.
# Usage: Rscript tools/valgrind-report.R LOG...
# Forked children (system() calls) leave short logs without a summary; they
# are read too.
logs <- commandArgs(trailingOnly = TRUE)
lines <- unlist(lapply(logs, function(log) c(readLines(log), "")))
body <- sub("^==[0-9]+== ?", "", lines)
# A record is a run of lines between blank ones.
record <- cumsum(body == "")
records <- split(body, record)
records <- lapply(records, function(r) r[r != ""])
records <- Filter(function(r) length(r) > 0, records)
ours <- Filter(function(r) any(grepl("corvath\\.so|corvathlib", r)), records)
is_leak <- vapply(ours, function(r) any(grepl("are (definitely|possibly) lost", r)), TRUE)
summary <- grep("ERROR SUMMARY|definitely lost:|possibly lost:", body, value = TRUE)
cat("valgrind logs:", logs, "\n")
cat(summary, sep = "\n")
if (!any(grepl("ERROR SUMMARY", summary))) {
  cat("no log holds an error summary: the run did not finish\n")
  quit(status = 1, save = "no")
}
cat(sprintf("\nreports through the package: %d errors, %d leaks\n",
            sum(!is_leak), sum(is_leak)))
for (r in ours) cat("\n", paste(r, collapse = "\n"), "\n", sep = "")
quit(status = if (length(ours) > 0) 1 else 0, save = "no")
