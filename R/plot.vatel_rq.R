# Plot of a fit over a grid of tau: each selected coefficient against tau,
# with its pointwise confidence band (base graphics, one panel each).

plot.vatel_rq <- function(x, coefs = NULL, level = 0.95, se = c("nid", "iid", "boot"),
                          R = 200L, workers = 1L, ...) {
  if (length(x$tau) < 2L)
    .rq_fail(paste("plot needs a fit over several values of tau (e.g. tau = 1:9/10):",
                   "it draws each coefficient against tau"))
  if (!is.numeric(level) || length(level) != 1L || !(level > 0 && level < 1))
    .rq_fail("level must be a single number strictly between 0 and 1")
  covs <- .rq_covariances(x, match.arg(se), coefs, R, workers)
  sel <- attr(covs[[1L]], "positions")
  beta <- as.matrix(x$coefficients)[sel, , drop = FALSE]
  err <- vapply(covs, function(cov) sqrt(diag(cov)), double(length(sel)))
  err <- matrix(err, nrow = length(sel))
  z <- stats::qnorm(1 - (1 - level) / 2)
  names <- rownames(covs[[1L]])
  panels <- length(sel)
  cols <- ceiling(sqrt(panels))
  old <- graphics::par(mfrow = c(ceiling(panels / cols), cols), mar = c(4, 4, 2, 1))
  on.exit(graphics::par(old))
  for (j in seq_len(panels)) {
    lower <- beta[j, ] - z * err[j, ]
    upper <- beta[j, ] + z * err[j, ]
    graphics::plot(x$tau, beta[j, ], type = "n", ylim = range(lower, upper, 0),
                   xlab = expression(tau), ylab = "coefficient", main = names[j], ...)
    graphics::polygon(c(x$tau, rev(x$tau)), c(lower, rev(upper)), col = "grey85",
                      border = NA)
    graphics::lines(x$tau, beta[j, ], type = "b", pch = 19, cex = 0.6)
    graphics::abline(h = 0, lty = 3)
  }
  invisible(x)
}
