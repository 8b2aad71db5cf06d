// Elimination tree, column counts and supernode partition, called through
// the C ABI.
//
// Hand-worked small patterns check every output array exactly, including
// the child orders of the two postorders; random patterns are checked
// against a dense boolean symbolic factorization written here.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <initializer_list>
#include <numeric>
#include <ostream>
#include <random>
#include <utility>
#include <vector>

#include "boundary/vatel.h"
#include "guard.h"

namespace {

using vatel_test::Guarded;
using i32 = std::int32_t;
using IntVec = std::vector<i32>;
using Edge = std::pair<i32, i32>;

constexpr i32 kPoison = -4242;  // pre-filled into arrays that must stay unwritten

// Symmetric off-diagonal pattern, both triangles, in the adj_start /
// adj_index layout.  Each variable lists its neighbours in edge order.
struct Pattern {
    i32 neq = 0;
    IntVec start{1};
    IntVec index;
};

Pattern make_pattern(i32 neq, const std::vector<Edge>& edges) {
    std::vector<IntVec> lists(neq + 1);
    for (const auto& [a, b] : edges) {
        lists[a].push_back(b);
        lists[b].push_back(a);
    }
    Pattern g;
    g.neq = neq;
    for (i32 v = 1; v <= neq; ++v) {
        g.index.insert(g.index.end(), lists[v].begin(), lists[v].end());
        g.start.push_back(static_cast<i32>(g.index.size()) + 1);
    }
    if (g.index.empty()) g.index.push_back(0);  // keep a valid pointer
    return g;
}

IntVec inverse_of(const IntVec& perm) {
    IntVec inv(perm.size());
    for (std::size_t k = 0; k < perm.size(); ++k) inv[perm[k] - 1] = static_cast<i32>(k + 1);
    return inv;
}

IntVec iota_from_1(i32 n) {
    IntVec v(n);
    std::iota(v.begin(), v.end(), 1);
    return v;
}

// Guarded copy of v (filled element by element, which keeps GCC 12's
// -Wstringop-overflow quiet where the vector constructor of Guarded is not).
Guarded<i32> guarded(const IntVec& v) {
    Guarded<i32> g(v.size());
    std::copy(v.begin(), v.end(), g.data());
    return g;
}

void expect_intact(std::initializer_list<const Guarded<i32>*> arrays) {
    for (const Guarded<i32>* array : arrays) EXPECT_TRUE(array->intact());
}

// Dense boolean Cholesky of the permuted pattern: lower[i][j] for i >= j
// (0-based) tells whether L(i+1, j+1) is nonzero.
struct Symbolic {
    std::vector<std::vector<char>> lower;
    IntVec col_count, row_count, parent;
    long long nnz = 0;
};

Symbolic symbolic_factor(const Pattern& g, const IntVec& perm) {
    const i32 n = g.neq;
    const IntVec inv = inverse_of(perm);
    std::vector<std::vector<char>> m(n, std::vector<char>(n, 0));
    for (i32 v = 1; v <= n; ++v) {
        m[inv[v - 1] - 1][inv[v - 1] - 1] = 1;
        for (i32 e = g.start[v - 1]; e < g.start[v]; ++e) {
            m[inv[v - 1] - 1][inv[g.index[e - 1] - 1] - 1] = 1;
        }
    }
    for (i32 k = 0; k < n; ++k) {
        for (i32 i = k + 1; i < n; ++i) {
            if (!m[i][k]) continue;
            for (i32 j = k + 1; j < n; ++j) {
                if (m[j][k]) m[i][j] = m[j][i] = 1;
            }
        }
    }
    Symbolic s;
    s.lower = m;
    s.col_count.assign(n, 0);
    s.row_count.assign(n, 0);
    s.parent.assign(n, 0);
    for (i32 j = 0; j < n; ++j) {
        for (i32 i = j; i < n; ++i) {
            if (!m[i][j]) continue;
            ++s.col_count[j];
            ++s.row_count[i];
            ++s.nnz;
            if (i > j && s.parent[j] == 0) s.parent[j] = i + 1;
        }
    }
    return s;
}

// Everything sfinit_ returns, with the elimination tree left in int_work.
struct Analysis {
    i32 info = kPoison, fact_nnz = kPoison, sub_count = kPoison, super_count = kPoison;
    IntVec perm, inv_perm, col_count, col_super, super_first, elim_parent, work;
};

Analysis run_sfinit(const Pattern& g, const IntVec& perm_in, long long work_size) {
    const i32 n = g.neq;
    const auto len = [](long long k) { return static_cast<std::size_t>(std::max(k, 0LL)); };
    Guarded<i32> start = guarded(g.start), index = guarded(g.index);
    Guarded<i32> perm = guarded(perm_in), inv_perm = guarded(inverse_of(perm_in));
    Guarded<i32> col_count(len(n), kPoison), col_super(len(n), kPoison);
    Guarded<i32> super_first(len(n + 1LL), kPoison), work(len(work_size), kPoison);
    const i32 adj_len = static_cast<i32>(g.index.size());
    const i32 size = static_cast<i32>(work_size);
    Analysis a;
    sfinit_(&n, &adj_len, start.data(), index.data(), perm.data(), inv_perm.data(),
            col_count.data(), &a.fact_nnz, &a.sub_count, &a.super_count, col_super.data(),
            super_first.data(), &size, work.data(), &a.info);
    expect_intact({&start, &index, &perm, &inv_perm, &col_count, &col_super, &super_first, &work});
    EXPECT_EQ(start.values(), g.start);
    EXPECT_EQ(index.values(), g.index);
    a.perm = perm.values();
    a.inv_perm = inv_perm.values();
    a.col_count = col_count.values();
    a.col_super = col_super.values();
    a.super_first = super_first.values();
    a.work = work.values();
    a.elim_parent.assign(a.work.begin(), a.work.begin() + std::min(len(n), len(work_size)));
    return a;
}

// Row and column counts by fcnthn_ over a postordered tree, every array
// guarded; the work arrays indexed 0..neq get neq+1 entries and are passed
// at entry 0.
struct Counts {
    IntVec rows, cols;
    i32 fact_nnz = kPoison;
};

Counts run_fcnthn(const Pattern& g, const IntVec& perm, const IntVec& inv_perm,
                  const IntVec& parent) {
    const i32 n = g.neq, adj_len = static_cast<i32>(g.index.size());
    Guarded<i32> rows(n, kPoison), cols(n, kPoison), link(n), leaf(n), depth(n + 1),
        weight(n + 1), first_desc(n + 1), children(n + 1), prev_nbr(n);
    Counts c;
    fcnthn_(&n, &adj_len, g.start.data(), g.index.data(), perm.data(), inv_perm.data(),
            parent.data(), rows.data(), cols.data(), &c.fact_nnz, link.data(), leaf.data(),
            depth.data(), weight.data(), first_desc.data(), children.data(), prev_nbr.data());
    expect_intact({&rows, &cols, &link, &leaf, &depth, &weight, &first_desc, &children,
                   &prev_nbr});
    c.rows = rows.values();
    c.cols = cols.values();
    return c;
}

long long full_work(i32 neq) { return 7LL * neq + 3; }

// The six-variable example: pairs {1,2}, {1,6}, {2,6}, {3,4}, {3,6},
// {4,5}, {5,6}, ordered (5, 3, 2, 1, 4, 6) by the minimum-degree phase.
Pattern six_variable_pattern() {
    return make_pattern(6, {{1, 2}, {1, 6}, {2, 6}, {3, 4}, {3, 6}, {4, 5}, {5, 6}});
}
const IntVec kSixOrdering{5, 3, 2, 1, 4, 6};

TEST(Sfinit, SixVariableExample) {
    const Analysis a = run_sfinit(six_variable_pattern(), kSixOrdering, full_work(6));
    EXPECT_EQ(a.info, 0);
    EXPECT_EQ(a.perm, (IntVec{2, 1, 5, 3, 4, 6}));
    EXPECT_EQ(a.inv_perm, (IntVec{2, 1, 4, 5, 3, 6}));
    EXPECT_EQ(a.col_count, (IntVec{3, 2, 3, 3, 2, 1}));
    EXPECT_EQ(a.fact_nnz, 14);
    EXPECT_EQ(a.sub_count, 9);
    EXPECT_EQ(a.super_count, 3);
    EXPECT_EQ(IntVec(a.super_first.begin(), a.super_first.begin() + 4), (IntVec{1, 3, 4, 7}));
    EXPECT_EQ(a.col_super, (IntVec{1, 1, 2, 3, 3, 3}));
    EXPECT_EQ(a.elim_parent, (IntVec{2, 6, 5, 5, 6, 0}));
}

// The phases one by one through their own entries: the first postorder
// already gives the final ordering; the counts and row counts of L; the
// child reordering keeps it (columns 3 and 4 under 5 have equal counts).
TEST(SfinitSteps, SixVariableExampleStepByStep) {
    const Pattern g = six_variable_pattern();
    const i32 n = 6;
    Guarded<i32> perm = guarded(kSixOrdering), inv_perm = guarded(inverse_of(kSixOrdering));
    Guarded<i32> parent(n, kPoison), first(n, kPoison), next(n, kPoison), post(n, kPoison);
    etordr_(&n, g.start.data(), g.index.data(), perm.data(), inv_perm.data(), parent.data(),
            first.data(), next.data(), post.data());
    EXPECT_EQ(perm.values(), (IntVec{2, 1, 5, 3, 4, 6}));
    EXPECT_EQ(inv_perm.values(), (IntVec{2, 1, 4, 5, 3, 6}));
    EXPECT_EQ(parent.values(), (IntVec{2, 6, 5, 5, 6, 0}));

    const Counts counts = run_fcnthn(g, perm.values(), inv_perm.values(), parent.values());
    EXPECT_EQ(counts.cols, (IntVec{3, 2, 3, 3, 2, 1}));
    EXPECT_EQ(counts.rows, (IntVec{1, 2, 1, 1, 3, 6}));
    EXPECT_EQ(counts.fact_nnz, 14);

    Guarded<i32> cols = guarded(counts.cols);
    chordr_(&n, g.start.data(), g.index.data(), perm.data(), inv_perm.data(), cols.data(),
            parent.data(), first.data(), next.data(), post.data());
    EXPECT_EQ(perm.values(), (IntVec{2, 1, 5, 3, 4, 6}));
    EXPECT_EQ(inv_perm.values(), (IntVec{2, 1, 4, 5, 3, 6}));
    EXPECT_EQ(cols.values(), (IntVec{3, 2, 3, 3, 2, 1}));
    EXPECT_EQ(parent.values(), (IntVec{2, 6, 5, 5, 6, 0}));
    EXPECT_EQ(post.values(), iota_from_1(6));

    Guarded<i32> col_super(n, kPoison), super_first(n + 1, kPoison);
    i32 sub_count = kPoison, super_count = kPoison;
    fsup1_(&n, parent.data(), cols.data(), &sub_count, &super_count, col_super.data());
    fsup2_(&n, &super_count, parent.data(), col_super.data(), super_first.data());
    EXPECT_EQ(sub_count, 9);
    EXPECT_EQ(super_count, 3);
    EXPECT_EQ(col_super.values(), (IntVec{1, 1, 2, 3, 3, 3}));
    EXPECT_EQ(super_first.values(), (IntVec{1, 3, 4, 7, kPoison, kPoison, kPoison}));

    expect_intact({&perm, &inv_perm, &parent, &first, &next, &post, &cols, &col_super,
                   &super_first});
}

// Small patterns worked by hand: the first postorder, then the result.
struct HandCase {
    const char* name;
    i32 neq;
    std::vector<Edge> edges;
    IntVec ordering;          // from the minimum-degree phase
    IntVec after_first_post;  // perm after etordr_
    IntVec perm;              // final
    IntVec col_count;
    IntVec super_first;       // super_count+1 entries
    IntVec elim_parent;       // final tree
};

void PrintTo(const HandCase& c, std::ostream* os) { *os << c.name; }

const std::vector<HandCase>& hand_cases() {
    static const std::vector<HandCase> cases{
        // No edges: every node is a root; each postorder takes the roots
        // from neq downwards and reverses the numbering, twice.
        {"edgeless", 5, {}, {3, 1, 5, 2, 4}, {4, 2, 5, 1, 3}, {3, 1, 5, 2, 4},
         {1, 1, 1, 1, 1}, {1, 2, 3, 4, 5, 6}, {0, 0, 0, 0, 0}},
        // Star with centre 1, centre ordered last: five leaves under the
        // root, only the last leaf joins the root's supernode.
        {"star", 6, {{1, 2}, {1, 3}, {1, 4}, {1, 5}, {1, 6}}, {4, 2, 6, 3, 5, 1},
         {4, 2, 6, 3, 5, 1}, {4, 2, 6, 3, 5, 1}, {2, 2, 2, 2, 2, 1}, {1, 2, 3, 4, 5, 7},
         {6, 6, 6, 6, 6, 0}},
        // Paths {1,2} and {3,4,5}: the components trade places in each
        // postorder.
        {"two components", 5, {{1, 2}, {3, 4}, {4, 5}}, {5, 3, 2, 1, 4}, {5, 3, 4, 2, 1},
         {2, 1, 5, 3, 4}, {2, 1, 2, 2, 1}, {1, 3, 4, 6}, {2, 0, 5, 5, 0}},
        // A single variable.
        {"single", 1, {}, {1}, {1}, {1}, {1}, {1, 2}, {0}},
    };
    return cases;
}

class HandPatterns : public ::testing::TestWithParam<HandCase> {};

TEST_P(HandPatterns, FirstPostorder) {
    const HandCase& c = GetParam();
    const Pattern g = make_pattern(c.neq, c.edges);
    Guarded<i32> perm = guarded(c.ordering), inv_perm = guarded(inverse_of(c.ordering));
    Guarded<i32> parent(c.neq), first(c.neq), next(c.neq), post(c.neq);
    etordr_(&c.neq, g.start.data(), g.index.data(), perm.data(), inv_perm.data(), parent.data(),
            first.data(), next.data(), post.data());
    EXPECT_EQ(perm.values(), c.after_first_post);
    EXPECT_EQ(inv_perm.values(), inverse_of(c.after_first_post));
    expect_intact({&perm, &inv_perm, &parent, &first, &next, &post});
}

TEST_P(HandPatterns, Partition) {
    const HandCase& c = GetParam();
    const Analysis a = run_sfinit(make_pattern(c.neq, c.edges), c.ordering, full_work(c.neq));
    EXPECT_EQ(a.info, 0);
    EXPECT_EQ(a.perm, c.perm);
    EXPECT_EQ(a.inv_perm, inverse_of(c.perm));
    EXPECT_EQ(a.col_count, c.col_count);
    EXPECT_EQ(a.fact_nnz, std::accumulate(c.col_count.begin(), c.col_count.end(), 0));
    const i32 supers = static_cast<i32>(c.super_first.size()) - 1;
    EXPECT_EQ(a.super_count, supers);
    EXPECT_EQ(IntVec(a.super_first.begin(), a.super_first.begin() + supers + 1), c.super_first);
    i32 subs = 0;
    for (i32 s = 0; s < supers; ++s) {
        subs += c.col_count[c.super_first[s] - 1];
        for (i32 k = c.super_first[s]; k < c.super_first[s + 1]; ++k) {
            EXPECT_EQ(a.col_super[k - 1], s + 1);
        }
    }
    EXPECT_EQ(a.sub_count, subs);
    EXPECT_EQ(a.elim_parent, c.elim_parent);
}

INSTANTIATE_TEST_SUITE_P(Sfinit, HandPatterns, ::testing::ValuesIn(hand_cases()),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             std::replace(name.begin(), name.end(), ' ', '_');
                             return name;
                         });

TEST(Sfinit, WorkSpaceOneShortWritesOnlyTheStatus) {
    const Analysis a = run_sfinit(six_variable_pattern(), kSixOrdering, full_work(6) - 1);
    EXPECT_EQ(a.info, -1);
    EXPECT_EQ(a.perm, kSixOrdering);
    EXPECT_EQ(a.inv_perm, inverse_of(kSixOrdering));
    EXPECT_EQ(a.col_count, IntVec(6, kPoison));
    EXPECT_EQ(a.col_super, IntVec(6, kPoison));
    EXPECT_EQ(a.super_first, IntVec(7, kPoison));
    EXPECT_EQ(a.work, IntVec(full_work(6) - 1, kPoison));
    EXPECT_EQ(a.fact_nnz, kPoison);
    EXPECT_EQ(a.sub_count, kPoison);
    EXPECT_EQ(a.super_count, kPoison);
}

TEST(Sfinit, EmptyProblemReturnsAtOnce) {
    for (const i32 neq : {0, -3}) {
        Pattern g;
        g.neq = neq;
        g.index.push_back(0);
        const Analysis a = run_sfinit(g, {}, 0);
        EXPECT_EQ(a.info, 0);
        EXPECT_EQ(a.fact_nnz, kPoison);
        EXPECT_EQ(a.sub_count, kPoison);
        EXPECT_EQ(a.super_count, kPoison);
    }
}

// Child chains of the tree 4 <- {1, 2, 3} with roots 5 and 4.  The nodes
// are met from 3 down to 1; a child goes to the end of the chain only when
// its count is below that of the current last child.
struct ChildOrderCase {
    IntVec counts;
    IntVec first_child, next_sibling, last_child;
};

TEST(TreeForms, ChildOrderByCount) {
    const i32 n = 5;
    const IntVec parent{4, 4, 4, 0, 0};
    const std::vector<ChildOrderCase> cases{
        // Met as counts 3, 5, 4: chained 4, 5, 3 by count.
        {{4, 5, 3, 1, 1}, {0, 0, 0, 1, 0}, {2, 3, 0, 0, 4}, {0, 0, 0, 3, 0}},
        // Met as 3, 2, 4: the 2 goes behind the 3, the 4 to the front.
        {{4, 2, 3, 1, 1}, {0, 0, 0, 1, 0}, {3, 0, 2, 0, 4}, {0, 0, 0, 2, 0}},
        // Met as 3, 2, 1: each one goes to the end.
        {{1, 2, 3, 1, 1}, {0, 0, 0, 3, 0}, {0, 1, 2, 0, 4}, {0, 0, 0, 1, 0}},
    };
    for (const ChildOrderCase& c : cases) {
        Guarded<i32> first(n, kPoison), next(n, kPoison), last(n, kPoison);
        btree2_(&n, parent.data(), c.counts.data(), first.data(), next.data(), last.data());
        EXPECT_EQ(first.values(), c.first_child);
        EXPECT_EQ(next.values(), c.next_sibling);
        EXPECT_EQ(last.values(), c.last_child);
        expect_intact({&first, &next, &last});
    }

    // By number, every parent's children run in increasing order.
    Guarded<i32> first(n, kPoison), next(n, kPoison);
    betree_(&n, parent.data(), first.data(), next.data());
    EXPECT_EQ(first.values(), (IntVec{0, 0, 0, 1, 0}));
    EXPECT_EQ(next.values(), (IntVec{2, 3, 0, 0, 4}));
    expect_intact({&first, &next});
}

// Postorder from root 5 of the chains 5 -> 4 (roots) and 3 -> 2 -> 1
// (children of 4): numbers 5 -> 1, 3 -> 2, 2 -> 3, 1 -> 4, 4 -> 5, applied
// to the parents and the counts.
TEST(TreeForms, PostorderRelabelsParentsAndCounts) {
    const i32 n = 5;
    Guarded<i32> parent{4, 4, 4, 0, 0}, counts{4, 5, 3, 1, 2};
    Guarded<i32> first{0, 0, 0, 3, 0}, next{0, 1, 2, 0, 4};
    Guarded<i32> post(n, kPoison), stack(n, kPoison);
    epost2_(&n, first.data(), next.data(), post.data(), parent.data(), counts.data(),
            stack.data());
    EXPECT_EQ(post.values(), (IntVec{4, 3, 2, 5, 1}));
    EXPECT_EQ(parent.values(), (IntVec{0, 5, 5, 5, 0}));
    EXPECT_EQ(counts.values(), (IntVec{2, 3, 5, 4, 1}));
    expect_intact({&parent, &counts, &first, &next, &post, &stack});

    // The chain 1 <- 2 <- 3 and roots 5 -> 4 -> 3: numbers 5 -> 1, 4 -> 2,
    // then 1, 2, 3 -> 3, 4, 5.
    Guarded<i32> chain_parent{2, 3, 0, 0, 0}, chain_first{0, 1, 2, 0, 0},
        chain_next{0, 0, 0, 3, 4};
    etpost_(&n, chain_first.data(), chain_next.data(), post.data(), chain_parent.data(),
            stack.data());
    EXPECT_EQ(post.values(), (IntVec{3, 4, 5, 2, 1}));
    EXPECT_EQ(chain_parent.values(), (IntVec{0, 0, 4, 5, 0}));
    expect_intact({&post, &chain_parent, &chain_first, &chain_next});
}

TEST(TreeForms, ComposeInversePermutations) {
    const i32 n = 4;
    Guarded<i32> inv_perm{2, 4, 1, 3}, perm(n, kPoison);
    const IntVec second{3, 1, 4, 2};
    invinv_(&n, inv_perm.data(), second.data(), perm.data());
    EXPECT_EQ(inv_perm.values(), (IntVec{1, 2, 3, 4}));
    EXPECT_EQ(perm.values(), (IntVec{1, 2, 3, 4}));
    Guarded<i32> inv2{2, 4, 1, 3};
    const IntVec shift{2, 3, 4, 1};
    invinv_(&n, inv2.data(), shift.data(), perm.data());
    EXPECT_EQ(inv2.values(), (IntVec{3, 1, 2, 4}));
    EXPECT_EQ(perm.values(), (IntVec{2, 3, 1, 4}));
    expect_intact({&inv_perm, &inv2, &perm});
}

// Random symmetric pattern: some duplicated entries, lists in random order.
Pattern random_pattern(std::mt19937& gen, i32 n, double density) {
    std::bernoulli_distribution keep(density), twice(0.1);
    std::vector<Edge> edges;
    for (i32 i = 1; i <= n; ++i) {
        for (i32 j = i + 1; j <= n; ++j) {
            if (!keep(gen)) continue;
            edges.emplace_back(i, j);
            if (twice(gen)) edges.emplace_back(j, i);
        }
    }
    std::shuffle(edges.begin(), edges.end(), gen);
    return make_pattern(n, edges);
}

IntVec random_permutation(std::mt19937& gen, i32 n) {
    IntVec p = iota_from_1(n);
    std::shuffle(p.begin(), p.end(), gen);
    return p;
}

// Subtree of every node is an interval ending at the node: the parent
// vector is a postorder.
void expect_postordered(const IntVec& parent) {
    const i32 n = static_cast<i32>(parent.size());
    IntVec lowest = iota_from_1(n);
    for (i32 k = 1; k <= n; ++k) {
        const i32 p = parent[k - 1];
        if (p == 0) continue;
        ASSERT_GT(p, k);
        lowest[p - 1] = std::min(lowest[p - 1], lowest[k - 1]);
    }
    IntVec size(n, 1);
    for (i32 k = 1; k <= n; ++k) {
        if (parent[k - 1] != 0) size[parent[k - 1] - 1] += size[k - 1];
    }
    for (i32 k = 1; k <= n; ++k) EXPECT_EQ(k - lowest[k - 1] + 1, size[k - 1]) << "node " << k;
}

TEST(SfinitRandom, MatchesDenseSymbolicFactorization) {
    std::mt19937 gen(20240611);
    std::uniform_int_distribution<i32> order(1, 40);
    const double densities[] = {0.0, 0.03, 0.08, 0.2, 0.5};
    for (int trial = 0; trial < 300; ++trial) {
        SCOPED_TRACE(trial);
        const i32 n = order(gen);
        const Pattern g = random_pattern(gen, n, densities[trial % 5]);
        const IntVec ordering = random_permutation(gen, n);
        const Analysis a = run_sfinit(g, ordering, full_work(n));
        ASSERT_EQ(a.info, 0);
        ASSERT_EQ(inverse_of(a.perm), a.inv_perm);

        // Counts, tree and fill against the dense factorization in the
        // final ordering; the renumbering keeps the fill of the input one.
        const Symbolic s = symbolic_factor(g, a.perm);
        EXPECT_EQ(a.col_count, s.col_count);
        EXPECT_EQ(a.fact_nnz, s.nnz);
        EXPECT_EQ(symbolic_factor(g, ordering).nnz, s.nnz);
        EXPECT_EQ(a.elim_parent, s.parent);
        expect_postordered(a.elim_parent);

        // The child numbered just before a node has a smallest count.
        for (i32 p = 2; p <= n; ++p) {
            if (s.parent[p - 2] != p) continue;
            for (i32 c = 1; c < p - 1; ++c) {
                if (s.parent[c - 1] == p) {
                    EXPECT_LE(s.col_count[p - 2], s.col_count[c - 1]);
                }
            }
        }

        // Columns k-1 and k share a supernode exactly when column k-1 has
        // the structure of column k plus its own diagonal.
        ASSERT_EQ(a.col_super[0], 1);
        i32 subs = s.col_count[0];
        for (i32 k = 2; k <= n; ++k) {
            bool same = true;  // row k included: L(k, k-1) must be nonzero
            for (i32 i = k; i <= n; ++i) {
                same = same && s.lower[i - 1][k - 2] == s.lower[i - 1][k - 1];
            }
            EXPECT_EQ(a.col_super[k - 1], a.col_super[k - 2] + (same ? 0 : 1)) << "column " << k;
            if (!same) subs += s.col_count[k - 1];
        }
        EXPECT_EQ(a.super_count, a.col_super[n - 1]);
        EXPECT_EQ(a.sub_count, subs);
        ASSERT_EQ(a.super_first[0], 1);
        for (i32 s_idx = 1; s_idx <= a.super_count; ++s_idx) {
            const i32 f = a.super_first[s_idx - 1];
            const i32 end = a.super_first[s_idx];
            ASSERT_LT(f, end);
            for (i32 k = f; k < end; ++k) EXPECT_EQ(a.col_super[k - 1], s_idx);
        }
        EXPECT_EQ(a.super_first[a.super_count], n + 1);
    }
}

// Row counts of fcnthn_ against the dense factorization, on postordered
// trees taken from etordr_.
TEST(SfinitRandom, RowCountsMatchDenseSymbolicFactorization) {
    std::mt19937 gen(77);
    std::uniform_int_distribution<i32> order(1, 30);
    for (int trial = 0; trial < 200; ++trial) {
        SCOPED_TRACE(trial);
        const i32 n = order(gen);
        const Pattern g = random_pattern(gen, n, trial % 2 == 0 ? 0.1 : 0.3);
        IntVec perm = random_permutation(gen, n), inv_perm = inverse_of(perm);
        IntVec parent(n), first(n), next(n), post(n);
        etordr_(&n, g.start.data(), g.index.data(), perm.data(), inv_perm.data(), parent.data(),
                first.data(), next.data(), post.data());
        const Symbolic s = symbolic_factor(g, perm);
        ASSERT_EQ(parent, s.parent);
        const Counts counts = run_fcnthn(g, perm, inv_perm, parent);
        EXPECT_EQ(counts.rows, s.row_count);
        EXPECT_EQ(counts.cols, s.col_count);
        EXPECT_EQ(counts.fact_nnz, s.nnz);
    }
}

// ---------------------------------------------------------------------------
// Totals past the int32 range

// A star with the hub as variable 1, kept first by the identity ordering:
// eliminating the hub joins all leaves, so every column is full below its
// diagonal and the factor holds order (order + 1) / 2 entries.  Order
// 65,535 gives 2,147,450,880, inside the int32 range; order 65,536 gives
// 2,147,516,416, just past 2^31 - 1 (a 32-bit sum wraps to -2,147,450,880).
Pattern star_with_hub_first(i32 order) {
    std::vector<Edge> edges;
    for (i32 leaf = 2; leaf <= order; ++leaf) edges.push_back({1, leaf});
    return make_pattern(order, edges);
}

long long sum_of(const IntVec& v) {
    long long total = 0;
    for (i32 x : v) total += x;
    return total;
}

TEST(SfinitLimits, FactorJustPastTheInt32RangeIsReported) {
    const struct {
        i32 order;
        i32 info, fact_nnz;
    } cases[] = {
        {65535, 0, 2147450880},
        {65536, -2, INT32_MAX},  // saturated: the true total does not fit
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.order);
        const Pattern g = star_with_hub_first(c.order);
        const Analysis a = run_sfinit(g, iota_from_1(c.order), full_work(c.order));
        EXPECT_EQ(a.info, c.info);
        EXPECT_EQ(a.fact_nnz, c.fact_nnz);
        // The analysis is complete all the same: the counts are exact, and
        // the whole factor is one supernode.
        EXPECT_EQ(sum_of(a.col_count), static_cast<long long>(c.order) * (c.order + 1) / 2);
        EXPECT_EQ(a.col_count.front(), c.order);
        EXPECT_EQ(a.col_count.back(), 1);
        EXPECT_EQ(a.perm, iota_from_1(c.order));
        EXPECT_EQ(a.super_count, 1);
        EXPECT_EQ(a.sub_count, c.order);
        EXPECT_EQ(a.super_first[1], c.order + 1);

        // fcnthn_ alone, over the same tree (a path: parent(k) = k+1).
        IntVec parent(c.order);
        for (i32 k = 1; k < c.order; ++k) parent[k - 1] = k + 1;
        parent.back() = 0;
        const IntVec perm = iota_from_1(c.order);
        const Counts counts = run_fcnthn(g, perm, perm, parent);
        EXPECT_EQ(counts.fact_nnz, c.fact_nnz);
        EXPECT_EQ(counts.cols, a.col_count);
    }
}

// fsup1_ on counts whose subscript total passes the int32 range: two
// roots, so two supernodes of 1.5e9 subscripts each.  (Counts above neq lie
// outside the contract; they exercise the sum alone.)
TEST(SfinitLimits, SubscriptTotalSaturates) {
    const i32 neq = 2;
    const Guarded<i32> parent = guarded({0, 0}), counts = guarded({1500000000, 1500000000});
    Guarded<i32> col_super(2, kPoison);
    i32 sub_count = kPoison, super_count = kPoison;
    fsup1_(&neq, parent.data(), counts.data(), &sub_count, &super_count, col_super.data());
    EXPECT_EQ(super_count, 2);
    EXPECT_EQ(sub_count, INT32_MAX);
    EXPECT_EQ(col_super.values(), (IntVec{1, 2}));
    EXPECT_TRUE(col_super.intact());
}

}  // namespace
