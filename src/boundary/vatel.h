// vatel.h: the exported routines of the vatel library.
//
// Call frame
// ----------
// Every routine declared here has C linkage and is exported under exactly
// the name shown (lower case, trailing underscore); nothing else leaves the
// library.  The host calls them one operation at a time:
//
//  * Every argument is a pointer, scalars included: a scalar that a routine
//    only reads still arrives by address.  Integers are signed 32-bit
//    (int32_t) and reals are IEEE doubles; the only other types at the
//    boundary are the float clock reading of gtimer_ and the fixed-width
//    text fields of prtmt_.
//  * Arrays are allocated by the caller, work space included, and indexed
//    from 1: element k of an array is at offset k-1 from the pointer passed.
//    Every index stored in an array (row and column numbers, pointers,
//    positions, permutation entries) is 1-based as well.  A few work arrays
//    are indexed from 0; their comments say so, and the pointer passed is
//    then that of entry 0.
//  * No routine allocates, frees, keeps a pointer past its return or keeps
//    any state between calls; what must survive from one call to the next
//    survives in the caller's arrays.
//  * Failures come back only as an int32 code in the status argument
//    info_flag: 0 is success, any other value is a code of the routine that
//    set it.  Nothing is printed except by lstats_ and prtmt_.
//  * The argument order is fixed.  An argument stays in the list even where
//    the routine never reads it; positions whose content is open to the
//    caller are declared `const void* unused_<position>`.
//  * const marks what a routine never writes.  Inputs that a routine may
//    overwrite in place (amudia_, csrmsr_, csrcoo_) and inputs that it
//    disturbs and restores (csort_, ivperm_, dvperm_) are not const.
//  * Only getelm_ (the element found), gtimer_ (process time) and i0srt_
//    (the scaled count) return a value; every other routine returns nothing.
//
// Storage forms
// -------------
//  CSR, m x n with nz entries: values double[nz], column indices int32[nz]
//    (1..n), row pointers int32[m+1]; ptr(1) = 1, row i occupies
//    ptr(i)..ptr(i+1)-1, ptr(m+1) = nz+1.  The column order within a row is
//    free and columns may repeat, unless a routine asks for sorted rows.
//    Operands are a_val/a_col/a_ptr and b_val/b_col/b_ptr, the result is
//    c_val/c_col/c_ptr, and capacity is the room of c_val and c_col.
//  CSC: the CSR form of the transpose (row indices, column pointers).
//  COO: values, row indices and column indices, nz each, in any order.
//  MSR of a square matrix of order n (msr_val, msr_index): positions 1..n
//    hold the diagonal and the row pointers (msr_index(1) = n+2), position
//    n+1 the last pointer, positions n+2.. the off-diagonal values and their
//    columns.  adj_pattern is the same index array with its first n+1
//    entries reduced by n+1: adj_start (n+1 pointers from 1) followed by
//    adj_index (adj_len columns), off-diagonal, both triangles.
//  Dense: column-major, element (i, j) at (j-1)*lead_dim + i.
//  Supernodal factor L of P*A*P' = L*L' (order neq): perm (new to old) and
//    inv_perm (old to new); col_count per column; super_count supernodes
//    with super_first (super_count+1 entries, the last neq+1) and col_super;
//    row lists sub_start (super_count+1) / sub_index per supernode; values
//    fact_start (neq+1) / fact_values column by column, diagonal first;
//    split_sizes the cache blocks of each supernode from its first column;
//    tmp_vec the update buffer of tmp_size doubles.
//  timing: 7 doubles of accumulated process time, one per phase.
//
// Preconditions
// -------------
// The routines compare the sizes they compute with the capacities and work
// sizes they are given, and check nothing else.  For every routine the
// caller must ensure that
//  * every array has at least the length stated for it, and a capacity or
//    work size is never larger than the real length of its array;
//  * every pointer array starts at 1 and is non-decreasing;
//  * every stored index lies in its range (a column of an m x n matrix in
//    1..n, a row number in 1..m, a permutation is a permutation);
//  * an array the routine writes shares no element with one it reads,
//    except where the routine's comment allows it;
//  * every count the caller states (neq, nz, entry counts) is below 2^31-1,
//    so that its one-past-the-end pointer is an int32.
// The comment of each routine adds what that routine relies on ("Needs")
// and what it detects.  A violation that a routine does not detect may make
// it read or write outside the caller's arrays; one that it detects sets
// its status and returns, with the outputs partly written and not to be
// used.
//
// Sizes past the int32 range.  Every total the library computes (factor
// entries, subscripts, the update buffer, the entries of a product or a
// sum) is formed in 64 bits.  A routine with a status refuses a total whose
// one-past-the-end pointer does not fit in int32 (sfinit_ -2, symfct_ -3,
// chlfct_ 5 or 6) before writing anything past its arrays; a routine
// without one stores the total saturated at 2147483647 (fcnthn_, fsup1_,
// fntsiz_, bfinit_, amubdg_, aplbdg_), which no capacity can pass.
//
// Values that are not finite.  A NaN or an infinity in a matrix that the
// Cholesky routines factor reaches some pivot, and a pivot that is not
// finite counts as tiny (blkfct_ -1, chlfct_ 10).  The solvers stop with
// code 17 as soon as the duality gap, which sums every component of the
// iterate, is not finite.
#ifndef VATEL_H
#define VATEL_H

#include <stdint.h>

#ifndef VATEL_EXPORT
#define VATEL_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

// =============================================================================
// Update-kernel routine pointers
//
// The numeric factorization takes one matrix kernel (mmpy1_, mmpy2_, mmpy4_,
// mmpy8_) and the vector kernel of the same level (smxpy1_ .. smxpy8_) as
// routine pointers; the Cholesky driver picks the pair from unroll_level.
// Source: n columns of src_vals, column k at src_start(k)..src_start(k+1)-1,
// of which only the last m values are read.  target: a packed lower
// trapezoid of q columns, the first target_len long, each next one shorter.
// =============================================================================

typedef void (*vatel_matrix_kernel)(const int32_t* m, const int32_t* n, const int32_t* q,
                                    const int32_t* src_start, const double* src_vals,
                                    double* target, const int32_t* target_len);

typedef void (*vatel_vector_kernel)(const int32_t* m, const int32_t* n, double* y,
                                    const int32_t* src_start, const double* src_vals);

// =============================================================================
// Quantile-regression interior-point solvers
//
// Frisch-Newton predictor-corrector iteration over the sparse normal equations.
// The entries slice their work arrays by fixed offsets and run the iteration;
// z and w travel inside obs_work (blocks 2 and 3) for srqfn_ and inside
// obs_vectors (blocks 1 and 2) for srqfnc_.
// =============================================================================

// Sparse regression-quantile fit: cuts factor_maps, par_work and obs_work into
// the maps and vectors of the method and runs slpfn_.  info_flag: 0, 1 (split
// does not fit), 2 (normal matrix does not fit), a Cholesky code 3..12 or 16,
// or 17 (the duality gap is not finite).
// Needs: x, s, z, w strictly positive (a zero divides by zero); amat_t the
// transpose of amat with the same values; every row of A holding an entry,
// so that all n_par diagonal entries of the normal matrix are stored (a
// missing one is detected as code 1); aq_* of nnz(A) entries, msr_* of
// prod_capacity+1, sub_index of max(sub_capacity, adj_len), int_work of
// 7*n_par+3, and each capacity the real length of its arrays.
// Detects: the capacities (1, 2, 5, 6, 9), a breakdown of the factorization
// (10, which a NaN or an infinity in A gives), and a duality gap that is not
// finite (17), which a NaN or an infinity in the start (x, s, z, w, as a NaN
// response or tau gives) shows at once and one in b after the first step.
// On 17 before any iteration, iter_count is 0 and only timing is written;
// later, the arrays hold the iterate of the step that made the gap
// non-finite.  On any other code they hold the last completed iterate.
VATEL_EXPORT void srqfn_(
    const int32_t* n_obs,           /*  1 */
    const int32_t* n_par,           /*  2 */
    const void* unused_3,           /*  3 */
    const double* amat_t_val,       /*  4 */
    const int32_t* amat_t_col,      /*  5 */
    const int32_t* amat_t_ptr,      /*  6 */
    const double* amat_val,         /*  7 */
    const int32_t* amat_col,        /*  8 */
    const int32_t* amat_ptr,        /*  9 */
    const void* unused_10,          /* 10 */
    double* aq_val,                 /* 11 */
    int32_t* aq_col,                /* 12 */
    int32_t* aq_ptr,                /* 13 */
    double* msr_val,                /* 14 */
    int32_t* msr_index,             /* 15 */
    const int32_t* prod_capacity,   /* 16 */
    double* prod_val,               /* 17 */
    int32_t* prod_col,              /* 18 */
    int32_t* prod_ptr,              /* 19 */
    const int32_t* sub_capacity,    /* 20 */
    int32_t* sub_index,             /* 21 */
    int32_t* sub_start,             /* 22 */
    const int32_t* fact_capacity,   /* 23 */
    double* fact_values,            /* 24 */
    int32_t* fact_start,            /* 25 */
    int32_t* factor_maps,           /* 26 */
    const void* unused_27,          /* 27 */
    int32_t* int_work,              /* 28 */
    int32_t* super_first,           /* 29 */
    const int32_t* tmp_capacity,    /* 30 */
    double* tmp_vec,                /* 31 */
    double* par_work,               /* 32 */
    double* obs_work,               /* 33 */
    const int32_t* cache_kb,        /* 34 */
    const int32_t* unroll_level,    /* 35 */
    double* primal_x,               /* 36 */
    double* primal_s,               /* 37 */
    const void* unused_38,          /* 38 */
    double* rhs_work,               /* 39 */
    double* dual_y,                 /* 40 */
    const double* rhs_b,            /* 41 */
    const double* gap_tol,          /* 42 */
    int32_t* info_flag,             /* 43 */
    int32_t* iter_count,            /* 44 */
    double* timing);                /* 45 */

// Frisch-Newton predictor-corrector iteration with every map and vector passed
// separately (r_vec = z - w, q_vec = the normal-matrix weights, prod_vec = the
// product vector A*x and later A*qcorr).  Needs, detects and reports what
// srqfn_ does; the vectors must not overlap.
VATEL_EXPORT void slpfn_(
    const int32_t* n_obs,           /*  1 */
    const int32_t* n_par,           /*  2 */
    const void* unused_3,           /*  3 */
    const double* amat_t_val,       /*  4 */
    const int32_t* amat_t_col,      /*  5 */
    const int32_t* amat_t_ptr,      /*  6 */
    const double* amat_val,         /*  7 */
    const int32_t* amat_col,        /*  8 */
    const int32_t* amat_ptr,        /*  9 */
    const void* unused_10,          /* 10 */
    double* aq_val,                 /* 11 */
    int32_t* aq_col,                /* 12 */
    int32_t* aq_ptr,                /* 13 */
    double* msr_val,                /* 14 */
    int32_t* msr_index,             /* 15 */
    const int32_t* sub_capacity,    /* 16 */
    int32_t* sub_index,             /* 17 */
    int32_t* sub_start,             /* 18 */
    const int32_t* fact_capacity,   /* 19 */
    double* fact_values,            /* 20 */
    int32_t* fact_start,            /* 21 */
    int32_t* inv_perm,              /* 22 */
    int32_t* perm,                  /* 23 */
    const void* unused_24,          /* 24 */
    int32_t* int_work,              /* 25 */
    int32_t* col_count,             /* 26 */
    int32_t* col_super,             /* 27 */
    int32_t* super_first,           /* 28 */
    int32_t* split_sizes,           /* 29 */
    const int32_t* tmp_capacity,    /* 30 */
    double* tmp_vec,                /* 31 */
    double* perm_rhs,               /* 32 */
    const int32_t* cache_kb,        /* 33 */
    const int32_t* unroll_level,    /* 34 */
    double* primal_x,               /* 35 */
    double* primal_s,               /* 36 */
    const void* unused_37,          /* 37 */
    double* rhs_work,               /* 38 */
    double* dual_y,                 /* 39 */
    const double* rhs_b,            /* 40 */
    double* r_vec,                  /* 41 */
    double* dual_z,                 /* 42 */
    double* dual_w,                 /* 43 */
    double* q_vec,                  /* 44 */
    const int32_t* prod_capacity,   /* 45 */
    double* prod_val,               /* 46 */
    int32_t* prod_col,              /* 47 */
    int32_t* prod_ptr,              /* 48 */
    double* dy,                     /* 49 */
    double* dx,                     /* 50 */
    double* ds,                     /* 51 */
    double* dz,                     /* 52 */
    double* dw,                     /* 53 */
    double* dzdx,                   /* 54 */
    double* dwds,                   /* 55 */
    double* corr,                   /* 56 */
    double* inv_x,                  /* 57 */
    double* inv_s,                  /* 58 */
    double* qcorr,                  /* 59 */
    double* prod_vec,               /* 60 */
    const double* gap_tol,          /* 61 */
    int32_t* info_flag,             /* 62 */
    int32_t* iter_count,            /* 63 */
    double* timing);                /* 64 */

// Ratio test: the primal and dual step lengths that keep x, s and z, w
// positive, each min(1, step_factor * distance to the nearest bound).
// Needs n_obs entries in each vector; no status (a NaN component imposes
// no bound).
VATEL_EXPORT void bound_(
    const double* primal_x, const double* dx, const double* primal_s, const double* ds,
    const double* dual_z, const double* dz, const double* dual_w, const double* dw,
    const int32_t* n_obs, const double* step_factor, double* step_primal, double* step_dual);

// Regression-quantile fit under n_ineq extra linear inequality constraints
// on the coefficients (rows of R): slices par_vectors, obs_vectors and
// ineq_vectors and runs slpfnc_.  info_flag: 0, 1, 13, 14, 15, a Cholesky
// code 3..12 or 16, or 17 (the duality gap is not finite).
// Needs what srqfn_ needs, and x2, z2 strictly positive, rmat_t the
// transpose of rmat, aq_* of max(nnz(A), nnz(R)) entries, corr_work of
// max(n_obs, n_ineq).  Detects the capacities of the two products and the
// sum (13, 14, 15), the split (1), the Cholesky codes, and a gap that is not
// finite (17), as srqfn_; a NaN among the costs c2 shows after the first
// step.
VATEL_EXPORT void srqfnc_(
    const int32_t* n_obs,            /*  1 */
    const int32_t* n_par,            /*  2 */
    const void* unused_3,            /*  3 */
    const double* amat_t_val,        /*  4 */
    const int32_t* amat_t_col,       /*  5 */
    const int32_t* amat_t_ptr,       /*  6 */
    const double* amat_val,          /*  7 */
    const int32_t* amat_col,         /*  8 */
    const int32_t* amat_ptr,         /*  9 */
    const int32_t* n_ineq,           /* 10 */
    const void* unused_11,           /* 11 */
    const double* rmat_val,          /* 12 */
    const int32_t* rmat_col,         /* 13 */
    const int32_t* rmat_ptr,         /* 14 */
    const double* rmat_t_val,        /* 15 */
    const int32_t* rmat_t_col,       /* 16 */
    const int32_t* rmat_t_ptr,       /* 17 */
    const void* unused_18,           /* 18 */
    double* aq_val,                  /* 19 */
    int32_t* aq_col,                 /* 20 */
    int32_t* aq_ptr,                 /* 21 */
    double* msr_val,                 /* 22 */
    int32_t* msr_index,              /* 23 */
    const int32_t* prod_capacity,    /* 24 */
    double* prod_val,                /* 25 */
    int32_t* prod_col,               /* 26 */
    int32_t* prod_ptr,               /* 27 */
    const int32_t* prod2_capacity,   /* 28 */
    double* prod2_val,               /* 29 */
    int32_t* prod2_col,              /* 30 */
    int32_t* prod2_ptr,              /* 31 */
    const int32_t* sum_capacity,     /* 32 */
    double* sum_val,                 /* 33 */
    int32_t* sum_col,                /* 34 */
    int32_t* sum_ptr,                /* 35 */
    const int32_t* sub_capacity,     /* 36 */
    int32_t* sub_index,              /* 37 */
    int32_t* sub_start,              /* 38 */
    const int32_t* fact_capacity,    /* 39 */
    double* fact_values,             /* 40 */
    int32_t* fact_start,             /* 41 */
    int32_t* factor_maps,            /* 42 */
    const void* unused_43,           /* 43 */
    int32_t* int_work,               /* 44 */
    int32_t* super_first,            /* 45 */
    const int32_t* tmp_capacity,     /* 46 */
    double* tmp_vec,                 /* 47 */
    const void* unused_48,           /* 48 */
    double* corr_work,               /* 49 */
    double* par_vectors,             /* 50 */
    double* obs_vectors,             /* 51 */
    double* ineq_vectors,            /* 52 */
    const int32_t* cache_kb,         /* 53 */
    const int32_t* unroll_level,     /* 54 */
    double* primal_x,                /* 55 */
    double* primal_x2,               /* 56 */
    double* primal_s,                /* 57 */
    const void* unused_58,           /* 58 */
    const void* unused_59,           /* 59 */
    const double* cost_x2,           /* 60 */
    double* dual_y,                  /* 61 */
    const double* gap_tol,           /* 62 */
    int32_t* info_flag,              /* 63 */
    int32_t* iter_count,             /* 64 */
    double* timing);                 /* 65 */

// Frisch-Newton iteration of the constrained problem, every vector passed
// separately (ds shares the slot that first holds r = z - w, dy the slot of
// the primal residual; prod_vec1/prod_vec2 are the A- and R'-products).
// Needs, detects and reports what srqfnc_ does.
VATEL_EXPORT void slpfnc_(
    const int32_t* n_obs,            /*  1 */
    const int32_t* n_par,            /*  2 */
    const void* unused_3,            /*  3 */
    const double* amat_t_val,        /*  4 */
    const int32_t* amat_t_col,       /*  5 */
    const int32_t* amat_t_ptr,       /*  6 */
    const double* amat_val,          /*  7 */
    const int32_t* amat_col,         /*  8 */
    const int32_t* amat_ptr,         /*  9 */
    const int32_t* n_ineq,           /* 10 */
    const void* unused_11,           /* 11 */
    const double* rmat_val,          /* 12 */
    const int32_t* rmat_col,         /* 13 */
    const int32_t* rmat_ptr,         /* 14 */
    const double* rmat_t_val,        /* 15 */
    const int32_t* rmat_t_col,       /* 16 */
    const int32_t* rmat_t_ptr,       /* 17 */
    const void* unused_18,           /* 18 */
    double* aq_val,                  /* 19 */
    int32_t* aq_col,                 /* 20 */
    int32_t* aq_ptr,                 /* 21 */
    double* msr_val,                 /* 22 */
    int32_t* msr_index,              /* 23 */
    const int32_t* sub_capacity,     /* 24 */
    int32_t* sub_index,              /* 25 */
    int32_t* sub_start,              /* 26 */
    const int32_t* fact_capacity,    /* 27 */
    double* fact_values,             /* 28 */
    int32_t* fact_start,             /* 29 */
    int32_t* inv_perm,               /* 30 */
    int32_t* perm,                   /* 31 */
    const void* unused_32,           /* 32 */
    int32_t* int_work,               /* 33 */
    int32_t* col_count,              /* 34 */
    int32_t* col_super,              /* 35 */
    int32_t* super_first,            /* 36 */
    int32_t* split_sizes,            /* 37 */
    const int32_t* tmp_capacity,     /* 38 */
    double* tmp_vec,                 /* 39 */
    double* rhs_work,                /* 40 */
    double* perm_rhs,                /* 41 */
    const int32_t* cache_kb,         /* 42 */
    const int32_t* unroll_level,     /* 43 */
    double* primal_x,                /* 44 */
    double* primal_x2,               /* 45 */
    double* primal_s,                /* 46 */
    const void* unused_47,           /* 47 */
    const void* unused_48,           /* 48 */
    const double* cost_x2,           /* 49 */
    double* dual_y,                  /* 50 */
    const double* rhs_b,             /* 51 */
    double* r2_vec,                  /* 52 */
    double* dual_z,                  /* 53 */
    double* dual_z2,                 /* 54 */
    double* dual_w,                  /* 55 */
    double* q_vec,                   /* 56 */
    double* q2_vec,                  /* 57 */
    const int32_t* prod_capacity,    /* 58 */
    double* prod_val,                /* 59 */
    int32_t* prod_col,               /* 60 */
    int32_t* prod_ptr,               /* 61 */
    const int32_t* prod2_capacity,   /* 62 */
    double* prod2_val,               /* 63 */
    int32_t* prod2_col,              /* 64 */
    int32_t* prod2_ptr,              /* 65 */
    const int32_t* sum_capacity,     /* 66 */
    double* sum_val,                 /* 67 */
    int32_t* sum_col,                /* 68 */
    int32_t* sum_ptr,                /* 69 */
    double* dy,                      /* 70 */
    double* dx,                      /* 71 */
    double* dx2,                     /* 72 */
    double* ds,                      /* 73 */
    double* dz,                      /* 74 */
    double* dz2,                     /* 75 */
    double* dw,                      /* 76 */
    double* dzdx,                    /* 77 */
    double* dz2dx2,                  /* 78 */
    double* dwds,                    /* 79 */
    double* corr,                    /* 80 */
    double* corr2,                   /* 81 */
    const void* unused_82,           /* 82 */
    double* corr_work,               /* 83 */
    double* prod_vec1,               /* 84 */
    double* prod_vec2,               /* 85 */
    const double* gap_tol,           /* 86 */
    int32_t* info_flag,              /* 87 */
    int32_t* iter_count,             /* 88 */
    double* timing);                 /* 89 */

// Ratio test over both blocks of the constrained problem (x, s, x2 primal;
// z, w, z2 dual).
VATEL_EXPORT void boundc_(
    const double* primal_x,      /*  1 */
    const double* dx,            /*  2 */
    const double* primal_x2,     /*  3 */
    const double* dx2,           /*  4 */
    const double* primal_s,      /*  5 */
    const double* ds,            /*  6 */
    const double* dual_z,        /*  7 */
    const double* dz,            /*  8 */
    const double* dual_z2,       /*  9 */
    const double* dz2,           /* 10 */
    const double* dual_w,        /* 11 */
    const double* dw,            /* 12 */
    const int32_t* n_obs,        /* 13 */
    const int32_t* n_ineq,       /* 14 */
    const double* step_factor,   /* 15 */
    double* step_primal,         /* 16 */
    double* step_dual);          /* 17 */

// =============================================================================
// Sparse Cholesky driver
//
// Factors a symmetric positive definite matrix of order neq into the supernodal
// storage in one call.  call_number <= 1 runs the ordering and the partition;
// later calls for the same pattern reuse them.  info_flag: 0 or 3..12, or 16
// when unroll_level is not 1, 2, 4 or 8 (no numeric factorization then ran).
// Codes: 3, 4, 7, 12 a phase's work space too small; 5 fact_nnz >
// fact_capacity, or a factor that int32 indices cannot address (2^31 - 1
// entries or more); 6 likewise for sub_count and sub_capacity; 8 the kept
// ordering does not belong to the pattern; 9 tmp_size > tmp_capacity;
// 10 one or more pivots tiny, not positive or not finite; 11 tmp_vec too
// small for an update.
// =============================================================================

// Orders, partitions, factors symbolically, scatters the values and factors
// numerically; adds each phase's processor time to timing(1..6).
// Needs: adj_pattern symmetric (both triangles), without diagonal or repeated
// entries, columns in 1..neq; the pattern of the values (mat_ptr,
// mat_index) inside adj_pattern plus the diagonal, both triangles given
// (an entry outside it is scattered outside fact_values); int_work of
// 7*neq+3 entries; sub_index of max(adj_len, sub_capacity); every capacity
// the real length of its array; on a call_number of 2 or more, perm,
// inv_perm, col_count, super_count, col_super and super_first as the first
// call for the same neq and adj_pattern left them.
// Detects: every capacity before anything is written past it, on later
// calls too (5, 6, 9); a kept partition whose structure disagrees with the
// pattern, where a count differs (8); pivots that are tiny, not positive or
// not finite (10).  neq <= 0 is the empty matrix: super_count = 0 and, for
// neq = 0, super_first(1) = sub_start(1) = fact_start(1) = 1; status 0.
VATEL_EXPORT void chlfct_(
    const int32_t* neq,             /*  1 */
    int32_t* sub_start,             /*  2 */
    int32_t* sub_index,             /*  3 */
    int32_t* inv_perm,              /*  4 */
    int32_t* perm,                  /*  5 */
    int32_t* int_work,              /*  6 */
    const int32_t* adj_len,         /*  7 */
    const int32_t* adj_pattern,     /*  8 */
    int32_t* col_count,             /*  9 */
    int32_t* super_count,           /* 10 */
    int32_t* col_super,             /* 11 */
    int32_t* super_first,           /* 12 */
    const int32_t* fact_capacity,   /* 13 */
    const int32_t* sub_capacity,    /* 14 */
    int32_t* fact_start,            /* 15 */
    double* fact_values,            /* 16 */
    const int32_t* mat_ptr,         /* 17 */
    const int32_t* mat_index,       /* 18 */
    const double* mat_values,       /* 19 */
    const int32_t* cache_kb,        /* 20 */
    const int32_t* tmp_capacity,    /* 21 */
    const int32_t* unroll_level,    /* 22 */
    double* tmp_vec,                /* 23 */
    int32_t* split_sizes,           /* 24 */
    int32_t* info_flag,             /* 25 */
    const int32_t* call_number,     /* 26 */
    double* timing);                /* 27 */

// Scatters the on-or-below-diagonal entries of the permuted matrix into
// fact_values (zero elsewhere in the factor pattern).  neq is not read.
// Needs the structure that symfct_ built for perm, the pattern of the values
// inside that structure and int_work of neq entries; no status.
VATEL_EXPORT void inpnv_(
    const int32_t* neq,           /*  1 */
    const int32_t* mat_ptr,       /*  2 */
    const int32_t* mat_index,     /*  3 */
    const double* mat_values,     /*  4 */
    const int32_t* perm,          /*  5 */
    const int32_t* inv_perm,      /*  6 */
    const int32_t* super_count,   /*  7 */
    const int32_t* super_first,   /*  8 */
    const int32_t* sub_start,     /*  9 */
    const int32_t* sub_index,     /* 10 */
    const int32_t* fact_start,    /* 11 */
    double* fact_values,          /* 12 */
    int32_t* int_work);           /* 13 */

// Processor time (user plus system) consumed by the process so far, seconds.
VATEL_EXPORT float gtimer_(void);

// =============================================================================
// Multiple-minimum-degree ordering
//
// The quotient graph lives inside adj_index, which the ordering destroys;
// inv_perm and perm serve as the degree-list links (deg_next, deg_prev)
// while it runs.  Every routine here needs the pattern symmetric, without
// diagonal or repeated entries, each list at most neq-1 long and every
// column in 1..neq (a longer list starts beyond the degree lists); none of
// that is detected.  The steps genmmd_ .. mmdnum_ further need the lists
// and marks as the step before them left them.
// =============================================================================

// Entry of the ordering: checks int_work_size >= 4*neq, formed in 64 bits
// (else info_flag = -1, nothing written), and runs genmmd_ on four
// neq-slices of int_work.
VATEL_EXPORT void ordmmd_(
    const int32_t* neq, const int32_t* adj_start, int32_t* adj_index, int32_t* inv_perm,
    int32_t* perm, const int32_t* int_work_size, int32_t* int_work, int32_t* sub_estimate,
    int32_t* info_flag);

// Multiple-minimum-degree main loop: stages of multiple elimination, degree
// updates, final numbering.
VATEL_EXPORT void genmmd_(
    const int32_t* neq, const int32_t* adj_start, int32_t* adj_index, int32_t* inv_perm,
    int32_t* perm, const int32_t* degree_delta, int32_t* deg_head, int32_t* var_size,
    int32_t* elim_link, int32_t* mark, const int32_t* mark_limit, int32_t* sub_estimate);

// Builds the initial degree lists (adj_index is not read).
VATEL_EXPORT void mmdint_(
    const int32_t* neq, const int32_t* adj_start, const int32_t* adj_index, int32_t* deg_head,
    int32_t* deg_next, int32_t* deg_prev, int32_t* var_size, int32_t* elim_link, int32_t* mark);

// Eliminates one variable in the quotient graph and merges the variables that
// become indistinguishable from it.
VATEL_EXPORT void mmdelm_(
    const int32_t* elim_var, const int32_t* adj_start, int32_t* adj_index, int32_t* deg_head,
    int32_t* deg_next, int32_t* deg_prev, int32_t* var_size, int32_t* elim_link, int32_t* mark,
    const int32_t* mark_limit, const int32_t* tag);

// Updates the degrees of the variables reached by one stage's elements.
VATEL_EXPORT void mmdupd_(
    const int32_t* elem_head,      /*  1 */
    const int32_t* neq,            /*  2 */
    const int32_t* adj_start,      /*  3 */
    int32_t* adj_index,            /*  4 */
    const int32_t* degree_delta,   /*  5 */
    int32_t* min_deg,              /*  6 */
    int32_t* deg_head,             /*  7 */
    int32_t* deg_next,             /*  8 */
    int32_t* deg_prev,             /*  9 */
    int32_t* var_size,             /* 10 */
    int32_t* elim_link,            /* 11 */
    int32_t* mark,                 /* 12 */
    const int32_t* mark_limit,     /* 13 */
    int32_t* tag);                 /* 14 */

// Turns the ordering's encodings into the permutations perm and inv_perm.
VATEL_EXPORT void mmdnum_(
    const int32_t* neq, int32_t* perm, int32_t* inv_perm, const int32_t* var_size);

// =============================================================================
// Elimination tree and supernode partition
//
// Trees are parent vectors (0 for a root); the first-child / next-sibling
// form chains the roots from neq downwards.  The step routines need trees
// whose parents are larger than their children (elimination trees) and,
// where they take one, a root in 1..neq; perm and inv_perm mutually inverse
// permutations of 1..neq.  Nothing is detected.
// =============================================================================

// Elimination tree, postorder, factor column counts and supernode partition of
// the ordered pattern; needs int_work_size >= 7*neq+3 (else info_flag = -1,
// nothing written) and the pattern of chlfct_.  info_flag -2: the factor
// cannot be addressed by int32 indices (fact_nnz >= 2^31 - 1); every output
// is written all the same, col_count exact, fact_nnz and sub_count saturated
// at 2147483647.  neq <= 0 returns at once with info_flag 0 and nothing
// else written.
VATEL_EXPORT void sfinit_(
    const int32_t* neq,             /*  1 */
    const int32_t* adj_len,         /*  2 */
    const int32_t* adj_start,       /*  3 */
    const int32_t* adj_index,       /*  4 */
    int32_t* perm,                  /*  5 */
    int32_t* inv_perm,              /*  6 */
    int32_t* col_count,             /*  7 */
    int32_t* fact_nnz,              /*  8 */
    int32_t* sub_count,             /*  9 */
    int32_t* super_count,           /* 10 */
    int32_t* col_super,             /* 11 */
    int32_t* super_first,           /* 12 */
    const int32_t* int_work_size,   /* 13 */
    int32_t* int_work,              /* 14 */
    int32_t* info_flag);            /* 15 */

// Elimination tree and its postorder, composed into the ordering.
VATEL_EXPORT void etordr_(
    const int32_t* neq, const int32_t* adj_start, const int32_t* adj_index, int32_t* perm,
    int32_t* inv_perm, int32_t* elim_parent, int32_t* first_child, int32_t* next_sibling,
    int32_t* post_num);

// Elimination tree of the ordered pattern, with path compression.
VATEL_EXPORT void etree_(
    const int32_t* neq, const int32_t* adj_start, const int32_t* adj_index, const int32_t* perm,
    const int32_t* inv_perm, int32_t* elim_parent, int32_t* ancestor);

// First-child / next-sibling form of a parent vector.
VATEL_EXPORT void betree_(
    const int32_t* neq, const int32_t* elim_parent, int32_t* first_child, int32_t* next_sibling);

// Postorder numbers of the tree below root (next_sibling is destroyed); the
// parents are relabelled into the new numbering.
VATEL_EXPORT void etpost_(
    const int32_t* root, const int32_t* first_child, int32_t* next_sibling, int32_t* post_num,
    int32_t* elim_parent, int32_t* stack);

// inv_perm(i) = inv_perm2(inv_perm(i)), then perm rebuilt as its inverse.
VATEL_EXPORT void invinv_(
    const int32_t* neq, int32_t* inv_perm, const int32_t* inv_perm2, int32_t* perm);

// Row and column counts of the factor from a postordered tree.  depth, weight,
// first_desc and child_count are indexed 0..neq: they point at entry 0.
// Needs a postordered elimination tree of the ordered pattern.  fact_nnz is
// summed in 64 bits and saturates at 2147483647.
VATEL_EXPORT void fcnthn_(
    const int32_t* neq,           /*  1 */
    const int32_t* adj_len,       /*  2 */
    const int32_t* adj_start,     /*  3 */
    const int32_t* adj_index,     /*  4 */
    const int32_t* perm,          /*  5 */
    const int32_t* inv_perm,      /*  6 */
    const int32_t* elim_parent,   /*  7 */
    int32_t* row_count,           /*  8 */
    int32_t* col_count,           /*  9 */
    int32_t* fact_nnz,            /* 10 */
    int32_t* set_link,            /* 11 */
    int32_t* prev_leaf,           /* 12 */
    int32_t* depth,               /* 13 */
    int32_t* weight,              /* 14 */
    int32_t* first_desc,          /* 15 */
    int32_t* child_count,         /* 16 */
    int32_t* prev_nbr);           /* 17 */

// Reorders the children of every node by column count and postorders again
// (adj_start and adj_index are not read).
VATEL_EXPORT void chordr_(
    const int32_t* neq, const int32_t* adj_start, const int32_t* adj_index, int32_t* perm,
    int32_t* inv_perm, int32_t* col_count, int32_t* elim_parent, int32_t* first_child,
    int32_t* next_sibling, int32_t* post_num);

// First-child / next-sibling form whose last child of every node has the
// smallest column count.
VATEL_EXPORT void btree2_(
    const int32_t* neq, const int32_t* elim_parent, const int32_t* col_count, int32_t* first_child,
    int32_t* next_sibling, int32_t* last_child);

// Postorder as etpost_ that also permutes col_count into the new numbering.
VATEL_EXPORT void epost2_(
    const int32_t* root, const int32_t* first_child, int32_t* next_sibling, int32_t* post_num,
    int32_t* elim_parent, int32_t* col_count, int32_t* stack);

// Supernode of each column, supernode count and subscript count (summed in
// 64 bits, saturated at 2147483647).
VATEL_EXPORT void fsup1_(
    const int32_t* neq, const int32_t* elim_parent, const int32_t* col_count, int32_t* sub_count,
    int32_t* super_count, int32_t* col_super);

// First column of each supernode (elim_parent is not read).  Needs col_super
// non-decreasing from 1 to super_count.
VATEL_EXPORT void fsup2_(
    const int32_t* neq, const int32_t* super_count, const int32_t* elim_parent,
    const int32_t* col_super, int32_t* super_first);

// =============================================================================
// Symbolic factorization and work storage
// =============================================================================

// Entry of the symbolic factorization: checks int_work_size >=
// super_count + 2*neq + 1 (else -1) and runs symfc2_.  sub_count is not read.
// Needs col_count and the partition that sfinit_ gave for this pattern and
// ordering (a mismatch shows as -2 where a list's length differs from its
// count), and sub_index of sub_count entries.  -3: the counts describe a
// factor or subscript array of 2^31 - 1 entries or more; nothing is written.
VATEL_EXPORT void symfct_(
    const int32_t* neq,             /*  1 */
    const int32_t* adj_len,         /*  2 */
    const int32_t* adj_start,       /*  3 */
    const int32_t* adj_index,       /*  4 */
    const int32_t* perm,            /*  5 */
    const int32_t* inv_perm,        /*  6 */
    const int32_t* col_count,       /*  7 */
    const int32_t* super_count,     /*  8 */
    const int32_t* super_first,     /*  9 */
    const int32_t* col_super,       /* 10 */
    const int32_t* sub_count,       /* 11 */
    int32_t* sub_start,             /* 12 */
    int32_t* sub_index,             /* 13 */
    int32_t* fact_start,            /* 14 */
    const int32_t* int_work_size,   /* 15 */
    int32_t* int_work,              /* 16 */
    int32_t* info_flag);            /* 17 */

// Compressed row structure of the factor and its column starts; -2 when the
// structure disagrees with col_count, -3 as for symfct_.  row_link is
// indexed 0..neq.
VATEL_EXPORT void symfc2_(
    const int32_t* neq,           /*  1 */
    const int32_t* adj_len,       /*  2 */
    const int32_t* adj_start,     /*  3 */
    const int32_t* adj_index,     /*  4 */
    const int32_t* perm,          /*  5 */
    const int32_t* inv_perm,      /*  6 */
    const int32_t* col_count,     /*  7 */
    const int32_t* super_count,   /*  8 */
    const int32_t* super_first,   /*  9 */
    const int32_t* col_super,     /* 10 */
    const int32_t* sub_count,     /* 11 */
    int32_t* sub_start,           /* 12 */
    int32_t* sub_index,           /* 13 */
    int32_t* fact_start,          /* 14 */
    int32_t* merge_link,          /* 15 */
    int32_t* row_link,            /* 16 */
    int32_t* row_mark,            /* 17 */
    int32_t* info_flag);          /* 18 */

// Work-storage set-up: update-buffer size (fntsiz_) and cache blocks (fnsplt_).
// Needs the structure that symfct_ built; tmp_size saturates as fntsiz_'s.
VATEL_EXPORT void bfinit_(
    const int32_t* neq, const int32_t* super_count, const int32_t* super_first,
    const int32_t* col_super, const int32_t* sub_start, const int32_t* sub_index,
    const int32_t* cache_kb, int32_t* tmp_size, int32_t* split_sizes);

// Largest supernode-to-supernode update that cannot be added in place,
// formed in 64 bits and saturated at 2147483647.
VATEL_EXPORT void fntsiz_(
    const int32_t* super_count, const int32_t* super_first, const int32_t* col_super,
    const int32_t* sub_start, const int32_t* sub_index, int32_t* tmp_size);

// Splits every supernode into column blocks that fit cache_kb kilobytes
// (cache_kb <= 0: no limit; a cache_kb whose capacity passes the int32 range
// gets the largest int32).
VATEL_EXPORT void fnsplt_(
    const int32_t* neq, const int32_t* super_count, const int32_t* super_first,
    const int32_t* sub_start, const int32_t* cache_kb, int32_t* split_sizes);

// =============================================================================
// Numeric block factorization
//
// Left-looking over supernodes, in place on fact_values.  Array arguments of
// the helpers point at the first element the routine uses (for example
// fact_start shifted to a supernode's first column).  Everything here needs
// the structure of symfct_ and bfinit_ (every block of split_sizes positive,
// the blocks of a supernode adding up to its width) and a matching kernel
// pair; the helpers detect nothing.
// =============================================================================

// Entry of the numeric factorization: checks int_work_size >=
// 2*neq + 2*super_count (else -3) and runs blkfc2_ on four slices of int_work.
// Needs tmp_size no larger than the real length of tmp_vec.
VATEL_EXPORT void blkfct_(
    const int32_t* neq,                  /*  1 */
    const int32_t* super_count,          /*  2 */
    const int32_t* super_first,          /*  3 */
    const int32_t* col_super,            /*  4 */
    const int32_t* split_sizes,          /*  5 */
    const int32_t* sub_start,            /*  6 */
    const int32_t* sub_index,            /*  7 */
    const int32_t* fact_start,           /*  8 */
    double* fact_values,                 /*  9 */
    const int32_t* int_work_size,        /* 10 */
    int32_t* int_work,                   /* 11 */
    const int32_t* tmp_size,             /* 12 */
    double* tmp_vec,                     /* 13 */
    int32_t* info_flag,                  /* 14 */
    vatel_matrix_kernel matrix_kernel,   /* 15 */
    vatel_vector_kernel vector_kernel);  /* 16 */

// Supernode-by-supernode factorization with the tiny-pivot rule; info_flag
// 0, -1 (pivots replaced: tiny, not positive or not finite, as a NaN or an
// infinity anywhere in the matrix gives) or -2 (tmp_vec too small for an
// update).
VATEL_EXPORT void blkfc2_(
    const int32_t* super_count,          /*  1 */
    const int32_t* super_first,          /*  2 */
    const int32_t* col_super,            /*  3 */
    const int32_t* split_sizes,          /*  4 */
    const int32_t* sub_start,            /*  5 */
    const int32_t* sub_index,            /*  6 */
    const int32_t* fact_start,           /*  7 */
    double* fact_values,                 /*  8 */
    int32_t* update_link,                /*  9 */
    int32_t* rows_left,                  /* 10 */
    int32_t* row_offset,                 /* 11 */
    int32_t* gathered_offset,            /* 12 */
    const int32_t* tmp_size,             /* 13 */
    double* tmp_vec,                     /* 14 */
    int32_t* info_flag,                  /* 15 */
    vatel_matrix_kernel matrix_kernel,   /* 16 */
    vatel_vector_kernel vector_kernel);  /* 17 */

// Adds a buffered q-column update of m rows into the target supernode and
// clears the buffer.
VATEL_EXPORT void assmb_(
    const int32_t* m, const int32_t* q, double* buffer, const int32_t* gathered_offset,
    const int32_t* fact_start, double* fact_values, const int32_t* list_len);

// Dense factorization of one supernode, one cache block at a time; status is
// handed to pchol_ and never written.
VATEL_EXPORT void chlsup_(
    const int32_t* list_len, const int32_t* width, const int32_t* split_sizes,
    const int32_t* fact_start, double* fact_values, const double* max_diag, int32_t* tiny_count,
    const int32_t* status, vatel_matrix_kernel matrix_kernel, vatel_vector_kernel vector_kernel);

// Dense factorization of one column block whose first column has m entries;
// a pivot <= max_diag*1e-30, or one that is not finite (a NaN max_diag makes
// every pivot count), becomes 1e128 and is counted in tiny_count.
VATEL_EXPORT void pchol_(
    const int32_t* m, const int32_t* width, const int32_t* fact_start, double* fact_values,
    const double* max_diag, int32_t* tiny_count, const int32_t* status,
    vatel_vector_kernel vector_kernel);

// values(i) = factor * values(i) for i = 1..count.
VATEL_EXPORT void dscal1_(const int32_t* count, const double* factor, double* values);

// gathered_offset(i) = row_offset(rows(i)) for i = 1..m.
VATEL_EXPORT void igathr_(
    const int32_t* m, const int32_t* rows, const int32_t* row_offset, int32_t* gathered_offset);

// row_offset(rows(i)) = list_len - i for i = 1..list_len.
VATEL_EXPORT void ldindx_(const int32_t* list_len, const int32_t* rows, int32_t* row_offset);

// Update from a one-column source, scattered straight into the factor
// (values: the source column's last m values).
VATEL_EXPORT void mmpyi_(
    const int32_t* m, const int32_t* q, const int32_t* rows, const double* values,
    const int32_t* fact_start, double* fact_values, const int32_t* row_offset);

// Feeds the column blocks of a source supernode of width n to the matrix
// kernel, left to right.
VATEL_EXPORT void mmpy_(
    const int32_t* m, const int32_t* n, const int32_t* q, const int32_t* split_sizes,
    const int32_t* src_start, const double* src_vals, double* target, const int32_t* target_len,
    vatel_matrix_kernel matrix_kernel);

// =============================================================================
// Supernodal update kernels
//
// Every level computes the same doubles; they differ only in unrolling.
// Matrix kernels: T(i,c) -= sum over k = 1..n of x_k(c)*x_k(i) for the packed
// trapezoid of q columns (c <= i <= m); vector kernels do the same for one
// column y(1..m).  x_k(i) = src_vals(src_start(k+1) - m + i - 1).
// Needs q <= m, at least m values in every source column and a target of
// the trapezoid's extent; nothing is detected.
// =============================================================================

// Matrix-matrix update kernel, one column at a time.
VATEL_EXPORT void mmpy1_(
    const int32_t* m, const int32_t* n, const int32_t* q, const int32_t* src_start,
    const double* src_vals, double* target, const int32_t* target_len);

// Matrix-matrix update kernel, unrolled over 2 columns.
VATEL_EXPORT void mmpy2_(
    const int32_t* m, const int32_t* n, const int32_t* q, const int32_t* src_start,
    const double* src_vals, double* target, const int32_t* target_len);

// Matrix-matrix update kernel, unrolled over 4 columns.
VATEL_EXPORT void mmpy4_(
    const int32_t* m, const int32_t* n, const int32_t* q, const int32_t* src_start,
    const double* src_vals, double* target, const int32_t* target_len);

// Matrix-matrix update kernel, unrolled over 8 columns.
VATEL_EXPORT void mmpy8_(
    const int32_t* m, const int32_t* n, const int32_t* q, const int32_t* src_start,
    const double* src_vals, double* target, const int32_t* target_len);

// Matrix-vector update kernel, one column at a time.
VATEL_EXPORT void smxpy1_(
    const int32_t* m, const int32_t* n, double* y, const int32_t* src_start,
    const double* src_vals);

// Matrix-vector update kernel, unrolled over 2 columns.
VATEL_EXPORT void smxpy2_(
    const int32_t* m, const int32_t* n, double* y, const int32_t* src_start,
    const double* src_vals);

// Matrix-vector update kernel, unrolled over 4 columns.
VATEL_EXPORT void smxpy4_(
    const int32_t* m, const int32_t* n, double* y, const int32_t* src_start,
    const double* src_vals);

// Matrix-vector update kernel, unrolled over 8 columns.
VATEL_EXPORT void smxpy8_(
    const int32_t* m, const int32_t* n, double* y, const int32_t* src_start,
    const double* src_vals);

// =============================================================================
// Triangular solves
//
// In place, in the permuted order: perm_rhs(k) = b(perm(k)) on entry.
// Needs a factor that chlfct_ completed (status 0; after 10 it is the
// factor of the matrix with its tiny pivots replaced) and perm_rhs of
// super_first(super_count+1)-1 entries.  No status.
// =============================================================================

// Solves L*L'*x = b: forward then backward substitution.
VATEL_EXPORT void blkslv_(
    const int32_t* super_count, const int32_t* super_first, const int32_t* sub_start,
    const int32_t* sub_index, const int32_t* fact_start, const double* fact_values,
    double* perm_rhs);

// Forward substitution L*y = b.
VATEL_EXPORT void blkslf_(
    const int32_t* super_count, const int32_t* super_first, const int32_t* sub_start,
    const int32_t* sub_index, const int32_t* fact_start, const double* fact_values,
    double* perm_rhs);

// Backward substitution L'*x = y.
VATEL_EXPORT void blkslb_(
    const int32_t* super_count, const int32_t* super_first, const int32_t* sub_start,
    const int32_t* sub_index, const int32_t* fact_start, const double* fact_values,
    double* perm_rhs);

// =============================================================================
// Factorization statistics report
// =============================================================================

// Writes the nine-line statistics report of a factor to output unit out_unit
// (sub_index is not read).  Needs the structure that chlfct_ or symfct_
// left; super_count <= 0 is reported as the empty factor without reading any
// array.  A count too wide for its 10 columns is written as asterisks.  Must
// not run at the same time as another lstats_ or prtmt_.
VATEL_EXPORT void lstats_(
    const int32_t* super_count, const int32_t* super_first, const int32_t* sub_start,
    const int32_t* sub_index, const int32_t* fact_start, const int32_t* tmp_size,
    const int32_t* out_unit);

// =============================================================================
// Core sparse products and diagonal split
//
// marker: int32 per column of the result, all zero again after success.
// Every routine here needs columns in range: for amux_ within x_vec, for
// atmux_ in 1..n_rows, for amudia_ within diag_vec, for amub_ A's columns
// row numbers of B and B's columns in 1..n_cols, for aplb_ both in
// 1..n_cols, for csrmsr_ and extract_ in 1..n_rows.
// =============================================================================

// y = A*x.
VATEL_EXPORT void amux_(
    const int32_t* n_rows, const double* x_vec, double* y_vec, const double* a_val,
    const int32_t* a_col, const int32_t* a_ptr);

// y = A'*x for a square A.
VATEL_EXPORT void atmux_(
    const int32_t* n_rows, const double* x_vec, double* y_vec, const double* a_val,
    const int32_t* a_col, const int32_t* a_ptr);

// C = A*diag(diag_vec); C has A's positions, so c_val may be a_val itself.
// structure_job != 0 also copies A's structure into c_col, c_ptr.
VATEL_EXPORT void amudia_(
    const int32_t* n_rows, const int32_t* structure_job, double* a_val, const int32_t* a_col,
    const int32_t* a_ptr, const double* diag_vec, double* c_val, int32_t* c_col, int32_t* c_ptr);

// C = A*B; value_job == 0 computes the structure only.  info_flag: 0 or the
// row at which capacity ran out (detected before the entry is stored).
VATEL_EXPORT void amub_(
    const int32_t* n_rows,      /*  1 */
    const int32_t* n_cols,      /*  2 */
    const int32_t* value_job,   /*  3 */
    const double* a_val,        /*  4 */
    const int32_t* a_col,       /*  5 */
    const int32_t* a_ptr,       /*  6 */
    const double* b_val,        /*  7 */
    const int32_t* b_col,       /*  8 */
    const int32_t* b_ptr,       /*  9 */
    double* c_val,              /* 10 */
    int32_t* c_col,             /* 11 */
    int32_t* c_ptr,             /* 12 */
    const int32_t* capacity,    /* 13 */
    int32_t* marker,            /* 14 */
    int32_t* info_flag);        /* 15 */

// C = A + B; each row is A's row followed by B's new columns.  info_flag as
// for amub_.
VATEL_EXPORT void aplb_(
    const int32_t* n_rows,      /*  1 */
    const int32_t* n_cols,      /*  2 */
    const int32_t* value_job,   /*  3 */
    const double* a_val,        /*  4 */
    const int32_t* a_col,       /*  5 */
    const int32_t* a_ptr,       /*  6 */
    const double* b_val,        /*  7 */
    const int32_t* b_col,       /*  8 */
    const int32_t* b_ptr,       /*  9 */
    double* c_val,              /* 10 */
    int32_t* c_col,             /* 11 */
    int32_t* c_ptr,             /* 12 */
    const int32_t* capacity,    /* 13 */
    int32_t* marker,            /* 14 */
    int32_t* info_flag);        /* 15 */

// CSR to modified sparse row.  May run in place (msr_val, msr_index = a_val,
// a_col); info_flag is written only on failure (-1), so the caller passes 0.
VATEL_EXPORT void csrmsr_(
    const int32_t* n_rows, double* a_val, int32_t* a_col, const int32_t* a_ptr, double* msr_val,
    int32_t* msr_index, double* diag_work, int32_t* row_work, const int32_t* msr_capacity,
    int32_t* info_flag);

// Diagonal and off-diagonal pattern (adj_pattern layout) of a square matrix;
// info_flag is written only on failure (-1), so the caller passes 0.  It
// fails before writing anything when msr_capacity < n_rows (the diagonal and
// the row starts alone need that much), and otherwise when the result does
// not fit (its contents are then not to be used).  The
// solvers take adj_len = nnz - n_rows from it, which holds only when every
// diagonal entry is stored (they refuse a missing one with code 1).
VATEL_EXPORT void extract_(
    const double* a_val, const int32_t* a_col, const int32_t* a_ptr, double* msr_val,
    int32_t* msr_index, const int32_t* n_rows, const int32_t* unused_7, const int32_t* msr_capacity,
    int32_t* info_flag);

// =============================================================================
// Structure counts, sums and element-wise operations
//
// The merges (aplsb_, aemub_, aedib_, aeexpb_) need rows sorted strictly by
// column, columns in 1..n_cols, and a capacity one above the result's entry
// count; unsorted rows are not detected and give meaningless rows.
// =============================================================================

// Entry count of each row of A*B (n_cols is not read).  Needs A's columns
// row numbers of B and B's columns in 1..n_cols_b.  total_nnz is summed in
// 64 bits and saturates at 2147483647.
VATEL_EXPORT void amubdg_(
    const int32_t* n_rows, const int32_t* n_cols, const int32_t* n_cols_b, const int32_t* a_col,
    const int32_t* a_ptr, const int32_t* b_col, const int32_t* b_ptr, int32_t* row_nnz,
    int32_t* total_nnz, int32_t* marker);

// Entry count of each row of A + B.  Needs each row of A to hold a column at
// most once and every column in 1..n_cols; total_nnz saturates as amubdg_'s.
VATEL_EXPORT void aplbdg_(
    const int32_t* n_rows, const int32_t* n_cols, const int32_t* a_col, const int32_t* a_ptr,
    const int32_t* b_col, const int32_t* b_ptr, int32_t* row_nnz, int32_t* total_nnz,
    int32_t* marker);

// C = A + scale*B for rows sorted by column.
VATEL_EXPORT void aplsb_(
    const int32_t* n_rows,     /*  1 */
    const int32_t* n_cols,     /*  2 */
    const double* a_val,       /*  3 */
    const int32_t* a_col,      /*  4 */
    const int32_t* a_ptr,      /*  5 */
    const double* scale,       /*  6 */
    const double* b_val,       /*  7 */
    const int32_t* b_col,      /*  8 */
    const int32_t* b_ptr,      /*  9 */
    double* c_val,             /* 10 */
    int32_t* c_col,            /* 11 */
    int32_t* c_ptr,            /* 12 */
    const int32_t* capacity,   /* 13 */
    int32_t* info_flag);       /* 14 */

// Element-wise product of A and B.
VATEL_EXPORT void aemub_(
    const int32_t* n_rows,     /*  1 */
    const int32_t* n_cols,     /*  2 */
    const double* a_val,       /*  3 */
    const int32_t* a_col,      /*  4 */
    const int32_t* a_ptr,      /*  5 */
    const double* b_val,       /*  6 */
    const int32_t* b_col,      /*  7 */
    const int32_t* b_ptr,      /*  8 */
    double* c_val,             /*  9 */
    int32_t* c_col,            /* 10 */
    int32_t* c_ptr,            /* 11 */
    const int32_t* capacity,   /* 12 */
    int32_t* info_flag);       /* 13 */

// Element-wise quotient A ./ B.
VATEL_EXPORT void aedib_(
    const int32_t* n_rows,     /*  1 */
    const int32_t* n_cols,     /*  2 */
    const double* a_val,       /*  3 */
    const int32_t* a_col,      /*  4 */
    const int32_t* a_ptr,      /*  5 */
    const double* b_val,       /*  6 */
    const int32_t* b_col,      /*  7 */
    const int32_t* b_ptr,      /*  8 */
    double* c_val,             /*  9 */
    int32_t* c_col,            /* 10 */
    int32_t* c_ptr,            /* 11 */
    const int32_t* capacity,   /* 12 */
    int32_t* info_flag);       /* 13 */

// Element-wise power A .^ B.
VATEL_EXPORT void aeexpb_(
    const int32_t* n_rows,     /*  1 */
    const int32_t* n_cols,     /*  2 */
    const double* a_val,       /*  3 */
    const int32_t* a_col,      /*  4 */
    const int32_t* a_ptr,      /*  5 */
    const double* b_val,       /*  6 */
    const int32_t* b_col,      /*  7 */
    const int32_t* b_ptr,      /*  8 */
    double* c_val,             /*  9 */
    int32_t* c_col,            /* 10 */
    int32_t* c_ptr,            /* 11 */
    const int32_t* capacity,   /* 12 */
    int32_t* info_flag);       /* 13 */

// The entries of A that lie in the pattern mask_col, mask_ptr (note: marker
// comes before capacity here).  Needs the columns of A and of the mask in
// 1..n_cols.
VATEL_EXPORT void amask_(
    const int32_t* n_rows,     /*  1 */
    const int32_t* n_cols,     /*  2 */
    const double* a_val,       /*  3 */
    const int32_t* a_col,      /*  4 */
    const int32_t* a_ptr,      /*  5 */
    const int32_t* mask_col,   /*  6 */
    const int32_t* mask_ptr,   /*  7 */
    double* c_val,             /*  8 */
    int32_t* c_col,            /*  9 */
    int32_t* c_ptr,            /* 10 */
    int32_t* marker,           /* 11 */
    const int32_t* capacity,   /* 12 */
    int32_t* info_flag);       /* 13 */

// =============================================================================
// Format conversions
// =============================================================================

// CSR to coordinate form (mode 1: rows only; 2: rows and columns; else all).
// coo_val and coo_col may be a_val and a_col themselves.  info_flag 1 when
// the entries do not fit in capacity (nothing else written).
VATEL_EXPORT void csrcoo_(
    const int32_t* n_rows, const int32_t* mode, const int32_t* capacity, double* a_val,
    int32_t* a_col, const int32_t* a_ptr, int32_t* entry_count, double* coo_val, int32_t* coo_row,
    int32_t* coo_col, int32_t* info_flag);

// Coordinate form to CSR, keeping the input order within rows.  Needs every
// row index in 1..n_rows and c_val, c_col of entry_count entries.
VATEL_EXPORT void coocsr_(
    const int32_t* n_rows, const int32_t* entry_count, const double* coo_val,
    const int32_t* coo_row, const int32_t* coo_col, double* c_val, int32_t* c_col, int32_t* c_ptr);

// Coordinate form to CSR in place; row_or_ptr holds the row indices on entry
// and the row pointers on return.  Values move when value_job == 1.  Needs
// every row index in 1..n_rows and row_or_ptr of max(entry_count, n_rows+1).
VATEL_EXPORT void coicsr_(
    const int32_t* n_rows, const int32_t* entry_count, const int32_t* value_job, double* a_val,
    int32_t* a_col, int32_t* row_or_ptr, int32_t* pos_work);

// CSR of an n_rows x n_cols matrix to the CSR of its transpose, stored from
// position start_pos on.  Values move when value_job == 1.  Needs columns in
// 1..n_cols and c_val, c_col reaching position start_pos + nz - 1.
VATEL_EXPORT void csrcsc2_(
    const int32_t* n_rows, const int32_t* n_cols, const int32_t* value_job,
    const int32_t* start_pos, const double* a_val, const int32_t* a_col, const int32_t* a_ptr,
    double* c_val, int32_t* c_col, int32_t* c_ptr);

// CSR to dense column-major with leading dimension lead_dim.  Needs lead_dim
// >= n_rows and columns >= 1; a column above n_cols is detected (info_flag
// = its row).
VATEL_EXPORT void csrdns_(
    const int32_t* n_rows, const int32_t* n_cols, const double* a_val, const int32_t* a_col,
    const int32_t* a_ptr, double* dense, const int32_t* lead_dim, int32_t* info_flag);

// Dense column-major to CSR, dropping the zeros.  Needs lead_dim >= n_rows;
// info_flag the row whose entry does not fit.
VATEL_EXPORT void dnscsr_(
    const int32_t* n_rows, const int32_t* n_cols, const int32_t* capacity, const double* dense,
    const int32_t* lead_dim, double* c_val, int32_t* c_col, int32_t* c_ptr, int32_t* info_flag);

// CSR to symmetric sparse row: lower triangle, diagonal last.  info_flag the
// row whose entry does not fit.
VATEL_EXPORT void csrssr_(
    const int32_t* n_rows, const double* a_val, const int32_t* a_col, const int32_t* a_ptr,
    const int32_t* capacity, double* c_val, int32_t* c_col, int32_t* c_ptr, int32_t* info_flag);

// Symmetric sparse row to full CSR by adding the mirror of every off-diagonal
// entry; mode >= 1 merges repeated columns, >= 2 splits, >= 3 sorts the rows.
// Needs columns in 1..n_rows; info_flag the entry count needed when it
// exceeds capacity (nothing but split_pos and count_work written).
VATEL_EXPORT void ssrcsr_(
    const int32_t* mode,        /*  1 */
    const int32_t* value_job,   /*  2 */
    const int32_t* n_rows,      /*  3 */
    const double* a_val,        /*  4 */
    const int32_t* a_col,       /*  5 */
    const int32_t* a_ptr,       /*  6 */
    const int32_t* capacity,    /*  7 */
    double* c_val,              /*  8 */
    int32_t* c_col,             /*  9 */
    int32_t* c_ptr,             /* 10 */
    int32_t* split_pos,         /* 11 */
    int32_t* count_work,        /* 12 */
    int32_t* info_flag);        /* 13 */

// CSC to symmetric sparse column: the entries with row >= column.  info_flag
// the column whose entry does not fit.
VATEL_EXPORT void cscssc_(
    const int32_t* n_cols, const double* a_val, const int32_t* a_col, const int32_t* a_ptr,
    const int32_t* capacity, double* c_val, int32_t* c_col, int32_t* c_ptr, int32_t* info_flag);

// =============================================================================
// Sorting, permutation, element access and filtering
// =============================================================================

// Sorts every row by increasing column, stably (a_ptr is restored on
// return; values move when value_job != 0).  Needs every column in
// 1..n_rows (the column counts live in sort_work, so a larger column is
// counted outside it) and sort_work of max(n_rows+1, 2*nz) entries.
VATEL_EXPORT void csort_(
    const int32_t* n_rows, double* a_val, int32_t* a_col, int32_t* a_ptr, int32_t* sort_work,
    const int32_t* value_job);

// Moves int_vec(j) to position dest(j) in place; dest is restored on return.
// Needs dest a permutation of 1..n.
VATEL_EXPORT void ivperm_(const int32_t* n, int32_t* int_vec, int32_t* dest);

// Moves real_vec(j) to position dest(j) in place; dest is restored on return.
// Needs dest a permutation of 1..n.
VATEL_EXPORT void dvperm_(const int32_t* n, double* real_vec, int32_t* dest);

// Row i of A becomes row row_dest(i) of C; values copied when value_job == 1.
// Needs row_dest a permutation of 1..n_rows.
VATEL_EXPORT void rperm_(
    const int32_t* n_rows, const double* a_val, const int32_t* a_col, const int32_t* a_ptr,
    double* c_val, int32_t* c_col, int32_t* c_ptr, const int32_t* row_dest,
    const int32_t* value_job);

// A(row_i, col_j) and its position (0 and 0.0 when not stored);
// sorted_flag != 0 searches a sorted row by bisection.  Needs row_i in the
// matrix (a_ptr(row_i+1) is read) and, for sorted_flag != 0, the row sorted
// by increasing column.
VATEL_EXPORT double getelm_(
    const int32_t* row_i, const int32_t* col_j, const double* a_val, const int32_t* a_col,
    const int32_t* a_ptr, int32_t* position, const int32_t* sorted_flag);

// Keeps the entries whose value passes the comparison of mode with threshold
// (2: >=, 3: ==, 4: !=, else >); info_flag written only on failure (the row
// whose entry does not fit), so the caller passes 0.
VATEL_EXPORT void filter1_(
    const int32_t* n_rows, const int32_t* mode, const double* threshold, const double* a_val,
    const int32_t* a_col, const int32_t* a_ptr, double* c_val, int32_t* c_col, int32_t* c_ptr,
    const int32_t* capacity, int32_t* info_flag);

// =============================================================================
// Harwell-Boeing writer
// =============================================================================

// Writes the matrix held by columns (a_ptr column pointers, a_col row indices)
// to the file file_name in Harwell-Boeing format through unit out_unit.  The
// text fields are fixed-width blank-padded characters, not NUL-terminated:
// guess_flags 2, title 72, key 8, matrix_type 3, file_name 72.  Character
// lengths that a caller appends after the 14 arguments are not read.
// value_format >= 100 is rewritten to its decimals (when write_job >= 2).
// file_name ends before its trailing blanks.  A file that cannot be opened
// is not written at all, and a failed write ends the file there; neither is
// reported.  Needs at least one entry, value_format 0..74 in the exponent
// form (a + b <= 78 in the fixed form), fewer than 10^9 rows, and no
// lstats_ or prtmt_ running at the same time.  A matrix without entries gets no index or value lines, and
// values too wide for an 80-column line come one per line.
VATEL_EXPORT void prtmt_(
    const int32_t* n_rows,      /*  1 */
    const int32_t* n_cols,      /*  2 */
    const double* a_val,        /*  3 */
    const int32_t* a_col,       /*  4 */
    const int32_t* a_ptr,       /*  5 */
    const double* rhs_values,   /*  6 */
    const char* guess_flags,    /*  7 */
    const char* title,          /*  8 */
    const char* key,            /*  9 */
    const char* matrix_type,    /* 10 */
    int32_t* value_format,      /* 11 */
    const int32_t* write_job,   /* 12 */
    const int32_t* out_unit,    /* 13 */
    const char* file_name);     /* 14 */

// =============================================================================
// Total-variation penalty on a triangulation
// =============================================================================

// Penalty matrix of the gradient jumps across the edges of a triangulation:
// four entries per row, row r at 4(r-1)+1..4r, columns ascending.  info_flag
// 1 on a degenerate triangle; 4*pen_rows > pen_capacity means no room.
// Needs neighbour lists of a triangulation (each vertex's circular list, i in
// j's list whenever j is in i's) and vertex flags that mark the boundary, so
// that every edge producing a row has a triangle on each side; the vertex
// numbers in 1..n_vert.
VATEL_EXPORT void penalty_(
    const int32_t* n_vert,         /*  1 */
    const int32_t* pen_capacity,   /*  2 */
    const void* unused_3,          /*  3 */
    const double* vert_x,          /*  4 */
    const double* vert_y,          /*  5 */
    const int32_t* vert_flag,      /*  6 */
    const int32_t* nbr_list,       /*  7 */
    const int32_t* nbr_next,       /*  8 */
    const int32_t* nbr_last,       /*  9 */
    double* pen_values,            /* 10 */
    int32_t* pen_cols,             /* 11 */
    int32_t* pen_rows,             /* 12 */
    const double* degen_tol,       /* 13 */
    int32_t* info_flag);           /* 14 */

// Fills edge_quad(3..4) with the vertices before and after edge_quad(2) around
// edge_quad(1) (n_vert and the third argument are not read).
VATEL_EXPORT void fadjs_(
    int32_t* edge_quad, const int32_t* n_vert, const void* unused_3, const int32_t* nbr_list,
    const int32_t* nbr_next, const int32_t* nbr_last);

// The four coefficients of the gradient jump across the edge of an edge_quad
// (coordinates in quad order).
VATEL_EXPORT void ggap_(
    const double* quad_x, const double* quad_y, double* quad_coef, const double* degen_tol,
    int32_t* info_flag);

// Shell sort: sort_perm receives the key positions in ascending key order.
VATEL_EXPORT void srtpai_(
    const int32_t* sort_keys, const int32_t* key_stride, int32_t* sort_perm,
    const int32_t* perm_stride, const int32_t* sort_count);

// Start gap of the Shell sort into start_gap; returns sort_count * unit.
VATEL_EXPORT int32_t i0srt_(const int32_t* unit, const int32_t* sort_count, int32_t* start_gap);

// Accepts the stride and count arguments of srtpai_ and does nothing.
VATEL_EXPORT void i1srt_(
    const int32_t* key_stride, const int32_t* perm_stride, const int32_t* sort_count);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // VATEL_H
