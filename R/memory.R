# The memory guard: requests whose size an argument sets (plausible values, tables of items
# x items, the M2 weight matrix, the information matrix, curves over many trait values) are
# sized before anything is allocated and refused when they would need more than the limit,
# so that one call cannot exhaust a shared machine. The limit is the option
# "Korvel.max_memory" in bytes, by default half of the machine's physical memory.

# The share of physical memory one call may ask for when the option is not set.
default_memory_share <- 0.5
# The limit where the system does not report its memory.
fallback_memory_limit <- 4 * 2^30

physical_memory <- function() .Call("Korvel_physicalmemory", PACKAGE = "Korvel")

# The most bytes one call may ask for.
memory_limit <- function() {
  limit <- getOption("Korvel.max_memory")
  if (is.null(limit)) {
    physical <- physical_memory()
    return(if (physical > 0) default_memory_share * physical else fallback_memory_limit)
  }
  if (!is.numeric(limit) || length(limit) != 1 || is.na(limit) || limit <= 0) {
    stop_input("`options(Korvel.max_memory)` must be a positive number of bytes (Inf for ",
               "no limit)")
  }
  as.numeric(limit)
}

# "3.2 GB", "512 MB", "12 kB", "100 bytes".
format_bytes <- function(bytes) {
  if (!is.finite(bytes)) return("more bytes than a double holds")
  units <- c("bytes", "kB", "MB", "GB", "TB", "PB")
  power <- if (bytes < 1024) 0 else min(floor(log(bytes, 1024)), length(units) - 1)
  if (power == 0) return(sprintf("%.0f bytes", bytes))
  sprintf("%.3g %s", bytes / 1024^power, units[power + 1])
}

# Stops, before anything is allocated, when `bytes` (doubles counted at 8 bytes) exceed the
# limit. `what` says what the memory is for, `how` how to ask for less.
check_memory <- function(bytes, what, how = NULL) {
  limit <- memory_limit()
  if (is.finite(bytes) && bytes <= limit) return(invisible(bytes))
  stop_input(sprintf("%s needs about %s of memory, more than the limit of %s", what,
                     format_bytes(bytes), format_bytes(limit)),
             if (!is.null(how)) paste0("; ", how),
             "; options(Korvel.max_memory = <bytes>) raises the limit (by default half of ",
             "the physical memory)")
}

# Bytes held at once per unit of each request an argument sizes, counting doubles at 8
# bytes: a plausible value with the uniform number behind it and R's copy; an item pair in
# the pair tables (counts, model margins, the statistic and the copy R returns); a pair of
# M2 margins in the weight matrix and its factor; an entry of the information matrix with
# its factor, inverse and the copies of the IRT form; a point of a plotted curve with the
# probabilities and information behind it; a simulated response.
bytes_per <- c(plausible_value = 24, item_pair = 32, margin_pair = 16, information_entry = 48,
               curve_point = 48, response = 8)
