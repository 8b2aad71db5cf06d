# Sparse Cholesky factorization of a symmetric positive definite matrix by
# the library's supernodal driver (chlfct_) and block solve (blkslv_).
#
# A "vatel_chol" object is a list holding the driver's storage as 1-based
# integer and double vectors, exactly as chlfct_ wrote them:
#   n                       order of the matrix; dimnames its names
#   perm, inv_perm          the ordering, new-to-old and old-to-new:
#                           P A P' = L L' with (P A P')[k, l] = A[perm[k], perm[l]]
#   col_count, super_count, col_super, super_first
#                           the supernode partition of the ordered pattern
#   sub_start, sub_index    the row subscripts of each supernode
#   fact_start, fact_values column k of L is fact_values[fact_start[k]:
#                           (fact_start[k + 1] - 1)], its diagonal first
#   split_sizes, tmp_size   the cache blocks and the update buffer size
#   adj_len, adj_pattern    the off-diagonal pattern (both triangles) that
#                           the ordering was computed for
#   pattern_ptr, pattern_col the stored pattern of A by rows (both triangles),
#                           against which update() checks a new matrix
#   cache_kb, unroll        the controls of the numeric factorization
#   timing                  the driver's seven phase times (seconds)
#
# The ordering, partition, symbolic factorization and work-storage sizes are
# computed once, with the same phase routines and the same work sizes that
# the driver's first call uses; every factorization (the first one included)
# is then the driver's later-call path, which reuses them.  A refactorization
# of a matrix of the same pattern therefore gives bit for bit the factor of a
# fresh one.

# ---------------------------------------------------------------------------
# Input

.chol_fail <- function(fmt, ...) stop(sprintf(fmt, ...), call. = FALSE)

# `A` as a symmetric dMatrix, checked: square, finite, symmetric to the
# tolerance of isSymmetric() (rounding-level differences between the
# triangles are accepted; the lower triangle is the one factored).  `arg`
# names the argument in messages.
.chol_symmetric <- function(A, arg) {
  if (!(is(A, "Matrix") || (is.matrix(A) && (is.numeric(A) || is.logical(A)))))
    .chol_fail("'%s' must be a symmetric numeric matrix or Matrix (e.g. a dsCMatrix), not %s",
               arg, class(A)[1L])
  if (nrow(A) != ncol(A))
    .chol_fail("'%s' must be square, not %d x %d", arg, nrow(A), ncol(A))
  if (nrow(A) == 0L)
    .chol_fail("'%s' has no rows and columns", arg)
  # anything not already symmetric is taken as a general matrix first, so
  # that its lower triangle is the one kept
  if (!is(A, "symmetricMatrix")) A <- as(A, "generalMatrix")
  S <- as(as(A, "dMatrix"), "CsparseMatrix")
  if (any(!is.finite(S@x)))
    .chol_fail("'%s' contains NA, NaN or infinite values", arg)
  if (!is(S, "symmetricMatrix")) {
    if (!Matrix::isSymmetric(S))
      .chol_fail(paste("'%s' is not symmetric: give a dsCMatrix, or a matrix whose",
                       "pattern and values are symmetric"), arg)
    S <- Matrix::forceSymmetric(S, uplo = "L")
  }
  S
}

# The checked matrix in CSR arrays with both triangles (.csr_from_sparse).
.chol_csr <- function(A, arg) {
  S <- .chol_symmetric(A, arg)
  csr <- .csr_from_sparse(S)
  csr$dimnames <- dimnames(S)
  csr
}

.chol_controls <- function(cache_kb, unroll) {
  if (!is.numeric(cache_kb) || length(cache_kb) != 1L || !is.finite(cache_kb) ||
      cache_kb != round(cache_kb) || abs(cache_kb) > 18641351)
    .chol_fail("'cache_kb' must be a whole number of kilobytes (0 or less: no cache blocking)")
  if (!(length(unroll) == 1L && unroll %in% c(1, 2, 4, 8)))
    .chol_fail("'unroll' must be 1, 2, 4 or 8")
  list(cache_kb = as.integer(cache_kb), unroll = as.integer(unroll))
}

# ---------------------------------------------------------------------------
# Pattern analysis

# The off-diagonal pattern of a CSR matrix in the driver's layout: row
# starts followed by the column indices, both triangles, no diagonal.
.chol_adjacency <- function(csr) {
  n <- csr$nrow
  rows <- rep.int(seq_len(n), diff(csr$ptr))
  off <- csr$col != rows
  adj_index <- csr$col[off]
  adj_start <- c(1L, 1L + cumsum(tabulate(rows[off], n)))
  list(adj_len = length(adj_index), adj_start = as.integer(adj_start),
       adj_index = as.integer(adj_index))
}

.chol_internal <- function(what, code) {
  .chol_fail("internal error in %s (status %d); please report this as a bug", what, code)
}

# Ordering, supernode partition, symbolic factorization and work-storage
# set-up of the pattern, with the phase routines and work sizes of the
# driver's first call.  Returns the storage that later calls reuse, the
# exact capacities, and the times of the ordering and the partition.
.chol_analyse <- function(adj, n, cache_kb) {
  adj_len <- adj$adj_len
  adj_index <- if (adj_len > 0L) adj$adj_index else 0L
  work <- 7L * n + 3L
  started <- proc.time()
  # ordmmd_'s ordering, computed with room for its word-parallel sets
  ord <- .Call("vatel_order", adj$adj_start, as.integer(adj_index), PACKAGE = "vatel")
  if (ord$status != 0L) .chol_internal("the ordering", ord$status)
  ordered <- proc.time()
  part <- .supernode_partition(n, adj_len, adj$adj_start, adj_index, ord$perm,
                               ord$inv_perm, .chol_internal)
  partitioned <- proc.time()
  sym <- .Fortran("symfct_", n, adj_len, adj$adj_start, adj_index, part$perm,
                  part$inv_perm, part$col_count, part$super_count, part$super_first,
                  part$col_super, part$sub_count, sub_start = integer(n + 1L),
                  sub_index = integer(part$sub_count), integer(n + 1L), work,
                  integer(work), info = 0L, PACKAGE = "vatel")
  if (sym$info != 0L) .chol_internal("the symbolic factorization", sym$info)
  set_up <- .Fortran("bfinit_", n, part$super_count, part$super_first, part$col_super,
                     sym$sub_start, sym$sub_index, cache_kb, tmp_size = 0L, integer(n),
                     PACKAGE = "vatel")
  cpu <- function(a, b) sum((b - a)[c("user.self", "sys.self")])
  timing <- c(cpu(started, ordered), cpu(ordered, partitioned), 0, 0, 0, 0, 0)
  list(perm = part$perm, inv_perm = part$inv_perm, col_count = part$col_count,
       super_count = part$super_count, col_super = part$col_super,
       super_first = part$super_first, fact_nnz = part$fact_nnz,
       sub_count = part$sub_count, tmp_size = set_up$tmp_size, timing = timing)
}

# ---------------------------------------------------------------------------
# Numeric factorization

# Factors the CSR matrix `csr` into the kept storage of `ch` with the
# driver's later-call path (call number 2: ordering and partition reused).
.chol_factor <- function(ch, csr, arg) {
  n <- ch$n
  sub_capacity <- ch$sub_count
  out <- .Fortran("chlfct_", n, sub_start = integer(n + 1L),
                  sub_index = integer(max(ch$adj_len, sub_capacity, 1L)),
                  ch$inv_perm, ch$perm, integer(7L * n + 3L), ch$adj_len,
                  ch$adj_pattern, ch$col_count, ch$super_count, ch$col_super,
                  ch$super_first, ch$fact_nnz, sub_capacity,
                  fact_start = integer(n + 1L), fact_values = double(ch$fact_nnz),
                  csr$ptr, csr$col, csr$val, ch$cache_kb, ch$tmp_size, ch$unroll,
                  double(max(ch$tmp_size, 1L)), split_sizes = integer(n), info = 0L,
                  2L, timing = ch$timing, PACKAGE = "vatel")
  if (out$info == 10L) .chol_not_positive(out, ch, arg)
  if (out$info != 0L) .chol_internal("the Cholesky factorization", out$info)
  diagonal <- out$fact_values[out$fact_start[seq_len(n)]]
  if (any(!is.finite(diagonal))) {
    bad <- which(!is.finite(diagonal))[1L]
    .chol_fail(paste("'%s' is not positive definite, or too badly scaled: the",
                     "factorization gives a non-finite pivot at column %d"), arg, ch$perm[bad])
  }
  ch$sub_start <- out$sub_start
  ch$sub_index <- out$sub_index[seq_len(sub_capacity)]
  ch$fact_start <- out$fact_start
  ch$fact_values <- out$fact_values
  ch$split_sizes <- out$split_sizes
  ch$timing <- out$timing
  ch
}

# The factorization replaces each pivot at or below 1e-30 times the largest
# diagonal entry by 1e128, so such a column's diagonal entry of L is exactly
# sqrt(1e128).  The first one in elimination order is where the matrix
# stops being positive definite.
.chol_not_positive <- function(out, ch, arg) {
  diagonal <- out$fact_values[out$fact_start[seq_len(ch$n)]]
  replaced <- which(diagonal == sqrt(1e128))
  column <- if (length(replaced)) ch$perm[replaced[1L]] else NA_integer_
  more <- if (length(replaced) > 1L)
    sprintf(" (%d pivots fail in all)", length(replaced)) else ""
  .chol_fail("'%s' is not positive definite: the factorization fails at column %d%s",
             arg, column, more)
}

sparse_chol <- function(A, cache_kb = 64L, unroll = 4L) {
  control <- .chol_controls(cache_kb, unroll)
  csr <- .chol_csr(A, "A")
  n <- csr$nrow
  adj <- .chol_adjacency(csr)
  kept <- .chol_analyse(adj, n, control$cache_kb)
  ch <- c(list(n = n, dimnames = csr$dimnames, adj_len = adj$adj_len,
               adj_pattern = c(adj$adj_start, adj$adj_index),
               pattern_ptr = csr$ptr, pattern_col = csr$col),
          kept, control)
  structure(.chol_factor(ch, csr, "A"), class = "vatel_chol")
}

# ---------------------------------------------------------------------------
# Methods

# TRUE when the CSR pattern (ptr, col) lies within the kept pattern.
.chol_within_pattern <- function(ch, csr) {
  if (identical(csr$ptr, ch$pattern_ptr) && identical(csr$col, ch$pattern_col))
    return(TRUE)
  n <- ch$n
  key <- function(ptr, col) (rep.int(seq_len(n), diff(ptr)) - 1) * n + col
  all(key(csr$ptr, csr$col) %in% key(ch$pattern_ptr, ch$pattern_col))
}

update.vatel_chol <- function(object, A, ...) {
  csr <- .chol_csr(A, "A")
  if (csr$nrow != object$n)
    .chol_fail("'A' has order %d but the factorization has order %d", csr$nrow, object$n)
  if (!.chol_within_pattern(object, csr))
    .chol_fail(paste("'A' has entries outside the pattern of the factored matrix:",
                     "factor it afresh with sparse_chol()"))
  object$dimnames <- csr$dimnames
  .chol_factor(object, csr, "A")
}

# The right-hand side as a double matrix of n rows; `vector` tells whether
# the solution is to be returned as a vector.
.chol_rhs <- function(b, n) {
  vector <- is.null(dim(b))
  if (is(b, "Matrix")) b <- as.matrix(b)
  if (!(is.numeric(b) || is.logical(b)))
    .chol_fail("'b' must be a numeric vector or matrix, not %s", class(b)[1L])
  if (vector) b <- matrix(b, ncol = 1L)
  if (nrow(b) != n)
    .chol_fail("'b' has %d rows (or entries) but the factorization has order %d",
               nrow(b), n)
  if (any(!is.finite(b)))
    .chol_fail("'b' contains NA, NaN or infinite values")
  storage.mode(b) <- "double"
  list(b = b, vector = vector)
}

# x with A x = b for each column of the double matrix B: b permuted,
# blkslv_ in place, the solution permuted back.
.chol_solve_columns <- function(ch, B) {
  X <- B
  for (j in seq_len(ncol(B))) {
    X[ch$perm, j] <- .Fortran("blkslv_", ch$super_count, ch$super_first, ch$sub_start,
                              ch$sub_index, ch$fact_start, ch$fact_values,
                              rhs = B[ch$perm, j], PACKAGE = "vatel")$rhs
  }
  X
}

solve.vatel_chol <- function(a, b, ...) {
  if (missing(b)) b <- diag(a$n)
  rhs <- .chol_rhs(b, a$n)
  x <- .chol_solve_columns(a, rhs$b)
  names <- a$dimnames[[2L]]
  if (rhs$vector) {
    x <- x[, 1L]
    names(x) <- names
  } else {
    dimnames(x) <- list(names, colnames(rhs$b))
  }
  x
}

determinant.vatel_chol <- function(x, logarithm = TRUE, ...) {
  diagonal <- x$fact_values[x$fact_start[seq_len(x$n)]]
  # det(A) = det(L)^2 = prod(diag(L))^2, every diagonal entry positive.
  modulus <- 2 * sum(log(diagonal))
  if (!logarithm) modulus <- exp(modulus)
  attr(modulus, "logarithm") <- logarithm
  structure(list(modulus = modulus, sign = 1L), class = "det")
}

print.vatel_chol <- function(x, ...) {
  cat("Sparse Cholesky factorization P A P' = L L' of order ", x$n,
      " (supernodal, minimum-degree ordering)\n", sep = "")
  cat(length(x$fact_values), " nonzeros in L, ", x$super_count,
      " supernodes, log-determinant ",
      format(as.vector(determinant(x)$modulus), digits = 7L), "\n", sep = "")
  cat("Factorization statistics:\n")
  .Fortran("lstats_", x$super_count, x$super_first, x$sub_start, x$sub_index,
           x$fact_start, x$tmp_size, 6L, PACKAGE = "vatel")
  invisible(x)
}
