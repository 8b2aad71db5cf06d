// Structure counts, sums and element-wise operations on CSR matrices.
//
// Storage is the compressed sparse row form described in products.h (all
// numbering 1-based, rows in positions ptr(i)..ptr(i+1)-1, ptr(1) = 1).
//
// Counting.  The count routines predict the row lengths of a product or a
// sum without building it.  Their `marker` (one entry per column of the
// result) is a singly linked list of the columns met in the current row:
// 0 means not met, -1 ends the list, any other value is the column met just
// before.  Clearing the list after a row costs one step per distinct column;
// the marker is all zero again on return.
//
// Sorted merges.  The sum A + s*B and the element-wise product, quotient and
// power walk row i of A and row i of B together in increasing column order;
// both operands must have their columns strictly increasing within each row
// and in 1..n_cols.  Each step meets a column held by both operands, by A
// only or by B only, and a per-operation rule decides what, if anything, is
// stored.  The capacity is tested after every step, stored or not, and the
// merge stops as soon as the next free position passes `capacity`: a result
// of k entries needs a capacity of k+1.  A capacity below 1 stops the merge
// at the first step without storing anything.
//
// Nothing here allocates; scratch space comes from the caller.
#ifndef VATEL_SPARSE_KIT_ELEMENTWISE_H
#define VATEL_SPARSE_KIT_ELEMENTWISE_H

#include <cstdint>

#include "boundary/one_based.h"
#include "sparse_kit/products.h"

namespace vatel::kit {

// The column indices and row pointers of a CSR matrix, without values.
struct CsrPattern {
    CsrPattern(const std::int32_t* c, const std::int32_t* p) : col(c), ptr(p) {}
    OneBased<const std::int32_t> col;
    OneBased<const std::int32_t> ptr;
};

// Writes the number of entries of each row of A*B into row_nnz (n_rows) and
// returns their sum: the row lengths that multiply_matrices() produces.  The
// columns of A are row numbers of B; `marker` has n_cols_b entries.  The sum
// is formed in 64 bits and saturates at the int32 maximum (each row count
// is at most n_cols_b and always fits).
std::int32_t count_product_rows(std::int32_t n_rows, std::int32_t n_cols_b, const CsrPattern& a,
                                const CsrPattern& b, std::int32_t* row_nnz,
                                std::int32_t* marker);

// As count_product_rows() for A+B (both n_rows x n_cols): every entry of a
// row of A counts, then every column of B's row that A's row lacks.  These
// are the row lengths that add_matrices() produces.  The sum saturates in
// the same way.
std::int32_t count_sum_rows(std::int32_t n_rows, std::int32_t n_cols, const CsrPattern& a,
                            const CsrPattern& b, std::int32_t* row_nnz, std::int32_t* marker);

// Sorted merges, each returning 0 or the row at which the capacity ran out.
//
// C = A + s*B: b*s + a where both hold an entry, a or b*s where one does.
std::int32_t add_scaled_sorted(std::int32_t n_rows, std::int32_t n_cols, const CsrView& a,
                               double scale, const CsrView& b, const CsrResult& c);

// Element-wise product: b*a, only where both hold an entry.
std::int32_t multiply_elementwise(std::int32_t n_rows, std::int32_t n_cols, const CsrView& a,
                                  const CsrView& b, const CsrResult& c);

// Element-wise quotient: a/b where both hold an entry, a/0.0 where only A
// does, nothing where only B does.
std::int32_t divide_elementwise(std::int32_t n_rows, std::int32_t n_cols, const CsrView& a,
                                const CsrView& b, const CsrResult& c);

// Element-wise power by pow(): a^b where both hold an entry, a^0.0 where
// only A does, and 0.0^b where only B does unless b compares equal to 0.0.
std::int32_t power_elementwise(std::int32_t n_rows, std::int32_t n_cols, const CsrView& a,
                               const CsrView& b, const CsrResult& c);

// The entries of A, in A's order, whose columns lie in the same row of the
// pattern `mask`.  `marker` (n_cols entries) flags the mask's columns of the
// current row.  The capacity is tested before each store, so exactly
// `capacity` entries fit.  Returns 0 or the row at which the capacity ran
// out; c.ptr(n_rows+1) is written only on success.
std::int32_t mask_entries(std::int32_t n_rows, std::int32_t n_cols, const CsrView& a,
                          const CsrPattern& mask, const CsrResult& c, std::int32_t* marker);

}  // namespace vatel::kit

#endif
