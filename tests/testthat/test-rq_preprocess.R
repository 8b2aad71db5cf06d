# The preprocessing path (a subsample fit, residual signs fixed outside a
# band around the quantile, the reduced fit checked on every observation)
# must reach the full fit's optimum.

spline_design <- function(n, df, seed, ties = FALSE) {
  set.seed(seed)
  x <- sort(runif(n))
  X <- Matrix::Matrix(cbind(1, splines::bs(x, df = df)), sparse = TRUE)
  y <- sin(6 * x) + (1 + 2 * x) * rt(n, 3)
  if (ties) y <- round(y)  # many equal responses
  list(X = X, y = y)
}

group_design <- function(n, groups, seed) {
  set.seed(seed)
  g <- factor(sample(groups, n, replace = TRUE))
  x <- runif(n)
  X <- Matrix::sparse.model.matrix(~ 0 + g + x)
  list(X = X, y = rnorm(groups)[g] + 2 * x + rexp(n) - 1)
}

# Additive cubic B-splines in `vars` variables of `basis` functions each
# (the first of each dropped) and an intercept.
additive_design <- function(n, vars, basis, seed) {
  set.seed(seed)
  xs <- matrix(runif(n * vars), n)
  knots <- c(rep(0, 3), seq(0, 1, length.out = basis - 2), rep(1, 3))
  blocks <- lapply(seq_len(vars), function(v)
    splines::splineDesign(knots, xs[, v], ord = 4, sparse = TRUE)[, -1, drop = FALSE])
  X <- as(cbind(Matrix::Matrix(1, n, 1, sparse = TRUE), do.call(cbind, blocks)), "CsparseMatrix")
  list(X = X, y = rowSums(sin(4 * xs)) + rt(n, 3))
}

expect_same_optimum <- function(full, pre, label, unique = TRUE) {
  expect_lt(abs(pre$objective - full$objective), 1e-9 * full$objective, label = label)
  # Where the optimum is unique (a continuous response) the coefficients
  # agree to the solver's tolerance.
  if (unique)
    expect_lt(max(abs(coef(pre) - coef(full))), 1e-3 * max(1, abs(coef(full))), label = label)
}

test_that("preprocess = TRUE reaches the full fit's optimum across designs and tau", {
  cases <- list(
    list(name = "splines", design = spline_design(6000, 8, 1), unique = TRUE,
         tau = c(0.02, 0.25, 0.5, 0.9, 0.98)),
    list(name = "splines with ties", design = spline_design(6000, 6, 2, ties = TRUE),
         unique = FALSE, tau = c(0.05, 0.5, 0.95)),
    list(name = "groups", design = group_design(5000, 20, 3), unique = FALSE,
         tau = c(0.1, 0.5, 0.97)),
    # Many coefficients next to n: a subsample and a band that are a large
    # share of the observations.
    list(name = "additive splines", design = additive_design(20000, 4, 30, 6), unique = TRUE,
         tau = c(0.5, 0.9)))
  for (case in cases) {
    d <- case$design
    for (tau in case$tau) {
      label <- sprintf("%s, tau = %g", case$name, tau)
      full <- rq_sparse(d$X, d$y, tau = tau, preprocess = FALSE)
      pre <- rq_sparse(d$X, d$y, tau = tau, preprocess = TRUE)
      # The preprocessing settled by itself (no fall-back to the full fit).
      prep <- vatel:::.rq_prepare(d$X, d$y, tau, NULL, NULL,
                                  vatel:::.rq_control(1e-8, 100, 64, 4, 1, TRUE))
      expect_false(is.null(vatel:::.rq_run_preprocessed(prep, tau)$preprocess), label = label)
      expect_same_optimum(full, pre, label, case$unique)
      # The duals spread back over all observations satisfy X'a = (1 - tau) X'1.
      expect_lt(max(abs(as.vector(Matrix::crossprod(d$X, pre$dual)) -
                          (1 - tau) * Matrix::colSums(d$X))),
                1e-6 * nrow(d$X), label = label)
      expect_true(all(pre$dual >= -1e-9 & pre$dual <= 1 + 1e-9), label = label)
    }
  }
})

test_that("the reduced fit fixes signs, and restores violators until none are left", {
  control <- vatel:::.rq_control(1e-8, 100, 64, 4, 1, TRUE)
  # Bands narrower than the default around a smaller subsample's fit, on
  # which the first reduced fit leaves observations on the wrong side for
  # the next passes to restore; and the default band, which settles at once.
  cases <- list(list(seed = 4, tau = 0.8, band_width = 1, restores = TRUE),
                list(seed = 5, tau = 0.3, band_width = 0.2, restores = TRUE),
                list(seed = 4, tau = 0.3, band_width = 3, restores = FALSE))
  for (case in cases) {
    label <- sprintf("seed %d, tau = %g, band width %g", case$seed, case$tau, case$band_width)
    d <- spline_design(8000, 8, case$seed)
    prep <- vatel:::.rq_prepare(d$X, d$y, case$tau, NULL, NULL, control)
    run <- vatel:::.rq_run_preprocessed(prep, case$tau, band_width = case$band_width,
                                        subsample_factor = if (case$restores) 2 else vatel:::.rq_pre_subsample_factor)
    # Settled without falling back to the full fit, on fewer observations.
    expect_false(is.null(run$preprocess), label = label)
    expect_lt(run$preprocess$kept, nrow(d$X), label = label)
    if (case$restores) {
      expect_gt(run$preprocess$passes, 1L, label = label)
      expect_gt(run$preprocess$restored, 0, label = label)
    } else {
      expect_identical(run$preprocess$passes, 1L, label = label)
    }
    beta <- -run$y * prep$design$y_scale / prep$design$col_scale
    e <- d$y - as.vector(d$X %*% beta)
    full <- rq_sparse(d$X, d$y, tau = case$tau, preprocess = FALSE)
    expect_lt(abs(sum(e * (case$tau - (e < 0))) - full$objective), 1e-9 * full$objective,
              label = label)
  }
})

test_that("\"auto\" keeps small problems and constrained fits on the full path", {
  d <- spline_design(3000, 6, 5)
  control <- vatel:::.rq_control(1e-8, 100, 64, 4, 1, "auto")
  prep <- vatel:::.rq_prepare(d$X, d$y, 0.5, NULL, NULL, control)
  expect_false(vatel:::.rq_use_preprocess(prep))
  prep$control$preprocess <- TRUE
  expect_true(vatel:::.rq_use_preprocess(prep))
  prep$control$preprocess <- FALSE
  expect_false(vatel:::.rq_use_preprocess(prep))
  # The fit under "auto" is the full fit, to the last bit.
  expect_identical(coef(rq_sparse(d$X, d$y, preprocess = "auto")),
                   coef(rq_sparse(d$X, d$y, preprocess = FALSE)))
  # With constraints the full path is taken even when preprocessing is asked for.
  cons <- vatel:::.rq_prepare(d$X, d$y, 0.5, NULL, NULL, modifyList(control, list(preprocess = TRUE)),
                              R = diag(ncol(d$X))[1, , drop = FALSE], r = -100)
  expect_false(vatel:::.rq_use_preprocess(cons))
  # Sizes around the measured thresholds (n >= 1e5 with p <= 100, n >= 1e6
  # with p <= 600).
  sized <- function(n, p) list(control = list(preprocess = "auto"),
                               problem = list(n = as.integer(n), p = as.integer(p)))
  expect_true(vatel:::.rq_use_preprocess(sized(1e5, 50)))
  expect_true(vatel:::.rq_use_preprocess(sized(2e6, 100)))
  expect_false(vatel:::.rq_use_preprocess(sized(1e5 - 1, 50)))
  expect_false(vatel:::.rq_use_preprocess(sized(1e6 - 1, 101)))
  expect_true(vatel:::.rq_use_preprocess(sized(1e6, 101)))
  expect_true(vatel:::.rq_use_preprocess(sized(1e6, 600)))
  expect_false(vatel:::.rq_use_preprocess(sized(1e6, 601)))
  expect_false(vatel:::.rq_use_preprocess(sized(5e6, 2001)))
})

# A fit by preprocessing analyses only its reduced problems: the whole
# design's analysis is made only when a full run needs it (the fallback),
# and then once.
test_that("the whole design is analysed only when a full run needs it", {
  d <- spline_design(4000, 6, 5)
  control <- vatel:::.rq_control(1e-8, 100L, 64L, 4L, preprocess = TRUE)
  prep <- vatel:::.rq_prepare(d$X, d$y, 0.5, NULL, NULL, control)
  expect_null(prep$analysis)
  run <- vatel:::.rq_run_tau(prep, 0.5)
  expect_false(is.null(run$preprocess))
  expect_null(prep$lazy$analysis)
  first <- vatel:::.rq_prep_analysis(prep)
  expect_identical(vatel:::.rq_prep_analysis(prep), first)
  full <- vatel:::.rq_prepare(d$X, d$y, 0.5, NULL, NULL,
                              vatel:::.rq_control(1e-8, 100L, 64L, 4L, preprocess = FALSE))
  expect_false(is.null(full$analysis))
  expect_identical(first$sizes, full$analysis$sizes)
})

# The reduced problems are cut from A' in compiled code: the same problem
# as X[rows, ] and y[rows] through Matrix, and the band's column sums those
# of the rows above and of the kept rows' entries of either sign.
test_that("reduced problems and band sums are those of Matrix's row subsets", {
  for (d in list(spline_design(500, 6, 6), group_design(400, 7, 7))) {
    problem <- vatel:::.rq_problem(as(d$X, "CsparseMatrix"), d$y)
    for (rows in list(sort(sample(problem$n, 120)), seq_len(problem$n), 7L)) {
      cut <- vatel:::.rq_pre_rows(problem, rows)
      ref <- vatel:::.rq_problem(problem$X[rows, , drop = FALSE], problem$y[rows])
      expect_identical(cut$a, ref$a)
      expect_identical(cut$a_t, ref$a_t)
      expect_identical(unname(cut$X), unname(ref$X))
      expect_identical(cut$y, ref$y)
    }
    e <- d$y - mean(d$y)
    band <- vatel:::.rq_pre_band(e, 0.3, 40)
    sums <- vatel:::.rq_pre_band_sums(problem, band)
    X <- problem$X
    kept <- X[!(band$below | band$above), , drop = FALSE]
    expect_equal(sums$above, unname(Matrix::colSums(X[band$above, , drop = FALSE])),
                 tolerance = 1e-14)
    expect_equal(sums$low, unname(Matrix::colSums(pmin(as.matrix(kept), 0))), tolerance = 1e-14)
    expect_equal(sums$high, unname(Matrix::colSums(pmax(as.matrix(kept), 0))), tolerance = 1e-14)
  }
})

# The subsample size is formed in doubles: p n passes the integer range on
# designs the preprocessing is meant for (n = 2e6, p = 2000 stopped with an
# error before).
test_that("the subsample size of a large design is finite", {
  size <- vatel:::.rq_pre_subsample_size(2000000L, 2000L)
  expect_identical(size, ceiling(vatel:::.rq_pre_subsample_factor * sqrt(4e9)))
})

# A reduced fit stops at tol times the duality gap of its start: started
# from coefficients far off (as a subsample fit at an extreme tau can give)
# it would stop far from the optimum, so such a start gives way to the
# least-squares start, while coefficients near the optimum are kept.
test_that("reduced fits start from the current coefficients only when they are closer", {
  d <- spline_design(3000, 6, 7)
  control <- vatel:::.rq_control(1e-8, 100, 64, 4, 1, TRUE)
  prep <- vatel:::.rq_prepare(d$X, d$y, 0.1, NULL, NULL, control)
  problem <- vatel:::.rq_full_problem(prep)
  analysis <- vatel:::.rq_analyse(problem, control)
  gap <- function(start) sum(start$z * start$x) + sum(start$w * start$s)
  least_squares <- vatel:::.rq_start(problem, 0.1, analysis, control)
  wild <- vatel:::.rq_pre_better_start(problem, 1e6 * seq_len(problem$p), 0.1, analysis, control)
  expect_identical(wild$y, least_squares$y)
  optimum <- -vatel:::.rq_run_plain(problem, least_squares, control, analysis)$y
  near <- vatel:::.rq_pre_better_start(problem, optimum, 0.1, analysis, control)
  expect_identical(near$y, -optimum)
  expect_lt(gap(near), gap(least_squares))
})

# The subsample's problem, analysis and start are made once for all tau of
# a fit: a grid of tau gives each tau's fit of its own, to the last bit.
test_that("a grid of tau shares the subsample and fits each tau as alone", {
  d <- spline_design(6000, 8, 8)
  taus <- c(0.25, 0.5, 0.9)
  grid <- rq_sparse(d$X, d$y, tau = taus, preprocess = TRUE)
  for (k in seq_along(taus)) {
    alone <- rq_sparse(d$X, d$y, tau = taus[k], preprocess = TRUE)
    expect_identical(unname(grid$coefficients[, k]), unname(coef(alone)))
    expect_identical(unname(grid$iterations[k]), alone$iterations)
  }
})

# The reduced fits choose their own thread counts, and every count gives the
# same fit: the preprocessed fit is the same to the last bit on 1, 2 and 4
# threads, and its reduced fits drop to fewer threads only when they are
# small.
test_that("the preprocessed fit is the same on every thread count", {
  d <- additive_design(20000, 3, 12, 9)
  fits <- lapply(c(1L, 2L, 4L), function(threads)
    rq_sparse(d$X, d$y, tau = c(0.3, 0.9), preprocess = TRUE, threads = threads))
  for (fit in fits[-1]) {
    expect_identical(fit$coefficients, fits[[1]]$coefficients)
    expect_identical(fit$iterations, fits[[1]]$iterations)
  }
  small <- list(a = list(val = double(10)))
  large <- list(a = list(val = double(ceiling(3.5 * vatel:::.rq_pre_entries_per_thread))))
  control <- vatel:::.rq_control(1e-8, 100, 64, 4, 8L, TRUE)
  expect_identical(vatel:::.rq_pre_control(control, small)$threads, 1L)
  expect_identical(vatel:::.rq_pre_control(control, large)$threads, 3L)
  control$threads <- 2L
  expect_identical(vatel:::.rq_pre_control(control, large)$threads, 2L)
})

# At n = 1e6 the reduced fit had held the rows above the band by moving their
# sum to the right-hand side, which left its start off A x = b; with tau =
# 0.9 its runs then reported convergence 1.2e-5 above the optimum.  A
# smaller design of the same kind: the reduced fits certify the optimum
# without the full fit, and the pseudo-observations sit at their bounds.
test_that("reduced fits start feasible and certify the optimum", {
  d <- additive_design(60000, 4, 13, 3)
  control <- vatel:::.rq_control(1e-8, 100, 64, 4, 1, TRUE)
  for (tau in c(0.5, 0.9)) {
    prep <- vatel:::.rq_prepare(d$X, d$y, tau, NULL, NULL, control)
    problem <- vatel:::.rq_full_problem(prep)
    e <- vatel:::.rq_residuals(problem, rep(0, problem$p))
    band <- vatel:::.rq_pre_band(e, tau, 5000)
    reduced <- vatel:::.rq_pre_reduce(problem, band$side)
    k <- length(reduced$kept)
    expect_identical(reduced$n, k + 2L)
    # The pseudo-observations' rows and responses sum their members'.
    expect_equal(as.vector(reduced$X[k + 1L, ]), unname(Matrix::colSums(problem$X[band$below, ])))
    expect_equal(as.vector(reduced$X[k + 2L, ]), unname(Matrix::colSums(problem$X[band$above, ])))
    expect_equal(reduced$y[k + 1:2], c(sum(problem$y[band$below]), sum(problem$y[band$above])))
    # x = (1 - tau) 1 satisfies A x = b.
    b <- (1 - tau) * Matrix::colSums(reduced$X)
    expect_lt(max(abs(as.vector(Matrix::crossprod(reduced$X, rep(1 - tau, reduced$n))) - b)),
              1e-9 * max(abs(b)))
    run <- vatel:::.rq_run_preprocessed(prep, tau)
    expect_false(is.null(run$preprocess), label = sprintf("tau = %g", tau))
    full <- rq_sparse(d$X, d$y, tau = tau, preprocess = FALSE)
    beta <- -run$y * prep$design$y_scale / prep$design$col_scale
    res <- d$y - as.vector(d$X %*% beta)
    expect_lt(abs(sum(res * (tau - (res < 0))) - full$objective), 1e-9 * full$objective)
  }
})

# The check on all n: the duals spread (kept ones in order, 1 above, 0
# below), the violators kept, and the duality gap that certifies an optimum
# (zero for residuals and duals that are complementary, positive for a dual
# off its bound on an observation away from the fit, and for a violator).
test_that("the check spreads the duals and measures the gap of the whole program", {
  check <- function(e, side, dual, tau = 0.5, threads = 1L)
    .Call("vatel_pre_check", e, side, dual, tau, threads, PACKAGE = "vatel")
  e <- c(-2, -1, 0, 1, 3, 2)
  side <- c(0L, 1L, 1L, 1L, 2L, 2L)
  out <- check(e, side, c(0, 0.4, 1, 9))  # a pseudo-observation's dual after the kept ones
  expect_identical(out$dual, c(0, 0, 0.4, 1, 1, 1))
  expect_identical(out$violators, 0)
  expect_identical(out$side, side)
  expect_identical(out$gap, 0)
  expect_identical(out$objective, sum(e * (0.5 - (e < 0))))
  expect_identical(check(e, side, c(0.2, 0.4, 1))$gap, 0.2)
  expect_identical(check(e, side, c(0, 0.4, 0.75))$gap, 0.25)
  wrong <- check(c(-2, -1, 0, 1, -3, 2), side, c(0, 0.4, 1))
  expect_identical(wrong$violators, 1)
  expect_identical(wrong$side, c(0L, 1L, 1L, 1L, 1L, 2L))
  expect_identical(wrong$gap, 3)
  # Sums over chunks in a fixed order: the same on every thread count.
  set.seed(3)
  n <- 50000
  e <- rnorm(n)
  side <- sample(0:2, n, replace = TRUE)
  dual <- runif(sum(side == 1L))
  one <- check(e, side, dual, 0.3, 1L)
  for (threads in c(2L, 5L)) expect_identical(check(e, side, dual, 0.3, threads), one)
  expect_equal(one$gap, sum(ifelse(e >= 0, e * (1 - one$dual), -e * one$dual)))
  expect_equal(one$objective, sum(e * (0.3 - (e < 0))))
  # Arguments that do not fit are errors naming them.
  expect_error(check(e, side[-1], dual), "side")
  expect_error(check(e, replace(side, 3, 4L), dual), "side")
  expect_error(check(e, side, dual[-1]), "kept_dual")
  expect_error(check(e, side, dual, NA_real_), "tau")
  expect_error(check(e, side, dual, 0.3, 0L), "threads")
})

# The band's side codes are those of the order statistics that R's partial
# sort gives, with ties on the bounds kept; a rank below 1 (lo) or above n
# (hi) leaves its side empty, and one past the other end selects that end.
test_that("the compiled band selects the ranks of R's partial sort", {
  set.seed(4)
  for (e in list(rnorm(5000), round(rnorm(5000)), c(3, 1, 2))) {
    n <- length(e)
    for (ranks in list(c(40, 300), c(0, 2), c(1, n), c(-5, n + 1), c(n / 2, n / 2))) {
      lo <- min(ranks[1], n)
      hi <- max(ranks[2], 1)
      below <- if (lo >= 1) e < sort(e, partial = lo)[lo] else logical(n)
      above <- if (hi <= n) e > sort(e, partial = hi)[hi] else logical(n)
      out <- .Call("vatel_pre_band", e, as.double(ranks[1]), as.double(ranks[2]),
                   PACKAGE = "vatel")
      expect_identical(out$side, ifelse(below, 0L, ifelse(above, 2L, 1L)))
      expect_identical(c(out$below, out$above), as.double(c(sum(below), sum(above))))
    }
  }
  expect_error(.Call("vatel_pre_band", c(1, NaN), 1, 2, PACKAGE = "vatel"), "residuals")
  expect_error(.Call("vatel_pre_band", c(1, 2), NA_real_, 2, PACKAGE = "vatel"), "lo")
})

# The reduced problem built in compiled code: the kept rows and the two
# pseudo-observations as Matrix forms them, both storage forms agreeing, the
# same arrays on every thread count; a side left empty adds no row.
test_that("the reduced problem is the kept rows and the sums of the fixed ones", {
  for (d in list(spline_design(700, 6, 11), group_design(600, 9, 12))) {
    problem <- vatel:::.rq_problem(as(d$X, "CsparseMatrix"), d$y)
    set.seed(5)
    sides <- list(sample(0:2, problem$n, replace = TRUE), rep(1L, problem$n),
                  sample(1:2, problem$n, replace = TRUE), c(0L, rep(1L, problem$n - 1L)))
    for (side in sides) {
      reduced <- vatel:::.rq_pre_reduce(problem, side)
      kept <- which(side == 1L)
      groups <- c(any(side == 0L), any(side == 2L))
      expect_identical(reduced$kept, kept)
      expect_identical(unname(reduced$groups), groups)
      glob <- function(code) {
        sums <- as.vector(Matrix::crossprod(problem$X, as.double(side == code)))
        Matrix::Matrix(sums, nrow = 1, sparse = TRUE)
      }
      ref_X <- problem$X[kept, , drop = FALSE]
      ref_y <- problem$y[kept]
      if (groups[1]) {
        ref_X <- rbind(ref_X, glob(0L))
        ref_y <- c(ref_y, sum(problem$y[side == 0L]))
      }
      if (groups[2]) {
        ref_X <- rbind(ref_X, glob(2L))
        ref_y <- c(ref_y, sum(problem$y[side == 2L]))
      }
      ref <- vatel:::.rq_problem(Matrix::drop0(as(ref_X, "CsparseMatrix")), ref_y)
      expect_identical(reduced$a, ref$a)
      expect_identical(reduced$a_t, ref$a_t)
      expect_identical(unname(reduced$X), unname(ref$X))
      expect_equal(reduced$y, ref_y, tolerance = 1e-14)
      for (threads in c(2L, 4L))
        expect_identical(vatel:::.rq_pre_reduce(problem, side, threads), reduced)
    }
    a_t <- problem$a_t
    cut <- function(side = rep(1L, problem$n), y = problem$y, t_ptr = a_t$ptr, t_col = a_t$col)
      .Call("vatel_pre_reduce", a_t$val, t_col, t_ptr, problem$p, y, side, 1L, PACKAGE = "vatel")
    expect_error(cut(side = rep(3L, problem$n)), "side")
    expect_error(cut(y = problem$y[-1]), "y")
    expect_error(cut(t_ptr = rev(a_t$ptr)), "X by rows")
    # A column index out of range, in a kept row and in a fixed one.
    for (code in 0:2) {
      expect_error(cut(side = replace(rep(1L, problem$n), 1, code),
                       t_col = replace(a_t$col, 1, problem$p + 1L)), "X by rows")
      expect_error(cut(side = replace(rep(1L, problem$n), 1, code),
                       t_col = replace(a_t$col, 1, 0L)), "X by rows")
    }
  }
})

# With many columns the group sums and the transpose run by column ranges,
# and with many kept rows their copy by blocks of rows: the same arrays as
# on one thread, and as Matrix forms them.
test_that("the reduced problem of a wide design is the same on every thread count", {
  d <- additive_design(40000, 4, 126, 13)
  problem <- vatel:::.rq_problem(d$X, d$y)
  set.seed(6)
  side <- sample(0:2, problem$n, replace = TRUE, prob = c(0.1, 0.85, 0.05))
  one <- vatel:::.rq_pre_reduce(problem, side, 1L)
  for (threads in c(2L, 3L, 8L)) expect_identical(vatel:::.rq_pre_reduce(problem, side, threads), one)
  sums <- function(code) as.vector(Matrix::crossprod(problem$X, as.double(side == code)))
  k <- length(one$kept)
  expect_identical(unname(one$X[seq_len(k), ]), unname(problem$X[side == 1L, ]))
  expect_identical(as.vector(one$X[k + 1L, ]), sums(0L))
  expect_identical(as.vector(one$X[k + 2L, ]), sums(2L))
})

# A fit by preprocessing keeps X by rows alone; X by columns and A = X' are
# made from the rows only for a full run, and are then the arrays that the
# fit without preprocessing holds, so that its full run is that fit's run.
test_that("a preprocessing fit holds X by rows alone, and makes the whole problem the same", {
  set.seed(17)
  d <- spline_design(3000, 6, 9)
  n <- nrow(d$X)
  X <- cbind(d$X, d$X[, 2] * 4, Matrix::Matrix(0, n, 1, sparse = TRUE))  # aliased, empty
  attr(X, "empty_aliased") <- TRUE
  cases <- list(plain = list(),
                weighted = list(weights = c(0, 0, runif(n - 2, 0.5, 3))),
                offset = list(offset = rnorm(n)))
  for (name in names(cases)) {
    case <- cases[[name]]
    prepare <- function(preprocess)
      suppressWarnings(vatel:::.rq_prepare(X, d$y, 0.7, case$weights, case$offset,
                                           vatel:::.rq_control(1e-8, 100L, 64L, 4L, 2L,
                                                               preprocess)))
    rows_only <- prepare(TRUE)
    full <- prepare(FALSE)
    expect_null(rows_only$problem[["a"]], info = name)
    expect_false(methods::is(rows_only$problem$X, "dMatrix"), info = name)
    expect_identical(rows_only$problem$a_t, full$problem$a_t, info = name)
    whole <- vatel:::.rq_full_problem(rows_only)
    expect_identical(whole[names(full$problem)], full$problem, info = name)
    expect_identical(vatel:::.rq_full_problem(rows_only), whole, info = name)
    # The full run of the preprocessing fit (its fallback) is the run of the
    # fit without preprocessing.
    run <- vatel:::.rq_run_plain(whole, vatel:::.rq_prep_start(rows_only, 0.7),
                                 rows_only$control, vatel:::.rq_prep_analysis(rows_only))
    reference <- vatel:::.rq_run_tau(full, 0.7)
    expect_identical(run$y, reference$y, info = name)
    expect_identical(run$dual, reference$dual, info = name)
    expect_identical(run$iterations, reference$iterations, info = name)
    # Released with the analyses.
    vatel:::.rq_release_analyses(rows_only)
    expect_null(rows_only$lazy$full_problem, info = name)
  }
})
