# Sparse quantile-regression fits from R, checked against independent
# answers: an exact solver that enumerates the vertices of tiny problems
# (every optimal fit interpolates as many observations and active
# constraints as there are coefficients) and the subgradient optimality
# conditions on medium ones.

check_loss <- function(e, tau) sum(e * (tau - (e < 0)))

# The exact optimum of sum rho_tau(y - X b) subject to R b >= r: the best
# feasible point among those that satisfy p of the equations y_i = x_i'b and
# R_j b = r_j.
exact_objective <- function(X, y, tau, R = NULL, r = NULL) {
  rows <- rbind(X, R)
  rhs <- c(y, r)
  best <- Inf
  for (h in combn(nrow(rows), ncol(X), simplify = FALSE)) {
    G <- rows[h, , drop = FALSE]
    if (abs(det(G)) < 1e-10) next
    b <- solve(G, rhs[h])
    if (!is.null(R) && any(R %*% b < r - 1e-9)) next
    best <- min(best, check_loss(y - X %*% b, tau))
  }
  best
}

tiny_problem <- function(seed, n = 12) {
  set.seed(seed)
  X <- cbind(1, round(rnorm(n), 1), rbinom(n, 1, 0.5) * round(runif(n, 1, 3), 1))
  y <- drop(X %*% c(1, 2, -1)) + round(rt(n, 3), 2)
  list(X = X, y = y)
}

# The subgradient conditions at b: with Z the observations of (numerically)
# zero residual and psi_i = tau or tau - 1 by the sign of every other
# residual, there must be weights psi_Z in [tau - 1, tau] with
# X_Z' psi_Z = -sum_{i not in Z} psi_i x_i.  At a vertex Z holds p
# observations and the weights are unique; on a flat optimal face (where
# the fit is not unique) Z is smaller and the system must still be
# consistent.
expect_optimal <- function(fit, X, y, tau) {
  X <- as.matrix(X)
  e <- drop(y - X %*% coef(fit))
  zero <- abs(e) <= 1e-7 * mean(abs(e))
  expect_gte(sum(zero), 1L)
  expect_lte(sum(zero), ncol(X))
  expect_gt(min(abs(e[!zero])), 1e2 * max(abs(e[zero])))  # a clear split
  psi <- ifelse(e > 0, tau, tau - 1)
  g <- -drop(crossprod(X[!zero, , drop = FALSE], psi[!zero]))
  basis <- qr(t(X[zero, , drop = FALSE]))
  expect_identical(basis$rank, sum(zero))
  weights <- qr.coef(basis, g)
  expect_lt(max(abs(g - t(X[zero, , drop = FALSE]) %*% weights)), 1e-6 * max(1, abs(g)))
  expect_true(all(weights >= tau - 1 - 1e-6 & weights <= tau + 1e-6))
}

test_that("tiny fits reach the exact optimum", {
  for (seed in 1:3) {
    p <- tiny_problem(seed)
    for (tau in c(0.1, 0.5, 0.75)) {
      fit <- rq_sparse(p$X, p$y, tau = tau)
      exact <- exact_objective(p$X, p$y, tau)
      expect_equal(fit$objective, exact, tolerance = 1e-7)
      expect_equal(fit$objective, check_loss(p$y - p$X %*% coef(fit), tau))
      expect_true(fit$converged)
      expect_identical(fit$status, 0L)
    }
  }
})

test_that("medium sparse fits satisfy the subgradient conditions", {
  # Group sizes and n tau make some of these optima flat (tau = 0.1, 0.5).
  ex <- rq_sparse_example(n = 800, n_groups = 10, df = 8, seed = 3)
  for (tau in c(0.1, 0.13, 0.37, 0.5, 0.61, 0.9)) {
    fit <- rq_sparse(ex$X, ex$y, tau = tau, tol = 1e-11)
    expect_true(fit$converged)
    expect_optimal(fit, ex$X, ex$y, tau)
  }
  set.seed(4)
  X <- cbind(1, Matrix::rsparsematrix(600, 24, density = 0.15))
  y <- as.vector(X %*% rnorm(25)) + rnorm(600)
  fit <- rq_sparse(X, y, tau = 0.3, tol = 1e-11)
  expect_optimal(fit, X, y, 0.3)
})

test_that("constrained fits keep the constraints and cost at least the free fit", {
  p <- tiny_problem(5)
  free <- rq_sparse(p$X, p$y, tau = 0.4)
  R <- rbind(c(0, 1, 0), c(0, 0, 1))
  r <- coef(free)[2:3] + c(0.5, 0.25)  # both violated by the free fit
  fit <- rq_sparse_constrained(p$X, p$y, R, r, tau = 0.4)
  expect_true(all(R %*% coef(fit) >= r - 1e-7))
  expect_equal(fit$objective, exact_objective(p$X, p$y, 0.4, R, r), tolerance = 1e-7)
  expect_gt(fit$objective, free$objective)
  expect_equal(fit$constraint_slack, as.vector(R %*% coef(fit)) - unname(r))

  ex <- rq_sparse_example(n = 1500, n_groups = 15, df = 10, seed = 6)
  df <- 10
  D <- Matrix::sparseMatrix(i = rep(seq_len(df - 1), 2),
                            j = c(seq_len(df - 1), seq_len(df - 1) + 1),
                            x = rep(c(-1, 1), each = df - 1), dims = c(df - 1, ncol(ex$X)))
  for (tau in c(0.25, 0.5)) {
    mono <- rq_sparse_constrained(ex$X, ex$y, D, rep(0, df - 1), tau = tau)
    unconstrained <- rq_sparse(ex$X, ex$y, tau = tau)
    expect_true(mono$converged)
    expect_true(all(as.vector(D %*% coef(mono)) >= -1e-7))
    expect_gte(mono$objective, unconstrained$objective - 1e-6 * unconstrained$objective)
  }
  # Constraints that the free fit meets change nothing.
  slack <- rq_sparse_constrained(p$X, p$y, R, coef(free)[2:3] - 5, tau = 0.4)
  expect_equal(slack$objective, free$objective, tolerance = 1e-7)
})

test_that("base and Matrix designs give the same fit, with working methods", {
  p <- tiny_problem(7, n = 40)
  dense <- rq_sparse(p$X, p$y, tau = 0.5)
  sparse <- rq_sparse(Matrix::Matrix(p$X, sparse = TRUE), p$y, tau = 0.5)
  expect_identical(coef(dense), coef(sparse))
  expect_identical(names(coef(dense)), c("x1", "x2", "x3"))
  expect_equal(residuals(dense), p$y - drop(p$X %*% coef(dense)))
  expect_equal(fitted(dense) + residuals(dense), p$y)
  expect_s3_class(dense, "vatel_rq")
  expect_named(dense$timing, c("ordering", "partition", "symbolic", "scatter", "setup",
                               "numeric", "solve"))
  expect_true(all(dense$timing >= 0))
  expect_gt(dense$iterations, 0L)
  out <- capture.output(print(dense))
  expect_match(out[1], "tau = 0.5", fixed = TRUE)
  expect_true(any(grepl("^Converged after [0-9]+ iterations", out)))
  named <- p$X
  colnames(named) <- c("(Intercept)", "a", "b")
  expect_named(coef(rq_sparse(named, p$y)), colnames(named))
})

test_that("a fit stopped by the iteration limit warns", {
  ex <- rq_sparse_example(n = 500, n_groups = 5, df = 6)
  expect_warning(fit <- rq_sparse(ex$X, ex$y, max_iter = 2), "did not converge in 2 iterations")
  expect_false(fit$converged)
  expect_identical(fit$iterations, 2L)
  out <- capture.output(print(fit))
  expect_true(any(grepl("NOT converged", out)))
})

# The design's values are scanned once for non-finite values and stored
# zeros: stored zeros are dropped (and only then), the first non-finite
# value is named by its row and column, also behind a stored zero.
test_that("the design matrix drops stored zeros and names its first non-finite value", {
  design <- vatel:::.rq_design_matrix
  X <- Matrix::sparseMatrix(i = c(1, 2, 3, 1, 3), j = c(1, 1, 2, 3, 3),
                            x = c(1, 0, 2, 0, -1), dims = c(3, 3))
  expect_identical(unname(design(X)), unname(Matrix::drop0(X)))
  expect_identical(length(design(X)@x), 3L)
  clean <- Matrix::drop0(X)
  expect_identical(design(clean)@x, clean@x)
  Xbad <- X
  Xbad@x[5] <- Inf
  expect_error(design(Xbad), "first in row 3, column 3")
  Xbad@x[3] <- NaN
  expect_error(design(Xbad), "first in row 3, column 2")
})

test_that("bad input gives a clear error", {
  p <- tiny_problem(8)
  X <- p$X
  y <- p$y
  with_na <- X
  with_na[3, 2] <- NA
  zero_col <- cbind(X, 0)
  expect_error(rq_sparse(with_na, y),
               "X contains NA, NaN or infinite values \\(first in row 3, column 2\\)")
  expect_error(rq_sparse(Matrix::Matrix(with_na, sparse = TRUE), y), "X contains NA")
  expect_error(rq_sparse(X, replace(y, 4, Inf)),
               "y contains NA, NaN or infinite values \\(at position 4\\)")
  expect_error(rq_sparse(X, y[-1]), "y has length 11 but X has 12 rows")
  for (tau in list(0, 1, -0.2, 1.5, NA_real_, c(0.2, 1.4), numeric(), "0.5"))
    expect_error(rq_sparse(X, y, tau = tau), "tau must be a number, or a vector of numbers, strictly between 0 and 1")
  expect_error(rq_sparse(zero_col, y), "column\\(s\\) 4 of X have no nonzero entries")
  expect_error(rq_sparse(as.data.frame(X), y), "data frame")
  expect_error(rq_sparse(matrix("a", 3, 2), 1:3), "numeric matrix")
  expect_error(rq_sparse(X[1:2, ], y[1:2]), "fewer rows \\(2\\) than columns \\(3\\)")
  expect_error(rq_sparse(X, y, weights = rep(-1, 12)), "weights must be finite and non-negative")
  expect_error(rq_sparse(X, y, weights = 1:3), "weights has length 3 but there are 12")
  expect_error(rq_sparse(X, y, offset = 1:3), "offset must be a numeric vector")
  expect_error(rq_sparse(X, y, threads = 0), "threads must be")
  expect_error(rq_sparse(X, y, preprocess = "yes"), "preprocess must be")
  expect_error(rq_sparse(X, y, tolerance = 1), "unused argument\\(s\\): tolerance")
  expect_error(rq_sparse(X, y, max_iter = 0), "max_iter")
  expect_error(rq_sparse(X, y, unroll = 3), "unroll must be 1, 2, 4 or 8")

  R <- rbind(c(0, 1, 0))
  expect_error(rq_sparse_constrained(X, y, cbind(R, 1), 0), "R has 4 columns but X has 3")
  expect_error(rq_sparse_constrained(X, y, R, c(0, 1)), "r has length 2 but R has 1 rows")
  expect_error(rq_sparse_constrained(X, y, R, NA_real_), "r contains NA")
  expect_error(rq_sparse_constrained(X, y, replace(R, 2, NaN), 0), "R contains NA")
  expect_error(rq_sparse_constrained(X, y, rbind(R, 0), c(0, 0)),
               "row\\(s\\) 2 of R have no nonzero entries")
  expect_error(rq_sparse_constrained(X, y, c(1, 2), 0), "R given as a vector")
  expect_error(rq_sparse_constrained(X, y, R, 0, tau = 2), "tau must be")
})

test_that("the simulated example is a sparse B-spline and group design", {
  ex <- rq_sparse_example(n = 300, n_groups = 6, df = 5, seed = 9)
  expect_s4_class(ex$X, "dgCMatrix")
  expect_identical(dim(ex$X), c(300L, 11L))
  expect_identical(colnames(ex$X), c(paste0("bs", 1:5), paste0("g", 1:6)))
  expect_true(all(Matrix::rowSums(ex$X[, 6:11]) == 1))
  expect_true(all(diff(ex$X@p) > 0))
  expect_length(ex$y, 300L)
  expect_identical(ex$y, rq_sparse_example(n = 300, n_groups = 6, df = 5, seed = 9)$y)
})

# ---------------------------------------------------------------------------
# The modelling interface: formula, weights, offset, a grid of tau, aliased
# columns, units, infeasible constraints.

group_data <- function(n, levels, seed) {
  set.seed(seed)
  x <- runif(n)
  g <- factor(sample(c(seq_len(levels), sample.int(levels, n - levels, TRUE))),
              levels = seq_len(levels), labels = paste0("L", seq_len(levels)))
  effects <- rnorm(levels)
  data.frame(y = sin(2 * pi * x) + effects[g] + (0.3 + x) * rt(n, 4), x = x, g = g,
             w = sample(0:3, n, TRUE), z = rnorm(n))
}

test_that("a formula fit equals the matrix fit on the same design, bit for bit", {
  library(splines)
  d <- group_data(4000, 500, 21)
  fit <- rq_sparse(y ~ bs(x, 12) + g, data = d, tau = 0.3)
  X <- Matrix::sparse.model.matrix(y ~ bs(x, 12) + g, d)
  direct <- rq_sparse(X, d$y, tau = 0.3)
  expect_s4_class(model.matrix(fit), "dgCMatrix")
  expect_identical(unname(coef(fit)), unname(coef(direct)))
  expect_identical(fit$objective, direct$objective)
  expect_identical(names(coef(fit))[1:3], c("(Intercept)", "bs(x, 12)1", "bs(x, 12)2"))
  expect_identical(length(coef(fit)), 512L)
  expect_s3_class(fit, "vatel_rq")
  expect_true(fit$converged)
  # The generic also dispatches on a formula given by name.
  named <- rq_sparse(formula = y ~ bs(x, 12) + g, data = d, tau = 0.3)
  expect_identical(coef(named), coef(fit))
})

test_that("subset, na.action, weights and offset act as in lm", {
  d <- group_data(600, 6, 22)
  d$y[c(5, 17)] <- NA
  d$o <- 0.5 * d$z
  fit <- rq_sparse(y ~ x + g, data = d, subset = x > 0.1, na.action = na.exclude,
                   offset = o, tau = 0.6)
  keep <- which(d$x > 0.1 & !is.na(d$y))
  X <- model.matrix(~ x + g, d[keep, ])
  direct <- rq_sparse(X, d$y[keep], offset = d$o[keep], tau = 0.6)
  expect_identical(unname(coef(fit)), unname(coef(direct)))
  expect_equal(unname(fitted(direct)), unname(drop(X %*% coef(direct)) + d$o[keep]))
  expect_equal(fitted(direct) + residuals(direct), d$y[keep])
  # na.exclude pads the residuals back to the rows of the subset.
  expect_length(residuals(fit), sum(d$x > 0.1))
  expect_true(all(is.na(residuals(fit)[is.na(d$y[d$x > 0.1])])))
  # The names of y travel to the residuals and fitted values.
  y <- setNames(d$y[keep], paste0("obs", keep))
  named <- rq_sparse(X, y, tau = 0.6)
  expect_named(residuals(named), names(y))
  expect_named(fitted(named), names(y))
})

test_that("integer case weights equal row replication", {
  d <- group_data(400, 4, 23)
  X <- model.matrix(~ x + z + g, d)
  rows <- rep(seq_len(nrow(d)), d$w)
  # (tau values at which these optima are unique)
  for (tau in c(0.27, 0.53, 0.81)) {
    weighted <- rq_sparse(X, d$y, weights = d$w, tau = tau, tol = 1e-12)
    listed <- rq_sparse(X[rows, ], d$y[rows], tau = tau, tol = 1e-12)
    expect_equal(weighted$objective, listed$objective, tolerance = 1e-10)
    expect_equal(coef(weighted), coef(listed), tolerance = 1e-10)
    expect_identical(weighted$n, sum(d$w > 0))
  }
  # Zero weights drop their rows but keep their fitted values.
  fit <- rq_sparse(X, d$y, weights = d$w)
  expect_equal(unname(fitted(fit)), unname(drop(X %*% coef(fit))))
  expect_length(residuals(fit), nrow(d))
})

test_that("a grid of tau is one object equal to separate fits, bit for bit", {
  ex <- rq_sparse_example(n = 1500, n_groups = 15, df = 8, seed = 24)
  taus <- 1:9 / 10
  grid <- rq_sparse(ex$X, ex$y, tau = taus)
  expect_identical(dim(coef(grid)), c(23L, 9L))
  expect_identical(colnames(coef(grid)), paste0("tau=", format(taus)))
  expect_identical(dim(residuals(grid)), c(1500L, 9L))
  expect_length(grid$objective, 9L)
  for (k in seq_along(taus)) {
    one <- rq_sparse(ex$X, ex$y, tau = taus[k])
    expect_identical(unname(coef(grid)[, k]), unname(coef(one)))
    expect_identical(unname(grid$objective[k]), one$objective)
    expect_identical(unname(grid$iterations[k]), one$iterations)
  }
  expect_output(print(grid), "tau = 0.1, 0.2")
})

test_that("aliased columns are left out with NA coefficients and a warning naming them", {
  d <- group_data(300, 5, 25)
  full <- cbind("(Intercept)" = 1, x = d$x, model.matrix(~ 0 + g, d))
  cases <- list(
    list(X = full, alias = "gL5"),                                   # intercept + all levels
    list(X = cbind(full[, -7], copy = d$x), alias = "copy"),         # duplicate column
    list(X = cbind(full[, -7], z = d$z, sum = d$x + d$z), alias = "sum"),
    list(X = cbind(full[, -7], half = 2 * d$x, third = d$x / 3), alias = c("half", "third")))
  reference <- rq_sparse(full[, -7], d$y, tau = 0.4)
  for (case in cases) {
    expect_warning(fit <- rq_sparse(case$X, d$y, tau = 0.4),
                   paste("linearly dependent.*NA coefficients:", paste(case$alias, collapse = ", ")))
    expect_identical(names(which(is.na(coef(fit)))), case$alias)
    expect_identical(names(which(fit$aliased)), case$alias)
    expect_equal(fit$objective, if ("z" %in% colnames(case$X))
      rq_sparse(case$X[, setdiff(colnames(case$X), case$alias)], d$y, tau = 0.4)$objective
      else reference$objective, tolerance = 1e-9)
  }
  # A formula with an intercept and a factor without contrasts, as lm codes it.
  expect_warning(ff <- rq_sparse(y ~ x + g + I(2 * x), data = d), "I\\(2 \\* x\\)")
  expect_true(is.na(coef(ff)[["I(2 * x)"]]))
})

test_that("the fit does not depend on the units of y or of the columns of X", {
  ex <- rq_sparse_example(n = 1200, n_groups = 10, df = 6, seed = 26)
  base <- rq_sparse(ex$X, ex$y, tau = 0.3)
  for (s in c(1e-300, 1e-14, 3.7, 1e14, 1e300)) {
    fit <- rq_sparse(ex$X, s * ex$y, tau = 0.3)
    expect_true(fit$converged)
    expect_equal(fit$objective / s, base$objective, tolerance = 1e-9)
  }
  # A column in other units: its coefficient scales back, nothing else moves.
  for (s in c(1e-200, 1e200)) {
    X <- ex$X
    X[, 3] <- X[, 3] * s
    fit <- rq_sparse(X, ex$y, tau = 0.3)
    expect_equal(fit$objective, base$objective, tolerance = 1e-9)
    expect_equal(coef(fit)[[3]] * s, coef(base)[[3]], tolerance = 1e-7)
  }
})

test_that("the n < p message comes before the one about empty columns", {
  X <- cbind(diag(3), 0, 0)
  expect_error(rq_sparse(X, 1:3), "fewer rows \\(3\\) than columns \\(5\\)")
  X <- cbind(matrix(rnorm(20), 10), 0)
  expect_error(rq_sparse(X, rnorm(10), weights = rep(1, 10)), "column\\(s\\) 3 of X have no nonzero")
  expect_error(rq_sparse(X[, 1:2], rnorm(10), weights = c(rep(0, 9), 1)),
               "fewer rows \\(1\\) than columns \\(2\\)")
})

test_that("infeasible constraints are named as such, never as rank deficiency", {
  p <- tiny_problem(31, n = 30)
  e1 <- c(1, 0, 0)
  cases <- list(list(R = rbind(e1, -e1), r = c(1, 0)),               # b1 >= 1, b1 <= 0
                list(R = rbind(c(1, 1, 0), c(-1, 0, 0), c(0, -1, 0)), r = c(5, -1, -1)))
  for (case in cases) {
    expect_error(rq_sparse_constrained(p$X, p$y, case$R, case$r),
                 "the constraints R b >= r have no feasible point: the least total violation")
  }
  # Feasible but tight: b1 = 1 exactly.
  fit <- rq_sparse_constrained(p$X, p$y, rbind(e1, -e1), c(1, -1))
  expect_equal(coef(fit)[[1]], 1, tolerance = 1e-7)
})

test_that("a tiny-pivot stop late in the iteration returns the last iterate when its gap is small", {
  # The coefficient of g2 is the median of eight values: any point between
  # the middle two is optimal.  Iterating far past the usual tolerance
  # drives that direction of the normal matrix to tiny pivots.
  set.seed(3)
  n1 <- 49
  X <- cbind(g1 = c(rep(1, n1), rep(0, 8)), g2 = c(rep(0, n1), rep(1, 8)),
             x = c(rnorm(n1), rep(0, 8)))
  y <- rnorm(57)
  expect_warning(fit <- rq_sparse(X, y, tol = 1e-300, max_iter = 500),
                 "stopped at iteration [0-9]+ on a nearly singular normal matrix; the last iterate is returned \\(relative duality gap [0-9.e-]+")
  expect_identical(fit$status, 10L)
  expect_false(fit$converged)
  regular <- rq_sparse(X, y, tol = 1e-12)
  expect_equal(fit$objective, regular$objective, tolerance = 1e-12)
  expect_identical(qr(X)$rank, 3L)
})

test_that("a tiny-pivot stop with a large gap is a breakdown, rank deficiency only when X is", {
  p <- tiny_problem(33, n = 20)
  problem <- vatel:::.rq_problem(Matrix::Matrix(p$X, sparse = TRUE), p$y)
  run <- list(info = 10L, iterations = 4L, y = -c(1, 1, 1), gap = 5, gap_tol = 1e-8)
  status <- vatel:::.rq_check_run(run, problem, 0.5, FALSE)
  expect_false(status$ok)
  expect_match(status$reason, paste("broke down at iteration 4 on a nearly singular normal",
                                    "matrix \\(numerically singular in its Cholesky",
                                    "factorization\\) \\(relative duality gap [0-9.]+\\)$"))
  dependent <- cbind(p$X, p$X[, 2] + p$X[, 3])
  problem <- vatel:::.rq_problem(Matrix::Matrix(dependent, sparse = TRUE), p$y)
  run$y <- -c(1, 1, 1, 0)
  status <- vatel:::.rq_check_run(run, problem, 0.5, FALSE)
  expect_match(status$reason, "; X is rank deficient$")
  # A small gap at the same stop is accepted.
  fit <- rq_sparse(p$X, p$y, tol = 1e-12)
  run <- list(info = 10L, iterations = 9L, y = -coef(fit), gap = 1e-9, gap_tol = 1e-12)
  problem <- vatel:::.rq_problem(Matrix::Matrix(p$X, sparse = TRUE), p$y)
  expect_warning(status <- vatel:::.rq_check_run(run, problem, 0.5, FALSE), "last iterate is returned")
  expect_true(status$ok)
})

test_that("the thread count does not change a fit", {
  ex <- rq_sparse_example(n = 1500, n_groups = 30, df = 8, seed = 27)
  one <- rq_sparse(ex$X, ex$y, tau = c(0.2, 0.6), threads = 1)
  for (threads in c(3, 4)) {
    several <- rq_sparse(ex$X, ex$y, tau = c(0.2, 0.6), threads = threads)
    expect_identical(coef(several), coef(one), info = sprintf("threads %d", threads))
    expect_identical(several$iterations, one$iterations, info = sprintf("threads %d", threads))
  }
})

test_that("formula designs equal stats::model.matrix for every contrast coding", {
  library(splines)
  set.seed(2)
  n <- 120
  d <- data.frame(z = rnorm(n), w = runif(n),
                  g = factor(sample(c("A", "B", "C"), n, TRUE)),
                  h = factor(sample(c("u", "v"), n, TRUE)))
  d$o <- factor(d$g, ordered = TRUE)
  d$y <- 1 + d$z * (d$g == "B") + rnorm(n)
  formulas <- list(y ~ g * z, y ~ g:z, y ~ g * h, y ~ g * h * z, y ~ o * z, y ~ o + g:h,
                   y ~ g * bs(w, 4), y ~ o * ns(w, 3) + z, y ~ g - 1, y ~ g:z - 1)
  codings <- list(treatment = NULL, sum = list(g = "contr.sum", h = "contr.sum"),
                  helmert = list(g = "contr.helmert", h = "contr.helmert"),
                  mixed = list(g = "contr.sum"), matrix = list(g = cbind(c(1, 0, -1), c(0, 1, 1))))
  for (formula in formulas) for (coding in names(codings)) {
    label <- paste(deparse(formula), coding)
    contrasts <- codings[[coding]][intersect(names(codings[[coding]]), all.vars(formula))]
    if (length(contrasts) == 0L) contrasts <- NULL
    mf <- model.frame(formula, d)
    expected <- model.matrix(attr(mf, "terms"), mf, contrasts.arg = contrasts)
    built <- vatel:::.rq_design_from_frame(attr(mf, "terms"), mf, contrasts)
    expect_identical(dimnames(built), dimnames(expected), label = label)
    expect_equal(as.matrix(built), unclass(expected)[, ], ignore_attr = TRUE, tolerance = 0,
                 label = label)
    expect_identical(attr(built, "assign"), attr(expected, "assign"), label = label)
  }
  old <- options(contrasts = c("contr.sum", "contr.poly"))
  on.exit(options(old))
  mf <- model.frame(y ~ g * z + o:w, d)
  expect_equal(as.matrix(vatel:::.rq_design_from_frame(attr(mf, "terms"), mf, NULL)),
               unclass(model.matrix(attr(mf, "terms"), mf))[, ], ignore_attr = TRUE, tolerance = 0)
})

test_that("a reparametrising contrast leaves the fit and its predictions unchanged", {
  set.seed(2)
  n <- 500
  d <- data.frame(z = rnorm(n), g = factor(sample(c("A", "B", "C"), n, TRUE)))
  d$y <- 1 + d$z * (d$g == "B") + rnorm(n)
  d$o <- factor(d$g, ordered = TRUE)
  base <- rq_sparse(y ~ g * z, d, tau = 0.4)
  fits <- list(sum = rq_sparse(y ~ g * z, d, tau = 0.4, contrasts = list(g = "contr.sum")),
               helmert = rq_sparse(y ~ g * z, d, tau = 0.4, contrasts = list(g = "contr.helmert")),
               ordered = rq_sparse(y ~ o * z, d, tau = 0.4))
  old <- options(contrasts = c("contr.sum", "contr.poly"))
  fits$option <- rq_sparse(y ~ g * z, d, tau = 0.4)
  options(old)
  for (name in names(fits)) {
    expect_equal(fits[[name]]$objective, base$objective, tolerance = 1e-7, label = name)
    expect_equal(predict(fits[[name]], d[1:7, ]), predict(base, d[1:7, ]), tolerance = 1e-6,
                 label = name)
    expect_equal(predict(fits[[name]], d[1:7, ]), fitted(fits[[name]])[1:7], tolerance = 1e-12,
                 label = name)
  }
})

test_that("an empty cell of a factor interaction is an aliased column, as in lm", {
  set.seed(1)
  d <- data.frame(g = factor(sample(c("a", "b", "c"), 200, TRUE)),
                  h = factor(sample(c("u", "v"), 200, TRUE)))
  d <- d[!(d$g == "c" & d$h == "v"), ]
  d$y <- rnorm(nrow(d))
  expect_warning(fit <- rq_sparse(y ~ g * h, data = d), "gc:hv")
  expected <- names(which(is.na(coef(lm(y ~ g * h, data = d)))))
  expect_identical(names(which(is.na(coef(fit)))), expected)
  reduced <- rq_sparse(model.matrix(~ g * h, d)[, setdiff(names(coef(fit)), expected)], d$y)
  expect_equal(fit$objective, reduced$objective, tolerance = 1e-9)
  expect_equal(predict(fit, d[1:5, ]), fitted(fit)[1:5], tolerance = 1e-12)
  estimated <- setdiff(names(coef(fit)), expected)
  for (se in c("nid", "iid", "boot")) {
    set.seed(3)
    expect_identical(rownames(coef(summary(fit, se = se, R = 20))), estimated, label = se)
  }
  # The matrix method still refuses the column, and names it.
  X <- model.matrix(~ g * h, d)
  expect_error(rq_sparse(X, d$y), "column\\(s\\) 6 \\(gc:hv\\) of X have no nonzero")
  expect_error(rq_sparse(unname(X), d$y), "column\\(s\\) 6 of X have no nonzero")
})

test_that("matrix fits get unique coefficient names", {
  set.seed(3)
  x1 <- rnorm(100)
  y <- rnorm(100)
  cases <- list(list(X = cbind(1, x1 = x1), names = c("x1.1", "x1"), warn = FALSE),
                list(X = unname(cbind(1, x1)), names = c("x1", "x2"), warn = FALSE),
                list(X = cbind(a = 1, a = x1), names = c("a", "a.1"), warn = TRUE),
                list(X = cbind(x2 = 1, x1^2, x1), names = c("x2", "x2.1", "x1"), warn = FALSE))
  for (case in cases) {
    X <- case$X
    if (case$warn) expect_warning(fit <- rq_sparse(X, y), "duplicated column names \\(a\\)")
    else expect_silent(fit <- rq_sparse(X, y))
    expect_identical(names(coef(fit)), case$names)
    expect_false(anyDuplicated(names(coef(fit))) > 0L)
  }
})

test_that("the simulated example works at every n with its default sizes", {
  for (n in c(40, 119, 200, 249, 260)) {
    ex <- rq_sparse_example(n)
    expect_identical(ncol(ex$X), as.integer(min(12, n %/% 10) + min(50, n %/% 5)), label = n)
    expect_true(rq_sparse(ex$X, ex$y)$converged, label = n)
  }
  expect_identical(dim(rq_sparse_example(6000, seed = 2)$X), c(6000L, 62L))
  expect_error(rq_sparse_example(39), "at least 40")
})

# The fit's values come from one compiled pass over X and the observations:
# the doubles of the vector expressions they replace, with and without
# weights (some zero) and an offset, with NA coefficients counted as 0, and
# residuals of both signs and exact zeros, on one and on three threads.
test_that("fitted values, residuals and objective of one pass are the vector expressions'", {
  set.seed(23)
  spline <- splines::splineDesign(c(rep(0, 3), seq(0, 1, length.out = 20), rep(1, 3)),
                                  stats::runif(3000), ord = 4, sparse = TRUE)
  X <- as(as(as(cbind(1, spline), "dMatrix"), "generalMatrix"), "CsparseMatrix")
  n <- nrow(X)
  beta <- stats::rnorm(ncol(X)) * 10^stats::runif(ncol(X), -3, 3)
  y <- as.vector(X %*% beta) + stats::rt(n, 3)
  y[1:50] <- as.vector(X[1:50, ] %*% beta)  # residuals at (or next to) zero
  weights <- stats::runif(n)
  weights[sample.int(n, 300)] <- 0
  cases <- list(plain = list(w = NULL, offset = NULL),
                weighted = list(w = weights, offset = NULL),
                offset = list(w = NULL, offset = stats::rnorm(n)),
                both = list(w = weights, offset = stats::rnorm(n)))
  aliased <- replace(beta, c(2, 7), NA)
  for (name in names(cases)) {
    for (b in list(beta, aliased)) {
      for (tau in c(0.1, 0.5, 0.93)) {
        case <- cases[[name]]
        prep <- list(X = X, y = y, weights = case$w, offset = case$offset)
        values <- vatel:::.rq_fit_values(prep, b, tau)
        expect_identical(vatel:::.rq_fit_values(prep, b, tau, 3L), values)
        fitted <- as.vector(X %*% replace(b, is.na(b), 0))
        if (!is.null(case$offset)) fitted <- fitted + case$offset
        residuals <- y - fitted
        w <- if (is.null(case$w)) 1 else case$w
        info <- sprintf("%s, tau %g, %d NA", name, tau, sum(is.na(b)))
        expect_identical(values$fitted, fitted, info = info)
        expect_identical(values$residuals, residuals, info = info)
        expect_identical(values$objective, sum(w * residuals * (tau - (residuals < 0))),
                         info = info)
      }
    }
  }
  values <- function(b = beta, response = y, offset = NULL, threads = 1L)
    .Call("vatel_fit_values", X@i, X@p, X@x, b, response, offset, NULL, 0.5, threads, TRUE,
          PACKAGE = "vatel")
  expect_error(values(b = beta[-1L]), "beta")
  expect_error(values(offset = double(3)), "offset")
  expect_error(values(response = y[-1L]), "row index")
  expect_error(values(threads = 0L), "threads")
  expect_error(.Call("vatel_fit_values", X@i, X@p, X@x, beta, y, NULL, NULL, 0.5, 1L, NA,
                     PACKAGE = "vatel"), "long_double")
})

test_that("a grid's runs free their native workspace, which then refuses to run", {
  set.seed(41)
  n <- 300
  X <- cbind(1, Matrix::rsparsematrix(n, 6, density = 0.3))
  y <- as.vector(X %*% seq_len(7)) + rnorm(n)
  control <- vatel:::.rq_control(1e-8, 100L, 64L, 4L)
  prep <- vatel:::.rq_prepare(X, y, c(0.3, 0.7), NULL, NULL, control)
  workspace <- prep$analysis$workspace
  # Runs on the workspace give the same run, however often.
  first <- vatel:::.rq_run_tau(prep, 0.3)
  expect_identical(vatel:::.rq_run_tau(prep, 0.3)$y, first$y)
  pieces <- vatel:::.rq_fit_grid(prep)
  expect_identical(-first$y * prep$design$y_scale / prep$design$col_scale,
                   unname(pieces[[1L]]$coefficients))
  expect_error(vatel:::.rq_run_tau(prep, 0.3), "workspace")
  expect_error(.Call("vatel_fit_least_squares", workspace, prep$problem$a_t$val,
                     prep$problem$a_t$col, prep$problem$a_t$ptr, prep$problem$a$val,
                     prep$problem$a$col, prep$problem$a$ptr, prep$problem$y, 4L, 1L,
                     PACKAGE = "vatel"), "workspace")
  # Releasing again does nothing; anything but a workspace is refused.
  expect_null(.Call("vatel_fit_release", workspace, PACKAGE = "vatel"))
  for (bad in list(NULL, 1L, new.env(), prep$problem$a$col))
    expect_error(.Call("vatel_fit_release", bad, PACKAGE = "vatel"), "workspace")
  # The grid equals one fit per tau.
  for (k in 1:2) {
    single <- rq_sparse(X, y, tau = prep$tau[k])
    expect_identical(unname(pieces[[k]]$coefficients), unname(coef(single)))
    expect_identical(pieces[[k]]$objective, single$objective)
    expect_identical(pieces[[k]]$iterations, single$iterations)
  }
})
