# User-facing sparse quantile-regression fits: input checks, results and methods.
# The linear program and the native solver runs are in rq_engine.R.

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

# A plain-words error for a solver status code.
.rq_stop_on_status <- function(info, iterations) {
  if (info == 0L) return(invisible())
  if (info == 17L)
    .rq_fail(paste("the interior-point iteration broke down at iteration %d: the duality",
                   "gap became NaN or infinite (X, y or the constraints may be too badly",
                   "scaled)"), iterations)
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
  analysis <- .rq_analyse(fit$problem, fit$control)
  run <- .rq_run_plain(fit$problem, start, fit$control, analysis)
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
  analysis <- .rq_analyse(fit$problem, fit$control, cons)
  run <- .rq_run_constrained(fit$problem, cons, start, second, fit$control, analysis)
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
