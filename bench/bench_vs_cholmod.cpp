// vatel's sparse Cholesky against CHOLMOD and Eigen, side by side in one
// process, one thread, on the same matrices.
//
// Peers.
//   CHOLMOD  C API, supernodal, AMD ordering only (nmethods = 1), with its
//            default postordering; BLAS and OpenMP held to one thread
//            (OPENBLAS_NUM_THREADS=1 and OMP_THREAD_LIMIT=1 must be set
//            before the process starts; `make bench` does).
//   Eigen    SimplicialLLT with its AMD ordering, lower triangle.
// vatel runs chlfct_ with the interior-point solvers' defaults (unroll
// level 4, cache_kb 64) and blkslv_ between the permutations.
//
// Times (wall clock, best of several runs):
//   first  vatel: chlfct_ with call_number 1 (ordering, partition, symbolic,
//          scatter, set-up, numeric); CHOLMOD: cholmod_analyze +
//          cholmod_factorize; Eigen: compute (analyzePattern + factorize)
//   later  vatel: chlfct_ with call_number 2 (as every later interior-point
//          iteration: symbolic, scatter, set-up, numeric); CHOLMOD:
//          cholmod_factorize on the analysed L; Eigen: factorize
//   numeric  vatel's numeric phase alone (timing element 6 of the later
//          call, process seconds), against the peers' later call
//   solve  vatel: permute, blkslv_, permute back; CHOLMOD: cholmod_solve;
//          Eigen: solve
// Ratios are peer time / vatel time: above 1 means vatel is faster.
// GFLOP/s of the numeric factorization use each library's own flop count
// (vatel: sum of squared column counts; CHOLMOD: Common->fl, the same
// measure on its own factor; Eigen gives none, shown as -).
#include <cholmod.h>

#include <Eigen/SparseCholesky>
#include <Eigen/SparseCore>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "cholmod_peer.h"
#include "sparse_problems.h"

extern "C" {
void openblas_set_num_threads(int) __attribute__((weak));
}

namespace {

using namespace vatel_bench;

constexpr i32 kCacheKb = 64;
constexpr i32 kUnroll = 4;

// Best of at least three and at most seven runs, stopping once the runs
// have taken `budget` seconds; a single run when the first alone takes more
// than kSlowRun seconds (Eigen's simplicial factorization of the larger
// matrices).  Runs that take well under a millisecond (the arrowhead) go on
// past seven until they have taken kShortBudget seconds or kMostRuns runs,
// so that their best is as likely to be an undisturbed run as that of the
// longer ones.  The machine is shared, so only the best run says something.
constexpr double kSlowRun = 10.0;
constexpr double kShortBudget = 0.25;
constexpr int kMostRuns = 2000;

double best_time(const std::function<void()>& run, double budget = 3.0) {
    double best = 1e300, spent = 0.0;
    for (int r = 0; r < kMostRuns; ++r) {
        const double start = wall_seconds();
        run();
        const double t = wall_seconds() - start;
        best = std::min(best, t);
        spent += t;
        if ((r >= 2 && spent > budget) || (r == 0 && t > kSlowRun)) break;
        if (r >= 6 && spent > kShortBudget) break;
    }
    return best;
}

struct Times {
    double first = 0, later = 0, numeric = 0, solve = 0, flops = 0, residual = 0;
    bool ok = false;
};

double relative_residual(const Problem& p, const RealVec& x, const RealVec& b) {
    const RealVec ax = multiply(p, x);
    double r = 0.0, s = 0.0;
    for (i32 i = 0; i < p.n; ++i) {
        r = std::max(r, std::abs(ax[i] - b[i]));
        s = std::max(s, std::abs(b[i]));
    }
    return r / s;
}

RealVec right_hand_side(const Problem& p) {
    RealVec x(p.n);
    for (i32 i = 0; i < p.n; ++i) x[i] = 1.0 + 0.5 * std::sin(0.37 * i);
    return multiply(p, x);
}

Times run_vatel(const Problem& p, const RealVec& b) {
    Times t;
    const Capacities cap = required_capacities(p, kCacheKb, kUnroll);
    if (cap.fact < 0) return t;
    Factor f(p, cap, kCacheKb);
    i32 info = 0;
    double timing[7] = {0};
    t.first = best_time([&] { info = f.factor(p, 1, kUnroll, timing); });
    if (info != 0) return t;
    t.numeric = 1e300;
    t.later = best_time([&] {
        double later_timing[7] = {0};
        info = f.factor(p, 2, kUnroll, later_timing);
        t.numeric = std::min(t.numeric, later_timing[5]);
    });
    if (info != 0) return t;
    RealVec rhs(p.n), x;
    t.solve = best_time([&] {
        f.permute_in(b, rhs);
        f.solve_in_place(rhs);
        x = f.permute_out(rhs);
    });
    t.flops = f.flops();
    t.residual = relative_residual(p, x, b);
    t.ok = true;
    return t;
}

Times run_cholmod(const Problem& p, const RealVec& b) {
    Times t;
    cholmod_common c;
    start_supernodal_amd(&c);
    cholmod_sparse* A = cholmod_lower(p, &c);
    cholmod_factor* L = nullptr;
    t.first = best_time([&] {
        if (L) cholmod_free_factor(&L, &c);
        L = cholmod_analyze(A, &c);
        cholmod_factorize(A, L, &c);
    });
    t.flops = c.fl;
    t.later = best_time([&] { cholmod_factorize(A, L, &c); });
    t.numeric = t.later;
    cholmod_dense* B = cholmod_allocate_dense(p.n, 1, p.n, CHOLMOD_REAL, &c);
    std::copy(b.begin(), b.end(), static_cast<double*>(B->x));
    cholmod_dense* X = nullptr;
    t.solve = best_time([&] {
        if (X) cholmod_free_dense(&X, &c);
        X = cholmod_solve(CHOLMOD_A, L, B, &c);
    });
    const double* xs = static_cast<const double*>(X->x);
    t.residual = relative_residual(p, RealVec(xs, xs + p.n), b);
    t.ok = c.status == CHOLMOD_OK && L->minor == static_cast<std::size_t>(p.n);
    cholmod_free_dense(&X, &c);
    cholmod_free_dense(&B, &c);
    cholmod_free_factor(&L, &c);
    cholmod_free_sparse(&A, &c);
    cholmod_finish(&c);
    return t;
}

Times run_eigen(const Problem& p, const RealVec& b) {
    using SpMat = Eigen::SparseMatrix<double, Eigen::ColMajor, int>;
    Times t;
    std::vector<Eigen::Triplet<double, int>> entries;
    for (i32 j = 0; j < p.n; ++j) {
        for (i32 e = p.ptr[j] - 1; e < p.ptr[j + 1] - 1; ++e) {
            if (p.col[e] - 1 >= j) entries.emplace_back(p.col[e] - 1, j, p.val[e]);
        }
    }
    SpMat A(p.n, p.n);
    A.setFromTriplets(entries.begin(), entries.end());
    Eigen::SimplicialLLT<SpMat, Eigen::Lower, Eigen::AMDOrdering<int>> llt;
    t.first = best_time([&] { llt.compute(A); });
    t.later = best_time([&] { llt.factorize(A); });
    t.numeric = t.later;
    const Eigen::Map<const Eigen::VectorXd> rhs(b.data(), p.n);
    Eigen::VectorXd x;
    t.solve = best_time([&] { x = llt.solve(rhs); });
    t.residual = relative_residual(p, RealVec(x.data(), x.data() + p.n), b);
    t.ok = llt.info() == Eigen::Success;
    return t;
}

double ratio(double peer, double mine) { return mine > 0 ? peer / mine : 0.0; }

void report(const Problem& p, bool with_eigen) {
    const RealVec b = right_hand_side(p);
    std::printf("\n%s  (n = %d, nnz(A) = %zu)\n", p.name.c_str(), p.n, p.col.size());
    std::fflush(stdout);
    const Times v = run_vatel(p, b);
    const Times c = run_cholmod(p, b);
    Times e;
    if (with_eigen) e = run_eigen(p, b);
    std::printf("  %-8s %11s %11s %11s %11s %9s %10s\n", "", "first", "later", "numeric", "solve",
                "GFLOP/s", "residual");
    auto line = [](const char* who, const Times& t, double numeric_time) {
        char rate[32] = "        -";
        if (t.flops > 0) std::snprintf(rate, sizeof rate, "%9.2f", t.flops / numeric_time * 1e-9);
        std::printf("  %-8s %10.7fs %10.7fs %10.7fs %10.7fs %s %10.1e%s\n", who, t.first,
                    t.later, t.numeric, t.solve, rate, t.residual, t.ok ? "" : "  FAILED");
    };
    line("vatel", v, v.numeric);
    line("CHOLMOD", c, c.numeric);
    if (with_eigen) line("Eigen", e, e.numeric);
    std::printf("  ratios peer/vatel:   first %6.2f   later %6.2f   numeric %6.2f   solve %6.2f  (CHOLMOD)\n",
                ratio(c.first, v.first), ratio(c.later, v.later), ratio(c.later, v.numeric),
                ratio(c.solve, v.solve));
    if (with_eigen) {
        std::printf("                       first %6.2f   later %6.2f   numeric %6.2f   solve %6.2f  (Eigen)\n",
                    ratio(e.first, v.first), ratio(e.later, v.later), ratio(e.later, v.numeric),
                    ratio(e.solve, v.solve));
    } else {
        std::printf("                       Eigen left out (--no-eigen, or its simplicial factorization of this matrix takes minutes)\n");
    }
    std::fflush(stdout);
}

// The report of one matrix from a child process of its own.  vatel's
// numeric time is timing element 6, the difference of two single-precision
// process-time readings, whose resolution falls as the process ages: after
// the minutes of processor time that the large matrices take, one step of a
// float reading is longer than the arrowhead's whole numeric phase.  A
// child starts its processor time from zero.  The matrix is made in the
// parent, which keeps drawing the random matrices in the same sequence.
// Without a child (fork fails) the report is made here, as before.
void report_in_child(const Problem& p, bool with_eigen) {
    std::fflush(stdout);
    const pid_t child = fork();
    if (child < 0) {
        std::printf("  (no child process: reported from this process)\n");
        report(p, with_eigen);
        return;
    }
    if (child == 0) {
        report(p, with_eigen);
        std::fflush(stdout);
        std::_Exit(0);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        std::printf("  the report of %s did not complete\n", p.name.c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (openblas_set_num_threads) openblas_set_num_threads(1);
    const char* blas_threads = std::getenv("OPENBLAS_NUM_THREADS");
    const char* omp_limit = std::getenv("OMP_THREAD_LIMIT");
    if (!blas_threads || std::strcmp(blas_threads, "1") != 0 || !omp_limit ||
        std::strcmp(omp_limit, "1") != 0) {
        std::printf("warning: set OPENBLAS_NUM_THREADS=1 and OMP_THREAD_LIMIT=1 before starting, "
                    "or CHOLMOD may use several threads\n");
    }
    // Optional arguments: --no-eigen leaves Eigen out; any other selects the
    // matrices whose name contains it.
    std::string only;
    bool eigen = true;
    for (int a = 1; a < argc; ++a) {
        if (std::strcmp(argv[a], "--no-eigen") == 0) {
            eigen = false;
        } else {
            only = argv[a];
        }
    }
    std::printf("vatel chlfct_/blkslv_ (unroll %d, cache_kb %d) against CHOLMOD %d.%d.%d "
                "(supernodal, AMD) and Eigen %d.%d.%d SimplicialLLT (AMD); one thread\n",
                kUnroll, kCacheKb, CHOLMOD_MAIN_VERSION, CHOLMOD_SUB_VERSION,
                CHOLMOD_SUBSUB_VERSION, EIGEN_WORLD_VERSION, EIGEN_MAJOR_VERSION,
                EIGEN_MINOR_VERSION);
    std::mt19937_64 rng(20261225);
    struct Case {
        std::function<Problem()> make;
        std::string key;
        bool with_eigen;
    };
    const std::vector<Case> cases = {
        {[] { return grid_laplacian({300, 300}); }, "2D grid 300", true},
        {[] { return grid_laplacian({1000, 1000}); }, "2D grid 1000", false},
        {[] { return grid_laplacian({20, 20, 20}); }, "3D grid 20", true},
        {[] { return grid_laplacian({40, 40, 40}); }, "3D grid 40", true},
        {[] { return grid_laplacian({60, 60, 60}); }, "3D grid 60", false},
        {[&] { return spline_normal_matrix(2, 1000, 100000, rng); }, "spline n=100000", true},
        {[&] { return spline_normal_matrix(2, 1000, 1000000, rng); }, "spline n=1000000", true},
        {[&] { return fixed_effects_normal_matrix(1999, 1, 100000, rng); }, "fixed effects", true},
        {[&] { return stencil_normal_matrix(200, 80000, rng); }, "9-point stencil", true},
    };
    for (const Case& c : cases) {
        if (!only.empty() && c.key.find(only) == std::string::npos) continue;
        const Problem p = c.make();
        report_in_child(p, eigen && c.with_eigen);
    }
    return 0;
}
