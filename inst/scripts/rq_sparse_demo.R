# Sparse quantile regression on the package's simulated example: a B-spline
# effect of a covariate plus group effects, fitted at three quantiles.
#
# Run with:  Rscript inst/scripts/rq_sparse_demo.R [n]
# (or Rscript "$(Rscript -e 'cat(system.file("scripts", "rq_sparse_demo.R",
#  package = "vatel"))')" once the package is installed).

library(vatel)

args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args) > 0L) as.integer(args[1L]) else 5000L
df <- 12L
ex <- rq_sparse_example(n = n, n_groups = 50L, df = df)
spline_cols <- grep("^bs", colnames(ex$X))
group_cols <- grep("^g", colnames(ex$X))
cat(sprintf("Simulated example: %d observations, %d columns (%d B-spline, %d groups), %s\n\n",
            nrow(ex$X), ncol(ex$X), length(spline_cols), length(group_cols),
            paste(length(ex$X@x), "nonzeros")))

grid <- seq(0.05, 0.95, by = 0.15)
basis <- splines::bs(ex$x, df = df)
grid_basis <- predict(basis, grid)

for (tau in c(0.25, 0.5, 0.75)) {
  fit <- rq_sparse(ex$X, ex$y, tau = tau)
  b <- coef(fit)
  cat(sprintf("tau = %.2f: %s after %d iterations, %.3f s (objective %.2f)\n",
              tau, if (fit$converged) "converged" else "NOT converged",
              fit$iterations, fit$time, fit$objective))
  cat("  spline coefficients:\n")
  print(summary(b[spline_cols]))
  cat("  group effects, centred, against the truth (error summary):\n")
  effects <- b[group_cols] - mean(b[group_cols])
  truth <- ex$group_effects - mean(ex$group_effects)
  print(summary(effects - truth))
  cat("  fitted quantile curve (mean group level) at x =",
      paste(format(grid), collapse = " "), ":\n")
  print(round(drop(grid_basis %*% b[spline_cols]) + mean(b[group_cols]), 3))
  cat("  solver phase times (s):\n")
  print(round(fit$timing, 4))
  cat("\n")
}
