// Elimination trees of an ordered symmetric pattern, their postorders and
// the renumberings that follow from them.
//
// Data layout (every array is caller-owned and 1-based, as is every index
// stored in it):
//  - pattern: `adj_start` (neq+1 entries) and `adj_index`; the neighbours
//    of the unpermuted variable v are adj_index(adj_start(v)) to
//    adj_index(adj_start(v+1)-1), off-diagonal entries of both triangles.
//  - ordering: `perm` is new-to-old (perm(k) is the unpermuted variable
//    numbered k), `inv_perm` is old-to-new, inv_perm(perm(k)) = k.
//  - parent vector: `elim_parent`(k) is the parent of node k in the current
//    numbering, 0 for a root.  In an elimination tree every parent is
//    larger than its child, so node neq is always a root.
//  - first-child / next-sibling form: `first_child`(p) is the first child
//    of p (0 for a leaf), `next_sibling`(c) the next child of c's parent
//    (0 for the last one).  The roots form one sibling chain that starts
//    at node neq and runs downwards.
//  - postorder: `post_num`(k) is the number node k receives; every subtree
//    gets consecutive numbers ending at its root.
#ifndef VATEL_CHOLESKY_ELIMINATION_TREE_H
#define VATEL_CHOLESKY_ELIMINATION_TREE_H

#include <cstdint>

#include "boundary/one_based.h"

namespace vatel::cholesky {

// The symmetric pattern seen through an ordering: the neighbours of node k
// (the variable perm(k)) in their new numbers, in the order of the list.
class OrderedPattern {
public:
    OrderedPattern(const std::int32_t* adj_start, const std::int32_t* adj_index,
                   const std::int32_t* perm, const std::int32_t* inv_perm)
        : start_(adj_start), index_(adj_index), perm_(perm), inv_perm_(inv_perm) {}

    template <class Visit>
    void for_each_neighbour(std::int32_t k, Visit visit) const {
        const std::int32_t v = perm_[k];
        for (std::int32_t e = start_[v]; e < start_[v + 1]; ++e) visit(inv_perm_[index_[e]]);
    }

private:
    OneBased<const std::int32_t> start_;
    OneBased<const std::int32_t> index_;
    OneBased<const std::int32_t> perm_;
    OneBased<const std::int32_t> inv_perm_;
};

// Parent vector of the elimination tree of the ordered pattern, built with
// path compression through `ancestor` (neq entries of scratch).
void elimination_tree(std::int32_t neq, const OrderedPattern& pattern,
                      std::int32_t* elim_parent, std::int32_t* ancestor);

// First-child / next-sibling form with every node's children chained in
// increasing order.
void child_sibling_form(std::int32_t neq, const std::int32_t* elim_parent,
                        std::int32_t* first_child, std::int32_t* next_sibling);

// First-child / next-sibling form in which each node's last child is one of
// smallest column count among its children; `last_child` (neq entries)
// receives that child.
void child_sibling_form_by_count(std::int32_t neq, const std::int32_t* elim_parent,
                                 const std::int32_t* col_count, std::int32_t* first_child,
                                 std::int32_t* next_sibling, std::int32_t* last_child);

// Postorder of the tree reached from `root` through the sibling chains, with
// an explicit stack (neq entries of scratch).  Writes `post_num`, relabels
// `elim_parent` into the new numbering and uses `next_sibling` as scratch
// for it.  Returns the number of nodes visited.
std::int32_t postorder_tree(std::int32_t root, const std::int32_t* first_child,
                            std::int32_t* next_sibling, std::int32_t* post_num,
                            std::int32_t* elim_parent, std::int32_t* stack);

// postorder_tree, then `col_count` moved into the new numbering as well
// (through the stack as scratch).
void postorder_tree_with_counts(std::int32_t root, const std::int32_t* first_child,
                                std::int32_t* next_sibling, std::int32_t* post_num,
                                std::int32_t* elim_parent, std::int32_t* col_count,
                                std::int32_t* stack);

// Follows the ordering by a renumbering given as the inverse permutation
// `second`: inv_perm(i) becomes second(inv_perm(i)), and `perm` is rebuilt
// as the inverse of the result.
void compose_inverse_permutations(std::int32_t neq, std::int32_t* inv_perm,
                                  const std::int32_t* second, std::int32_t* perm);

// Elimination tree of the ordered pattern, then the ordering renumbered by
// its postorder (root neq).  `first_child`, `next_sibling` and `post_num`
// are scratch of neq entries; `perm` serves as the stack before it is
// rebuilt.  On return `elim_parent` is the tree in the new numbering.
void order_by_elimination_tree(std::int32_t neq, const std::int32_t* adj_start,
                               const std::int32_t* adj_index, std::int32_t* perm,
                               std::int32_t* inv_perm, std::int32_t* elim_parent,
                               std::int32_t* first_child, std::int32_t* next_sibling,
                               std::int32_t* post_num);

// Reorders the children of every node of a postordered tree by column count
// and postorders again (root neq), renumbering the ordering, the tree and
// the column counts.  Scratch as for order_by_elimination_tree; `post_num`
// first holds the last children.
void reorder_children_by_count(std::int32_t neq, std::int32_t* perm, std::int32_t* inv_perm,
                               std::int32_t* col_count, std::int32_t* elim_parent,
                               std::int32_t* first_child, std::int32_t* next_sibling,
                               std::int32_t* post_num);

}  // namespace vatel::cholesky

#endif
