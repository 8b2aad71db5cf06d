// The ordering with word-parallel boundary sets (order_minimum_degree and
// multiple_minimum_degree lent room through OrderingScratch) against the
// plain transcription of the rules (mmd_reference.h): the same
// permutations, sizes and subscript estimate on every pattern, whatever
// the room (none, a few slots that must be handed back and reused, every
// element, with or without every variable's list as a set) and whichever
// elements get sets.  Every array is guarded, the
// room too, so a set written past its slots is caught.  The runs lent too
// little room that find it inside the pattern (sorted nearly dense lists)
// are checked the same way, with arenas of every size down to none, so
// that a block written past the arena's end leaves the guarded adj_index.
// Every run is repeated with each copy of the code the processor can run
// (portable, AVX2, AVX-512: they count the sets' unions and popcounts
// each in their own way), and the vector copies are compared with the
// portable one on sets of every width around their registers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "boundary/vatel.h"
#include "cholesky/ordering.h"
#include "guard.h"
#include "mmd_reference.h"
#include "ordering_patterns.h"

namespace {

using namespace vatel_test;
using vatel::cholesky::OrderingScratch;
using vatel::platform::VectorIsa;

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

// The copies of the ordering this processor can run, portable first.
std::vector<VectorIsa> isas() {
    std::vector<VectorIsa> out{VectorIsa::portable};
    if (!vatel::platform::has_popcount_instruction()) return out;
    for (VectorIsa isa : {VectorIsa::avx2, VectorIsa::avx512}) {
        if (vatel::platform::kernel_isa() >= isa) out.push_back(isa);
    }
    return out;
}

std::string isa_name(VectorIsa isa) {
    return isa == VectorIsa::avx512 ? "AVX-512" : isa == VectorIsa::avx2 ? "AVX2" : "portable";
}

// The room lent: `doubles` guarded entries; min_weight, arena_cap,
// use_pattern_room and the copy of the code (widest_isa) as OrderingScratch.
Result run_with_room(const Pattern& p, i32 degree_delta, std::int64_t doubles, i32 min_weight,
                     std::int64_t arena_cap = 0, bool use_pattern_room = true,
                     VectorIsa isa = VectorIsa::portable) {
    Guarded<i32> start(p.start), index(p.index), inv_perm(p.neq, kPoison),
        perm(p.neq, kPoison), work(4 * static_cast<std::size_t>(p.neq), kPoison);
    Guarded<double> room(static_cast<std::size_t>(doubles), 0.5);
    OrderingScratch scratch;
    scratch.storage = doubles > 0 ? room.data() : nullptr;
    scratch.doubles = doubles;
    scratch.min_set_weight = min_weight;
    scratch.arena_cap = arena_cap;
    scratch.use_pattern_room = use_pattern_room;
    scratch.widest_isa = isa;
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

// Room for the fixed part, every variable's list as a set (with a summary
// of its words and one of its element words) and `slots` element sets.
std::int64_t room_with_lists(i32 neq, std::int64_t slots) {
    const std::int64_t words = neq / 64 + 1;
    const std::int64_t summary = words / 64 + 1;
    return room_for_slots(neq, slots) + words + summary + 2 * (neq + 1) +
           std::int64_t{neq} * (words + 2 * summary);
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
                // The vector copies on every fourth pattern.
                for (VectorIsa isa : seed % 4 == 0 ? isas() : std::vector{VectorIsa::portable}) {
                    SCOPED_TRACE("pattern " + std::to_string(seed) + " (neq " +
                                 std::to_string(p.neq) + "), degree_delta " +
                                 std::to_string(delta) + ", " + room.name + ", " + isa_name(isa));
                    expect_as_reference(
                        run_with_room(p, delta, room.doubles, room.min_weight, 0, true, isa), want);
                    if (::testing::Test::HasFailure()) return;
                }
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
            for (VectorIsa isa : isas()) {
                SCOPED_TRACE("seed " + std::to_string(seed) + ", " + room.name + ", " +
                             isa_name(isa));
                expect_as_reference(
                    run_with_room(p, 0, room.doubles, room.min_weight, 0, true, isa), want);
            }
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

// ---------------------------------------------------------------------------
// Room inside the pattern: a run lent too little room for the variable
// lists as sets takes it from adj_index when every list is sorted and the
// pattern is dense enough, keeps the element boundaries in an arena there,
// and, when the arena runs out, puts the pattern back and starts again
// without sets.

// The same pattern with every neighbour list in increasing order.
Pattern sorted_lists(Pattern p) {
    for (i32 v = 1; v <= p.neq; ++v) {
        std::sort(p.index.begin() + (p.start[v - 1] - 1), p.index.begin() + (p.start[v] - 1));
    }
    return p;
}

bool qualifies(const Pattern& p) {
    return vatel::cholesky::pattern_room_qualifies(p.neq, p.start.data(), p.index.data());
}

// Sorted nearly dense patterns of both shapes, all of which qualify.
std::vector<std::pair<std::string, Pattern>> dense_sorted_patterns() {
    std::vector<std::pair<std::string, Pattern>> out;
    for (unsigned seed = 1; seed <= 6; ++seed) {
        const i32 block = 45 + 25 * static_cast<i32>(seed % 3);
        const double missing = 0.1 * (seed % 3);
        out.push_back({"two blocks of " + std::to_string(block) + ", missing " +
                           std::to_string(missing),
                       sorted_lists(two_blocks(block, missing, seed))});
        std::mt19937 rng(seed);
        Edges dense;
        const i32 n = 60 + 30 * static_cast<i32>(seed % 3);
        add_nearly_dense(dense, rng, 1, n, missing);
        out.push_back({"nearly dense " + std::to_string(n) + ", missing " +
                           std::to_string(missing),
                       sorted_lists(shuffled_pattern(n, dense, rng))});
    }
    return out;
}

// Which patterns qualify: sorted lists only, and dense enough that each
// variable's input set fits before the next region (so a sparse start
// disqualifies what a sparse end does not).
TEST(OrderingPatternRoom, SortedDensePatternsQualify) {
    std::mt19937 rng(5);
    Edges dense;
    add_nearly_dense(dense, rng, 1, 100, 0.1);
    const Pattern sorted = sorted_lists(shuffled_pattern(100, dense, rng));
    Pattern repeated = sorted;  // the first list's last entry twice
    repeated.index[sorted.start[1] - 2] = repeated.index[sorted.start[1] - 3];
    Pattern self = sorted;  // variable 1 on its own list
    self.index[0] = 1;
    Pattern beyond = sorted;  // an entry past neq
    beyond.index[sorted.start[1] - 2] = 101;
    // Entry k of list 50 made `value` (past neq, 0, its own variable).
    const auto entry = [&](i32 k, i32 value) {
        Pattern p = sorted;
        p.index[p.start[49] - 1 + k] = value;
        return p;
    };
    // One list out of order, after sorted ones: the lists before it are
    // packed as sets already and must be put back.
    const auto reversed = [&](i32 v) {
        Pattern p = sorted;
        std::reverse(p.index.begin() + (p.start[v - 1] - 1), p.index.begin() + (p.start[v] - 1));
        return p;
    };
    // Entries k and k+1 of list 50 swapped: the packing meets the break at
    // every place in and between its blocks of entries.
    const auto swapped = [&](i32 k) {
        Pattern p = sorted;
        std::swap(p.index[p.start[49] - 1 + k], p.index[p.start[49] + k]);
        return p;
    };
    const i32 length_50 = sorted.start[50] - sorted.start[49];
    Edges path_first, path_last;
    for (i32 v = 1; v < 5; ++v) path_first.push_back({v, v + 1});
    path_first.push_back({5, 6});
    add_nearly_dense(path_first, rng, 6, 100, 0.1);
    add_nearly_dense(path_last, rng, 1, 100, 0.1);
    path_last.push_back({100, 101});
    for (i32 v = 101; v < 105; ++v) path_last.push_back({v, v + 1});
    // Every list exactly as long as its set: the sets fill the pattern,
    // with nothing left behind them.
    Edges cycle;
    for (i32 v = 1; v < 40; ++v) cycle.push_back({v, v + 1});
    cycle.push_back({1, 40});
    // The complete graph on 65 variables: lists of 64 entries, four whole
    // blocks of sixteen, so that an entry can break the rules in the first
    // or last place of a block with the order still rising.
    Edges all_pairs;
    for (i32 a = 1; a <= 65; ++a)
        for (i32 b = a + 1; b <= 65; ++b) all_pairs.push_back({a, b});
    const Pattern complete = from_pairs(65, all_pairs);
    const auto complete_with = [&](i32 v, i32 k, i32 value) {
        Pattern p = complete;
        p.index[p.start[v - 1] - 1 + k] = value;
        return p;
    };
    struct Case {
        const char* name;
        Pattern pattern;
        bool qualifies;
        bool valid;  // a pattern the ordering is defined on
    };
    const std::vector<Case> cases = {
        {"sorted, nearly dense", sorted, true, true},
        {"the same, lists in random order", shuffled_pattern(100, dense, rng), false, true},
        {"a repeated entry", repeated, false, false},
        {"a variable on its own list", self, false, false},
        {"an entry beyond neq", beyond, false, false},
        {"the 50th list reversed", reversed(50), false, true},
        {"the last list reversed", reversed(100), false, true},
        {"list 50, entry 16 past neq", entry(15, 101), false, false},
        {"list 50, entry 17 past neq", entry(16, 101), false, false},
        {"list 50, entry 15 zero", entry(14, 0), false, false},
        {"list 50, its last entry its own variable",
         entry(sorted.start[50] - sorted.start[49] - 1, 50), false, false},
        {"complete, 65 variables", complete, true, true},
        {"complete, the last list ending past neq", complete_with(65, 63, 66), false, false},
        {"complete, list 17 with itself 16th", complete_with(17, 15, 17), false, false},
        {"complete, list 18 with itself 17th", complete_with(18, 16, 18), false, false},
        {"list 50, entries 1 and 2 swapped", swapped(0), false, true},
        {"list 50, entries 15 and 16 swapped", swapped(14), false, true},
        {"list 50, entries 16 and 17 swapped", swapped(15), false, true},
        {"list 50, entries 17 and 18 swapped", swapped(16), false, true},
        {"list 50, entries 32 and 33 swapped", swapped(31), false, true},
        {"list 50, its last two entries swapped", swapped(length_50 - 2), false, true},
        {"a path of five before a dense block", from_pairs(105, path_first), false, true},
        {"a path of five after a dense block", from_pairs(105, path_last), true, true},
        {"3D grid", grid(10, 10, 10), false, true},
        {"a cycle of 40, sets filling the pattern", from_pairs(40, cycle), false, true},
        {"no edges", from_pairs(50, {}), false, true},
        {"one variable", from_pairs(1, {}), false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(qualifies(c.pattern), c.qualifies);
        // Every copy packs exactly the qualifying ones, and gives back the
        // pattern as it came.
        for (VectorIsa isa : isas()) {
            SCOPED_TRACE(isa_name(isa));
            Guarded<i32> index(c.pattern.index);
            EXPECT_EQ(vatel::cholesky::pattern_room_packs(c.pattern.neq, c.pattern.start.data(),
                                                          index.data(), isa),
                      c.qualifies);
            EXPECT_TRUE(index.intact());
            EXPECT_EQ(index.values(), c.pattern.index);
        }
    }
    EXPECT_FALSE(vatel::cholesky::pattern_room_qualifies(0, sorted.start.data(),
                                                         sorted.index.data()));
    for (const Case& c : cases) {
        if (!c.valid) continue;
        const Result want = run_reference(c.pattern, 0);
        for (VectorIsa isa : isas()) {
            SCOPED_TRACE(std::string(c.name) + ", ordered, " + isa_name(isa));
            expect_as_reference(run_with_room(c.pattern, 0, 0, 0, 0, true, isa), want);
        }
    }
}

// Patterns from sparse to complete, on both sides of where they start to
// qualify: the same orderings on each, with or without the pattern's room.
TEST(OrderingPatternRoom, DensitiesOnBothSidesOfTheThresholdAsTheReference) {
    i32 qualifying = 0;
    i32 not_qualifying = 0;
    for (i32 step = 0; step <= 19; ++step) {
        const double missing = 0.05 * step;
        std::mt19937 rng(100 + step);
        Edges edges;
        add_nearly_dense(edges, rng, 1, 90, missing);
        const Pattern p = sorted_lists(shuffled_pattern(90, edges, rng));
        (qualifies(p) ? qualifying : not_qualifying) += 1;
        SCOPED_TRACE("missing " + std::to_string(missing) +
                     (qualifies(p) ? ", qualifies" : ", does not qualify"));
        for (i32 delta : {-1, 0, 2}) {
            const Result want = run_reference(p, delta);
            for (VectorIsa isa : isas()) {
                SCOPED_TRACE("degree_delta " + std::to_string(delta) + ", " + isa_name(isa));
                expect_as_reference(run_with_room(p, delta, 0, 0, 0, true, isa), want);
                expect_as_reference(run_with_room(p, delta, 0, 0, 0, false, isa), want);
            }
        }
    }
    EXPECT_GT(qualifying, 0);
    EXPECT_GT(not_qualifying, 0);
}

// Arenas from too small for one boundary (the run starts again at once
// without sets) through ones that must be squeezed, run out mid-way or
// just suffice, to ample: always the reference ordering, nothing written
// outside the arrays.
TEST(OrderingPatternRoom, EveryArenaGivesTheReferenceOrdering) {
    for (const auto& [name, p] : dense_sorted_patterns()) {
        ASSERT_TRUE(qualifies(p)) << name;
        const std::int64_t block = p.neq + 2;
        for (i32 delta : {-1, 0, 2}) {
            const Result want = run_reference(p, delta);
            for (std::int64_t cap : {std::int64_t{1}, block - 1, block, block + 1, 2 * block,
                                     3 * block, 5 * block, 10 * block, 40 * block,
                                     std::int64_t{0}}) {
                for (VectorIsa isa : isas()) {
                    SCOPED_TRACE(name + ", degree_delta " + std::to_string(delta) + ", arena " +
                                 std::to_string(cap) + ", " + isa_name(isa));
                    expect_as_reference(run_with_room(p, delta, 0, 0, cap, true, isa), want);
                    if (::testing::Test::HasFailure()) return;
                }
            }
        }
    }
}

// Lent room too small for the variable lists (or none): the pattern's room
// serves, element sets in the lent room or not; enough lent room: the lent
// room serves.  Every set weight.
TEST(OrderingPatternRoom, WithEveryLentRoomAsTheReference) {
    for (const auto& [name, p] : dense_sorted_patterns()) {
        const Result want = run_reference(p, 0);
        for (const Room& room : rooms(p.neq)) {
            for (VectorIsa isa : isas()) {
                SCOPED_TRACE(name + ", " + room.name + ", " + isa_name(isa));
                expect_as_reference(
                    run_with_room(p, 0, room.doubles, room.min_weight, 0, true, isa), want);
                expect_as_reference(run_with_room(p, 0, room.doubles, room.min_weight,
                                                  3 * (p.neq + 2), true, isa),
                                    want);
            }
        }
    }
}

// The exported entries, which lend no room, on sorted patterns: ordmmd_,
// and genmmd_ with the marker range of 32767.
TEST(OrderingPatternRoom, ExportedEntriesAsTheReference) {
    std::vector<std::pair<std::string, Pattern>> cases = dense_sorted_patterns();
    i32 differential_qualifying = 0;
    for (unsigned seed = 1; seed <= 400; ++seed) {
        const Pattern p = sorted_lists(differential_pattern(seed));
        if (!qualifies(p)) continue;
        ++differential_qualifying;
        cases.push_back({"differential pattern " + std::to_string(seed), p});
    }
    EXPECT_GT(differential_qualifying, 0);
    for (const auto& [name, p] : cases) {
        SCOPED_TRACE(name);
        const Result want = run_reference(p, 0);
        Guarded<i32> index(p.index), inv_perm(p.neq), perm(p.neq), work(4 * std::size_t(p.neq));
        i32 neq = p.neq;
        i32 work_size = 4 * p.neq;
        i32 estimate = kPoison;
        i32 info = kPoison;
        ordmmd_(&neq, p.start.data(), index.data(), inv_perm.data(), perm.data(), &work_size,
                work.data(), &estimate, &info);
        EXPECT_TRUE(index.intact() && inv_perm.intact() && perm.intact() && work.intact());
        EXPECT_EQ(info, 0);
        EXPECT_EQ(perm.values(), want.perm);
        EXPECT_EQ(inv_perm.values(), want.inv_perm);
        EXPECT_EQ(estimate, want.sub_estimate);

        IntVec index2 = p.index, inv2(p.neq), perm2(p.neq), head(p.neq), size(p.neq), link(p.neq),
               mark(p.neq);
        const i32 delta = 0;
        const i32 limit = 32767;
        i32 estimate2 = kPoison;
        genmmd_(&neq, p.start.data(), index2.data(), inv2.data(), perm2.data(), &delta,
                head.data(), size.data(), link.data(), mark.data(), &limit, &estimate2);
        IntVec index3 = p.index;
        Result narrow;
        narrow.perm.assign(p.neq, 0);
        narrow.inv_perm.assign(p.neq, 0);
        narrow.var_size.assign(p.neq, 0);
        IntVec head3(p.neq), link3(p.neq), mark3(p.neq);
        mmd_reference::genmmd(p.neq, p.start.data(), index3.data(), narrow.inv_perm.data(),
                              narrow.perm.data(), 0, head3.data(), narrow.var_size.data(),
                              link3.data(), mark3.data(), limit, narrow.sub_estimate);
        EXPECT_EQ(perm2, narrow.perm);
        EXPECT_EQ(inv2, narrow.inv_perm);
        EXPECT_EQ(size, narrow.var_size);
        EXPECT_EQ(estimate2, narrow.sub_estimate);
    }
}

// Hubs on the boundaries of many small elements: each of `clusters` short
// paths is joined to two of three hubs and to the next path, so that the
// hubs' degree updates meet well over a thousand elements each, whose
// boundaries reach other paths' variables: more elements than a general
// degree keeps from its first walk over them.
Pattern hubs_over_paths(i32 clusters, unsigned seed) {
    std::mt19937 rng(seed);
    Edges edges;
    const i32 hubs = 3;
    for (i32 k = 0; k < clusters; ++k) {
        const i32 a = hubs + 1 + 3 * k;
        edges.push_back({a, a + 1});
        edges.push_back({a + 1, a + 2});
        edges.push_back({1 + k % hubs, a});
        edges.push_back({1 + (k + 1) % hubs, a + 2});
        if (k + 1 < clusters && rng() % 2 == 0) edges.push_back({a + 1, a + 3});
    }
    return shuffled_pattern(hubs + 3 * clusters, edges, rng);
}

TEST(OrderingSets, VariablesOnVeryManyElementsAsTheReference) {
    for (const i32 clusters : {1500, 4000}) {
        const Pattern p = hubs_over_paths(clusters, 7 + clusters);
        const Result want = run_reference(p, 0);
        for (const Room& room : rooms(p.neq)) {
            for (VectorIsa isa : isas()) {
                SCOPED_TRACE(std::to_string(clusters) + " paths, " + room.name + ", " +
                             isa_name(isa));
                expect_as_reference(
                    run_with_room(p, 0, room.doubles, room.min_weight, 0, true, isa), want);
            }
        }
    }
}

// Sets of 1 to 40 words, on both sides of every register width and block
// of the vector copies (4 and 16 words for AVX2, 8 and 32 for AVX-512):
// spline-shaped patterns (two banded blocks joined almost completely),
// whose degree updates unite many element sets, ordered by every copy
// with the pattern's room (sorted lists, the exported entry's way) and
// with lent room; the vector copies must give the portable one's ordering.
TEST(OrderingSets, VectorCopiesAsThePortableOnEverySetWidth) {
    const std::vector<VectorIsa> copies = isas();
    if (copies.size() < 2) GTEST_SKIP() << "no vector copy runs on this processor";
    for (i32 words : {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33}) {
        // neq in the upper part of the range that gives `words` words.
        const i32 neq = std::max(9, 64 * words - 1 - 17 * (words % 3));
        const i32 block = (neq - 1) / 2;
        const Pattern p = sorted_lists(two_blocks(block, words > 16 ? 0.03 : 0.3, words));
        ASSERT_EQ(p.neq / 64 + 1, words);
        for (const bool lent : {false, true}) {
            const std::int64_t doubles = lent ? vatel::cholesky::boundary_set_room(p.neq) : 0;
            const Result want = run_with_room(p, 0, doubles, 1, 0, true, VectorIsa::portable);
            for (VectorIsa isa : copies) {
                SCOPED_TRACE(std::to_string(words) + " words (neq " + std::to_string(p.neq) +
                             "), " + (lent ? "lent room" : "the pattern's room") + ", " +
                             isa_name(isa));
                expect_as_reference(run_with_room(p, 0, doubles, 1, 0, true, isa), want);
            }
        }
    }
}

}  // namespace
