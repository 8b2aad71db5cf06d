// Core sparse products and the diagonal split.
//
// Storage.  Every matrix here is in compressed sparse row (CSR) form, all
// numbering 1-based: `val` holds the stored entries, `col` their column
// indices, and row i occupies positions ptr(i) to ptr(i+1)-1, with
// ptr(1) = 1 and ptr(rows+1) = nz+1.  Rows need not be sorted, and a column
// may occur more than once in a row; an entry whose value is 0.0 is still an
// entry.  The order of the entries of every result depends only on the
// patterns of the operands, never on their values.
//
// Modified sparse row (MSR) form of a square matrix of order n: two arrays of
// equal length.  Positions 1..n of `msr_val` hold the diagonal (0.0 where a
// row stores none); positions 1..n+1 of `msr_index` are pointers, starting
// at n+2, to the off-diagonal entries of each row; from n+2 on the two arrays
// hold the off-diagonal values and their columns, each row's in input order.
// `msr_val`(n+1) is never written.  The used length is
// L = n + 1 + (number of off-diagonal entries).
//
// The off-diagonal pattern that split_diagonal() leaves in `msr_index` is
// that MSR index array with its first n+1 entries reduced by n+1: a pointer
// array starting at 1 followed by the column indices, as the Cholesky driver
// reads its adjacency pattern.
//
// Nothing here allocates; scratch space comes from the caller.
#ifndef VATEL_SPARSE_KIT_PRODUCTS_H
#define VATEL_SPARSE_KIT_PRODUCTS_H

#include <cstdint>

#include "boundary/one_based.h"

namespace vatel::kit {

// A CSR operand that is only read.
struct CsrView {
    CsrView(const double* v, const std::int32_t* c, const std::int32_t* p)
        : val(v), col(c), ptr(p) {}
    OneBased<const double> val;
    OneBased<const std::int32_t> col;
    OneBased<const std::int32_t> ptr;
};

// A CSR result whose `val` and `col` hold `capacity` positions.
struct CsrResult {
    CsrResult(double* v, std::int32_t* c, std::int32_t* p, std::int32_t cap)
        : val(v), col(c), ptr(p), capacity(cap) {}
    OneBased<double> val;
    OneBased<std::int32_t> col;
    OneBased<std::int32_t> ptr;
    std::int32_t capacity;
};

// y = A*x.  Each y(i) is a running sum from 0.0 over row i in storage order.
void multiply_vector(std::int32_t n_rows, const CsrView& a, const double* x, double* y);

// y = A'*x for a square A of order n_rows (every column index in 1..n_rows).
void multiply_transposed_vector(std::int32_t n_rows, const CsrView& a, const double* x,
                                double* y);

// C = A*diag(d): c_val(k) = d(a_col(k))*a_val(k).  C keeps A's positions, so
// c_val may be a_val itself.  With copy_structure, a_ptr and a_col are also
// copied into c_ptr and c_col.
void scale_columns(std::int32_t n_rows, const CsrView& a, const double* d, double* c_val,
                   std::int32_t* c_col, std::int32_t* c_ptr, bool copy_structure);

// C = A*B, B having n_cols columns.  Each row of C lists its columns in order
// of first appearance while the rows of B are visited in the order of the
// row of A's entries; each value is the first product plus every later one,
// added one at a time.  Without compute_values only c_col and c_ptr are
// written and no value is read.  `marker` (n_cols entries) is scratch, all
// zero after success.  Returns 0, or the row at which the capacity ran out.
std::int32_t multiply_matrices(std::int32_t n_rows, std::int32_t n_cols, bool compute_values,
                               const CsrView& a, const CsrView& b, const CsrResult& c,
                               std::int32_t* marker);

// C = A+B, both n_rows x n_cols.  A row of C is the row of A entry for entry,
// then the columns of B's row that A's row lacks, in B's order; B's values of
// columns already present are added into the (last) entry of that column.
// Flags, marker and result as for multiply_matrices().
std::int32_t add_matrices(std::int32_t n_rows, std::int32_t n_cols, bool compute_values,
                          const CsrView& a, const CsrView& b, const CsrResult& c,
                          std::int32_t* marker);

// Converts the square A of order n into MSR form in msr_val/msr_index, which
// hold msr_capacity+1 positions.  diag_work (n) and row_work (n+1) are
// scratch; they may be msr_val and msr_index themselves, and msr_val and
// msr_index may be a_val and a_col themselves (if they hold L positions and
// no row stores its diagonal twice), but not both at once.  A diagonal held
// twice in a row takes its later value and neither copy is off-diagonal.
// Returns false, having written only the scratch arrays, when L exceeds
// msr_capacity+1.
bool csr_to_msr(std::int32_t n, const CsrView& a, double* msr_val, std::int32_t* msr_index,
                double* diag_work, std::int32_t* row_work, std::int32_t msr_capacity);

// Splits the square A of order n into its diagonal (msr_val 1..n) and its
// off-diagonal values (msr_val from n+2) and pattern (msr_index), needing no
// other work space.  Returns false when the result does not fit into
// msr_capacity+1 positions; msr_val(1..n) then holds the diagonal and
// msr_index(1..n+1) meaningless values, except that arrays of fewer than n+1
// positions, which no split of order n fits, are left untouched.
bool split_diagonal(std::int32_t n, const CsrView& a, double* msr_val, std::int32_t* msr_index,
                    std::int32_t msr_capacity);

}  // namespace vatel::kit

#endif
