// The ordering with word-parallel boundary sets (order_minimum_degree and
// multiple_minimum_degree lent room through OrderingScratch) against the
// plain transcription of the rules (mmd_reference.h): the same
// permutations, sizes and subscript estimate on every pattern, whatever
// the room (none, a few slots that must be handed back and reused, every
// element, with or without every variable's list as a set) and whichever
// elements get sets.  Every array is guarded, the
// room too, so a set written past its slots is caught.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "cholesky/ordering.h"
#include "guard.h"
#include "mmd_reference.h"
#include "ordering_patterns.h"

namespace {

using namespace vatel_test;
using vatel::cholesky::OrderingScratch;

constexpr i32 kPoison = 4242;

struct Result {
    IntVec perm;
    IntVec inv_perm;
    IntVec var_size;
    i32 sub_estimate = 0;
};

Result run_reference(const Pattern& p, i32 degree_delta) {
    IntVec index = p.index, deg_head(p.neq), elim_link(p.neq), mark(p.neq);
    Result out;
    out.perm.assign(p.neq, 0);
    out.inv_perm.assign(p.neq, 0);
    out.var_size.assign(p.neq, 0);
    mmd_reference::genmmd(p.neq, p.start.data(), index.data(), out.inv_perm.data(),
                          out.perm.data(), degree_delta, deg_head.data(), out.var_size.data(),
                          elim_link.data(), mark.data(),
                          std::numeric_limits<i32>::max() - p.neq, out.sub_estimate);
    return out;
}

// The room lent: `doubles` guarded entries; min_weight as OrderingScratch.
Result run_with_room(const Pattern& p, i32 degree_delta, std::int64_t doubles,
                     i32 min_weight) {
    Guarded<i32> start(p.start), index(p.index), inv_perm(p.neq, kPoison),
        perm(p.neq, kPoison), work(4 * static_cast<std::size_t>(p.neq), kPoison);
    Guarded<double> room(static_cast<std::size_t>(doubles), 0.5);
    OrderingScratch scratch;
    scratch.storage = doubles > 0 ? room.data() : nullptr;
    scratch.doubles = doubles;
    scratch.min_set_weight = min_weight;
    Result out;
    out.sub_estimate = kPoison;
    const vatel::OneBased<i32> w(work.data());
    const vatel::cholesky::QuotientGraph graph(start.data(), index.data(), w.at(1),
                                               inv_perm.data(), perm.data(), w.at(p.neq + 1),
                                               w.at(2 * p.neq + 1), w.at(3 * p.neq + 1));
    vatel::cholesky::multiple_minimum_degree(p.neq, graph, degree_delta,
                                             std::numeric_limits<i32>::max() - p.neq,
                                             out.sub_estimate, scratch);
    EXPECT_TRUE(start.intact() && index.intact() && inv_perm.intact() && perm.intact() &&
                work.intact() && room.intact());
    out.perm = perm.values();
    out.inv_perm = inv_perm.values();
    const IntVec v = work.values();
    out.var_size.assign(v.begin() + p.neq, v.begin() + 2 * p.neq);
    return out;
}

void expect_as_reference(const Result& got, const Result& want) {
    EXPECT_EQ(got.perm, want.perm);
    EXPECT_EQ(got.inv_perm, want.inv_perm);
    EXPECT_EQ(got.sub_estimate, want.sub_estimate);
    EXPECT_EQ(got.var_size, want.var_size);
}

// Room for the fixed part of the sets and `slots` element sets.
std::int64_t room_for_slots(i32 neq, std::int64_t slots) {
    const std::int64_t words = neq / 64 + 1;
    return 4 * words + neq + 1 + slots * words;
}

// Room for the fixed part, every variable's list as a set and `slots`
// element sets.
std::int64_t room_with_lists(i32 neq, std::int64_t slots) {
    const std::int64_t words = neq / 64 + 1;
    return room_for_slots(neq, slots) + words + 2 * (neq + 1) + std::int64_t{neq} * words;
}

struct Room {
    const char* name;
    std::int64_t doubles;
    i32 min_weight;
};

std::vector<Room> rooms(i32 neq) {
    return {
        {"variable lists, every element, any weight", vatel::cholesky::boundary_set_room(neq), 1},
        {"variable lists, every element, default weight", vatel::cholesky::boundary_set_room(neq),
         0},
        {"variable lists, two slots, reused", room_with_lists(neq, 2), 1},
        {"variable lists, one slot", room_with_lists(neq, 1), 2},
        {"one short of the variable lists", room_with_lists(neq, 1) - 1, 1},
        {"two slots, reused", room_for_slots(neq, 2), 1},
        {"one slot", room_for_slots(neq, 1), 2},
        {"too small for one slot", room_for_slots(neq, 1) - 1, 1},
    };
}

TEST(OrderingSets, EveryRoomGivesTheReferenceOrderingOnEveryPattern) {
    for (unsigned seed = 1; seed <= 3000; ++seed) {
        const Pattern p = differential_pattern(seed);
        for (i32 delta : {-1, 0, 2}) {
            const Result want = run_reference(p, delta);
            for (const Room& room : rooms(p.neq)) {
                SCOPED_TRACE("pattern " + std::to_string(seed) + " (neq " +
                             std::to_string(p.neq) + "), degree_delta " + std::to_string(delta) +
                             ", " + room.name);
                expect_as_reference(run_with_room(p, delta, room.doubles, room.min_weight), want);
                if (::testing::Test::HasFailure()) return;
            }
        }
    }
}

// Dense blocks, where nearly every element is heavy: the spline normal
// matrix shape (two banded blocks joined almost completely, plus an
// intercept) and nearly complete graphs.
Pattern two_blocks(i32 block, double missing, unsigned seed) {
    std::mt19937 rng(seed);
    std::bernoulli_distribution drop(missing);
    Edges edges;
    const i32 n = 1 + 2 * block;
    for (i32 v = 2; v <= n; ++v) edges.push_back({1, v});
    for (i32 b = 0; b < 2; ++b)
        for (i32 i = 0; i < block; ++i)
            for (i32 j = i + 1; j <= std::min(block - 1, i + 3); ++j)
                edges.push_back({2 + b * block + i, 2 + b * block + j});
    for (i32 i = 0; i < block; ++i)
        for (i32 j = 0; j < block; ++j)
            if (!drop(rng)) edges.push_back({2 + i, 2 + block + j});
    return shuffled_pattern(n, edges, rng);
}

TEST(OrderingSets, DenseBlocksAsTheReference) {
    for (unsigned seed = 1; seed <= 12; ++seed) {
        const i32 block = 20 + 30 * static_cast<i32>(seed % 4);
        const double missing = 0.1 * (seed % 6);
        Pattern p = two_blocks(block, missing, seed);
        if (seed % 3 == 0) {
            std::mt19937 rng(seed);
            Edges dense;
            add_nearly_dense(dense, rng, 1, 150, missing);
            p = shuffled_pattern(150, dense, rng);
        }
        const Result want = run_reference(p, 0);
        for (const Room& room : rooms(p.neq)) {
            SCOPED_TRACE("seed " + std::to_string(seed) + ", " + room.name);
            expect_as_reference(run_with_room(p, 0, room.doubles, room.min_weight), want);
        }
    }
}

// The exported entry lends no room; the internal one with room agrees with
// it, and the room's contents before the call change nothing.
TEST(OrderingSets, RoomContentsDoNotMatter) {
    const Pattern p = two_blocks(60, 0.05, 3);
    const Result want = run_reference(p, 0);
    for (double fill : {0.0, -1.0, 1e300, std::numeric_limits<double>::quiet_NaN()}) {
        std::vector<double> room(static_cast<std::size_t>(vatel::cholesky::boundary_set_room(p.neq)),
                                 fill);
        IntVec index = p.index, inv_perm(p.neq), perm(p.neq), work(4 * p.neq);
        i32 estimate = 0;
        OrderingScratch scratch;
        scratch.storage = room.data();
        scratch.doubles = static_cast<std::int64_t>(room.size());
        scratch.min_set_weight = 1;
        EXPECT_EQ(vatel::cholesky::order_minimum_degree(p.neq, p.start.data(), index.data(),
                                                        inv_perm.data(), perm.data(), 4 * p.neq,
                                                        work.data(), estimate, scratch),
                  0);
        EXPECT_EQ(perm, want.perm);
        EXPECT_EQ(inv_perm, want.inv_perm);
        EXPECT_EQ(estimate, want.sub_estimate);
    }
}

TEST(OrderingSets, RoomForPatternsTooWideIsNone) {
    EXPECT_EQ(vatel::cholesky::boundary_set_room(0), 0);
    EXPECT_EQ(vatel::cholesky::boundary_set_room(-3), 0);
    EXPECT_EQ(vatel::cholesky::boundary_set_room(1), room_with_lists(1, 1));
    EXPECT_EQ(vatel::cholesky::boundary_set_room(2000), room_with_lists(2000, 2000));
    EXPECT_EQ(vatel::cholesky::boundary_set_room(100000), std::int64_t{1} << 22);
    EXPECT_EQ(vatel::cholesky::boundary_set_room(200000), 0);
}

}  // namespace
