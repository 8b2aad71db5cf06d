// The compiled entries through which the R functions fit (.Call).
//
// vatel_fit_analyse analyses the pattern of a design once: the normal
// matrix, its ordering and partition, the exact work sizes and the term
// maps (solvers/fit_workspace.h).  It returns a list whose first element is
// the workspace, an external pointer freed with the list, followed by the
// analysis status and sizes.  vatel_fit_run runs the plain or, given the
// constraints, the constrained Frisch-Newton iteration on that workspace
// from a start, and returns the last iterate with the status, the iteration
// count and the phase times.  Every index argument is a 1-based integer
// vector and every value argument a double vector, as the CSR lists of the
// R layer hold them; they are read in place, never copied.
#ifndef VATEL_BOUNDARY_FIT_CALLS_R_H
#define VATEL_BOUNDARY_FIT_CALLS_R_H

#include <Rinternals.h>

extern "C" {

// n_obs: n; a_col, a_ptr: A = X' (m rows); a_t_col, a_t_ptr: A' (n rows);
// constraints: NULL, or list(n_ineq, r_col, r_ptr, r_t_col, r_t_ptr) of R
// (q rows) and R' (m rows); cache_kb: cache size of the supernode splitting;
// the number of threads that build the patterns and term maps (the
// analysis is the same for every count).
SEXP vatel_fit_analyse(SEXP n_obs, SEXP a_col, SEXP a_ptr, SEXP a_t_col, SEXP a_t_ptr,
                       SEXP constraints, SEXP cache_kb, SEXP threads);

// workspace: the first element of vatel_fit_analyse's result; A' and A in
// CSR (values, columns, row pointers) with the analysed patterns; b (m);
// the start x, s, z, w (n) and y (m); constraints: NULL, or list(r_val,
// r_col, r_ptr, r_t_val, r_t_col, r_t_ptr, c2, x2, z2); gap_tol; the
// iteration limit; the unroll level; the number of threads (the fit is the
// same for every count).  The result also holds the native memory of the
// workspace in bytes.
SEXP vatel_fit_run(SEXP workspace, SEXP a_t_val, SEXP a_t_col, SEXP a_t_ptr, SEXP a_val,
                   SEXP a_col, SEXP a_ptr, SEXP b, SEXP x, SEXP s, SEXP y, SEXP z, SEXP w,
                   SEXP constraints, SEXP gap_tol, SEXP iter_limit, SEXP unroll,
                   SEXP threads);

// The least-squares coefficients of y on the analysed design, by the
// library's sparse Cholesky factorization of X'X on the workspace's
// pattern: list(beta, info), info 0 or the driver's code (10: tiny pivots,
// X rank deficient).
SEXP vatel_fit_least_squares(SEXP workspace, SEXP a_t_val, SEXP a_t_col, SEXP a_t_ptr,
                             SEXP a_val, SEXP a_col, SEXP a_ptr, SEXP y, SEXP unroll,
                             SEXP threads);

// Frees the native memory of a workspace of vatel_fit_analyse at once
// rather than when R collects its handle; a released workspace is refused
// by every entry that runs on one.  Releasing twice does nothing.
SEXP vatel_fit_release(SEXP workspace);

// The rank check's factorization of a Gram matrix held by one triangle in
// compressed columns (the slots i, p and x of a dsCMatrix, 0-based): the
// ordering, partition, symbolic factorization, work-storage set-up and the
// numeric factorization (later-call path) of the Cholesky driver, exactly
// as sparse_chol() runs them, with tiny pivots kept in the factor (status
// 10).  A list of the factor storage, the two analysis times, the stage
// that failed ("" when none) and its status.  The numeric factorization
// runs on `threads` threads: the same factor for every count.
SEXP vatel_gram_factor(SEXP g_i, SEXP g_p, SEXP g_x, SEXP cache_kb, SEXP unroll,
                       SEXP threads);

// The minimum-degree ordering of ordmmd_ for a symmetric pattern without
// its diagonal (1-based adj_start, adj_index), the same permutation, run
// with room for its word-parallel sets: list(perm, inv_perm, status).
SEXP vatel_order(SEXP adj_start, SEXP adj_index);

// The upper triangle of the Gram matrix of X diag(scale), as the slots i,
// p, x of a dsCMatrix: the entries that Matrix::crossprod() gives for the
// scaled columns, summed in the same order, so equal to the last bit.  X
// is given by columns (dgCMatrix slots i, p, x) and by rows (A' in CSR:
// values, columns, row pointers from 1), as the fits hold it.  Summed on
// `threads` threads by ranges of columns: the same doubles for every count.
SEXP vatel_gram(SEXP x_i, SEXP x_p, SEXP x_x, SEXP t_val, SEXP t_col, SEXP t_ptr,
                SEXP scale, SEXP threads);

// The CSR arrays of a design X of n_rows rows held as a dgCMatrix (slots
// i, p, x): A = X' (its columns and row pointers; its values are x as it
// stands) and A' = X by rows (values, columns, row pointers), by one
// counting transpose: list(a_col, a_ptr, t_val, t_col, t_ptr).  The rows
// of A' are filled on `threads` threads by blocks: the same arrays for
// every count.
SEXP vatel_design_csr(SEXP x_i, SEXP x_p, SEXP x_x, SEXP n_rows, SEXP threads);

// The same A' = X by rows alone: list(t_val, t_col, t_ptr), the arrays
// of vatel_design_csr.
SEXP vatel_design_rows(SEXP x_i, SEXP x_p, SEXP x_x, SEXP n_rows, SEXP threads);

// The largest absolute entry of each column of a dgCMatrix (slots p, x);
// 0 for an empty column.
SEXP vatel_column_max(SEXP x_p, SEXP x_x);

// One pass over the stored values of a sparse matrix: list(first_bad, the
// 1-based position of the first value that is not finite, 0 when none;
// any_zero, whether a stored value before it is zero).
SEXP vatel_value_scan(SEXP x_x);

// The position (from 1) of the first element of the list `parts` that is
// not a double vector of finite, strictly positive values; 0 when none.
SEXP vatel_positive_scan(SEXP parts);

// The dual slacks of the start from the least-squares residuals e and the
// margin m: list(z = pmax(-e, 0) + m, w = pmax(e, 0) + m), the same doubles,
// in one pass.
SEXP vatel_start_slacks(SEXP residuals, SEXP margin);

// Column sums of a dgCMatrix (slots i, p, x), each summed from zero in the
// column's order, as Matrix::colSums() sums them: list(plain, the sums of
// the entries; weighted, their sums weighted by sin(1.1 + 0.7 i) + 2 for
// the 0-based row i, a fingerprint under which equal columns agree;
// squares, the sums of their squares, those of colSums(X^2)); ranges of
// columns on `threads` threads, each column whole on one.
SEXP vatel_column_sums(SEXP x_i, SEXP x_p, SEXP x_x, SEXP threads);

// The values of X diag(scale) for a dgCMatrix X (slots p and x): each
// entry times its column's scale, the doubles of x * rep(scale, diff(p));
// ranges of columns on `threads` threads.
SEXP vatel_scale_columns(SEXP x_p, SEXP x_x, SEXP scale, SEXP threads);

// The residuals y - X beta from X by rows (A' in CSR, 1-based), each row's
// product summed from zero over its columns in increasing order, the
// doubles of y - as.vector(X %*% beta); rows by blocks on `threads`
// threads.
SEXP vatel_residuals(SEXP t_val, SEXP t_col, SEXP t_ptr, SEXP beta, SEXP y, SEXP threads);

// The fitted values, residuals and objective of coefficients `beta` on a
// dgCMatrix X (slots i, p, x; no NA in beta): list(fitted = the doubles of
// as.vector(X %*% beta) (+ offset), residuals = y - fitted, objective =
// sum(w * residuals * (tau - (residuals < 0))) summed as sum() sums, in
// long double when `long_double`), in one pass over X and one over the
// observations.  offset and weights may be NULL.  Ranges of observations
// on `threads` threads, with the same doubles for every count.
SEXP vatel_fit_values(SEXP x_i, SEXP x_p, SEXP x_x, SEXP beta, SEXP y, SEXP offset,
                      SEXP weights, SEXP tau, SEXP threads, SEXP long_double);

// The plain run of vatel_fit_run from the start that .rq_start makes of
// the least-squares residuals (x = 1 - tau, s = tau, z and w the slacks of
// vatel_start_slacks with margin `margin`), built straight into the
// iterate instead of being passed and copied; the gap tolerance is tol
// times the start's duality gap sum(z * x) + sum(w * s), summed as R's
// sum() sums (in long double when `long_double`, as capabilities()
// reports R's).  Returns list(info, iterations, x, y, timing, bytes) as
// vatel_fit_run (s, z and w stay inside), gap (the last iterate's duality
// gap, so summed), gap_tol and bad_start: 0, or 1 to 4 for the first of
// x, s, z, w that is not finite and positive, in which case nothing ran.
SEXP vatel_fit_run_start(SEXP workspace, SEXP a_t_val, SEXP a_t_col, SEXP a_t_ptr, SEXP a_val,
                         SEXP a_col, SEXP a_ptr, SEXP b, SEXP y, SEXP residuals, SEXP margin,
                         SEXP tau, SEXP tol, SEXP iter_limit, SEXP unroll, SEXP threads,
                         SEXP long_double);

// The middle order statistics of the nonzero |y| (y finite): the one
// value at (count + 1) %/% 2 for an odd count, the two there and next for
// an even one (in increasing order), none for no nonzero value; so that
// median(abs(y[y != 0])) is that value or mean() of the two.
SEXP vatel_median_parts(SEXP y);

// The rows `rows` (1-based, in the order given) of a design held by rows
// (A' in CSR: values, columns, row pointers; n_cols columns), as CSR
// arrays: list(t_val, t_col, t_ptr).
SEXP vatel_select_rows(SEXP t_val, SEXP t_col, SEXP t_ptr, SEXP n_cols, SEXP rows);

// Column sums over a band of a design held by rows: side (one integer per
// row) is 0 below the band, 1 in it, 2 above; list(above: the column sums
// of the rows above; low, high: the sums of the negative and of the
// positive entries of the rows in the band), each summed in row order.
SEXP vatel_band_sums(SEXP t_val, SEXP t_col, SEXP t_ptr, SEXP n_cols, SEXP side);
}

#endif
