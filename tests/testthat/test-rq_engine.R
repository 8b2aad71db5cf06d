# The compiled fit entries against the exported solvers.
#
# The fits run on a workspace analysed once per design (.Call entries
# vatel_fit_analyse and vatel_fit_run), which forms only the part of the
# normal matrix that the factorization reads.  Given the same problem and
# start they must reproduce srqfn_ and srqfnc_, called with every work
# array from R, to the last bit.

engine <- function(name) get(name, envir = asNamespace("vatel"))

# An additive B-spline design (an intercept and `vars` cubic bases of
# `basis` columns each) and a fixed-effects design.
spline_design <- function(n, vars, basis, seed) {
  set.seed(seed)
  blocks <- lapply(seq_len(vars), function(v) {
    x <- runif(n)
    knots <- c(rep(0, 3), seq(0, 1, length.out = basis - 2), rep(1, 3))
    splines::splineDesign(knots, x, ord = 4, sparse = TRUE)[, -1, drop = FALSE]
  })
  X <- cbind(Matrix::Matrix(1, n, 1, sparse = TRUE), do.call(cbind, blocks))
  list(X = as(X, "CsparseMatrix"), y = rnorm(n) + as.vector(X %*% rnorm(ncol(X))))
}

fixed_effects_design <- function(n, groups, seed) {
  set.seed(seed)
  g <- c(seq_len(groups), sample.int(groups, n - groups, replace = TRUE))
  slope <- rnorm(n)
  X <- Matrix::sparseMatrix(i = c(seq_len(n), seq_len(n)), j = c(rep(1L, n), g + 1L),
                            x = c(slope, rep(1, n)), dims = c(n, groups + 1L))
  list(X = X, y = 0.5 * slope + g / groups + rt(n, 3))
}

designs <- list(spline = spline_design(3000, 3, 12, 1),
                fixed_effects = fixed_effects_design(2000, 150, 2))

# The pieces of a fit as rq_sparse prepares them.
prepared <- function(d, tau, unroll = 4L) {
  control <- engine(".rq_control")(1e-8, 100L, 64L, unroll)
  problem <- engine(".rq_problem")(d$X, d$y)
  list(control = control, problem = problem, start = engine(".rq_start")(problem, tau))
}

expect_same_run <- function(fast, reference, what) {
  expect_identical(fast$info, reference$info, info = what)
  expect_identical(fast$iterations, reference$iterations, info = what)
  expect_identical(fast$y, reference$y, info = what)
  expect_identical(fast$dual, reference$dual, info = what)
  expect_identical(fast$gap, reference$gap, info = what)
  expect_identical(fast$dual_constraints, reference$dual_constraints, info = what)
}

test_that("plain runs on the workspace are bit-identical to srqfn_", {
  for (name in names(designs)) {
    for (unroll in c(1L, 8L)) {
      f <- prepared(designs[[name]], 0.5, unroll)
      analysis <- engine(".rq_analyse")(f$problem, f$control)
      reference_analysis <- engine(".rq_analyse_exported")(f$problem, f$control)
      expect_identical(analysis$normal$nnz, reference_analysis$normal$nnz)
      expect_identical(analysis$sizes, reference_analysis$sizes)
      # One analysis serves every tau.
      for (tau in c(0.5, 0.1, 0.9)) {
        start <- engine(".rq_start")(f$problem, tau)
        fast <- engine(".rq_run_plain")(f$problem, start, f$control, analysis)
        reference <- engine(".rq_run_plain_exported")(f$problem, start, f$control,
                                                       reference_analysis)
        what <- sprintf("%s tau %g unroll %d", name, tau, unroll)
        expect_identical(fast$info, 0L, info = what)
        expect_gt(fast$iterations, 5L)
        expect_same_run(fast, reference, what)
      }
    }
  }
})

test_that("constrained runs on the workspace are bit-identical to srqfnc_", {
  d <- designs$spline
  p <- ncol(d$X)
  # Monotone coefficients of the first basis, and a floor on the intercept.
  R <- rbind(cbind(0, Matrix::Diagonal(5) - cbind(0, Matrix::Diagonal(5))[, 1:5],
                   Matrix::Matrix(0, 5, p - 6)),
             c(1, rep(0, p - 1)))
  r <- c(rep(0, 5), -10)
  for (tau in c(0.5, 0.75)) {
    f <- prepared(d, tau)
    cons <- engine(".rq_constraints")(R, r, p)
    cons$rmat <- engine(".csr_from_sparse")(cons$R)
    cons$rmat_t <- engine(".csr_from_sparse")(Matrix::t(cons$R))
    second <- engine(".rq_second_start")(f$start, cons)
    analysis <- engine(".rq_analyse")(f$problem, f$control, cons)
    reference_analysis <- engine(".rq_analyse_exported")(f$problem, f$control, cons)
    expect_identical(analysis$sizes, reference_analysis$sizes)
    fast <- engine(".rq_run_constrained")(f$problem, cons, f$start, second, f$control,
                                          analysis)
    reference <- engine(".rq_run_constrained_exported")(f$problem, cons, f$start, second,
                                                         f$control, reference_analysis)
    expect_identical(fast$info, 0L)
    expect_same_run(fast, reference, sprintf("constrained tau %g", tau))
  }
})

test_that("every thread count gives the same fit", {
  f <- prepared(designs$spline, 0.3)
  analysis <- engine(".rq_analyse")(f$problem, f$control)
  one <- engine(".rq_run_plain")(f$problem, f$start, f$control, analysis)
  # The sizes of the analysis, without its workspace and the processor times.
  sizes <- function(a) a[c("normal", "sizes", "super_count", "terms")]
  for (threads in 2:4) {
    control <- f$control
    control$threads <- threads
    expect_same_run(engine(".rq_run_plain")(f$problem, f$start, control, analysis), one,
                    sprintf("threads %d", threads))
    # The analysis on as many threads, and the fit on it.
    threaded <- engine(".rq_analyse")(f$problem, control)
    expect_identical(sizes(threaded), sizes(analysis), info = sprintf("threads %d", threads))
    expect_same_run(engine(".rq_run_plain")(f$problem, f$start, control, threaded), one,
                    sprintf("threads %d, analysed on them", threads))
  }
})

test_that("the ordering of a fit belongs to its analysis", {
  f <- prepared(designs$fixed_effects, 0.5)
  analysis <- engine(".rq_analyse")(f$problem, f$control)
  expect_named(analysis$timing, c("ordering", "partition"))
  run <- engine(".rq_run_plain")(f$problem, f$start, f$control, analysis)
  expect_identical(unname(run$timing[1:2]), unname(analysis$timing))
  expect_true(all(run$timing >= 0))
})

test_that("the fit entries are registered for .Call and check their arguments", {
  registered <- getDLLRegisteredRoutines("vatel")
  expect_setequal(names(registered$.Call),
                  c("vatel_fit_analyse", "vatel_fit_run", "vatel_fit_run_start",
                    "vatel_fit_least_squares", "vatel_fit_release",
                    "vatel_gram_factor", "vatel_order", "vatel_gram", "vatel_design_csr", "vatel_design_rows",
                    "vatel_column_max", "vatel_value_scan", "vatel_positive_scan",
                    "vatel_start_slacks", "vatel_column_sums", "vatel_scale_columns",
                    "vatel_residuals", "vatel_fit_values", "vatel_median_parts",
                    "vatel_select_rows", "vatel_band_sums",
                    "vatel_pre_band", "vatel_pre_reduce", "vatel_pre_check"))
  X <- Matrix::rsparsematrix(6, 3, density = 0.5)
  csr <- function(i = X@i, p = X@p, x = X@x, n = 6L, threads = 1L)
    .Call("vatel_design_csr", i, p, x, n, threads, PACKAGE = "vatel")
  expect_error(csr(n = 5.5), "n_rows")
  expect_error(csr(threads = 0L), "threads")
  expect_error(csr(threads = 2), "threads")
  expect_error(csr(i = replace(X@i, 1L, 6L)), "outside")
  expect_error(csr(p = rev(X@p)), "column pointer")
  expect_error(csr(x = X@x[-1L]), "x_x")
  expect_error(.Call("vatel_column_max", X@p, X@x[-1L], PACKAGE = "vatel"), "x_x")
  rows <- engine(".rq_design_csr")(X)
  gram <- function(i = X@i, x = X@x, t_col = rows$t_col, t_ptr = rows$t_ptr, scale = rep(1, 3),
                   threads = 1L)
    .Call("vatel_gram", i, X@p, x, rows$t_val, t_col, t_ptr, scale, threads, PACKAGE = "vatel")
  expect_error(gram(i = replace(X@i, 1L, 6L)), "outside")
  expect_error(gram(x = X@x[-1L]), "x_x")
  expect_error(gram(t_col = replace(rows$t_col, 1L, 4L)), "outside")
  expect_error(gram(t_ptr = rows$t_ptr[-1L]), "entries of X by columns|outside|row pointer")
  expect_error(gram(scale = 1), "scale")
  expect_error(gram(threads = 0L), "threads")
  scale_columns <- function(p = X@p, x = X@x, d = c(1, 2, 4), threads = 1L)
    .Call("vatel_scale_columns", p, x, d, threads, PACKAGE = "vatel")
  expect_identical(scale_columns(), X@x * rep.int(c(1, 2, 4), diff(X@p)))
  expect_error(scale_columns(p = rev(X@p)), "x_p")
  expect_error(scale_columns(p = as.double(X@p)), "x_p")
  expect_error(scale_columns(x = X@x[-1L]), "x_x")
  expect_error(scale_columns(d = c(1, 2)), "scale")
  expect_error(scale_columns(threads = 0L), "threads")
  expect_error(.Call("vatel_start_slacks", 1:3, 0.1, PACKAGE = "vatel"), "residuals")
  expect_error(.Call("vatel_start_slacks", c(1, 2), 1L, PACKAGE = "vatel"), "margin")
  expect_error(.Call("vatel_positive_scan", c(1, 2), PACKAGE = "vatel"), "list")
  expect_error(.Call("vatel_column_sums", X@i, X@p, X@x[-1L], 1L, PACKAGE = "vatel"), "x_x")
  expect_error(.Call("vatel_column_sums", X@i, X@p, X@x, 0L, PACKAGE = "vatel"), "threads")
  expect_error(.Call("vatel_select_rows", rows$t_val, rows$t_col, rows$t_ptr, 3L, c(1L, 7L),
                     PACKAGE = "vatel"), "outside")
  expect_error(.Call("vatel_select_rows", rows$t_val, rows$t_col, rows$t_ptr, 3L, c(1, 2),
                     PACKAGE = "vatel"), "rows")
  expect_error(.Call("vatel_band_sums", rows$t_val, rows$t_col, rows$t_ptr, 3L, 1:5,
                     PACKAGE = "vatel"), "side")
  expect_error(.Call("vatel_value_scan", 1:3, PACKAGE = "vatel"), "x_x")
  G <- Matrix::crossprod(Matrix::rsparsematrix(20, 5, density = 0.5))
  gram <- function(i = G@i, p = G@p, x = G@x, threads = 1L)
    .Call("vatel_gram_factor", i, p, x, 64L, 4L, threads, PACKAGE = "vatel")
  expect_identical(gram()$failed, "")
  expect_error(gram(p = as.double(G@p)), "g_p")
  expect_error(gram(p = replace(G@p, 1L, 1L)), "first column pointer")
  expect_error(gram(i = replace(G@i, 2L, 5L)), "outside")
  expect_error(gram(x = G@x[-1L]), "g_x")
  expect_error(gram(threads = -1L), "threads")
  f <- prepared(designs$fixed_effects, 0.5)
  a <- f$problem$a
  a_t <- f$problem$a_t
  n <- f$problem$n
  analyse <- function(..., threads = 1L)
    .Call("vatel_fit_analyse", ..., threads, PACKAGE = "vatel")
  expect_error(analyse(as.double(n), a$col, a$ptr, a_t$col, a_t$ptr, NULL, 64L), "n_obs")
  bad_col <- a$col
  bad_col[3] <- n + 1L
  expect_error(analyse(n, bad_col, a$ptr, a_t$col, a_t$ptr, NULL, 64L), "outside")
  bad_ptr <- a$ptr
  bad_ptr[2] <- bad_ptr[3] + 1L
  expect_error(analyse(n, a$col, bad_ptr, a_t$col, a_t$ptr, NULL, 64L), "decrease")
  expect_error(analyse(n, a$col, a$ptr, a_t$col, a_t$ptr, list(1L), 64L), "constraints")
  expect_error(analyse(n, a$col, a$ptr, a_t$col, a_t$ptr, NULL, 64L, threads = 0L), "threads")
  expect_error(analyse(n, a$col, a$ptr, a_t$col, a_t$ptr, NULL, 64L, threads = 2), "threads")

  analysis <- engine(".rq_analyse")(f$problem, f$control)
  s <- f$start
  run <- function(workspace, x = s$x, y = s$y, constraints = NULL, a_val = a$val)
    .Call("vatel_fit_run", workspace, a_t$val, a_t$col, a_t$ptr, a_val, a$col, a$ptr,
          s$b, x, s$s, y, s$z, s$w, constraints, 1e-8, 50L, 4L, 1L, PACKAGE = "vatel")
  expect_error(run(NULL), "workspace")
  expect_error(run(analysis$workspace, x = s$x[-1]), "x must be")
  expect_error(run(analysis$workspace, y = as.integer(s$y)), "y must be")
  expect_error(run(analysis$workspace, a_val = a$val[-1]), "A values")
  expect_error(run(analysis$workspace, constraints = list()), "constraints")
  # The start is not overwritten: the run returns fresh vectors.
  x_before <- s$x + 0
  out <- run(analysis$workspace)
  expect_identical(s$x, x_before)
  expect_identical(out$info, 0L)
  # A workspace of another design is refused.
  other <- prepared(designs$spline, 0.5)
  other_analysis <- engine(".rq_analyse")(other$problem, other$control)
  expect_error(run(other_analysis$workspace), "analysed design|outside|length")
})

test_that("the least-squares start comes from the library's factorization, once per design", {
  for (name in names(designs)) {
    f <- prepared(designs[[name]], 0.5)
    analysis <- engine(".rq_analyse")(f$problem, f$control)
    expect_null(analysis$shared$beta)
    start <- engine(".rq_start")(f$problem, 0.5, analysis, f$control)
    reference <- engine(".rq_least_squares")(f$problem$X, f$problem$y)
    expect_lt(max(abs(start$beta - reference)), 1e-10 * max(abs(reference)))
    # Kept for the next tau; the rest of the start follows tau.
    expect_identical(analysis$shared$beta, start$beta)
    other <- engine(".rq_start")(f$problem, 0.9, analysis, f$control)
    expect_identical(other$beta, start$beta)
    expect_identical(other$x, rep(1 - 0.9, f$problem$n))
    # The fit from it reaches the same objective in as many iterations as
    # the fit from the Matrix solution.
    run <- engine(".rq_run_plain")(f$problem, start, f$control, analysis)
    old <- engine(".rq_run_plain")(f$problem, engine(".rq_start")(f$problem, 0.5), f$control,
                                   analysis)
    expect_identical(run$iterations, old$iterations, info = name)
    loss <- function(r) {
      e <- f$problem$y - as.vector(f$problem$X %*% (-r$y))
      sum(e * (0.5 - (e < 0)))
    }
    expect_lt(abs(loss(run) - loss(old)), 1e-10 * loss(old))
  }
})

# A grid of tau computes the tau-free part of the start once: each start
# from the kept part must equal the start computed afresh, and a fit over
# several tau must equal the fits of each tau alone, to the last bit.
test_that("the start kept for a grid of tau is the start computed afresh", {
  start <- engine(".rq_start")
  for (name in names(designs)) {
    problem <- engine(".rq_problem")(designs[[name]]$X, designs[[name]]$y)
    cache <- new.env(parent = emptyenv())
    for (tau in c(0.25, 0.5, 0.9)) {
      expect_identical(start(problem, tau, cache = cache), start(problem, tau),
                       info = sprintf("%s, tau = %g", name, tau))
    }
    expect_false(is.null(cache$basis))
    grid <- rq_sparse(designs[[name]]$X, designs[[name]]$y, tau = c(0.25, 0.9))
    for (k in 1:2) {
      alone <- rq_sparse(designs[[name]]$X, designs[[name]]$y, tau = grid$tau[k])
      expect_identical(unname(grid$coefficients[, k]), unname(alone$coefficients), info = name)
      expect_identical(unname(grid$objective[k]), unname(alone$objective), info = name)
      expect_identical(unname(grid$iterations[k]), unname(alone$iterations), info = name)
    }
  }
})

# The fits take their least-squares start from the rank check's factor of
# the Gram matrix of the unit-norm working columns: it must solve the same
# normal equations as Matrix, and the fits from it must reach the same
# objective in no more iterations.
test_that("the least-squares start from the rank check's factor is the least-squares fit", {
  aliased_design <- designs$spline
  aliased_design$X <- cbind(aliased_design$X, aliased_design$X[, 2] + aliased_design$X[, 5])
  for (name in c(names(designs), "aliased")) {
    d <- if (name == "aliased") aliased_design else designs[[name]]
    design <- suppressWarnings(engine(".rq_working_design")(
      engine(".rq_design_matrix")(d$X), d$y, NULL, NULL))
    expect_false(is.null(design$gram), info = name)
    expect_identical(length(design$gram$unit), ncol(design$X), info = name)
    beta <- engine(".rq_gram_least_squares")(design$gram, design$X, design$y)
    reference <- engine(".rq_least_squares")(design$X, design$y)
    expect_lt(max(abs(beta - reference)), 1e-10 * max(abs(reference)))
    problem <- engine(".rq_problem")(design$X, design$y)
    control <- engine(".rq_control")(1e-8, 100L, 64L, 4L)
    analysis <- engine(".rq_analyse")(problem, control)
    for (tau in c(0.5, 0.9)) {
      run <- engine(".rq_run_plain")(problem, engine(".rq_start")(problem, tau, beta = beta),
                                     control, analysis)
      old <- engine(".rq_run_plain")(problem, engine(".rq_start")(problem, tau), control,
                                     analysis)
      what <- sprintf("%s, tau = %g", name, tau)
      expect_lte(run$iterations, old$iterations)
      loss <- function(r) {
        e <- problem$y - as.vector(problem$X %*% (-r$y))
        sum(e * (tau - (e < 0)))
      }
      expect_lt(abs(loss(run) - loss(old)), 1e-9 * loss(old))
    }
  }
  # Without a factor of the final columns (the scan stopped on its round
  # limit) there is no such start, and the fit takes Matrix's.
  X <- engine(".rq_design_matrix")(cbind(designs$spline$X, designs$spline$X[, 2:4] * 3))
  expect_null(engine(".rq_alias_scan")(X, max_rounds = 0L)$gram)
  expect_identical(engine(".rq_alias_scan")(X)$aliased, ncol(designs$spline$X) + 1:3)
})

# A run from that start that stops on a nearly singular normal matrix is
# run again from Matrix's start: the fit is then the one Matrix's start
# gives, to the last bit, with the phase times of both runs.  The stacked
# design of a total-variation fit at a large lambda (8 x 8 grid, lambda =
# 100) is such a fit: from the rank check's start it stops on tiny pivots
# at its last iteration, from Matrix's it converges.
test_that("a fit whose start from the rank check's factor meets tiny pivots takes Matrix's", {
  side <- 8L
  g <- seq(0, 1, length.out = side)
  index <- function(i, j) (j - 1L) * side + i
  cells <- expand.grid(i = seq_len(side - 1L), j = seq_len(side - 1L))
  tri <- rbind(cbind(index(cells$i, cells$j), index(cells$i + 1L, cells$j),
                     index(cells$i + 1L, cells$j + 1L)),
               cbind(index(cells$i, cells$j), index(cells$i + 1L, cells$j + 1L),
                     index(cells$i, cells$j + 1L)))
  vx <- rep(g, side)
  vy <- rep(g, each = side)
  set.seed(2)
  x1 <- rep(vx, 2)
  x2 <- rep(vy, 2)
  y <- 1 + x1 + 2 * pmax(x2 - 0.5, 0) + sin(5 * x1) * x2 + rnorm(length(x1), sd = 0.2)
  B <- engine(".tv_interpolation")(vx, vy, tri, x1, x2)$matrix
  P <- engine(".tv_penalty_on_observations")(vx, vy, tri)
  X <- rbind(B, 100 * P, -100 * P)
  response <- c(y, double(2L * nrow(P)))
  prep <- engine(".rq_prepare")(X, response, 0.5, NULL, NULL,
                                engine(".rq_control")(1e-8, 100L, 64L, 4L))
  from_gram <- engine(".rq_run_from")(prep, engine(".rq_prep_start")(prep, 0.5))
  from_matrix <- engine(".rq_run_from")(prep, engine(".rq_start")(prep$problem, 0.5))
  expect_identical(from_gram$info, 10L)
  expect_identical(from_matrix$info, 0L)
  run <- engine(".rq_run_tau")(prep, 0.5)
  expect_same_run(run, from_matrix, "fallback")
})

# The start's slacks and its positivity check are computed in one pass each
# in compiled code: the same doubles as pmax(-e, 0) + margin and
# pmax(e, 0) + margin, and the same verdict (naming the first bad part) as
# a check of every element.
test_that("the start's slacks and its check are those of the plain R formulas", {
  e <- c(-3.5, -1e-300, -0, 0, 1e-300, 2.25, 7, -7, 1e300, -1e300)
  for (margin in c(0.1, 1e-8, 3)) {
    slacks <- .Call("vatel_start_slacks", e, margin, PACKAGE = "vatel")
    expect_identical(slacks$z, pmax(-e, 0) + margin)
    expect_identical(slacks$w, pmax(e, 0) + margin)
  }
  check <- engine(".rq_check_start")
  expect_silent(check(x = c(1, 2), z = 0.5))
  expect_error(check(x = c(1, 2), z = c(0.5, 0)), "not strictly positive in z")
  expect_error(check(x = c(1, NaN), z = c(0.5, -1)), "not strictly positive in x")
  expect_error(check(x = 1, w = Inf), "not strictly positive in w")
  expect_error(check(x = 1, s = c(2, -0)), "not strictly positive in s")
})

# The fits' runs build the start into the iterate in compiled code and sum
# the duality gaps there: the same start, gap tolerance, run and gap as a
# run given the start that .rq_start makes in R, on one and on several
# threads.  Residuals spanning many orders of magnitude make the sums
# depend on the accumulator, which must be sum()'s.
test_that("a run from the start's tau-free part is the run from .rq_start's start", {
  for (name in names(designs)) {
    f <- prepared(designs[[name]], 0.5)
    analysis <- engine(".rq_analyse")(f$problem, f$control)
    basis <- engine(".rq_start_basis")(f$problem, NULL, NULL, NULL)
    wide <- basis
    wide$residuals <- basis$residuals * 10^((seq_along(basis$residuals) %% 33) - 16)
    for (b in list(ordinary = basis, wide = wide)) {
      for (tau in c(0.5, 0.1, 0.9)) {
        for (threads in c(1L, 3L)) {
          control <- f$control
          control$threads <- threads
          if (identical(b, wide)) control$max_iter <- 2L
          start <- engine(".rq_start_of_basis")(f$problem, b, tau)
          reference <- engine(".rq_run_plain")(f$problem, start, control, analysis)
          lean <- engine(".rq_run_plain_basis")(f$problem, b, tau, control, analysis)
          what <- sprintf("%s tau %g, %d threads%s", name, tau, threads,
                          if (identical(b, wide)) ", wide residuals" else "")
          expect_same_run(lean, reference, what)
          expect_identical(lean$gap_tol, reference$gap_tol, info = what)
          expect_identical(lean$workspace_bytes, reference$workspace_bytes, info = what)
        }
      }
    }
  }
  # A start that is not strictly positive is refused before any run.
  zero <- basis
  zero$residuals[] <- 0
  zero$margin <- 0
  expect_error(engine(".rq_run_plain_basis")(f$problem, zero, 0.5, f$control, analysis),
               "not strictly positive in z")
  expect_error(engine(".rq_run_plain_basis")(f$problem, basis, 1, f$control, analysis),
               "not strictly positive in x")
  expect_error(engine(".rq_run_plain_basis")(f$problem, basis[c("beta", "col_sums", "margin")],
                                             0.5, f$control, analysis), "residuals")
})
