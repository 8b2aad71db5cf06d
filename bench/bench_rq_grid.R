# A grid of nine tau in one rq_sparse call against nine separate calls, in
# one run, on the package's simulated B-spline and group design.  The grid
# shares the input checks, the working design (scaling and the rank check)
# and the pattern analysis of the normal matrix over all tau; each tau still
# runs its own interior-point iteration.  Wall-clock seconds, best of
# several runs, and the ratio grid / separate (< 1: the grid is faster).
# The coefficients of both are compared bit for bit.
#
# Run with the package installed (R_LIBS naming its library) and with
# OPENBLAS_NUM_THREADS=1:  Rscript bench/bench_rq_grid.R [n] [groups] [runs]

library(vatel)

args <- as.integer(commandArgs(trailingOnly = TRUE))
n <- if (length(args) >= 1L) args[1L] else 20000L
groups <- if (length(args) >= 2L) args[2L] else 2000L
runs <- if (length(args) >= 3L) args[3L] else 5L
taus <- 1:9 / 10
ex <- rq_sparse_example(n = n, n_groups = groups, df = 12L)

best <- function(f) {
  times <- vapply(seq_len(runs), function(r) system.time(f())[["elapsed"]], 0)
  min(times)
}
grid_fit <- NULL
separate <- NULL
t_grid <- best(function() grid_fit <<- rq_sparse(ex$X, ex$y, tau = taus))
t_separate <- best(function() separate <<- lapply(taus, function(t) rq_sparse(ex$X, ex$y, tau = t)))
same <- identical(unname(coef(grid_fit)), unname(vapply(separate, coef, double(ncol(ex$X)))))
cat(sprintf(paste("rq_sparse, %d x %d design (%d groups), tau = 1:9/10, best of %d:\n",
                  "  grid of 9 in one call %.3f s, 9 separate calls %.3f s, ratio %.3f;",
                  "coefficients identical: %s\n"), n, ncol(ex$X), groups, runs, t_grid,
            t_separate, t_grid / t_separate, same))
