# Coverage of the 95 % confidence intervals of summary.vatel_rq: simulated
# data with known quantile coefficients, n = 10^4, iid and heteroscedastic
# errors, every standard-error form ("nid", "iid", "boot").
#
#   y = 1 + 2 x - z + s(x) e,  x ~ U(0, 1), z ~ N(0, 1), e ~ N(0, 1)
#   iid:             s(x) = 1,      true tau-quantile coefficients
#                                   (1 + q, 2, -1)
#   heteroscedastic: s(x) = 1 + x,  true coefficients (1 + q, 2 + q, -1)
# with q = qnorm(tau).
#
# Run with:  Rscript inst/scripts/rq_sparse_coverage.R [replicates] [boot_R] [workers]
# (defaults 200, 100, 4).  Prints the coverage rate of each coefficient and
# form; the nominal rate is 0.95, and over 200 replicates a rate between
# about 0.92 and 0.98 is within sampling error.

library(vatel)

args <- as.integer(commandArgs(trailingOnly = TRUE))
replicates <- if (length(args) >= 1L) args[1L] else 200L
boot_R <- if (length(args) >= 2L) args[2L] else 100L
workers <- if (length(args) >= 3L) args[3L] else 4L
n <- 10000L
tau <- 0.75
q <- stats::qnorm(tau)
designs <- list(iid = list(spread = function(x) 1, truth = c(1 + q, 2, -1)),
                heteroscedastic = list(spread = function(x) 1 + x, truth = c(1 + q, 2 + q, -1)))
forms <- c("nid", "iid", "boot")

set.seed(20261225)
started <- proc.time()[["elapsed"]]
for (name in names(designs)) {
  design <- designs[[name]]
  covered <- array(FALSE, c(replicates, 3L, length(forms)),
                   dimnames = list(NULL, c("(Intercept)", "x", "z"), forms))
  for (r in seq_len(replicates)) {
    x <- stats::runif(n)
    z <- stats::rnorm(n)
    y <- 1 + 2 * x - z + design$spread(x) * stats::rnorm(n)
    fit <- rq_sparse(cbind("(Intercept)" = 1, x = x, z = z), y, tau = tau)
    for (form in forms) {
      ci <- confint(fit, se = form, R = boot_R, workers = workers)
      covered[r, , form] <- ci[, 1L] <= design$truth & design$truth <= ci[, 2L]
    }
  }
  cat(sprintf("\n%s errors, tau = %.2f, n = %d, %d replicates (bootstrap R = %d):\n",
              name, tau, n, replicates, boot_R))
  print(round(apply(covered, c(2L, 3L), mean), 3L))
}
cat(sprintf("\n%.0f s\n", proc.time()[["elapsed"]] - started))
