// The numeric factorization on several threads against the sequential one.
//
// For every matrix the driver (chlfct_) builds the structure and scatters
// the values, stopping before the numeric phase (unroll level 3 is refused
// with code 16 after the scatter).  The sequential factorization of
// numeric.h and the factorization of the schedule on 1, 2, 3, 4 and 8
// threads then start from copies of those values and must leave the same
// doubles, bit for bit, and the same status; the sequential result must be
// chlfct_'s own.  Matrices: random sparse SPD patterns, 2D and 3D grid
// Laplacians, a dense block (one supernode: the tiles inside its dense
// factorization), the normal matrices of an additive spline design and of
// a fixed-effects design (an arrowhead), with tiny pivots, and with an
// update buffer one entry too short (-2, the same partial factor).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "../../bench/sparse_problems.h"
#include "boundary/vatel.h"
#include "cholesky/numeric.h"
#include "cholesky/numeric_parallel.h"
#include "platform/threads.h"

namespace {

using vatel_bench::Factor;
using vatel_bench::i32;
using vatel_bench::IntVec;
using vatel_bench::Problem;
using vatel_bench::RealVec;
namespace ch = vatel::cholesky;

constexpr i32 kCacheKb = 64;
constexpr int kThreadCounts[] = {1, 2, 3, 4, 8};

// A random symmetric pattern with about `per_row` off-diagonal entries per
// row, made diagonally dominant.
Problem random_spd(i32 n, i32 per_row, unsigned seed) {
    std::mt19937 g(seed);
    std::uniform_int_distribution<i32> column(0, n - 1);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    std::vector<std::vector<std::pair<i32, double>>> rows(static_cast<std::size_t>(n));
    for (i32 i = 0; i < n; ++i) {
        for (i32 k = 0; k < per_row; ++k) {
            const i32 j = column(g);
            if (j == i) continue;
            const double v = value(g);
            rows[static_cast<std::size_t>(i)].push_back({j + 1, v});
            rows[static_cast<std::size_t>(j)].push_back({i + 1, v});
        }
    }
    Problem p;
    p.name = "random n=" + std::to_string(n);
    p.n = n;
    IntVec adj_start{1}, adj_index;
    for (i32 i = 0; i < n; ++i) {
        auto& row = rows[static_cast<std::size_t>(i)];
        std::sort(row.begin(), row.end());
        std::vector<std::pair<i32, double>> merged;
        double off = 0.0;
        for (const auto& [j, v] : row) {
            if (!merged.empty() && merged.back().first == j) {
                merged.back().second += v;
            } else {
                merged.push_back({j, v});
            }
            off += std::abs(v);
        }
        merged.push_back({i + 1, off + 1.0});
        std::sort(merged.begin(), merged.end());
        vatel_bench::append_row(p, adj_start, adj_index, i, merged);
    }
    vatel_bench::finish_pattern(p, std::move(adj_start), adj_index);
    return p;
}

// A dense SPD matrix of order n: one supernode.
Problem dense_spd(i32 n) {
    Problem p;
    p.name = "dense n=" + std::to_string(n);
    p.n = n;
    IntVec adj_start{1}, adj_index;
    for (i32 i = 0; i < n; ++i) {
        std::vector<std::pair<i32, double>> row;
        for (i32 j = 0; j < n; ++j) {
            row.push_back({j + 1, i == j ? 2.0 * n : 1.0 / (1.0 + std::abs(i - j))});
        }
        vatel_bench::append_row(p, adj_start, adj_index, i, row);
    }
    vatel_bench::finish_pattern(p, std::move(adj_start), adj_index);
    return p;
}

std::vector<Problem> problems() {
    std::mt19937_64 rng(7);
    std::vector<Problem> list;
    list.push_back(random_spd(300, 3, 1));
    list.push_back(random_spd(2000, 2, 2));
    list.push_back(vatel_bench::grid_laplacian({60, 60}));
    list.push_back(vatel_bench::grid_laplacian({14, 15, 16}));
    list.push_back(dense_spd(400));
    list.push_back(vatel_bench::spline_normal_matrix(5, 40, 4000, rng));
    list.push_back(vatel_bench::spline_normal_matrix(1, 2000, 20000, rng));
    list.push_back(vatel_bench::fixed_effects_normal_matrix(500, 40, 5000, rng));
    return list;
}

// The structure of a problem with its scattered values, and chlfct_'s
// factor of them.
struct Scattered {
    explicit Scattered(const Problem& p)
        : caps(vatel_bench::required_capacities(p, kCacheKb, 4)), f(p, caps, kCacheKb) {
        double timing[7] = {0};
        status_scatter = f.factor(p, 1, 3, timing);
        values = f.fact_values;
        Factor reference(p, caps, kCacheKb);
        status_reference = reference.factor(p, 1, 4, timing);
        factor = reference.fact_values;
    }

    ch::FactorStructure structure() const {
        return {f.super_count,      f.super_first.data(), f.col_super.data(), f.split_sizes.data(),
                f.sub_start.data(), f.sub_index.data(),   f.fact_start.data()};
    }

    vatel_bench::Capacities caps;
    Factor f;
    i32 status_scatter = 0;
    i32 status_reference = 0;
    RealVec values;
    RealVec factor;
};

ch::UpdateKernels kernels() { return ch::update_kernels(mmpy4_, smxpy4_); }

// The sequential factorization of `values` with a buffer of tmp_size.
i32 sequential(const Scattered& s, RealVec& values, i32 tmp_size) {
    IntVec work(2 * static_cast<std::size_t>(s.f.n) +
                2 * static_cast<std::size_t>(s.f.super_count));
    RealVec tmp(static_cast<std::size_t>(std::max(tmp_size, 1)), 0.0);
    return ch::block_factor(s.f.n, s.structure(), values.data(), static_cast<i32>(work.size()),
                            work.data(), tmp_size, tmp.data(), kernels());
}

bool same_doubles(const RealVec& a, const RealVec& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// Sequential and parallel factorizations of `values`; both statuses and
// factors must agree for every thread count.  The threads share the work
// however small it is (shared_products 0) unless told otherwise.
void expect_parallel_matches(const Scattered& s, const RealVec& values, i32 tmp_size,
                             i32 expected_status, const std::string& what,
                             double shared_products = 0.0) {
    RealVec expected = values;
    const i32 status = sequential(s, expected, tmp_size);
    EXPECT_EQ(status, expected_status) << what;
    const ch::NumericSchedule schedule(s.f.n, s.structure());
    for (const int threads : kThreadCounts) {
        ch::ParallelFactorization parallel(schedule, s.structure(), s.f.n, threads,
                                           shared_products);
        EXPECT_EQ(parallel.shares_work(), threads > 1 && shared_products == 0.0)
            << what << ", " << threads << " threads";
        RealVec tmp(static_cast<std::size_t>(std::max(tmp_size, 1)), 0.0);
        // Twice on the same object: its scratch must be ready again.
        for (int round = 0; round < 2; ++round) {
            RealVec got = values;
            const i32 got_status =
                parallel.factor(s.structure(), got.data(), tmp_size, tmp.data(), kernels());
            EXPECT_EQ(got_status, status) << what << ", " << threads << " threads";
            EXPECT_TRUE(same_doubles(got, expected)) << what << ", " << threads << " threads";
            EXPECT_TRUE(std::all_of(tmp.begin(), tmp.end(), [](double x) { return x == 0.0; }))
                << what << ", " << threads << " threads: the caller's buffer is left zero";
        }
    }
}

TEST(ParallelFactorization, EveryThreadCountGivesTheSequentialFactor) {
    for (const Problem& p : problems()) {
        SCOPED_TRACE(p.name);
        const Scattered s(p);
        ASSERT_EQ(s.status_scatter, 16);
        ASSERT_EQ(s.status_reference, 0);
        RealVec own = s.values;
        ASSERT_EQ(sequential(s, own, s.caps.tmp), 0);
        EXPECT_TRUE(same_doubles(own, s.factor)) << "the steps reproduce chlfct_";
        expect_parallel_matches(s, s.values, s.caps.tmp, 0, p.name);
    }
}

// Factorizations too small to share run in sequence, on the shortcuts of
// the sequential factorization (arrowheads of one-column supernodes), to
// the same factor; a large one is still shared.
TEST(ParallelFactorization, SmallFactorizationsRunInSequenceToTheSameFactor) {
    std::mt19937_64 rng(3);
    const std::vector<Problem> small{vatel_bench::fixed_effects_normal_matrix(500, 40, 5000, rng),
                                     vatel_bench::fixed_effects_normal_matrix(1999, 1, 20000, rng),
                                     random_spd(300, 3, 1)};
    for (const Problem& p : small) {
        SCOPED_TRACE(p.name);
        const Scattered s(p);
        ASSERT_EQ(s.status_scatter, 16);
        expect_parallel_matches(s, s.values, s.caps.tmp, 0, p.name + ": in sequence",
                                ch::kSharedProducts);
    }
    const Scattered dense(dense_spd(400));
    const ch::NumericSchedule schedule(dense.f.n, dense.structure());
    const ch::ParallelFactorization parallel(schedule, dense.structure(), dense.f.n, 4);
    EXPECT_TRUE(parallel.shares_work()) << "about 1e7 products are shared out";
}

// Pivots that the tiny-pivot rule replaces, in the input and through the
// updates; the counts of the threads come out as one -1.
TEST(ParallelFactorization, TinyPivotsAreReplacedAndReportedAlike) {
    std::mt19937_64 rng(11);
    const std::vector<Problem> list{vatel_bench::grid_laplacian({30, 30}), random_spd(500, 3, 5),
                                    vatel_bench::fixed_effects_normal_matrix(300, 20, 3000, rng)};
    for (const Problem& p : list) {
        SCOPED_TRACE(p.name);
        const Scattered s(p);
        ASSERT_EQ(s.status_scatter, 16);
        const i32 n = s.f.n;
        struct Case {
            const char* name;
            double value;
            i32 column;
        };
        const Case cases[] = {{"zero pivot", 0.0, 1},
                              {"negative pivot", -3.0, n / 2},
                              {"1e-40 pivot", 1e-40, n},
                              {"NaN pivot", std::nan(""), n / 3 + 1}};
        for (const Case& c : cases) {
            RealVec values = s.values;
            values[static_cast<std::size_t>(s.f.fact_start[c.column - 1]) - 1] = c.value;
            expect_parallel_matches(s, values, s.caps.tmp, -1, p.name + ": " + c.name);
        }
        // Every diagonal entry shrunk: the first pivots pass, later ones
        // turn negative through the updates.
        RealVec values = s.values;
        for (i32 j = 1; j <= n; ++j) {
            values[static_cast<std::size_t>(s.f.fact_start[j - 1]) - 1] *= 1e-20;
        }
        expect_parallel_matches(s, values, s.caps.tmp, -1, p.name + ": pivots shrunk by 1e-20");
    }
}

// A buffer one entry shorter than the largest buffered update: -2, at the
// same update, with the same partial factor, for every thread count.
TEST(ParallelFactorization, ShortBufferStopsAtTheSameUpdate) {
    const std::vector<Problem> list{vatel_bench::grid_laplacian({12, 12, 12}),
                                    random_spd(800, 3, 9)};
    for (const Problem& p : list) {
        SCOPED_TRACE(p.name);
        const Scattered s(p);
        ASSERT_EQ(s.status_scatter, 16);
        const ch::NumericSchedule schedule(s.f.n, s.structure());
        const i32 need = static_cast<i32>(schedule.buffer_need());
        ASSERT_GT(need, 0) << "the problem must buffer some update";
        expect_parallel_matches(s, s.values, need, 0, p.name + ": buffer exactly large enough");
        expect_parallel_matches(s, s.values, need - 1, -2, p.name + ": buffer one entry short");
    }
}

// The schedule lists every update the sequential lists apply: each source
// below its target, the target's children among them, and each supernode
// with rows below itself the source of a chain of targets that uses up
// exactly those rows.
TEST(NumericSchedule, ListsEveryUpdateOnce) {
    const Problem p = vatel_bench::grid_laplacian({9, 10, 11});
    const Scattered s(p);
    const ch::NumericSchedule schedule(s.f.n, s.structure());
    const i32 count = s.f.super_count;
    std::vector<std::int64_t> used(static_cast<std::size_t>(count) + 1, 0);
    for (i32 J = 1; J <= count; ++J) {
        const i32 first = s.f.super_first[J - 1];
        const i32 last = s.f.super_first[J] - 1;
        for (i32 i = 0; i < schedule.source_count(J); ++i) {
            const i32 K = schedule.sources(J)[i];
            const i32 m = schedule.rows_left(J)[i];
            ASSERT_LT(K, J);
            const i32 kp = s.f.sub_start[K] - m;  // sub_start(K+1) - m, 1-based
            const i32 row = s.f.sub_index[static_cast<std::size_t>(kp) - 1];
            EXPECT_GE(row, first);
            EXPECT_LE(row, last);
            i32 q = 0;
            while (q < m && s.f.sub_index[static_cast<std::size_t>(kp + q) - 1] <= last) ++q;
            used[static_cast<std::size_t>(K)] += q;
        }
        const i32 P = schedule.parent(J);
        if (P > 0) {
            const i32* begin = schedule.sources(P);
            EXPECT_NE(std::find(begin, begin + schedule.source_count(P), J),
                      begin + schedule.source_count(P));
        }
    }
    for (i32 K = 1; K <= count; ++K) {
        const i32 width = s.f.super_first[K] - s.f.super_first[K - 1];
        const i32 list_len = s.f.sub_start[K] - s.f.sub_start[K - 1];
        EXPECT_EQ(used[static_cast<std::size_t>(K)], list_len - width) << "supernode " << K;
    }
}

}  // namespace
