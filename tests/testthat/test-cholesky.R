# The sparse Cholesky driver called from R: extract_ gives the off-diagonal
# pattern, chlfct_ orders and factors, blkslv_ solves in the permuted order;
# the results are checked against the Matrix package.

test_that("chlfct_ and blkslv_ solve like Matrix's solve()", {
  a <- spd_matrix(12, 1)
  f <- chol_factor(a)
  expect_identical(f$info, 0L)
  expect_identical(f$adj_pattern, adjacency(.csr_from_sparse(a))$pattern)
  expect_identical(sort(f$perm), seq_len(nrow(a)))
  expect_identical(f$inv_perm[f$perm], seq_len(nrow(a)))

  # The Cholesky factor of P A P' is unique: it is Matrix's one.
  p <- f$perm
  l <- factor_matrix(f)
  expect_equal(as.matrix(l), as.matrix(Matrix::t(chol(a[p, p]))),
               tolerance = 1e-12)

  set.seed(2)
  b <- rnorm(nrow(a))
  expect_equal(chol_solve(f, b), as.vector(Matrix::solve(a, b)),
               tolerance = 1e-12)
})

test_that("every unroll level gives the same factor", {
  a <- spd_matrix(10, 3)
  by_one <- chol_factor(a, unroll = 1L)
  expect_identical(by_one$info, 0L)
  for (unroll in c(2L, 4L, 8L)) {
    f <- chol_factor(a, unroll = unroll)
    expect_identical(f$info, 0L)
    expect_identical(f$fact_values, by_one$fact_values)
  }
})

test_that("later calls reuse the ordering and match a fresh factorization", {
  a <- spd_matrix(12, 4)
  first <- chol_factor(a)
  expect_identical(first$info, 0L)
  kept <- first[c("inv_perm", "perm", "col_count", "super_count",
                  "col_super", "super_first", "timing")]
  set.seed(5)
  for (call_number in 2:4) {
    a_next <- reweighted(a, call_number)
    later <- chol_factor(a_next, call_number = call_number, kept = kept)
    expect_identical(later$info, 0L)
    expect_identical(later$timing[1:2], kept$timing[1:2])
    expect_true(all(later$timing[3:6] >= kept$timing[3:6]))
    fresh <- chol_factor(a_next)
    expect_identical(later$perm, fresh$perm)
    expect_identical(later$fact_values, fresh$fact_values)
    b <- rnorm(nrow(a))
    expect_equal(chol_solve(later, b), as.vector(Matrix::solve(a_next, b)),
                 tolerance = 1e-12)
    kept$timing <- later$timing
  }
})

test_that("chlfct_ reports short capacities and unsupported unroll levels", {
  a <- spd_matrix(8, 6)
  f <- chol_factor(a)
  nnz <- f$fact_start[nrow(a) + 1L] - 1L
  expect_identical(chol_factor(a, capacity = nnz - 1L)$info, 5L)
  expect_identical(chol_factor(a, unroll = 3L)$info, 16L)
})
