# How much memory one large result may take: the option
# corvath.memory_limit, otherwise what the system reports available.


# The bytes this session may use for one large result: the option
# corvath.memory_limit when set, otherwise what the system reports available
# (the smaller of MemAvailable and any cgroup limit left), otherwise 16 GiB.
memory_limit <- function() {
  opt <- getOption("corvath.memory_limit")
  if (!is.null(opt)) {
    if (!is.numeric(opt) || length(opt) != 1L || is.na(opt) || opt < 0) {
      refuse_input("corvath.memory_limit", "The option corvath.memory_limit must be a number of bytes.")
    }
    return(as.double(opt))
  }
  known <- c(meminfo_available(), cgroup_headroom())
  if (length(known) == 0L) 16 * 1024^3 else min(known)
}

read_number <- function(path) {
  if (!file.exists(path)) return(NULL)
  text <- tryCatch(readLines(path, n = 1L, warn = FALSE),
                   error = function(e) character(0))
  value <- suppressWarnings(as.double(text))
  if (length(value) == 1L && is.finite(value)) value
}

meminfo_available <- function() {
  if (!file.exists("/proc/meminfo")) return(NULL)
  lines <- tryCatch(readLines("/proc/meminfo", warn = FALSE),
                    error = function(e) character(0))
  line <- grep("^MemAvailable:", lines, value = TRUE)
  if (length(line) != 1L) return(NULL)
  kb <- suppressWarnings(as.double(gsub("[^0-9]", "", line)))
  if (is.finite(kb)) kb * 1024
}

cgroup_headroom <- function() {
  v2 <- read_number("/sys/fs/cgroup/memory.max")
  if (!is.null(v2)) {
    return(v2 - (read_number("/sys/fs/cgroup/memory.current") %||% 0))
  }
  v1 <- read_number("/sys/fs/cgroup/memory/memory.limit_in_bytes")
  if (!is.null(v1) && v1 < 2^60) {
    return(v1 - (read_number("/sys/fs/cgroup/memory/memory.usage_in_bytes") %||% 0))
  }
  NULL
}
