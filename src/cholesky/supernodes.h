// Column counts of the Cholesky factor and the supernode partition.
//
// Data layout (1-based arrays, conventions of cholesky/elimination_tree.h):
//  - `col_count`(k), `row_count`(k): nonzeros of column k and of row k of
//    the factor L, diagonal included; their sum is `fact_nnz`.
//  - a supernode is a run of consecutive columns with one row structure
//    below the run; `col_super`(k) is the supernode of column k and
//    `super_first`(s) the first column of supernode s, with
//    super_first(super_count+1) = neq+1.  `sub_count` is the sum of the
//    column counts of the first columns of all supernodes.
//
// Work space of the whole analysis (positions within `int_work`, which
// needs supernodal_analysis_work_size(neq) = 7*neq+3 entries):
//   1 .. neq            elimination tree, final numbering on return
//   neq+1 .. 2neq       first child / disjoint-set links of the counts
//   2neq+1 .. 3neq      next sibling / previous leaf of each row
//   3neq+1 .. 4neq+1    postorder numbers / weights (entries 0..neq)
//   4neq+2 .. 5neq+2    first descendant of each node (entries 0..neq)
//   5neq+3 .. 6neq+3    number of children of each node (entries 0..neq)
//   6neq+4 .. 7neq+3    previous neighbour of each row (entries 1..neq)
// The depths of the nodes (entries 0..neq) are kept in `super_first` and
// the row counts in `col_super` until the partition overwrites them.
#ifndef VATEL_CHOLESKY_SUPERNODES_H
#define VATEL_CHOLESKY_SUPERNODES_H

#include <cstdint>

#include "cholesky/elimination_tree.h"

namespace vatel::cholesky {

// Scratch of the counts.  The arrays marked 0..neq are indexed from 0 (entry
// 0 collects the roots): a pointer to entry 0 is stored; the others are
// ordinary 1-based arrays of neq entries.
struct CountWork {
    std::int32_t* link;              // disjoint-set links, 1..neq
    std::int32_t* previous_leaf;     // last leaf met in each row subtree, 1..neq
    std::int32_t* depth;             // depth in the tree, 0..neq
    std::int32_t* weight;            // count contributions, 0..neq
    std::int32_t* first_descendant;  // smallest node of each subtree, 0..neq
    std::int32_t* children;          // number of children, 0..neq
    std::int32_t* previous_neighbour;  // last lower neighbour seen per row, 1..neq
};

// Row and column counts of L from the postordered elimination tree, by the
// row-subtree method with a disjoint-set forest and path halving.
// Returns fact_nnz, summed in 64 bits: every single count is at most neq,
// but their sum may pass the int32 range.
std::int64_t factor_counts(std::int32_t neq, const OrderedPattern& pattern,
                           const std::int32_t* elim_parent, std::int32_t* row_count,
                           std::int32_t* col_count, const CountWork& work);

struct SupernodeTotals {
    std::int32_t super_count;
    std::int64_t sub_count;  // may pass the int32 range, like fact_nnz
};

// Supernode of each column: column k joins the supernode of k-1 when k is
// the parent of k-1 and their counts differ by exactly one.
SupernodeTotals find_supernodes(std::int32_t neq, const std::int32_t* elim_parent,
                                const std::int32_t* col_count, std::int32_t* col_super);

// First column of each supernode from the non-decreasing `col_super`.
void supernode_first_columns(std::int32_t neq, std::int32_t super_count,
                             const std::int32_t* col_super, std::int32_t* super_first);

// Entries of `int_work` the analysis needs.
std::int64_t supernodal_analysis_work_size(std::int32_t neq);

// Elimination tree, postorder, column counts, children reordered by count
// with a second postorder, and the supernode partition of the pattern in
// the ordering (perm, inv_perm), which is replaced by the final one.
// fact_nnz and sub_count receive the totals, the int32 maximum standing for
// a total that does not fit.  Returns 0; -1 (nothing written) when
// int_work_size is too small; -2 when the factor is not addressable by
// int32 indices (fact_nnz + 1 past the int32 range; sub_count never exceeds
// fact_nnz): every output is written all the same, col_count exactly.
// neq <= 0 returns 0 at once.
std::int32_t supernodal_analysis(std::int32_t neq, const std::int32_t* adj_start,
                                 const std::int32_t* adj_index, std::int32_t* perm,
                                 std::int32_t* inv_perm, std::int32_t* col_count,
                                 std::int32_t& fact_nnz, std::int32_t& sub_count,
                                 std::int32_t& super_count, std::int32_t* col_super,
                                 std::int32_t* super_first, std::int32_t int_work_size,
                                 std::int32_t* int_work);

}  // namespace vatel::cholesky

#endif
