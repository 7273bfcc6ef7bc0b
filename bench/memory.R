# Child process of bench/run.R: peak resident memory of one call.
#
#   Rscript bench/memory.R <package|floor> <lib dir> <floor library> <shape>
#
# Reads VmRSS before the inputs exist, makes the inputs, resets the peak
# (VmHWM) to the current resident size through /proc/self/clear_refs, runs the
# call, and prints one line of key=value pairs: the resident bytes before the
# inputs, with the inputs, and at the peak of the call, the bytes of the
# inputs and of the returned list, and whether the peak could be reset.
args <- commandArgs(trailingOnly = TRUE)
which_side <- args[[1]]
lib_dir <- args[[2]]
floor_lib <- args[[3]]
source(file.path("bench", "shapes.R"))
shape <- shapes[[args[[4]]]]

status_bytes <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(sub("^[^0-9]*([0-9]+).*$", "\\1", line)) * 1024
}

suppressPackageStartupMessages(library(corvath, lib.loc = lib_dir))
floor_dll <- dyn.load(floor_lib)
call_floor <- function(...) .Call(floor_dll$floor_corvath, ...)
invisible(gc())
rss_start <- status_bytes("VmRSS")

inputs <- make_inputs(shape)
invisible(gc())
input_bytes <- sum(vapply(inputs, function(x) as.numeric(object.size(x)), numeric(1)))

reset <- tryCatch({
  writeLines("5", "/proc/self/clear_refs")
  TRUE
}, error = function(e) FALSE, warning = function(w) FALSE)
rss_inputs <- status_bytes("VmRSS")

result <- do.call(if (which_side == "package") corvath else call_floor, inputs)
hwm <- status_bytes("VmHWM")
result_bytes <- as.numeric(object.size(result))

cat(sprintf("rss_start=%.0f rss_inputs=%.0f hwm=%.0f input_bytes=%.0f result_bytes=%.0f reset=%d\n",
            rss_start, rss_inputs, hwm, input_bytes, result_bytes, as.integer(reset)))
