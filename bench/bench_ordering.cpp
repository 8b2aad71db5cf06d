// The multiple-minimum-degree ordering ordmmd_ against CHOLMOD's symbolic
// analysis of the same pattern.
//
// Problems, generated here as the off-diagonal pattern of a symmetric matrix
// (both triangles, each neighbour list in increasing order, as extract_
// gives it):
//  - stars: one hub (variable 1) joined to N leaves, N = 25,000 to 10^6;
//  - arrowheads, the normal matrix X'X of a fixed-effects design with p =
//    2000 columns: 1999 group indicators plus an intercept, and 50 B-spline
//    columns (a band of half-width 3) plus 1950 groups whose observations
//    cover the whole spline range (every group meets every spline column);
//  - the normal matrix of a B-spline design X = [1, B(x1), B(x2)] with two
//    cubic bases of 1000 columns each (p = 2001) and n = 10^5 or 10^6
//    uniform rows: column i of B(x1) and column j of B(x2) meet when some
//    row has x1 in the support of the one and x2 in that of the other; at
//    n = 10^6 nearly every pair does; and the n = 10^6 one once more with
//    its neighbour lists in random order (no room for the ordering's sets
//    inside the pattern then: sorted lists are what lets ordmmd_ keep its
//    variable lists as sets there);
//  - Laplacians of 2D and 3D grids (5- and 7-point stencils).
// For each, the best of several runs (wall clock) of
//  - ordmmd_ on a fresh copy of the pattern (the copy is not timed), and
//  - cholmod_analyze (AMD ordering only, supernodal, the pattern of the
//    upper triangle with its diagonal), which orders the matrix and also
//    computes the elimination tree, column counts and supernodes,
// and the ratio ordmmd_ / cholmod_analyze (below 1: the ordering alone is
// faster than CHOLMOD's whole analysis).  The targets: a star with 10^6
// leaves ordered in under 2 s; the arrowheads and the spline normal matrix
// at a ratio of at most 2.
//
// Then, on the matrices of bench_vs_cholmod (generated the same way, with
// values), the first call of chlfct_ (ordering, partition, symbolic
// factorization, scatter, set-up and numeric factorization, with the
// exact capacities, so that fact_values lends its room to the ordering)
// against cholmod_analyze and cholmod_analyze + cholmod_factorize: best
// wall times, the shares of the first call taken by the ordering, the
// partition, the symbolic factorization, the scatter and set-up, and the
// numeric factorization (timing(1), timing(2), timing(3), timing(4) +
// timing(5) and timing(6), process time of the best run), and the ratios
// of CHOLMOD's times to vatel's
// (above 1: vatel is faster).  The target: a first call at least as fast
// as CHOLMOD's analysis + factorization on the arrowhead and the spline
// normal matrices.
//
// CHOLMOD is a peer for this benchmark only.  Run single-threaded:
// OMP_THREAD_LIMIT=1 OPENBLAS_NUM_THREADS=1 (as `make bench` does).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <cholmod.h>

#include "boundary/vatel.h"
#include "cholmod_peer.h"
#include "sparse_problems.h"

namespace {

using i32 = std::int32_t;
using IntVec = std::vector<i32>;
using Edges = std::vector<std::pair<i32, i32>>;

// adj_start (neq+1, from 1) and adj_index of a symmetric pattern.
struct Pattern {
    std::string name;
    i32 neq = 0;
    IntVec start;
    IntVec index;
};

// The pattern of the pairs {a, b} (a != b, each pair once) on 1..neq.
Pattern from_edges(std::string name, i32 neq, const Edges& edges) {
    Pattern p;
    p.name = std::move(name);
    p.neq = neq;
    p.start.assign(neq + 1, 0);
    for (const auto& [a, b] : edges) {
        ++p.start[a];
        ++p.start[b];
    }
    p.start[0] = 1;
    for (i32 v = 1; v <= neq; ++v) p.start[v] += p.start[v - 1];
    p.index.assign(p.start[neq] - 1, 0);
    IntVec next(p.start.begin(), p.start.end() - 1);
    for (const auto& [a, b] : edges) {
        p.index[next[a - 1]++ - 1] = b;
        p.index[next[b - 1]++ - 1] = a;
    }
    for (i32 v = 1; v <= neq; ++v) {
        std::sort(p.index.begin() + (p.start[v - 1] - 1), p.index.begin() + (p.start[v] - 1));
    }
    return p;
}

Pattern star(i32 leaves) {
    Edges edges;
    for (i32 k = 2; k <= leaves + 1; ++k) edges.push_back({1, k});
    return from_edges("star, " + std::to_string(leaves) + " leaves", leaves + 1, edges);
}

// Groups 1..groups (each an indicator column) and an intercept, last.
Pattern groups_and_intercept(i32 groups) {
    Edges edges;
    for (i32 g = 1; g <= groups; ++g) edges.push_back({g, groups + 1});
    return from_edges("arrowhead: " + std::to_string(groups) + " groups + intercept", groups + 1,
                      edges);
}

// Spline columns 1..splines (cubic: a band of half-width 3), then groups
// that each meet every spline column.
Pattern splines_and_groups(i32 splines, i32 groups) {
    Edges edges;
    for (i32 a = 1; a <= splines; ++a)
        for (i32 b = a + 1; b <= std::min(splines, a + 3); ++b) edges.push_back({a, b});
    for (i32 g = 1; g <= groups; ++g)
        for (i32 a = 1; a <= splines; ++a) edges.push_back({a, splines + g});
    return from_edges("arrowhead: " + std::to_string(splines) + " splines + " +
                          std::to_string(groups) + " groups",
                      splines + groups, edges);
}

// X = [1, B(x1), B(x2)], cubic B-splines of `basis` columns on equally
// spaced knots, x1 and x2 uniform: a row with x in knot interval k has
// nonzeros in basis columns k .. k+3.  Columns: intercept 1, B(x1) 2 ..
// basis+1, B(x2) basis+2 .. 2*basis+1.
Pattern spline_normal(i32 basis, long rows, unsigned seed) {
    const i32 intervals = basis - 3;
    std::vector<char> hit(static_cast<std::size_t>(intervals) * intervals, 0);
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<i32> interval(0, intervals - 1);
    for (long r = 0; r < rows; ++r) {
        const i32 k1 = interval(rng);
        const i32 k2 = interval(rng);
        hit[static_cast<std::size_t>(k1) * intervals + k2] = 1;
    }
    const i32 p = 1 + 2 * basis;
    Edges edges;
    for (i32 v = 2; v <= p; ++v) edges.push_back({1, v});
    for (i32 block = 0; block < 2; ++block)
        for (i32 i = 0; i < basis; ++i)
            for (i32 j = i + 1; j <= std::min(basis - 1, i + 3); ++j)
                edges.push_back({2 + block * basis + i, 2 + block * basis + j});
    for (i32 i = 0; i < basis; ++i) {
        for (i32 j = 0; j < basis; ++j) {
            bool meet = false;
            for (i32 k1 = std::max(0, i - 3); k1 <= std::min(intervals - 1, i) && !meet; ++k1)
                for (i32 k2 = std::max(0, j - 3); k2 <= std::min(intervals - 1, j) && !meet; ++k2)
                    meet = hit[static_cast<std::size_t>(k1) * intervals + k2] != 0;
            if (meet) edges.push_back({2 + i, 2 + basis + j});
        }
    }
    return from_edges("B-spline normal, p = " + std::to_string(p) + ", n = " +
                          std::to_string(rows),
                      p, edges);
}

// The same pattern with every neighbour list in random order: the exported
// ordering then finds no room for its sets inside the pattern.
Pattern with_lists_shuffled(Pattern p, std::string name, unsigned seed) {
    std::mt19937_64 rng(seed);
    for (i32 v = 1; v <= p.neq; ++v) {
        std::shuffle(p.index.begin() + (p.start[v - 1] - 1), p.index.begin() + (p.start[v] - 1),
                     rng);
    }
    p.name = std::move(name);
    return p;
}

Pattern grid(i32 nx, i32 ny, i32 nz) {
    Edges edges;
    const auto id = [&](i32 x, i32 y, i32 z) { return 1 + x + nx * (y + ny * z); };
    for (i32 z = 0; z < nz; ++z)
        for (i32 y = 0; y < ny; ++y)
            for (i32 x = 0; x < nx; ++x) {
                if (x + 1 < nx) edges.push_back({id(x, y, z), id(x + 1, y, z)});
                if (y + 1 < ny) edges.push_back({id(x, y, z), id(x, y + 1, z)});
                if (z + 1 < nz) edges.push_back({id(x, y, z), id(x, y, z + 1)});
            }
    std::string name = nz > 1 ? "3D grid " + std::to_string(nx) + "x" + std::to_string(ny) +
                                    "x" + std::to_string(nz)
                              : "2D grid " + std::to_string(nx) + "x" + std::to_string(ny);
    return from_edges(name, nx * ny * nz, edges);
}

// Best wall time of `run` over at least 3 runs, more while they take less
// than a second in all (at most 25).  `prepare` runs untimed before each.
double best_time(const std::function<void()>& prepare, const std::function<void()>& run) {
    double best = 1e300;
    double total = 0.0;
    for (int k = 0; k < 25 && (k < 3 || total < 1.0); ++k) {
        prepare();
        const auto t0 = std::chrono::steady_clock::now();
        run();
        const double t =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        best = std::min(best, t);
        total += t;
    }
    return best;
}

struct OrderingResult {
    double seconds = 0.0;
    i32 info = 0;
    IntVec perm;
};

OrderingResult time_ordmmd(const Pattern& p) {
    IntVec index, inv_perm(p.neq), perm(p.neq), work(4 * static_cast<std::size_t>(p.neq));
    i32 neq = p.neq;
    i32 work_size = 4 * p.neq;
    i32 sub_estimate = 0;
    OrderingResult result;
    result.seconds = best_time([&] { index = p.index; },
                               [&] {
                                   ordmmd_(&neq, p.start.data(), index.data(), inv_perm.data(),
                                           perm.data(), &work_size, work.data(), &sub_estimate,
                                           &result.info);
                               });
    result.perm = perm;
    return result;
}

struct AnalysisResult {
    double seconds = 0.0;
    bool ok = false;
};

// cholmod_analyze on the upper triangle with the diagonal, pattern only.
AnalysisResult time_cholmod(const Pattern& p, cholmod_common& common) {
    const std::size_t n = static_cast<std::size_t>(p.neq);
    const std::size_t nnz = n + p.index.size() / 2;
    cholmod_sparse* a = cholmod_allocate_sparse(n, n, nnz, 1, 1, 1, CHOLMOD_PATTERN, &common);
    AnalysisResult result;
    if (a == nullptr) return result;
    auto* col_ptr = static_cast<int*>(a->p);
    auto* row_idx = static_cast<int*>(a->i);
    int pos = 0;
    for (i32 j = 1; j <= p.neq; ++j) {
        col_ptr[j - 1] = pos;
        for (i32 k = p.start[j - 1]; k < p.start[j]; ++k) {
            const i32 i = p.index[k - 1];
            if (i < j) row_idx[pos++] = i - 1;
        }
        row_idx[pos++] = j - 1;
    }
    col_ptr[p.neq] = pos;
    cholmod_factor* factor = nullptr;
    result.seconds = best_time(
        [&] {
            if (factor != nullptr) cholmod_free_factor(&factor, &common);
        },
        [&] { factor = cholmod_analyze(a, &common); });
    result.ok = factor != nullptr && common.status == CHOLMOD_OK;
    if (factor != nullptr) cholmod_free_factor(&factor, &common);
    cholmod_free_sparse(&a, &common);
    return result;
}

bool is_permutation(const IntVec& perm) {
    std::vector<char> seen(perm.size() + 1, 0);
    for (i32 v : perm) {
        if (v < 1 || v > static_cast<i32>(perm.size()) || seen[v]) return false;
        seen[v] = 1;
    }
    return true;
}

void report(const Pattern& p, cholmod_common& common, double target_ratio,
            double target_seconds) {
    const OrderingResult ours = time_ordmmd(p);
    const AnalysisResult peer = time_cholmod(p, common);
    const double ratio = ours.seconds / peer.seconds;
    std::string verdict;
    if (ours.info != 0 || !is_permutation(ours.perm)) {
        verdict = "ordmmd_ FAILED";
    } else if (!peer.ok) {
        verdict = "cholmod_analyze FAILED";
    } else if (target_ratio > 0) {
        verdict = ratio <= target_ratio ? "target <= 2x met" : "target <= 2x MISSED";
    } else if (target_seconds > 0) {
        verdict = ours.seconds < target_seconds ? "target < 2 s met" : "target < 2 s MISSED";
    }
    std::printf("%-44s %9d %10zu %11.6f %11.6f %8.3f  %s\n", p.name.c_str(), p.neq,
                p.index.size(), ours.seconds, peer.seconds, ratio, verdict.c_str());
    std::fflush(stdout);
}

// The first call of chlfct_ against CHOLMOD's analysis and analysis +
// factorization on one matrix of bench_vs_cholmod.
void report_first_call(const vatel_bench::Problem& p, bool target) {
    using namespace vatel_bench;
    constexpr i32 kCacheKb = 64;
    constexpr i32 kUnroll = 4;
    const Capacities cap = required_capacities(p, kCacheKb, kUnroll);
    if (cap.fact < 0) {
        std::printf("%-44s capacities FAILED\n", p.name.c_str());
        return;
    }
    Factor f(p, cap, kCacheKb);
    i32 info = 0;
    double ordering = 1e300;
    double partition = 0.0;
    double symbolic = 0.0;
    double scatter = 0.0;
    double numeric = 0.0;
    double best_first = 1e300;
    const double first = best_time([] {}, [&] {
        double timing[7] = {0};
        const double t0 = wall_seconds();
        info = f.factor(p, 1, kUnroll, timing);
        const double t = wall_seconds() - t0;
        if (t < best_first) {
            best_first = t;
            ordering = timing[0];
            partition = timing[1];
            symbolic = timing[2];
            scatter = timing[3] + timing[4];
            numeric = timing[5];
        }
    });
    cholmod_common c;
    start_supernodal_amd(&c);
    cholmod_sparse* a = cholmod_lower(p, &c);
    cholmod_factor* factor = nullptr;
    const auto drop = [&] {
        if (factor != nullptr) cholmod_free_factor(&factor, &c);
    };
    const double analysis = best_time(drop, [&] { factor = cholmod_analyze(a, &c); });
    const double analysis_and_factor = best_time(drop, [&] {
        factor = cholmod_analyze(a, &c);
        cholmod_factorize(a, factor, &c);
    });
    const bool peer_ok = factor != nullptr && c.status == CHOLMOD_OK;
    drop();
    cholmod_free_sparse(&a, &c);
    cholmod_finish(&c);
    const double ratio = analysis_and_factor / first;
    std::string verdict = info != 0 ? "chlfct_ FAILED" : !peer_ok ? "CHOLMOD FAILED" : "";
    if (verdict.empty() && target) verdict = ratio >= 1.0 ? "target >= 1x met" : "target >= 1x MISSED";
    std::printf("%-40s %9.5f %9.5f %9.5f %9.5f %9.5f %9.5f %9.5f %9.5f %8.3f %8.3f  %s\n",
                p.name.c_str(), ordering, partition, symbolic, scatter, numeric, first, analysis,
                analysis_and_factor, analysis / first, ratio, verdict.c_str());
    std::fflush(stdout);
}

// Runs ordmmd_ `runs` times on one pattern of the table and prints the
// best time, for a profiler: "spline-1e5", "spline-1e6" or "spline-1e6-shuffled".
int profile_ordering(const std::string& key, int runs) {
    Pattern p;
    if (key == "spline-1e5") {
        p = spline_normal(1000, 100000, 1);
    } else if (key == "spline-1e6") {
        p = spline_normal(1000, 1000000, 1);
    } else if (key == "spline-1e6-shuffled") {
        p = with_lists_shuffled(spline_normal(1000, 1000000, 1), key, 2);
    } else if (key == "first-spline-1e5" || key == "first-spline-1e6") {
        // The pattern of the matrix of the first-call table.
        std::mt19937_64 rng(20261225);
        const vatel_bench::Problem m = vatel_bench::spline_normal_matrix(
            2, 1000, key == "first-spline-1e5" ? 100000 : 1000000, rng);
        p.neq = m.n;
        p.start.assign(m.adj.begin(), m.adj.begin() + m.n + 1);
        p.index.assign(m.adj.begin() + m.n + 1, m.adj.end());
    } else {
        std::fprintf(stderr, "unknown pattern %s\n", key.c_str());
        return 1;
    }
    IntVec index, inv_perm(p.neq), perm(p.neq), work(4 * static_cast<std::size_t>(p.neq));
    i32 neq = p.neq;
    i32 work_size = 4 * p.neq;
    i32 sub_estimate = 0;
    i32 info = 0;
    double best = 1e300;
    for (int k = 0; k < runs; ++k) {
        index = p.index;
        const auto t0 = std::chrono::steady_clock::now();
        ordmmd_(&neq, p.start.data(), index.data(), inv_perm.data(), perm.data(), &work_size,
                work.data(), &sub_estimate, &info);
        best = std::min(
            best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    std::printf("%s: %d runs, best %.6f s, info %d, sub_estimate %d\n", key.c_str(), runs, best,
                info, sub_estimate);
    return info == 0 ? 0 : 1;
}

}  // namespace

// With an argument, only the first calls of the matrices whose key contains
// it are timed (for profiling one of them), e.g. `bench_ordering spline`;
// `bench_ordering --profile KEY RUNS` only runs ordmmd_ (see
// profile_ordering).
int main(int argc, char** argv) {
    if (argc > 3 && std::string(argv[1]) == "--profile") {
        return profile_ordering(argv[2], std::atoi(argv[3]));
    }
    const std::string only = argc > 1 ? argv[1] : "";
    cholmod_common common;
    vatel_bench::start_supernodal_amd(&common);

    if (only.empty()) {
    std::printf("ordmmd_ against cholmod_analyze (AMD, supernodal), best wall time in seconds\n");
    std::printf("%-44s %9s %10s %11s %11s %8s\n", "pattern", "neq", "adj_len", "ordmmd_",
                "cholmod", "ratio");
    for (i32 leaves : {25000, 50000, 100000, 200000, 1000000}) {
        report(star(leaves), common, 0.0, leaves == 1000000 ? 2.0 : 0.0);
    }
    report(groups_and_intercept(1999), common, 2.0, 0.0);
    report(splines_and_groups(50, 1950), common, 2.0, 0.0);
    report(spline_normal(1000, 100000, 1), common, 0.0, 0.0);
    const Pattern dense_spline = spline_normal(1000, 1000000, 1);
    report(dense_spline, common, 2.0, 0.0);
    report(with_lists_shuffled(dense_spline, "  the same, lists in random order", 2), common, 0.0,
           0.0);
    report(grid(300, 300, 1), common, 0.0, 0.0);
    report(grid(1000, 1000, 1), common, 0.0, 0.0);
    report(grid(30, 30, 30), common, 0.0, 0.0);
    report(grid(40, 40, 40), common, 0.0, 0.0);
    }
    cholmod_finish(&common);

    std::printf("\nchlfct_ first call against cholmod_analyze (+ cholmod_factorize), best wall "
                "time in seconds; ordering, partition, symbolic, scatter + set-up and numeric = "
                "timing(1), timing(2), timing(3), timing(4) + timing(5) and timing(6) of the "
                "best first call\n");
    std::printf("%-40s %9s %9s %9s %9s %9s %9s %9s %9s %8s %8s\n", "matrix", "ordering",
                "partition", "symbolic", "scat+set", "numeric", "first", "analyze", "an.+fact.",
                "an./1st", "a+f/1st");
    using namespace vatel_bench;
    std::mt19937_64 rng(20261225);
    // Each matrix is generated in turn from the one generator (so a skipped
    // one still draws its numbers), keyed for the filter.
    const std::vector<std::pair<std::string, std::function<Problem()>>> matrices = {
        {"grid-300", [] { return grid_laplacian({300, 300}); }},
        {"grid-1000", [] { return grid_laplacian({1000, 1000}); }},
        {"grid-20x3", [] { return grid_laplacian({20, 20, 20}); }},
        {"grid-40x3", [] { return grid_laplacian({40, 40, 40}); }},
        {"grid-60x3", [] { return grid_laplacian({60, 60, 60}); }},
        {"spline-1e5", [&] { return spline_normal_matrix(2, 1000, 100000, rng); }},
        {"spline-1e6", [&] { return spline_normal_matrix(2, 1000, 1000000, rng); }},
        {"fixed-effects", [&] { return fixed_effects_normal_matrix(1999, 1, 100000, rng); }},
        {"stencil", [&] { return stencil_normal_matrix(200, 80000, rng); }},
    };
    for (const auto& [key, make] : matrices) {
        const bool target = key.rfind("spline", 0) == 0 || key == "fixed-effects";
        const bool wanted = only.empty() || key.find(only) != std::string::npos;
        if (!wanted && key.rfind("grid", 0) == 0) continue;  // draws nothing
        const Problem problem = make();
        if (wanted) report_first_call(problem, target);
    }
    return 0;
}
