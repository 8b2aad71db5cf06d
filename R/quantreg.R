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
# Work sizes come from a symbolic pass with the library's own routines over
# the pattern of the normal matrix A diag(q) A' (+ R' diag(q2) R): the same
# product, split, ordering, partition, symbolic factorization and
# work-storage set-up that the solver's first iteration runs, so every
# capacity is exact.

# Names of the seven phase times of the solvers.
.rq_phase_names <- c("ordering", "partition", "symbolic", "scatter", "setup",
                     "numeric", "solve")

# ---------------------------------------------------------------------------
# Input checks

.rq_fail <- function(fmt, ...) stop(sprintf(fmt, ...), call. = FALSE)

# The first few of a set of positions, for messages.
.rq_positions <- function(idx) {
  shown <- paste(idx[seq_len(min(length(idx), 5L))], collapse = ", ")
  if (length(idx) > 5L) paste0(shown, ", ...") else shown
}

# X as a dgCMatrix without stored zeros, checked.
.rq_design_matrix <- function(X) {
  if (is.data.frame(X))
    .rq_fail("X is a data frame; build the design matrix first, e.g. with model.matrix()")
  if (!(is(X, "Matrix") || (is.matrix(X) && (is.numeric(X) || is.logical(X)))))
    .rq_fail("X must be a numeric matrix or a Matrix (e.g. a dgCMatrix), not %s",
             class(X)[1L])
  if (nrow(X) == 0L || ncol(X) == 0L)
    .rq_fail("X has no rows or no columns (%d x %d)", nrow(X), ncol(X))
  Xs <- as(as(as(X, "dMatrix"), "generalMatrix"), "CsparseMatrix")
  if (any(!is.finite(Xs@x))) {
    bad <- which(!is.finite(Xs@x))[1L]
    col <- findInterval(bad - 1L, Xs@p)
    .rq_fail("X contains NA, NaN or infinite values (first in row %d, column %d)",
             Xs@i[bad] + 1L, col)
  }
  Xs <- Matrix::drop0(Xs)
  empty <- which(diff(Xs@p) == 0L)
  if (length(empty) > 0L)
    .rq_fail(paste("column(s) %s of X have no nonzero entries: their coefficients",
                   "are not determined (the normal matrix would be singular)"),
             .rq_positions(empty))
  Xs
}

.rq_response <- function(y, n) {
  if ((is.matrix(y) || is(y, "Matrix")) && ncol(y) == 1L) y <- as.vector(y)
  if (!is.numeric(y) || !is.null(dim(y)))
    .rq_fail("y must be a numeric vector")
  if (length(y) != n)
    .rq_fail("y has length %d but X has %d rows", length(y), n)
  if (any(!is.finite(y)))
    .rq_fail("y contains NA, NaN or infinite values (at position %s)",
             .rq_positions(which(!is.finite(y))))
  as.double(y)
}

.rq_check_tau <- function(tau) {
  if (!is.numeric(tau) || length(tau) != 1L || !is.finite(tau) || tau <= 0 || tau >= 1)
    .rq_fail("tau must be a single number strictly between 0 and 1")
}

.rq_control <- function(tol, max_iter, cache_kb, unroll) {
  if (!is.numeric(tol) || length(tol) != 1L || !is.finite(tol) || tol <= 0)
    .rq_fail("tol must be a single positive number")
  if (!is.numeric(max_iter) || length(max_iter) != 1L || !is.finite(max_iter) ||
      max_iter < 1 || max_iter != round(max_iter))
    .rq_fail("max_iter must be a positive whole number")
  if (!is.numeric(cache_kb) || length(cache_kb) != 1L || !is.finite(cache_kb) ||
      cache_kb != round(cache_kb) || cache_kb > 18641351)
    .rq_fail("cache_kb must be a whole number of kilobytes (0 or less: no cache blocking)")
  if (!(length(unroll) == 1L && unroll %in% c(1, 2, 4, 8)))
    .rq_fail("unroll must be 1, 2, 4 or 8")
  list(tol = tol, max_iter = as.integer(max_iter), cache_kb = as.integer(cache_kb),
       unroll = as.integer(unroll))
}

# The design and response of a fit, checked, with X and X' in CSR form.
.rq_problem <- function(X, y) {
  Xs <- .rq_design_matrix(X)
  y <- .rq_response(y, nrow(Xs))
  if (nrow(Xs) < ncol(Xs))
    .rq_fail(paste("X has fewer rows (%d) than columns (%d): the regression",
                   "quantile is not determined"), nrow(Xs), ncol(Xs))
  names <- colnames(X)
  if (is.null(names)) names <- paste0("x", seq_len(ncol(Xs)))
  list(X = Xs, y = y, n = nrow(Xs), p = ncol(Xs), names = names,
       a = .csr_from_sparse(Matrix::t(Xs)), a_t = .csr_from_sparse(Xs))
}

# The constraints R b >= r, checked, with R and R' in CSR form.
.rq_constraints <- function(R, r, p) {
  if (is.numeric(R) && is.null(dim(R))) {
    if (length(R) != p)
      .rq_fail("R given as a vector must have one entry per coefficient (%d), not %d",
               p, length(R))
    R <- matrix(R, nrow = 1L)
  }
  if (!(is(R, "Matrix") || (is.matrix(R) && is.numeric(R))))
    .rq_fail("R must be a numeric matrix or a Matrix, not %s", class(R)[1L])
  if (ncol(R) != p)
    .rq_fail("R has %d columns but X has %d: R needs one column per coefficient",
             ncol(R), p)
  if (!is.numeric(r) || !is.null(dim(r)) && !(is.matrix(r) && ncol(r) == 1L))
    .rq_fail("r must be a numeric vector")
  r <- as.double(r)
  if (length(r) != nrow(R))
    .rq_fail("r has length %d but R has %d rows: one bound per constraint is needed",
             length(r), nrow(R))
  if (any(!is.finite(r)))
    .rq_fail("r contains NA, NaN or infinite values (at position %s)",
             .rq_positions(which(!is.finite(r))))
  Rs <- as(as(as(R, "dMatrix"), "generalMatrix"), "CsparseMatrix")
  if (any(!is.finite(Rs@x)))
    .rq_fail("R contains NA, NaN or infinite values")
  Rs <- Matrix::drop0(Rs)
  Rrows <- as(Rs, "RsparseMatrix")
  empty <- which(diff(Rrows@p) == 0L)
  if (length(empty) > 0L)
    .rq_fail("row(s) %s of R have no nonzero entries: such constraints say nothing about b",
             .rq_positions(empty))
  list(R = Rs, r = r, q = nrow(Rs),
       rmat = .csr_from_sparse(Rs), rmat_t = .csr_from_sparse(Matrix::t(Rs)))
}

# ---------------------------------------------------------------------------
# Work sizes: the symbolic pass

# Structure of the result of amub_ or aplb_ (`build`) on two patterns of m
# rows, with `count` entries as amubdg_ or aplbdg_ counted them.
.rq_pattern <- function(build, left, right, m, count) {
  out <- .Fortran(build, m, m, 0L, double(1L), left$col, left$ptr, double(1L),
                  right$col, right$ptr, double(1L), col = integer(max(count, 1L)),
                  ptr = integer(m + 1L), count, integer(m), info = 0L, PACKAGE = "vatel")
  if (out$info != 0L) .rq_internal(paste("the symbolic pass of", build), out$info)
  list(col = out$col, ptr = out$ptr, nnz = count)
}

# The product of two patterns (left: m rows whose column indices are rows of
# right; right: columns 1..m).
.rq_product_pattern <- function(left, right, m) {
  count <- .Fortran("amubdg_", m, m, m, left$col, left$ptr, right$col, right$ptr,
                    integer(m), total = 0L, integer(m), PACKAGE = "vatel")$total
  .rq_pattern("amub_", left, right, m, count)
}

# The sum of two patterns of m rows and m columns.
.rq_sum_pattern <- function(first, second, m) {
  count <- .Fortran("aplbdg_", m, m, first$col, first$ptr, second$col, second$ptr,
                    integer(m), total = 0L, integer(m), PACKAGE = "vatel")$total
  .rq_pattern("aplb_", first, second, m, count)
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
  part <- .Fortran("sfinit_", m, adj_len, adj_start, adj_index, perm = ord$perm,
                   inv_perm = ord$inv_perm, col_count = integer(m), fact_nnz = 0L,
                   sub_count = 0L, super_count = 0L, col_super = integer(m),
                   super_first = integer(m + 1L), work, integer(work), info = 0L,
                   PACKAGE = "vatel")
  if (part$info != 0L) .rq_internal("the supernode partition", part$info)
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

# The start of the first block: x, s, y, z, w, and the problem's b.
.rq_start <- function(problem, tau) {
  beta <- .rq_least_squares(problem$X, problem$y)
  e <- problem$y - as.vector(problem$X %*% beta)
  # The margin keeps z and w strictly positive; a tenth of the mean absolute
  # residual keeps the start well inside without hiding the residuals.
  margin <- max(0.1 * mean(abs(e)), 1e-8 * max(1, abs(problem$y)))
  n <- problem$n
  list(beta = beta, x = rep(1 - tau, n), s = rep(tau, n), y = -beta,
       z = pmax(-e, 0) + margin, w = pmax(e, 0) + margin,
       b = (1 - tau) * Matrix::colSums(problem$X), margin = margin)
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
  for (name in names(parts)) {
    v <- parts[[name]]
    if (any(!is.finite(v)) || any(v <= 0))
      .rq_fail(paste("internal error: the start point is not strictly positive in %s;",
                     "please report this as a bug"), name)
  }
}

# ---------------------------------------------------------------------------
# The native solvers

.rq_run_plain <- function(problem, start, control) {
  n <- problem$n
  m <- problem$p
  a <- problem$a
  a_t <- problem$a_t
  normal <- .rq_product_pattern(a, a_t, m)
  sizes <- .rq_factor_sizes(normal, m, control$cache_kb)
  prod <- normal$nnz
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

.rq_run_constrained <- function(problem, cons, start, second, control) {
  n <- problem$n
  m <- problem$p
  q <- cons$q
  a <- problem$a
  a_t <- problem$a_t
  rmat <- cons$rmat
  rmat_t <- cons$rmat_t
  first <- .rq_product_pattern(a, a_t, m)
  other <- .rq_product_pattern(rmat_t, rmat, m)
  normal <- .rq_sum_pattern(first, other, m)
  sizes <- .rq_factor_sizes(normal, m, control$cache_kb)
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

# A plain-words error for a solver status code.
.rq_stop_on_status <- function(info, iterations) {
  if (info == 0L) return(invisible())
  if (info == 10L)
    .rq_fail(paste("the interior-point iteration stopped at iteration %d: the normal",
                   "equations became numerically singular (tiny pivots in their Cholesky",
                   "factorization); X is probably rank deficient or badly scaled"),
             iterations)
  what <- switch(as.character(info),
                 "1" = "the split of the normal matrix",
                 "2" = , "13" = "the normal matrix",
                 "14" = "the constraint part of the normal matrix",
                 "15" = "the sum of the normal matrix",
                 "the sparse Cholesky factorization")
  .rq_fail(paste("internal error: %s did not fit its work space (status %d at iteration",
                 "%d); please report this as a bug"), what, info, iterations)
}

# ---------------------------------------------------------------------------
# Results

.rq_check_loss <- function(e, tau) sum(e * (tau - (e < 0)))

.rq_result <- function(run, problem, tau, call, elapsed, cons = NULL) {
  beta <- -run$y
  if (any(!is.finite(beta)))
    .rq_fail(paste("the interior-point iteration broke down after %d iterations",
                   "(non-finite iterate)%s"), run$iterations,
             if (is.null(cons)) "" else "; the constraints R b >= r may be infeasible")
  names(beta) <- problem$names
  fitted <- as.vector(problem$X %*% beta)
  residuals <- problem$y - fitted
  converged <- run$gap < run$gap_tol
  if (!converged)
    warning(sprintf(paste("the interior-point iteration did not converge in %d iterations",
                          "(duality gap %.3g, tolerance %.3g); the coefficients are those",
                          "of the last iterate: raise max_iter or tol%s"),
                    run$iterations, run$gap, run$gap_tol,
                    if (is.null(cons)) "" else ", or check that R b >= r is feasible"),
            call. = FALSE)
  timing <- run$timing
  names(timing) <- .rq_phase_names
  fit <- list(coefficients = beta, residuals = residuals, fitted.values = fitted,
              objective = .rq_check_loss(residuals, tau), tau = tau,
              iterations = run$iterations, converged = converged, status = run$info,
              duality_gap = run$gap, timing = timing, time = elapsed,
              n = problem$n, p = problem$p, dual = run$dual, call = call)
  if (!is.null(cons)) {
    fit$n_constraints <- cons$q
    fit$constraint_slack <- as.vector(cons$R %*% beta) - cons$r
    fit$dual_constraints <- run$dual_constraints
  }
  structure(fit, class = "vatel_rq")
}

# ---------------------------------------------------------------------------
# User-facing fits

# The checked problem, controls and first-block start of a fit.
.rq_prepare <- function(X, y, tau, tol, max_iter, cache_kb, unroll) {
  .rq_check_tau(tau)
  control <- .rq_control(tol, max_iter, cache_kb, unroll)
  problem <- .rq_problem(X, y)
  list(control = control, problem = problem, start = .rq_start(problem, tau))
}

rq_sparse <- function(X, y, tau = 0.5, tol = 1e-8, max_iter = 100L, cache_kb = 64L,
                      unroll = 4L) {
  call <- match.call()
  started <- proc.time()[["elapsed"]]
  fit <- .rq_prepare(X, y, tau, tol, max_iter, cache_kb, unroll)
  start <- fit$start
  .rq_check_start(x = start$x, s = start$s, z = start$z, w = start$w)
  run <- .rq_run_plain(fit$problem, start, fit$control)
  .rq_stop_on_status(run$info, run$iterations)
  .rq_result(run, fit$problem, tau, call, proc.time()[["elapsed"]] - started)
}

rq_sparse_constrained <- function(X, y, R, r, tau = 0.5, tol = 1e-8, max_iter = 100L,
                                  cache_kb = 64L, unroll = 4L) {
  call <- match.call()
  started <- proc.time()[["elapsed"]]
  fit <- .rq_prepare(X, y, tau, tol, max_iter, cache_kb, unroll)
  cons <- .rq_constraints(R, r, fit$problem$p)
  start <- fit$start
  second <- .rq_second_start(start, cons)
  .rq_check_start(x = start$x, s = start$s, z = start$z, w = start$w,
                  x2 = second$x2, z2 = second$z2)
  run <- .rq_run_constrained(fit$problem, cons, start, second, fit$control)
  .rq_stop_on_status(run$info, run$iterations)
  .rq_result(run, fit$problem, tau, call, proc.time()[["elapsed"]] - started, cons)
}

print.vatel_rq <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Sparse quantile regression (Frisch-Newton interior point), tau = ",
      format(x$tau, digits = digits), "\n", sep = "")
  cat(x$n, " observations, ", x$p, " coefficients", sep = "")
  if (!is.null(x$n_constraints))
    cat(", ", x$n_constraints, " linear constraints R b >= r", sep = "")
  cat("\n")
  cat("Objective (sum of check losses): ", format(x$objective, digits = digits), "\n",
      sep = "")
  state <- if (x$converged) "Converged" else "NOT converged"
  cat(state, " after ", x$iterations, " iterations (duality gap ",
      format(x$duality_gap, digits = 3L), "), ", format(x$time, digits = 3L),
      " s\n", sep = "")
  shown <- min(length(x$coefficients), 20L)
  if (shown < length(x$coefficients)) {
    cat("Coefficients (first ", shown, " of ", length(x$coefficients), "):\n", sep = "")
  } else {
    cat("Coefficients:\n")
  }
  print.default(format(x$coefficients[seq_len(shown)], digits = digits),
                print.gap = 2L, quote = FALSE)
  invisible(x)
}

coef.vatel_rq <- function(object, ...) object$coefficients

residuals.vatel_rq <- function(object, ...) object$residuals

fitted.vatel_rq <- function(object, ...) object$fitted.values

# ---------------------------------------------------------------------------
# The built-in simulated example

rq_sparse_example <- function(n = 5000L, n_groups = 50L, df = 12L, seed = 1L) {
  if (!is.numeric(n) || length(n) != 1L || n < 10 || n != round(n))
    .rq_fail("n must be a whole number of at least 10")
  if (!is.numeric(n_groups) || length(n_groups) != 1L || n_groups < 1 ||
      n_groups != round(n_groups) || n_groups > n / 5)
    .rq_fail("n_groups must be a whole number between 1 and n / 5")
  if (!is.numeric(df) || length(df) != 1L || df < 4 || df != round(df) || df > n / 10)
    .rq_fail("df must be a whole number between 4 and n / 10")
  set.seed(seed)
  x <- stats::runif(n)
  # Every group is visited, in random order.
  group <- factor(sample(c(seq_len(n_groups), sample.int(n_groups, n - n_groups, TRUE))),
                  levels = seq_len(n_groups), labels = paste0("g", seq_len(n_groups)))
  effects <- stats::rnorm(n_groups, sd = 0.5)
  curve <- function(x) sin(2 * pi * x) + 2 * x
  # Heteroscedastic, skewed noise: the quantile curves differ in shape.
  y <- curve(x) + effects[group] + (0.2 + 0.4 * x) * stats::rt(n, df = 3)
  basis <- splines::bs(x, df = df)
  spline_part <- Matrix::Matrix(unclass(basis)[, seq_len(df), drop = FALSE], sparse = TRUE)
  colnames(spline_part) <- paste0("bs", seq_len(df))
  group_part <- Matrix::sparseMatrix(i = seq_len(n), j = as.integer(group), x = 1,
                                     dims = c(n, n_groups))
  colnames(group_part) <- levels(group)
  X <- cbind(spline_part, group_part)
  list(X = as(X, "CsparseMatrix"), y = y, x = x, group = group,
       group_effects = stats::setNames(effects, levels(group)), curve = curve)
}
