#include "cholesky/supernodes.h"

#include "boundary/index_range.h"
#include "boundary/vatel.h"

namespace vatel::cholesky {
namespace {

// Representative of the set of x, halving the path on the way: every node
// visited is linked to its grandparent.  A representative links to itself.
std::int32_t find_with_path_halving(std::int32_t x, OneBased<std::int32_t> link) {
    for (;;) {
        const std::int32_t y = link[x];
        const std::int32_t z = link[y];
        if (z == y) return y;
        link[x] = z;
        x = z;
    }
}

// The row-subtree count of L over a postordered elimination tree.  The
// nonzeros of row hi of L are the nodes of the row subtree of hi: the
// union of the tree paths from its leaves (the lower neighbours of hi that
// are not ancestors of an earlier one) up to hi.  Walking the leaves in
// increasing order, each one adds its path up to the least common ancestor
// with the previous leaf.  The column counts follow from weights: every
// leaf of a row subtree adds one to its own column, every least common
// ancestor of two consecutive leaves subtracts one, and each node subtracts
// one for its parent; summing the weights over a subtree gives the count.
class RowSubtreeCounter {
public:
    RowSubtreeCounter(std::int32_t neq, const std::int32_t* elim_parent,
                      std::int32_t* row_count, std::int32_t* col_count, const CountWork& work)
        : neq_(neq),
          parent_(elim_parent),
          rows_(row_count),
          cols_(col_count),
          link_(work.link),
          previous_leaf_(work.previous_leaf),
          previous_neighbour_(work.previous_neighbour),
          depth_(work.depth),
          weight_(work.weight),
          first_descendant_(work.first_descendant),
          children_(work.children) {}

    // Depths, unit row counts, singleton sets, leaves weighted 1.
    void initialise() {
        depth_[0] = 0;
        for (std::int32_t k = neq_; k >= 1; --k) {
            rows_[k] = 1;
            cols_[k] = 0;
            link_[k] = k;
            previous_leaf_[k] = 0;
            depth_[k] = depth_[parent_[k]] + 1;
            weight_[k] = 1;
            first_descendant_[k] = k;
            children_[k] = 0;
            previous_neighbour_[k] = 0;
        }
        children_[0] = 0;
        first_descendant_[0] = 0;
        for (std::int32_t k = 1; k <= neq_; ++k) {
            const std::int32_t p = parent_[k];
            children_[p] += 1;
            weight_[p] = 0;
            if (first_descendant_[k] < first_descendant_[p]) {
                first_descendant_[p] = first_descendant_[k];
            }
        }
    }

    // Processes column low against all its higher neighbours, then merges
    // the set of low into its parent's.
    void process_column(const OrderedPattern& pattern, std::int32_t low) {
        bool leaf = false;
        const std::int32_t first = first_descendant_[low];
        pattern.for_each_neighbour(low, [&](std::int32_t hi) {
            if (hi <= low) return;
            if (first > previous_neighbour_[hi]) {
                add_leaf(low, hi);
                leaf = true;
            }
            previous_neighbour_[hi] = low;
        });
        const std::int32_t p = parent_[low];
        weight_[p] -= 1;
        if (leaf || children_[low] >= 2) set_top_ = low;
        link_[set_top_] = p;
    }

    // Column counts by accumulating the weights up the tree; returns their
    // sum, which may pass the int32 range.  A single count is at most neq.
    // The partial sum a parent holds (its children's counts) stays in
    // range too: every entry below the diagonal of a child's column stands
    // for its own edge of the pattern leaving that child's subtree, and the
    // subtrees are disjoint, so the sum is at most neq + adj_len / 2, below
    // 1.4e9 for any neq whose work space 7*neq+3 is an int32.
    std::int64_t accumulate_columns() {
        std::int64_t total = 0;
        for (std::int32_t k = 1; k <= neq_; ++k) {
            const std::int32_t t = cols_[k] + weight_[k];
            cols_[k] = t;
            total += t;
            if (parent_[k] != 0) cols_[parent_[k]] += t;
        }
        return total;
    }

private:
    // low is a leaf of the row subtree of hi: add its path to the row count.
    void add_leaf(std::int32_t low, std::int32_t hi) {
        weight_[low] += 1;
        const std::int32_t last_leaf = previous_leaf_[hi];
        if (last_leaf == 0) {
            rows_[hi] += depth_[low] - depth_[hi];
        } else {
            const std::int32_t q = find_with_path_halving(last_leaf, link_);
            rows_[hi] += depth_[low] - depth_[q];
            weight_[q] -= 1;
        }
        previous_leaf_[hi] = low;
    }

    std::int32_t neq_;
    OneBased<const std::int32_t> parent_;
    OneBased<std::int32_t> rows_;
    OneBased<std::int32_t> cols_;
    OneBased<std::int32_t> link_;
    OneBased<std::int32_t> previous_leaf_;
    OneBased<std::int32_t> previous_neighbour_;
    std::int32_t* depth_;             // entries 0..neq
    std::int32_t* weight_;            // entries 0..neq
    std::int32_t* first_descendant_;  // entries 0..neq
    std::int32_t* children_;          // entries 0..neq
    std::int32_t set_top_ = 1;        // node whose link carries the current set
};

}  // namespace

std::int64_t factor_counts(std::int32_t neq, const OrderedPattern& pattern,
                           const std::int32_t* elim_parent, std::int32_t* row_count,
                           std::int32_t* col_count, const CountWork& work) {
    RowSubtreeCounter counter(neq, elim_parent, row_count, col_count, work);
    counter.initialise();
    for (std::int32_t low = 1; low <= neq; ++low) counter.process_column(pattern, low);
    return counter.accumulate_columns();
}

SupernodeTotals find_supernodes(std::int32_t neq, const std::int32_t* elim_parent,
                                const std::int32_t* col_count, std::int32_t* col_super) {
    if (neq <= 0) return {0, 0};
    OneBased<const std::int32_t> parent(elim_parent);
    OneBased<const std::int32_t> count(col_count);
    OneBased<std::int32_t> super(col_super);
    SupernodeTotals totals{1, count[1]};
    super[1] = 1;
    for (std::int32_t k = 2; k <= neq; ++k) {
        if (parent[k - 1] != k || count[k - 1] != count[k] + 1) {
            totals.super_count += 1;
            totals.sub_count += count[k];
        }
        super[k] = totals.super_count;
    }
    return totals;
}

void supernode_first_columns(std::int32_t neq, std::int32_t super_count,
                             const std::int32_t* col_super, std::int32_t* super_first) {
    OneBased<const std::int32_t> super(col_super);
    OneBased<std::int32_t> first(super_first);
    std::int32_t last = super_count + 1;
    for (std::int32_t k = neq; k >= 1; --k) {
        const std::int32_t s = super[k];
        if (s != last) first[last] = k + 1;
        last = s;
    }
    first[1] = 1;
}

std::int64_t supernodal_analysis_work_size(std::int32_t neq) {
    return 7 * static_cast<std::int64_t>(neq) + 3;
}

std::int32_t supernodal_analysis(std::int32_t neq, const std::int32_t* adj_start,
                                 const std::int32_t* adj_index, std::int32_t* perm,
                                 std::int32_t* inv_perm, std::int32_t* col_count,
                                 std::int32_t& fact_nnz, std::int32_t& sub_count,
                                 std::int32_t& super_count, std::int32_t* col_super,
                                 std::int32_t* super_first, std::int32_t int_work_size,
                                 std::int32_t* int_work) {
    if (neq <= 0) return 0;
    if (int_work_size < supernodal_analysis_work_size(neq)) return -1;

    OneBased<std::int32_t> work(int_work);
    std::int32_t* elim_parent = work.at(1);
    std::int32_t* first_child = work.at(neq + 1);
    std::int32_t* next_sibling = work.at(2 * neq + 1);
    std::int32_t* post_num = work.at(3 * neq + 1);

    order_by_elimination_tree(neq, adj_start, adj_index, perm, inv_perm, elim_parent,
                              first_child, next_sibling, post_num);

    // The tree pieces are free again: the counts reuse them, and borrow
    // super_first for the depths and col_super for the row counts.
    const CountWork counts{first_child,      next_sibling,     super_first,      post_num,
                           work.at(4 * neq + 2), work.at(5 * neq + 3), work.at(6 * neq + 4)};
    const std::int64_t total_nnz =
        factor_counts(neq, OrderedPattern(adj_start, adj_index, perm, inv_perm), elim_parent,
                      col_super, col_count, counts);

    reorder_children_by_count(neq, perm, inv_perm, col_count, elim_parent, first_child,
                              next_sibling, post_num);

    const SupernodeTotals totals = find_supernodes(neq, elim_parent, col_count, col_super);
    supernode_first_columns(neq, totals.super_count, col_super, super_first);
    fact_nnz = saturated_count(total_nnz);
    sub_count = saturated_count(totals.sub_count);
    super_count = totals.super_count;
    return addressable_count(total_nnz) ? 0 : -2;
}

}  // namespace vatel::cholesky

extern "C" VATEL_EXPORT void sfinit_(const int32_t* neq, const int32_t* /*adj_len*/,
                                     const int32_t* adj_start, const int32_t* adj_index,
                                     int32_t* perm, int32_t* inv_perm, int32_t* col_count,
                                     int32_t* fact_nnz, int32_t* sub_count, int32_t* super_count,
                                     int32_t* col_super, int32_t* super_first,
                                     const int32_t* int_work_size, int32_t* int_work,
                                     int32_t* info_flag) {
    *info_flag = vatel::cholesky::supernodal_analysis(
        *neq, adj_start, adj_index, perm, inv_perm, col_count, *fact_nnz, *sub_count,
        *super_count, col_super, super_first, *int_work_size, int_work);
}

extern "C" VATEL_EXPORT void fcnthn_(const int32_t* neq, const int32_t* /*adj_len*/,
                                     const int32_t* adj_start, const int32_t* adj_index,
                                     const int32_t* perm, const int32_t* inv_perm,
                                     const int32_t* elim_parent, int32_t* row_count,
                                     int32_t* col_count, int32_t* fact_nnz, int32_t* set_link,
                                     int32_t* prev_leaf, int32_t* depth, int32_t* weight,
                                     int32_t* first_desc, int32_t* child_count,
                                     int32_t* prev_nbr) {
    const vatel::cholesky::CountWork work{set_link,   prev_leaf,   depth,   weight,
                                          first_desc, child_count, prev_nbr};
    *fact_nnz = vatel::saturated_count(vatel::cholesky::factor_counts(
        *neq, vatel::cholesky::OrderedPattern(adj_start, adj_index, perm, inv_perm), elim_parent,
        row_count, col_count, work));
}

extern "C" VATEL_EXPORT void fsup1_(const int32_t* neq, const int32_t* elim_parent,
                                    const int32_t* col_count, int32_t* sub_count,
                                    int32_t* super_count, int32_t* col_super) {
    const vatel::cholesky::SupernodeTotals totals =
        vatel::cholesky::find_supernodes(*neq, elim_parent, col_count, col_super);
    *sub_count = vatel::saturated_count(totals.sub_count);
    *super_count = totals.super_count;
}

extern "C" VATEL_EXPORT void fsup2_(const int32_t* neq, const int32_t* super_count,
                                    const int32_t* /*elim_parent*/, const int32_t* col_super,
                                    int32_t* super_first) {
    vatel::cholesky::supernode_first_columns(*neq, *super_count, col_super, super_first);
}
