// Symbolic factorization and work storage of the supernodal Cholesky factor.
//
// The factor L of P*A*P' = L*L' (A symmetric positive definite of order
// neq, P the ordering) is stored by the columns of the permuted matrix.
// Every array is caller-owned and 1-based, as is every index stored in it:
//  - `perm` is new-to-old, `inv_perm` old-to-new; `col_count`(k) is the
//    number of nonzeros of column k of L, diagonal included.
//  - supernode s holds the columns super_first(s) .. super_first(s+1)-1
//    (its width); super_first(super_count+1) = neq+1, and col_super(k) is
//    the supernode of column k.
//  - row lists: supernode s owns sub_index(sub_start(s)) ..
//    sub_index(sub_start(s+1)-1), strictly increasing, its own columns
//    first, then the rows below it.  The list is as long as the count of
//    its first column, and column j of s holds the rows of the list from
//    position j - super_first(s) on (so every column of s has the same rows
//    below s).  The first row below s is a column of s's parent supernode.
//  - values: column k occupies fact_values(fact_start(k)) ..
//    fact_values(fact_start(k+1)-1), diagonal first, then its rows in
//    increasing order; fact_start(1) = 1.
//  - cache blocks: the widths of the column blocks of supernode s stand in
//    split_sizes(super_first(s)), split_sizes(super_first(s)+1), ..., one
//    entry per block, left to right; every other entry is 0.
//  - tmp_size: the doubles of update buffer the numeric factorization needs
//    for the updates it cannot add into the factor in place.
//
// Work space of the symbolic factorization (symbolic_work_size entries of
// int_work, cut into three consecutive pieces):
//   merge_link  super_count entries: for a supernode not yet built, the head
//               of the list of its finished child supernodes; for a finished
//               one, its link in its parent's list (0 ends a list)
//   row_link    neq+1 entries indexed from 0: the sorted row list of the
//               supernode being built, entry 0 its head, neq+1 its end
//   row_mark    neq entries: the supernode whose list last took each row
#ifndef VATEL_CHOLESKY_SYMBOLIC_H
#define VATEL_CHOLESKY_SYMBOLIC_H

#include <cstdint>

#include "cholesky/elimination_tree.h"

namespace vatel::cholesky {

struct SymbolicWork {
    std::int32_t* merge_link;  // 1-based, super_count entries
    std::int32_t* row_link;    // indexed from 0, neq+1 entries
    std::int32_t* row_mark;    // 1-based, neq entries
};

// Entries of int_work the symbolic factorization needs:
// super_count + 2*neq + 1.
std::int64_t symbolic_work_size(std::int32_t neq, std::int32_t super_count);

// The three pieces of the work space, in the order of the layout above.
SymbolicWork slice_symbolic_work(std::int32_t neq, std::int32_t super_count,
                                 std::int32_t* int_work);

// Compressed row structure (sub_start, sub_index) and column starts
// (fact_start) of the factor of the ordered pattern, for the counts and
// supernode partition that belong to it.  Each supernode's list is the
// structure of its most recently finished child, merged with its other
// children while the count is still short, then with the pattern of its
// first column, then its first column itself.  Returns 0; -2 as soon as a
// list's length disagrees with the count of its first column (sub_start and
// fact_start are then complete and only the earlier lists are written); -3,
// with nothing written, when the counts describe a factor or a subscript
// array that int32 indices cannot address (see factor_layout_fits).
// neq <= 0 returns 0 and writes nothing.
std::int32_t symbolic_factorization(std::int32_t neq, const OrderedPattern& pattern,
                                    const std::int32_t* col_count, std::int32_t super_count,
                                    const std::int32_t* super_first, const std::int32_t* col_super,
                                    std::int32_t* sub_start, std::int32_t* sub_index,
                                    std::int32_t* fact_start, const SymbolicWork& work);

// The entries of the factor and of its subscript lists that the counts and
// the partition describe: the sums of col_count over all columns and over
// the first columns of the supernodes, formed in 64 bits.
struct FactorTotals {
    std::int64_t fact_nnz;
    std::int64_t sub_count;
};
FactorTotals factor_totals(std::int32_t neq, const std::int32_t* col_count,
                           std::int32_t super_count, const std::int32_t* super_first);

// Whether that factor can be laid out with int32 starts: neither total may
// pass kLargestAddressableCount (boundary/index_range.h).
bool factor_layout_fits(std::int32_t neq, const std::int32_t* col_count,
                        std::int32_t super_count, const std::int32_t* super_first);

// Largest number of entries of one supernode-to-supernode update whose rows
// are not the whole list of the target, the room the numeric factorization
// needs in tmp_vec.  Formed in 64 bits; the exported entries store it
// saturated at the int32 maximum.
std::int64_t update_buffer_size(std::int32_t super_count, const std::int32_t* super_first,
                                const std::int32_t* col_super, const std::int32_t* sub_start,
                                const std::int32_t* sub_index);

// Doubles one cache block may occupy: the truncated product cache_kb *
// 1024 * 0.125 * 0.9f (the single-precision 0.9), the largest int32 when
// that product does not fit, and 2,000,000,000 (no limit) for
// cache_kb <= 0.
std::int32_t cache_capacity(std::int32_t cache_kb);

// Cuts every supernode into column blocks that fit cache_capacity(cache_kb)
// and writes their widths into split_sizes (neq entries).
void split_supernodes(std::int32_t neq, std::int32_t super_count, const std::int32_t* super_first,
                      const std::int32_t* sub_start, std::int32_t cache_kb,
                      std::int32_t* split_sizes);

}  // namespace vatel::cholesky

#endif
