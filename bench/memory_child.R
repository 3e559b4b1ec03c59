# One measured run in a fresh R process, for the peak-memory figures: prints
# "MEM <rss MiB> <R heap MiB>". Usage:
#   Rscript bench/memory_child.R calibrate PROGRAM MODEL N n SETTING
#   Rscript bench/memory_child.R score PROGRAM MODEL N n METHOD
source("bench/common.R")
args <- commandArgs(trailingOnly = TRUE)
kind <- args[1]
program <- args[2]
model <- args[3]
N <- as.integer(args[4])
n <- as.integer(args[5])
option <- args[6]
# The program's namespace is loaded before the measurement: loading is not the fit's memory.
if (program %in% peer_names) loadNamespace(program)
sim <- simulate_case(model, N, n)
data <- sim$data
if (kind == "calibrate") {
  m <- measure_memory(function() calibrators[[program]](data, model, option))
} else {
  prep <- scorers[[program]]$prepare(sim)
  m <- measure_memory(function() scorers[[program]]$score(prep, data, option))
}
cat(sprintf("MEM %.3f %.3f\n", m$rss_mib, m$heap_mib))
