// Supernodal update kernels.
//
// Source.  n columns of the factor, column k occupying
// src_vals(src_start(k)) .. src_vals(src_start(k+1) - 1).  Only the last m
// values of each column take part in an update:
//     x_k(i) = src_vals(src_start(k+1) - m + i - 1),   i = 1 .. m,
// so only src_start(2) .. src_start(n+1) are read.  For the columns of one
// supernode these are the same m rows in every column.
//
// Target of the matrix update.  A packed lower trapezoid of q columns in
// `target`: column c starts at
//     start_c = 1 + sum over t = 1 .. c-1 of (target_len - t + 1),
// so the first column holds target_len entries and each next one one fewer
// (the layout of consecutive columns of a supernode).  The entry of update
// row i in column c (c <= i <= m) is T(i, c) = target(start_c + i - c).
// Rows beyond m and columns beyond min(q, m) are never touched.
//
// Target of the vector update.  One column y(1 .. m).
//
// Result.  For every target column c <= min(q, m) and row i = c .. m
//     T(i, c) <- T(i, c) - x_1(c) x_1(i) - x_2(c) x_2(i) - ... - x_n(c) x_n(i)
// and for the vector update, with x_k(1) as multiplier,
//     y(i)    <- y(i)    - x_1(1) x_1(i) - ...             - x_n(1) x_n(i).
// Each entry receives its products one at a time in increasing k, each
// product rounded to double before it is subtracted.  The unroll width U
// only decides how many products one pass applies to a running value before
// storing it back, so every width gives bit-for-bit the same result.
//
// Instruction sets.  The exported kernels mmpyU_ and smxpyU_ run, when the
// processor has AVX-512F or AVX2, the register-blocked vectorized update of
// kernel_tiles.h (the same for every U: the values are those of level 1),
// and otherwise the portable templates below, which keep each level's
// passes.  The choice is made once per process (platform/cpu_features.h;
// VATEL_KERNELS=portable forces the portable templates).
#ifndef VATEL_CHOLESKY_KERNELS_H
#define VATEL_CHOLESKY_KERNELS_H

#include <cstdint>

#include "boundary/vatel.h"

namespace vatel::cholesky {

// Matrix update of a packed trapezoid, U = 1, 2, 4 or 8 source columns per
// pass.  U = 1 works one target column at a time; wider levels take the
// target columns in pairs and leave an odd last column to the vector update
// of the same width.
template <int U>
void matrix_update(std::int32_t m, std::int32_t n, std::int32_t q, const std::int32_t* src_start,
                   const double* src_vals, double* target, std::int32_t target_len);

// Vector update of one column, U = 1, 2, 4 or 8 source columns per pass;
// the first n mod U columns go together in a pass of their own.  With
// m <= 0 nothing is read or written.
template <int U>
void vector_update(std::int32_t m, std::int32_t n, double* y, const std::int32_t* src_start,
                   const double* src_vals);

// Updates of at most kFewRows rows fill no vector: few_rows_update runs
// the matrix update entry by entry, each entry receiving its products in
// increasing source column, the doubles of every level.
constexpr std::int32_t kFewRows = 3;
void few_rows_update(std::int32_t m, std::int32_t n, std::int32_t q, const std::int32_t* src_start,
                     const double* src_vals, double* target, std::int32_t target_len);

// The matrix update with source column k given as a pointer to its first
// update row, columns[k - 1][i - 1] = x_k(i): the columns of several
// supernodes that update the same rows one after another go through one
// call, each entry receiving its products in list order (the doubles of
// one call per supernode).  Vectorized where the processor allows.
void listed_update(std::int32_t m, std::int32_t n, std::int32_t q, const double* const* columns,
                   double* target, std::int32_t target_len);

// The library's own implementation of an exported kernel pointer (mmpy1_
// .. mmpy8_, smxpy1_ .. smxpy8_), reached without going through the
// exported symbol, so that it runs the kernels of this copy of the library
// even when another copy's symbols take precedence; any other pointer is
// returned as it is.
vatel_matrix_kernel own_matrix_kernel(vatel_matrix_kernel kernel);
vatel_vector_kernel own_vector_kernel(vatel_vector_kernel kernel);

extern template void matrix_update<1>(std::int32_t, std::int32_t, std::int32_t, const std::int32_t*,
                                      const double*, double*, std::int32_t);
extern template void matrix_update<2>(std::int32_t, std::int32_t, std::int32_t, const std::int32_t*,
                                      const double*, double*, std::int32_t);
extern template void matrix_update<4>(std::int32_t, std::int32_t, std::int32_t, const std::int32_t*,
                                      const double*, double*, std::int32_t);
extern template void matrix_update<8>(std::int32_t, std::int32_t, std::int32_t, const std::int32_t*,
                                      const double*, double*, std::int32_t);
extern template void vector_update<1>(std::int32_t, std::int32_t, double*, const std::int32_t*,
                                      const double*);
extern template void vector_update<2>(std::int32_t, std::int32_t, double*, const std::int32_t*,
                                      const double*);
extern template void vector_update<4>(std::int32_t, std::int32_t, double*, const std::int32_t*,
                                      const double*);
extern template void vector_update<8>(std::int32_t, std::int32_t, double*, const std::int32_t*,
                                      const double*);

}  // namespace vatel::cholesky

#endif
