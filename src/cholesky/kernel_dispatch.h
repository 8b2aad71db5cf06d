// The vectorized update kernels and the choice among them.
//
// trapezoid_update_avx2 and trapezoid_update_avx512 compute exactly the
// matrix update of kernels.h (the vector update is the same with q = 1 and
// target_len = m), register-blocked and vectorized across target rows;
// chunk_doubles bounds the source values one cache block holds.  They exist
// only on x86-64 with GCC or Clang, and may run only on a processor that
// has the instruction set (platform/cpu_features.h tells).
#ifndef VATEL_CHOLESKY_KERNEL_DISPATCH_H
#define VATEL_CHOLESKY_KERNEL_DISPATCH_H

#include <cstdint>

#if (defined(__x86_64__) || defined(_M_X64)) && (defined(__GNUC__) || defined(__clang__))
#define VATEL_X86_KERNELS 1
#else
#define VATEL_X86_KERNELS 0
#endif

namespace vatel::cholesky {

// One of several one-column sources whose updates of one target supernode
// follow each other on its list, each with rows of its own: its m values
// (values[i] the entry of factor row rows[i], the rows increasing and all
// in the target's list), of which the first q rows are columns of the
// target.
struct OneColumnSource {
    const double* values;
    const std::int32_t* rows;
    std::int32_t m;
    std::int32_t q;
};

// The most sources that one merged_one_column_update takes.
constexpr std::int32_t kMergedMostSources = 16;

// The scratch that merged_one_column_update needs for n sources into a
// target whose list has list_len rows, in int32 entries.
inline std::int64_t merged_one_column_scratch(std::int32_t n, std::int32_t list_len) {
    return 2 * std::int64_t{n} * (list_len / 32 + 3);
}

#if VATEL_X86_KERNELS
void trapezoid_update_avx2(std::int32_t m, std::int32_t n, std::int32_t q,
                           const std::int32_t* src_start, const double* src_vals, double* target,
                           std::int32_t target_len, std::int64_t chunk_doubles);
void trapezoid_update_avx512(std::int32_t m, std::int32_t n, std::int32_t q,
                             const std::int32_t* src_start, const double* src_vals, double* target,
                             std::int32_t target_len, std::int64_t chunk_doubles);

// The same update with source column k given as a pointer to its first
// update row: columns[k - 1][i - 1] = x_k(i), i = 1 .. m.
void listed_update_avx2(std::int32_t m, std::int32_t n, std::int32_t q,
                        const double* const* columns, double* target, std::int32_t target_len,
                        std::int64_t chunk_doubles);
void listed_update_avx512(std::int32_t m, std::int32_t n, std::int32_t q,
                          const double* const* columns, double* target, std::int32_t target_len,
                          std::int64_t chunk_doubles);

// A buffered update (mmpy_ into tmp_vec followed by assmb_ of numeric.h)
// without the buffer: m rows, n consecutive source columns as for
// trapezoid_update, q target columns, summed from zero in registers and
// added into the target supernode through the rows' offsets (0-based,
// offsets[i] for update row i), each sum first.  target_fact_start is the
// part of fact_start from the target's first column (0-based C array) and
// list_len the length of its list.  Returns false, doing nothing, for
// sources too wide for one pass over a tile.
bool added_update_avx2(std::int32_t m, std::int32_t n, std::int32_t q,
                       const std::int32_t* src_start, const double* src_vals,
                       const std::int32_t* offsets, const std::int32_t* target_fact_start,
                       double* fact_values, std::int32_t list_len, std::int64_t chunk_doubles);
bool added_update_avx512(std::int32_t m, std::int32_t n, std::int32_t q,
                         const std::int32_t* src_start, const double* src_vals,
                         const std::int32_t* offsets, const std::int32_t* target_fact_start,
                         double* fact_values, std::int32_t list_len, std::int64_t chunk_doubles);

// The update from n one-column sources with the same update rows,
// scattered into the target supernode (mmpyi_ of numeric.h applied for
// each source in turn, the row offsets gathered beforehand): with 0-based
// c = 0 .. q-1 and i = c .. m-1, the entry of row rows[i] in factor column
// rows[c], at the 1-based position fact_start(rows[c] + 1) - 1 -
// offsets[i], loses columns[k][c] * columns[k][i] for k = 0 .. n-1 in
// turn.  fact_start is the whole 1-based array.
void scattered_update_avx2(std::int32_t m, std::int32_t n, std::int32_t q,
                           const double* const* columns, const std::int32_t* rows,
                           const std::int32_t* fact_start, const std::int32_t* offsets,
                           double* fact_values, std::int64_t chunk_doubles);
void scattered_update_avx512(std::int32_t m, std::int32_t n, std::int32_t q,
                             const double* const* columns, const std::int32_t* rows,
                             const std::int32_t* fact_start, const std::int32_t* offsets,
                             double* fact_values, std::int64_t chunk_doubles);

// The update from a one-column source scattered through relative row
// positions (mmpyi_ of numeric.h with the row offsets gathered
// beforehand), vectorized over runs of rows consecutive in the target's
// list: with 0-based c = 0 .. q-1 and i = c .. m-1, the entry of row
// rows[i] in factor column rows[c], at the 1-based position
// fact_start(rows[c] + 1) - 1 - offsets[i], loses values[c] * values[i].
// fact_start is the whole 1-based array.
void one_column_scatter_avx512(std::int32_t m, std::int32_t q, const double* values,
                               const std::int32_t* rows, const std::int32_t* fact_start,
                               const std::int32_t* offsets,
                               double* fact_values);

// The scatter of a buffered update into the target supernode (assmb_ of
// numeric.h), eight rows consecutive in the target's list at a time by
// plain loads and stores: 0-based arrays, the buffer read and cleared in
// the packed order of a trapezoid of q columns with target_len = m;
// target_fact_start is the part of fact_start from the target's first
// column, 1-based.
void assemble_avx512(std::int32_t m, std::int32_t q, double* buffer, const std::int32_t* offsets,
                     const std::int32_t* target_fact_start, double* fact_values,
                     std::int32_t list_len);

// The updates of n one-column sources with rows of their own into one
// target supernode (mmpyi_ of numeric.h for each source in turn), applied
// together: every target entry receives the products of the sources that
// have its row and its column, in source order, one rounded product at a
// time, each subtracted from the entry.  The target is addressed by list
// position: row r lies at place list_len - 1 - row_offset(r) (0-based) of
// the target's list, row_offset 1-based by row; the first column_count
// places are the columns the update may reach, and target column place pc
// begins at the 1-based entry target_fact_start[pc].  scratch holds
// merged_one_column_scratch(n, list_len) entries.
void merged_one_column_update_avx512(std::int32_t n, const OneColumnSource* sources,
                                     const std::int32_t* row_offset, std::int32_t list_len,
                                     std::int32_t column_count,
                                     const std::int32_t* target_fact_start, double* fact_values,
                                     std::int32_t* scratch);

// One column of the forward substitution, vectorized over runs of
// consecutive rows: rhs(rows[i]) = rhs(rows[i]) - t * values[i] for i = 0
// .. count-1, rhs 1-based, the rows increasing.
void scatter_subtract_avx512(std::int32_t count, double t, const double* values,
                             const std::int32_t* rows, double* rhs);
#endif

// Runs the scatter of a buffered update on the vectorized path and returns
// true, or returns false (doing nothing) when this process has no such path.
bool vectorized_assemble(std::int32_t m, std::int32_t q, double* buffer,
                         const std::int32_t* offsets, const std::int32_t* target_fact_start,
                         double* fact_values, std::int32_t list_len);

// Runs the scattered column subtraction on the vectorized path and returns
// true, or returns false (doing nothing) when this process has no such path.
bool vectorized_scatter_subtract(std::int32_t count, double t, const double* values,
                                 const std::int32_t* rows, double* rhs);

// Runs the one-column scattered update on the vectorized path and returns
// true, or returns false (doing nothing) when this process has no such path.
bool vectorized_one_column_scatter(std::int32_t m, std::int32_t q, const double* values,
                                   const std::int32_t* rows, const std::int32_t* fact_start,
                               const std::int32_t* offsets,
                                   double* fact_values);

// Whether this process has the merged update of one-column sources with
// rows of their own (merged_one_column_update_avx512 above).
bool has_merged_one_column_update();

// Runs that merged update and returns true, or returns false (doing
// nothing) when this process has no such path.
bool vectorized_merged_one_column_update(std::int32_t n, const OneColumnSource* sources,
                                         const std::int32_t* row_offset, std::int32_t list_len,
                                         std::int32_t column_count,
                                         const std::int32_t* target_fact_start,
                                         double* fact_values, std::int32_t* scratch);

// Whether this process runs the matrix update on a vectorized path (and so
// vectorized_listed_update does the work rather than returning false).
bool has_vectorized_update();

// Runs the matrix update of m rows into q columns of a packed trapezoid
// from n source columns given as pointers to their first update row
// (columns[k - 1][i - 1] = x_k(i)) on the vectorized path and returns true,
// or returns false (doing nothing) when this process has no such path or m
// is at most kFewRows.  Every entry receives its products in the order of
// the list, the doubles of applying the columns one by one.
bool vectorized_listed_update(std::int32_t m, std::int32_t n, std::int32_t q,
                              const double* const* columns, double* target,
                              std::int32_t target_len);

// Runs the buffered update without the buffer (added_update_avx2 above)
// on the vectorized path and returns true, or returns false (doing
// nothing) when this process has no such path, m is at most kFewRows or
// the source is too wide for one pass.
bool vectorized_added_update(std::int32_t m, std::int32_t n, std::int32_t q,
                             const std::int32_t* src_start, const double* src_vals,
                             const std::int32_t* offsets, const std::int32_t* target_fact_start,
                             double* fact_values, std::int32_t list_len);

// Runs the scattered update of n one-column sources with the same rows
// (scattered_update_avx2 above) on the vectorized path and returns true,
// or returns false (doing nothing) when this process has no such path.
bool vectorized_scattered_update(std::int32_t m, std::int32_t n, std::int32_t q,
                                 const double* const* columns, const std::int32_t* rows,
                                 const std::int32_t* fact_start, const std::int32_t* offsets,
                                 double* fact_values);

// Runs the update on the vectorized path chosen for this process and
// returns true, or returns false (doing nothing) when that choice is the
// portable path.
bool vectorized_trapezoid_update(std::int32_t m, std::int32_t n, std::int32_t q,
                                 const std::int32_t* src_start, const double* src_vals,
                                 double* target, std::int32_t target_len);

}  // namespace vatel::cholesky

#endif
