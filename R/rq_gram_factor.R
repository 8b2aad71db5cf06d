# The rank check's factorization: the Gram matrix of the design factored
# with the library's Cholesky driver, keeping the factor when pivots fall to
# the tiny-pivot rule (sparse_chol() refuses such a matrix; here the small
# pivots are what we look for).  The factor is a list with the fields of a
# "vatel_chol" object (R/sparse_chol.R), so its ordering and pattern
# analysis are those of sparse_chol(); `diag` is the diagonal of L in the
# elimination order.  G is a crossprod() result or any symmetric matrix
# (.rq_gram_csr); a dsCMatrix goes through the compiled entry below.
.rq_gram_factor <- function(G, cache_kb = 64L, unroll = 4L, threads = 1L) {
  if (is(G, "dsCMatrix")) return(.rq_gram_factor_compiled(G, cache_kb, unroll, threads))
  csr <- .rq_gram_csr(G)
  n <- csr$nrow
  adj <- .chol_adjacency(csr)
  ch <- c(list(n = n, adj_len = adj$adj_len, adj_pattern = c(adj$adj_start, adj$adj_index)),
          .chol_analyse(adj, n, cache_kb))
  out <- .Fortran("chlfct_", n, sub_start = integer(n + 1L),
                  sub_index = integer(max(ch$adj_len, ch$sub_count, 1L)),
                  ch$inv_perm, ch$perm, integer(7L * n + 3L), ch$adj_len,
                  ch$adj_pattern, ch$col_count, ch$super_count, ch$col_super,
                  ch$super_first, ch$fact_nnz, ch$sub_count,
                  fact_start = integer(n + 1L), fact_values = double(max(ch$fact_nnz, 1L)),
                  csr$ptr, csr$col, csr$val, as.integer(cache_kb), max(ch$tmp_size, 1L),
                  as.integer(unroll), double(max(ch$tmp_size, 1L)), integer(n), info = 0L,
                  2L, double(7L), PACKAGE = "vatel")
  if (out$info != 0L && out$info != 10L) .rq_internal("the rank check", out$info)
  ch$sub_start <- out$sub_start
  ch$sub_index <- out$sub_index
  ch$fact_start <- out$fact_start
  ch$fact_values <- out$fact_values
  ch$diag <- out$fact_values[out$fact_start[seq_len(n)]]
  ch
}

# The same factor of a dsCMatrix by the compiled entry vatel_gram_factor,
# which runs the same library routines on the same arrays straight from the
# slots of G (both triangles built there), without the copies that each
# .Fortran call makes of the Gram matrix's pattern and values.  Its numeric
# factorization runs on `threads` threads, with the same factor for every
# count.
.rq_gram_factor_compiled <- function(G, cache_kb, unroll, threads = 1L) {
  n <- G@Dim[1L]
  out <- .Call("vatel_gram_factor", G@i, G@p, G@x, as.integer(cache_kb), as.integer(unroll),
               as.integer(threads), PACKAGE = "vatel")
  if (out$failed == "the supernode partition" && out$status == -2L)
    .index_range_fail("the factor", sum(as.double(out$col_count)))
  if (out$failed == "the rank check") .rq_internal(out$failed, out$status)
  if (nzchar(out$failed)) .chol_internal(out$failed, out$status)
  fields <- c("perm", "inv_perm", "col_count", "super_count", "col_super", "super_first",
              "fact_nnz", "sub_count", "tmp_size")
  ch <- c(list(n = n, adj_len = out$adj_len, adj_pattern = out$adj_pattern), out[fields],
          list(timing = c(out$ordering, out$partition, 0, 0, 0, 0, 0),
               sub_start = out$sub_start, sub_index = out$sub_index,
               fact_start = out$fact_start, fact_values = out$fact_values))
  ch$diag <- out$fact_values[out$fact_start[seq_len(n)]]
  ch
}

# The Gram matrix of X diag(scale) for a dgCMatrix X as the dsCMatrix
# (upper triangle) that Matrix::crossprod() gives for the scaled columns,
# the same entries to the last bit, summed in compiled code from X and its
# rows `csr` (.rq_design_csr(X)) without forming the scaled copy, the
# transposes and the copies that crossprod() makes; on `threads` threads by
# ranges of columns, with the same entries for every count.
.rq_gram <- function(X, csr = .rq_design_csr(X), scale = rep(1, ncol(X)), threads = 1L) {
  g <- .Call("vatel_gram", X@i, X@p, X@x, csr$t_val, csr$t_col, csr$t_ptr, as.double(scale),
             as.integer(threads), PACKAGE = "vatel")
  p <- X@Dim[2L]
  methods::new("dsCMatrix", i = g$i, p = g$p, x = g$x, Dim = c(p, p), uplo = "U",
               Dimnames = list(X@Dimnames[[2L]], X@Dimnames[[2L]]))
}

# The Gram matrix in CSR arrays with both triangles, checked as
# sparse_chol() checks its input.
.rq_gram_csr <- function(G) .chol_csr(G, "G")

# The null vector of a small pivot: with P G P' = L L' and the k-th pivot
# (nearly) zero, u = L^-T e_k vanishes past k and solves the leading k
# equations of P G P' up to that pivot, so P'u is the dependence among the
# columns eliminated up to k.  A pivot replaced by the tiny-pivot rule only
# rescales u.  Returned in the original order, largest entry 1 in size.
.rq_gram_null_vector <- function(factor, k) {
  unit <- double(factor$n)
  unit[k] <- 1
  u <- .Fortran("blkslb_", factor$super_count, factor$super_first, factor$sub_start,
                factor$sub_index, factor$fact_start, factor$fact_values, rhs = unit,
                PACKAGE = "vatel")$rhs
  v <- u[factor$inv_perm]
  v / max(abs(v))
}
