# Sparse symmetric positive definite test matrices and direct calls of the
# Cholesky driver and block solve, shared by the tests of the driver and of
# sparse_chol().

# A sparse symmetric positive definite matrix: the Laplacian of a side x side
# grid plus the cross product of a random sparse matrix.
spd_matrix <- function(side, seed) {
  set.seed(seed)
  path <- Matrix::bandSparse(side, k = c(-1, 0, 1),
                             diagonals = list(rep(-1, side - 1), rep(2, side),
                                              rep(-1, side - 1)))
  eye <- Matrix::Diagonal(side)
  grid <- Matrix::kronecker(eye, path) + Matrix::kronecker(path, eye)
  extra <- Matrix::rsparsematrix(side * side, side * side, density = 0.002)
  Matrix::forceSymmetric(grid + Matrix::crossprod(extra))
}

# The same pattern with new values, as an interior-point iteration sees it.
reweighted <- function(a, seed) {
  set.seed(seed)
  d <- Matrix::Diagonal(x = runif(nrow(a), 0.5, 2))
  Matrix::forceSymmetric(d %*% a %*% d)
}

# Off-diagonal pattern of a CSR matrix, as the driver reads it.
adjacency <- function(csr) {
  nz <- length(csr$val)
  out <- .Fortran("extract_", csr$val, csr$col, csr$ptr,
                  msr_val = double(nz + 1L), msr_index = integer(nz + 1L),
                  csr$nrow, as.integer(nz), as.integer(nz), info = 0L,
                  PACKAGE = "vatel")
  stopifnot(out$info == 0L)
  adj_len <- out$msr_index[csr$nrow + 1L] - 1L
  list(len = adj_len, pattern = out$msr_index[seq_len(csr$nrow + 1L + adj_len)])
}

# One chlfct_ call.  Capacities default to the dense bound n (n + 1) / 2,
# which holds every factor, subscript list and update buffer; `kept`
# carries the ordering and partition of an earlier call.
chol_factor <- function(a, call_number = 1L, kept = NULL, unroll = 4L,
                        cache_kb = 64L, capacity = NULL) {
  csr <- .csr_from_sparse(a)
  adj <- adjacency(csr)
  n <- csr$nrow
  if (is.null(capacity)) capacity <- n * (n + 1L) %/% 2L
  if (is.null(kept)) {
    kept <- list(inv_perm = integer(n), perm = integer(n),
                 col_count = integer(n), super_count = 0L,
                 col_super = integer(n), super_first = integer(n + 1L),
                 timing = double(7))
  }
  .Fortran("chlfct_", n, sub_start = integer(n + 1L),
           sub_index = integer(max(adj$len, capacity)),
           inv_perm = kept$inv_perm, perm = kept$perm,
           integer(7L * n + 3L), adj$len, adj_pattern = adj$pattern,
           col_count = kept$col_count, super_count = kept$super_count,
           col_super = kept$col_super, super_first = kept$super_first,
           as.integer(capacity), as.integer(capacity),
           fact_start = integer(n + 1L), fact_values = double(capacity),
           csr$ptr, csr$col, csr$val, as.integer(cache_kb),
           as.integer(capacity), as.integer(unroll), double(capacity),
           split_sizes = integer(n), info = -1L, as.integer(call_number),
           timing = kept$timing, PACKAGE = "vatel")
}

# The factor L as a sparse lower-triangular Matrix, from the supernodal
# storage: column j of supernode s holds the rows of s's list from its own
# position on.
factor_matrix <- function(f) {
  n <- length(f$perm)
  rows <- integer(0)
  cols <- integer(0)
  for (s in seq_len(f$super_count)) {
    list_rows <- f$sub_index[f$sub_start[s]:(f$sub_start[s + 1L] - 1L)]
    first <- f$super_first[s]
    for (j in first:(f$super_first[s + 1L] - 1L)) {
      here <- list_rows[(j - first + 1L):length(list_rows)]
      rows <- c(rows, here)
      cols <- c(cols, rep(j, length(here)))
    }
  }
  Matrix::sparseMatrix(i = rows, j = cols,
                       x = f$fact_values[seq_len(f$fact_start[n + 1L] - 1L)],
                       dims = c(n, n))
}

# x with A x = b: b permuted, blkslv_, the solution permuted back.
chol_solve <- function(f, b) {
  out <- .Fortran("blkslv_", f$super_count, f$super_first, f$sub_start,
                  f$sub_index, f$fact_start, f$fact_values,
                  rhs = as.double(b[f$perm]), PACKAGE = "vatel")
  x <- numeric(length(b))
  x[f$perm] <- out$rhs
  x
}
