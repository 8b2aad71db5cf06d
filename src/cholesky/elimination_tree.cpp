/*
 * Derives the elimination tree of an ordered symmetric pattern and renumbers the ordering so that
 * each subtree is consecutive. The path through the code is parent vector, then child and sibling
 * links, then a postorder, then composition of that postorder with the existing permutation. A
 * second pass starts from the tree and column counts of the first, rearranges siblings by count
 * and postorders again. To save memory the stages lend each other arrays, so one array can be link
 * storage, last-child list and postorder in turn, and the order of the calls matters. The C entry
 * points at the end pass straight through to the namespace functions.
 */
#include "cholesky/elimination_tree.h"

#include "boundary/vatel.h"

namespace vatel::cholesky {
namespace {

// Climbs from node j towards the current root of its subtree, pointing every
// ancestor link on the way at i; the root found becomes a child of i.
void attach_subtree(std::int32_t j, std::int32_t i, OneBased<std::int32_t> elim_parent,
                    OneBased<std::int32_t> ancestor) {
    for (;;) {
        const std::int32_t next = ancestor[j];
        // Node j was already reached from another neighbour of the same i, so everything above it
        // points at i as well and the climb can stop.
        if (next == i) return;
        // Compression: a later climb from j jumps straight to i. The old link was saved in next
        // first, since the climb still has to follow it.
        ancestor[j] = i;
        // A zero link marks a node with no parent yet. With edges 1-2, 1-3 and 2-3, step i = 2
        // gives node 1 parent 2; step i = 3 climbs from 1 to 2 and gives node 2 parent 3;
        // neighbour 2 then stops at once because its link is already 3.
        if (next <= 0) {
            elim_parent[j] = i;
            return;
        }
        j = next;
    }
}

// Builds the first-child / next-sibling form: clears both arrays, chains the
// roots from neq downwards and hands every other node with its parent to
// add_child, visiting the nodes from neq-1 down to 1.
template <class AddChild>
void chain_tree(std::int32_t neq, OneBased<const std::int32_t> elim_parent,
                OneBased<std::int32_t> first_child, OneBased<std::int32_t> next_sibling,
                AddChild add_child) {
    // Clearing comes before the early return, so a single node still gets valid empty links.
    for (std::int32_t k = 1; k <= neq; ++k) {
        first_child[k] = 0;
        next_sibling[k] = 0;
    }
    if (neq <= 1) return;
    // Node neq is taken as a root without looking at its parent entry, which holds when every
    // parent is numbered above its children.
    std::int32_t last_root = neq;
    for (std::int32_t node = neq - 1; node >= 1; --node) {
        const std::int32_t p = elim_parent[node];
        // A node that is its own parent counts as a root too, so both root conventions are
        // accepted.
        if (p <= 0 || p == node) {
            next_sibling[last_root] = node;
            last_root = node;
        } else {
            add_child(node, p);
        }
    }
    next_sibling[last_root] = 0;
}

// target(post_num(node)) = value(node) for node = 1..count.  All values are
// read before the first one is stored, so value may read target itself.
template <class Value>
void renumber(std::int32_t count, OneBased<std::int32_t> post_num, OneBased<std::int32_t> scratch,
              OneBased<std::int32_t> target, Value value) {
    // post_num must map 1..count onto itself; otherwise some scratch entries would be copied back
    // without having been set.
    for (std::int32_t node = 1; node <= count; ++node) scratch[post_num[node]] = value(node);
    for (std::int32_t k = 1; k <= count; ++k) target[k] = scratch[k];
}

}  // namespace

void elimination_tree(std::int32_t neq, const OrderedPattern& pattern,
                      std::int32_t* elim_parent, std::int32_t* ancestor) {
    OneBased<std::int32_t> parent(elim_parent);
    OneBased<std::int32_t> link(ancestor);
    for (std::int32_t i = 1; i <= neq; ++i) {
        parent[i] = 0;
        // The link of i is cleared only when its turn comes. Smaller nodes already have theirs, so
        // a climb never meets an uninitialised entry.
        link[i] = 0;
        pattern.for_each_neighbour(i, [&](std::int32_t j) {
            // An edge to a larger j is skipped here and handled when that j is the current row,
            // which works because the pattern holds both triangles.
            if (j < i) attach_subtree(j, i, parent, link);
        });
    }
}

void child_sibling_form(std::int32_t neq, const std::int32_t* elim_parent,
                        std::int32_t* first_child, std::int32_t* next_sibling) {
    OneBased<std::int32_t> first(first_child);
    OneBased<std::int32_t> next(next_sibling);
    chain_tree(neq, OneBased<const std::int32_t>(elim_parent), first, next,
               [&](std::int32_t node, std::int32_t p) {
                   // Nodes arrive in descending order, so pushing each at the front leaves the
                   // chain ascending: children 2 then 1 of node 3 give first = 1, next(1) = 2.
                   next[node] = first[p];
                   first[p] = node;
               });
}

void child_sibling_form_by_count(std::int32_t neq, const std::int32_t* elim_parent,
                                 const std::int32_t* col_count, std::int32_t* first_child,
                                 std::int32_t* next_sibling, std::int32_t* last_child) {
    OneBased<const std::int32_t> count(col_count);
    OneBased<std::int32_t> first(first_child);
    OneBased<std::int32_t> next(next_sibling);
    OneBased<std::int32_t> last(last_child);
    // chain_tree clears only the other two arrays, and a zero here is what tells that p has no
    // child yet.
    for (std::int32_t k = 1; k <= neq; ++k) last[k] = 0;
    // Each new child is compared with the current last child only: a
    // strictly smaller count goes to the end, anything else to the front.
    chain_tree(neq, OneBased<const std::int32_t>(elim_parent), first, next,
               [&](std::int32_t node, std::int32_t p) {
                   if (last[p] == 0) {
                       first[p] = node;
                       // last(p) is a running minimum. If children 3, 2, 1 have counts 2, 1, 3,
                       // node 3 starts the chain, node 2 goes behind it and node 1 in front,
                       // giving 1, 3, 2. On a tie the child already at the end stays there.
                       last[p] = node;
                   } else if (count[node] < count[last[p]]) {
                       next[last[p]] = node;
                       last[p] = node;
                   } else {
                       next[node] = first[p];
                       first[p] = node;
                   }
               });
}

std::int32_t postorder_tree(std::int32_t root, const std::int32_t* first_child,
                            std::int32_t* next_sibling, std::int32_t* post_num,
                            std::int32_t* elim_parent, std::int32_t* stack) {
    OneBased<const std::int32_t> first(first_child);
    OneBased<std::int32_t> next(next_sibling);
    OneBased<std::int32_t> number(post_num);
    OneBased<std::int32_t> parent(elim_parent);
    OneBased<std::int32_t> pending(stack);
    std::int32_t top = 0;
    std::int32_t count = 0;
    const auto descend = [&](std::int32_t node) {
        // Pushes the whole first-child path, so the leaf is popped first and each parent waits
        // below its descendants.
        for (; node > 0; node = first[node]) pending[++top] = node;
    };
    descend(root);
    while (top > 0) {
        const std::int32_t node = pending[top--];
        number[node] = ++count;
        // The sibling's subtree goes on top of the shared parent, which is therefore numbered
        // after all its children. For a root the sibling is the next root, so starting at neq
        // covers a whole forest. With parents (3, 4, 4, 0) the pops are 2, 1, 3, 4 and post_num
        // becomes (2, 1, 3, 4).
        descend(next[node]);
    }
    // The sibling links are no longer needed once the traversal ends, so their array can be
    // overwritten. The visited nodes must be exactly 1..count. Parents (3, 4, 4, 0) with post_num
    // (2, 1, 3, 4) become (4, 3, 4, 0).
    renumber(count, number, next, parent, [&](std::int32_t node) {
        const std::int32_t p = parent[node];
        // A root keeps parent 0, which is not a valid index into the numbering.
        return p > 0 ? number[p] : 0;
    });
    return count;
}

void postorder_tree_with_counts(std::int32_t root, const std::int32_t* first_child,
                                std::int32_t* next_sibling, std::int32_t* post_num,
                                std::int32_t* elim_parent, std::int32_t* col_count,
                                std::int32_t* stack) {
    const std::int32_t count =
        postorder_tree(root, first_child, next_sibling, post_num, elim_parent, stack);
    OneBased<std::int32_t> counts(col_count);
    // The stack is empty by now and free to serve as scratch.
    renumber(count, OneBased<std::int32_t>(post_num), OneBased<std::int32_t>(stack), counts,
             [&](std::int32_t node) { return counts[node]; });
}

void compose_inverse_permutations(std::int32_t neq, std::int32_t* inv_perm,
                                  const std::int32_t* second, std::int32_t* perm) {
    OneBased<std::int32_t> inverse(inv_perm);
    OneBased<const std::int32_t> renumbering(second);
    OneBased<std::int32_t> forward(perm);
    // Safe in place, because each step reads and writes only its own entry. With inv_perm (3, 1,
    // 2) and second (2, 1, 3) the result is (3, 2, 1).
    for (std::int32_t i = 1; i <= neq; ++i) inverse[i] = renumbering[inverse[i]];
    for (std::int32_t i = 1; i <= neq; ++i) forward[inverse[i]] = i;
}

void order_by_elimination_tree(std::int32_t neq, const std::int32_t* adj_start,
                               const std::int32_t* adj_index, std::int32_t* perm,
                               std::int32_t* inv_perm, std::int32_t* elim_parent,
                               std::int32_t* first_child, std::int32_t* next_sibling,
                               std::int32_t* post_num) {
    // The pattern view reads perm, so the tree must be complete before the postorder uses perm as
    // its stack. post_num is only the ancestor scratch at this point.
    elimination_tree(neq, OrderedPattern(adj_start, adj_index, perm, inv_perm), elim_parent,
                     post_num);
    child_sibling_form(neq, elim_parent, first_child, next_sibling);
    postorder_tree(neq, first_child, next_sibling, post_num, elim_parent, perm);
    // perm was destroyed as the stack, but inv_perm is still intact and is enough to rebuild it.
    compose_inverse_permutations(neq, inv_perm, post_num, perm);
}

void reorder_children_by_count(std::int32_t neq, std::int32_t* perm, std::int32_t* inv_perm,
                               std::int32_t* col_count, std::int32_t* elim_parent,
                               std::int32_t* first_child, std::int32_t* next_sibling,
                               std::int32_t* post_num) {
    // Counts and tree must be in the same numbering on entry, since counts are looked up by node.
    // The last children left in post_num are not needed afterwards, so the postorder may overwrite
    // them.
    child_sibling_form_by_count(neq, elim_parent, col_count, first_child, next_sibling,
                                post_num);
    postorder_tree_with_counts(neq, first_child, next_sibling, post_num, elim_parent,
                               col_count, perm);
    compose_inverse_permutations(neq, inv_perm, post_num, perm);
}

}  // namespace vatel::cholesky

// Scalars arrive by pointer, as Fortran callers pass them, and arrays are 1-based in content.
extern "C" VATEL_EXPORT void etordr_(const int32_t* neq, const int32_t* adj_start,
                                     const int32_t* adj_index, int32_t* perm, int32_t* inv_perm,
                                     int32_t* elim_parent, int32_t* first_child,
                                     int32_t* next_sibling, int32_t* post_num) {
    vatel::cholesky::order_by_elimination_tree(*neq, adj_start, adj_index, perm, inv_perm,
                                               elim_parent, first_child, next_sibling, post_num);
}

extern "C" VATEL_EXPORT void etree_(const int32_t* neq, const int32_t* adj_start,
                                    const int32_t* adj_index, const int32_t* perm,
                                    const int32_t* inv_perm, int32_t* elim_parent,
                                    int32_t* ancestor) {
    vatel::cholesky::elimination_tree(
        *neq, vatel::cholesky::OrderedPattern(adj_start, adj_index, perm, inv_perm), elim_parent,
        ancestor);
}

extern "C" VATEL_EXPORT void betree_(const int32_t* neq, const int32_t* elim_parent,
                                     int32_t* first_child, int32_t* next_sibling) {
    vatel::cholesky::child_sibling_form(*neq, elim_parent, first_child, next_sibling);
}

// The number of visited nodes is dropped here; a caller gets only the arrays.
extern "C" VATEL_EXPORT void etpost_(const int32_t* root, const int32_t* first_child,
                                     int32_t* next_sibling, int32_t* post_num,
                                     int32_t* elim_parent, int32_t* stack) {
    vatel::cholesky::postorder_tree(*root, first_child, next_sibling, post_num, elim_parent,
                                    stack);
}

extern "C" VATEL_EXPORT void invinv_(const int32_t* neq, int32_t* inv_perm,
                                     const int32_t* inv_perm2, int32_t* perm) {
    vatel::cholesky::compose_inverse_permutations(*neq, inv_perm, inv_perm2, perm);
}

// The pattern arguments stay unnamed because the tree and the column counts are sufficient for
// this renumbering.
extern "C" VATEL_EXPORT void chordr_(const int32_t* neq, const int32_t* /*adj_start*/,
                                     const int32_t* /*adj_index*/, int32_t* perm,
                                     int32_t* inv_perm, int32_t* col_count, int32_t* elim_parent,
                                     int32_t* first_child, int32_t* next_sibling,
                                     int32_t* post_num) {
    vatel::cholesky::reorder_children_by_count(*neq, perm, inv_perm, col_count, elim_parent,
                                               first_child, next_sibling, post_num);
}

extern "C" VATEL_EXPORT void btree2_(const int32_t* neq, const int32_t* elim_parent,
                                     const int32_t* col_count, int32_t* first_child,
                                     int32_t* next_sibling, int32_t* last_child) {
    vatel::cholesky::child_sibling_form_by_count(*neq, elim_parent, col_count, first_child,
                                                 next_sibling, last_child);
}

extern "C" VATEL_EXPORT void epost2_(const int32_t* root, const int32_t* first_child,
                                     int32_t* next_sibling, int32_t* post_num,
                                     int32_t* elim_parent, int32_t* col_count, int32_t* stack) {
    vatel::cholesky::postorder_tree_with_counts(*root, first_child, next_sibling, post_num,
                                                elim_parent, col_count, stack);
}
