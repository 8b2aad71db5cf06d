// Phase times of the sparse Cholesky driver chlfct_ and of the solve
// blkslv_ on grid Laplacians, as the driver's `timing` array reports them.
//
// Problems.  The Dirichlet Laplacian of a 2D 300 x 300 and of a 3D 30^3 grid
// (2 dim on the diagonal, -1 to each neighbour), held as chlfct_ takes it:
// the values in full symmetric CSR (both triangles and the diagonal) and the
// off-diagonal pattern as adj_pattern (adj_start followed by adj_index).
//
// For each problem:
//  1. Exact capacities, untimed: a first call with no room stops after the
//     partition (code 5) with col_count and the supernodes written, which
//     give nnz(L) and the subscript count; a later call with no room for
//     the update buffer stops after the work-storage set-up (code 9), and
//     bfinit_ on the structure it built gives the buffer size.
//  2. First calls (call_number 1, unroll_level 4): all six phases, best of
//     kRepeats by the sum of the six.
//  3. Later calls (call_number 2, as every interior-point iteration after
//     the first): symbolic factorization, scatter, set-up and numeric
//     factorization at every unroll level, best of kRepeats; the numeric
//     rate counts the flops of a column Cholesky, sum over j of c_j^2 with
//     c_j the entries of column j of L.
//  4. blkslv_ on b = A x, best of kSolveRepeats, with its residual.
// Phase times are process seconds (gtimer_); whole calls are also timed by
// the wall clock.  The factorization and the solves run on one thread and
// call no BLAS.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "boundary/vatel.h"
#include "sparse_problems.h"

namespace {

using namespace vatel_bench;

constexpr int kRepeats = 5;
constexpr int kSolveRepeats = 10;
constexpr i32 kCacheKb = 64;
constexpr i32 kDefaultUnroll = 4;
constexpr i32 kUnrollLevels[] = {1, 2, 4, 8};

const char* const kPhaseNames[6] = {"ordering", "partition", "symbolic",
                                    "scatter",  "setup",     "numeric"};

// One timed chlfct_ call: its phase times and its wall time.
struct CallTimes {
    double phase[6] = {0};
    double wall = 0.0;
    double phase_sum() const { return std::accumulate(phase, phase + 6, 0.0); }
};

CallTimes timed_factor(Factor& f, const Problem& p, i32 call_number, i32 unroll, i32& info) {
    double timing[7] = {0};
    CallTimes t;
    const double start = wall_seconds();
    info = f.factor(p, call_number, unroll, timing);
    t.wall = wall_seconds() - start;
    std::copy(timing, timing + 6, t.phase);
    return t;
}

// The fastest of kRepeats calls, by the sum of the phase times.
CallTimes best_factor(Factor& f, const Problem& p, i32 call_number, i32 unroll, i32& info) {
    CallTimes best;
    for (int r = 0; r < kRepeats; ++r) {
        const CallTimes t = timed_factor(f, p, call_number, unroll, info);
        if (info != 0) return t;
        if (r == 0 || t.phase_sum() < best.phase_sum()) best = t;
    }
    return best;
}

bool same_bits(const RealVec& a, const RealVec& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

double max_abs(const RealVec& v) {
    double most = 0.0;
    for (double x : v) most = std::max(most, std::abs(x));
    return most;
}

void print_first_call(const CallTimes& t) {
    std::printf("  first call (call_number 1, unroll_level %d, cache_kb %d), best of %d:\n",
                kDefaultUnroll, kCacheKb, kRepeats);
    for (int k = 0; k < 6; ++k) std::printf("    %-10s %9.4f s\n", kPhaseNames[k], t.phase[k]);
    std::printf("    %-10s %9.4f s   (wall clock of the call %.4f s)\n", "total 1-6", t.phase_sum(),
                t.wall);
}

// Later calls at every unroll level; false if a level fails or changes the factor.
bool report_later_calls(const Problem& p, Factor& f) {
    std::printf("  later calls (call_number 2: symbolic, scatter, setup, numeric), best of %d:\n",
                kRepeats);
    std::printf("    %6s %9s %9s %9s %9s %9s %9s %9s\n", "unroll", "symbolic", "scatter", "setup",
                "numeric", "GFLOP/s", "vs lvl 1", "total");
    RealVec level_one;
    double numeric_one = 0.0;
    for (i32 unroll : kUnrollLevels) {
        i32 info = 0;
        const CallTimes t = best_factor(f, p, 2, unroll, info);
        if (info != 0) {
            std::printf("    unroll_level %d: chlfct_ failed with info_flag %d\n", unroll, info);
            return false;
        }
        if (unroll == 1) {
            level_one = f.fact_values;
            numeric_one = t.phase[5];
        } else if (!same_bits(f.fact_values, level_one)) {
            std::printf("    unroll_level %d: the factor differs from level 1\n", unroll);
            return false;
        }
        std::printf("    %6d %9.4f %9.4f %9.4f %9.4f %9.3f %9.2f %9.4f\n", unroll, t.phase[2],
                    t.phase[3], t.phase[4], t.phase[5], f.flops() / t.phase[5] * 1e-9,
                    numeric_one / t.phase[5], t.phase_sum());
    }
    std::printf(
        "    (every level gives bit-for-bit the factor of level 1; 'vs lvl 1' = numeric\n"
        "     time of level 1 / numeric time of the level)\n");
    return true;
}

// blkslv_ timings on b = A x for a random x; returns the best solve time.
double report_solve(const Problem& p, const Factor& f) {
    std::mt19937 gen(7);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    RealVec x_true(p.n);
    for (double& x : x_true) x = value(gen);
    const RealVec b = multiply(p, x_true);
    RealVec rhs(p.n);
    double best = 0.0;
    for (int r = 0; r < kSolveRepeats; ++r) {
        f.permute_in(b, rhs);
        const double start = wall_seconds();
        f.solve_in_place(rhs);
        const double t = wall_seconds() - start;
        if (r == 0 || t < best) best = t;
    }
    const RealVec x = f.permute_out(rhs);
    RealVec residual = multiply(p, x);
    for (i32 i = 0; i < p.n; ++i) residual[i] -= b[i];
    RealVec error(p.n);
    for (i32 i = 0; i < p.n; ++i) error[i] = x[i] - x_true[i];
    std::printf(
        "  blkslv_ (forward and backward, in the permuted order), best of %d: %.5f s wall\n",
        kSolveRepeats, best);
    std::printf("    ||A x - b||_inf / ||b||_inf = %.2e, ||x - x_true||_inf = %.2e\n",
                max_abs(residual) / max_abs(b), max_abs(error));
    return best;
}

bool run_problem(const Problem& p) {
    const Capacities need = required_capacities(p, kCacheKb, kDefaultUnroll);
    if (need.fact < 0) {
        std::printf("%s: the capacity probe failed\n", p.name.c_str());
        return false;
    }
    Factor f(p, need, kCacheKb);
    i32 info = 0;
    const CallTimes first = best_factor(f, p, 1, kDefaultUnroll, info);
    if (info != 0) {
        std::printf("%s: chlfct_ failed with info_flag %d\n", p.name.c_str(), info);
        return false;
    }
    std::printf(
        "%s: n = %d, nnz(A) = %d (both triangles), nnz(L) = %.0f, supernodes = %d,\n"
        "  update buffer = %d doubles, flops(factor) = %.3g\n",
        p.name.c_str(), p.n, p.ptr.back() - 1, f.nnz(), f.super_count, need.tmp, f.flops());
    print_first_call(first);
    const double solve = report_solve(p, f);
    std::printf("  total, first call (phases 1-6) + one solve: %.4f s\n",
                first.phase_sum() + solve);
    const bool ok = report_later_calls(p, f);
    std::printf("\n");
    return ok;
}

}  // namespace

int main() {
    const char* threads = std::getenv("OPENBLAS_NUM_THREADS");
    std::printf(
        "vatel sparse Cholesky benchmark: chlfct_ + blkslv_, single thread\n"
        "  (the factorization and the solve call no BLAS; OPENBLAS_NUM_THREADS=%s)\n\n",
        threads ? threads : "(unset)");
    bool ok = true;
    for (const IntVec& dims : {IntVec{300, 300}, IntVec{30, 30, 30}}) {
        ok = run_problem(grid_laplacian(dims)) && ok;
    }
    return ok ? 0 : 1;
}
