# Sizes past the reach of the library's 32-bit indices.
#
# The native routines sum every size in 64 bits and report one whose
# one-past-the-end pointer does not fit in an int32 (2^31 - 1 entries or
# more): sfinit_ with status -2 (its column counts stay exact), amubdg_ and
# aplbdg_ with a total saturated at .Machine$integer.max (their row counts
# stay exact).  The R side turns that into an error giving the true count.

.index_range_fail <- function(what, entries) {
  stop(sprintf("%s would need %.0f entries, more than a 32-bit index can address",
               what, entries), call. = FALSE)
}

# A structure count of amubdg_ or aplbdg_: the total, or the error for
# `what` when the total is saturated.
.checked_total <- function(counted, what) {
  if (counted$total == .Machine$integer.max)
    .index_range_fail(what, sum(as.double(counted$row_nnz)))
  counted$total
}

# sfinit_ over the pattern (adj_start, adj_index) in the ordering (perm,
# inv_perm): the final ordering, column counts and supernode partition, with
# the work size of the Cholesky driver's first call.  `internal` reports any
# other status.
.supernode_partition <- function(n, adj_len, adj_start, adj_index, perm, inv_perm,
                                 internal) {
  work <- 7L * n + 3L
  part <- .Fortran("sfinit_", n, adj_len, adj_start, adj_index, perm = perm,
                   inv_perm = inv_perm, col_count = integer(n), fact_nnz = 0L,
                   sub_count = 0L, super_count = 0L, col_super = integer(n),
                   super_first = integer(n + 1L), work, integer(work), info = 0L,
                   PACKAGE = "vatel")
  if (part$info == -2L) .index_range_fail("the factor", sum(as.double(part$col_count)))
  if (part$info != 0L) internal("the supernode partition", part$info)
  part
}
