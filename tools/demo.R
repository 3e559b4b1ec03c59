# The vignette's analysis in short: compares the 1PL and the 2PL on the bundled LSAT-7
# data, scores the examinees and writes the item characteristic curves to
# build/demo-icc.png. Run by tools/demo.sh (`make demo`).
lib <- Sys.getenv("KORVEL_LIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
out_dir <- Sys.getenv("KORVEL_DEMO_OUT", "build")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
library(Korvel)

cat("LSAT-7 (Bock & Lieberman, 1970):", nrow(lsat7), "examinees,", ncol(lsat7), "items\n\n")
fit1 <- calibrate(lsat7, model = "1PL")
fit <- calibrate(lsat7, model = "2PL")
print(fit)
cat("\n")
print(anova(fit1, fit))

scores <- cbind(score(fit, method = "EAP"), MAP = score(fit, method = "MAP")$theta)
names(scores) <- c("EAP", "EAP_se", "MAP")
shown <- scores[!duplicated(scores), ][1:6, ]
cat("\nTrait estimates of the first examinees with distinct response patterns:\n")
print(cbind(pattern = apply(lsat7[rownames(shown), ], 1, paste, collapse = ""),
            round(shown, 3)))

# The PNG device needs a graphics library that minimal R builds may lack.
png_ok <- capabilities("png") || capabilities("cairo")
path <- file.path(out_dir, if (png_ok) "demo-icc.png" else "demo-icc.pdf")
opened <- if (png_ok) {
  tryCatch({ png(path, width = 800, height = 560, res = 110); TRUE }, error = function(e) FALSE)
} else {
  FALSE
}
if (!opened) {
  path <- file.path(out_dir, "demo-icc.pdf")
  pdf(path, width = 7.5, height = 5.2)
}
plot(fit, type = "icc")
invisible(dev.off())
cat("\nItem characteristic curves written to", normalizePath(path), "\n")
