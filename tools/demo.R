# The vignette's analysis in short. LSAT-7: compares the 1PL and the 2PL, reads the item
# table with standard errors and intervals, checks model and item fit and scores the
# examinees. The booklet test: calibrates the 3PL with missing responses and a prior on
# guessing, finds the worst-fitting item, drops it and refits. Writes the item characteristic curves of LSAT-7
# and the score-group plot of the worst item to build/. Run by tools/demo.sh (`make demo`).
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
print(itemfit(fit))

scores <- cbind(score(fit, method = "EAP"), MAP = score(fit, method = "MAP")$theta)
names(scores) <- c("EAP", "EAP_se", "MAP")
shown <- scores[!duplicated(scores), ][1:6, ]
cat("\nTrait estimates of the first examinees with distinct response patterns:\n")
print(cbind(pattern = apply(lsat7[rownames(shown), ], 1, paste, collapse = ""),
            round(shown, 3)))

icc <- save_picture("demo-icc", function() plot(fit, type = "icc"))
cat("\nItem characteristic curves written to", icc, "\n")

# The booklet test: 3PL with missing responses, item fit booklet by booklet (summed scores
# compare only examinees who took the same items), the worst item dropped and the rest
# refitted.
cat("\nBooklet test:", nrow(booklets), "examinees,", ncol(booklets), "items,",
    sprintf("%.1f%% missing\n", 100 * mean(is.na(booklets))))
# A prior on the lower asymptotes around what guessing among four options gives keeps
# them off the bound; the items still on a bound are listed (and warned about).
guessing <- list(c = prior_beta(5, 17))
fit3 <- calibrate(booklets, "3PL", prior = guessing)
cat("Estimates on a bound:\n")
print(fit3$at_bound, row.names = FALSE)
booklet <- rep(1:3, each = 1000)
booklet_fits <- lapply(1:3, function(k) {
  rows <- booklet == k
  suppressWarnings(calibrate(booklets[rows, colSums(!is.na(booklets[rows, ])) > 0], "3PL",
                             prior = guessing, se = FALSE))
})
sx2 <- do.call(rbind, lapply(1:3, function(k) {
  cbind(booklet = k, suppressMessages(itemfit(booklet_fits[[k]])))
}))
cat("\nWorst item fit (S-X2 per booklet):\n")
print(head(sx2[order(sx2$p), ], 3), row.names = FALSE)
worst <- sx2[which.min(sx2$p), ]
fit_plot <- save_picture("demo-fit", function() {
  plot(booklet_fits[[worst$booklet]], type = "fit", items = worst$item)
})
cat("Its observed and expected proportions right by summed score written to", fit_plot, "\n")
final <- calibrate(booklets[, setdiff(names(booklets), worst$item)], "3PL", prior = guessing)
cat(sprintf("\nRefitted without %s: log-likelihood %.2f, %d passes; first items with standard errors:\n",
            worst$item, as.numeric(logLik(final)), final$iterations))
print(round(head(coef(final, se = TRUE), 5), 3))
print(reliability(final))
