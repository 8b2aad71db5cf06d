// Conversions between the storage forms of the sparse-matrix kit.
//
// Storage.  CSR is described in products.h (1-based, row i in positions
// ptr(i)..ptr(i+1)-1, ptr(1) = 1).  The other forms handled here:
//
//  * CSC, the CSR form of the transpose: `col` holds row indices and `ptr`
//    column pointers.  transpose() may start its pointers at any position.
//  * Coordinate form (COO): three arrays of `entry_count` entries, entry k
//    being (row(k), col(k), val(k)); any order, repeats allowed.
//  * Dense: column-major, element (i, j) at (j-1)*lead_dim + i, with
//    lead_dim at least the number of rows.
//  * Symmetric sparse row (SSR): the CSR form of the entries with column <=
//    row, the diagonal of each row moved to the row's last position.
//  * Symmetric sparse column (SSC): the CSC form of the entries with row >=
//    column, in input order.
//
// Every conversion is a counting pass followed by a placing pass.  Nothing
// here allocates; scratch space comes from the caller.
#ifndef VATEL_SPARSE_KIT_CONVERSIONS_H
#define VATEL_SPARSE_KIT_CONVERSIONS_H

#include <cstdint>

#include "boundary/one_based.h"
#include "sparse_kit/products.h"

namespace vatel::kit {

// A coordinate-form operand that is only read.
struct CooView {
    CooView(const double* v, const std::int32_t* r, const std::int32_t* c)
        : val(v), row(r), col(c) {}
    OneBased<const double> val;
    OneBased<const std::int32_t> row;
    OneBased<const std::int32_t> col;
};

// Which arrays of the coordinate form csr_to_coo() fills.
enum class CooParts { Rows, RowsAndColumns, All };

// The parts selected by a caller's code: 1 rows only, 2 rows and columns,
// anything else all three.
CooParts coo_parts(std::int32_t code);

// Coordinate form of A, entry k of the result being entry k of A.  Sets
// entry_count to nz and returns false, writing nothing else, when nz exceeds
// `capacity`.  coo_val and coo_col may be A's val and col themselves.
bool csr_to_coo(std::int32_t n_rows, CooParts parts, std::int32_t capacity, const CsrView& a,
                std::int32_t& entry_count, double* coo_val, std::int32_t* coo_row,
                std::int32_t* coo_col);

// CSR form of a coordinate matrix whose row indices lie in 1..n_rows; the
// entries of each row keep their input order, repeats stay separate.
void coo_to_csr(std::int32_t n_rows, std::int32_t entry_count, const CooView& a,
                double* c_val, std::int32_t* c_col, std::int32_t* c_ptr);

// CSR form of a coordinate matrix in its own arrays: `row_or_ptr` (at least
// max(entry_count, n_rows+1) entries) holds the row indices on entry and the
// row pointers on return.  Each entry moves once, along the cycles of the
// permutation that sorts the entries by row, so the order within a row is
// that of the walk, not the input order.  `val` is neither read nor written
// unless move_values.  `pos_work` (n_rows+1) is scratch.
void coo_to_csr_in_place(std::int32_t n_rows, std::int32_t entry_count, bool move_values,
                         double* val, std::int32_t* col, std::int32_t* row_or_ptr,
                         std::int32_t* pos_work);

// CSR of the transpose of the n_rows x n_cols matrix A (its CSC form), each
// result row listing A's row indices in increasing order.  The result's
// pointers start at start_pos, so its entries fill positions start_pos to
// start_pos+nz-1 of c_val and c_col.  Values are written only with
// move_values.
void transpose(std::int32_t n_rows, std::int32_t n_cols, bool move_values,
               std::int32_t start_pos, const CsrView& a, double* c_val, std::int32_t* c_col,
               std::int32_t* c_ptr);

// Dense copy of A: zeros first, then every entry in storage order (a column
// stored twice in a row leaves the later value).  Returns 0, or the first
// row holding a column index beyond n_cols (earlier rows complete).
std::int32_t csr_to_dense(std::int32_t n_rows, std::int32_t n_cols, const CsrView& a,
                          double* dense, std::int32_t lead_dim);

// CSR form of a dense matrix, rows in increasing column order, storing every
// element that does not compare equal to 0.0 (so -0.0 is left out, a NaN is
// kept).  Returns 0, or the row at which the capacity ran out.
std::int32_t dense_to_csr(std::int32_t n_rows, std::int32_t n_cols, const double* dense,
                          std::int32_t lead_dim, const CsrResult& c);

// SSR form of the square A of order n_rows: the entries with column <= row
// in storage order, except that the row's diagonal (its last copy) changes
// places with the row's last kept entry.  Returns 0, or the row at which the
// capacity ran out.
std::int32_t csr_to_ssr(std::int32_t n_rows, const CsrView& a, const CsrResult& c);

// SSC form of the square A of order n held by columns (col holding row
// indices, ptr column pointers).  Returns 0, or the column at which the
// capacity ran out.
std::int32_t csc_to_ssc(std::int32_t n, const CsrView& a, const CsrResult& c);

// Full CSR form of the symmetric matrix of order n_rows of which A holds one
// triangle: every stored off-diagonal (i, j) also gives the mirror (j, i),
// whatever triangle it lies in.  Each row of C holds its own entries in
// input order, then its mirrors by increasing source row.  Then, by `mode`:
//  >= 1  repeated columns of a row are merged into their first occurrence,
//        values added; with move_values, a first occurrence equal to 0.0 is
//        dropped (a later one of its column then counts as first);
//  >= 2  each row is partitioned into the columns below its row index and
//        those at or above it, split_pos(i) being the first of the latter
//        (c_ptr(i+1) when there are none);
//  >= 3  both parts of each row are sorted, so every row is increasing.
// Values are moved and combined only with move_values.  `count_work`
// (n_rows+1) is scratch.  Returns 0, or the number of entries needed before
// merging when it exceeds `capacity`; then only split_pos and count_work are
// written.
std::int32_t ssr_to_csr(std::int32_t mode, bool move_values, std::int32_t n_rows,
                        const CsrView& a, const CsrResult& c, std::int32_t* split_pos,
                        std::int32_t* count_work);

}  // namespace vatel::kit

#endif
