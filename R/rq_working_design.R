# The working design of a fit: rows weighted, columns and response scaled,
# aliased columns found and left out.
#
# Scaling.  Every column of X is divided by the power of two nearest to its
# largest absolute entry, and y by the power of two nearest to the median of
# its nonzero absolute values.  Multiplying by a power of two is exact (no
# rounding, barring overflow and subnormals), so the scaled problem is the
# same problem in other units and the coefficients come back exactly:
# b_j = b_scaled_j * y_scale / col_scale_j.  Fits of s * y and of y then
# differ only through the mantissa of s, whatever its exponent, and X'X is
# formed from columns of order one (no overflow from a column of 1e200).
#
# Aliasing.  A column is aliased when it lies in the span of the columns
# kept before it.  Structural duplicates (columns equal after scaling) are
# found by a fingerprint of each column; the remaining dependences by
# factoring the Gram matrix of the unit-norm columns with the library's
# Cholesky: a pivot below `.rq_alias_tol` marks a dependence, its null vector
# names the columns involved, and the last of them (in the order of X, as lm
# does it) is left out before the next factorization.

.rq_alias_tol <- 1e-12

# The power of two nearest to each positive, finite scale (1 elsewhere).
.rq_power_of_two <- function(scale) {
  out <- rep(1, length(scale))
  ok <- is.finite(scale) & scale > 0
  out[ok] <- 2^round(log2(scale[ok]))
  out
}

# The largest absolute entry of each column of a dgCMatrix.
.rq_column_max <- function(X) .Call("vatel_column_max", X@p, X@x, PACKAGE = "vatel")

# X %*% Diagonal(x = d) for a dgCMatrix X, as Matrix computes it (each
# entry times its column's d, row names kept, column names dropped), but
# sharing X's pattern slots instead of copying them, and with the products
# formed in one compiled pass (no vector of the scale repeated per entry).
# With every scale 1 the values are X's own (x * 1 is x), not a copy.
.rq_scale_columns <- function(X, d, threads = 1L) {
  if (!all(d == 1))
    X@x <- .Call("vatel_scale_columns", X@p, X@x, as.double(d), as.integer(threads),
                 PACKAGE = "vatel")
  X@Dimnames <- list(X@Dimnames[[1L]], NULL)
  X@factors <- list()
  X
}

# The scale of y: the power of two nearest to median(abs(y[y != 0])) (1
# when y is all zero), the median's middle values picked in compiled code
# (no copies of y) and averaged as median() averages them.
.rq_response_scale <- function(y) {
  middle <- .Call("vatel_median_parts", y, PACKAGE = "vatel")
  .rq_power_of_two(switch(length(middle) + 1L, 1, middle, mean(middle)))
}

# The column sums of a dgCMatrix in one compiled pass, each the doubles
# Matrix::colSums() gives: plain (colSums(X)), squares (colSums(X^2)) and a
# weighted fingerprint (see .rq_duplicate_columns); on `threads` threads,
# the same doubles for every count.
.rq_column_sums <- function(X, threads = 1L) {
  .Call("vatel_column_sums", X@i, X@p, X@x, as.integer(threads), PACKAGE = "vatel")
}

# Columns equal to an earlier column.  Columns are sorted by a fingerprint
# (entry count, plain sum, and a sum under a fixed irregular weighting of the
# rows: no random numbers, so the caller's seed stays untouched; both sums
# in one compiled pass); equal columns have bit-identical fingerprints,
# since each column is summed in its own order, and columns with equal
# fingerprints are compared entry by entry.
# `sums` holds the column sums of .rq_column_sums(X).
.rq_duplicate_columns <- function(X, sums = .rq_column_sums(X)) {
  p <- ncol(X)
  if (p < 2L) return(integer())
  count <- diff(X@p)
  sum_weighted <- sums$weighted
  sum_plain <- sums$plain
  o <- order(count, sum_weighted, sum_plain, method = "radix")
  tied <- count[o][-1L] == count[o][-p] & sum_weighted[o][-1L] == sum_weighted[o][-p] &
    sum_plain[o][-1L] == sum_plain[o][-p]
  if (!any(tied)) return(integer())
  run <- cumsum(c(TRUE, !tied))
  entries <- function(j) {
    at <- X@p[j] + seq_len(count[j])
    list(X@i[at], X@x[at])
  }
  dups <- integer()
  for (members in split(o, run)[tabulate(run) > 1L]) {
    members <- sort(members)
    kept <- members[1L]
    for (j in members[-1L]) {
      if (any(vapply(kept, function(k) identical(entries(j), entries(k)), NA))) {
        dups <- c(dups, j)
      } else {
        kept <- c(kept, j)
      }
    }
  }
  sort(dups)
}

# Column positions (in X) of the aliased columns of a design whose columns
# have entries of order one.
.rq_aliased_columns <- function(X, max_rounds = 50L) .rq_alias_scan(X, max_rounds)$aliased

# The same, with the factor of the last round's Gram matrix when that round
# found no dependence: `gram` = list(factor, unit), the factor of G = D K'K D
# for the kept columns K of X (in their order) and D = diag(unit) scaling
# them to unit norm; NULL when the scan stopped on the round limit.  `csr`
# holds X by rows (.rq_design_rows); `col_sums` are the column sums of X
# (Matrix::colSums(X), summed once here).  Each entry of a Gram matrix
# depends on its two columns alone, so the Gram matrix of the kept columns
# is that of all columns restricted to them: it is summed once.
# The Gram matrix and its factorization run on `threads` threads (the same
# doubles for every count).
.rq_alias_scan <- function(X, max_rounds = 50L, csr = .rq_design_rows(X), threads = 1L) {
  sums <- .rq_column_sums(X, threads)
  aliased <- .rq_duplicate_columns(X, sums)
  unit_all <- 1 / sqrt(sums$squares)
  gram_all <- .rq_gram(X, csr, unit_all, threads)
  repeat {
    keep <- setdiff(seq_len(ncol(X)), aliased)
    unit <- unit_all[keep]
    G <- if (length(aliased) == 0L) gram_all else gram_all[keep, keep, drop = FALSE]
    factor <- .rq_gram_factor(G, threads = threads)
    pivots <- factor$diag^2
    tiny <- which(!(pivots > .rq_alias_tol) | pivots > 1e100)
    if (length(tiny) == 0L)
      return(list(aliased = sort(aliased), gram = list(factor = factor, unit = unit),
                  col_sums = sums$plain))
    if (max_rounds <= 0L) {
      # Many dependences: leave out the columns of the tiny pivots at once.
      return(list(aliased = sort(c(aliased, keep[factor$perm[tiny]])), gram = NULL,
                  col_sums = sums$plain))
    }
    null <- .rq_gram_null_vector(factor, tiny[1L])
    involved <- which(abs(null) > 1e-8)
    aliased <- c(aliased, keep[max(involved)])
    max_rounds <- max_rounds - 1L
  }
}

# The weighted rows of the fit: X and y scaled by the case weights (rows of
# weight zero dropped), the offset taken from y first.
.rq_weighted_rows <- function(X, y, weights, offset) {
  if (!is.null(offset)) y <- y - offset
  if (is.null(weights)) return(list(X = X, y = y, rows = seq_len(nrow(X))))
  rows <- which(weights > 0)
  w <- weights[rows]
  list(X = Matrix::Diagonal(x = w) %*% X[rows, , drop = FALSE], y = w * y[rows],
       rows = rows)
}

# The working design: scaled, with the aliased columns left out; `gram` is
# the rank check's factor of the working columns' Gram matrix (see
# .rq_alias_scan), from which the least-squares start is solved, `csr`
# the working X by rows (.rq_design_rows) when no column was left out (NULL
# otherwise), and
# `col_sums` the column sums of the working X.
.rq_working_design <- function(X, y, weights, offset, threads = 1L) {
  rows <- .rq_weighted_rows(X, y, weights, offset)
  Xw <- as(rows$X, "CsparseMatrix")
  col_scale <- .rq_power_of_two(.rq_column_max(Xw))
  y_scale <- .rq_response_scale(rows$y)
  Xs <- .rq_scale_columns(Xw, 1 / col_scale, threads)
  csr <- .rq_design_rows(Xs, threads)
  scan <- .rq_alias_scan(Xs, csr = csr, threads = threads)
  aliased <- scan$aliased
  keep <- setdiff(seq_len(ncol(X)), aliased)
  if (length(aliased) > 0L) {
    Xs <- Xs[, keep, drop = FALSE]
    csr <- NULL
  }
  list(X = Xs, y = if (y_scale == 1) rows$y else rows$y / y_scale, rows = rows$rows,
       keep = keep, aliased = aliased, col_scale = col_scale[keep], y_scale = y_scale,
       gram = scan$gram, csr = csr, col_sums = scan$col_sums[keep])
}
