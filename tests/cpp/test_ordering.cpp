// The multiple-minimum-degree ordering (ordmmd_, genmmd_ and its phases
// mmdint_, mmdelm_, mmdupd_, mmdnum_), called through the C ABI.
//
// Exact orderings come from hand-worked elimination traces.  Larger patterns
// are checked against references written here, independent of the library:
//  - a symbolic elimination of the ordered pattern gives the row structure
//    of every column of L; the variables that the ordering merged must form
//    groups of nested structure right after their representative, and the
//    subscript estimate must equal the sum, over the representatives, of
//    the number of rows below the diagonal of their columns;
//  - with degree_delta < 0 (single elimination, whatever the negative
//    value) every representative, in the final order, must have the
//    smallest external degree when it is eliminated: its degree in the
//    elimination graph less its merged partners is at most the degree of
//    every variable not yet eliminated;
//  - orderings computed with different marker ranges (ordmmd_'s own, 32767,
//    and ranges small enough to force many tag resets) must agree;
//  - genmmd_ must give exactly what a plain transcription of the rules
//    (mmd_reference.h, every purge and every degree read in full) gives, on
//    thousands of random, grid, star, arrowhead, fixed-effects, nearly
//    dense and multi-component patterns with shuffled labels, for every
//    degree_delta and several marker ranges.
// Every array is guarded, and adj_start is compared after every call.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "boundary/vatel.h"
#include "guard.h"
#include "mmd_reference.h"
#include "ordering_patterns.h"

namespace {

using vatel_test::Guarded;
using namespace vatel_test;
using i32 = std::int32_t;
using IntVec = std::vector<i32>;

constexpr i32 kPoison = 4242;

// Patterns: ordering_patterns.h.

// ---------------------------------------------------------------------------
// Running the ordering with every array guarded.

struct Ordering {
    IntVec perm;
    IntVec inv_perm;
    IntVec var_size;  // the size piece of the work space after the run
    i32 sub_estimate = 0;
    i32 info = 0;
};

Ordering run_ordmmd(const Pattern& p) {
    Guarded<i32> start(p.start), index(p.index), inv_perm(p.neq, kPoison), perm(p.neq, kPoison),
        work(4 * static_cast<std::size_t>(p.neq), kPoison);
    i32 neq = p.neq;
    i32 work_size = 4 * p.neq;
    Ordering out;
    out.sub_estimate = kPoison;
    out.info = kPoison;
    ordmmd_(&neq, start.data(), index.data(), inv_perm.data(), perm.data(), &work_size,
            work.data(), &out.sub_estimate, &out.info);
    EXPECT_TRUE(start.intact() && index.intact() && inv_perm.intact() && perm.intact() &&
                work.intact());
    EXPECT_EQ(start.values(), p.start);
    out.perm = perm.values();
    out.inv_perm = inv_perm.values();
    const IntVec w = work.values();
    out.var_size.assign(w.begin() + p.neq, w.begin() + 2 * p.neq);
    return out;
}

Ordering run_genmmd(const Pattern& p, i32 degree_delta, i32 mark_limit) {
    Guarded<i32> start(p.start), index(p.index), inv_perm(p.neq, kPoison), perm(p.neq, kPoison),
        deg_head(p.neq, kPoison), var_size(p.neq, kPoison), elim_link(p.neq, kPoison),
        mark(p.neq, kPoison);
    i32 neq = p.neq;
    Ordering out;
    out.sub_estimate = kPoison;
    genmmd_(&neq, start.data(), index.data(), inv_perm.data(), perm.data(), &degree_delta,
            deg_head.data(), var_size.data(), elim_link.data(), mark.data(), &mark_limit,
            &out.sub_estimate);
    EXPECT_TRUE(start.intact() && index.intact() && inv_perm.intact() && perm.intact() &&
                deg_head.intact() && var_size.intact() && elim_link.intact() && mark.intact());
    EXPECT_EQ(start.values(), p.start);
    out.perm = perm.values();
    out.inv_perm = inv_perm.values();
    out.var_size = var_size.values();
    return out;
}

void expect_same_ordering(const Ordering& a, const Ordering& b) {
    EXPECT_EQ(a.perm, b.perm);
    EXPECT_EQ(a.inv_perm, b.inv_perm);
    EXPECT_EQ(a.sub_estimate, b.sub_estimate);
}

// ---------------------------------------------------------------------------
// Independent references.

// Rows below the diagonal of every column of L (1-based, increasing) for
// the pattern renumbered by the ordering: the new neighbours after k plus
// the rows of k's children in the elimination tree.
std::vector<IntVec> factor_rows(const Pattern& p, const IntVec& perm, const IntVec& inv_perm) {
    const i32 n = p.neq;
    std::vector<IntVec> rows(n + 1), children(n + 1);
    IntVec seen(n + 1, 0);
    for (i32 k = 1; k <= n; ++k) {
        IntVec& list = rows[k];
        const auto add = [&](i32 r) {
            if (r > k && seen[r] != k) {
                seen[r] = k;
                list.push_back(r);
            }
        };
        for (i32 w : p.neighbours(perm[k - 1])) add(inv_perm[w - 1]);
        for (i32 c : children[k])
            for (i32 r : rows[c]) add(r);
        std::sort(list.begin(), list.end());
        if (!list.empty()) children[list.front()].push_back(k);
    }
    return rows;
}

bool is_inverse_pair(const IntVec& perm, const IntVec& inv_perm) {
    const i32 n = static_cast<i32>(perm.size());
    if (static_cast<i32>(inv_perm.size()) != n) return false;
    IntVec hits(n + 1, 0);
    for (i32 k = 1; k <= n; ++k) {
        const i32 v = perm[k - 1];
        if (v < 1 || v > n || hits[v]++ != 0 || inv_perm[v - 1] != k) return false;
    }
    return true;
}

// The checks that hold for every ordering of the pattern.
void check_ordering(const Pattern& p, const Ordering& o) {
    const i32 n = p.neq;
    EXPECT_EQ(o.info, 0);
    EXPECT_TRUE(is_inverse_pair(o.perm, o.inv_perm));
    if (!is_inverse_pair(o.perm, o.inv_perm)) return;
    const std::vector<IntVec> rows = factor_rows(p, o.perm, o.inv_perm);
    // Every representative is followed by the variables merged into it, and
    // they share its structure: column k+i holds the rows of column k that
    // lie beyond k+i.
    IntVec covered(n + 1, 0);
    long long estimate = 0;
    for (i32 v = 1; v <= n; ++v) {
        const i32 size = o.var_size[v - 1];
        EXPECT_GE(size, 0);
        if (size <= 0) continue;
        const i32 k = o.inv_perm[v - 1];
        EXPECT_LE(k + size - 1, n);
        if (k + size - 1 > n) return;
        estimate += static_cast<long long>(rows[k].size());
        for (i32 i = 0; i < size; ++i) {
            EXPECT_EQ(covered[k + i]++, 0);
            if (i == 0) continue;
            EXPECT_EQ(o.var_size[o.perm[k + i - 1] - 1], 0);
            EXPECT_EQ(rows[k + i].size() + i, rows[k].size());
            EXPECT_TRUE(std::binary_search(rows[k].begin(), rows[k].end(), k + i));
        }
    }
    EXPECT_EQ(std::count(covered.begin() + 1, covered.end(), 1), n);
    EXPECT_EQ(o.sub_estimate, estimate);
}

// Single elimination takes a variable of smallest external degree (1 +
// the total size of what it reaches, its merged partners not counted).  Seen
// in the elimination graph along the final order: when representative v is
// eliminated, its degree less the variables merged into it is at most the
// degree of every variable not yet eliminated.
bool eliminates_minimum_degree(const Pattern& p, const Ordering& o) {
    const i32 n = p.neq;
    std::vector<std::vector<char>> adj(n + 1, std::vector<char>(n + 1, 0));
    for (i32 v = 1; v <= n; ++v)
        for (i32 w : p.neighbours(v)) adj[v][w] = 1;
    std::vector<char> gone(n + 1, 0);
    const auto degree = [&](i32 v) {
        i32 d = 0;
        for (i32 w = 1; w <= n; ++w) d += adj[v][w] && !gone[w];
        return d;
    };
    for (i32 k = 0; k < n; ++k) {
        const i32 v = o.perm[k];
        const i32 size = o.var_size[v - 1];
        if (size > 0) {
            const i32 external = degree(v) - (size - 1);
            for (i32 w = 1; w <= n; ++w)
                if (!gone[w] && degree(w) < external) return false;
        }
        gone[v] = 1;
        for (i32 a = 1; a <= n; ++a) {
            if (!adj[v][a] || gone[a]) continue;
            for (i32 b = 1; b <= n; ++b)
                if (b != a && adj[v][b] && !gone[b]) adj[a][b] = 1;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// Exact orderings, worked by hand through the elimination.

struct Example {
    std::string name;
    Pattern pattern;
    IntVec perm;
    IntVec inv_perm;
    i32 sub_estimate;
};

std::vector<Example> examples() {
    return {
        // Every variable isolated: numbered from list 1, largest index first.
        {"edgeless", from_pairs(5, {}), {5, 4, 3, 2, 1}, {5, 4, 3, 2, 1}, 0},
        // Stages {5, 1}, {4, 2}, {3}.
        {"path", from_pairs(5, {{1, 2}, {2, 3}, {3, 4}, {4, 5}}), {5, 1, 4, 2, 3},
         {2, 4, 5, 3, 1}, 4},
        // 1 is merged into 2 when 2 is eliminated.
        {"six variables",
         from_pairs(6, {{1, 2}, {1, 6}, {2, 6}, {3, 4}, {3, 6}, {4, 5}, {5, 6}}),
         {5, 3, 2, 1, 4, 6}, {4, 3, 2, 5, 1, 6}, 7},
        {"3x3 grid", grid(3, 3, 1), {9, 7, 3, 1, 8, 2, 6, 4, 5}, {4, 6, 3, 8, 9, 7, 2, 5, 1}, 16},
        // 4 and 2 go in the first stage; in the update of element 2, 1 is
        // merged into 3 through element 4, and 3, of size 2, covers the rest.
        {"4-cycle, last variables merged", from_pairs(4, {{1, 2}, {2, 3}, {3, 4}, {1, 4}}),
         {4, 2, 3, 1}, {4, 2, 3, 1}, 5},
        // In the second stage's update, 2 (on the two-entry stack) comes
        // before 3 (general stack); both go to list 2, so 3 is taken first.
        {"two-entry stack first",
         from_pairs(7, {{1, 6}, {2, 3}, {2, 6}, {2, 7}, {3, 4}, {3, 5}, {3, 6}}),
         {7, 5, 4, 1, 2, 3, 6}, {4, 5, 6, 3, 2, 7, 1}, 7},
        // After stage {3, 1}, 5 (lists {3, 1}) outmatches 2, which skips its
        // update and is only updated after 5 absorbs elements 1 and 3.
        {"outmatched variable",
         from_pairs(5, {{1, 2}, {1, 5}, {2, 3}, {2, 4}, {2, 5}, {3, 5}}), {4, 3, 1, 5, 2},
         {3, 5, 2, 1, 4}, 6},
        // Prism: after stage {6, 2}, 3 is merged into 4 on the two-entry
        // path; eliminating 4 (size 2) then merges 1 and 5 into it.
        {"merge in the degree update",
         from_pairs(6, {{1, 2}, {1, 3}, {1, 5}, {2, 3}, {2, 4}, {3, 6}, {4, 5}, {4, 6}, {5, 6}}),
         {6, 2, 4, 1, 3, 5}, {4, 2, 5, 3, 6, 1}, 9},
    };
}

TEST(Ordering, WorkedExamplesThroughOrdmmd) {
    for (const Example& ex : examples()) {
        SCOPED_TRACE(ex.name);
        const Ordering o = run_ordmmd(ex.pattern);
        EXPECT_EQ(o.info, 0);
        EXPECT_EQ(o.perm, ex.perm);
        EXPECT_EQ(o.inv_perm, ex.inv_perm);
        EXPECT_EQ(o.sub_estimate, ex.sub_estimate);
        check_ordering(ex.pattern, o);
    }
}

TEST(Ordering, WorkedExamplesThroughGenmmdWithMarkLimit32767) {
    for (const Example& ex : examples()) {
        SCOPED_TRACE(ex.name);
        const Ordering o = run_genmmd(ex.pattern, 0, 32767);
        EXPECT_EQ(o.perm, ex.perm);
        EXPECT_EQ(o.inv_perm, ex.inv_perm);
        EXPECT_EQ(o.sub_estimate, ex.sub_estimate);
    }
}

// One variable per stage: on the path, 5, 4, 3 and 2 are eliminated in
// turn (each the front of list 2 after its update) and 1 is merged into 2.
TEST(Ordering, NegativeDegreeDeltaEliminatesOneVariablePerStage) {
    const Pattern path = from_pairs(5, {{1, 2}, {2, 3}, {3, 4}, {4, 5}});
    const Ordering o = run_genmmd(path, -1, 32767);
    EXPECT_EQ(o.perm, (IntVec{5, 4, 3, 2, 1}));
    EXPECT_EQ(o.inv_perm, (IntVec{5, 4, 3, 2, 1}));
    EXPECT_EQ(o.sub_estimate, 4);
    EXPECT_EQ(o.var_size, (IntVec{0, 2, 1, 1, 1}));
}

TEST(Ordering, NegativeDegreeDeltaTakesTheMinimumDegreeEveryTime) {
    for (unsigned seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE(seed);
        const i32 n = 40 + 10 * static_cast<i32>(seed);
        const Pattern p = random_pattern(n, n * (1 + seed % 4), seed, seed % 2 == 0);
        const Ordering o = run_genmmd(p, -1, 32767);
        check_ordering(p, o);
        EXPECT_TRUE(eliminates_minimum_degree(p, o));
        // Every negative value means single elimination.
        for (i32 delta : {-2, -7, -100000}) expect_same_ordering(o, run_genmmd(p, delta, 32767));
    }
}

// With degree_delta 1 the stage on the single edge {1, 2} moves on to
// list 3 after eliminating 2 (1 is merged into it).  List 3 lies beyond
// deg_head; the entry placed after it holds a variable number and must be
// neither taken nor changed.
TEST(Ordering, PositiveDegreeDeltaNeverLooksBeyondTheLastDegreeList) {
    const Pattern edge = from_pairs(2, {{1, 2}});
    Guarded<i32> start(edge.start), index(edge.index), inv_perm(2, kPoison), perm(2, kPoison),
        deg_head(3, kPoison), var_size(2, kPoison), elim_link(2, kPoison), mark(2, kPoison);
    deg_head(3) = 2;
    i32 neq = 2, delta = 1, mark_limit = 32767, sub_estimate = kPoison;
    genmmd_(&neq, start.data(), index.data(), inv_perm.data(), perm.data(), &delta,
            deg_head.data(), var_size.data(), elim_link.data(), mark.data(), &mark_limit,
            &sub_estimate);
    EXPECT_EQ(deg_head(3), 2);
    EXPECT_EQ(perm.values(), (IntVec{2, 1}));
    EXPECT_EQ(inv_perm.values(), (IntVec{2, 1}));
    EXPECT_EQ(sub_estimate, 1);
    EXPECT_TRUE(start.intact() && index.intact() && inv_perm.intact() && perm.intact() &&
                deg_head.intact() && var_size.intact() && elim_link.intact() && mark.intact());
}

// With mark_limit 5 the first of list 5 carries -5 = -mark_limit, so it reads
// as a variable outside the lists.  Single elimination, traced by hand:
// 7 (numbered 1) reaches 4, the first of list 5, which is not unlinked and
// stays recorded as that list's first; 4 goes to list 4.  8 (2) reaches 1
// and 4; the update puts 4 in front of list 3 and then 1 in list 5, whose
// recorded first, 4, takes 1 as predecessor.  Taking 4 (3) from the front
// of list 3 must still make 6 that list's first, whatever 4's predecessor
// says; 6 merges into 4.  Then 1 (5) and 3 (6) are taken, and 2 and 5 merge
// into 3.  No variable is eliminated with a degree above 3.
TEST(Ordering, SmallMarkerRangeAlwaysTakesFromTheListHead) {
    const Pattern p = from_pairs(
        8, {{1, 3}, {1, 4}, {1, 5}, {1, 6}, {1, 8}, {2, 3}, {2, 5}, {4, 6}, {4, 7}, {4, 8}});
    const Ordering o = run_genmmd(p, -1, 5);
    EXPECT_EQ(o.perm, (IntVec{7, 8, 4, 6, 1, 3, 2, 5}));
    EXPECT_EQ(o.inv_perm, (IntVec{5, 7, 6, 3, 8, 4, 1, 2}));
    EXPECT_EQ(o.sub_estimate, 9);
    EXPECT_EQ(o.var_size, (IntVec{1, 0, 3, 2, 0, 0, 1, 1}));
}

// ---------------------------------------------------------------------------
// Status and the calls that write nothing.

TEST(Ordering, WorkSpaceOneShortWritesOnlyTheStatus) {
    const Pattern path = from_pairs(5, {{1, 2}, {2, 3}, {3, 4}, {4, 5}});
    Guarded<i32> start(path.start), index(path.index), inv_perm(5, kPoison), perm(5, kPoison),
        work(20, kPoison);
    i32 neq = 5, work_size = 19, sub_estimate = kPoison, info = 0;
    ordmmd_(&neq, start.data(), index.data(), inv_perm.data(), perm.data(), &work_size,
            work.data(), &sub_estimate, &info);
    EXPECT_EQ(info, -1);
    EXPECT_EQ(index.values(), path.index);
    EXPECT_EQ(inv_perm.values(), IntVec(5, kPoison));
    EXPECT_EQ(perm.values(), IntVec(5, kPoison));
    EXPECT_EQ(work.values(), IntVec(20, kPoison));
    EXPECT_EQ(sub_estimate, kPoison);
    EXPECT_TRUE(start.intact() && index.intact() && inv_perm.intact() && perm.intact() &&
                work.intact());

    work_size = 20;
    ordmmd_(&neq, start.data(), index.data(), inv_perm.data(), perm.data(), &work_size,
            work.data(), &sub_estimate, &info);
    EXPECT_EQ(info, 0);
    EXPECT_EQ(perm.values(), (IntVec{5, 1, 4, 2, 3}));
}

TEST(Ordering, NoVariablesWritesOnlyAZeroStatus) {
    for (i32 neq : {0, -3}) {
        SCOPED_TRACE(neq);
        Guarded<i32> start(4, 1), index(4, kPoison), inv_perm(4, kPoison), perm(4, kPoison),
            work(4, kPoison);
        i32 work_size = 0, sub_estimate = kPoison, info = 77;
        ordmmd_(&neq, start.data(), index.data(), inv_perm.data(), perm.data(), &work_size,
                work.data(), &sub_estimate, &info);
        EXPECT_EQ(info, 0);
        EXPECT_EQ(sub_estimate, kPoison);
        for (const Guarded<i32>* g : {&index, &inv_perm, &perm, &work}) {
            EXPECT_EQ(g->values(), IntVec(4, kPoison));
            EXPECT_TRUE(g->intact());
        }

        Guarded<i32> deg_head(4, kPoison), var_size(4, kPoison), elim_link(4, kPoison),
            mark(4, kPoison);
        i32 delta = 0, mark_limit = 32767;
        genmmd_(&neq, start.data(), index.data(), inv_perm.data(), perm.data(), &delta,
                deg_head.data(), var_size.data(), elim_link.data(), mark.data(), &mark_limit,
                &sub_estimate);
        EXPECT_EQ(sub_estimate, kPoison);
        for (const Guarded<i32>* g : {&index, &inv_perm, &perm, &deg_head, &var_size,
                                      &elim_link, &mark}) {
            EXPECT_EQ(g->values(), IntVec(4, kPoison));
            EXPECT_TRUE(g->intact());
        }
    }
}

// ---------------------------------------------------------------------------
// The phases, driven by hand through the first stage of the path 1-2-3
// (lists {2}, {1, 3}, {2}) the way the main loop drives them.

TEST(Ordering, PhasesStepByStepOnThePathOfThree) {
    const Pattern path = from_pairs(3, {{1, 2}, {2, 3}});
    Guarded<i32> start(path.start), index(path.index), deg_head(3, kPoison),
        deg_next(3, kPoison), deg_prev(3, kPoison), var_size(3, kPoison), elim_link(3, kPoison),
        mark(3, kPoison);
    i32 neq = 3;
    mmdint_(&neq, start.data(), index.data(), deg_head.data(), deg_next.data(), deg_prev.data(),
            var_size.data(), elim_link.data(), mark.data());
    // List 2 is 3, 1 (front insertion in increasing order); list 3 is 2.
    EXPECT_EQ(deg_head.values(), (IntVec{0, 3, 2}));
    EXPECT_EQ(deg_next.values(), (IntVec{0, 0, 1}));
    EXPECT_EQ(deg_prev.values(), (IntVec{3, -3, -2}));
    EXPECT_EQ(var_size.values(), (IntVec{1, 1, 1}));
    EXPECT_EQ(elim_link.values(), (IntVec{0, 0, 0}));
    EXPECT_EQ(mark.values(), (IntVec{0, 0, 0}));

    // Take 3 from the front of list 2 and number it 1; eliminate it (tag 2).
    i32 mark_limit = 32767, tag = 2, var = 3;
    deg_head(2) = 1;
    deg_prev(1) = -2;
    deg_next(3) = -1;
    mmdelm_(&var, start.data(), index.data(), deg_head.data(), deg_next.data(), deg_prev.data(),
            var_size.data(), elim_link.data(), mark.data(), &mark_limit, &tag);
    // 2 leaves list 3, its list is purged to {1} and gets element 3 appended.
    EXPECT_EQ(index.values(), (IntVec{2, 1, 3, 2}));
    EXPECT_EQ(deg_head.values(), (IntVec{0, 1, 0}));
    EXPECT_EQ(deg_next.values(), (IntVec{0, 2, -1}));
    EXPECT_EQ(deg_prev.values(), (IntVec{-2, 0, -2}));
    EXPECT_EQ(mark.values(), (IntVec{0, 2, 2}));

    // Same stage: take 1, number it 2, eliminate it (tag 3).
    tag = 3;
    var = 1;
    elim_link(3) = 0;
    deg_head(2) = 0;
    deg_next(1) = -2;
    mmdelm_(&var, start.data(), index.data(), deg_head.data(), deg_next.data(), deg_prev.data(),
            var_size.data(), elim_link.data(), mark.data(), &mark_limit, &tag);
    // 2 awaits its update with the list {3, 1}: two entries.
    EXPECT_EQ(index.values(), (IntVec{2, 3, 1, 2}));
    EXPECT_EQ(deg_next.values(), (IntVec{-2, 2, -1}));
    EXPECT_EQ(deg_prev.values(), (IntVec{-2, 0, -2}));
    EXPECT_EQ(mark.values(), (IntVec{3, 3, 2}));
    EXPECT_EQ(var_size.values(), (IntVec{1, 1, 1}));

    // The stage ended on list 3 (min_deg 3).  Element 1 comes first: 2 takes
    // the two-entry path through element 3 and goes to list 1 (top 6); then
    // element 3 (top 9) finds 2 already placed.
    i32 elem_head = 1, delta = 0, min_deg = 3;
    elim_link(1) = 3;
    mmdupd_(&elem_head, &neq, start.data(), index.data(), &delta, &min_deg, deg_head.data(),
            deg_next.data(), deg_prev.data(), var_size.data(), elim_link.data(), mark.data(),
            &mark_limit, &tag);
    EXPECT_EQ(min_deg, 1);
    EXPECT_EQ(tag, 9);
    EXPECT_EQ(deg_head.values(), (IntVec{2, 0, 0}));
    EXPECT_EQ(deg_next.values(), (IntVec{-2, 0, -1}));
    EXPECT_EQ(deg_prev.values(), (IntVec{-2, -1, -2}));
    EXPECT_EQ(mark.values(), (IntVec{3, 9, 2}));
    EXPECT_EQ(elim_link.values(), (IntVec{3, 0, 0}));
    EXPECT_EQ(index.values(), (IntVec{2, 3, 1, 2}));

    // 2 is taken last and numbered 3.
    deg_next(2) = -3;
    Guarded<i32> perm(3, kPoison);
    mmdnum_(&neq, perm.data(), deg_next.data(), var_size.data());
    EXPECT_EQ(perm.values(), (IntVec{3, 1, 2}));
    EXPECT_EQ(deg_next.values(), (IntVec{2, 3, 1}));
    for (const Guarded<i32>* g : {&start, &index, &deg_head, &deg_next, &deg_prev, &var_size,
                                  &elim_link, &mark, &perm})
        EXPECT_TRUE(g->intact());

    const Ordering whole = run_ordmmd(path);
    EXPECT_EQ(whole.perm, (IntVec{3, 1, 2}));
    EXPECT_EQ(whole.sub_estimate, 2);
}

// Variable 1 (numbered 2) represents 4 directly and 2 through 4: both
// follow it, in increasing order of index.
TEST(Ordering, FinalNumberingPlacesMergedVariablesAfterTheirRepresentative) {
    Guarded<i32> perm(4, kPoison), inv_perm{-2, -4, -1, -1}, var_size{3, 0, 1, 0};
    i32 neq = 4;
    mmdnum_(&neq, perm.data(), inv_perm.data(), var_size.data());
    EXPECT_EQ(inv_perm.values(), (IntVec{2, 3, 1, 4}));
    EXPECT_EQ(perm.values(), (IntVec{3, 1, 2, 4}));
    EXPECT_EQ(var_size.values(), (IntVec{3, 0, 1, 0}));
    EXPECT_TRUE(perm.intact() && inv_perm.intact() && var_size.intact());
}

// ---------------------------------------------------------------------------
// Larger patterns.

struct Case {
    std::string name;
    Pattern pattern;
};

std::vector<Case> large_cases() {
    return {
        {"2D grid 150x150", grid(150, 150, 1)},
        {"2D grid 37x23", grid(37, 23, 1)},
        {"3D grid 20x20x20", grid(20, 20, 20)},
        {"3D grid 9x7x5", grid(9, 7, 5)},
        {"random 20000, sorted lists", random_pattern(20000, 20000, 7, false)},
        {"random 4000, shuffled lists", random_pattern(4000, 12000, 11, true)},
        {"random 1500, dense, shuffled", random_pattern(1500, 30000, 13, true)},
        {"random 800, sparse with isolated", random_pattern(800, 500, 17, true)},
    };
}

// A lower bound on how far the tag advances in a run: by one for every
// elimination and by min_deg >= degree + 1 for every element's update, where
// the degree of an eliminated representative is its rows below the diagonal
// less its merged partners, plus 1.  The last representative is left out.
long long tag_advance_bound(const Pattern& p, const Ordering& o) {
    const std::vector<IntVec> rows = factor_rows(p, o.perm, o.inv_perm);
    long long advance = 0;
    i32 last = 0;
    for (i32 v = 1; v <= p.neq; ++v) {
        const i32 size = o.var_size[v - 1];
        if (size <= 0 || p.neighbours(v).empty()) continue;
        const i32 k = o.inv_perm[v - 1];
        last = std::max(last, k);
        advance += static_cast<long long>(rows[k].size()) - (size - 1) + 3;
    }
    if (last > 0) {
        const i32 size = o.var_size[o.perm[last - 1] - 1];
        advance -= static_cast<long long>(rows[last].size()) - (size - 1) + 3;
    }
    return advance;
}

TEST(Ordering, LargePatternsGiveConsistentOrderingsForAnyMarkerRange) {
    for (const Case& c : large_cases()) {
        SCOPED_TRACE(c.name);
        const Ordering wide = run_ordmmd(c.pattern);
        check_ordering(c.pattern, wide);
        expect_same_ordering(wide, run_genmmd(c.pattern, 0, 32767));
        // Degrees never exceed neq, so neq + 3 is a sufficient range; it is
        // small enough that the tag must be reset on the way.
        const i32 tight = c.pattern.neq + 3;
        EXPECT_GT(tag_advance_bound(c.pattern, wide), 2LL * tight);
        const Ordering reset = run_genmmd(c.pattern, 0, tight);
        expect_same_ordering(wide, reset);
        EXPECT_EQ(wide.var_size, reset.var_size);
    }
}

TEST(Ordering, LargePatternsWithOtherDegreeDeltas) {
    for (const Case& c : large_cases()) {
        if (c.pattern.neq > 6000) continue;
        for (i32 delta : {-1, 1, 3}) {
            SCOPED_TRACE(c.name + ", degree_delta " + std::to_string(delta));
            check_ordering(c.pattern, run_genmmd(c.pattern, delta, 32767));
        }
    }
}

Ordering run_reference(const Pattern& p, i32 degree_delta, i32 mark_limit) {
    IntVec index = p.index, deg_head(p.neq), elim_link(p.neq), mark(p.neq);
    Ordering out;
    out.perm.assign(p.neq, 0);
    out.inv_perm.assign(p.neq, 0);
    out.var_size.assign(p.neq, 0);
    mmd_reference::genmmd(p.neq, p.start.data(), index.data(), out.inv_perm.data(),
                          out.perm.data(), degree_delta, deg_head.data(), out.var_size.data(),
                          elim_link.data(), mark.data(), mark_limit, out.sub_estimate);
    return out;
}

void expect_as_reference(const Ordering& library, const Ordering& reference) {
    EXPECT_EQ(library.perm, reference.perm);
    EXPECT_EQ(library.inv_perm, reference.inv_perm);
    EXPECT_EQ(library.sub_estimate, reference.sub_estimate);
    EXPECT_EQ(library.var_size, reference.var_size);
}

// The marker ranges tried for a pattern: ordmmd_'s, the old 32767, and
// two ranges that force resets (the smallest for which the rules are
// defined, and twice that).
std::vector<i32> marker_ranges(i32 neq, i32 degree_delta) {
    const i32 smallest = neq + 3 + 2 * std::max(degree_delta, 0);
    return {std::numeric_limits<i32>::max() - neq, 32767, smallest, 2 * smallest};
}

TEST(OrderingDifferential, GenmmdGivesTheReferenceOrderingOnEveryPattern) {
    for (unsigned seed = 1; seed <= 3000; ++seed) {
        const Pattern p = differential_pattern(seed);
        for (i32 delta : {-1, 0, 1, 2, 3}) {
            for (i32 mark_limit : marker_ranges(p.neq, delta)) {
                SCOPED_TRACE("pattern " + std::to_string(seed) + " (neq " +
                             std::to_string(p.neq) + "), degree_delta " +
                             std::to_string(delta) + ", mark_limit " +
                             std::to_string(mark_limit));
                expect_as_reference(run_genmmd(p, delta, mark_limit),
                                    run_reference(p, delta, mark_limit));
                if (::testing::Test::HasFailure()) return;
            }
        }
    }
}

TEST(OrderingDifferential, OrdmmdGivesTheReferenceOrderingOnLargerPatterns) {
    std::vector<Case> cases = large_cases();
    std::mt19937 rng(99);
    Edges star, arrow, effects, dense;
    add_arrowhead(star, 1, 3000, 1, 0);
    cases.push_back({"star, 2999 leaves", shuffled_pattern(3000, star, rng)});
    add_arrowhead(arrow, 1, 2000, 3, 2);
    cases.push_back({"arrowhead, 3 dense rows over a band", shuffled_pattern(2000, arrow, rng)});
    add_fixed_effects(effects, rng, 1, 40, 1500, true);
    cases.push_back({"fixed effects, 40 splines and 1500 groups",
                     shuffled_pattern(1541, effects, rng)});
    add_nearly_dense(dense, rng, 1, 300, 0.05);
    cases.push_back({"nearly dense 300", shuffled_pattern(300, dense, rng)});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Ordering o = run_ordmmd(c.pattern);
        const Ordering ref = run_reference(c.pattern, 0, std::numeric_limits<i32>::max() - c.pattern.neq);
        expect_as_reference(o, ref);
    }
}

// The hand-traced small marker range (see SmallMarkerRangeAlwaysTakesFromTheListHead).
TEST(OrderingDifferential, NarrowMarkerRangeAsTheReference) {
    const Pattern p = from_pairs(
        8, {{1, 3}, {1, 4}, {1, 5}, {1, 6}, {1, 8}, {2, 3}, {2, 5}, {4, 6}, {4, 7}, {4, 8}});
    for (i32 mark_limit : {5, 6, 7, 9, 12}) {
        SCOPED_TRACE(mark_limit);
        expect_as_reference(run_genmmd(p, -1, mark_limit), run_reference(p, -1, mark_limit));
    }
}

// The first call of chlfct_ lends the ordering room in fact_values.  The
// entries past the factor are not the driver's to keep: whatever room the
// capacity offers, a first call leaves them as the caller left them, and
// orders and factors as with the exact capacity.
struct FirstCall {
    i32 info = -777;
    IntVec perm, fact_start;
    std::vector<double> fact_values;
};

FirstCall first_call(const Pattern& p, i32 fact_capacity, double fill) {
    const i32 n = p.neq;
    // Values: -1 off the diagonal, the neighbour count + 1 on it (strictly
    // diagonally dominant, so positive definite), rows in increasing order.
    IntVec mat_ptr{1}, mat_index;
    std::vector<double> mat_values;
    for (i32 v = 1; v <= n; ++v) {
        IntVec row(p.index.begin() + (p.start[v - 1] - 1), p.index.begin() + (p.start[v] - 1));
        row.push_back(v);
        std::sort(row.begin(), row.end());
        for (i32 c : row) {
            mat_index.push_back(c);
            mat_values.push_back(c == v ? p.start[v] - p.start[v - 1] + 1.0 : -1.0);
        }
        mat_ptr.push_back(static_cast<i32>(mat_index.size()) + 1);
    }
    IntVec adj = p.start;
    adj.insert(adj.end(), p.index.begin(), p.index.end());
    i32 adj_len = static_cast<i32>(p.index.size());
    const i32 dense = n * (n + 1) / 2;
    i32 sub_capacity = std::max(dense, adj_len), tmp_capacity = dense, super_count = 0;
    i32 cache_kb = 64, unroll = 4, call_number = 1;
    IntVec sub_start(n + 1), sub_index(sub_capacity), inv_perm(n), int_work(7 * n + 3),
        col_count(n), col_super(n), super_first(n + 1), split_sizes(n);
    std::vector<double> tmp_vec(tmp_capacity), timing(7, 0.0);
    FirstCall out;
    out.perm.assign(n, 0);
    out.fact_start.assign(n + 1, 0);
    out.fact_values.assign(fact_capacity, fill);
    chlfct_(&n, sub_start.data(), sub_index.data(), inv_perm.data(), out.perm.data(),
            int_work.data(), &adj_len, adj.data(), col_count.data(), &super_count,
            col_super.data(), super_first.data(), &fact_capacity, &sub_capacity,
            out.fact_start.data(), out.fact_values.data(), mat_ptr.data(), mat_index.data(),
            mat_values.data(), &cache_kb, &tmp_capacity, &unroll, tmp_vec.data(),
            split_sizes.data(), &out.info, &call_number, timing.data());
    return out;
}

TEST(OrderingRoom, FirstCallLeavesTheEntriesPastTheFactorAsTheyWere) {
    std::mt19937 rng(17);
    Edges dense_blocks;
    add_nearly_dense(dense_blocks, rng, 1, 120, 0.3);
    const std::vector<std::pair<std::string, Pattern>> cases = {
        {"grid 12 x 12", grid(12, 12, 1)},
        {"random, 150 variables", random_pattern(150, 300, 5, true)},
        {"nearly dense 120", shuffled_pattern(120, dense_blocks, rng)},
    };
    constexpr double kFill = 7.25;
    for (const auto& [name, p] : cases) {
        SCOPED_TRACE(name);
        const FirstCall roomy = first_call(p, p.neq * (p.neq + 1) / 2 + 4000, kFill);
        ASSERT_EQ(roomy.info, 0);
        const i32 fact_nnz = roomy.fact_start[p.neq] - 1;
        const std::vector<double> tail(roomy.fact_values.begin() + fact_nnz,
                                       roomy.fact_values.end());
        EXPECT_EQ(tail, std::vector<double>(tail.size(), kFill));
        const FirstCall exact = first_call(p, fact_nnz, kFill);
        ASSERT_EQ(exact.info, 0);
        EXPECT_EQ(exact.perm, roomy.perm);
        EXPECT_EQ(exact.fact_values,
                  std::vector<double>(roomy.fact_values.begin(),
                                      roomy.fact_values.begin() + fact_nnz));
    }
}

}  // namespace
