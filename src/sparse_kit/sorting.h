// Sorting, permutation, element access and filtering of CSR matrices.
//
// Storage is the compressed sparse row form described in products.h (all
// numbering 1-based, rows in positions ptr(i)..ptr(i+1)-1, ptr(1) = 1).
//
// Permutations.  A destination vector `dest` of length n is a permutation
// of 1..n: the element now at position j moves to position dest(j).  The
// in-place permutation follows each cycle once and marks the positions it
// has visited by negating their `dest` entries; the signs are put back
// before it returns, so the caller gets `dest` unchanged.
//
// Nothing here allocates; scratch space comes from the caller.
#ifndef VATEL_SPARSE_KIT_SORTING_H
#define VATEL_SPARSE_KIT_SORTING_H

#include <cstdint>

#include "sparse_kit/products.h"

namespace vatel::kit {

// Moves element j of vec (n elements) to position dest(j), in place and
// moving every element exactly once.  `dest` is restored on return.
void permute_in_place(std::int32_t n, std::int32_t* vec, std::int32_t* dest);
void permute_in_place(std::int32_t n, double* vec, std::int32_t* dest);

// Sorts every row of the n_rows x n_rows matrix in place by increasing
// column; entries of equal column keep their order.  Values move with their
// columns only when move_values is set.  The sort counts columns over the
// whole matrix, so it is linear in n_rows + nz and compares nothing.
// `sort_work` holds max(n_rows+1, 2*nz) entries, of which the first 2*nz
// are used; `ptr` serves as scratch too and is restored on return.
void sort_rows(std::int32_t n_rows, double* val, std::int32_t* col, std::int32_t* ptr,
               std::int32_t* sort_work, bool move_values);

// Row i of A becomes row row_dest(i) of C, its entries in storage order;
// columns are unchanged.  Values are copied only with copy_values.
void permute_rows(std::int32_t n_rows, const CsrView& a, double* c_val, std::int32_t* c_col,
                  std::int32_t* c_ptr, const std::int32_t* row_dest, bool copy_values);

// Position of entry (row_i, col_j) of A, or 0 when it is not stored.  An
// unsorted row is scanned and the first match wins; a row sorted by
// increasing column is searched by bisection within the row.
std::int32_t find_element(std::int32_t row_i, std::int32_t col_j, const CsrView& a,
                          bool row_sorted);

// The comparisons of filter_entries(): an entry passes when its value v
// compares with the threshold t as the mode says.
enum class FilterMode { Greater, GreaterOrEqual, Equal, NotEqual };

// The mode selected by a caller's code: 2 is >=, 3 is ==, 4 is != (which a
// NaN always passes), anything else is >.
FilterMode filter_mode(std::int32_t code);

// Copies the entries of A whose values pass the comparison with `threshold`
// into C, keeping their order.  Returns 0, or the row at which a kept entry
// found no room; c.ptr(n_rows+1) is written only on success.
std::int32_t filter_entries(std::int32_t n_rows, FilterMode mode, double threshold,
                            const CsrView& a, const CsrResult& c);

}  // namespace vatel::kit

#endif
