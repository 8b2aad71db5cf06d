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
