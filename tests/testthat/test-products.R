# Sparse products called from R through .Fortran, checked against Matrix.

# C = A %*% B by amub_, with room for a dense result.
amub_product <- function(a, b) {
  capacity <- as.integer(max(1L, a$nrow * b$ncol))
  out <- .Fortran("amub_", a$nrow, b$ncol, 1L, a$val, a$col, a$ptr,
                  b$val, b$col, b$ptr,
                  c_val = double(capacity), c_col = integer(capacity),
                  c_ptr = integer(a$nrow + 1L), capacity,
                  marker = integer(b$ncol), info = 0L, PACKAGE = "vatel")
  list(info = out$info, marker = out$marker,
       csr = list(val = out$c_val, col = out$c_col, ptr = out$c_ptr,
                  nrow = a$nrow, ncol = b$ncol))
}

amux_product <- function(a, x) {
  .Fortran("amux_", a$nrow, as.double(x), y = double(a$nrow),
           a$val, a$col, a$ptr, PACKAGE = "vatel")$y
}

test_that("CSR arrays are 1-based and go back to the same matrix", {
  x <- Matrix::sparseMatrix(i = c(1, 1, 3, 3), j = c(1, 3, 1, 2),
                            x = c(1, 2, 3, 4), dims = c(3, 3))
  csr <- .csr_from_sparse(x)
  expect_identical(csr, list(val = c(1, 2, 3, 4), col = c(1L, 3L, 1L, 2L),
                             ptr = c(1L, 3L, 3L, 5L), nrow = 3L, ncol = 3L))
  expect_equal(.sparse_from_csr(csr), as(x, "CsparseMatrix"))

  # A symmetric matrix comes out with both triangles.
  s <- Matrix::forceSymmetric(Matrix::crossprod(x))
  expect_equal(as.matrix(.sparse_from_csr(.csr_from_sparse(s))), as.matrix(s))
  expect_identical(.csr_from_sparse(s)$ptr, c(1L, 4L, 6L, 8L))
})

test_that("amub_ and amux_ reproduce Matrix's products", {
  set.seed(11)
  a_m <- Matrix::rsparsematrix(40, 25, density = 0.15)
  b_m <- Matrix::rsparsematrix(25, 30, density = 0.2)
  a <- .csr_from_sparse(a_m)
  b <- .csr_from_sparse(b_m)

  ab <- amub_product(a, b)
  expect_identical(ab$info, 0L)
  expect_identical(ab$marker, integer(b$ncol))
  expect_equal(as.matrix(.sparse_from_csr(ab$csr)), as.matrix(a_m %*% b_m))

  # The normal-equations shape: A times its transpose held as its own CSR.
  at <- .csr_from_sparse(Matrix::t(a_m))
  aat <- amub_product(a, at)
  expect_identical(aat$info, 0L)
  expect_equal(as.matrix(.sparse_from_csr(aat$csr)),
               as.matrix(Matrix::tcrossprod(a_m)))

  x <- rnorm(a$ncol)
  expect_equal(amux_product(a, x), as.vector(a_m %*% x))
})

test_that("amub_ reports the row at which the capacity runs out", {
  x <- Matrix::sparseMatrix(i = c(1, 1, 3, 3), j = c(1, 3, 1, 2),
                            x = c(1, 2, 3, 4), dims = c(3, 3))
  a <- .csr_from_sparse(x)
  # x %*% x has rows (7, 8, 2), (), (3, 0, 6): 5 entries, the last two in row 3.
  short <- .Fortran("amub_", 3L, 3L, 1L, a$val, a$col, a$ptr,
                    a$val, a$col, a$ptr, double(4), integer(4), integer(4), 4L,
                    integer(3), info = 0L, PACKAGE = "vatel")
  expect_identical(short$info, 3L)
})
