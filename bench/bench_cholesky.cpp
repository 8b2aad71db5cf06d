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
// the wall clock.  Before the grids, the later calls of the fixed-effects
// arrowhead (p = 2000) phase by phase in microseconds.  The factorization
// and the solves run on one thread and call no BLAS.
//
// Threads.  Then the numeric factorization alone (the values scattered by
// chlfct_, which stops before the numeric phase when given unroll level 3)
// on 1, 2, 4, 8 threads and all processors, by the schedule of the
// sequential update order (cholesky/numeric_parallel.h), against the
// sequential factorization of numeric.h in the same run: wall-clock best of
// kThreadRepeats, the speed-up sequential / threaded, and a check that every
// thread count gives the sequential factor bit for bit.  Problems: the 3D
// grids 30^3, 40^3 and 60^3, the normal matrices of the additive spline
// design with p = 2001 at n = 10^5 and 10^6, and the 2D grid 1000^2.  The
// machine's load average is printed with them: other processes share the
// processors, so the speed-ups are lower bounds.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "boundary/vatel.h"
#include "cholesky/numeric.h"
#include "cholesky/numeric_parallel.h"
#include "platform/threads.h"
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

// The fastest of `repeats` calls, by the sum of the phase times.
CallTimes best_factor(Factor& f, const Problem& p, i32 call_number, i32 unroll, i32& info,
                      int repeats = kRepeats) {
    CallTimes best;
    for (int r = 0; r < repeats; ++r) {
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

// Later calls on a small factor whose phases take microseconds (the
// fixed-effects arrowhead): the phases of the fastest of kSmallRepeats calls
// by their sum, in microseconds, with the wall time of that call.  Run
// before anything else, while the process time is small enough for the
// single-precision readings of gtimer_ to resolve fractions of a
// microsecond.
constexpr int kSmallRepeats = 2000;

// The storage of p with exact capacities after `repeats` first calls, the
// fastest of which is `first`; nothing, with the reason printed, when the
// capacity probe or a call fails.
std::optional<Factor> first_factor(const Problem& p, int repeats, CallTimes& first) {
    const Capacities need = required_capacities(p, kCacheKb, kDefaultUnroll);
    if (need.fact < 0) {
        std::printf("%s: the capacity probe failed\n", p.name.c_str());
        return std::nullopt;
    }
    std::optional<Factor> f(std::in_place, p, need, kCacheKb);
    i32 info = 0;
    first = best_factor(*f, p, 1, kDefaultUnroll, info, repeats);
    if (info != 0) {
        std::printf("%s: chlfct_ failed with info_flag %d\n", p.name.c_str(), info);
        return std::nullopt;
    }
    return f;
}

bool run_small_later_calls(const Problem& p) {
    CallTimes first;
    std::optional<Factor> f = first_factor(p, 1, first);
    if (!f) return false;
    i32 info = 0;
    const CallTimes best = best_factor(*f, p, 2, kDefaultUnroll, info, kSmallRepeats);
    if (info != 0) {
        std::printf("%s: chlfct_ failed with info_flag %d\n", p.name.c_str(), info);
        return false;
    }
    std::printf("%s: n = %d, nnz(A) = %d, supernodes = %d\n", p.name.c_str(), p.n,
                p.ptr.back() - 1, f->super_count);
    std::printf("  later calls (unroll_level %d), best of %d by the phase sum, microseconds:\n",
                kDefaultUnroll, kSmallRepeats);
    std::printf("    %9s %9s %9s %9s %9s %9s\n", "symbolic", "scatter", "setup", "numeric",
                "total", "wall");
    std::printf("    %9.2f %9.2f %9.2f %9.2f %9.2f %9.2f\n\n", best.phase[2] * 1e6,
                best.phase[3] * 1e6, best.phase[4] * 1e6, best.phase[5] * 1e6,
                best.phase_sum() * 1e6, best.wall * 1e6);
    return true;
}

bool run_problem(const Problem& p) {
    CallTimes first;
    std::optional<Factor> stored = first_factor(p, kRepeats, first);
    if (!stored) return false;
    Factor& f = *stored;
    const Capacities& need = f.cap;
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

constexpr int kThreadRepeats = 5;

double load_average() {
    double load = -1.0;
    if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &load) != 1) load = -1.0;
        std::fclose(f);
    }
    return load;
}

// A 64-bit FNV-1a digest of the factor's bytes, which stands in for a copy
// of the sequential factor on the large problems.
std::uint64_t digest(const RealVec& v) {
    std::uint64_t h = 1469598103934665603ull;
    const auto* bytes = reinterpret_cast<const unsigned char*>(v.data());
    for (std::size_t i = 0; i < v.size() * sizeof(double); ++i) {
        h = (h ^ bytes[i]) * 1099511628211ull;
    }
    return h;
}

// The numeric factorization on threads against the sequential one.  The
// values are scattered again (by chlfct_ stopping before the numeric
// phase, untimed) before every factorization.
bool run_threads(const Problem& p) {
    namespace ch = vatel::cholesky;
    const Capacities need = required_capacities(p, kCacheKb, kDefaultUnroll);
    if (need.fact < 0) {
        std::printf("%s: the capacity probe failed\n", p.name.c_str());
        return false;
    }
    Factor f(p, need, kCacheKb);
    double timing[7] = {0};
    i32 call_number = 1;
    auto scatter = [&] { return f.factor(p, std::exchange(call_number, 2), 3, timing) == 16; };
    if (!scatter()) {
        std::printf("%s: the scatter did not stop before the numeric phase\n", p.name.c_str());
        return false;
    }
    const ch::FactorStructure structure{f.super_count,      f.super_first.data(),
                                        f.col_super.data(), f.split_sizes.data(),
                                        f.sub_start.data(), f.sub_index.data(),
                                        f.fact_start.data()};
    const ch::UpdateKernels kernels = ch::update_kernels(mmpy4_, smxpy4_);
    double start = wall_seconds();
    const ch::NumericSchedule schedule(p.n, structure);
    const double schedule_time = wall_seconds() - start;
    std::printf("%s: n = %d, nnz(L) = %.0f, supernodes = %d, flops(factor) = %.3g, load "
                "average %.1f\n",
                p.name.c_str(), p.n, f.nnz(), f.super_count, f.flops(), load_average());
    std::printf("  schedule (once per pattern): %.4f s wall, %.1f MB\n", schedule_time,
                static_cast<double>(schedule.bytes()) / 1e6);

    IntVec work(2 * static_cast<std::size_t>(p.n) + 2 * static_cast<std::size_t>(f.super_count));
    double sequential = 0.0;
    int repeats = kThreadRepeats;
    for (int r = 0; r < repeats; ++r) {
        if (r > 0 && !scatter()) return false;
        start = wall_seconds();
        const i32 info = ch::block_factor(p.n, structure, f.fact_values.data(),
                                          static_cast<i32>(work.size()), work.data(), need.tmp,
                                          f.tmp_vec.data(), kernels);
        const double t = wall_seconds() - start;
        if (info != 0) {
            std::printf("  sequential factorization failed with %d\n", info);
            return false;
        }
        if (r == 0 || t < sequential) sequential = t;
        if (sequential > 2.0) repeats = std::min(repeats, 2);
    }
    const std::uint64_t expected = digest(f.fact_values);
    std::printf("  %-24s %9.4f s wall  %7.2f GFLOP/s  (best of %d)\n", "sequential (numeric.h)",
                sequential, f.flops() / sequential * 1e-9, repeats);
    const int all = vatel::platform::available_threads();
    bool ok = true;
    for (const int threads : {1, 2, 4, 8, all}) {
        start = wall_seconds();
        ch::ParallelFactorization parallel(schedule, structure, p.n, threads);
        const double setup = wall_seconds() - start;
        double best = 0.0;
        bool same = true;
        for (int r = 0; r < repeats; ++r) {
            if (!scatter()) return false;
            start = wall_seconds();
            const i32 info = parallel.factor(structure, f.fact_values.data(), need.tmp,
                                             f.tmp_vec.data(), kernels);
            const double t = wall_seconds() - start;
            same = same && info == 0 && digest(f.fact_values) == expected;
            if (r == 0 || t < best) best = t;
        }
        ok = ok && same;
        std::printf("  %2d thread%s %14s %9.4f s wall  %7.2f GFLOP/s  speed-up %5.2f  "
                    "(set-up %.3f s, %.1f MB)%s\n",
                    threads, threads == 1 ? " " : "s", "", best, f.flops() / best * 1e-9,
                    sequential / best, setup, static_cast<double>(parallel.bytes()) / 1e6,
                    same ? "" : "  FACTOR DIFFERS");
        std::fflush(stdout);
    }
    std::printf("  (every thread count gives the sequential factor bit for bit%s)\n\n",
                ok ? "" : ": NOT SO");
    return ok;
}

}  // namespace

// With arguments, only the threaded factorizations of the problems named:
// grid30, grid40, grid60, spline1e5, spline1e6, grid1000 (or "threads" for
// all of them).
int main(int argc, char** argv) {
    const std::vector<std::string> chosen(argv + 1, argv + argc);
    auto wanted = [&](const char* key) {
        return chosen.empty() || std::find(chosen.begin(), chosen.end(), key) != chosen.end() ||
               std::find(chosen.begin(), chosen.end(), "threads") != chosen.end();
    };
    const char* threads = std::getenv("OPENBLAS_NUM_THREADS");
    std::printf(
        "vatel sparse Cholesky benchmark: chlfct_ + blkslv_, single thread\n"
        "  (the factorization and the solve call no BLAS; OPENBLAS_NUM_THREADS=%s)\n\n",
        threads ? threads : "(unset)");
    bool ok = true;
    if (chosen.empty()) {
        std::mt19937_64 arrowhead_rng(20261225);
        ok = run_small_later_calls(fixed_effects_normal_matrix(1999, 1, 100000, arrowhead_rng));
        for (const IntVec& dims : {IntVec{300, 300}, IntVec{30, 30, 30}}) {
            ok = run_problem(grid_laplacian(dims)) && ok;
        }
    }

    std::printf(
        "Numeric factorization on threads (%d processors; built %s OpenMP), wall clock,\n"
        "best of %d, speed-up = sequential time / threaded time in this run:\n\n",
        vatel::platform::available_threads(),
        vatel::platform::threads_supported() ? "with" : "without", kThreadRepeats);
    std::mt19937_64 rng(2001);
    if (wanted("grid30")) ok = run_threads(grid_laplacian({30, 30, 30})) && ok;
    if (wanted("grid40")) ok = run_threads(grid_laplacian({40, 40, 40})) && ok;
    if (wanted("grid60")) ok = run_threads(grid_laplacian({60, 60, 60})) && ok;
    if (wanted("spline1e5")) ok = run_threads(spline_normal_matrix(2, 1000, 100000, rng)) && ok;
    if (wanted("spline1e6")) ok = run_threads(spline_normal_matrix(2, 1000, 1000000, rng)) && ok;
    if (wanted("grid1000")) ok = run_threads(grid_laplacian({1000, 1000})) && ok;
    return ok ? 0 : 1;
}
