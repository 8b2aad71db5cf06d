# User-facing sparse quantile-regression fits: the generics and their
# formula and matrix methods, input checks, the fit over a grid of tau and
# its result.  The linear program and the native solver runs are in
# rq_engine.R; the working design (weights, scaling, aliased columns) in
# rq_working_design.R.

# ---------------------------------------------------------------------------
# Input checks

.rq_fail <- function(fmt, ...) stop(sprintf(fmt, ...), call. = FALSE)

# The first few of a set of positions, for messages.
.rq_positions <- function(idx) {
  shown <- paste(idx[seq_len(min(length(idx), 5L))], collapse = ", ")
  if (length(idx) > 5L) paste0(shown, ", ...") else shown
}

# The same, each position followed by the name the caller gave its column,
# e.g. "6 (gc:hv)" (positions alone for unnamed columns).
.rq_named_positions <- function(idx, names) {
  if (is.null(names)) return(.rq_positions(idx))
  given <- !is.na(names[idx]) & nzchar(names[idx])
  .rq_positions(ifelse(given, sprintf("%d (%s)", idx, names[idx]), as.character(idx)))
}

# X as a dgCMatrix without stored zeros, checked for type and finiteness;
# `arg` names the argument in the messages.
.rq_design_matrix <- function(X, arg = "X") {
  if (is.data.frame(X))
    .rq_fail("%s is a data frame; give a formula, or build the design matrix first, e.g. with model.matrix()", arg)
  if (!(is(X, "Matrix") || (is.matrix(X) && (is.numeric(X) || is.logical(X)))))
    .rq_fail("%s must be a numeric matrix or a Matrix (e.g. a dgCMatrix), not %s",
             arg, class(X)[1L])
  if (nrow(X) == 0L || ncol(X) == 0L)
    .rq_fail("%s has no rows or no columns (%d x %d)", arg, nrow(X), ncol(X))
  Xs <- as(as(as(X, "dMatrix"), "generalMatrix"), "CsparseMatrix")
  # One pass over the values finds the first non-finite one and whether any
  # stored zero needs dropping.
  scan <- .Call("vatel_value_scan", Xs@x, PACKAGE = "vatel")
  if (scan$first_bad > 0) {
    bad <- scan$first_bad
    col <- findInterval(bad - 1L, Xs@p)
    .rq_fail("%s contains NA, NaN or infinite values (first in row %d, column %d)",
             arg, Xs@i[bad] + 1L, col)
  }
  if (scan$any_zero) Xs <- Matrix::drop0(Xs)
  dimnames(Xs) <- list(rownames(X), .rq_column_names(colnames(X), ncol(Xs)))
  Xs
}

# Unique column names: "x<j>" for unnamed column j (with a suffix where that
# is taken by a given name), and a warning for duplicated given names,
# which are made unique as make.unique does.
.rq_column_names <- function(names, p) {
  if (is.null(names)) names <- rep("", p)
  unnamed <- is.na(names) | !nzchar(names)
  given <- names[!unnamed]
  duplicated_given <- unique(given[duplicated(given)])
  if (length(duplicated_given) > 0L)
    warning(sprintf("X has duplicated column names (%s), made unique",
                    paste(utils::head(duplicated_given, 5L), collapse = ", ")), call. = FALSE)
  names[unnamed] <- paste0("x", which(unnamed))
  # Given names keep their first spelling; later copies and generated
  # names that clash get ".1", ".2", ... .
  order <- c(which(!unnamed), which(unnamed))
  names[order] <- make.unique(names[order])
  names
}

# The shape of the rows a fit uses: at least as many as columns, and no
# column without a nonzero entry in them (n < p reported first), unless
# `empty_aliased`: then such columns are left to the aliasing check, which
# leaves them out with NA coefficients as lm does for an empty cell of a
# factor interaction.
.rq_check_shape <- function(X, rows, empty_aliased = FALSE, given_names = NULL) {
  n <- length(rows)
  if (n < ncol(X))
    .rq_fail(paste("X has fewer rows (%d) than columns (%d): the regression",
                   "quantile is not determined"), n, ncol(X))
  used <- if (n == nrow(X)) X else X[rows, , drop = FALSE]
  empty <- which(diff(used@p) == 0L)
  if (length(empty) > 0L && !empty_aliased)
    .rq_fail(paste("column(s) %s of X have no nonzero entries%s: their coefficients",
                   "are not determined (the normal matrix would be singular)"),
             .rq_named_positions(empty, given_names),
             if (n == nrow(X)) "" else " in the rows of positive weight")
}

.rq_response <- function(y, n) {
  if ((is.matrix(y) || is(y, "Matrix")) && ncol(y) == 1L) y <- stats::setNames(as.vector(y), rownames(y))
  if (!is.numeric(y) || !is.null(dim(y)))
    .rq_fail("y must be a numeric vector")
  if (length(y) != n)
    .rq_fail("y has length %d but X has %d rows", length(y), n)
  # as.double() keeps a plain double vector as it is (no copy); the names
  # are put back only where there are any.  One compiled pass looks for a
  # non-finite value.
  out <- as.double(y)
  if (.Call("vatel_value_scan", out, PACKAGE = "vatel")$first_bad > 0)
    .rq_fail("y contains NA, NaN or infinite values (at position %s)",
             .rq_positions(which(!is.finite(y))))
  if (!is.null(names(y))) names(out) <- names(y)
  out
}

.rq_case_weights <- function(weights, n) {
  if (is.null(weights)) return(NULL)
  if (!is.numeric(weights) || !is.null(dim(weights)) && length(weights) != n)
    .rq_fail("weights must be a numeric vector")
  if (length(weights) != n)
    .rq_fail("weights has length %d but there are %d observations", length(weights), n)
  if (any(!is.finite(weights)) || any(weights < 0))
    .rq_fail("weights must be finite and non-negative (see position %s)",
             .rq_positions(which(!is.finite(weights) | weights < 0)))
  as.double(weights)
}

.rq_offset <- function(offset, n) {
  if (is.null(offset)) return(NULL)
  if (!is.numeric(offset) || length(offset) != n)
    .rq_fail("offset must be a numeric vector with one value per observation (%d)", n)
  if (any(!is.finite(offset)))
    .rq_fail("offset contains NA, NaN or infinite values (at position %s)",
             .rq_positions(which(!is.finite(offset))))
  as.double(offset)
}

.rq_check_tau <- function(tau) {
  if (!is.numeric(tau) || length(tau) == 0L || any(!is.finite(tau)) || any(tau <= 0) ||
      any(tau >= 1))
    .rq_fail("tau must be a number, or a vector of numbers, strictly between 0 and 1")
  as.double(tau)
}

.rq_control <- function(tol, max_iter, cache_kb, unroll, threads = 1L, preprocess = "auto") {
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
  if (!is.numeric(threads) || length(threads) != 1L || !is.finite(threads) || threads < 1 ||
      threads != round(threads) || threads > 1024)
    .rq_fail("threads must be a whole number of threads, at least 1")
  if (!(identical(preprocess, "auto") || isTRUE(preprocess) || isFALSE(preprocess)))
    .rq_fail("preprocess must be \"auto\", TRUE or FALSE")
  list(tol = tol, max_iter = as.integer(max_iter), cache_kb = as.integer(cache_kb),
       unroll = as.integer(unroll), threads = as.integer(threads), preprocess = preprocess)
}

# The CSR arrays of a dgCMatrix X, by one counting transpose in compiled
# code: a_col and a_ptr of A = X' (whose values are X@x itself), and t_val,
# t_col, t_ptr of A' = X by rows (filled on `threads` threads, the same
# arrays for every count).
.rq_design_csr <- function(X, threads = 1L) {
  .Call("vatel_design_csr", X@i, X@p, X@x, X@Dim[1L], as.integer(threads), PACKAGE = "vatel")
}

# The same t_val, t_col and t_ptr of A' = X by rows alone.
.rq_design_rows <- function(X, threads = 1L) {
  .Call("vatel_design_rows", X@i, X@p, X@x, X@Dim[1L], as.integer(threads), PACKAGE = "vatel")
}

# The problem that the engine solves (design and response already checked,
# weighted and scaled), with A = X' and A' = X in CSR form, from `csr`
# (.rq_design_csr(X) or .rq_design_rows(X), when the caller has it
# already): the arrays of
# .csr_of_transpose(X) and .csr_from_sparse(X).
# `csr` may hold A' alone (.rq_design_rows): A is then made from X's slots.
.rq_problem <- function(X, y, csr = NULL) .rq_with_columns(.rq_problem_of_rows(X, y, csr), csr)

# The same problem without A (a NULL element: `$` would match a missing `a`
# to `a_t`): what a fit by preprocessing reads, cut from X by rows.
.rq_problem_of_rows <- function(X, y, csr = NULL) {
  if (!is(X, "dgCMatrix")) X <- as(as(as(X, "dMatrix"), "generalMatrix"), "CsparseMatrix")
  n <- X@Dim[1L]
  p <- X@Dim[2L]
  if (is.null(csr)) csr <- .rq_design_rows(X)
  list(X = X, y = y, n = n, p = p, names = colnames(X), a = NULL,
       a_t = list(val = csr$t_val, col = csr$t_col, ptr = csr$t_ptr, nrow = n, ncol = p))
}

# A problem of .rq_problem_of_rows with A = X' added: X's values, and its
# row indices and column pointers shifted to 1-based (those of `csr` when
# it holds them).
.rq_with_columns <- function(problem, csr = NULL) {
  X <- problem$X
  problem$a <- list(val = X@x, col = if (is.null(csr$a_col)) X@i + 1L else csr$a_col,
                    ptr = if (is.null(csr$a_ptr)) X@p + 1L else csr$a_ptr,
                    nrow = problem$p, ncol = problem$n)
  problem
}

# The constraints R b >= r, checked, with R and R' in CSR form (the fits
# solve them in the working units of .rq_working_constraints).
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

# The constraints in the units of the working design (columns of R scaled
# like those of X, each row and its bound by a power of two), in CSR form.
.rq_working_constraints <- function(cons, design, names) {
  R <- cons$R
  on_aliased <- which(diff(R@p)[design$aliased] > 0L)
  if (length(on_aliased) > 0L)
    .rq_fail(paste("the constraints R b >= r involve the aliased column(s) %s, which",
                   "are left out of the fit"), paste(names[design$aliased[on_aliased]], collapse = ", "))
  R <- R[, design$keep, drop = FALSE] %*% Matrix::Diagonal(x = design$y_scale / design$col_scale)
  R <- as(R, "CsparseMatrix")
  row_scale <- .rq_power_of_two(.rq_column_max(as(Matrix::t(R), "CsparseMatrix")))
  R <- as(Matrix::Diagonal(x = 1 / row_scale) %*% R, "CsparseMatrix")
  r <- cons$r / row_scale
  list(R = R, r = r, q = cons$q, row_scale = row_scale,
       rmat = .csr_from_sparse(R), rmat_t = .csr_from_sparse(Matrix::t(R)))
}

# ---------------------------------------------------------------------------
# Solver status

# A plain-words error for a status code that leaves no usable iterate.
.rq_stop_on_status <- function(info, iterations) {
  what <- switch(as.character(info),
                 "1" = "the split of the normal matrix",
                 "2" = , "13" = "the normal matrix",
                 "14" = "the constraint part of the normal matrix",
                 "15" = "the sum of the normal matrix",
                 "the sparse Cholesky factorization")
  .rq_fail(paste("internal error: %s did not fit its work space (status %d at iteration",
                 "%d); please report this as a bug"), what, info, iterations)
}

# A stop on tiny pivots (status 10) keeps the last completed iterate.  It is
# returned, with a warning, when its relative duality gap (the gap over the
# objective: a bound on how far the objective can lie above the optimum,
# relative) is at most this; otherwise the fit is an error.
.rq_tiny_pivot_gap <- 1e-6

.rq_check_loss <- function(e, tau) sum(e * (tau - (e < 0)))

# The run of one tau checked: an error when nothing usable came back, a
# warning when the last iterate is returned short of the tolerance.
.rq_check_run <- function(run, problem, tau, constrained, design = problem$X) {
  beta <- -run$y
  finite <- all(is.finite(beta)) && is.finite(run$gap)
  # The gap relative to the objective of the working problem, needed only
  # where the run stopped short (a converged run skips its residual pass).
  relative_gap <- function() {
    if (!finite) return(NaN)
    objective <- .rq_check_loss(.rq_residuals(problem, beta), tau)
    run$gap / max(objective, .Machine$double.xmin)
  }
  broke_down <- function(what) {
    rank <- if (length(.rq_aliased_columns(design)) > 0L)
      "; X is rank deficient" else ""
    list(ok = FALSE, reason = sprintf(paste(
      "the interior-point iteration broke down at iteration %d %s (relative duality",
      "gap %.3g)%s"), run$iterations, what, relative_gap(), rank))
  }
  if (run$info == 10L) {
    gap <- relative_gap()
    if (finite && gap <= .rq_tiny_pivot_gap) {
      warning(sprintf(paste("the interior-point iteration stopped at iteration %d on a",
                            "nearly singular normal matrix; the last iterate is returned",
                            "(relative duality gap %.3g, tau = %g)"),
                      run$iterations, gap, tau), call. = FALSE)
      return(list(ok = TRUE))
    }
    return(broke_down(paste("on a nearly singular normal matrix (numerically singular",
                            "in its Cholesky factorization)")))
  }
  if (!finite || .rq_status_non_finite(run$info))
    return(broke_down("(non-finite iterate)"))
  if (run$info != 0L) .rq_stop_on_status(run$info, run$iterations)
  if (!(run$gap < run$gap_tol)) {
    if (constrained) return(list(ok = FALSE, reason = "not converged", warn = TRUE))
    .rq_warn_not_converged(run, tau, constrained)
  }
  list(ok = TRUE)
}

# Status code of a non-finite duality gap (the solvers stop on it at once).
.rq_status_non_finite <- function(info) info == 17L

.rq_warn_not_converged <- function(run, tau, constrained) {
  warning(sprintf(paste("the interior-point iteration did not converge in %d iterations",
                        "(duality gap %.3g, tolerance %.3g, tau = %g); the coefficients are",
                        "those of the last iterate: raise max_iter or tol%s"),
                  run$iterations, run$gap, run$gap_tol, tau,
                  if (constrained) ", or check that R b >= r is feasible" else ""),
          call. = FALSE)
}

# ---------------------------------------------------------------------------
# The fit over a grid of tau

# The prepared fit: checked input, the working design and (with
# constraints) the working constraints, and one pattern analysis for every
# tau.
.rq_prepare <- function(X, y, tau, weights, offset, control, R = NULL, r = NULL) {
  tau <- .rq_check_tau(tau)
  empty_aliased <- isTRUE(attr(X, "empty_aliased"))
  given_names <- colnames(X)
  X <- .rq_design_matrix(X)
  # Kept on the fit's design, so that refits for inference treat it alike.
  if (empty_aliased) attr(X, "empty_aliased") <- TRUE
  n <- nrow(X)
  y <- .rq_response(y, n)
  weights <- .rq_case_weights(weights, n)
  offset <- .rq_offset(offset, n)
  cons <- if (!is.null(R)) .rq_constraints(R, r, ncol(X))
  rows <- if (is.null(weights)) seq_len(n) else which(weights > 0)
  .rq_check_shape(X, rows, empty_aliased, given_names)
  design <- .rq_working_design(X, y, weights, offset, .rq_threads(control))
  # A = X' is added below only for a fit that runs on the whole design.
  problem <- .rq_problem_of_rows(design$X, design$y, design$csr)
  problem$col_sums <- design$col_sums
  design$csr <- NULL
  # The least-squares start from the rank check's factor, which is then let
  # go (it is as large as the normal matrix's factor).
  ls_beta <- if (!is.null(design$gram))
    .rq_gram_least_squares(design$gram, problem$X, problem$y)
  design$gram <- NULL
  design$X <- NULL  # the problem holds the working X
  work_cons <- if (!is.null(cons)) .rq_working_constraints(cons, design, colnames(X))
  prep <- list(X = X, y = y, tau = tau, weights = weights, offset = offset, cons = cons,
               design = design, problem = problem, work_cons = work_cons, control = control,
               ls_beta = ls_beta, start_cache = new.env(parent = emptyenv()),
               fallback_cache = new.env(parent = emptyenv()),
               lazy = new.env(parent = emptyenv()))
  # A fit by preprocessing analyses reduced problems only, cut from X by
  # rows: the analysis of the whole design, and X by columns (A = X' and the
  # working values of X), wait until a full run needs them.
  if (.rq_use_preprocess(prep)) {
    prep$problem <- .rq_rows_problem(problem)
  } else {
    # (What the rank check left behind goes before A and the analysis come.)
    if (length(problem$a_t$val) >= .rq_collect_entries) .rq_collect_garbage()
    prep$problem <- .rq_with_columns(problem)
    prep$analysis <- .rq_analyse(prep$problem, control, work_cons)
  }
  prep
}

# The problem of .rq_problem_of_rows with the values of X by columns left
# out as well (X keeps its pattern, which the subsample is drawn from).
# .rq_full_problem() makes them and A again from the rows.
.rq_rows_problem <- function(problem) {
  X <- problem$X
  problem$X <- methods::new("ngCMatrix", i = X@i, p = X@p, Dim = X@Dim, Dimnames = X@Dimnames)
  problem
}

# The prepared fit's whole problem, with A and X by columns: its own, or,
# when .rq_rows_problem() left them out, made from X by rows by one counting
# transpose (the rows of A are the columns of X, each in increasing row
# order, with the working values: the arrays that .rq_problem() holds) and
# kept until the analyses are released.
.rq_full_problem <- function(prep) {
  problem <- prep$problem
  if (!is.null(problem[["a"]])) return(problem)
  if (is.null(prep$lazy$full_problem)) {
    a_t <- problem$a_t
    a <- .Call("vatel_design_rows", a_t$col - 1L, a_t$ptr - 1L, a_t$val, problem$p,
               .rq_threads(prep$control), PACKAGE = "vatel")
    pattern <- problem$X
    problem$X <- methods::new("dgCMatrix", i = pattern@i, p = pattern@p, x = a$t_val,
                              Dim = pattern@Dim, Dimnames = pattern@Dimnames)
    problem$a <- list(val = a$t_val, col = a$t_col, ptr = a$t_ptr, nrow = problem$p,
                      ncol = problem$n)
    prep$lazy$full_problem <- problem
  }
  prep$lazy$full_problem
}

# The pattern analysis of the prepared fit's whole design: the one made by
# .rq_prepare, or made now and kept.
.rq_prep_analysis <- function(prep) {
  if (!is.null(prep$analysis)) return(prep$analysis)
  if (is.null(prep$lazy$analysis))
    prep$lazy$analysis <- .rq_analyse(.rq_full_problem(prep), prep$control, prep$work_cons)
  prep$lazy$analysis
}

# One native run at one tau on the prepared fit, started from the
# least-squares fit solved with the rank check's factor (Matrix's solution
# where the rank check left none), once for all tau of the prepared fit.
# A run from that start that stops on a nearly singular normal matrix is
# run again from Matrix's solution: the two starts differ only in their
# last bits, but a fit that ends next to a singular normal matrix can go
# either way, and Matrix's start is the one such fits have always taken.
# The run kept is the second; the phase times are those of both.
.rq_run_tau <- function(prep, tau) {
  if (.rq_use_preprocess(prep)) {
    .rq_collect_before_first_run(prep)
    return(.rq_run_preprocessed(prep, tau))
  }
  basis <- .rq_prep_basis(prep)
  .rq_collect_before_first_run(prep)
  run <- .rq_run_basis(prep, basis, tau)
  if (run$info == 10L && !is.null(prep$ls_beta)) {
    first_timing <- run$timing
    fallback <- .rq_start_basis(.rq_full_problem(prep), NULL, prep$control,
                                prep$fallback_cache)
    run <- .rq_run_basis(prep, fallback, tau)
    run$timing <- run$timing + first_timing
  }
  run
}

# A full garbage collection, so that what the preparation left behind in
# R's heap (the rank check's Gram matrix and factor, X's working values
# when a fit by preprocessing lets them go, the temporaries of the start)
# is freed before a native run allocates its work arrays: R collects only
# when its own heap grows, and the run's memory is not R's.  A younger-
# generation collection does not reach them, and a full one costs some
# 0.15 s with Matrix loaded, so it is made only on designs of at least
# .rq_collect_entries entries (whose working arrays alone take some 100 MB,
# and whose fits take seconds): after the rank check (.rq_prepare) and
# before the fit's first run.  At n = 1e6 they lowered the peak of spline
# fits (1.7e7 entries) by 15 MB with p = 49 and by some 60 MB with
# p = 2001; a fixed-effects fit (2e6 entries) would gain 7 MB, which its
# 1.6 s does not pay for.
.rq_collect_entries <- 2^22

.rq_collect_before_first_run <- function(prep) {
  if (isTRUE(prep$lazy$collected) || length(prep$problem$a_t$val) < .rq_collect_entries) return()
  prep$lazy$collected <- TRUE
  .rq_collect_garbage()
}

.rq_collect_garbage <- function() invisible(gc(verbose = FALSE, full = TRUE))

# The native run of the prepared fit at one tau from the tau-free part of
# its start (.rq_start_basis).
.rq_run_basis <- function(prep, basis, tau) {
  if (is.null(prep$work_cons))
    return(.rq_run_plain_basis(.rq_full_problem(prep), basis, tau, prep$control,
                               .rq_prep_analysis(prep)))
  .rq_run_from(prep, .rq_start_of_basis(.rq_full_problem(prep), basis, tau))
}

# The native run of the prepared fit from `start`.
.rq_run_from <- function(prep, start) {
  problem <- .rq_full_problem(prep)
  cons <- prep$work_cons
  if (is.null(cons)) {
    .rq_check_start(x = start$x, s = start$s, z = start$z, w = start$w)
    return(.rq_run_plain(problem, start, prep$control, .rq_prep_analysis(prep)))
  }
  second <- .rq_second_start(start, cons)
  .rq_check_start(x = start$x, s = start$s, z = start$z, w = start$w,
                  x2 = second$x2, z2 = second$z2)
  .rq_run_constrained(problem, cons, start, second, prep$control, .rq_prep_analysis(prep))
}

# The start of the prepared fit at one tau, and its tau-free part (the
# residuals on the fit's threads: the same doubles on every count).
.rq_prep_start <- function(prep, tau) {
  .rq_start_of_basis(.rq_full_problem(prep), .rq_prep_basis(prep), tau)
}

.rq_prep_basis <- function(prep) {
  .rq_start_basis(.rq_full_problem(prep), NULL, prep$control, prep$start_cache, prep$ls_beta)
}

# The coefficients of a run in the units of X and y, NA for aliased columns.
.rq_coefficients <- function(prep, run) {
  design <- prep$design
  beta <- rep(NA_real_, ncol(prep$X))
  beta[design$keep] <- -run$y * design$y_scale / design$col_scale
  names(beta) <- colnames(prep$X)
  beta
}

# The fitted values X beta (+ offset) of the coefficients `beta` (NA for
# aliased columns, which count as 0), the residuals y - fitted and the
# objective sum(w * residuals * (tau - (residuals < 0))) (w = 1 without
# weights), in one compiled pass: the doubles of those vector expressions,
# of as.vector(X %*% beta) and of sum(), without their temporary vectors;
# ranges of observations on `threads` threads (the same doubles for every
# count).
.rq_fit_values <- function(prep, beta, tau, threads = .rq_threads(prep$control)) {
  X <- prep$X
  .Call("vatel_fit_values", X@i, X@p, X@x, replace(beta, is.na(beta), 0), prep$y,
        prep$offset, prep$weights, as.double(tau), as.integer(threads), .rq_long_double(),
        PACKAGE = "vatel")
}

# Fits every tau of the prepared fit; a list of per-tau pieces.  Every tau
# is run first; the native workspaces of the analyses are then let go, so
# that the n-vectors of the values passes never add to the memory of a run.
.rq_fit_grid <- function(prep) {
  runs <- lapply(prep$tau, function(tau) {
    run <- .rq_run_tau(prep, tau)
    # (X by columns, for the rank check of a breakdown, only when needed.)
    status <- .rq_check_run(run, prep$problem, tau, !is.null(prep$cons),
                            design = .rq_full_problem(prep)$X)
    if (!isTRUE(status$ok)) .rq_run_failure(prep, tau, run, status)
    run
  })
  .rq_release_analyses(prep)
  lapply(seq_along(prep$tau), function(k) .rq_piece(prep, prep$tau[k], runs[[k]]))
}

# The piece of the result of the run `run` at one tau.
.rq_piece <- function(prep, tau, run) {
  beta <- .rq_coefficients(prep, run)
  values <- .rq_fit_values(prep, beta, tau)
  dual <- run$dual
  if (length(prep$design$rows) < length(prep$y)) {
    dual <- rep(NA_real_, length(prep$y))
    dual[prep$design$rows] <- run$dual
  }
  timing <- run$timing
  names(timing) <- .rq_phase_names
  piece <- list(coefficients = beta, fitted = values$fitted, residuals = values$residuals,
                objective = values$objective,
                iterations = run$iterations, converged = run$gap < run$gap_tol,
                status = run$info, duality_gap = run$gap * prep$design$y_scale,
                timing = timing, dual = dual)
  if (!is.null(prep$cons)) {
    piece$constraint_slack <- as.vector(prep$cons$R %*% replace(beta, is.na(beta), 0)) -
      prep$cons$r
    piece$dual_constraints <- run$dual_constraints
  }
  piece
}

# Frees the native workspaces of the prepared fit's analyses (the one made
# by .rq_prepare and the one made later for a full run, if any) now rather
# than when R collects them, and lets go of a whole problem made for a full
# run; the prepared fit runs no more after this.
.rq_release_analyses <- function(prep) {
  for (analysis in list(prep$analysis, prep$lazy$analysis))
    if (!is.null(analysis$workspace))
      .Call("vatel_fit_release", analysis$workspace, PACKAGE = "vatel")
  prep$lazy$full_problem <- NULL
  invisible()
}

# A failed run: with constraints, infeasible ones are named as such (a
# constrained run that did not converge on feasible constraints only
# warns); anything else is the run's own failure.
.rq_run_failure <- function(prep, tau, run, status) {
  if (!is.null(prep$cons)) {
    violation <- .rq_least_violation(prep)
    if (violation$infeasible)
      .rq_fail(paste("the constraints R b >= r have no feasible point: the least total",
                     "violation sum(max(r - R b, 0)) is %.3g"), violation$total)
  }
  if (isTRUE(status$warn)) {
    .rq_warn_not_converged(run, tau, !is.null(prep$cons))
    return(invisible())
  }
  .rq_fail("%s", status$reason)
}

# Phase one for the constraints R b >= r: the least total violation
#   min sum(t)  subject to  R b + t >= r,  t >= 0,
# posed as a constrained regression quantile (tau = 1/2) in the working
# units, over the unknowns (b, t): each t_j enters through two
# observations (y = 0 and y = -2, whose check losses add up to a constant
# plus t_j) and each b_k through one observation of weight 1e-6 (a slight
# pull towards 0 that makes the design of full rank).  The constraints are
# infeasible when the least largest violation exceeds 1e-6 relative to the
# bounds.
.rq_phase_one_weight <- 1e-6
.rq_feasibility_tol <- 1e-6

.rq_least_violation <- function(prep) {
  cons <- prep$work_cons
  p <- ncol(cons$R)
  q <- cons$q
  eye <- function(k) Matrix::Diagonal(k)
  X <- rbind(cbind(.rq_phase_one_weight * eye(p), Matrix::Matrix(0, p, q, sparse = TRUE)),
             cbind(Matrix::Matrix(0, 2L * q, p, sparse = TRUE), rbind(eye(q), eye(q))))
  X <- as(X, "CsparseMatrix")
  y <- c(double(p + q), rep(-2, q))
  R <- as(rbind(cbind(cons$R, eye(q)), cbind(Matrix::Matrix(0, q, p, sparse = TRUE), eye(q))),
          "CsparseMatrix")
  problem <- .rq_problem(X, y)
  work_cons <- list(R = R, r = c(cons$r, double(q)), q = 2L * q,
                    rmat = .csr_from_sparse(R), rmat_t = .csr_from_sparse(Matrix::t(R)))
  phase <- list(problem = problem, work_cons = work_cons, control = prep$control)
  phase$analysis <- .rq_analyse(problem, prep$control, work_cons)
  run <- .rq_run_tau(phase, 0.5)
  b <- -run$y[seq_len(p)]
  if (any(!is.finite(b))) return(list(infeasible = FALSE, total = NaN))
  shortfall <- pmax(cons$r - as.vector(cons$R %*% b), 0)
  # In the units of the caller's R and r.
  b_user <- b * prep$design$y_scale / prep$design$col_scale
  R_user <- prep$cons$R[, prep$design$keep, drop = FALSE]
  total <- sum(pmax(prep$cons$r - as.vector(R_user %*% b_user), 0))
  list(infeasible = max(shortfall) > .rq_feasibility_tol * max(1, abs(cons$r)), total = total)
}

# The result object of a grid of fits.
.rq_result <- function(prep, pieces, call, elapsed) {
  tau <- prep$tau
  k <- length(tau)
  labels <- paste0("tau=", format(tau))
  pick <- function(name) lapply(pieces, `[[`, name)
  as_columns <- function(parts, names) {
    if (k == 1L) return(stats::setNames(parts[[1L]], names))
    matrix(unlist(parts), ncol = k, dimnames = list(names, labels))
  }
  scalars <- function(name) {
    v <- unlist(pick(name))
    if (k > 1L) names(v) <- labels
    v
  }
  obs_names <- names(prep$y)
  fit <- list(coefficients = as_columns(pick("coefficients"), colnames(prep$X)),
              residuals = as_columns(pick("residuals"), obs_names),
              fitted.values = as_columns(pick("fitted"), obs_names),
              objective = scalars("objective"), tau = tau,
              iterations = scalars("iterations"), converged = scalars("converged"),
              status = scalars("status"), duality_gap = scalars("duality_gap"),
              timing = if (k == 1L) pieces[[1L]]$timing else
                matrix(unlist(pick("timing")), nrow = k, byrow = TRUE,
                       dimnames = list(labels, .rq_phase_names)),
              time = elapsed, n = length(prep$design$rows), p = length(prep$design$keep),
              dual = as_columns(pick("dual"), obs_names),
              aliased = stats::setNames(seq_len(ncol(prep$X)) %in% prep$design$aliased,
                                        colnames(prep$X)),
              weights = prep$weights, offset = prep$offset, y = prep$y, x = prep$X,
              control = prep$control, call = call)
  if (!is.null(prep$cons)) {
    fit$n_constraints <- prep$cons$q
    fit$constraint_slack <- as_columns(pick("constraint_slack"), NULL)
    fit$dual_constraints <- as_columns(pick("dual_constraints"), NULL)
    fit$R <- prep$cons$R
    fit$r <- prep$cons$r
  }
  structure(fit, class = "vatel_rq")
}

.rq_warn_aliased <- function(prep) {
  aliased <- prep$design$aliased
  if (length(aliased) == 0L) return(invisible())
  names <- colnames(prep$X)[aliased]
  shown <- if (length(names) > 10L) c(names[1:10], "...") else names
  warning(sprintf(paste("%d column(s) of X are linearly dependent on the others and are",
                        "left out of the fit, with NA coefficients: %s"),
                  length(aliased), paste(shown, collapse = ", ")), call. = FALSE)
}

# The whole fit from checked-or-not input to the result object.
.rq_fit <- function(X, y, tau, weights, offset, control, call, R = NULL, r = NULL) {
  started <- proc.time()[["elapsed"]]
  prep <- .rq_prepare(X, y, tau, weights, offset, control, R, r)
  .rq_warn_aliased(prep)
  pieces <- .rq_fit_grid(prep)
  .rq_result(prep, pieces, call, proc.time()[["elapsed"]] - started)
}

# ---------------------------------------------------------------------------
# User-facing fits

# The formula method's call as the generic's: the method named by the
# generic, so that update() and printing see rq_sparse(...).
.rq_generic_call <- function(call, generic) {
  call[[1L]] <- as.name(generic)
  call
}

# Dispatch on the first argument, also when it is given by name as
# `formula = ` (as update() writes it).
rq_sparse <- function(X, ...) {
  if (missing(X) && "formula" %in% ...names()) {
    call <- sys.call()
    call[[1L]] <- rq_sparse.formula
    return(eval(call, parent.frame()))
  }
  UseMethod("rq_sparse")
}

rq_sparse.default <- function(X, y, tau = 0.5, weights = NULL, offset = NULL, tol = 1e-8,
                              max_iter = 100L, cache_kb = 64L, unroll = 4L,
                              threads = getOption("vatel.threads", 1L), preprocess = "auto",
                              ...) {
  .rq_no_dots(...)
  call <- .rq_generic_call(match.call(), "rq_sparse")
  control <- .rq_control(tol, max_iter, cache_kb, unroll, threads, preprocess)
  .rq_fit(X, y, tau, weights, offset, control, call)
}

rq_sparse.formula <- function(formula, data, tau = 0.5, weights, subset, na.action, offset,
                              contrasts = NULL, ...) {
  call <- .rq_generic_call(match.call(), "rq_sparse")
  frame <- .rq_model_frame(match.call(expand.dots = FALSE), parent.frame())
  fit <- rq_sparse.default(frame$X, frame$y, tau = tau, weights = frame$weights,
                           offset = frame$offset, ...)
  .rq_formula_result(fit, frame, call)
}

rq_sparse_constrained <- function(X, ...) {
  if (missing(X) && "formula" %in% ...names()) {
    call <- sys.call()
    call[[1L]] <- rq_sparse_constrained.formula
    return(eval(call, parent.frame()))
  }
  UseMethod("rq_sparse_constrained")
}

rq_sparse_constrained.default <- function(X, y, R, r, tau = 0.5, weights = NULL,
                                          offset = NULL, tol = 1e-8, max_iter = 100L,
                                          cache_kb = 64L, unroll = 4L,
                                          threads = getOption("vatel.threads", 1L),
                                          preprocess = "auto", ...) {
  .rq_no_dots(...)
  call <- .rq_generic_call(match.call(), "rq_sparse_constrained")
  control <- .rq_control(tol, max_iter, cache_kb, unroll, threads, preprocess)
  .rq_fit(X, y, tau, weights, offset, control, call, R, r)
}

rq_sparse_constrained.formula <- function(formula, data, R, r, tau = 0.5, weights, subset,
                                          na.action, offset, contrasts = NULL, ...) {
  call <- .rq_generic_call(match.call(), "rq_sparse_constrained")
  frame <- .rq_model_frame(match.call(expand.dots = FALSE), parent.frame())
  fit <- rq_sparse_constrained.default(frame$X, frame$y, R, r, tau = tau,
                                       weights = frame$weights, offset = frame$offset, ...)
  .rq_formula_result(fit, frame, call)
}

.rq_no_dots <- function(...) {
  if (...length() > 0L) {
    given <- ...names()
    given <- if (is.null(given)) rep("", ...length()) else given
    .rq_fail("unused argument(s): %s",
             paste(ifelse(nzchar(given), given, "<unnamed>"), collapse = ", "))
  }
}

# A warning naming the arguments in `...` that method `what` does not use
# (say B = 100 meant as R = 100), which would otherwise pass unnoticed.
.rq_warn_dots <- function(what, ...) {
  if (...length() == 0L) return(invisible())
  given <- ...names()
  given <- if (is.null(given)) rep("", ...length()) else given
  warning(sprintf("%s does not use argument(s) %s: they are ignored", what,
                  paste(ifelse(nzchar(given), given, "<unnamed>"), collapse = ", ")),
          call. = FALSE)
}

# The model frame of a formula call (`mcall` from match.call(expand.dots =
# FALSE)) evaluated in `env`, and the sparse design built from it.
.rq_model_frame <- function(mcall, env) {
  keep <- match(c("formula", "data", "subset", "weights", "na.action", "offset"),
                names(mcall), 0L)
  mf <- mcall[c(1L, keep)]
  mf$drop.unused.levels <- TRUE
  mf[[1L]] <- quote(stats::model.frame)
  mf <- eval(mf, env)
  if (nrow(mf) == 0L)
    .rq_fail("there are no observations to fit (none left after subset and na.action)")
  terms <- attr(mf, "terms")
  y <- stats::model.response(mf, "numeric")
  if (is.null(y)) .rq_fail("the formula has no response")
  contrasts <- eval(mcall$contrasts, env)
  X <- .rq_design_from_frame(terms, mf, contrasts)
  attr(X, "empty_aliased") <- TRUE  # an empty factor cell is an aliased column
  list(X = X, y = y, weights = as.vector(stats::model.weights(mf)),
       offset = as.vector(stats::model.offset(mf)), terms = terms, frame = mf,
       xlevels = stats::.getXlevels(terms, mf), contrasts = attr(X, "contrasts"),
       na.action = attr(mf, "na.action"))
}

# The design of model frame `mf` for `terms`, coded as stats::model.matrix
# codes it. Matrix::sparse.model.matrix is used only where its coding is
# known to be right: every factor coded by treatment contrasts. Other
# contrasts (sum, Helmert, polynomial, user matrices) give columns it fills
# wrongly when the factor interacts with a numeric variable; they make dense
# columns anyway, so those designs are built densely and stored sparse.
.rq_design_from_frame <- function(terms, mf, contrasts) {
  if (.rq_all_treatment(terms, mf, contrasts)) {
    .rq_check_term_labels(terms)
    X <- Matrix::sparse.model.matrix(terms, mf, contrasts.arg = contrasts)
    colnames(X) <- .rq_model_matrix_names(X, terms, mf, contrasts)
    return(X)
  }
  .rq_check_dense_size(terms, mf, contrasts)
  dense <- stats::model.matrix(terms, mf, contrasts.arg = contrasts)
  plain <- matrix(as.double(dense), nrow(dense), ncol(dense), dimnames = dimnames(dense))
  X <- methods::as(methods::as(methods::as(plain, "dMatrix"), "generalMatrix"), "CsparseMatrix")
  attr(X, "assign") <- attr(dense, "assign")
  attr(X, "contrasts") <- attr(dense, "contrasts")
  X
}

# Whether every factor the terms use is coded by treatment contrasts: the
# contrasts given for it, else its own "contrasts" attribute, else the
# option "contrasts" (unordered or ordered).
.rq_all_treatment <- function(terms, mf, contrasts) {
  defaults <- getOption("contrasts", c("contr.treatment", "contr.poly"))
  used <- rownames(attr(terms, "factors"))
  for (name in intersect(used, names(mf))) {
    value <- mf[[name]]
    if (!is.factor(value) && !is.logical(value) && !is.character(value)) next
    coding <- contrasts[[name]]
    if (is.null(coding) && is.factor(value)) coding <- attr(value, "contrasts")
    if (is.null(coding)) coding <- if (is.ordered(value)) defaults[[2L]] else defaults[[1L]]
    treatment <- (is.character(coding) && identical(coding, "contr.treatment")) ||
      identical(coding, stats::contr.treatment)
    if (!treatment) return(FALSE)
  }
  TRUE
}

# A dense design of n rows and p columns must fit in memory: p is found
# from the design of the first row (factors keep all their levels).
.rq_check_dense_size <- function(terms, mf, contrasts,
                                 limit = getOption("vatel.max_dense_design", 2^28)) {
  if (nrow(mf) == 0L) return(invisible(NULL))
  p <- ncol(stats::model.matrix(terms, mf[1L, , drop = FALSE], contrasts.arg = contrasts))
  if (as.double(nrow(mf)) * p > limit)
    .rq_fail(paste("the design has %d rows and %d columns, too many to build with",
                   "non-treatment contrasts (which give dense columns): use treatment",
                   "contrasts, or raise options(vatel.max_dense_design = ) above %.0f"),
             nrow(mf), p, limit)
  invisible(NULL)
}

# Column names as model.matrix gives them, taken from the dense design of
# the first row (sparse.model.matrix names the columns of matrix variables
# such as bs(x, 8), alone or in interactions, differently).
.rq_model_matrix_names <- function(X, terms, mf, contrasts) {
  if (nrow(mf) == 0L) return(.rq_matrix_term_names(X, terms, mf))
  names <- colnames(stats::model.matrix(terms, mf[1L, , drop = FALSE], contrasts.arg = contrasts))
  if (length(names) != ncol(X)) return(.rq_matrix_term_names(X, terms, mf))
  names
}

# Column names as model.matrix gives them: sparse.model.matrix drops the
# term label from the columns of a matrix variable such as bs(x, 8).
.rq_matrix_term_names <- function(X, terms, mf) {
  names <- colnames(X)
  assign <- attr(X, "assign")
  labels <- attr(terms, "term.labels")
  if (is.null(assign) || length(assign) != ncol(X)) return(names)
  for (t in seq_along(labels)) {
    value <- mf[[labels[t]]]
    cols <- which(assign == t)
    if (is.matrix(value) && !is.factor(value) && ncol(value) == length(cols)) {
      inner <- colnames(value)
      if (is.null(inner)) inner <- seq_len(ncol(value))
      names[cols] <- paste0(labels[t], inner)
    }
  }
  names
}

# Matrix::sparse.model.matrix splits term labels at every ':' to find the
# variables of an interaction, so a variable written pkg::f(x) breaks it.
.rq_check_term_labels <- function(terms) {
  vars <- vapply(as.list(attr(terms, "variables"))[-1L],
                 function(v) paste(deparse(v, width.cutoff = 500L), collapse = " "), "")
  bad <- vars[grepl("::", vars, fixed = TRUE)]
  if (length(bad) > 0L)
    .rq_fail(paste("formula terms written with '::' (%s) cannot be coded by",
                   "Matrix::sparse.model.matrix: attach the package (e.g. library(splines))",
                   "and write the function without its prefix"), paste(bad, collapse = ", "))
}

.rq_formula_result <- function(fit, frame, call) {
  fit$call <- call
  fit$terms <- frame$terms
  fit$model <- frame$frame
  fit$xlevels <- frame$xlevels
  fit$contrasts <- frame$contrasts
  fit$assign <- attr(frame$X, "assign")
  fit$na.action <- frame$na.action
  fit
}
