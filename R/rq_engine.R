# Sparse quantile regression by the Frisch-Newton interior-point solvers.
#
# The tau-th regression quantile of y on the n x p design X minimises
# sum(rho_tau(y - X b)), rho_tau(e) = e (tau - [e < 0]).  It is fitted as the
# bounded linear program that srqfn_ solves,
#   min c'x  s.t.  A x = b, x + s = u, x, s >= 0,
# with A = X' (p x n), b = (1 - tau) X'1, u = 1 and c = -y; the coefficients
# are minus the dual vector of the equations.  The solver takes c and u from
# its start point (c = A'y0 + z0 - w0, u = x0 + s0), so the start below
# poses the problem: x0 = (1 - tau) 1 (which satisfies A x = b), s0 = tau 1,
# y0 = -(least-squares coefficients), and z0, w0 the parts of c - A'y0 =
# -(least-squares residuals) of either sign plus a margin.
#
# With constraints R b >= r (R q x p), srqfnc_ adds the block
# x2 >= 0 with cost c2 = -r: its dual equations R y + z2 = c2 read
# R b = r + z2, so z2 >= 0 is the slack of the constraints.  The start takes
# z2 = the least-squares slack where positive, plus a margin (so R y + z2 =
# c2 holds wherever least squares is feasible, and the solver drives the
# rest to it), and x2 = the mean complementarity of the first block over z2,
# which makes every pair x2 z2 start at the same product.
#
# The fits run through the compiled entries vatel_fit_analyse and
# vatel_fit_run: the analysis orders the normal matrix A diag(q) A'
# (+ R' diag(q2) R) once per design and sizes every work array exactly; a
# run allocates its work arrays once and iterates as srqfn_ / srqfnc_ do,
# bit for bit, forming only the part of the normal matrix that the
# factorization reads.  The exported solvers remain reachable below
# (.rq_analyse_exported, .rq_run_*_exported): there the work sizes come from
# a symbolic pass with the library's own routines over the pattern of the
# normal matrix, the same product, split, ordering, partition, symbolic
# factorization and work-storage set-up that the solver's first iteration
# runs, so every capacity is exact.

# Names of the seven phase times of the solvers.
.rq_phase_names <- c("ordering", "partition", "symbolic", "scatter", "setup",
                     "numeric", "solve")


# Structure of the result of amub_ or aplb_ (`build`) on two patterns of m
# rows, with `count` entries as amubdg_ or aplbdg_ counted them.
# The routine is named literally in each call, so that R can check the call
# against the registered routines.
.rq_pattern <- function(build, left, right, m, count) {
  col <- integer(max(count, 1L))
  ptr <- integer(m + 1L)
  out <- switch(build,
    amub_ = .Fortran("amub_", m, m, 0L, double(1L), left$col, left$ptr, double(1L),
                     right$col, right$ptr, double(1L), col = col, ptr = ptr, count,
                     integer(m), info = 0L, PACKAGE = "vatel"),
    aplb_ = .Fortran("aplb_", m, m, 0L, double(1L), left$col, left$ptr, double(1L),
                     right$col, right$ptr, double(1L), col = col, ptr = ptr, count,
                     integer(m), info = 0L, PACKAGE = "vatel"))
  if (out$info != 0L) .rq_internal(paste("the symbolic pass of", build), out$info)
  list(col = out$col, ptr = out$ptr, nnz = count)
}

# The product of two patterns (left: m rows whose column indices are rows of
# right; right: columns 1..m).
.rq_product_pattern <- function(left, right, m) {
  counted <- .Fortran("amubdg_", m, m, m, left$col, left$ptr, right$col, right$ptr,
                      row_nnz = integer(m), total = 0L, integer(m), PACKAGE = "vatel")
  .rq_pattern("amub_", left, right, m, .checked_total(counted, "the normal matrix"))
}

# The sum of two patterns of m rows and m columns.
.rq_sum_pattern <- function(first, second, m) {
  counted <- .Fortran("aplbdg_", m, m, first$col, first$ptr, second$col, second$ptr,
                      row_nnz = integer(m), total = 0L, integer(m), PACKAGE = "vatel")
  .rq_pattern("aplb_", first, second, m, .checked_total(counted, "the normal matrix"))
}

# Factor sizes of the normal matrix with pattern `normal`: the split, the
# ordering, the partition, the symbolic factorization and the work-storage
# set-up, exactly as the Cholesky driver runs them on its first call.
.rq_factor_sizes <- function(normal, m, cache_kb) {
  nnz <- normal$nnz
  split <- .Fortran("extract_", double(max(nnz, 1L)), normal$col, normal$ptr,
                    double(nnz + 1L), index = integer(nnz + 1L), m, nnz, nnz,
                    info = 0L, PACKAGE = "vatel")
  if (split$info != 0L) .rq_internal("the split of the normal matrix", split$info)
  adj_len <- split$index[m + 1L] - 1L
  adj_start <- split$index[seq_len(m + 1L)]
  adj_index <- split$index[m + 1L + seq_len(adj_len)]
  if (adj_len == 0L) adj_index <- 0L
  work <- 7L * m + 3L
  ord <- .Fortran("ordmmd_", m, adj_start, adj_index, inv_perm = integer(m),
                  perm = integer(m), 4L * m, integer(4L * m), 0L, info = 0L,
                  PACKAGE = "vatel")
  if (ord$info != 0L) .rq_internal("the ordering", ord$info)
  part <- .supernode_partition(m, adj_len, adj_start, adj_index, ord$perm, ord$inv_perm,
                               .rq_internal)
  sym <- .Fortran("symfct_", m, adj_len, adj_start, adj_index, part$perm, part$inv_perm,
                  part$col_count, part$super_count, part$super_first, part$col_super,
                  part$sub_count, sub_start = integer(m + 1L),
                  sub_index = integer(part$sub_count), integer(m + 1L), work, integer(work),
                  info = 0L, PACKAGE = "vatel")
  if (sym$info != 0L) .rq_internal("the symbolic factorization", sym$info)
  set_up <- .Fortran("bfinit_", m, part$super_count, part$super_first, part$col_super,
                     sym$sub_start, sym$sub_index, cache_kb, tmp_size = 0L, integer(m),
                     PACKAGE = "vatel")
  list(adj_len = adj_len, fact = part$fact_nnz, sub = part$sub_count,
       tmp = set_up$tmp_size)
}

.rq_internal <- function(what, code) {
  .rq_fail("internal error in %s (status %d); please report this as a bug", what, code)
}

# The pattern analysis of a design (and constraints), by the library's own
# sparse product, split and ordering code in R: the normal matrix's pattern
# and the exact work sizes of srqfn_ and srqfnc_.  It depends on the
# patterns only, so one analysis serves every tau fitted on the same design.
.rq_analyse_exported <- function(problem, control, cons = NULL) {
  m <- problem$p
  first <- .rq_product_pattern(problem$a, problem$a_t, m)
  if (is.null(cons)) {
    normal <- first
    other <- NULL
  } else {
    other <- .rq_product_pattern(cons$rmat_t, cons$rmat, m)
    normal <- .rq_sum_pattern(first, other, m)
  }
  list(first = first, other = other, normal = normal,
       sizes = .rq_factor_sizes(normal, m, control$cache_kb))
}

# The analysis that the fits use: the compiled fit workspace of the design
# (the normal matrix's pattern, its ordering and partition, the exact work
# sizes and the map of the product terms that each iteration computes).
# The ordering runs here once; every run on the workspace reuses it.  One
# analysis serves every tau fitted on the same design (and constraints).
# The patterns and term maps are built on the fit's threads (the same
# analysis for every count).
.rq_analyse <- function(problem, control, cons = NULL) {
  constraints <- if (is.null(cons)) NULL else
    list(as.integer(cons$q), cons$rmat$col, cons$rmat$ptr, cons$rmat_t$col, cons$rmat_t$ptr)
  native <- .Call("vatel_fit_analyse", as.integer(problem$n), problem$a$col, problem$a$ptr,
                  problem$a_t$col, problem$a_t$ptr, constraints, control$cache_kb,
                  .rq_threads(control), PACKAGE = "vatel")
  .rq_check_analysis(native$status)
  # The least-squares start is the same for every tau: it is kept here once
  # computed.
  list(workspace = native$workspace, normal = list(nnz = native$normal_nnz),
       shared = new.env(parent = emptyenv()),
       sizes = list(adj_len = native$adj_len, fact = native$fact_nnz,
                    sub = native$sub_count, tmp = native$tmp_size),
       super_count = native$super_count, terms = native$terms,
       timing = c(ordering = native$ordering, partition = native$partition))
}

# A clear error for an analysis that failed.
.rq_check_analysis <- function(status) {
  if (status == 0L) return(invisible())
  if (status %in% c(2L, 15L))
    .rq_fail(paste("the normal matrix of this design would have more entries than a",
                   "32-bit index can address"))
  if (status == 5L)
    .rq_fail(paste("the Cholesky factor of the normal matrix would need more entries than",
                   "a 32-bit index can address"))
  if (status == 1L)
    .rq_fail(paste("a coefficient is touched by no observation (an empty column of X):",
                   "the normal matrix is singular"))
  .rq_internal("the analysis of the normal matrix", status)
}

# ---------------------------------------------------------------------------
# Start point

# Least-squares coefficients, or a clear error for a rank-deficient design.
.rq_least_squares <- function(X, y) {
  gram <- Matrix::crossprod(X)
  beta <- tryCatch(Matrix::solve(gram, Matrix::crossprod(X, y)),
                   error = function(e) NULL, warning = function(w) NULL)
  if (is.null(beta) || any(!is.finite(as.vector(beta))))
    .rq_fail(paste("X is rank deficient (its columns are linearly dependent):",
                   "the coefficients are not determined"))
  as.vector(beta)
}

# Least-squares coefficients from the rank check's factor (`gram` of
# .rq_alias_scan): with D = diag(unit), the factored G = D X'X D turns the
# normal equations X'X b = X'y into G (b / unit) = unit * X'y, one solve with
# a factorization that the rank check has already paid for.  NULL when the
# solution is not finite.
.rq_gram_least_squares <- function(gram, X, y) {
  rhs <- gram$unit * as.vector(Matrix::crossprod(X, y))
  beta <- gram$unit * as.vector(.chol_solve_columns(gram$factor, matrix(rhs, ncol = 1L)))
  if (all(is.finite(beta))) beta
}

# Least-squares coefficients by the library's own sparse Cholesky
# factorization of X'X on the analysed pattern (its ordering and partition),
# kept in the analysis for every tau; where that factorization meets tiny
# pivots, the Matrix solution above with its rank-deficiency error.
.rq_start_coefficients <- function(problem, analysis, control) {
  if (is.null(analysis$workspace)) return(.rq_least_squares(problem$X, problem$y))
  if (!is.null(analysis$shared$beta)) return(analysis$shared$beta)
  a <- problem$a
  a_t <- problem$a_t
  unroll <- if (is.null(control$unroll)) 4L else control$unroll
  out <- .Call("vatel_fit_least_squares", analysis$workspace, a_t$val, a_t$col, a_t$ptr,
               a$val, a$col, a$ptr, as.double(problem$y), unroll, .rq_threads(control),
               PACKAGE = "vatel")
  beta <- out$beta
  if (out$info != 0L || any(!is.finite(beta))) beta <- .rq_least_squares(problem$X, problem$y)
  analysis$shared$beta <- beta
  beta
}

# The start of the first block: x, s, y, z, w, and the problem's b.  The
# least-squares coefficients are `beta` when given (the fits solve them with
# the rank check's factor, .rq_gram_least_squares); else, given the analysis
# of the design, they come from the library's factorization on its pattern,
# once for every tau; without either, from Matrix.  The three agree to
# rounding, not to the bit, and a fit that ends on a nearly singular normal
# matrix can end differently from each.
# The parts that do not depend on tau (the coefficients, their residuals
# and the column sums of X) are kept in the environment `cache` when one is
# given, so that a grid of tau computes them once.
.rq_start <- function(problem, tau, analysis = NULL, control = NULL, cache = NULL,
                      beta = NULL) {
  .rq_start_of_basis(problem, .rq_start_basis(problem, analysis, control, cache, beta), tau)
}

# The start at one tau from the tau-free part `basis` (.rq_start_basis).
.rq_start_of_basis <- function(problem, basis, tau) {
  n <- problem$n
  slacks <- .Call("vatel_start_slacks", basis$residuals, basis$margin, PACKAGE = "vatel")
  list(beta = basis$beta, x = rep(1 - tau, n), s = rep(tau, n), y = -basis$beta,
       z = slacks$z, w = slacks$w, b = (1 - tau) * basis$col_sums, margin = basis$margin)
}

# The tau-free part of the start, from `cache` when it holds it; `beta`
# gives least-squares coefficients already solved.  The margin keeps z and
# w strictly positive; a tenth of the mean absolute residual keeps the
# start well inside without hiding the residuals.
.rq_start_basis <- function(problem, analysis, control, cache, beta = NULL) {
  if (!is.null(cache) && !is.null(cache$basis)) return(cache$basis)
  if (is.null(beta)) beta <- .rq_start_coefficients(problem, analysis, control)
  e <- .rq_residuals(problem, beta, .rq_threads(control))
  basis <- list(beta = beta, residuals = e, col_sums = .rq_col_sums(problem),
                margin = max(0.1 * mean(abs(e)), 1e-8 * max(1, abs(problem$y))))
  if (!is.null(cache)) cache$basis <- basis
  basis
}

# The start of the second block: z2 the least-squares slack of R b >= r
# where positive, plus a margin; x2 the mean complementarity of the first
# block divided by z2.
.rq_second_start <- function(start, cons) {
  slack <- as.vector(cons$R %*% start$beta) - cons$r
  scale <- if (length(slack) > 0L) max(mean(abs(slack)), start$margin) else start$margin
  z2 <- pmax(slack, 0) + 0.1 * scale
  pairs <- sum(start$z * start$x + start$w * start$s) / (2 * length(start$x))
  list(z2 = z2, x2 = pairs / z2)
}

.rq_check_start <- function(...) {
  parts <- list(...)
  bad <- .Call("vatel_positive_scan", parts, PACKAGE = "vatel")
  if (bad > 0L) .rq_start_failure(names(parts)[bad])
}

.rq_start_failure <- function(part) {
  .rq_fail(paste("internal error: the start point is not strictly positive in %s;",
                 "please report this as a bug"), part)
}

# ---------------------------------------------------------------------------
# The native solvers

# The residuals y - X beta of the problem, in compiled code from its rows
# A' (on `threads` threads): the doubles of y - as.vector(X %*% beta).
.rq_residuals <- function(problem, beta, threads = 1L) {
  a_t <- problem$a_t
  .Call("vatel_residuals", a_t$val, a_t$col, a_t$ptr, as.double(beta), as.double(problem$y),
        as.integer(threads), PACKAGE = "vatel")
}

# The column sums of the problem's X: those the rank check summed when the
# problem carries them (the doubles of Matrix::colSums()), else Matrix's.
.rq_col_sums <- function(problem) {
  if (!is.null(problem$col_sums)) problem$col_sums else Matrix::colSums(problem$X)
}

# Whether R's sum() adds in long double: the compiled sums that stand in
# for sum() then do too.
.rq_long_double <- function() isTRUE(capabilities("long.double"))

# The thread count of a fit: control$threads when the modelling layer sets
# it, else 1.  Every count gives the same fit to the last bit.
.rq_threads <- function(control) {
  threads <- control$threads
  if (is.null(threads)) 1L else as.integer(threads)
}

# Phase times of a run on the workspace: the ordering and the partition
# belong to the analysis, which every run of the design shares.
.rq_run_timing <- function(timing, analysis) {
  timing[1:2] <- analysis$timing
  timing
}

# The plain fit on the analysed workspace: the same iteration as srqfn_ (the
# same iterates to the last bit), with the normal matrix formed in place.
.rq_run_plain <- function(problem, start, control, analysis) {
  a <- problem$a
  a_t <- problem$a_t
  gap0 <- sum(start$z * start$x) + sum(start$w * start$s)
  gap_tol <- control$tol * gap0
  out <- .Call("vatel_fit_run", analysis$workspace, a_t$val, a_t$col, a_t$ptr,
               a$val, a$col, a$ptr, as.double(start$b), as.double(start$x),
               as.double(start$s), as.double(start$y), as.double(start$z),
               as.double(start$w), NULL, as.double(gap_tol), control$max_iter - 1L,
               control$unroll, .rq_threads(control), PACKAGE = "vatel")
  list(info = out$info, iterations = out$iterations, y = out$y, dual = out$x,
       gap = sum(out$z * out$x) + sum(out$w * out$s), gap_tol = gap_tol,
       timing = .rq_run_timing(out$timing, analysis), workspace_bytes = out$bytes)
}

# The same run at one tau from the tau-free part of the start (`basis`,
# .rq_start_basis): the compiled run builds the start of .rq_start_of_basis
# straight into its iterate and sums the duality gaps as sum() does, so the
# start, the gap tolerance and the run are those of .rq_run_plain, without
# the start's n-vectors in R, their copies and the products of the gaps.
.rq_run_plain_basis <- function(problem, basis, tau, control, analysis) {
  a <- problem$a
  a_t <- problem$a_t
  out <- .Call("vatel_fit_run_start", analysis$workspace, a_t$val, a_t$col, a_t$ptr,
               a$val, a$col, a$ptr, (1 - tau) * basis$col_sums, -basis$beta,
               basis$residuals, basis$margin, as.double(tau), as.double(control$tol),
               control$max_iter - 1L, control$unroll, .rq_threads(control),
               .rq_long_double(), PACKAGE = "vatel")
  if (out$bad_start > 0L) .rq_start_failure(c("x", "s", "z", "w")[out$bad_start])
  list(info = out$info, iterations = out$iterations, y = out$y, dual = out$x,
       gap = out$gap, gap_tol = out$gap_tol, timing = .rq_run_timing(out$timing, analysis),
       workspace_bytes = out$bytes)
}

.rq_run_constrained <- function(problem, cons, start, second, control, analysis) {
  a <- problem$a
  a_t <- problem$a_t
  rmat <- cons$rmat
  rmat_t <- cons$rmat_t
  gap0 <- sum(start$z * start$x) + sum(second$z2 * second$x2) + sum(start$w * start$s)
  gap_tol <- control$tol * gap0
  constraints <- list(rmat$val, rmat$col, rmat$ptr, rmat_t$val, rmat_t$col, rmat_t$ptr,
                      as.double(-cons$r), as.double(second$x2), as.double(second$z2))
  out <- .Call("vatel_fit_run", analysis$workspace, a_t$val, a_t$col, a_t$ptr,
               a$val, a$col, a$ptr, as.double(start$b), as.double(start$x),
               as.double(start$s), as.double(start$y), as.double(start$z),
               as.double(start$w), constraints, as.double(gap_tol), control$max_iter - 1L,
               control$unroll, .rq_threads(control), PACKAGE = "vatel")
  list(info = out$info, iterations = out$iterations, y = out$y, dual = out$x,
       dual_constraints = out$x2,
       gap = sum(out$z * out$x) + sum(out$z2 * out$x2) + sum(out$w * out$s),
       gap_tol = gap_tol, timing = .rq_run_timing(out$timing, analysis),
       workspace_bytes = out$bytes)
}

# The same fits through the exported solvers srqfn_ and srqfnc_ with every
# work array from R, given an analysis of .rq_analyse_exported(): the
# reference that the runs above reproduce.
.rq_run_plain_exported <- function(problem, start, control, analysis) {
  n <- problem$n
  m <- problem$p
  a <- problem$a
  a_t <- problem$a_t
  sizes <- analysis$sizes
  prod <- analysis$normal$nnz
  gap0 <- sum(start$z * start$x) + sum(start$w * start$s)
  gap_tol <- control$tol * gap0
  out <- .Fortran("srqfn_", n, m, 0L, a_t$val, a_t$col, a_t$ptr, a$val, a$col, a$ptr, 0L,
                  double(length(a$val)), integer(length(a$val)), integer(m + 1L),
                  double(prod + 1L), integer(prod + 1L), prod,
                  double(prod), integer(prod), integer(m + 1L),
                  sizes$sub, integer(max(sizes$sub, sizes$adj_len)), integer(m + 1L),
                  sizes$fact, double(sizes$fact), integer(m + 1L),
                  integer(5L * m), 0L, integer(7L * m + 3L), integer(m + 1L),
                  sizes$tmp, double(max(sizes$tmp, 1L)), double(3L * m),
                  obs_work = c(double(n), start$z, start$w, double(11 * n)),
                  control$cache_kb, control$unroll, x = start$x, s = start$s, 0L,
                  double(m), y = start$y, start$b, gap_tol, info = 0L,
                  iterations = control$max_iter - 1L, timing = double(7L),
                  PACKAGE = "vatel")
  z <- out$obs_work[n + seq_len(n)]
  w <- out$obs_work[2L * n + seq_len(n)]
  list(info = out$info, iterations = out$iterations, y = out$y, dual = out$x,
       gap = sum(z * out$x) + sum(w * out$s), gap_tol = gap_tol, timing = out$timing)
}

.rq_run_constrained_exported <- function(problem, cons, start, second, control, analysis) {
  n <- problem$n
  m <- problem$p
  q <- cons$q
  a <- problem$a
  a_t <- problem$a_t
  rmat <- cons$rmat
  rmat_t <- cons$rmat_t
  first <- analysis$first
  other <- analysis$other
  normal <- analysis$normal
  sizes <- analysis$sizes
  scaled <- max(length(a$val), length(rmat$val))
  gap0 <- sum(start$z * start$x) + sum(second$z2 * second$x2) + sum(start$w * start$s)
  gap_tol <- control$tol * gap0
  out <- .Fortran("srqfnc_", n, m, 0L, a_t$val, a_t$col, a_t$ptr, a$val, a$col, a$ptr,
                  q, 0L, rmat$val, rmat$col, rmat$ptr, rmat_t$val, rmat_t$col, rmat_t$ptr,
                  0L, double(scaled), integer(scaled), integer(m + 1L),
                  double(normal$nnz + 1L), integer(normal$nnz + 1L),
                  first$nnz, double(first$nnz), integer(first$nnz), integer(m + 1L),
                  other$nnz, double(max(other$nnz, 1L)), integer(max(other$nnz, 1L)),
                  integer(m + 1L),
                  normal$nnz, double(normal$nnz), integer(normal$nnz), integer(m + 1L),
                  sizes$sub, integer(max(sizes$sub, sizes$adj_len)), integer(m + 1L),
                  sizes$fact, double(sizes$fact), integer(m + 1L),
                  integer(5L * m), 0L, integer(7L * m + 3L), integer(m + 1L),
                  sizes$tmp, double(max(sizes$tmp, 1L)), 0L, double(max(n, q)),
                  c(start$b, double(5L * m)),
                  obs_vectors = c(start$z, start$w, double(8 * n)),
                  ineq_vectors = c(double(q), second$z2, double(5 * q)),
                  control$cache_kb, control$unroll, x = start$x, x2 = second$x2,
                  s = start$s, 0L, 0L, -cons$r, y = start$y, gap_tol, info = 0L,
                  iterations = control$max_iter - 1L, timing = double(7L),
                  PACKAGE = "vatel")
  z <- out$obs_vectors[seq_len(n)]
  w <- out$obs_vectors[n + seq_len(n)]
  z2 <- out$ineq_vectors[q + seq_len(q)]
  list(info = out$info, iterations = out$iterations, y = out$y, dual = out$x,
       dual_constraints = out$x2,
       gap = sum(z * out$x) + sum(z2 * out$x2) + sum(w * out$s), gap_tol = gap_tol,
       timing = out$timing)
}
