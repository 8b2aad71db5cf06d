// Triangular solves with the supernodal Cholesky factor.
//
// The factor L of P A P' = L L' is held in the supernodal storage:
// supernode J has columns super_first(J) .. super_first(J+1) - 1 and the
// row list sub_index(sub_start(J)) .. sub_index(sub_start(J+1) - 1).
// Column j of J (first column f) holds its diagonal at fact_values(
// fact_start(j)) and then its rows below, increasing, up to
// fact_start(j+1) - 1; the t-th value after the diagonal lies in row
// sub_index(sub_start(J) + (j - f) + t).
//
// perm_rhs holds the right-hand side in the permuted order on entry and the
// solution (or, after the forward half alone, the intermediate y) on
// return; neq = super_first(super_count+1) - 1.  With super_count <= 0
// nothing is done.
#ifndef VATEL_CHOLESKY_SOLVE_H
#define VATEL_CHOLESKY_SOLVE_H

#include <cstdint>

namespace vatel::cholesky {

// L y = b, column by column.  A column whose entry is zero (of either sign)
// is skipped whole: it keeps its value and updates nothing.
void forward_solve(std::int32_t super_count, const std::int32_t* super_first,
                   const std::int32_t* sub_start, const std::int32_t* sub_index,
                   const std::int32_t* fact_start, const double* fact_values, double* perm_rhs);

// L' x = y, columns in decreasing order, each gathering from its rows
// below.  Terms whose solution entry is zero are skipped; a zero sum gives
// +0 without a division.
void backward_solve(std::int32_t super_count, const std::int32_t* super_first,
                    const std::int32_t* sub_start, const std::int32_t* sub_index,
                    const std::int32_t* fact_start, const double* fact_values, double* perm_rhs);

// A x = b: the forward solve followed by the backward solve.
void block_solve(std::int32_t super_count, const std::int32_t* super_first,
                 const std::int32_t* sub_start, const std::int32_t* sub_index,
                 const std::int32_t* fact_start, const double* fact_values, double* perm_rhs);

}  // namespace vatel::cholesky

#endif
