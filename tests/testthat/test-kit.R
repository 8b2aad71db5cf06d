# The sparse-matrix kit called from R through .Fortran and checked against
# the Matrix package, or against a dense computation in R where the kit's
# rules for entries of one operand only differ from Matrix's arithmetic.

# NaN and infinite values are data here, so they are let through.
kit_call <- function(name, ...) {
  .Fortran(name, ..., NAOK = TRUE, PACKAGE = "vatel")
}

# The CSR list of a routine's result arrays, cut to the stored entries.
csr_result <- function(out, nrow, ncol, val = "c_val", col = "c_col",
                       ptr = "c_ptr") {
  ptr <- out[[ptr]][seq_len(nrow + 1L)]
  used <- seq_len(ptr[nrow + 1L] - 1L)
  list(val = out[[val]][used], col = out[[col]][used], ptr = ptr,
       nrow = as.integer(nrow), ncol = as.integer(ncol))
}

# The row of every stored entry of a CSR list.
csr_rows <- function(csr) rep(seq_len(csr$nrow), diff(csr$ptr))

# A dense matrix holding val at the stored positions and fill elsewhere;
# csr_dense(csr, TRUE, FALSE) is the pattern.
csr_dense <- function(csr, val = csr$val, fill = 0) {
  out <- matrix(fill, csr$nrow, csr$ncol)
  out[cbind(csr_rows(csr), csr$col)] <- val
  out
}

# The CSR list of the positions where pattern is TRUE, rows sorted by column,
# holding the elements of value there.
csr_of <- function(pattern, value) {
  at <- which(t(pattern), arr.ind = TRUE)
  rows <- at[, 2L]
  cols <- at[, 1L]
  list(val = as.double(value[cbind(rows, cols)]), col = as.integer(cols),
       ptr = as.integer(c(1L, 1L + cumsum(tabulate(rows, nrow(pattern))))),
       nrow = nrow(pattern), ncol = ncol(pattern))
}

# The CSR list of the entries of csr flagged by keep, in their order.
csr_subset <- function(csr, keep) {
  kept_rows <- csr_rows(csr)[keep]
  list(val = csr$val[keep], col = csr$col[keep],
       ptr = as.integer(c(1L, 1L + cumsum(tabulate(kept_rows, csr$nrow)))),
       nrow = csr$nrow, ncol = csr$ncol)
}

# One of the sorted merges aplsb_ (with scale), aemub_, aedib_, aeexpb_.
# The default capacity leaves room for every entry of both operands plus the
# one position that these routines need beyond their result.
merge_op <- function(name, a, b, scale = NULL,
                     capacity = length(a$val) + length(b$val) + 1L) {
  capacity <- as.integer(capacity)
  args <- c(list(name, a$nrow, a$ncol, a$val, a$col, a$ptr),
            if (!is.null(scale)) list(as.double(scale)),
            list(b$val, b$col, b$ptr, c_val = double(capacity),
                 c_col = integer(capacity), c_ptr = integer(a$nrow + 1L),
                 capacity, info = 0L))
  out <- do.call(kit_call, args)
  list(info = out$info,
       csr = if (out$info == 0L) csr_result(out, a$nrow, a$ncol))
}

test_that("the sorted merges follow their rules for entries of one operand", {
  set.seed(42)
  a_m <- Matrix::rsparsematrix(30, 20, density = 0.25)
  a_m@x[c(2, 9)] <- 0  # explicit zeros are entries like any other
  b_m <- Matrix::rsparsematrix(30, 20, density = 0.25, rand.x = function(n)
    sample(c(-2, -1, 0, 0.5, 2, 3), n, replace = TRUE))
  a <- .csr_from_sparse(a_m)
  b <- .csr_from_sparse(b_m)
  ad <- as.matrix(a_m)
  bd <- as.matrix(b_m)
  in_a <- csr_dense(a, TRUE, FALSE)
  in_b <- csr_dense(b, TRUE, FALSE)
  expect_true(any(in_a & in_b) && any(in_a & !in_b) && any(in_b & !in_a))

  # An absent entry reads as 0.0 in the dense operands, so a / 0.0 and
  # a ^ 0.0, 0.0 ^ b come out of the dense formulas at the stored positions.
  cases <- list(
    list(name = "aplsb_", b = b, scale = 0.75, pattern = in_a | in_b,
         value = ad + 0.75 * bd, matrix = a_m + 0.75 * b_m),
    list(name = "aplsb_", b = a, scale = -1, pattern = in_a,
         value = 0 * ad, matrix = a_m - a_m),
    list(name = "aemub_", b = b, pattern = in_a & in_b, value = ad * bd,
         matrix = a_m * b_m),
    list(name = "aedib_", b = b, pattern = in_a, value = ad / bd),
    list(name = "aeexpb_", b = b, pattern = in_a | (in_b & bd != 0),
         value = ad^bd))
  for (case in cases) {
    res <- merge_op(case$name, a, case$b, case$scale)
    expect_identical(res$info, 0L, label = case$name)
    expect_identical(res$csr, csr_of(case$pattern, case$value),
                     label = case$name)
    if (!is.null(case$matrix)) {
      expect_equal(as.matrix(.sparse_from_csr(res$csr)),
                   as.matrix(case$matrix), label = case$name)
    }
  }
})

test_that("amubdg_ and aplbdg_ count the entries of Matrix's product and sum", {
  set.seed(7)
  # Positive values: no entry of the product or the sum cancels to zero.
  a_m <- abs(Matrix::rsparsematrix(30, 20, density = 0.15))
  b_m <- abs(Matrix::rsparsematrix(20, 25, density = 0.15))
  c_m <- abs(Matrix::rsparsematrix(30, 20, density = 0.2))
  a <- .csr_from_sparse(a_m)
  b <- .csr_from_sparse(b_m)
  c <- .csr_from_sparse(c_m)

  prod <- kit_call("amubdg_", a$nrow, a$ncol, b$ncol, a$col, a$ptr, b$col,
                   b$ptr, row_nnz = integer(a$nrow), total = 0L,
                   marker = integer(b$ncol))
  expect_identical(prod$row_nnz, diff(.csr_from_sparse(a_m %*% b_m)$ptr))
  expect_identical(prod$total, sum(prod$row_nnz))
  expect_identical(prod$marker, integer(b$ncol))

  sums <- kit_call("aplbdg_", a$nrow, a$ncol, a$col, a$ptr, c$col, c$ptr,
                   row_nnz = integer(a$nrow), total = 0L,
                   marker = integer(a$ncol))
  expect_identical(sums$row_nnz, diff(.csr_from_sparse(a_m + c_m)$ptr))
  expect_identical(sums$total, sum(sums$row_nnz))
  expect_identical(sums$marker, integer(a$ncol))

  # The merges test the capacity after every step: the count itself stops
  # aplsb_ at the row of the last entry, one position more is enough.
  last_row <- max(which(sums$row_nnz > 0L))
  expect_identical(merge_op("aplsb_", a, c, 1, sums$total)$info, last_row)
  full <- merge_op("aplsb_", a, c, 1, sums$total + 1L)
  expect_identical(full$info, 0L)
  expect_equal(as.matrix(.sparse_from_csr(full$csr)), as.matrix(a_m + c_m))
})

test_that("amask_ keeps the entries of A in the mask pattern", {
  set.seed(8)
  a_m <- Matrix::rsparsematrix(30, 20, density = 0.3)
  mask_m <- Matrix::rsparsematrix(30, 20, density = 0.3)
  a <- .csr_from_sparse(a_m)
  mask <- .csr_from_sparse(mask_m)
  in_both <- csr_dense(a, TRUE, FALSE) & csr_dense(mask, TRUE, FALSE)
  capacity <- as.integer(sum(in_both))  # exactly enough: tested before a store
  out <- kit_call("amask_", a$nrow, a$ncol, a$val, a$col, a$ptr, mask$col,
                  mask$ptr, c_val = double(capacity),
                  c_col = integer(capacity), c_ptr = integer(a$nrow + 1L),
                  marker = integer(a$ncol), capacity, info = 0L)
  expect_identical(out$info, 0L)
  expect_identical(out$marker, integer(a$ncol))
  res <- csr_result(out, a$nrow, a$ncol)
  expect_identical(res, csr_of(in_both, as.matrix(a_m)))
  expect_equal(as.matrix(.sparse_from_csr(res)),
               as.matrix(a_m * (mask_m != 0)))
})

test_that("csrcoo_, coocsr_ and coicsr_ match Matrix's triplets", {
  set.seed(3)
  a_m <- Matrix::rsparsematrix(25, 15, density = 0.2)
  a <- .csr_from_sparse(a_m)
  nz <- length(a$val)
  triplets <- as(a_m, "TsparseMatrix")
  row_major <- order(triplets@i, triplets@j)
  trip <- list(i = triplets@i[row_major] + 1L, j = triplets@j[row_major] + 1L,
               x = triplets@x[row_major])

  # mode 1 fills the rows only, 2 rows and columns, any other value all three.
  for (mode in c(0L, 1L, 2L, 3L)) {
    out <- kit_call("csrcoo_", a$nrow, mode, nz, a$val, a$col, a$ptr,
                    entry_count = 0L, coo_val = rep(-1, nz),
                    coo_row = rep(-1L, nz), coo_col = rep(-1L, nz), info = 0L)
    expect_identical(out$info, 0L)
    expect_identical(out$entry_count, nz)
    expect_identical(out$coo_row, as.integer(trip$i))
    expect_identical(out$coo_col,
                     if (mode == 1L) rep(-1L, nz) else as.integer(trip$j))
    expect_identical(out$coo_val,
                     if (mode %in% 1:2) rep(-1, nz) else as.double(trip$x))
  }

  # Shuffled triplets with one position given twice: coocsr_ keeps the input
  # order within each row (a stable sort by row), Matrix sums the repeats.
  shuffle <- sample(nz)
  rows <- as.integer(c(trip$i[shuffle], trip$i[shuffle[1]]))
  cols <- as.integer(c(trip$j[shuffle], trip$j[shuffle[1]]))
  vals <- as.double(c(trip$x[shuffle], 0.5))
  n <- length(vals)
  from_triplets <- as.matrix(Matrix::sparseMatrix(i = rows, j = cols, x = vals,
                                                  dims = dim(a_m)))
  out <- kit_call("coocsr_", a$nrow, n, vals, rows, cols, c_val = double(n),
                  c_col = integer(n), c_ptr = integer(a$nrow + 1L))
  res <- csr_result(out, a$nrow, a$ncol)
  by_row <- order(rows)
  expect_identical(res, list(val = vals[by_row], col = cols[by_row],
                             ptr = as.integer(c(1L, 1L + cumsum(
                               tabulate(rows, a$nrow)))),
                             nrow = a$nrow, ncol = a$ncol))
  expect_equal(as.matrix(.sparse_from_csr(res)), from_triplets)

  # coicsr_ builds the same rows in place, in the order of its walk.
  row_or_ptr <- c(rows, integer(max(0L, a$nrow + 1L - n)))
  inplace <- kit_call("coicsr_", a$nrow, n, 1L, val = vals, col = cols,
                      ptr = row_or_ptr, pos_work = integer(a$nrow + 1L))
  res_inplace <- csr_result(inplace, a$nrow, a$ncol, "val", "col", "ptr")
  expect_identical(res_inplace$ptr, res$ptr)
  expect_equal(as.matrix(.sparse_from_csr(res_inplace)), from_triplets)
})

test_that("csrcsc2_ gives the CSR arrays of t(A)", {
  set.seed(4)
  a_m <- Matrix::rsparsematrix(25, 15, density = 0.2)
  a <- .csr_from_sparse(a_m)
  nz <- length(a$val)
  at <- .csr_from_sparse(Matrix::t(a_m))
  # Values move only for value_job exactly 1; start_pos shifts the result.
  for (case in list(c(job = 1L, start = 1L), c(job = 2L, start = 4L))) {
    shift <- case[["start"]] - 1L
    out <- kit_call("csrcsc2_", a$nrow, a$ncol, case[["job"]], case[["start"]],
                    a$val, a$col, a$ptr, c_val = rep(-1, nz + shift),
                    c_col = integer(nz + shift), c_ptr = integer(a$ncol + 1L))
    expect_identical(out$c_ptr, at$ptr + shift)
    expect_identical(out$c_col, c(integer(shift), at$col))
    expect_identical(out$c_val, c(rep(-1, shift),
                                  if (case[["job"]] == 1L) at$val else
                                    rep(-1, nz)))
  }
})

test_that("csrdns_ and dnscsr_ match as.matrix() and Matrix's coercion", {
  set.seed(5)
  a_m <- Matrix::rsparsematrix(25, 15, density = 0.2)
  a <- .csr_from_sparse(a_m)
  lead_dim <- a$nrow + 2L
  rows <- seq_len(a$nrow)
  out <- kit_call("csrdns_", a$nrow, a$ncol, a$val, a$col, a$ptr,
                  dense = rep(-1, lead_dim * a$ncol), lead_dim, info = 0L)
  expect_identical(out$info, 0L)
  dense <- matrix(out$dense, lead_dim)
  expect_identical(dense[rows, ], as.matrix(a_m))
  expect_true(all(dense[-rows, ] == -1))  # rows beyond n_rows are not touched

  # −0.0 is a zero and is not stored, NaN is stored, as Matrix coerces them;
  # the padding rows of the leading dimension are never read.
  d <- as.matrix(a_m)
  d[1, 1] <- -0
  d[2, 3] <- NaN
  ref <- .csr_from_sparse(as(d, "CsparseMatrix"))
  capacity <- length(ref$val)
  out <- kit_call("dnscsr_", a$nrow, a$ncol, capacity,
                  as.double(rbind(d, matrix(7, 2L, a$ncol))), lead_dim,
                  c_val = double(capacity), c_col = integer(capacity),
                  c_ptr = integer(a$nrow + 1L), info = 0L)
  expect_identical(out$info, 0L)
  expect_identical(csr_result(out, a$nrow, a$ncol), ref)
})

test_that("the symmetric forms match tril() and the symmetric expansion", {
  set.seed(6)
  s_m <- Matrix::rsparsematrix(20, 20, density = 0.15, symmetric = TRUE)
  s <- .csr_from_sparse(s_m)  # both triangles
  n <- s$nrow
  low <- .csr_from_sparse(Matrix::tril(s_m))

  # Sorted rows already end on their diagonal, so csrssr_ gives tril() as is.
  capacity <- length(low$val)
  out <- kit_call("csrssr_", n, s$val, s$col, s$ptr, capacity,
                  c_val = double(capacity), c_col = integer(capacity),
                  c_ptr = integer(n + 1L), info = 0L)
  expect_identical(out$info, 0L)
  ssr <- csr_result(out, n, n)
  expect_identical(ssr, low)

  ssrcsr <- function(mode, csr, capacity) {
    kit_call("ssrcsr_", mode, 1L, n, csr$val, csr$col, csr$ptr, capacity,
             c_val = double(capacity), c_col = integer(capacity),
             c_ptr = integer(n + 1L), split_pos = integer(n),
             count_work = integer(n + 1L), info = 0L)
  }
  full_nnz <- length(s$val)
  expect_identical(ssrcsr(0L, ssr, full_nnz - 1L)$info, full_nnz)
  for (mode in 0:3) {
    out <- ssrcsr(mode, ssr, full_nnz)
    expect_identical(out$info, 0L, label = mode)
    res <- csr_result(out, n, n)
    expect_equal(as.matrix(.sparse_from_csr(res)), as.matrix(s_m),
                 label = mode)
    if (mode >= 2L) {
      # Entries left of the diagonal come first; split_pos is the first
      # position of each row from the diagonal on.
      before_split <- seq_along(res$col) < out$split_pos[csr_rows(res)]
      expect_identical(res$col < csr_rows(res), before_split, label = mode)
    }
  }
  expect_identical(csr_result(ssrcsr(3L, ssr, full_nnz), n, n), s)

  # Given both triangles, the merge of mode 1 doubles every off-diagonal.
  off_nnz <- sum(s$col != csr_rows(s))
  out <- ssrcsr(1L, s, full_nnz + off_nnz)
  expect_identical(out$info, 0L)
  sd <- as.matrix(s_m)
  expect_equal(as.matrix(.sparse_from_csr(csr_result(out, n, n))),
               2 * sd - diag(diag(sd)))

  # cscssc_ on the CSC arrays of a general matrix (the CSR arrays of its
  # transpose) keeps row >= column: the CSC arrays of tril().
  g_m <- Matrix::rsparsematrix(20, 20, density = 0.2)
  g_csc <- .csr_from_sparse(Matrix::t(g_m))
  low_csc <- .csr_from_sparse(Matrix::t(Matrix::tril(g_m)))
  capacity <- length(low_csc$val)
  out <- kit_call("cscssc_", n, g_csc$val, g_csc$col, g_csc$ptr, capacity,
                  c_val = double(capacity), c_col = integer(capacity),
                  c_ptr = integer(n + 1L), info = 0L)
  expect_identical(out$info, 0L)
  expect_identical(csr_result(out, n, n), low_csc)
})

test_that("csort_ restores Matrix's sorted rows", {
  set.seed(9)
  a_m <- Matrix::rsparsematrix(25, 18, density = 0.25)  # columns <= rows
  a <- .csr_from_sparse(a_m)
  nz <- length(a$val)
  within_rows <- order(csr_rows(a), runif(nz))
  scrambled_val <- a$val[within_rows]
  scrambled_col <- a$col[within_rows]
  expect_false(identical(scrambled_col, a$col))
  work <- integer(max(a$nrow + 1L, 2L * nz))
  for (job in c(1L, 0L)) {
    out <- kit_call("csort_", a$nrow, val = scrambled_val, col = scrambled_col,
                    ptr = a$ptr, work, job)
    expect_identical(out$ptr, a$ptr)
    expect_identical(out$col, a$col)
    expect_identical(out$val, if (job == 1L) a$val else scrambled_val)
  }
})

test_that("getelm_ reads A[i, j] by scan and by binary search", {
  set.seed(10)
  a_m <- Matrix::rsparsematrix(12, 10, density = 0.3)
  a <- .csr_from_sparse(a_m)
  cells <- expand.grid(i = seq_len(a$nrow), j = seq_len(a$ncol))
  for (sorted in c(0L, 1L)) {
    found <- mapply(function(i, j) {
      kit_call("getelm_", i, j, a$val, a$col, a$ptr, position = 0L,
               sorted)$position
    }, cells$i, cells$j)
    expect_identical(found > 0L, as.vector(csr_dense(a, TRUE, FALSE)))
    expect_identical(a$col[found], cells$j[found > 0L])
    expect_identical(c(0, a$val)[found + 1L], as.vector(as.matrix(a_m)))
  }
})

test_that("rperm_ moves row i to row row_dest(i), as A[order(row_dest), ]", {
  set.seed(11)
  a_m <- Matrix::rsparsematrix(20, 15, density = 0.25)
  a <- .csr_from_sparse(a_m)
  nz <- length(a$val)
  row_dest <- c(2:a$nrow, 1L)  # not its own inverse: the direction matters
  ref <- .csr_from_sparse(a_m[order(row_dest), ])
  for (job in c(1L, 0L, 2L)) {  # values are copied for exactly 1
    out <- kit_call("rperm_", a$nrow, a$val, a$col, a$ptr,
                    c_val = rep(-1, nz), c_col = integer(nz),
                    c_ptr = integer(a$nrow + 1L), row_dest, job)
    expect_identical(out$c_ptr, ref$ptr)
    expect_identical(out$c_col, ref$col)
    expect_identical(out$c_val, if (job == 1L) ref$val else rep(-1, nz))
  }
})

test_that("filter1_ drops entries as drop0() and the comparison of each mode", {
  set.seed(12)
  filter1 <- function(a, mode, threshold, capacity) {
    out <- kit_call("filter1_", a$nrow, mode, threshold, a$val, a$col, a$ptr,
                    c_val = double(capacity), c_col = integer(capacity),
                    c_ptr = integer(a$nrow + 1L), capacity, info = 0L)
    list(info = out$info,
         csr = if (out$info == 0L) csr_result(out, a$nrow, a$ncol))
  }

  # On positive values mode 1 keeps what drop0() with a tolerance keeps.
  p_m <- abs(Matrix::rsparsematrix(20, 15, density = 0.3))
  ref <- .csr_from_sparse(Matrix::drop0(p_m, tol = 0.5))
  res <- filter1(.csr_from_sparse(p_m), 1L, 0.5, length(ref$val))
  expect_identical(res, list(info = 0L, csr = ref))

  # Signed comparisons; NaN passes only mode 4.
  a_m <- Matrix::rsparsematrix(20, 15, density = 0.3)
  a_m@x[c(1, 4)] <- c(NaN, 0)
  a <- .csr_from_sparse(a_m)
  threshold <- a$val[5]
  tests <- list(list(mode = 1L, passes = `>`), list(mode = 2L, passes = `>=`),
                list(mode = 3L, passes = `==`), list(mode = 4L, passes = `!=`),
                list(mode = 0L, passes = `>`))
  for (case in tests) {
    keep <- case$passes(a$val, threshold)
    keep[is.na(keep)] <- case$mode == 4L
    res <- filter1(a, case$mode, threshold, sum(keep))
    expect_identical(res, list(info = 0L, csr = csr_subset(a, keep)),
                     label = case$mode)
  }
})
