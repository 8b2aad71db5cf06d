// Later driver calls that keep the factor's structure.
//
// A caller that keeps sub_start, sub_index and fact_start between calls for
// one pattern (the fit workspace) lets later calls skip the copy of the
// pattern and the symbolic factorization.  Such a call must leave exactly
// what a full later call of chlfct_ leaves: the same structure, the same
// factor to the last bit, the same status, on matrices whose new values
// differ from the first call's, with tiny pivots among them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "../../bench/sparse_problems.h"
#include "boundary/vatel.h"
#include "cholesky/driver.h"

namespace {

using vatel_bench::Factor;
using vatel_bench::i32;
using vatel_bench::Problem;
namespace ch = vatel::cholesky;

constexpr i32 kCacheKb = 64;
constexpr i32 kUnroll = 4;

// A call of the internal driver entry on the storage of `f`, keeping its
// structure.
i32 call_keeping_structure(Factor& f, const Problem& p, i32 call_number, double* timing) {
    ch::FactorCall call{f.n,
                        f.sub_start.data(),
                        f.sub_index.data(),
                        f.inv_perm.data(),
                        f.perm.data(),
                        f.int_work.data(),
                        p.adj_len,
                        p.adj.data(),
                        f.col_count.data(),
                        &f.super_count,
                        f.col_super.data(),
                        f.super_first.data(),
                        f.cap.fact,
                        f.cap.sub,
                        f.fact_start.data(),
                        f.fact_values.data(),
                        {p.ptr.data(), p.col.data(), p.val.data()},
                        f.cache_kb,
                        f.cap.tmp,
                        kUnroll,
                        f.tmp_vec.data(),
                        f.split_sizes.data(),
                        call_number,
                        timing};
    call.structure_kept = true;
    return ch::factor_matrix(call);
}

// New values on the same pattern: D A D for a random positive diagonal D
// (still symmetric positive definite), and, when `tiny`, the first diagonal
// entry made a tiny pivot.
Problem revalued(const Problem& p, unsigned seed, bool tiny) {
    Problem q = p;
    std::mt19937 g(seed);
    std::uniform_real_distribution<double> scale(0.8, 1.25);
    std::vector<double> d(static_cast<std::size_t>(q.n));
    for (double& v : d) v = scale(g);
    for (i32 i = 0; i < q.n; ++i) {
        for (i32 e = q.ptr[i]; e < q.ptr[i + 1]; ++e) {
            const i32 j = q.col[e - 1];
            q.val[e - 1] *= d[i] * d[j - 1];
            if (tiny && i == 0 && j == 1) q.val[e - 1] = 1e-300;
        }
    }
    return q;
}

struct Case {
    const char* name;
    Problem problem;
};

std::vector<Case> cases() {
    std::mt19937_64 rng(7);
    return {{"2D grid", vatel_bench::grid_laplacian({17, 13})},
            {"3D grid", vatel_bench::grid_laplacian({7, 6, 5})},
            {"spline normal", vatel_bench::spline_normal_matrix(3, 20, 2000, rng)},
            {"arrowhead", vatel_bench::fixed_effects_normal_matrix(60, 2, 600, rng)}};
}

TEST(DriverKeptStructure, LaterCallsMatchFullLaterCallsBitForBit) {
    for (const Case& c : cases()) {
        for (const bool tiny : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (tiny ? ", tiny pivot" : ""));
            const Problem& p = c.problem;
            const vatel_bench::Capacities need =
                vatel_bench::required_capacities(p, kCacheKb, kUnroll);
            ASSERT_GT(need.fact, 0);
            double timing[7] = {0};
            Factor first(p, need, kCacheKb);
            ASSERT_EQ(first.factor(p, 1, kUnroll, timing), 0);

            Factor full = first;
            Factor kept = first;
            for (unsigned round = 1; round <= 3; ++round) {
                const Problem q = revalued(p, round, tiny);
                const i32 full_code = full.factor(q, 2, kUnroll, timing);
                const i32 kept_code = call_keeping_structure(kept, q, 2, timing);
                EXPECT_EQ(kept_code, full_code);
                EXPECT_EQ(kept_code, tiny ? 10 : 0);
                EXPECT_EQ(kept.sub_start, full.sub_start);
                EXPECT_EQ(kept.fact_start, full.fact_start);
                EXPECT_EQ(kept.split_sizes, full.split_sizes);
                const i32 subs = full.sub_start[full.super_count] - 1;
                EXPECT_TRUE(std::equal(kept.sub_index.begin(), kept.sub_index.begin() + subs,
                                       full.sub_index.begin()));
                EXPECT_EQ(0, std::memcmp(kept.fact_values.data(), full.fact_values.data(),
                                         sizeof(double) * static_cast<std::size_t>(need.fact)));
            }
        }
    }
}

// On a first call the flag changes nothing: the pattern is copied, ordered
// and factored symbolically as always.
TEST(DriverKeptStructure, FirstCallIgnoresTheFlag) {
    const Problem p = vatel_bench::grid_laplacian({9, 8});
    const vatel_bench::Capacities need = vatel_bench::required_capacities(p, kCacheKb, kUnroll);
    double timing[7] = {0};
    Factor plain(p, need, kCacheKb);
    ASSERT_EQ(plain.factor(p, 1, kUnroll, timing), 0);
    Factor flagged(p, need, kCacheKb);
    ASSERT_EQ(call_keeping_structure(flagged, p, 1, timing), 0);
    EXPECT_EQ(flagged.perm, plain.perm);
    EXPECT_EQ(flagged.super_first, plain.super_first);
    EXPECT_EQ(flagged.sub_start, plain.sub_start);
    EXPECT_EQ(flagged.fact_start, plain.fact_start);
    EXPECT_EQ(0, std::memcmp(flagged.fact_values.data(), plain.fact_values.data(),
                             sizeof(double) * static_cast<std::size_t>(need.fact)));
}

}  // namespace
