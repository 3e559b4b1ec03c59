# The vignette's analysis in short: compares the 1PL and the 2PL on the bundled LSAT-7
# data, reads the item table with standard errors and intervals, checks the fit of the
# model and of its items, scores the examinees, and writes the
# item characteristic curves and the score-group plot of the worst-fitting item to
# build/. Run by tools/demo.sh (`make demo`).
lib <- Sys.getenv("KORVEL_LIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
out_dir <- Sys.getenv("KORVEL_DEMO_OUT", "build")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
library(Korvel)

# Draws `plot_it()` into <out_dir>/<name>.png, or a PDF where R has no PNG device (minimal
# R builds may lack the graphics library it needs); returns the file's path.
save_picture <- function(name, plot_it) {
  path <- file.path(out_dir, paste0(name, ".png"))
  png_ok <- capabilities("png") || capabilities("cairo")
  opened <- png_ok && tryCatch({
    png(path, width = 800, height = 560, res = 110)
    TRUE
  }, error = function(e) FALSE)
  if (!opened) {
    path <- file.path(out_dir, paste0(name, ".pdf"))
    pdf(path, width = 7.5, height = 5.2)
  }
  plot_it()
  invisible(dev.off())
  normalizePath(path)
}

cat("LSAT-7 (Bock & Lieberman, 1970):", nrow(lsat7), "examinees,", ncol(lsat7), "items\n\n")
fit1 <- calibrate(lsat7, model = "1PL")
fit <- calibrate(lsat7, model = "2PL")
print(fit)
cat("\n")
print(anova(fit1, fit))

cat("\n2PL item parameters with standard errors and 95% Wald intervals:\n")
print(round(coef(fit, se = TRUE)[, c("a", "a.se", "b", "b.se")], 3))
print(round(confint(fit), 3))

cat("\nModel fit (M2) and item fit (S-X2) of the 2PL:\n")
print(modelfit(fit))
items_fit <- itemfit(fit)
print(items_fit)
worst <- items_fit$item[which.min(items_fit$p)]

scores <- cbind(score(fit, method = "EAP"), MAP = score(fit, method = "MAP")$theta)
names(scores) <- c("EAP", "EAP_se", "MAP")
shown <- scores[!duplicated(scores), ][1:6, ]
cat("\nTrait estimates of the first examinees with distinct response patterns:\n")
print(cbind(pattern = apply(lsat7[rownames(shown), ], 1, paste, collapse = ""),
            round(shown, 3)))

icc <- save_picture("demo-icc", function() plot(fit, type = "icc"))
cat("\nItem characteristic curves written to", icc, "\n")
fit_plot <- save_picture("demo-fit", function() plot(fit, type = "fit", items = worst))
cat("Observed and expected proportions right of", worst, "(worst S-X2) written to",
    fit_plot, "\n")
