# Sizes past the library's 32-bit indices become an error with the true
# count.

test_that("a factor of 2^31 entries or more is refused with its true size", {
  # A star with the hub as variable 1, kept first: every column of the factor
  # is full below its diagonal, 65536 * 65537 / 2 = 2147516416 entries, just
  # past 2^31 - 1.  Only the partition runs (no ordering, no numeric work).
  n <- 65536L
  adj_start <- c(1L, n, n + seq_len(n - 1L))
  adj_index <- c(2:n, rep(1L, n - 1L))
  internal <- function(what, code) stop("unexpected status ", code)
  expect_error(
    vatel:::.supernode_partition(n, length(adj_index), adj_start, adj_index, seq_len(n),
                                 seq_len(n), internal),
    "the factor would need 2147516416 entries, more than a 32-bit index can address",
    fixed = TRUE)
  # One variable fewer: 2147450880 entries still fit.
  m <- n - 1L
  part <- vatel:::.supernode_partition(m, 2L * (m - 1L), c(1L, m, m + seq_len(m - 1L)),
                                       c(2:m, rep(1L, m - 1L)), seq_len(m), seq_len(m),
                                       internal)
  expect_identical(part$fact_nnz, 2147450880L)
  expect_identical(sum(as.double(part$col_count)), 2147450880)
})
