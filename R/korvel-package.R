# Korvel: unidimensional item response theory for items scored right or wrong.
#
# The R layer that users type sits on top of the compiled module's .Call entry points:
#   calibrate.R  calibrate(): argument checks, EM calibration, the "korvel_fit" object
#   score.R      score(): EAP/MAP/ML/WLE/EAPsum traits per examinee from a fit or a table
#   scoring_extras.R  score_table(), plausible_values(), reliability()
#   methods.R    print, summary, coef, logLik and nobs methods for fits
#   compare.R    anova(): likelihood-ratio tests between nested fits
#   plot.R       item characteristic, item information and test information curves
#   utils.R      input checks and the conversions between parameter forms
#   data.R       the bundled data sets (LSAT-7, a simulated booklet design)
# The package overview page is man/Korvel-package.Rd.
