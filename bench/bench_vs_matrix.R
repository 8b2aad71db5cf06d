# The sparse Cholesky of vatel against Matrix::Cholesky (CHOLMOD), in one
# run, from R, on the same sparse symmetric positive definite matrices; then
# a sparse quantile-regression fit with rq_sparse.
#
#   vatel   chlfct_ (multiple-minimum-degree ordering, supernode partition,
#           symbolic and supernodal numeric factorization, its own update
#           kernels) and blkslv_ (forward and backward solve), called with
#           .Fortran as the package calls them;
#   Matrix  Cholesky(A, perm = TRUE, LDL = FALSE, super = TRUE): CHOLMOD's
#           fill-reducing ordering (AMD), analysis and supernodal L L'
#           factorization, whose dense updates are BLAS dsyrk/dgemm calls;
#           update(L, A) for a new factorization of the same pattern and
#           solve(L, b, system = "A").
#
# Three comparisons, each as wall-clock seconds, best of several runs, and
# the ratio vatel / Matrix (< 1: vatel is faster):
#   factor    first factorization, ordering included: chlfct_ with
#             call_number 1 against Cholesky();
#   refactor  same pattern, new factorization: chlfct_ with call_number 2
#             (what every interior-point iteration after the first runs)
#             against update();
#   solve     one right-hand side: permutation, blkslv_ and permutation back
#             against solve().
# A .Fortran call copies every argument vector, the factor included; the
# vatel times are given with that copying (what an R caller pays) and
# without it (the library's own time: the sum of timing(1..6) of chlfct_,
# and for blkslv_ the call time less that of a call with no supernodes).
#
# Run with the package installed (R_LIBS naming its library) and with
# OPENBLAS_NUM_THREADS=1, so that CHOLMOD's BLAS runs on one thread like
# vatel:  OPENBLAS_NUM_THREADS=1 Rscript bench/bench_vs_matrix.R

suppressPackageStartupMessages({
  library(Matrix)
  library(vatel)
})

cache_kb <- 64L
unroll <- 4L
factor_reps <- 5L
solve_reps <- 5L
solves_per_rep <- 10L

# ---------------------------------------------------------------------------
# Problems

# The Dirichlet Laplacian of a grid with dims points per side (2 dim on the
# diagonal, -1 to each neighbour), first coordinate fastest.
grid_laplacian <- function(dims) {
  path <- function(k) {
    Matrix::bandSparse(k, k = c(-1, 1), diagonals = list(rep(-1, k - 1), rep(-1, k - 1)))
  }
  n <- prod(dims)
  a <- 2 * length(dims) * Matrix::Diagonal(n)
  for (d in seq_along(dims)) {
    before <- prod(dims[seq_len(d - 1L)])
    after <- prod(dims[-seq_len(d)])
    a <- a + Matrix::kronecker(Matrix::Diagonal(after),
                               Matrix::kronecker(path(dims[d]), Matrix::Diagonal(before)))
  }
  a <- as(Matrix::forceSymmetric(a), "CsparseMatrix")
  list(name = paste0(length(dims), "D grid ", paste(dims, collapse = " x ")), a = a)
}

# ---------------------------------------------------------------------------
# vatel through .Fortran

# Everything chlfct_ takes, built once so that the timed calls only call:
# the CSR values, the off-diagonal pattern, the exact capacities (from the
# package's own symbolic pass) and the work arrays.
vatel_arguments <- function(a) {
  csr <- vatel:::.csr_from_sparse(a)
  n <- csr$nrow
  nz <- length(csr$val)
  split <- .Fortran("extract_", csr$val, csr$col, csr$ptr, double(nz + 1L),
                    index = integer(nz + 1L), n, nz, nz, info = 0L, PACKAGE = "vatel")
  stopifnot(split$info == 0L)
  adj_len <- split$index[n + 1L] - 1L
  sizes <- vatel:::.rq_factor_sizes(list(col = csr$col, ptr = csr$ptr, nnz = nz), n, cache_kb)
  list(n = n, csr = csr, adj_len = adj_len,
       adj = split$index[seq_len(n + 1L + adj_len)],
       fact = sizes$fact, sub = sizes$sub, tmp = max(sizes$tmp, 1L),
       sub_index = integer(max(sizes$sub, adj_len)), fact_values = double(sizes$fact),
       tmp_vec = double(max(sizes$tmp, 1L)), int_work = integer(7L * n + 3L),
       first = list(inv_perm = integer(n), perm = integer(n), col_count = integer(n),
                    super_count = 0L, col_super = integer(n), super_first = integer(n + 1L)))
}

# One chlfct_ call; `kept` holds the ordering and partition (zeros on the
# first call, those of a first call later).
vatel_factor <- function(w, call_number, kept = w$first) {
  .Fortran("chlfct_", w$n, sub_start = integer(w$n + 1L), sub_index = w$sub_index,
           inv_perm = kept$inv_perm, perm = kept$perm, w$int_work, w$adj_len, w$adj,
           col_count = kept$col_count, super_count = kept$super_count,
           col_super = kept$col_super, super_first = kept$super_first, w$fact, w$sub,
           fact_start = integer(w$n + 1L), fact_values = w$fact_values,
           w$csr$ptr, w$csr$col, w$csr$val, cache_kb, w$tmp, unroll, w$tmp_vec,
           split_sizes = integer(w$n), info = -1L, as.integer(call_number),
           timing = double(7L), PACKAGE = "vatel")
}

# x with A x = b: b permuted, blkslv_ in place, the solution permuted back.
# With `super_count` 0 blkslv_ does nothing: the call then costs only the
# copies of its arguments.
vatel_solve <- function(f, b, super_count = f$super_count) {
  out <- .Fortran("blkslv_", super_count, f$super_first, f$sub_start, f$sub_index,
                  f$fact_start, f$fact_values, rhs = b[f$perm], PACKAGE = "vatel")
  x <- numeric(length(b))
  x[f$perm] <- out$rhs
  x
}

# ---------------------------------------------------------------------------
# Timing

# Best wall time of `reps` runs of expr, each run evaluating it `times`
# times (the time per evaluation is returned); the value of the last
# evaluation is kept in attribute "value".
best_time <- function(expr, reps = factor_reps, times = 1L) {
  e <- substitute(expr)
  env <- parent.frame()
  value <- NULL
  best <- Inf
  for (r in seq_len(reps)) {
    t <- system.time(for (i in seq_len(times)) value <- eval(e, env))[["elapsed"]] / times
    best <- min(best, t)
  }
  structure(best, value = value)
}

# Best of factor_reps chlfct_ calls: the wall time of the .Fortran call and,
# separately, the library's own time, the sum of the phase times it reports
# (`phases`: 1:6 on a first call, 3:6 on later ones).
best_vatel_factor <- function(w, call_number, kept, phases) {
  wall <- Inf
  inside <- Inf
  for (r in seq_len(factor_reps)) {
    t <- system.time(f <- vatel_factor(w, call_number, kept))[["elapsed"]]
    stopifnot(f$info == 0L)
    wall <- min(wall, t)
    inside <- min(inside, sum(f$timing[phases]))
  }
  list(wall = wall, inside = inside, factor = f)
}

# The matrix without any factorization that Matrix cached in it: Cholesky()
# stores its factor in the object it is given and returns it from there on
# a later call, which must not be timed.
uncached <- function(a) {
  a@factors <- list()
  a
}

relative_residual <- function(a, x, b) max(abs(as.vector(a %*% x) - b)) / max(abs(b))

# ---------------------------------------------------------------------------
# The comparison of one matrix

compare <- function(problem) {
  a <- uncached(problem$a)
  n <- nrow(a)
  w <- vatel_arguments(a)

  # vatel: first call (ordering included), then later calls on the pattern.
  first <- best_vatel_factor(w, 1L, w$first, 1:6)
  f <- first$factor
  kept <- f[c("inv_perm", "perm", "col_count", "super_count", "col_super", "super_first")]
  again <- best_vatel_factor(w, 2L, kept, 3:6)
  stopifnot(identical(again$factor$fact_values, f$fact_values))

  # Matrix: Cholesky() on a matrix without a cached factor, then update().
  chol_first <- Inf
  for (r in seq_len(factor_reps)) {
    fresh <- uncached(a)
    t <- system.time(L <- Matrix::Cholesky(fresh, perm = TRUE, LDL = FALSE,
                                           super = TRUE))[["elapsed"]]
    chol_first <- min(chol_first, t)
  }
  chol_again <- best_time(update(L, a))

  # Solves of one right-hand side.
  set.seed(1)
  b <- as.vector(a %*% runif(n, -1, 1))
  solve_vatel <- best_time(vatel_solve(f, b), reps = solve_reps, times = solves_per_rep)
  copy_only <- best_time(vatel_solve(f, b, 0L), reps = solve_reps, times = solves_per_rep)
  solve_matrix <- best_time(solve(L, b, system = "A"), reps = solve_reps, times = solves_per_rep)
  x_vatel <- attr(solve_vatel, "value")
  x_matrix <- as.vector(attr(solve_matrix, "value"))

  nnz_matrix <- length(as(L, "CsparseMatrix")@x)
  ordering <- c("natural", "given", "AMD", "METIS", "NESDIS", "COLAMD")[L@type[1L] + 1L]
  cat(sprintf("%s: n = %d, nnz(A) = %d (both triangles)\n", problem$name, n, length(w$csr$val)))
  cat(sprintf("  nnz(L): vatel %d (multiple minimum degree), Matrix %d (%s; %d stored with\n",
              sum(f$col_count), nnz_matrix, ordering, length(L@x)))
  cat("          CHOLMOD's supernode padding)\n")
  cat(sprintf("  relative residuals: vatel %.1e, Matrix %.1e; max |x_vatel - x_Matrix| = %.1e\n",
              relative_residual(a, x_vatel, b), relative_residual(a, x_matrix, b),
              max(abs(x_vatel - x_matrix))))
  rows <- data.frame(
    what = c("factor", "refactor", "solve"),
    vatel = c(first$wall, again$wall, solve_vatel),
    inside = c(first$inside, again$inside, solve_vatel - copy_only),
    matrix = c(chol_first, chol_again, solve_matrix))
  cat(sprintf("  %-9s %10s %10s %10s | %11s %10s\n", "", "vatel s", "Matrix s", "vatel/Mat",
              "vatel lib s", "lib/Mat"))
  for (i in seq_len(nrow(rows))) {
    cat(sprintf("  %-9s %10.4f %10.4f %10.2f | %11.4f %10.2f\n", rows$what[i], rows$vatel[i],
                rows$matrix[i], rows$vatel[i] / rows$matrix[i], rows$inside[i],
                rows$inside[i] / rows$matrix[i]))
  }
  cat("\n")
  invisible(rows)
}

# ---------------------------------------------------------------------------
# Run

threads <- Sys.getenv("OPENBLAS_NUM_THREADS", unset = "(unset)")
cat("vatel against Matrix::Cholesky (CHOLMOD), single thread\n")
cat(sprintf("  R %s, Matrix %s, vatel %s\n", getRversion(), packageVersion("Matrix"),
            packageVersion("vatel")))
cat(sprintf("  BLAS used by CHOLMOD: %s\n", extSoftVersion()[["BLAS"]]))
r_flags <- tryCatch(system2(file.path(R.home("bin"), "R"), c("CMD", "config", "CXX17FLAGS"),
                            stdout = TRUE, stderr = FALSE)[1L], error = function(e) "unknown")
cat(sprintf("  vatel compiled by R CMD INSTALL with CXX17FLAGS: %s\n", r_flags))
cat(sprintf("  OPENBLAS_NUM_THREADS=%s%s\n", threads,
            if (threads == "1") "" else "  (WARNING: not 1; CHOLMOD's BLAS may use several threads)"))
cat(sprintf("  vatel: unroll_level %d, cache_kb %d; wall-clock times, best of %d factorizations\n",
            unroll, cache_kb, factor_reps))
cat(sprintf("  and of %d runs of %d solves; 'vatel s' includes the .Fortran argument copies,\n",
            solve_reps, solves_per_rep))
cat("  'vatel lib s' is the library's own time (see the comments of this script)\n\n")

for (problem in list(grid_laplacian(c(300L, 300L)), grid_laplacian(c(30L, 30L, 30L)))) {
  compare(problem)
}

# A sparse quantile-regression fit: 100000 observations, a spline basis and
# 50 group indicators.
example <- rq_sparse_example(n = 100000)
fit_time <- system.time(fit <- rq_sparse(example$X, example$y, tau = 0.5))[["elapsed"]]
cat(sprintf("rq_sparse on rq_sparse_example(n = 100000): %d x %d design, tau = 0.5\n",
            nrow(example$X), ncol(example$X)))
cat(sprintf("  %.3f s wall, %d iterations, %s (duality gap %.3g)\n", fit_time, fit$iterations,
            if (fit$converged) "converged" else "NOT converged", fit$duality_gap))
cat("  process times of the Cholesky phases and solves (s):\n   ",
    paste(sprintf("%s %.4f", names(fit$timing), fit$timing), collapse = ", "), "\n")
cat(sprintf("  (together %.4f s: with %d coefficients the normal matrix is tiny, and the fit's\n",
            sum(fit$timing), ncol(example$X)))
cat("   time goes to the sparse products with the design and to the R-side set-up)\n")
