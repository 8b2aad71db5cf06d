// Symbolic factorization (compressed subscripts, column starts) and work
// storage set-up (update-buffer size, cache blocks), called through the C
// ABI.
//
// Small patterns are checked array by array against hand-worked values.
// Random patterns and grids are checked against a plain symbolic
// elimination done here: the row lists must be the structures of the
// supernodes' first columns, the buffer size the largest update that does
// not cover its target's list, and the blocks those of a greedy cut written
// here from the capacity rule "entries of the block plus two columns as long
// as its first stay below the capacity".
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "boundary/vatel.h"
#include "guard.h"

namespace {

using vatel_test::Guarded;
using i32 = std::int32_t;
using Ints = std::vector<i32>;

constexpr i32 kUnwritten = -5151;  // pre-filled where nothing may be written

// Off-diagonal symmetric pattern in the adj_start / adj_index layout.
struct Pattern {
    i32 neq = 0;
    Ints start;
    Ints index;
};

// neighbours[v] lists the neighbours of variable v (1-based; entry 0 unused).
Pattern pattern_from_lists(const std::vector<Ints>& neighbours) {
    Pattern a;
    a.neq = static_cast<i32>(neighbours.size()) - 1;
    a.start.push_back(1);
    for (i32 v = 1; v <= a.neq; ++v) {
        a.index.insert(a.index.end(), neighbours[v].begin(), neighbours[v].end());
        a.start.push_back(static_cast<i32>(a.index.size()) + 1);
    }
    a.index.push_back(0);  // never read; keeps data() valid for an empty pattern
    return a;
}

Pattern pattern_from_pairs(i32 neq, const std::vector<std::pair<i32, i32>>& pairs) {
    std::vector<Ints> neighbours(neq + 1);
    for (const auto& [u, v] : pairs) {
        neighbours[u].push_back(v);
        neighbours[v].push_back(u);
    }
    return pattern_from_lists(neighbours);
}

Ints inverse(const Ints& perm) {
    Ints inv(perm.size());
    for (std::size_t k = 0; k < perm.size(); ++k) inv[perm[k] - 1] = static_cast<i32>(k + 1);
    return inv;
}

Ints identity(i32 n) {
    Ints v(n);
    std::iota(v.begin(), v.end(), 1);
    return v;
}

// Everything the symbolic factorization reads: a pattern, an ordering,
// the column counts and a supernode partition.
struct Problem {
    Pattern a;
    Ints perm, inv_perm, col_count, super_first, col_super;
    i32 super_count() const { return static_cast<i32>(super_first.size()) - 1; }
    i32 sub_count() const {
        i32 total = 0;
        for (i32 s = 1; s <= super_count(); ++s) total += col_count[super_first[s - 1] - 1];
        return total;
    }
};

// The six-variable example with the ordering, counts and partition that the
// minimum-degree ordering and the supernode analysis give it.
Problem six_variable_example() {
    Problem p;
    p.a = pattern_from_pairs(6, {{1, 2}, {1, 6}, {2, 6}, {3, 4}, {3, 6}, {4, 5}, {5, 6}});
    p.perm = {2, 1, 5, 3, 4, 6};
    p.inv_perm = {2, 1, 4, 5, 3, 6};
    p.col_count = {3, 2, 3, 3, 2, 1};
    p.super_first = {1, 3, 4, 7};
    p.col_super = {1, 1, 2, 3, 3, 3};
    return p;
}

i32 symbolic_work_size(const Problem& p) { return p.super_count() + 2 * p.a.neq + 1; }

// Outputs of symfct_, each array guarded at its stated length and
// pre-filled so that unwritten entries show.
struct Subscripts {
    Guarded<i32> sub_start, sub_index, fact_start;
    i32 info = 12345;
    explicit Subscripts(const Problem& p)
        : sub_start(p.super_count() + 1, kUnwritten),
          sub_index(std::max(p.sub_count(), 1), kUnwritten),
          fact_start(p.a.neq + 1, kUnwritten) {}
    bool intact() const { return sub_start.intact() && sub_index.intact() && fact_start.intact(); }
};

Subscripts run_symfct(const Problem& p, i32 work_size) {
    Subscripts out(p);
    Guarded<i32> a_start(p.a.start), a_index(p.a.index), perm(p.perm), inv_perm(p.inv_perm),
        col_count(p.col_count), super_first(p.super_first), col_super(p.col_super);
    Guarded<i32> work(std::max(work_size, 0), kUnwritten);
    const i32 neq = p.a.neq, adj_len = static_cast<i32>(p.a.index.size()) - 1;
    const i32 super_count = p.super_count(), sub_count = p.sub_count();
    symfct_(&neq, &adj_len, a_start.data(), a_index.data(), perm.data(), inv_perm.data(),
            col_count.data(), &super_count, super_first.data(), col_super.data(), &sub_count,
            out.sub_start.data(), out.sub_index.data(), out.fact_start.data(), &work_size,
            work.data(), &out.info);
    EXPECT_TRUE(work.intact());
    // The inputs are only read.
    EXPECT_EQ(perm.values(), p.perm);
    EXPECT_EQ(col_count.values(), p.col_count);
    EXPECT_EQ(super_first.values(), p.super_first);
    return out;
}

struct WorkStorage {
    i32 tmp_size = -1;
    Ints split_sizes;
};

WorkStorage run_bfinit(i32 neq, const Ints& super_first_v, const Ints& col_super_v,
                       const Ints& sub_start_v, const Ints& sub_index_v, i32 cache_kb) {
    Guarded<i32> super_first(super_first_v), col_super(col_super_v), sub_start(sub_start_v),
        sub_index(sub_index_v), split(neq, kUnwritten);
    const i32 super_count = static_cast<i32>(super_first_v.size()) - 1;
    WorkStorage out;
    bfinit_(&neq, &super_count, super_first.data(), col_super.data(), sub_start.data(),
            sub_index.data(), &cache_kb, &out.tmp_size, split.data());
    EXPECT_TRUE(split.intact());
    out.split_sizes = split.values();
    return out;
}

// --- the six-variable example ----------------------------------------------

TEST(Symfct, SixVariableExampleGivesTheCompressedStructure) {
    const Problem p = six_variable_example();
    const Subscripts out = run_symfct(p, symbolic_work_size(p));
    EXPECT_EQ(out.info, 0);
    EXPECT_EQ(out.sub_start.values(), (Ints{1, 4, 7, 10}));
    EXPECT_EQ(out.sub_index.values(), (Ints{1, 2, 6, 3, 5, 6, 4, 5, 6}));
    EXPECT_EQ(out.fact_start.values(), (Ints{1, 4, 6, 9, 12, 14, 15}));
    EXPECT_TRUE(out.intact());
}

TEST(Bfinit, SixVariableExampleBufferAndBlocks) {
    const Problem p = six_variable_example();
    const WorkStorage w =
        run_bfinit(6, p.super_first, p.col_super, {1, 4, 7, 10}, {1, 2, 6, 3, 5, 6, 4, 5, 6}, 0);
    EXPECT_EQ(w.tmp_size, 3);
    EXPECT_EQ(w.split_sizes, (Ints{2, 0, 1, 3, 0, 0}));
}

// Exactly super_count + 2*neq + 1 entries suffice; one fewer gives -1 and
// nothing is written.
TEST(Symfct, WorkSizeRule) {
    const Problem p = six_variable_example();
    const i32 exact = symbolic_work_size(p);
    ASSERT_EQ(exact, 16);
    const Subscripts enough = run_symfct(p, exact);
    EXPECT_EQ(enough.info, 0);
    const Subscripts short_by_one = run_symfct(p, exact - 1);
    EXPECT_EQ(short_by_one.info, -1);
    for (const Guarded<i32>* a :
         {&short_by_one.sub_start, &short_by_one.sub_index, &short_by_one.fact_start}) {
        EXPECT_EQ(a->values(), Ints(a->size(), kUnwritten));
    }
    EXPECT_TRUE(short_by_one.intact());
}

// The counts and partition kept from the original pattern, with a changed
// pattern.  Only the first column of each supernode is read from the
// pattern, so a change elsewhere passes unnoticed.
struct PatternChangeCase {
    const char* name;
    std::vector<std::pair<i32, i32>> pairs;  // in the original numbering
    i32 info;
    Ints sub_index;  // kUnwritten where no list is stored
};

TEST(Symfct, PatternChangedOnReuse) {
    const std::vector<std::pair<i32, i32>> base = {{1, 2}, {1, 6}, {2, 6}, {3, 4},
                                                   {3, 6}, {4, 5}, {5, 6}};
    const i32 u = kUnwritten;
    const std::vector<PatternChangeCase> cases = {
        // {2,3} becomes {1,4}: the first column of supernode 1 gets a fourth row.
        {"extra pair read at a first column", {{2, 3}}, -2, {u, u, u, u, u, u, u, u, u}},
        // {1,4} becomes {2,5}: neither is the first column of its supernode.
        {"extra pair not read", {{1, 4}}, 0, {1, 2, 6, 3, 5, 6, 4, 5, 6}},
    };
    for (const PatternChangeCase& c : cases) {
        SCOPED_TRACE(c.name);
        Problem p = six_variable_example();
        auto pairs = base;
        pairs.insert(pairs.end(), c.pairs.begin(), c.pairs.end());
        p.a = pattern_from_pairs(6, pairs);
        const Subscripts out = run_symfct(p, symbolic_work_size(p));
        EXPECT_EQ(out.info, c.info);
        EXPECT_EQ(out.sub_start.values(), (Ints{1, 4, 7, 10}));
        EXPECT_EQ(out.fact_start.values(), (Ints{1, 4, 6, 9, 12, 14, 15}));
        EXPECT_EQ(out.sub_index.values(), c.sub_index);
        EXPECT_TRUE(out.intact());
    }
}

// Without the pair {5,6}, supernode 2 (column 3, the variable 5) finds only
// two rows: the list of supernode 1 stays, the later ones are not written.
TEST(Symfct, ShortStructureStopsAtTheFailingSupernode) {
    Problem p = six_variable_example();
    p.a = pattern_from_pairs(6, {{1, 2}, {1, 6}, {2, 6}, {3, 4}, {3, 6}, {4, 5}});
    const Subscripts out = run_symfct(p, symbolic_work_size(p));
    const i32 u = kUnwritten;
    EXPECT_EQ(out.info, -2);
    EXPECT_EQ(out.sub_index.values(), (Ints{1, 2, 6, u, u, u, u, u, u}));
    EXPECT_EQ(out.sub_start.values(), (Ints{1, 4, 7, 10}));
    EXPECT_EQ(out.fact_start.values(), (Ints{1, 4, 6, 9, 12, 14, 15}));
    EXPECT_TRUE(out.intact());
}

// --- small structures worked by hand -----------------------------------------

TEST(Symfc2, NoVariablesWritesOnlyTheStatus) {
    const i32 neq = 0, adj_len = 0, super_count = 0, sub_count = 0;
    Guarded<i32> empty(1, kUnwritten), sub_start(1, kUnwritten), sub_index(1, kUnwritten),
        fact_start(1, kUnwritten), merge_link(1, kUnwritten), row_link(1, kUnwritten),
        row_mark(1, kUnwritten);
    i32 info = 77;
    symfc2_(&neq, &adj_len, empty.data(), empty.data(), empty.data(), empty.data(), empty.data(),
            &super_count, empty.data(), empty.data(), &sub_count, sub_start.data(),
            sub_index.data(), fact_start.data(), merge_link.data(), row_link.data(),
            row_mark.data(), &info);
    EXPECT_EQ(info, 0);
    for (const Guarded<i32>* a :
         {&sub_start, &sub_index, &fact_start, &merge_link, &row_link, &row_mark}) {
        EXPECT_EQ(a->values(), Ints{kUnwritten});
        EXPECT_TRUE(a->intact());
    }
}

TEST(SymbolicAndWorkStorage, DiagonalMatrix) {
    const i32 n = 5;
    Problem p;
    p.a = pattern_from_lists(std::vector<Ints>(n + 1));
    p.perm = {3, 1, 5, 2, 4};
    p.inv_perm = inverse(p.perm);
    p.col_count = Ints(n, 1);
    p.super_first = identity(n + 1);
    p.col_super = identity(n);
    const Subscripts out = run_symfct(p, symbolic_work_size(p));
    EXPECT_EQ(out.info, 0);
    EXPECT_EQ(out.sub_start.values(), identity(n + 1));
    EXPECT_EQ(out.sub_index.values(), identity(n));
    EXPECT_EQ(out.fact_start.values(), identity(n + 1));
    EXPECT_TRUE(out.intact());
    for (i32 cache_kb : {0, 1}) {
        const WorkStorage w =
            run_bfinit(n, p.super_first, p.col_super, identity(n + 1), identity(n), cache_kb);
        EXPECT_EQ(w.tmp_size, 0);
        EXPECT_EQ(w.split_sizes, Ints(n, 1));
    }
}

// Pairs {1,3}, {1,4}, {2,3} in their own order.  L has columns (1,3,4),
// (2,3), (3,4), (4); the partition is {1}, {2}, {3,4}.  Column 3 has no
// entry of A below its diagonal: the list of supernode 3 comes from its
// children alone, and the first row of its newest child (supernode 2) is
// its own first column, which must not be taken twice.
TEST(SymbolicAndWorkStorage, SupernodeFedOnlyByChildren) {
    Problem p;
    p.a = pattern_from_pairs(4, {{1, 3}, {1, 4}, {2, 3}});
    p.perm = identity(4);
    p.inv_perm = identity(4);
    p.col_count = {3, 2, 2, 1};
    p.super_first = {1, 2, 3, 5};
    p.col_super = {1, 2, 3, 3};
    const Subscripts out = run_symfct(p, symbolic_work_size(p));
    EXPECT_EQ(out.info, 0);
    EXPECT_EQ(out.sub_start.values(), (Ints{1, 4, 6, 8}));
    EXPECT_EQ(out.sub_index.values(), (Ints{1, 3, 4, 2, 3, 3, 4}));
    EXPECT_EQ(out.fact_start.values(), (Ints{1, 4, 6, 8, 9}));
    EXPECT_TRUE(out.intact());
    // Supernode 2 sends one entry (3,3) into the list (3,4) of supernode 3:
    // a buffer of 1.  Supernode 1 sends rows (3,4), the whole list: none.
    const WorkStorage w =
        run_bfinit(4, p.super_first, p.col_super, {1, 4, 6, 8}, {1, 3, 4, 2, 3, 3, 4}, 0);
    EXPECT_EQ(w.tmp_size, 1);
    EXPECT_EQ(w.split_sizes, (Ints{1, 1, 2, 0}));
}

// Pairs {1,3}, {1,4}, {2,3}, {4,5}: L has columns (1,3,4), (2,3), (3,4),
// (4,5), (5); the partition is {1}, {2}, {3}, {4,5}.  The children of
// supernode 3 bring both of its rows, so column 3 of the pattern is not
// read: an extra pair {3,5} on reuse passes unnoticed, while an extra pair
// {2,4} at column 2, which is read, gives -2.
TEST(Symfct, PatternOfAFirstColumnReadOnlyWhileRowsAreMissing) {
    const std::vector<std::pair<i32, i32>> base = {{1, 3}, {1, 4}, {2, 3}, {4, 5}};
    const Ints lists = {1, 3, 4, 2, 3, 3, 4, 4, 5};
    const i32 u = kUnwritten;
    const std::vector<PatternChangeCase> cases = {
        {"as built", {}, 0, lists},
        {"extra pair at a column the children fill", {{3, 5}}, 0, lists},
        {"extra pair at a column that is read", {{2, 4}}, -2, {1, 3, 4, u, u, u, u, u, u}},
    };
    for (const PatternChangeCase& c : cases) {
        SCOPED_TRACE(c.name);
        Problem p;
        auto pairs = base;
        pairs.insert(pairs.end(), c.pairs.begin(), c.pairs.end());
        p.a = pattern_from_pairs(5, pairs);
        p.perm = identity(5);
        p.inv_perm = identity(5);
        p.col_count = {3, 2, 2, 2, 1};
        p.super_first = {1, 2, 3, 4, 6};
        p.col_super = {1, 2, 3, 4, 4};
        const Subscripts out = run_symfct(p, symbolic_work_size(p));
        EXPECT_EQ(out.info, c.info);
        EXPECT_EQ(out.sub_start.values(), (Ints{1, 4, 6, 8, 10}));
        EXPECT_EQ(out.sub_index.values(), c.sub_index);
        EXPECT_EQ(out.fact_start.values(), (Ints{1, 4, 6, 8, 10, 11}));
        EXPECT_TRUE(out.intact());
    }
}

// Two components, paths 1-2 and 3-4: two root supernodes {1,2} and {3,4}.
// A root has no rows below it: it joins no merge list and asks for no
// buffer.
TEST(SymbolicAndWorkStorage, RootSupernodes) {
    const i32 neq = 4, adj_len = 4, super_count = 2, sub_count = 4;
    const Pattern a = pattern_from_pairs(4, {{1, 2}, {3, 4}});
    Guarded<i32> a_start(a.start), a_index(a.index), perm(identity(4)), col_count({2, 1, 2, 1}),
        super_first({1, 3, 5}), col_super({1, 1, 2, 2});
    Guarded<i32> sub_start(3, kUnwritten), sub_index(4, kUnwritten), fact_start(5, kUnwritten),
        merge_link(2, kUnwritten), row_link(5, kUnwritten), row_mark(4, kUnwritten);
    i32 info = 77;
    symfc2_(&neq, &adj_len, a_start.data(), a_index.data(), perm.data(), perm.data(),
            col_count.data(), &super_count, super_first.data(), col_super.data(), &sub_count,
            sub_start.data(), sub_index.data(), fact_start.data(), merge_link.data(),
            row_link.data(), row_mark.data(), &info);
    EXPECT_EQ(info, 0);
    EXPECT_EQ(sub_start.values(), (Ints{1, 3, 5}));
    EXPECT_EQ(sub_index.values(), (Ints{1, 2, 3, 4}));
    EXPECT_EQ(fact_start.values(), (Ints{1, 3, 4, 6, 7}));
    EXPECT_EQ(merge_link.values(), (Ints{0, 0}));
    for (const Guarded<i32>* g : {&a_start, &a_index, &sub_start, &sub_index, &fact_start,
                                  &merge_link, &row_link, &row_mark}) {
        EXPECT_TRUE(g->intact());
    }
    const WorkStorage w =
        run_bfinit(4, super_first.values(), col_super.values(), {1, 3, 5}, {1, 2, 3, 4}, 0);
    EXPECT_EQ(w.tmp_size, 0);
    EXPECT_EQ(w.split_sizes, (Ints{2, 0, 2, 0}));
}

// --- cache blocks --------------------------------------------------------------

// One supernode of `width` columns whose list has `list_len` rows.  Only
// the list's length is read, so the list itself need not exist; that lets
// the capacity rule be probed near the int32 range.
Ints split_one_supernode(i32 width, i32 list_len, i32 cache_kb) {
    Guarded<i32> super_first({1, width + 1}), sub_start({1, 1 + list_len}),
        split(width, kUnwritten);
    const i32 super_count = 1;
    fnsplt_(&width, &super_count, super_first.data(), sub_start.data(), &cache_kb, split.data());
    EXPECT_TRUE(split.intact());
    return split.values();
}

struct SplitCase {
    i32 cache_kb, width, list_len;
    Ints blocks;
};

// A block of k >= 2 columns whose first column has h rows occupies
// k*h - k*(k-1)/2 entries plus 2*h; it may take another column while that
// total with the column added stays below the capacity (two columns it
// always takes).  Capacities: 1 KB 115, 5 KB 575, 10 KB 1151, no limit
// 2,000,000,000, and from 18,641,352 KB on the largest int32, 2,147,483,647
// (18,641,351 KB gives 2,147,483,578).
TEST(Fnsplt, CapacityRule) {
    const i32 big = std::numeric_limits<i32>::max();
    const std::vector<SplitCase> cases = {
        {0, 1, 9, {1}},
        {0, 6, 6, {6, 0, 0, 0, 0, 0}},
        {-3, 6, 6, {6, 0, 0, 0, 0, 0}},
        // 1 KB: 24 rows, first block 2 (4*24-1 + 22 = 117 is not below 115).
        {1, 7, 24, {2, 3, 2, 0, 0, 0, 0}},
        {1, 5, 40, {2, 2, 1, 0, 0}},
        {1, 4, 20, {4, 0, 0, 0}},     // 4 columns of 20: 74 + 40 = 114 < 115
        {1, 5, 18, {4, 1, 0, 0, 0}},  // 5 columns of 18: 80 + 36 = 116
        // 5 KB: 575, not 576.
        {5, 7, 66, {7, 0, 0, 0, 0, 0, 0}},                            // 441 + 132 = 573
        {5, 15, 40, {14, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},  // 495 + 80 = 575
        // 10 KB: above 1149 and at most 1152 (no block ever totals 1151).
        {10, 7, 130, {7, 0, 0, 0, 0, 0, 0}},  // 889 + 260 = 1149
        {10, 3, 231, {2, 1, 0}},              // 690 + 462 = 1152
        // No limit is 2,000,000,000: 3 columns of h total 5h - 3.
        {0, 3, 400000000, {3, 0, 0}},  // 1,999,999,997
        {0, 3, 400000001, {2, 1, 0}},  // 2,000,000,002
        {0, 3, 600000000, {2, 1, 0}},  // two columns already take 2,399,999,999
        // Capacities at the top of the int32 range.
        {18641351, 3, 429496716, {3, 0, 0}},  // 2,147,483,577 < 2,147,483,578
        {18641351, 3, 429496717, {2, 1, 0}},  // 2,147,483,582
        {18641352, 3, 429496729, {3, 0, 0}},  // 2,147,483,642 < largest int32
        {big, 3, 429496729, {3, 0, 0}},
        {big, 3, 429496730, {2, 1, 0}},  // 2,147,483,647 is not below it
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "cache_kb " << c.cache_kb << ", width " << c.width
                                        << ", list " << c.list_len);
        EXPECT_EQ(split_one_supernode(c.width, c.list_len, c.cache_kb), c.blocks);
    }
}

// --- update-buffer size --------------------------------------------------------

// Supernode 1 = {1} with list (1, 2, 4, 5, ..., N), supernode 2 = {2} with
// list (2, 3, ..., N), supernode 3 = {3..N} dense.  Supernode 1 sends its
// rows 4..N to supernode 3, whose list is one longer: the buffer holds the
// lower triangle of N-3 rows, (N-3)(N-2)/2 = 1,249,975,000 entries for
// N = 50002, while (N-2)(N-1) exceeds the int32 range.
TEST(Fntsiz, LargeUpdateDoesNotOverflow) {
    const i32 n = 50002;
    Ints super_first = {1, 2, 3, n + 1};
    Ints col_super(n, 3);
    col_super[0] = 1;
    col_super[1] = 2;
    Ints sub_index = {1, 2};
    for (i32 r = 4; r <= n; ++r) sub_index.push_back(r);
    for (i32 r = 2; r <= n; ++r) sub_index.push_back(r);
    for (i32 r = 3; r <= n; ++r) sub_index.push_back(r);
    const Ints sub_start = {1, n, 2 * n - 1, 3 * n - 3};
    ASSERT_EQ(static_cast<i32>(sub_index.size()), sub_start[3] - 1);
    Guarded<i32> g_first(super_first), g_col(col_super), g_start(sub_start), g_index(sub_index);
    const i32 super_count = 3;
    i32 tmp_size = -1;
    fntsiz_(&super_count, g_first.data(), g_col.data(), g_start.data(), g_index.data(), &tmp_size);
    EXPECT_EQ(tmp_size, 1249975000);
}

// --- sizes at the int32 limit ------------------------------------------------

// The star with the hub as variable 1, kept first: one supernode of all
// `order` columns, each full below its diagonal, so the factor holds
// order (order + 1) / 2 entries: 2,147,450,880 for 65,535 (fact_start(n+1)
// = 2,147,450,881 still fits) and 2,147,516,416 for 65,536, past the int32
// range, where nothing may be laid out.
Problem star_with_hub_first(i32 order) {
    // The hub lists its leaves in decreasing order, so each one the list
    // takes from the pattern goes in at the front, without a long search.
    std::vector<std::pair<i32, i32>> pairs;
    for (i32 leaf = order; leaf >= 2; --leaf) pairs.push_back({1, leaf});
    Problem p;
    p.a = pattern_from_pairs(order, pairs);
    p.perm = identity(order);
    p.inv_perm = identity(order);
    for (i32 k = 1; k <= order; ++k) p.col_count.push_back(order - k + 1);
    p.super_first = {1, order + 1};
    p.col_super.assign(order, 1);
    return p;
}

TEST(Symfct, FactorPastTheInt32RangeIsRefusedBeforeAnythingIsWritten) {
    const struct {
        i32 order, info;
    } cases[] = {{65535, 0}, {65536, -3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.order);
        const Problem p = star_with_hub_first(c.order);
        const Subscripts out = run_symfct(p, symbolic_work_size(p));
        EXPECT_EQ(out.info, c.info);
        EXPECT_TRUE(out.intact());
        if (c.info == 0) {
            EXPECT_EQ(out.sub_index.values(), identity(c.order));
            EXPECT_EQ(out.sub_start.values(), (Ints{1, c.order + 1}));
            EXPECT_EQ(out.fact_start(c.order + 1), 2147450881);
        } else {
            EXPECT_EQ(out.sub_index.values(), Ints(c.order, kUnwritten));
            EXPECT_EQ(out.sub_start.values(), Ints(2, kUnwritten));
            EXPECT_EQ(out.fact_start.values(), Ints(c.order + 1, kUnwritten));
        }
    }
}

// Supernode 1 = column 1 with list (1, 2, ..., L+1); supernode 2 = columns
// 2 .. L+1 with list (2, ..., L+2); supernode 3 = column L+2.  Supernode 1
// sends its L rows below to all L columns of supernode 2, whose list is one
// longer, so the buffer must hold L (L+1) / 2 entries: 2,147,516,416 for
// L = 65,536, past the int32 range.  fntsiz_ and bfinit_ store the int32
// maximum then, which no capacity can pass.
TEST(Fntsiz, BufferPastTheInt32RangeSaturates) {
    const i32 l = 65536, neq = l + 2;
    const Ints super_first = {1, 2, l + 2, l + 3};
    Ints col_super(neq, 2);
    col_super.front() = 1;
    col_super.back() = 3;
    Ints sub_index;
    for (i32 r = 1; r <= l + 1; ++r) sub_index.push_back(r);
    for (i32 r = 2; r <= l + 2; ++r) sub_index.push_back(r);
    sub_index.push_back(l + 2);
    const Ints sub_start = {1, l + 2, 2 * l + 3, 2 * l + 4};
    ASSERT_EQ(static_cast<i32>(sub_index.size()), sub_start.back() - 1);
    Guarded<i32> g_first(super_first), g_col(col_super), g_start(sub_start), g_index(sub_index);
    const i32 super_count = 3;
    i32 tmp_size = -1;
    fntsiz_(&super_count, g_first.data(), g_col.data(), g_start.data(), g_index.data(), &tmp_size);
    EXPECT_EQ(tmp_size, INT32_MAX);
    const WorkStorage w = run_bfinit(neq, super_first, col_super, sub_start, sub_index, 0);
    EXPECT_EQ(w.tmp_size, INT32_MAX);
    // The blocks still cover every supernode (the 2e9 doubles of "no limit"
    // cut supernode 2 as well).
    EXPECT_EQ(w.split_sizes[0], 1);
    EXPECT_EQ(std::accumulate(w.split_sizes.begin() + 1, w.split_sizes.end() - 1, 0), l);
    EXPECT_EQ(w.split_sizes[neq - 1], 1);
}

// --- random patterns against a plain symbolic elimination ----------------------

// Row structure of every column of L (0-based vector of 1-based columns):
// column j holds j, its lower neighbours in A, and the rows below j of
// every earlier column that has a row j.
std::vector<std::set<i32>> eliminate(const Pattern& a, const Ints& perm) {
    const i32 n = a.neq;
    const Ints inv = inverse(perm);
    std::vector<std::set<i32>> col(n + 1);
    for (i32 j = 1; j <= n; ++j) {
        col[j].insert(j);
        const i32 v = perm[j - 1];
        for (i32 e = a.start[v - 1]; e < a.start[v]; ++e) {
            const i32 i = inv[a.index[e - 1] - 1];
            if (i > j) col[j].insert(i);
        }
    }
    for (i32 j = 1; j <= n; ++j) {
        for (i32 i : col[j]) {
            if (i <= j) continue;
            for (auto r = col[j].upper_bound(i); r != col[j].end(); ++r) col[i].insert(*r);
        }
    }
    return col;
}

// Columns j-1 and j may share a supernode when column j-1 is exactly
// {j-1} plus column j.  Each allowed join is taken with probability
// join_odds, so partitions finer than the largest one are tried as well.
void partition(Problem& p, const std::vector<std::set<i32>>& col, double join_odds,
               std::mt19937& rng) {
    const i32 n = p.a.neq;
    std::bernoulli_distribution join(join_odds);
    p.super_first = {1};
    p.col_super.assign(n, 1);
    for (i32 j = 2; j <= n; ++j) {
        std::set<i32> below = col[j - 1];
        below.erase(j - 1);
        const bool joins = below == col[j] && join(rng);
        if (!joins) p.super_first.push_back(j);
        p.col_super[j - 1] = static_cast<i32>(p.super_first.size());
    }
    p.super_first.push_back(n + 1);
}

// The largest update of one supernode into another whose rows (from the
// first row in the target to the end of the source's list) are fewer than
// the target's list: m rows, q of them in the target, m*q - q(q-1)/2.
long long largest_buffered_update(const Problem& p, const std::vector<std::set<i32>>& col) {
    const auto list_len = [&](i32 t) { return col[p.super_first[t - 1]].size(); };
    long long largest = 0;
    for (i32 s = 1; s <= p.super_count(); ++s) {
        const std::set<i32>& rows = col[p.super_first[s - 1]];
        const Ints below(rows.upper_bound(p.super_first[s] - 1), rows.end());
        for (std::size_t i = 0; i < below.size();) {
            const i32 t = p.col_super[below[i] - 1];
            std::size_t q = 0;
            while (i + q < below.size() && p.col_super[below[i + q] - 1] == t) ++q;
            const long long m = static_cast<long long>(below.size() - i);
            if (list_len(t) > static_cast<std::size_t>(m)) {
                largest = std::max(largest, m * static_cast<long long>(q) -
                                                static_cast<long long>(q * (q - 1) / 2));
            }
            i += q;
        }
    }
    return largest;
}

// Greedy cut by the capacity rule stated above CapacityRule.
Ints greedy_blocks(const Problem& p, const std::vector<std::set<i32>>& col, long long cap) {
    Ints blocks(p.a.neq, 0);
    for (i32 s = 1; s <= p.super_count(); ++s) {
        const i32 first = p.super_first[s - 1], end = p.super_first[s];
        const long long h = static_cast<long long>(col[first].size());
        i32 slot = first;
        for (i32 c = first; c < end;) {
            const long long h0 = h - (c - first);
            const auto fits = [&](long long k) { return k * h0 - k * (k - 1) / 2 + 2 * h0 < cap; };
            i32 k = std::min(2, end - c);
            while (c + k < end && fits(k + 1)) ++k;
            blocks[slot - 1] = k;
            ++slot;
            c += k;
        }
    }
    return blocks;
}

struct Expected {
    Ints sub_start, sub_index, fact_start;
};

Expected expected_storage(const Problem& p, const std::vector<std::set<i32>>& col) {
    Expected e;
    e.fact_start = {1};
    for (i32 j = 1; j <= p.a.neq; ++j) {
        e.fact_start.push_back(e.fact_start.back() + static_cast<i32>(col[j].size()));
    }
    e.sub_start = {1};
    for (i32 s = 1; s <= p.super_count(); ++s) {
        const std::set<i32>& rows = col[p.super_first[s - 1]];
        e.sub_index.insert(e.sub_index.end(), rows.begin(), rows.end());
        e.sub_start.push_back(static_cast<i32>(e.sub_index.size()) + 1);
    }
    return e;
}

// Checks symfct_ and bfinit_ on the problem against the elimination.
void check_against_elimination(const Problem& p, const std::vector<std::set<i32>>& col) {
    const Expected e = expected_storage(p, col);
    const Subscripts out = run_symfct(p, symbolic_work_size(p));
    ASSERT_EQ(out.info, 0);
    EXPECT_EQ(out.sub_start.values(), e.sub_start);
    EXPECT_EQ(out.sub_index.values(), e.sub_index);
    EXPECT_EQ(out.fact_start.values(), e.fact_start);
    EXPECT_TRUE(out.intact());
    const std::vector<std::pair<i32, long long>> capacities = {
        {0, 2000000000}, {1, 115}, {2, 230}, {5, 575}};
    for (const auto& [cache_kb, cap] : capacities) {
        const WorkStorage w =
            run_bfinit(p.a.neq, p.super_first, p.col_super, e.sub_start, e.sub_index, cache_kb);
        EXPECT_EQ(w.tmp_size, largest_buffered_update(p, col));
        EXPECT_EQ(w.split_sizes, greedy_blocks(p, col, cap)) << "cache_kb " << cache_kb;
    }
}

Pattern random_pattern(i32 n, double density, std::mt19937& rng) {
    std::bernoulli_distribution edge(density);
    std::vector<Ints> neighbours(n + 1);
    for (i32 u = 1; u <= n; ++u) {
        for (i32 v = u + 1; v <= n; ++v) {
            if (!edge(rng)) continue;
            neighbours[u].push_back(v);
            neighbours[v].push_back(u);
        }
    }
    for (Ints& list : neighbours) std::shuffle(list.begin(), list.end(), rng);
    return pattern_from_lists(neighbours);
}

// A rows x cols grid with its 5-point (or 9-point) couplings.
Pattern grid_pattern(i32 rows, i32 cols, bool diagonals) {
    std::vector<std::pair<i32, i32>> pairs;
    const auto id = [cols](i32 r, i32 c) { return r * cols + c + 1; };
    for (i32 r = 0; r < rows; ++r) {
        for (i32 c = 0; c < cols; ++c) {
            if (c + 1 < cols) pairs.push_back({id(r, c), id(r, c + 1)});
            if (r + 1 < rows) pairs.push_back({id(r, c), id(r + 1, c)});
            if (diagonals && r + 1 < rows && c + 1 < cols) {
                pairs.push_back({id(r, c), id(r + 1, c + 1)});
            }
            if (diagonals && r + 1 < rows && c > 0) pairs.push_back({id(r, c), id(r + 1, c - 1)});
        }
    }
    return pattern_from_pairs(rows * cols, pairs);
}

Problem problem_for(Pattern a, Ints perm, double join_odds, std::mt19937& rng,
                    std::vector<std::set<i32>>& col) {
    Problem p;
    p.a = std::move(a);
    p.perm = std::move(perm);
    p.inv_perm = inverse(p.perm);
    col = eliminate(p.a, p.perm);
    for (i32 j = 1; j <= p.a.neq; ++j) p.col_count.push_back(static_cast<i32>(col[j].size()));
    partition(p, col, join_odds, rng);
    return p;
}

Ints shuffled(i32 n, std::mt19937& rng) {
    Ints perm = identity(n);
    std::shuffle(perm.begin(), perm.end(), rng);
    return perm;
}

TEST(SymbolicAndWorkStorage, RandomPatternsMatchElimination) {
    std::mt19937 rng(20240611);
    std::uniform_int_distribution<i32> size(1, 45);
    std::uniform_real_distribution<double> density(0.0, 0.35);
    for (int trial = 0; trial < 150; ++trial) {
        const i32 n = size(rng);
        const double join_odds = trial % 3 == 0 ? 0.5 : 1.0;
        std::vector<std::set<i32>> col;
        const Problem p = problem_for(random_pattern(n, density(rng), rng), shuffled(n, rng),
                                      join_odds, rng, col);
        SCOPED_TRACE(testing::Message() << "trial " << trial << ", neq " << n);
        check_against_elimination(p, col);
    }
}

// The work arrays symfc2_ leaves behind, read from the lists it built (in
// increasing supernode order): each row is marked with the last supernode
// whose list took it (from a child or from the pattern: a supernode's first
// column is put in front of its own list unmarked when no child brought
// it), and linked to its successor in the last list holding it (neq + 1
// after the last row); the head is the first row of the last list.  The
// rows of a first column's pattern may be linked in one by one or the whole
// list linked anew, which must leave the same arrays.
void check_work_arrays(const Problem& p, const std::vector<std::set<i32>>& col) {
    const i32 n = p.a.neq, super_count = p.super_count();
    const Expected e = expected_storage(p, col);
    Ints mark(n + 1, 0), link(n + 2, kUnwritten);
    for (i32 s = 1; s <= super_count; ++s) {
        const std::set<i32>& rows = col[p.super_first[s - 1]];
        for (auto r = rows.begin(); r != rows.end(); ++r) {
            if (*r != p.super_first[s - 1] || mark[*r] != 0) mark[*r] = s;
            link[*r] = std::next(r) == rows.end() ? n + 1 : *std::next(r);
        }
    }
    link[0] = p.super_first[super_count - 1];
    Guarded<i32> a_start(p.a.start), a_index(p.a.index), perm(p.perm), inv_perm(p.inv_perm),
        col_count(p.col_count), super_first(p.super_first), col_super(p.col_super),
        sub_start(super_count + 1, kUnwritten), sub_index(std::max(p.sub_count(), 1), kUnwritten),
        fact_start(n + 1, kUnwritten), merge_link(super_count, kUnwritten),
        row_link(n + 1, kUnwritten), row_mark(n, kUnwritten);
    const i32 adj_len = static_cast<i32>(p.a.index.size()) - 1, sub_count = p.sub_count();
    i32 info = 12345;
    symfc2_(&n, &adj_len, a_start.data(), a_index.data(), perm.data(), inv_perm.data(),
            col_count.data(), &super_count, super_first.data(), col_super.data(), &sub_count,
            sub_start.data(), sub_index.data(), fact_start.data(), merge_link.data(),
            row_link.data(), row_mark.data(), &info);
    ASSERT_EQ(info, 0);
    EXPECT_EQ(sub_index.values(), e.sub_index);
    EXPECT_EQ(row_mark.values(), Ints(mark.begin() + 1, mark.end()));
    // Rows in no list keep no link of their own; every other one is checked.
    const Ints links = row_link.values();
    EXPECT_EQ(links[0], link[0]);
    for (i32 r = 1; r <= n; ++r) {
        if (mark[r] != 0) {
            EXPECT_EQ(links[r], link[r]) << "row " << r;
        }
    }
    EXPECT_TRUE(row_link.intact() && row_mark.intact() && merge_link.intact());
}

TEST(SymbolicAndWorkStorage, WorkArraysHoldTheLastListOfEachRow) {
    std::mt19937 rng(20261225);
    std::uniform_int_distribution<i32> size(1, 60);
    std::uniform_real_distribution<double> density(0.0, 0.9);
    for (int trial = 0; trial < 200; ++trial) {
        const i32 n = size(rng);
        std::vector<std::set<i32>> col;
        const Problem p = problem_for(random_pattern(n, density(rng), rng), shuffled(n, rng),
                                      trial % 2 == 0 ? 0.5 : 1.0, rng, col);
        SCOPED_TRACE(testing::Message() << "trial " << trial << ", neq " << n);
        check_work_arrays(p, col);
    }
}

TEST(SymbolicAndWorkStorage, GridsMatchElimination) {
    std::mt19937 rng(7);
    const std::vector<std::tuple<i32, i32, bool>> grids = {
        {3, 3, false}, {4, 7, false}, {6, 6, true}, {8, 5, true}, {1, 30, false}};
    for (const auto& [rows, cols, diagonals] : grids) {
        for (int trial = 0; trial < 4; ++trial) {
            const i32 n = rows * cols;
            const Ints perm = trial == 0 ? identity(n) : shuffled(n, rng);
            std::vector<std::set<i32>> col;
            const Problem p = problem_for(grid_pattern(rows, cols, diagonals), perm, 1.0, rng, col);
            SCOPED_TRACE(testing::Message() << rows << " x " << cols << ", trial " << trial);
            check_against_elimination(p, col);
        }
    }
}

// The pattern of a fixed-effects normal matrix: `groups` leaves, each joined
// to a run of one to three of the `border` nodes numbered after them, the
// border nodes joined to one another.  Ordered as numbered, every group is
// a leaf supernode and the border supernodes have many children, most of
// which bring only rows that the list already holds.
Pattern bordered_groups_pattern(i32 groups, i32 border, std::mt19937& rng) {
    std::uniform_int_distribution<i32> first(1, border);
    std::uniform_int_distribution<i32> run(1, 3);
    std::vector<std::pair<i32, i32>> pairs;
    for (i32 g = 1; g <= groups; ++g) {
        const i32 a = first(rng);
        for (i32 c = a; c <= std::min(border, a + run(rng) - 1); ++c) pairs.push_back({g, groups + c});
    }
    for (i32 u = groups + 1; u <= groups + border; ++u) {
        for (i32 v = u + 1; v <= groups + border; ++v) pairs.push_back({u, v});
    }
    return pattern_from_pairs(groups + border, pairs);
}

TEST(SymbolicAndWorkStorage, BorderedGroupsMatchElimination) {
    std::mt19937 rng(1999);
    for (const auto& [groups, border] : std::vector<std::pair<i32, i32>>{{40, 1}, {60, 2}, {90, 5}}) {
        for (const double join_odds : {1.0, 0.5}) {
            std::vector<std::set<i32>> col;
            const Problem p = problem_for(bordered_groups_pattern(groups, border, rng),
                                          identity(groups + border), join_odds, rng, col);
            SCOPED_TRACE(testing::Message() << groups << " groups, border " << border
                                            << ", join odds " << join_odds);
            check_against_elimination(p, col);
            check_work_arrays(p, col);
        }
    }
}

// --- after the partition of the analysis -------------------------------------

// What sfinit_ hands on: the final ordering, the counts and the partition.
struct Analysis {
    i32 info = 12345, fact_nnz = -1, sub_count = -1, super_count = -1;
    Ints perm, inv_perm, col_count, col_super, super_first;
};

// sfinit_ on the pattern in the ordering `perm`; int_work is the driver's
// one work array of 7*neq+3 entries, handed on to symfct_ afterwards.
Analysis run_sfinit(const Pattern& a, const Ints& first_perm, Guarded<i32>& int_work) {
    const i32 neq = a.neq, adj_len = static_cast<i32>(a.index.size()) - 1;
    const i32 work_size = static_cast<i32>(int_work.size());
    Guarded<i32> a_start(a.start), a_index(a.index), perm(first_perm),
        inv_perm(inverse(first_perm)), col_count(neq), col_super(neq), super_first(neq + 1);
    Analysis out;
    sfinit_(&neq, &adj_len, a_start.data(), a_index.data(), perm.data(), inv_perm.data(),
            col_count.data(), &out.fact_nnz, &out.sub_count, &out.super_count, col_super.data(),
            super_first.data(), &work_size, int_work.data(), &out.info);
    for (const Guarded<i32>* g :
         {&a_start, &a_index, &perm, &inv_perm, &col_count, &col_super, &super_first, &int_work}) {
        EXPECT_TRUE(g->intact());
    }
    out.perm = perm.values();
    out.inv_perm = inv_perm.values();
    out.col_count = col_count.values();
    out.col_super = col_super.values();
    out.super_first = super_first.values();
    out.super_first.resize(std::max(out.super_count, 0) + 1);
    return out;
}

Problem problem_from(const Pattern& a, const Analysis& z) {
    Problem p;
    p.a = a;
    p.perm = z.perm;
    p.inv_perm = z.inv_perm;
    p.col_count = z.col_count;
    p.super_first = z.super_first;
    p.col_super = z.col_super;
    return p;
}

// symfct_ as the driver calls it on its first call: sub_start with neq+1
// entries, the work array of the analysis and its size.
Subscripts run_symfct_after(const Problem& p, Guarded<i32>& int_work) {
    Subscripts out(p);
    out.sub_start = Guarded<i32>(p.a.neq + 1, kUnwritten);
    const i32 neq = p.a.neq, adj_len = static_cast<i32>(p.a.index.size()) - 1;
    const i32 super_count = p.super_count(), sub_count = p.sub_count();
    const i32 work_size = static_cast<i32>(int_work.size());
    symfct_(&neq, &adj_len, p.a.start.data(), p.a.index.data(), p.perm.data(), p.inv_perm.data(),
            p.col_count.data(), &super_count, p.super_first.data(), p.col_super.data(), &sub_count,
            out.sub_start.data(), out.sub_index.data(), out.fact_start.data(), &work_size,
            int_work.data(), &out.info);
    EXPECT_TRUE(int_work.intact());
    return out;
}

TEST(SymbolicAfterPartition, SixVariableExample) {
    const Pattern a = six_variable_example().a;
    Guarded<i32> int_work(7 * 6 + 3, kUnwritten);
    const Analysis z = run_sfinit(a, {5, 3, 2, 1, 4, 6}, int_work);
    ASSERT_EQ(z.info, 0);
    EXPECT_EQ(z.perm, (Ints{2, 1, 5, 3, 4, 6}));
    EXPECT_EQ(z.inv_perm, (Ints{2, 1, 4, 5, 3, 6}));
    EXPECT_EQ(z.col_count, (Ints{3, 2, 3, 3, 2, 1}));
    EXPECT_EQ(z.fact_nnz, 14);
    EXPECT_EQ(z.sub_count, 9);
    EXPECT_EQ(z.super_count, 3);
    EXPECT_EQ(z.super_first, (Ints{1, 3, 4, 7}));
    EXPECT_EQ(z.col_super, (Ints{1, 1, 2, 3, 3, 3}));

    const Problem p = problem_from(a, z);
    const Subscripts out = run_symfct_after(p, int_work);
    EXPECT_EQ(out.info, 0);
    EXPECT_EQ(out.sub_start.values(), (Ints{1, 4, 7, 10, kUnwritten, kUnwritten, kUnwritten}));
    EXPECT_EQ(out.sub_index.values(), (Ints{1, 2, 6, 3, 5, 6, 4, 5, 6}));
    EXPECT_EQ(out.fact_start.values(), (Ints{1, 4, 6, 9, 12, 14, 15}));
    EXPECT_TRUE(out.intact());

    const WorkStorage w =
        run_bfinit(6, z.super_first, z.col_super, {1, 4, 7, 10}, out.sub_index.values(), 0);
    EXPECT_EQ(w.tmp_size, 3);
    EXPECT_EQ(w.split_sizes, (Ints{2, 0, 1, 3, 0, 0}));
}

// The partition that sfinit_ finds, checked whole against the elimination
// in its final ordering.
TEST(SymbolicAfterPartition, RandomPatternsMatchElimination) {
    std::mt19937 rng(99);
    std::uniform_int_distribution<i32> size(1, 40);
    std::uniform_real_distribution<double> density(0.0, 0.3);
    for (int trial = 0; trial < 60; ++trial) {
        const i32 n = size(rng);
        const Pattern a = random_pattern(n, density(rng), rng);
        Guarded<i32> int_work(7 * n + 3, kUnwritten);
        const Analysis z = run_sfinit(a, shuffled(n, rng), int_work);
        SCOPED_TRACE(testing::Message() << "trial " << trial << ", neq " << n);
        ASSERT_EQ(z.info, 0);
        const Problem p = problem_from(a, z);
        const std::vector<std::set<i32>> col = eliminate(a, p.perm);
        const Expected e = expected_storage(p, col);
        const Subscripts out = run_symfct_after(p, int_work);
        ASSERT_EQ(out.info, 0);
        EXPECT_EQ(out.sub_index.values(), e.sub_index);
        EXPECT_EQ(out.fact_start.values(), e.fact_start);
        EXPECT_EQ(out.fact_start.values().back() - 1, z.fact_nnz);
        const WorkStorage w =
            run_bfinit(n, p.super_first, p.col_super, e.sub_start, e.sub_index, 1);
        EXPECT_EQ(w.tmp_size, largest_buffered_update(p, col));
        EXPECT_EQ(w.split_sizes, greedy_blocks(p, col, 115));
    }
}

}  // namespace
