// The compiled entries of the fits' preprocessing path (.Call).
//
// A design reaches them by rows, as the R layer keeps it: A' = X in CSR
// (t_val, t_col, t_ptr; n rows over n_cols columns), every index 1-based.  An observation's side is an integer code: 0 when
// its residual sign is fixed below the fit (primal variable at 0), 1 when it
// is kept in the reduced problem, 2 when fixed above (primal variable at 1).
//
// Every entry gives the same doubles for every thread count: the outputs are
// split into disjoint blocks, each filled by the operations of the serial
// loop in its order, and every sum is taken over fixed chunks whose partial
// sums are added in chunk order.
#ifndef VATEL_BOUNDARY_PREPROCESS_CALLS_R_H
#define VATEL_BOUNDARY_PREPROCESS_CALLS_R_H

#include <Rinternals.h>

extern "C" {

// The band of residuals e around the tau-th quantile: ranks lo and hi
// (doubles; ranks outside 1..n leave that side empty).  An observation is
// below (0) when its residual is smaller than the lo-th smallest, above (2)
// when larger than the hi-th smallest, else kept (1): list(side, below,
// above), the codes and the counts of either fixed side.
SEXP vatel_pre_band(SEXP residuals, SEXP lo, SEXP hi);

// The reduced problem of a band: the kept rows in increasing order, then
// one pseudo-observation for the rows below and one for those above (each
// when its side is not empty), whose row of X and response are the sums of
// its members' rows and responses, added in increasing row order (entries
// that sum to exactly zero are left out).  list(t_val, t_col, t_ptr: the
// reduced X by rows; x_val, a_col, a_ptr: by columns (A = X' in CSR);
// x_i, x_p: the same columns 0-based, as a dgCMatrix holds them; y; kept:
// the rows kept; groups: whether each pseudo-observation is present).
SEXP vatel_pre_reduce(SEXP t_val, SEXP t_col, SEXP t_ptr, SEXP n_cols, SEXP y, SEXP side,
                      SEXP threads);

// The check of a reduced fit on all n observations, from their residuals e
// under its coefficients and the duals of its kept rows (in the order of
// the rows kept, which may be followed by those of the pseudo-observations).
// list(dual: the duals spread over all n, 1 above and 0 below; violators:
// the fixed observations on the wrong side of the fit; side: the codes with
// the violators kept; objective: sum of e (tau - [e < 0]); gap: the duality
// gap of e and the spread duals, sum over e >= 0 of e (1 - dual) and over
// e < 0 of -e dual).
SEXP vatel_pre_check(SEXP residuals, SEXP side, SEXP kept_dual, SEXP tau, SEXP threads);
}

#endif
