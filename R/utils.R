# Small helpers shared by the files of the package.

`%||%` <- function(x, y) if (is.null(x)) y else x

number_labels <- function(n) as.character(seq_len(n))

# At most `most` entries of `x` as text, with a count of the rest.
name_some <- function(x, most = 5L) {
  shown <- paste(utils::head(x, most), collapse = ", ")
  if (length(x) > most) {
    shown <- sprintf("%s (and %d more)", shown, length(x) - most)
  }
  shown
}

elapsed_now <- function() proc.time()[["elapsed"]]

format_bytes <- function(bytes) {
  units <- c("bytes", "kB", "MB", "GB", "TB")
  power <- max(0, min(length(units) - 1, floor(log(max(bytes, 1), 1000))))
  sprintf("%.1f %s", bytes / 1000^power, units[power + 1])
}
