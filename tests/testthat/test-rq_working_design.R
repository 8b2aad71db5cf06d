# Duplicate columns of a design, against a direct pairwise comparison.

test_that("duplicate columns are those equal to an earlier column", {
  duplicates <- vatel:::.rq_duplicate_columns
  pairwise <- function(X) {
    M <- as.matrix(X)
    which(vapply(seq_len(ncol(M)), function(j)
      j > 1L && any(vapply(seq_len(j - 1L), function(k) identical(M[, j], M[, k]), NA)), NA))
  }
  set.seed(11)
  for (case in 1:30) {
    n <- sample(5:40, 1L)
    base <- Matrix::rsparsematrix(n, sample(1:8, 1L), density = 0.3,
                                  rand.x = function(k) sample(c(-1, 1, 2, 0.5), k, TRUE))
    # Copies of random columns, and columns of equal sums but other entries.
    copies <- base[, sample(ncol(base), sample(0:6, 1L), TRUE), drop = FALSE]
    shifted <- base[c(n, seq_len(n - 1L)), , drop = FALSE]
    X <- as(cbind(base, copies, shifted)[, sample(2L * ncol(base) + ncol(copies))],
            "CsparseMatrix")
    X <- Matrix::drop0(X)
    expect_identical(duplicates(X), pairwise(X), info = sprintf("case %d", case))
  }
})

# The rank check reads the Gram matrix straight from crossprod()'s slots in
# compiled code; the factor must be the one that sparse_chol()'s checked CSR
# path gives (the general form of the same G goes that way), tiny pivots
# included, and so must the aliased columns it finds.
test_that("the rank check's Gram factor is the checked path's, bit for bit", {
  gram_factor <- vatel:::.rq_gram_factor
  set.seed(12)
  base <- Matrix::rsparsematrix(60, 7, density = 0.3)
  designs <- list(
    full_rank = cbind(1, base),
    sum_of_columns = cbind(1, base, base[, 2] + base[, 5]),
    constant_in_span = cbind(base[, 1:3], 1, base[, 4:7], 1 - base[, 1] * 0),
    several = cbind(base, base[, 1] - base[, 3], 2 * base[, 6] + base[, 7], base[, 2]))
  for (name in names(designs)) {
    X <- Matrix::drop0(as(designs[[name]], "CsparseMatrix"))
    unit <- 1 / sqrt(Matrix::colSums(X^2))
    G <- Matrix::crossprod(X %*% Matrix::Diagonal(x = unit))
    expect_s4_class(G, "dsCMatrix")
    checked <- gram_factor(as(G, "generalMatrix"))
    # The compiled path reads either stored triangle.
    lower <- as(Matrix::forceSymmetric(as(G, "generalMatrix"), uplo = "L"), "CsparseMatrix")
    expect_s4_class(lower, "dsCMatrix")
    for (fast in list(upper = gram_factor(G), lower = gram_factor(lower))) {
      # Everything but the phase times of the ordering and partition.
      fields <- setdiff(names(checked), "timing")
      expect_identical(names(fast), names(checked), info = name)
      expect_identical(fast[fields], checked[fields], info = name)
    }
  }
  aliased <- function(X) vatel:::.rq_aliased_columns(Matrix::drop0(as(X, "CsparseMatrix")))
  expect_identical(aliased(designs$full_rank), integer())
  expect_identical(aliased(designs$sum_of_columns), 9L)
  expect_identical(aliased(designs$several), c(8L, 9L, 10L))
})

# A of the problem (the CSR rows of X') is taken from X's slots: the same
# arrays as the transpose converted to CSR, also with empty rows and columns.
test_that("the CSR arrays of X' from X's slots equal those of the transpose", {
  set.seed(13)
  cases <- list(
    random = Matrix::rsparsematrix(30, 6, density = 0.2),
    empty_rows = Matrix::sparseMatrix(i = c(1, 4, 4), j = c(1, 2, 3), x = c(1, -2, 3),
                                      dims = c(6, 4)),
    empty_column = Matrix::sparseMatrix(i = c(2, 3), j = c(1, 3), x = c(0.5, 7),
                                        dims = c(3, 3)),
    dense_column = cbind(1, Matrix::rsparsematrix(10, 2, density = 0.5)),
    # Rows transposed in a dozen blocks, with empty rows among them.
    many_blocks = Matrix::rsparsematrix(40000, 50, density = 0.2),
    sparse_blocks = rbind(Matrix::rsparsematrix(30000, 400, density = 0.01),
                          Matrix::Matrix(0, 5000, 400, sparse = TRUE)))
  for (name in names(cases)) {
    X <- as(as(cases[[name]], "generalMatrix"), "CsparseMatrix")
    expect_identical(vatel:::.csr_of_transpose(X), vatel:::.csr_from_sparse(Matrix::t(X)),
                     info = name)
    # The problem's A and A' from the compiled counting transpose.
    problem <- vatel:::.rq_problem(X, rep(1, nrow(X)))
    expect_identical(problem$a, vatel:::.csr_from_sparse(Matrix::t(X)), info = name)
    expect_identical(problem$a_t, vatel:::.csr_from_sparse(X), info = name)
    expect_identical(vatel:::.rq_design_csr(X, 3L), vatel:::.rq_design_csr(X), info = name)
  }
})

# The column scaling and the column maxima work on the slots of X; they
# must give what Matrix gives (X %*% Diagonal(d)) and what the entries say.
test_that("columns are scaled and measured as Matrix and the entries give them", {
  set.seed(14)
  cases <- list(
    random = Matrix::rsparsematrix(40, 7, density = 0.3),
    named = {
      X <- Matrix::rsparsematrix(12, 3, density = 0.5)
      dimnames(X) <- list(letters[1:12], c("a", "b", "c"))
      X
    },
    empty_column = Matrix::sparseMatrix(i = c(2, 3), j = c(1, 3), x = c(-0.5, 7),
                                        dims = c(3, 3)))
  for (name in names(cases)) {
    X <- as(as(cases[[name]], "generalMatrix"), "CsparseMatrix")
    for (d in list(2^sample(-3:3, ncol(X), TRUE), runif(ncol(X)) + 0.1, rep(1, ncol(X)))) {
      expect_identical(vatel:::.rq_scale_columns(X, d), X %*% Matrix::Diagonal(x = d),
                       info = name)
    }
    dense <- as.matrix(X)
    expect_identical(vatel:::.rq_column_max(X), unname(apply(abs(dense), 2L, max)), info = name)
  }
})

# The rank check's Gram matrix is summed in compiled code in the order of
# Matrix::crossprod(): the same dsCMatrix to the last bit, on random
# patterns (also with cancelling entries, which leave stored zeros; both
# ways of summing, by rows into a packed triangle and by columns, occur)
# and on spline, fixed-effects and wide designs.
test_that("the Gram matrix of a design is crossprod()'s, bit for bit", {
  set.seed(15)
  for (case in 1:60) {
    values <- if (case %% 2L == 0L) stats::rnorm else
      function(k) sample(c(-1, 1, 0.5, 3), k, TRUE)
    X <- Matrix::rsparsematrix(sample(3:80, 1L), sample(1:25, 1L),
                               density = stats::runif(1L, 0.05, 0.7), rand.x = values)
    X <- Matrix::drop0(X)
    what <- sprintf("case %d", case)
    expect_identical(vatel:::.rq_gram(X), Matrix::crossprod(X), info = what)
    # With a column scale: crossprod() of the scaled columns.  The Gram
    # matrix of some columns is that of all restricted to them.
    unit <- 1 / sqrt(Matrix::colSums(X^2))
    scaled <- Matrix::crossprod(vatel:::.rq_scale_columns(X, unit))
    G <- vatel:::.rq_gram(X, scale = unit)
    slots <- function(G) list(G@i, G@p, G@x, G@Dim, G@uplo, class(G))
    expect_identical(slots(G), slots(scaled), info = what)
    keep <- sort(sample(ncol(X), max(1L, ncol(X) %/% 2L)))
    sub <- Matrix::crossprod(vatel:::.rq_scale_columns(X[, keep, drop = FALSE], unit[keep]))
    expect_identical(slots(G[keep, keep, drop = FALSE]), slots(sub), info = what)
  }
  spline <- splines::splineDesign(c(rep(0, 3), seq(0, 1, length.out = 10), rep(1, 3)),
                                  stats::runif(300), ord = 4, sparse = TRUE)
  groups <- Matrix::sparseMatrix(i = 1:300, j = sample.int(20, 300, TRUE), x = 1,
                                 dims = c(300, 21))
  named <- cbind(a = 1, b = stats::rnorm(300))
  # Many columns next to the rows: summed column by column rather than in
  # a packed triangle row by row.
  wide <- Matrix::rsparsematrix(30, 60, density = 0.2)
  # A packed triangle of several MB, summed by ranges of columns in one
  # pass over the rows each, also on one thread.
  n_long <- 130000L
  long <- Matrix::sparseMatrix(i = rep(seq_len(n_long), 3L),
                               j = c(rep(1L, n_long), sample.int(999L, 2L * n_long, TRUE) + 1L),
                               x = stats::rnorm(3L * n_long), dims = c(n_long, 1000L))
  for (X in list(spline, groups, named, wide, long)) {
    X <- as(as(as(X, "dMatrix"), "generalMatrix"), "CsparseMatrix")
    expect_identical(vatel:::.rq_gram(X), Matrix::crossprod(X))
  }
})

# The column sums of one compiled pass are Matrix's: colSums(X) and
# colSums(X^2) to the last bit (both sum each column from zero in order),
# which keeps the rank check's unit scaling exactly as it was.
test_that("the column sums of one pass are those of Matrix::colSums", {
  set.seed(16)
  for (X in list(Matrix::rsparsematrix(3000, 12, density = 0.3),
                 Matrix::sparseMatrix(i = c(1, 5), j = c(1, 3), x = c(-2, 1e-200), dims = c(6, 4)))) {
    sums <- vatel:::.rq_column_sums(X)
    expect_identical(sums$plain, Matrix::colSums(X))
    expect_identical(sums$squares, Matrix::colSums(X^2))
    # The fingerprint: each entry weighted by sin(1.1 + 0.7 i) + 2 of its
    # 0-based row i, summed in the column's order.
    weight <- sin(1.1 + 0.7 * (seq_len(nrow(X)) - 1)) + 2
    expect_identical(sums$weighted, Matrix::colSums(X * weight))
  }
})

# The compiled passes that run on threads (the rows of A', the Gram matrix
# by ranges of columns, the numeric factorization of the rank check) give
# the same arrays for every thread count, on designs where each way of
# summing the Gram matrix occurs and the factorization has one dense
# supernode or many.
test_that("the passes of the fit preparation are the same on every thread count", {
  set.seed(17)
  spline <- splines::splineDesign(c(rep(0, 3), seq(0, 1, length.out = 60), rep(1, 3)),
                                  stats::runif(3000), ord = 4, sparse = TRUE)
  designs <- list(
    dense_gram = cbind(1, spline, spline[sample(3000), ]),
    wide = Matrix::rsparsematrix(200, 400, density = 0.02),
    groups = Matrix::sparseMatrix(i = c(1:5000, 1:5000), j = c(rep(1, 5000), sample.int(300, 5000, TRUE) + 1),
                                  x = c(stats::rnorm(5000), rep(1, 5000)), dims = c(5000, 301)),
    empty_rows = Matrix::sparseMatrix(i = c(1, 4, 4, 9), j = c(1, 2, 3, 1), x = c(1, -2, 3, 5),
                                      dims = c(12, 4)))
  for (name in names(designs)) {
    X <- Matrix::drop0(as(as(as(designs[[name]], "dMatrix"), "generalMatrix"),
                          "CsparseMatrix"))
    csr <- vatel:::.rq_design_csr(X)
    unit <- 1 / sqrt(pmax(Matrix::colSums(X^2), 1))
    G <- vatel:::.rq_gram(X, csr, unit)
    factor <- vatel:::.rq_gram_factor(G)
    fields <- setdiff(names(factor), "timing")
    sums <- vatel:::.rq_column_sums(X)
    scaled <- vatel:::.rq_scale_columns(X, unit)
    for (threads in c(2L, 3L, 8L)) {
      what <- sprintf("%s, %d threads", name, threads)
      expect_identical(vatel:::.rq_design_csr(X, threads), csr, info = what)
      expect_identical(vatel:::.rq_column_sums(X, threads), sums, info = what)
      expect_identical(vatel:::.rq_scale_columns(X, unit, threads), scaled, info = what)
      expect_identical(vatel:::.rq_gram(X, csr, unit, threads), G, info = what)
      threaded <- vatel:::.rq_gram_factor(G, threads = threads)
      expect_identical(threaded[fields], factor[fields], info = what)
    }
  }
  # A rank-deficient Gram matrix: the tiny pivots are met alike.
  X <- as(cbind(1, spline, spline %*% rep(1, ncol(spline))), "CsparseMatrix")
  G <- vatel:::.rq_gram(X, scale = 1 / sqrt(Matrix::colSums(X^2)))
  factor <- vatel:::.rq_gram_factor(G)
  expect_true(any(factor$diag^2 <= 1e-12))
  expect_identical(vatel:::.rq_gram_factor(G, threads = 4L)[fields], factor[fields])
})

# The residuals of the start, of the objective check and of the
# preprocessing passes come from X by rows in compiled code: the doubles of
# y - X %*% beta that Matrix gives, on every thread count; and the column
# sums that the rank check kept are Matrix's.
test_that("residuals from the rows of X are Matrix's, on every thread count", {
  set.seed(18)
  spline <- splines::splineDesign(c(rep(0, 3), seq(0, 1, length.out = 30), rep(1, 3)),
                                  stats::runif(40000), ord = 4, sparse = TRUE)
  designs <- list(
    spline = cbind(1, spline),
    random = Matrix::rsparsematrix(500, 40, density = 0.1),
    empty_rows = Matrix::sparseMatrix(i = c(1, 4, 4, 9), j = c(1, 2, 3, 1), x = c(1, -2, 3, 5),
                                      dims = c(12, 4)))
  for (name in names(designs)) {
    X <- as(as(as(designs[[name]], "dMatrix"), "generalMatrix"), "CsparseMatrix")
    y <- stats::rnorm(nrow(X))
    beta <- stats::rnorm(ncol(X)) * 10^stats::runif(ncol(X), -3, 3)
    problem <- vatel:::.rq_problem(X, y)
    expected <- y - as.vector(X %*% beta)
    for (threads in c(1L, 3L, 8L))
      expect_identical(vatel:::.rq_residuals(problem, beta, threads), expected,
                       info = sprintf("%s, %d threads", name, threads))
  }
  expect_error(.Call("vatel_residuals", problem$a_t$val, problem$a_t$col, problem$a_t$ptr,
                     beta[-(1:2)], y, 1L, PACKAGE = "vatel"), "outside")
  expect_error(.Call("vatel_residuals", problem$a_t$val, problem$a_t$col, problem$a_t$ptr,
                     beta, y[-1L], 1L, PACKAGE = "vatel"), "y")
  expect_error(.Call("vatel_residuals", problem$a_t$val, problem$a_t$col, problem$a_t$ptr,
                     beta, y, 0L, PACKAGE = "vatel"), "threads")
  # The prepared problem carries the rank check's column sums.
  X <- as(cbind(1, spline, spline[, 3] + spline[, 5]), "CsparseMatrix")
  prep <- vatel:::.rq_prepare(X, stats::rnorm(nrow(X)), 0.5, NULL, NULL,
                              vatel:::.rq_control(1e-8, 100L, 64L, 4L, 2L, FALSE))
  expect_length(prep$design$aliased, 1L)
  expect_identical(prep$problem$col_sums, Matrix::colSums(prep$problem$X))
})

# The response scale picks the middle values of the nonzero |y| in compiled
# code and averages an even count's two as median() does: the scale of
# median(abs(y[y != 0])), on odd and even counts, ties, zeros, signs and a
# wide range of magnitudes; 1 when y is all zero.
test_that("the response scale is that of the median of the nonzero |y|", {
  set.seed(29)
  cases <- list(odd = stats::rnorm(1001), even = stats::rnorm(1000),
                ties = c(rep(3, 6), rep(-3, 5), 1, 8), zeros = c(0, 0, 5, -0, 7, 0, 1, 2),
                one = c(0, -6), wide = stats::rnorm(4000) * 10^stats::runif(4000, -200, 200),
                near_boundary = c(-sqrt(2), sqrt(2) * (1 + 2^-52), 0, 1.4142135623730951),
                none = double(5))
  for (name in names(cases)) {
    y <- cases[[name]]
    nonzero <- abs(y[y != 0])
    expected <- vatel:::.rq_power_of_two(if (length(nonzero) > 0L) stats::median(nonzero) else 1)
    expect_identical(vatel:::.rq_response_scale(y), expected, info = name)
    middle <- .Call("vatel_median_parts", y, PACKAGE = "vatel")
    if (length(nonzero) > 0L)
      expect_identical(switch(length(middle), middle, mean(middle)), stats::median(nonzero),
                       info = name)
  }
  expect_error(.Call("vatel_median_parts", c(1, NA), PACKAGE = "vatel"), "finite")
  expect_error(.Call("vatel_median_parts", 1:3, PACKAGE = "vatel"), "double")
})

# X by rows alone (what the working design and a preprocessing fit keep)
# is the A' of vatel_design_csr, on every thread count; its entry checks
# its arguments like vatel_design_csr.
test_that("X by rows alone is the A' of the whole transpose, and its entry checks its input", {
  set.seed(23)
  X <- Matrix::rsparsematrix(700, 9, density = 0.2)
  X[, 4] <- 0
  X <- Matrix::drop0(X)
  whole <- vatel:::.rq_design_csr(X)
  for (threads in c(1L, 2L, 5L))
    expect_identical(vatel:::.rq_design_rows(X, threads), whole[c("t_val", "t_col", "t_ptr")])
  # The problem of the rows alone, with A added, is the whole problem.
  y <- rnorm(700)
  expect_identical(vatel:::.rq_with_columns(vatel:::.rq_problem_of_rows(X, y)),
                   vatel:::.rq_problem(X, y))
  expect_null(vatel:::.rq_problem_of_rows(X, y)[["a"]])
  rows <- function(i = X@i, p = X@p, x = X@x, n = 700L, threads = 1L)
    .Call("vatel_design_rows", i, p, x, n, threads, PACKAGE = "vatel")
  expect_error(rows(n = 700), "n_rows")
  expect_error(rows(n = NA_integer_), "n_rows")
  expect_error(rows(n = -1L), "n_rows")
  expect_error(rows(threads = 0L), "threads")
  expect_error(rows(i = replace(X@i, 3L, 700L)), "outside")
  expect_error(rows(i = replace(X@i, 3L, NA_integer_)), "outside")
  expect_error(rows(i = as.double(X@i)), "x_i")
  expect_error(rows(p = replace(X@p, 5L, X@p[4L] - 1L)), "column pointer")
  expect_error(rows(p = X@p + 1L), "first column pointer")
  expect_error(rows(x = X@x[-1L]), "x_x")
  expect_error(rows(x = as.integer(X@x)), "x_x")
})
