# sparse_chol(): the Cholesky object over chlfct_ and blkslv_, checked
# against direct calls of the routines and against Matrix::Cholesky.

# Matrices of different shapes: a grid Laplacian with random fill, a
# diagonal, a dense block, a single entry, a pattern with isolated columns.
chol_cases <- function() {
  set.seed(11)
  dense <- crossprod(matrix(rnorm(36), 6)) + diag(6)
  isolated <- Matrix::bdiag(spd_matrix(4, 12), Matrix::Diagonal(3, c(2, 5, 7)))
  list(grid = spd_matrix(12, 1),
       diagonal = Matrix::Diagonal(5, c(1, 4, 9, 16, 25)),
       dense = dense,
       single = Matrix::Matrix(3, 1, 1),
       isolated = Matrix::forceSymmetric(isolated))
}

relative_error <- function(x, y) max(abs(x - y)) / max(abs(y))

test_that("the factor and the solution equal direct chlfct_ and blkslv_ calls bit for bit", {
  for (a in chol_cases()[c("grid", "isolated")]) {
    ch <- sparse_chol(a)
    direct <- chol_factor(a)
    expect_identical(direct$info, 0L)
    expect_identical(ch$perm, direct$perm)
    expect_identical(ch$inv_perm, direct$inv_perm)
    used <- seq_len(ch$super_count + 1L)
    expect_identical(ch$super_first[used], direct$super_first[used])
    nnz <- direct$fact_start[ch$n + 1L] - 1L
    expect_identical(ch$fact_start, direct$fact_start)
    expect_identical(ch$fact_values, direct$fact_values[seq_len(nnz)])
    set.seed(3)
    b <- rnorm(ch$n)
    expect_identical(solve(ch, b), chol_solve(direct, b))
  }
})

test_that("solutions and log-determinants agree with Matrix::Cholesky", {
  for (name in names(chol_cases())) {
    a <- as(as(Matrix::Matrix(chol_cases()[[name]], sparse = TRUE), "dMatrix"),
            "symmetricMatrix")
    ch <- sparse_chol(a)
    reference <- Matrix::Cholesky(a, LDL = FALSE)
    set.seed(4)
    b <- matrix(rnorm(3 * nrow(a)), ncol = 3)
    x <- solve(ch, b)
    expect_true(is.matrix(x))
    expect_lt(relative_error(x, as.matrix(Matrix::solve(reference, b))), 1e-12)
    expect_lt(relative_error(solve(ch, b[, 2]), as.vector(Matrix::solve(a, b[, 2]))),
              1e-12)
    logdet <- determinant(ch)
    expected <- Matrix::determinant(a, logarithm = TRUE)$modulus
    expect_true(attr(logdet$modulus, "logarithm"))
    expect_identical(logdet$sign, 1L)
    expect_lt(abs(as.numeric(logdet$modulus) - as.numeric(expected)),
              1e-12 * max(1, abs(as.numeric(expected))))
    plain <- determinant(ch, logarithm = FALSE)$modulus
    expect_equal(as.numeric(plain), exp(as.numeric(expected)), tolerance = 1e-12)
  }
})

test_that("the ordering is exposed and P A P' = L L'", {
  a <- spd_matrix(10, 7)
  ch <- sparse_chol(a)
  expect_identical(sort(ch$perm), seq_len(nrow(a)))
  expect_identical(ch$inv_perm[ch$perm], seq_len(nrow(a)))
  l <- factor_matrix(ch)
  expect_equal(as.matrix(Matrix::tcrossprod(l)), as.matrix(a[ch$perm, ch$perm]),
               tolerance = 1e-12, ignore_attr = TRUE)
})

test_that("every accepted input form gives the same factor", {
  a <- spd_matrix(6, 8)
  ch <- sparse_chol(a)
  general <- as(a, "generalMatrix")
  forms <- list(general = general, dense = as.matrix(a),
                dense_matrix = Matrix::Matrix(as.matrix(a), sparse = FALSE),
                lower = Matrix::forceSymmetric(a, uplo = "L"),
                triplet = as(general, "TsparseMatrix"))
  for (form in forms) {
    expect_identical(sparse_chol(form)$fact_values, ch$fact_values)
  }
  for (unroll in c(1L, 2L, 8L)) {
    expect_identical(sparse_chol(a, unroll = unroll)$fact_values, ch$fact_values)
  }
})

test_that("update() refactors a matrix of the same pattern like a fresh factorization", {
  a <- spd_matrix(12, 4)
  ch <- sparse_chol(a)
  set.seed(5)
  b <- rnorm(nrow(a))
  for (seed in 1:3) {
    a_next <- reweighted(a, seed)
    later <- update(ch, a_next)
    fresh <- sparse_chol(a_next)
    expect_identical(later$perm, ch$perm)
    expect_identical(later$fact_values, fresh$fact_values)
    expect_identical(solve(later, b), solve(fresh, b))
    expect_identical(later$timing[1:2], ch$timing[1:2])
    ch <- later
  }
})

test_that("update() takes a sub-pattern and refuses entries outside the pattern", {
  a <- spd_matrix(5, 9)
  ch <- sparse_chol(a)
  diagonal <- Matrix::Diagonal(nrow(a), Matrix::diag(a))
  sub <- update(ch, diagonal)
  expect_identical(sub$perm, ch$perm)
  expect_equal(solve(sub, rep(1, nrow(a))), 1 / Matrix::diag(a), tolerance = 1e-14)
  path <- sparse_chol(Matrix::Diagonal(nrow(a), 2))
  expect_error(update(path, a), "outside the pattern")
  expect_error(update(ch, Matrix::Diagonal(3)), "order 3 .* order 25")
})

test_that("solve() works with Matrix loaded, for vectors, matrices and Matrix objects", {
  a <- spd_matrix(5, 10)
  names <- paste0("v", seq_len(nrow(a)))
  dimnames(a) <- list(names, names)
  ch <- sparse_chol(a)
  set.seed(6)
  b <- matrix(rnorm(2 * nrow(a)), ncol = 2, dimnames = list(NULL, c("first", "second")))
  x <- solve(ch, b)
  expect_identical(dimnames(x), list(names, c("first", "second")))
  expect_identical(Matrix::solve(ch, b), x)
  expect_identical(solve(ch, Matrix::Matrix(b)), x)
  expect_identical(names(solve(ch, b[, 1])), names)
  expect_identical(unname(solve(ch, b[, 1])), unname(x[, 1]))
  expect_equal(unname(solve(ch)), unname(as.matrix(solve(a))), tolerance = 1e-12)
  expect_error(solve(ch, 1:3), "'b' has 3 rows")
  expect_error(solve(ch, c(rep(1, 24), NA)), "'b' contains NA")
  expect_error(solve(ch, letters[seq_len(25)]), "'b' must be a numeric")
})

test_that("asymmetry at rounding level is accepted and the lower triangle factored", {
  a <- spd_matrix(5, 12)
  lower <- as(a, "generalMatrix")
  b <- seq_len(nrow(a)) / 7
  exact <- sparse_chol(a)
  for (gap in c(1e-15, -1e-14)) {
    nudged <- lower
    nudged[1, 2] <- nudged[1, 2] + gap
    expect_true(Matrix::isSymmetric(nudged))
    for (form in list(nudged, as.matrix(nudged))) {
      ch <- sparse_chol(form)
      # the upper triangle is ignored: the factor of the lower one, bit for bit
      expect_identical(ch$fact_values, exact$fact_values)
      expect_identical(solve(ch, b), solve(exact, b))
    }
  }
  # a nudge in the lower triangle is the one that counts
  below <- lower
  below[2, 1] <- below[2, 1] + 1e-14
  expect_identical(sparse_chol(below)$fact_values,
                   sparse_chol(Matrix::forceSymmetric(below, "L"))$fact_values)
  expect_false(identical(sparse_chol(below)$fact_values, exact$fact_values))
  # what isSymmetric() refuses is still refused
  far <- lower
  far[1, 2] <- far[1, 2] + 1e-6
  expect_false(Matrix::isSymmetric(far))
  expect_error(sparse_chol(far), "'A' is not symmetric")
})

test_that("print() shows the library's factorization statistics", {
  a <- spd_matrix(6, 13)
  ch <- sparse_chol(a)
  out <- capture.output(print(ch))
  expect_match(out[1], "order 36")
  expect_identical(out[2], sprintf("%d nonzeros in L, %d supernodes, log-determinant %s",
                                   length(ch$fact_values), ch$super_count,
                                   format(as.vector(determinant(ch)$modulus), digits = 7L)))
  report <- capture.output(invisible(.Fortran(
    "lstats_", ch$super_count, ch$super_first, ch$sub_start, ch$sub_index,
    ch$fact_start, ch$tmp_size, 6L, PACKAGE = "vatel")))
  expect_identical(utils::tail(out, 9L), report)
  value <- function(label) as.numeric(sub(".*= *", "", grep(label, out, value = TRUE)))
  expect_identical(value("NUMBER OF SUPERNODES"), as.numeric(ch$super_count))
  expect_identical(value("NONZEROS IN L"), as.numeric(length(ch$fact_values)))
  expect_identical(value("SUBSCRIPTS IN L"), as.numeric(length(ch$sub_index)))
})

test_that("inputs that are not symmetric positive definite are refused by name", {
  a <- spd_matrix(8, 14)
  bad <- as.matrix(a)
  bad[37, ] <- 0
  bad[, 37] <- 0
  bad[37, 37] <- -2
  expect_error(sparse_chol(bad), "not positive definite: .* column 37\\b")
  zero <- as.matrix(a)
  zero[5, ] <- 0
  zero[, 5] <- 0
  expect_error(sparse_chol(zero), "column 5\\b")
  expect_error(sparse_chol(Matrix::Diagonal(4, c(1, 1, -1, -1))),
               "column [34] \\(2 pivots fail in all\\)")
  ch <- sparse_chol(a)
  expect_error(update(ch, a - Matrix::Diagonal(nrow(a), 20)), "'A' is not positive definite")

  unsymmetric <- as.matrix(a)
  unsymmetric[1, 2] <- unsymmetric[1, 2] + 1
  cases <- list(
    list(unsymmetric, "'A' is not symmetric"),
    list(matrix(1, 2, 3), "'A' must be square, not 2 x 3"),
    list(matrix(0, 0, 0), "'A' has no rows"),
    list(matrix(c(1, NA, NA, 1), 2), "'A' contains NA"),
    list(matrix("a", 2, 2), "'A' must be a symmetric numeric matrix"),
    list(data.frame(a = 1), "'A' must be a symmetric numeric matrix"))
  for (case in cases) expect_error(sparse_chol(case[[1]]), case[[2]])
  expect_error(sparse_chol(a, unroll = 3), "'unroll' must be 1, 2, 4 or 8")
  expect_error(sparse_chol(a, cache_kb = 1.5), "'cache_kb' must be a whole number")
})

test_that("the ordering with room for its sets is ordmmd_'s ordering on every pattern", {
  set.seed(5)
  spline <- function(n, basis) {
    x <- cbind(1, splines::splineDesign(seq(0, 1, length.out = basis + 4), runif(n), 4,
                                        outer.ok = TRUE, sparse = TRUE),
               splines::splineDesign(seq(0, 1, length.out = basis + 4), runif(n), 4,
                                     outer.ok = TRUE, sparse = TRUE))
    Matrix::forceSymmetric(Matrix::crossprod(x))
  }
  arrow <- Matrix::Diagonal(40, 4)
  arrow[1, ] <- 1
  arrow[, 1] <- 1
  cases <- c(chol_cases(), list(spline = spline(3000, 60), arrow = Matrix::forceSymmetric(arrow),
                                random = Matrix::forceSymmetric(
                                  Matrix::rsparsematrix(300, 300, 0.03) + Matrix::Diagonal(300))))
  for (name in names(cases)) {
    csr <- .chol_csr(cases[[name]], "A")
    adj <- .chol_adjacency(csr)
    n <- csr$nrow
    index <- if (adj$adj_len > 0L) adj$adj_index else 0L
    direct <- .Fortran("ordmmd_", n, adj$adj_start, index, inv_perm = integer(n),
                       perm = integer(n), 4L * n, integer(4L * n), 0L, info = 0L,
                       PACKAGE = "vatel")
    ord <- .Call("vatel_order", adj$adj_start, as.integer(index), PACKAGE = "vatel")
    expect_identical(ord$status, 0L, info = name)
    expect_identical(ord$perm, direct$perm, info = name)
    expect_identical(ord$inv_perm, direct$inv_perm, info = name)
  }
  expect_error(.Call("vatel_order", c(1L, 3L), 1L, PACKAGE = "vatel"), "integer vector of length")
  expect_error(.Call("vatel_order", c(1L, 2L, 3L), c(2L, 5L), PACKAGE = "vatel"), "outside 1\\.\\.2")
})
