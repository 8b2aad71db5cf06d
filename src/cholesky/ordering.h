// Multiple-minimum-degree ordering of a symmetric pattern.
//
// The ordering renumbers the variables of a sparse symmetric matrix so that
// its Cholesky factor has little fill.  Each stage picks a variable of the
// smallest degree, eliminates it and, within the same stage, every other
// variable of that degree that it did not reach; variables that become
// indistinguishable are merged, and the degrees of all reached variables
// are recomputed once per stage.  Every list order and tie-break below is
// fixed: later phases depend on which of several equally good orderings
// comes out.
//
// Data layout (every array is caller-owned and 1-based, as is every index
// stored in it):
//  - pattern: `adj_start` (neq+1 entries, only read) and `adj_index`; the
//    neighbours of v are adj_index(adj_start(v)) .. adj_index(adj_start(v+1)-1),
//    both triangles, no diagonal, each neighbour once.
//  - quotient graph, kept in place of the pattern (adj_index is destroyed).
//    Variable v owns its region adj_start(v) .. adj_start(v+1)-1 for the
//    whole run.  An uneliminated variable's list starts at its region and
//    ends at the first 0 or the region's end; it holds uneliminated
//    variables and elements.  An eliminated variable is an element; its
//    list (the boundary: the uneliminated variables adjacent to it) may run
//    through several regions: an entry -e continues the list at the start
//    of e's region, and the list ends at a 0 or at a region end.  Only the
//    last slot of a region holds such a link.
//  - `deg_head`(d): first variable of degree list d (0 = empty), d = 1..neq.
//    The degree of a variable is 1 + the total size of the distinct
//    uneliminated variables it reaches through an edge or one element.
//  - `var_size`(v): number of input variables v represents; 0 once merged.
//  - `elim_link`: link field of the singly linked stacks (the elements of
//    the current stage, the elements absorbed by an elimination, the two
//    stacks of a degree update).
//  - `mark`(v): compared with the current `tag`; `mark_limit` means done.
//  - `deg_next` (held in inv_perm) and `deg_prev` (held in perm) encode the
//    state of each variable v:
//      in list d            deg_next = next in list (0 = last),
//                           deg_prev = previous, or -d for the first
//      awaiting an update   deg_prev = 0, deg_next = entries of its list
//                           (the new element included)
//      outmatched           deg_prev = -mark_limit, deg_next >= 0
//      merged into r        var_size = 0, mark = mark_limit,
//                           deg_next = -r, deg_prev = -mark_limit
//      numbered n           deg_next = -n (an element, or isolated with
//                           mark = mark_limit)
//  - ordmmd_'s int_work holds deg_head, var_size, elim_link and mark, neq
//    entries each, in this order.
// On return perm is new-to-old and inv_perm old-to-new: perm(inv_perm(v)) = v.
//
// Tracked runs.  The exported phases (mmdelm_, mmdupd_) follow the rules
// step by step, and so does a whole run with a marker range of at most
// neq + 2 + 2*max(degree_delta, 0).  A whole run with a wider range
// (genmmd_, and ordmmd_ always) gives exactly the same orderings, sizes and
// subscript estimate, but skips work whose outcome is known, so that a
// variable on very many edges (a star's hub, the dense rows of an
// arrowhead) is not read again at every elimination that reaches it.  It
// rests on these facts of the rules:
//  - A variable's list holds its uneliminated neighbours in their original
//    order and its adjacent elements in the order they were formed
//    (numbered); no finished (merged or absorbed) entry stays on it.  Only
//    these two orders matter: eliminating the variable takes its
//    neighbours in order and absorbs its elements newest first.
//  - Within one stage, a variable reached again (awaiting its update) has
//    the stage's earlier element on its list, so its purge cannot merge it.
//    If it is a neighbour of the eliminated m, it lies on no element that m
//    absorbs (both would lie on that element's boundary, and the edge would
//    be gone).  If, besides, no other variable reached by m is its
//    neighbour, the purge removes only m and appends m as an element: the
//    count stays the same, and a tracked run leaves the list as it is, m
//    now standing as an element where it stood as a neighbour.  (Hence
//    elements may stand out of order on a list; the elimination sorts the
//    elements it absorbs, newest first.)
//  - To know that no reached neighbour remains without reading the list,
//    elim_link of an awaiting variable (free until the degree update)
//    records whether its list, when last read, held an awaiting neighbour
//    (kDirty) or not (kClean).  An edge between two awaiting variables thus
//    always has a kDirty end, read in full, which revokes the quick purge
//    of the other end; an edge to a variable first reached now is found
//    when that variable's list is read.
//  - The boundary of a live element keeps its weight (the total size of its
//    uneliminated variables) from its formation on: a variable leaves it
//    only by a merge into another variable on it, or by its elimination,
//    which absorbs the element.  A tracked run keeps that weight in
//    deg_prev of the element once it is needed (the field is free once the
//    element is eliminated; -1 until the weight is known).  Before the
//    general degree updates of an element e, it counts how much of each
//    adjacent element's boundary lies outside the variables to update; an
//    element entirely inside them, like e itself, would add nothing to any
//    of their degrees and is not read.
//  - A general degree is the boundary weight, plus the sizes of the
//    variable's uneliminated neighbours, plus the size of the union of its
//    elements' boundaries outside e's.  Consecutive variables of the
//    general stack with the same set of elements to read share that union,
//    which is then read once (ElementUpdate::chained_general_degree).
//
// Room for the sets.  A tracked run lent room (OrderingScratch) keeps heavy
// element boundaries, and every variable's list, as word-parallel sets
// there.  A run lent too little, as the exported entries always are, finds
// the room inside adj_index when every list is sorted and the pattern is
// dense enough (pattern_room_qualifies): the variable lists then live only
// as sets (a sorted list's order is its set's bit order), which frees the
// regions; the run packs the input lists as sets at the front, puts the
// room for the sets behind them and keeps element boundaries, in their
// order, in an arena in the rest.  Should the arena run out, the input
// pattern is rebuilt from its packed sets and the run starts again without
// sets.  Where a list is stored never changes what it holds or its order,
// so all these runs give the same ordering.
#ifndef VATEL_CHOLESKY_ORDERING_H
#define VATEL_CHOLESKY_ORDERING_H

#include <cstdint>

#include "boundary/one_based.h"
#include "platform/cpu_features.h"

namespace vatel::cholesky {

// The arrays that one ordering run works on.
struct QuotientGraph {
    QuotientGraph(const std::int32_t* adj_start_, std::int32_t* adj_index_,
                  std::int32_t* deg_head_, std::int32_t* deg_next_, std::int32_t* deg_prev_,
                  std::int32_t* var_size_, std::int32_t* elim_link_, std::int32_t* mark_)
        : adj_start(adj_start_), adj_index(adj_index_), deg_head(deg_head_),
          deg_next(deg_next_), deg_prev(deg_prev_), var_size(var_size_),
          elim_link(elim_link_), mark(mark_) {}

    OneBased<const std::int32_t> adj_start;
    OneBased<std::int32_t> adj_index;
    OneBased<std::int32_t> deg_head;
    OneBased<std::int32_t> deg_next;
    OneBased<std::int32_t> deg_prev;
    OneBased<std::int32_t> var_size;
    OneBased<std::int32_t> elim_link;
    OneBased<std::int32_t> mark;
};

// Room that a caller may lend a tracked run for word-parallel boundary
// sets (see "Boundary sets" in ordering.cpp): `doubles` entries of
// `storage`, whose contents are overwritten and carry no meaning afterwards
// (the driver lends fact_values, which the numeric phases rewrite).  An
// element's boundary gets a set only when it weighs at least
// `min_set_weight` (0: the run's own choice).  With or without the room,
// and at every weight, the ordering is the same.
struct OrderingScratch {
    double* storage = nullptr;
    std::int64_t doubles = 0;
    std::int32_t min_set_weight = 0;
    // A tracked run lent too little room for every variable's list as a
    // set may find the room inside adj_index on nearly dense patterns with
    // sorted lists (see "Room inside the pattern" in ordering.cpp); false
    // keeps it to the lent room.  arena_cap > 0 limits the room kept there
    // for element boundaries to that many entries, which only makes the
    // run fall back sooner to one without sets (for tests).
    bool use_pattern_room = true;
    std::int64_t arena_cap = 0;
    // The widest instruction set the run may use for its sets (the process
    // may choose a narrower one, see platform/cpu_features.h); every
    // choice gives the same ordering (tests compare them).
    platform::VectorIsa widest_isa = platform::VectorIsa::avx512;
};

// The room (in doubles) with which boundary sets serve every element of
// a pattern of neq variables and every variable's list is kept as a set
// too, capped at 2^22 doubles (32 MiB); 0 when the sets would be too wide
// to pay.
std::int64_t boundary_set_room(std::int32_t neq);

// Whether a tracked run lent too little room for the variable lists as
// sets finds that room inside adj_index (see "Room inside the pattern" in
// ordering.cpp): every list sorted, and the pattern dense enough.  Only
// reads the pattern.
bool pattern_room_qualifies(std::int32_t neq, const std::int32_t* adj_start,
                            const std::int32_t* adj_index);

// Whether a run in the copy of the code for `widest` (at most; see
// OrderingScratch::widest_isa) would pack the lists as sets inside
// adj_index: the sizes qualify and every list rises strictly through
// 1..neq without its own variable.  adj_index comes back as it was.  For
// tests of each copy's packing.
bool pattern_room_packs(std::int32_t neq, const std::int32_t* adj_start, std::int32_t* adj_index,
                        platform::VectorIsa widest);

// Marker range that ordmmd_ uses for a pattern of neq variables: the largest
// value for which every tag and marker provably stays inside int32.
std::int32_t wide_mark_limit(std::int32_t neq);

// Entry of the ordering: -1 when int_work_size < 4*neq (nothing else is
// written), else 0 after ordering the pattern with degree_delta 0 and the
// marker range wide_mark_limit(neq).  For neq <= 0 nothing else is written.
std::int32_t order_minimum_degree(std::int32_t neq, const std::int32_t* adj_start,
                                  std::int32_t* adj_index, std::int32_t* inv_perm,
                                  std::int32_t* perm, std::int32_t int_work_size,
                                  std::int32_t* int_work, std::int32_t& sub_estimate,
                                  const OrderingScratch& scratch = OrderingScratch{});

// The ordering loop on `graph` (deg_next = inv_perm, deg_prev = perm), a
// tracked run when mark_limit allows: stages of multiple elimination taking
// degrees up to the smallest plus degree_delta (one variable per stage when
// degree_delta < 0), degree updates, final numbering.  Writes nothing at all when neq <= 0.  Tags
// and markers stay below mark_limit; every mark_limit above
// neq + 2 + 2*max(degree_delta, 0) gives the same ordering.  A smaller one
// is sound only while no degree list of degree mark_limit is ever used and
// min_deg + degree_delta stays below mark_limit - 1.
void multiple_minimum_degree(std::int32_t neq, const QuotientGraph& graph,
                             std::int32_t degree_delta, std::int32_t mark_limit,
                             std::int32_t& sub_estimate,
                             const OrderingScratch& scratch = OrderingScratch{});

// Initial state: every variable of size 1, unmarked, in the front of the
// degree list of its neighbour count + 1, visited in increasing order.
void initial_degree_lists(std::int32_t neq, const QuotientGraph& graph);

// Eliminates the numbered variable m with the fresh tag: m's list becomes
// its boundary (absorbing its adjacent elements), every reached variable
// leaves its degree list, is purged, and is merged into m or left awaiting
// an update.
void eliminate_variable(std::int32_t m, const QuotientGraph& graph, std::int32_t mark_limit,
                        std::int32_t tag);

// Recomputes the degrees of the variables reached by the stage's elements
// (elem_head and its elim_link chain) and puts them back in the lists;
// lowers min_deg to the smallest degree inserted and advances tag.  A
// degree_delta below -1 acts as -1 (single elimination either way).
void update_degrees(std::int32_t elem_head, std::int32_t neq, std::int32_t degree_delta,
                    std::int32_t& min_deg, const QuotientGraph& graph,
                    std::int32_t mark_limit, std::int32_t& tag);

// Turns the numbering encodings (inv_perm = deg_next, var_size) into the
// permutations; merged variables follow their representative in increasing
// order of index.
void number_ordering(std::int32_t neq, std::int32_t* perm, std::int32_t* inv_perm,
                     const std::int32_t* var_size);

}  // namespace vatel::cholesky

#endif
