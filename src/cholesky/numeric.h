// Numeric block factorization: left-looking supernodal Cholesky, in place.
//
// Storage.  The supernodal factor storage of the Cholesky package: supernode
// S holds columns super_first(S) .. super_first(S+1) - 1 (col_super names
// the supernode of each column) and the strictly increasing row list
// sub_index(sub_start(S)) .. sub_index(sub_start(S+1) - 1), its own columns
// first.  Column j holds fact_values(fact_start(j)) .. fact_values(
// fact_start(j+1) - 1): the diagonal, then the rows of its supernode's list
// below j, so every column of S ends with the last row of S's list.  On
// entry fact_values holds the lower triangle of the permuted matrix in that
// pattern (0 at fill positions), on return the factor L.  The cache blocks
// of S are split_sizes(super_first(S)), split_sizes(super_first(S) + 1), ...
// (positive widths that add up to the width of S).
//
// Packed trapezoid.  Every update target is q columns of m rows, column c
// holding rows c .. m: the first column occupies target_len entries, each
// next one one entry fewer.  Consecutive columns of a supernode form one
// with target_len = the entry count of the first; tmp_vec holds one with
// target_len = m.
//
// Work space.  int_work (2 neq + 2 super_count entries) is cut into
//   update_link      (super_count)  heads and links of the update lists:
//                    update_link(J) is the first complete supernode still
//                    to update J, update_link(K) the next one after K;
//   rows_left        (super_count)  rows of each complete supernode not yet
//                    applied: the last rows_left(K) entries of its list;
//   row_offset       (neq)          for the current target's list, by row
//                    number: the row's distance from the end of the list;
//   gathered_offset  (neq)          row_offset of the rows of the current
//                    buffered update, by position; or the scratch of an
//                    update merged from several one-column sources.
// tmp_vec (tmp_size doubles) buffers the updates that cannot be added in
// place; it is zero between updates.
//
// Statuses: 0 success; -1 some pivot was at or below max_diag * 1e-30 and
// was replaced by 1e128 (the factor is complete); -2 a buffered update
// needed more than tmp_size entries (supernodes before the current target
// are complete, later ones untouched); -3 int_work too short (nothing
// written).
#ifndef VATEL_CHOLESKY_NUMERIC_H
#define VATEL_CHOLESKY_NUMERIC_H

#include <cstdint>

#include "boundary/vatel.h"

namespace vatel::cholesky {

struct FactorStructure {
    std::int32_t super_count;
    const std::int32_t* super_first;
    const std::int32_t* col_super;
    const std::int32_t* split_sizes;
    const std::int32_t* sub_start;
    const std::int32_t* sub_index;
    const std::int32_t* fact_start;
};

struct UpdateKernels {
    vatel_matrix_kernel matrix;
    vatel_vector_kernel vector;
    // False: the factorization follows split_sizes.  True: the kernels are
    // the library's own, whose values do not depend on how the source
    // columns are grouped into calls, and the factorization groups them as
    // suits the kernels (which block for the processor's cache themselves):
    // every entry still receives its products in the same order, so the
    // factor is the same.
    bool own = false;
    // Threads of the calling team that may share one large matrix update,
    // by disjoint blocks of target columns (column_tiles.h); the doubles
    // are those of a single call.
    int tile_threads = 1;
};

// The kernels the factorization calls for an exported pair: the library's
// own in place of their exported symbols, marked as such when both are.
UpdateKernels update_kernels(vatel_matrix_kernel matrix_kernel,
                             vatel_vector_kernel vector_kernel);

struct NumericWork {
    std::int32_t* update_link;
    std::int32_t* rows_left;
    std::int32_t* row_offset;
    std::int32_t* gathered_offset;
    std::int32_t tmp_size;
    double* tmp_vec;
};

// One thread's scratch for one target supernode at a time: row_offset and
// gathered_offset (neq entries each) as in NumericWork, and an update
// buffer of tmp_size doubles that is zero between updates.
struct TargetWork {
    std::int32_t* row_offset;
    std::int32_t* gathered_offset;
    std::int32_t tmp_size;
    double* tmp_vec;
};

// Checks the length of int_work, slices it and factors; returns the status.
std::int32_t block_factor(std::int32_t neq, const FactorStructure& structure, double* fact_values,
                          std::int32_t int_work_size, std::int32_t* int_work,
                          std::int32_t tmp_size, double* tmp_vec, UpdateKernels kernels);

// The factorization proper on sliced work space; returns 0, -1 or -2.
std::int32_t factor_supernodes(const FactorStructure& structure, double* fact_values,
                               const NumericWork& work, UpdateKernels kernels);

// The two steps that complete target J.  They write only J's columns and
// read only the columns of the sources, which must be complete; any number
// of targets whose sources are complete may go through them at once, each
// on its own TargetWork.
//
// The updates of complete supernodes sources(1 .. count), in that order, the
// remaining rows of sources(i) being the last rows_left(i) entries of its
// list; false when a buffered update needs more than
// work.tmp_size entries (the updates before it have been applied).  The
// factorization above passes J's update list in list order.
bool receive_source_updates(const FactorStructure& structure, double* fact_values,
                            const TargetWork& work, UpdateKernels kernels, std::int32_t J,
                            std::int32_t count, const std::int32_t* sources,
                            const std::int32_t* rows_left);

// The same restricted to J's columns lo .. hi (counted from J's first
// column, 1 .. width): those columns receive exactly the products, in
// exactly the order, that receive_source_updates gives them, and no other
// entry is written.  Disjoint column ranges of one target may therefore
// receive their updates at the same time, each on its own TargetWork.
bool receive_source_updates_in_columns(const FactorStructure& structure, double* fact_values,
                                       const TargetWork& work, UpdateKernels kernels,
                                       std::int32_t J, std::int32_t lo, std::int32_t hi,
                                       std::int32_t count, const std::int32_t* sources,
                                       const std::int32_t* rows_left);

// The dense factorization of J's own columns once it has every update.
void factor_own_columns(const FactorStructure& structure, double* fact_values,
                        const TargetWork& work, UpdateKernels kernels, std::int32_t J,
                        double max_diag, std::int32_t& tiny_count);

// Puts complete supernode S, whose remaining rows are the `count` list
// entries from position pos of sub_index on, at the front of the update
// list of the supernode holding the first of them, with rows_left(S) =
// count; with count 0, S is on no list any more (rows_left(S) = 0).
void file_on_update_list(std::int32_t S, std::int32_t pos, std::int32_t count,
                         const std::int32_t* col_super, const std::int32_t* sub_index,
                         std::int32_t* update_link, std::int32_t* rows_left);

// The reference of the tiny-pivot test: the largest diagonal entry of the
// input values, 0 when none is positive.
double largest_diagonal(const FactorStructure& structure, const double* fact_values);

// row_offset(rows(i)) = list_len - i, i = 1 .. list_len.
void record_row_offsets(std::int32_t list_len, const std::int32_t* rows, std::int32_t* row_offset);

// gathered_offset(i) = row_offset(rows(i)), i = 1 .. m.
void gather_offsets(std::int32_t m, const std::int32_t* rows, const std::int32_t* row_offset,
                    std::int32_t* gathered_offset);

// Adds the buffered q-column trapezoid (target_len m) into the target
// supernode, whose fact_start part begins at its first column and whose
// list has list_len rows, and clears the buffer entries it used.
void assemble_update(std::int32_t m, std::int32_t q, double* buffer,
                     const std::int32_t* gathered_offset, const std::int32_t* target_fact_start,
                     double* fact_values, std::int32_t list_len);

// Update from a one-column source, subtracted straight from the factor:
// rows are the source's remaining rows, values their m values; fact_start
// is the whole array.
void one_column_update(std::int32_t m, std::int32_t q, const std::int32_t* rows,
                       const double* values, const std::int32_t* fact_start, double* fact_values,
                       const std::int32_t* row_offset);

// The matrix kernel applied once per cache block of a source of n columns.
void blocked_update(std::int32_t m, std::int32_t n, std::int32_t q,
                    const std::int32_t* source_blocks, const std::int32_t* src_start,
                    const double* src_vals, double* target, std::int32_t target_len,
                    vatel_matrix_kernel matrix_kernel);

// Dense factorization of one supernode (list_len rows, width columns), one
// cache block at a time; fact_start and blocks begin at its first column.
void factor_supernode(std::int32_t list_len, std::int32_t width, const std::int32_t* blocks,
                      const std::int32_t* fact_start, double* fact_values, double max_diag,
                      std::int32_t& tiny_count, UpdateKernels kernels);

// The same in blocks of its own choosing in place of given block widths,
// worked left-looking: each block receives the products of all earlier
// columns in one matrix-kernel call and is then factored.  Every entry
// receives its products in the same order as with any split_sizes.
void factor_supernode_in_cache_blocks(std::int32_t list_len, std::int32_t width,
                                      const std::int32_t* fact_start, double* fact_values,
                                      double max_diag, std::int32_t& tiny_count,
                                      UpdateKernels kernels);

// Dense factorization of one block of `width` columns whose first column
// has `rows` entries, with the tiny-pivot rule.
void factor_block(std::int32_t rows, std::int32_t width, const std::int32_t* fact_start,
                  double* fact_values, double max_diag, std::int32_t& tiny_count,
                  vatel_vector_kernel vector_kernel);

// values(i) = factor * values(i), i = 1 .. count.
void scale_vector(std::int32_t count, double factor, double* values);

}  // namespace vatel::cholesky

#endif
