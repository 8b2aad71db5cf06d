// The analysed fit workspace against the exported solvers.
//
// A FitWorkspace forms only the entries of the normal matrix that the
// factorization reads, from a term map built once, and orders the pattern
// once before the first iteration.  Given the same problem and start, its
// runs must reproduce srqfn_ and srqfnc_ to the last bit: every component
// of the final iterate, the iteration count and the status, at every
// unroll level, for designs of the shapes the R layer fits (B-spline bands,
// fixed effects, penalty rows of a grid, scattered sparse columns, explicit
// zero entries).  The term map itself is checked against the general
// product on the entries the driver reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "boundary/vatel.h"
#include "platform/blas_threads.h"
#include "platform/threads.h"
#include "reference_iteration.h"
#include "solvers/fit_workspace.h"
#include "solvers/normal_matrix_plan.h"
#include "sparse_kit/products.h"

namespace {

using i32 = std::int32_t;
using IntVec = std::vector<i32>;
using RealVec = std::vector<double>;
using vatel::solvers::FitWorkspace;

// A CSR matrix, 1-based.
struct Csr {
    i32 rows = 0, cols = 0;
    RealVec val;
    IntVec col;
    IntVec ptr{1};
};

// Rows of (column, value) pairs to CSR.
Csr from_rows(i32 cols, const std::vector<std::vector<std::pair<i32, double>>>& rows) {
    Csr c;
    c.rows = static_cast<i32>(rows.size());
    c.cols = cols;
    for (const auto& row : rows) {
        for (const auto& [j, v] : row) {
            c.col.push_back(j);
            c.val.push_back(v);
        }
        c.ptr.push_back(static_cast<i32>(c.col.size()) + 1);
    }
    return c;
}

// The transpose, rows sorted by column as a column-compressed source gives.
Csr transpose(const Csr& a) {
    std::vector<std::vector<std::pair<i32, double>>> rows(a.cols);
    for (i32 i = 1; i <= a.rows; ++i)
        for (i32 k = a.ptr[i - 1]; k < a.ptr[i]; ++k)
            rows[a.col[k - 1] - 1].push_back({i, a.val[k - 1]});
    return from_rows(a.rows, rows);
}

// A quantile regression: the design X (n x m, by rows) and the response.
struct Design {
    std::string name;
    Csr x;  // n rows (observations), m columns (parameters)
    RealVec y;
};

double uniform(std::mt19937& g, double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(g);
}

// Cubic B-spline-like bands: an intercept and four consecutive basis
// columns per observation.
Design spline_design(i32 n, i32 m, unsigned seed) {
    std::mt19937 g(seed);
    std::vector<std::vector<std::pair<i32, double>>> rows(n);
    RealVec y(n);
    for (i32 i = 0; i < n; ++i) {
        const double t = uniform(g, 0.0, 1.0);
        const i32 first = 2 + std::min(m - 5, static_cast<i32>(t * (m - 4)));
        rows[i].push_back({1, 1.0});
        for (i32 k = 0; k < 4; ++k) rows[i].push_back({first + k, uniform(g, 0.05, 0.7)});
        y[i] = std::sin(6.0 * t) + uniform(g, -0.5, 0.5);
    }
    return {"spline", from_rows(m, rows), y};
}

// Fixed effects: a slope and one group indicator per observation.
Design fixed_effects_design(i32 n, i32 groups, unsigned seed) {
    std::mt19937 g(seed);
    std::vector<std::vector<std::pair<i32, double>>> rows(n);
    RealVec y(n);
    for (i32 i = 0; i < n; ++i) {
        const i32 group = 2 + (i < groups ? i : static_cast<i32>(g() % groups));
        const double x = uniform(g, -1.0, 1.0);
        rows[i] = {{1, x}, {group, 1.0}};
        y[i] = 0.5 * x + 0.1 * group + uniform(g, -1.0, 1.0);
    }
    return {"fixed_effects", from_rows(groups + 1, rows), y};
}

// A k x k grid of values seen through noisy observations of single cells,
// plus penalty rows (differences of neighbours) with response 0.
Design grid_design(i32 k, i32 n_obs, unsigned seed) {
    std::mt19937 g(seed);
    const i32 m = k * k;
    std::vector<std::vector<std::pair<i32, double>>> rows;
    RealVec y;
    for (i32 i = 0; i < n_obs; ++i) {
        const i32 cell = 1 + (i < m ? i : static_cast<i32>(g() % m));
        rows.push_back({{cell, 1.0}});
        y.push_back(std::cos(0.3 * cell) + uniform(g, -0.3, 0.3));
    }
    for (i32 r = 0; r < k; ++r) {
        for (i32 c = 0; c < k; ++c) {
            const i32 cell = 1 + r * k + c;
            if (c + 1 < k) rows.push_back({{cell, 0.5}, {cell + 1, -0.5}});
            if (r + 1 < k) rows.push_back({{cell, 0.5}, {cell + k, -0.5}});
        }
    }
    y.resize(rows.size(), 0.0);
    return {"grid", from_rows(m, rows), y};
}

// Scattered columns, unsorted within rows, and explicit zeros (some
// multiplying negative entries, so that products of -0.0 occur); with
// `repeats`, some rows also hold a column twice (the products add both).
Design scattered_design(i32 n, i32 m, unsigned seed, bool repeats = false) {
    std::mt19937 g(seed);
    std::vector<std::vector<std::pair<i32, double>>> rows(n);
    RealVec y(n);
    for (i32 i = 0; i < n; ++i) {
        rows[i].push_back({1 + (i % m), uniform(g, 0.5, 2.0)});
        const i32 extra = static_cast<i32>(g() % 4);
        for (i32 e = 0; e < extra; ++e) {
            const i32 j = 1 + static_cast<i32>(g() % m);
            bool present = false;
            for (const auto& [c, v] : rows[i]) present = present || c == j;
            if (present) continue;
            const double v = (g() % 5 == 0) ? 0.0 : uniform(g, -1.5, 1.5);
            rows[i].push_back({j, v});
        }
        if (repeats && g() % 3 == 0) {
            rows[i].push_back({rows[i].back().first, uniform(g, -1.0, 1.0)});
        }
        std::shuffle(rows[i].begin() + 1, rows[i].end(), g);
        y[i] = uniform(g, -2.0, 2.0);
    }
    return {repeats ? "repeated_columns" : "scattered", from_rows(m, rows), y};
}

std::vector<Design> designs() {
    return {spline_design(300, 24, 1), spline_design(500, 60, 2),
            fixed_effects_design(400, 40, 3), grid_design(7, 120, 4),
            scattered_design(250, 30, 5), scattered_design(80, 12, 6),
            scattered_design(200, 20, 7, true)};
}

// The linear program of a regression quantile, as the R layer poses it:
// A = X', b = (1 - tau) X'1, x = 1 - tau, s = tau, y = 0, and z, w the
// parts of the residual y - X 0 = y of either sign plus a margin.
struct Program {
    i32 n = 0, m = 0;
    Csr a, a_t;
    RealVec b;
    RealVec x, s, y, z, w;
};

Program program(const Design& d, double tau) {
    Program p;
    p.n = d.x.rows;
    p.m = d.x.cols;
    p.a_t = d.x;
    p.a = transpose(d.x);
    p.b.assign(p.m, 0.0);
    for (i32 i = 1; i <= p.m; ++i)
        for (i32 k = p.a.ptr[i - 1]; k < p.a.ptr[i]; ++k) p.b[i - 1] += (1.0 - tau) * p.a.val[k - 1];
    p.x.assign(p.n, 1.0 - tau);
    p.s.assign(p.n, tau);
    p.y.assign(p.m, 0.0);
    for (i32 i = 0; i < p.n; ++i) {
        p.z.push_back(std::max(-d.y[i], 0.0) + 0.1);
        p.w.push_back(std::max(d.y[i], 0.0) + 0.1);
    }
    return p;
}

// Constraints R beta >= r on a few parameters (R is q x m): bounds and
// differences of neighbouring coefficients.
struct Constraints {
    i32 q = 0;
    Csr r, r_t;
    RealVec c2, x2, z2;
};

Constraints constraints(i32 m, unsigned seed) {
    std::mt19937 g(seed);
    std::vector<std::vector<std::pair<i32, double>>> rows;
    RealVec rhs;
    for (i32 j = 2; j + 1 <= m; j += 3) {
        rows.push_back({{j, 1.0}, {j + 1, -1.0}});
        rhs.push_back(uniform(g, -0.5, 0.0));
        rows.push_back({{j, 1.0}});
        rhs.push_back(-3.0);
    }
    Constraints c;
    c.r = from_rows(m, rows);
    c.q = c.r.rows;
    c.r_t = transpose(c.r);
    for (double v : rhs) c.c2.push_back(-v);
    c.z2.assign(c.q, 0.2);
    c.x2.assign(c.q, 0.5);
    return c;
}

bool same_bits(const RealVec& u, const RealVec& v) {
    return u.size() == v.size() &&
           (u.empty() || std::memcmp(u.data(), v.data(), u.size() * sizeof(double)) == 0);
}

struct Result {
    i32 info = -1, iterations = -1;
    RealVec x, s, y, z, w, x2, z2;
};

void expect_identical(const Result& fast, const Result& exported, const std::string& what) {
    EXPECT_EQ(fast.info, exported.info) << what;
    EXPECT_EQ(fast.iterations, exported.iterations) << what;
    EXPECT_TRUE(same_bits(fast.x, exported.x)) << what << ": x";
    EXPECT_TRUE(same_bits(fast.s, exported.s)) << what << ": s";
    EXPECT_TRUE(same_bits(fast.y, exported.y)) << what << ": y";
    EXPECT_TRUE(same_bits(fast.z, exported.z)) << what << ": z";
    EXPECT_TRUE(same_bits(fast.w, exported.w)) << what << ": w";
    EXPECT_TRUE(same_bits(fast.x2, exported.x2)) << what << ": x2";
    EXPECT_TRUE(same_bits(fast.z2, exported.z2)) << what << ": z2";
}

constexpr i32 kCacheKb = 64;
constexpr i32 kIterationLimit = 60;

vatel::solvers::DesignPattern pattern_of(const Program& p, const Constraints* c) {
    vatel::solvers::DesignPattern d;
    d.n_obs = p.n;
    d.n_par = p.m;
    d.a_col = p.a.col.data();
    d.a_ptr = p.a.ptr.data();
    d.a_t_col = p.a_t.col.data();
    d.a_t_ptr = p.a_t.ptr.data();
    if (c != nullptr) {
        d.constrained = true;
        d.n_ineq = c->q;
        d.r_col = c->r.col.data();
        d.r_ptr = c->r.ptr.data();
        d.r_t_col = c->r_t.col.data();
        d.r_t_ptr = c->r_t.ptr.data();
    }
    return d;
}

double gap_tolerance(const Program& p) {
    double gap = 0.0;
    for (i32 i = 0; i < p.n; ++i) gap += p.z[i] * p.x[i] + p.w[i] * p.s[i];
    return 1e-10 * gap;
}

// srqfn_ with work arrays of exactly the sizes the analysis found.
Result exported_plain(const Program& p, const vatel::solvers::FitSizes& z, i32 unroll) {
    const i32 n = p.n, m = p.m;
    const i32 nnz = static_cast<i32>(p.a.val.size());
    i32 prod = z.normal_nnz, sub = z.sub_count, fact = z.fact_nnz, tmp = std::max(z.tmp_size, 1);
    RealVec aq_val(nnz), msr_val(prod + 1), prod_val(prod), fact_values(fact), tmp_vec(tmp),
        par_work(3 * m), obs_work(14 * n), rhs_work(m), timing(7);
    IntVec aq_col(nnz), aq_ptr(m + 1), msr_index(prod + 1), prod_col(prod), prod_ptr(m + 1),
        sub_index(std::max(sub, z.adj_len)), sub_start(m + 1), fact_start(m + 1),
        factor_maps(5 * m), int_work(7 * m + 3), super_first(m + 1);
    std::copy(p.z.begin(), p.z.end(), obs_work.begin() + n);
    std::copy(p.w.begin(), p.w.end(), obs_work.begin() + 2 * n);
    Result r;
    r.x = p.x;
    r.s = p.s;
    r.y = p.y;
    i32 cache = kCacheKb, level = unroll, info = 0, iterations = kIterationLimit;
    double tol = gap_tolerance(p);
    i32 unused = 0;
    srqfn_(&n, &m, &unused, p.a_t.val.data(), p.a_t.col.data(), p.a_t.ptr.data(), p.a.val.data(),
           p.a.col.data(), p.a.ptr.data(), &unused, aq_val.data(), aq_col.data(), aq_ptr.data(),
           msr_val.data(), msr_index.data(), &prod, prod_val.data(), prod_col.data(),
           prod_ptr.data(), &sub, sub_index.data(), sub_start.data(), &fact, fact_values.data(),
           fact_start.data(), factor_maps.data(), &unused, int_work.data(), super_first.data(),
           &tmp, tmp_vec.data(), par_work.data(), obs_work.data(), &cache, &level, r.x.data(),
           r.s.data(), &unused, rhs_work.data(), r.y.data(), p.b.data(), &tol, &info,
           &iterations, timing.data());
    r.info = info;
    r.iterations = iterations;
    r.z.assign(obs_work.begin() + n, obs_work.begin() + 2 * n);
    r.w.assign(obs_work.begin() + 2 * n, obs_work.begin() + 3 * n);
    return r;
}

Result workspace_plain(FitWorkspace& ws, const Program& p, i32 unroll, int threads = 1) {
    Result r;
    r.x = p.x;
    r.s = p.s;
    r.y = p.y;
    r.z = p.z;
    r.w = p.w;
    namespace kit = vatel::kit;
    const vatel::solvers::PlainProblem problem{
        p.n, p.m, kit::CsrView(p.a_t.val.data(), p.a_t.col.data(), p.a_t.ptr.data()),
        kit::CsrView(p.a.val.data(), p.a.col.data(), p.a.ptr.data()), p.b.data()};
    EXPECT_TRUE(ws.matches(problem));
    const vatel::solvers::PlainIterate it{r.x.data(), r.s.data(), r.y.data(), r.z.data(),
                                          r.w.data()};
    RealVec timing(7);
    r.info = 0;
    r.iterations = kIterationLimit;
    ws.run_plain(problem, it, gap_tolerance(p), unroll, r.info, r.iterations, timing.data(),
                 threads);
    return r;
}

Result exported_constrained(const Program& p, const Constraints& c,
                            const vatel::solvers::FitSizes& z, i32 prod1, i32 prod2,
                            i32 unroll) {
    const i32 n = p.n, m = p.m, q = c.q;
    const i32 scaled = std::max(static_cast<i32>(p.a.val.size()), static_cast<i32>(c.r.val.size()));
    i32 sum = z.normal_nnz, sub = z.sub_count, fact = z.fact_nnz, tmp = std::max(z.tmp_size, 1);
    i32 cap1 = prod1, cap2 = std::max(prod2, 1);
    RealVec aq_val(scaled), msr_val(sum + 1), prod_val(cap1), prod2_val(cap2), sum_val(sum),
        fact_values(fact), tmp_vec(tmp), corr_work(std::max(n, q)), par(6 * m), obs(10 * n),
        ineq(7 * std::max(q, 1)), timing(7);
    IntVec aq_col(scaled), aq_ptr(m + 1), msr_index(sum + 1), prod_col(cap1), prod_ptr(m + 1),
        prod2_col(cap2), prod2_ptr(m + 1), sum_col(sum), sum_ptr(m + 1),
        sub_index(std::max(sub, z.adj_len)), sub_start(m + 1), fact_start(m + 1),
        factor_maps(5 * m), int_work(7 * m + 3), super_first(m + 1);
    std::copy(p.b.begin(), p.b.end(), par.begin());
    std::copy(p.z.begin(), p.z.end(), obs.begin());
    std::copy(p.w.begin(), p.w.end(), obs.begin() + n);
    std::copy(c.z2.begin(), c.z2.end(), ineq.begin() + q);
    Result r;
    r.x = p.x;
    r.s = p.s;
    r.y = p.y;
    r.x2 = c.x2;
    i32 cache = kCacheKb, level = unroll, info = 0, iterations = kIterationLimit, n_ineq = q;
    double tol = gap_tolerance(p);
    i32 unused = 0;
    srqfnc_(&n, &m, &unused, p.a_t.val.data(), p.a_t.col.data(), p.a_t.ptr.data(),
            p.a.val.data(), p.a.col.data(), p.a.ptr.data(), &n_ineq, &unused, c.r.val.data(),
            c.r.col.data(), c.r.ptr.data(), c.r_t.val.data(), c.r_t.col.data(), c.r_t.ptr.data(),
            &unused, aq_val.data(), aq_col.data(), aq_ptr.data(), msr_val.data(),
            msr_index.data(), &cap1, prod_val.data(), prod_col.data(), prod_ptr.data(), &cap2,
            prod2_val.data(), prod2_col.data(), prod2_ptr.data(), &sum, sum_val.data(),
            sum_col.data(), sum_ptr.data(), &sub, sub_index.data(), sub_start.data(), &fact,
            fact_values.data(), fact_start.data(), factor_maps.data(), &unused, int_work.data(),
            super_first.data(), &tmp, tmp_vec.data(), &unused, corr_work.data(), par.data(),
            obs.data(), ineq.data(), &cache, &level, r.x.data(), r.x2.data(), r.s.data(), &unused,
            &unused, c.c2.data(), r.y.data(), &tol, &info, &iterations, timing.data());
    r.info = info;
    r.iterations = iterations;
    r.z.assign(obs.begin(), obs.begin() + n);
    r.w.assign(obs.begin() + n, obs.begin() + 2 * n);
    r.z2.assign(ineq.begin() + q, ineq.begin() + 2 * q);
    return r;
}

Result workspace_constrained(FitWorkspace& ws, const Program& p, const Constraints& c,
                             i32 unroll, int threads = 1) {
    Result r;
    r.x = p.x;
    r.s = p.s;
    r.y = p.y;
    r.z = p.z;
    r.w = p.w;
    r.x2 = c.x2;
    r.z2 = c.z2;
    namespace kit = vatel::kit;
    const vatel::solvers::ConstrainedProblem problem{
        p.n,
        p.m,
        c.q,
        kit::CsrView(p.a_t.val.data(), p.a_t.col.data(), p.a_t.ptr.data()),
        kit::CsrView(p.a.val.data(), p.a.col.data(), p.a.ptr.data()),
        kit::CsrView(c.r.val.data(), c.r.col.data(), c.r.ptr.data()),
        kit::CsrView(c.r_t.val.data(), c.r_t.col.data(), c.r_t.ptr.data()),
        p.b.data(),
        c.c2.data()};
    EXPECT_TRUE(ws.matches(problem));
    const vatel::solvers::ConstrainedIterate it{r.x.data(), r.x2.data(), r.s.data(), r.y.data(),
                                                r.z.data(), r.z2.data(), r.w.data()};
    RealVec timing(7);
    r.info = 0;
    r.iterations = kIterationLimit;
    ws.run_constrained(problem, it, gap_tolerance(p), unroll, r.info, r.iterations,
                       timing.data(), threads);
    return r;
}

// The iteration as it stood before its loops were fused (reference_iteration.h),
// on work arrays laid out as srqfn_ lays them out: the general product, its
// split and the driver's own ordering in the first iteration.
Result reference_plain(const Program& p, const vatel::solvers::FitSizes& z, i32 unroll,
                       int threads) {
    namespace s = vatel::solvers;
    namespace kit = vatel::kit;
    const i32 n = p.n, m = p.m;
    const i32 nnz = static_cast<i32>(p.a.val.size());
    const i32 prod = z.normal_nnz, tmp = std::max(z.tmp_size, 1);
    // As in the workspace runs, the dot products on one BLAS thread.
    const vatel::platform::SingleThreadedBlas one_blas_thread;
    RealVec aq_val(nnz), msr_val(prod + 1), prod_val(prod), fact_values(z.fact_nnz),
        tmp_vec(tmp), par(3 * m), obs(12 * n), rhs(m), timing(7);
    IntVec aq_col(nnz), aq_ptr(m + 1), msr_index(prod + 1), prod_col(prod), prod_ptr(m + 1),
        sub_index(std::max(z.sub_count, z.adj_len)), sub_start(m + 1), fact_start(m + 1),
        maps(5 * m), int_work(7 * m + 3), super_first(m + 1);
    Result r;
    r.x = p.x;
    r.s = p.s;
    r.y = p.y;
    r.z = p.z;
    r.w = p.w;
    const s::PlainProblem problem{
        n, m, kit::CsrView(p.a_t.val.data(), p.a_t.col.data(), p.a_t.ptr.data()),
        kit::CsrView(p.a.val.data(), p.a.col.data(), p.a.ptr.data()), p.b.data()};
    const s::PlainIterate it{r.x.data(), r.s.data(), r.y.data(), r.z.data(), r.w.data()};
    double* const o = obs.data();
    const s::PlainVectors v{{o, o + n, o + 2 * n, o + 3 * n, o + 4 * n, o + 5 * n, o + 6 * n,
                             o + 7 * n},
                            o + 8 * n, o + 9 * n, o + 10 * n, o + 11 * n, par.data() + 2 * m,
                            rhs.data(), par.data()};
    const vatel::cholesky::FactorCall storage = s::factor_storage(
        m, sub_start.data(), sub_index.data(), z.sub_count, fact_start.data(),
        fact_values.data(), z.fact_nnz, maps.data(), maps.data() + m, maps.data() + 2 * m,
        maps.data() + 3 * m, super_first.data(), maps.data() + 4 * m, int_work.data(),
        tmp_vec.data(), tmp, kCacheKb, unroll, timing.data());
    s::NormalEquations equations(msr_val.data(), msr_index.data(), prod, storage,
                                 par.data() + m);
    r.info = 0;
    r.iterations = kIterationLimit;
    vatel_reference::solve_plain(problem, it, v, s::ScaledMatrix{aq_val.data(), aq_col.data(),
                                                                 aq_ptr.data()},
                                 s::ProductRoom{prod, prod_val.data(), prod_col.data(),
                                                prod_ptr.data()},
                                 int_work.data(), equations, gap_tolerance(p), r.info,
                                 r.iterations, timing.data(), nullptr, threads);
    return r;
}

// The constrained reference, with the work arrays laid out as srqfnc_ lays
// them out.
Result reference_constrained(const Program& p, const Constraints& c,
                             const vatel::solvers::FitSizes& z, i32 prod1, i32 prod2,
                             i32 unroll, int threads) {
    namespace s = vatel::solvers;
    namespace kit = vatel::kit;
    const i32 n = p.n, m = p.m, q = c.q;
    const i32 scaled =
        std::max(static_cast<i32>(p.a.val.size()), static_cast<i32>(c.r.val.size()));
    const i32 sum = z.normal_nnz, tmp = std::max(z.tmp_size, 1);
    const i32 cap1 = prod1, cap2 = std::max(prod2, 1);
    const vatel::platform::SingleThreadedBlas one_blas_thread;
    RealVec aq_val(scaled), msr_val(sum + 1), prod_val(cap1), prod2_val(cap2), sum_val(sum),
        fact_values(z.fact_nnz), tmp_vec(tmp), corr_work(std::max(n, q)), par(6 * m),
        obs(10 * n), ineq(7 * std::max(q, 1)), timing(7);
    IntVec aq_col(scaled), aq_ptr(m + 1), msr_index(sum + 1), prod_col(cap1), prod_ptr(m + 1),
        prod2_col(cap2), prod2_ptr(m + 1), sum_col(sum), sum_ptr(m + 1),
        sub_index(std::max(z.sub_count, z.adj_len)), sub_start(m + 1), fact_start(m + 1),
        maps(5 * m), int_work(7 * m + 3), super_first(m + 1);
    Result r;
    r.x = p.x;
    r.s = p.s;
    r.y = p.y;
    r.z = p.z;
    r.w = p.w;
    r.x2 = c.x2;
    r.z2 = c.z2;
    const s::ConstrainedProblem problem{
        n,
        m,
        q,
        kit::CsrView(p.a_t.val.data(), p.a_t.col.data(), p.a_t.ptr.data()),
        kit::CsrView(p.a.val.data(), p.a.col.data(), p.a.ptr.data()),
        kit::CsrView(c.r.val.data(), c.r.col.data(), c.r.ptr.data()),
        kit::CsrView(c.r_t.val.data(), c.r_t.col.data(), c.r_t.ptr.data()),
        p.b.data(),
        c.c2.data()};
    const s::ConstrainedIterate it{r.x.data(), r.x2.data(), r.s.data(), r.y.data(),
                                   r.z.data(), r.z2.data(), r.w.data()};
    double* const o = obs.data();
    double* const e = ineq.data();
    double* const a = par.data();
    const s::ConstrainedVectors v{{o + 2 * n, o + 3 * n, o + 4 * n, o + 5 * n, o + 6 * n,
                                   o + 7 * n, o + 8 * n, o + 9 * n},
                                  e, e + 2 * q, e + 3 * q, e + 4 * q, e + 5 * q, e + 6 * q,
                                  a + 3 * m, a + m, a + 4 * m, a + 5 * m, corr_work.data()};
    const vatel::cholesky::FactorCall storage = s::factor_storage(
        m, sub_start.data(), sub_index.data(), z.sub_count, fact_start.data(),
        fact_values.data(), z.fact_nnz, maps.data(), maps.data() + m, maps.data() + 2 * m,
        maps.data() + 3 * m, super_first.data(), maps.data() + 4 * m, int_work.data(),
        tmp_vec.data(), tmp, kCacheKb, unroll, timing.data());
    s::NormalEquations equations(msr_val.data(), msr_index.data(), sum, storage, a + 2 * m);
    const s::ConstrainedProducts products{
        s::ProductRoom{cap1, prod_val.data(), prod_col.data(), prod_ptr.data()},
        s::ProductRoom{cap2, prod2_val.data(), prod2_col.data(), prod2_ptr.data()},
        s::ProductRoom{sum, sum_val.data(), sum_col.data(), sum_ptr.data()}};
    r.info = 0;
    r.iterations = kIterationLimit;
    vatel_reference::solve_constrained(
        problem, it, v, s::ScaledMatrix{aq_val.data(), aq_col.data(), aq_ptr.data()}, products,
        int_work.data(), equations, gap_tolerance(p), r.info, r.iterations, timing.data(),
        nullptr, threads);
    return r;
}

// Entries of the product pattern of two CSR patterns.
i32 product_entries(const Csr& l, const Csr& r) {
    return vatel::solvers::product_pattern(l.rows, r.cols, l.col.data(), l.ptr.data(),
                                           r.col.data(), r.ptr.data(), 1 << 30)
        .nnz();
}

TEST(FitWorkspace, PlainRunsMatchTheExportedSolverBitForBit) {
    for (const Design& d : designs()) {
        for (double tau : {0.5, 0.9, 0.13}) {
            const Program p = program(d, tau);
            FitWorkspace ws(pattern_of(p, nullptr), kCacheKb);
            ASSERT_EQ(ws.status(), 0) << d.name;
            for (i32 unroll : {1, 2, 4, 8}) {
                const std::string what =
                    d.name + " tau " + std::to_string(tau) + " unroll " + std::to_string(unroll);
                const Result exported = exported_plain(p, ws.sizes(), unroll);
                ASSERT_EQ(exported.info, 0) << what;
                EXPECT_GT(exported.iterations, 3) << what;
                // The same workspace serves every run; each must be the
                // same as a fresh exported call.
                expect_identical(workspace_plain(ws, p, unroll), exported, what);
            }
        }
    }
}

TEST(FitWorkspace, ConstrainedRunsMatchTheExportedSolverBitForBit) {
    for (const Design& d : designs()) {
        for (double tau : {0.5, 0.8}) {
            const Program p = program(d, tau);
            const Constraints c = constraints(p.m, 11);
            FitWorkspace ws(pattern_of(p, &c), kCacheKb);
            ASSERT_EQ(ws.status(), 0) << d.name;
            const i32 prod1 = product_entries(p.a, p.a_t);
            const i32 prod2 = product_entries(c.r_t, c.r);
            for (i32 unroll : {1, 4, 8}) {
                const std::string what =
                    d.name + " tau " + std::to_string(tau) + " unroll " + std::to_string(unroll);
                const Result exported = exported_constrained(p, c, ws.sizes(), prod1, prod2, unroll);
                ASSERT_EQ(exported.info, 0) << what;
                EXPECT_GT(exported.iterations, 3) << what;
                expect_identical(workspace_constrained(ws, p, c, unroll), exported, what);
            }
        }
    }
}

// The fused iteration of the library against its unfused twin: the
// exported solvers and the workspace runs give the twin's bits.
TEST(FitWorkspace, FusedIterationMatchesItsUnfusedTwin) {
    for (const Design& d : designs()) {
        for (double tau : {0.5, 0.9}) {
            const Program p = program(d, tau);
            FitWorkspace ws(pattern_of(p, nullptr), kCacheKb);
            ASSERT_EQ(ws.status(), 0) << d.name;
            const Constraints c = constraints(p.m, 11);
            FitWorkspace wc(pattern_of(p, &c), kCacheKb);
            ASSERT_EQ(wc.status(), 0) << d.name;
            const i32 prod1 = product_entries(p.a, p.a_t);
            const i32 prod2 = product_entries(c.r_t, c.r);
            for (i32 unroll : {1, 4}) {
                const std::string what =
                    d.name + " tau " + std::to_string(tau) + " unroll " + std::to_string(unroll);
                const Result twin = reference_plain(p, ws.sizes(), unroll, 1);
                ASSERT_EQ(twin.info, 0) << what;
                EXPECT_GT(twin.iterations, 3) << what;
                expect_identical(exported_plain(p, ws.sizes(), unroll), twin, what + " srqfn_");
                expect_identical(workspace_plain(ws, p, unroll), twin, what + " workspace");
                const Result twin_c =
                    reference_constrained(p, c, wc.sizes(), prod1, prod2, unroll, 1);
                EXPECT_GT(twin_c.iterations, 0) << what;
                expect_identical(exported_constrained(p, c, wc.sizes(), prod1, prod2, unroll),
                                 twin_c, what + " srqfnc_");
                expect_identical(workspace_constrained(wc, p, c, unroll), twin_c,
                                 what + " constrained workspace");
            }
        }
    }
}

// Fits the program of `d` at tau, plain and with 12 constraints, on one
// thread and then at each of `counts`, and expects every count to give the
// bits of one thread: the analysis on that many threads holds the same
// arrays as the one-thread analysis, and the fits on it (and on the
// one-thread analysis) the same iterates.  check_one(p, c, plain,
// constrained, one, one_constrained) may look further at the one-thread
// fits.
template <class CheckOne>
void expect_thread_counts_agree(const Design& d, double tau, std::initializer_list<int> counts,
                                CheckOne check_one) {
    const Program p = program(d, tau);
    FitWorkspace plain(pattern_of(p, nullptr), kCacheKb);
    const Constraints c = constraints(p.m, 12);
    FitWorkspace constrained(pattern_of(p, &c), kCacheKb);
    ASSERT_EQ(plain.status(), 0) << d.name;
    ASSERT_EQ(constrained.status(), 0) << d.name;
    const Result one = workspace_plain(plain, p, 4, 1);
    const Result one_constrained = workspace_constrained(constrained, p, c, 4, 1);
    ASSERT_EQ(one.info, 0) << d.name;
    check_one(p, c, plain, constrained, one, one_constrained);
    for (int threads : counts) {
        const std::string what = d.name + " threads " + std::to_string(threads);
        FitWorkspace plain_here(pattern_of(p, nullptr), kCacheKb, threads);
        FitWorkspace constrained_here(pattern_of(p, &c), kCacheKb, threads);
        EXPECT_TRUE(plain_here.same_analysis(plain)) << what;
        EXPECT_TRUE(constrained_here.same_analysis(constrained)) << what << " constrained";
        expect_identical(workspace_plain(plain_here, p, 4, threads), one, what);
        expect_identical(workspace_constrained(constrained_here, p, c, 4, threads),
                         one_constrained, what + " constrained");
        expect_identical(workspace_plain(plain, p, 4, threads), one, what + " one-thread analysis");
    }
}

// Threads share rows of the normal matrix, rows of the products with
// vectors and blocks of components (of at least kMinimumBlock, so the
// designs are that long several times over); every thread count gives the
// fit of one thread to the last bit (and so that of the exported solvers).
TEST(FitWorkspace, EveryThreadCountGivesTheSameBits) {
    if (!vatel::platform::threads_supported()) GTEST_SKIP() << "built without OpenMP";
    const i32 n = static_cast<i32>(2 * vatel::platform::kMinimumBlock + 123);
    {
        // The comparison of analyses tells designs apart (and the plain
        // analysis from the constrained one).
        const Program p = program(spline_design(n, 40, 2), 0.7);
        const Program other = program(spline_design(n, 41, 2), 0.7);
        const Constraints c = constraints(p.m, 12);
        FitWorkspace plain(pattern_of(p, nullptr), kCacheKb, 3);
        EXPECT_FALSE(plain.same_analysis(FitWorkspace(pattern_of(other, nullptr), kCacheKb, 3)));
        EXPECT_FALSE(plain.same_analysis(FitWorkspace(pattern_of(p, &c), kCacheKb, 3)));
    }
    for (const Design& d : {spline_design(n, 40, 2), scattered_design(n, 25, 7, true)}) {
        expect_thread_counts_agree(
            d, 0.7, {2, 3, 4, 8},
            [&](const Program& p, const Constraints& c, const FitWorkspace& plain,
                const FitWorkspace& constrained, const Result& one,
                const Result& one_constrained) {
                expect_identical(one, reference_plain(p, plain.sizes(), 4, 1), d.name + " twin");
                expect_identical(one_constrained,
                                 reference_constrained(p, c, constrained.sizes(),
                                                       product_entries(p.a, p.a_t),
                                                       product_entries(c.r_t, c.r), 4, 1),
                                 d.name + " constrained twin");
            });
    }
}

// Designs whose factorizations have subtrees and large supernodes to share
// (a penalized grid, fixed effects, a wide spline band): the numeric
// factorization runs on the schedule's tasks and column tiles, and every
// thread count gives the fit of one thread to the last bit.
TEST(FitWorkspace, ThreadedFactorizationGivesTheSameFits) {
    if (!vatel::platform::threads_supported()) GTEST_SKIP() << "built without OpenMP";
    const std::vector<Design> designs{grid_design(32, 3000, 5), fixed_effects_design(4000, 600, 6),
                                      scattered_design(3000, 400, 8)};
    for (const Design& d : designs) {
        expect_thread_counts_agree(d, 0.3, {2, 4, 8, 1},
                                   [](const Program&, const Constraints&, const FitWorkspace&,
                                      const FitWorkspace&, const Result&, const Result&) {});
    }
}

// A limit that stops the iteration early, and an unsupported unroll level
// (a driver code after the first normal matrix): the same stop, count and
// iterate.
TEST(FitWorkspace, EarlyStopsMatchTheExportedSolver) {
    const Program p = program(spline_design(200, 20, 9), 0.3);
    FitWorkspace ws(pattern_of(p, nullptr), kCacheKb);
    ASSERT_EQ(ws.status(), 0);
    for (i32 unroll : {4, 3}) {
        Result exported = exported_plain(p, ws.sizes(), unroll);
        Result fast = workspace_plain(ws, p, unroll);
        expect_identical(fast, exported, "unroll " + std::to_string(unroll));
    }
}

// The wanted entries that a term map fills equal those of the general
// product, bit for bit, including signed zeros; the others are untouched.
// (test_internal_normal_matrix_fill.cpp covers chunk sizes, instruction
// sets and irregular operands.)
TEST(FitWorkspace, TermMapFillsTheWantedEntriesOfTheProduct) {
    for (const Design& d : {scattered_design(120, 15, 21), fixed_effects_design(90, 9, 22),
                            scattered_design(100, 12, 23, true)}) {
        const Program p = program(d, 0.5);
        std::mt19937 g(5);
        // A diag(q) with q > 0, as in the solvers.
        RealVec q(p.n);
        for (double& v : q) v = uniform(g, 0.01, 3.0);
        RealVec scaled(p.a.val.size());
        for (i32 i = 1; i <= p.m; ++i)
            for (i32 k = p.a.ptr[i - 1]; k < p.a.ptr[i]; ++k)
                scaled[k - 1] = q[p.a.col[k - 1] - 1] * p.a.val[k - 1];
        const vatel::solvers::OwnedPattern pattern = vatel::solvers::product_pattern(
            p.m, p.m, p.a.col.data(), p.a.ptr.data(), p.a_t.col.data(), p.a_t.ptr.data(), 1 << 30);
        const i32 nnz = pattern.nnz();
        RealVec full(nnz);
        IntVec col(nnz), ptr(p.m + 1), marker(p.m);
        namespace kit = vatel::kit;
        ASSERT_EQ(kit::multiply_matrices(
                      p.m, p.m, true, kit::CsrView(scaled.data(), p.a.col.data(), p.a.ptr.data()),
                      kit::CsrView(p.a_t.val.data(), p.a_t.col.data(), p.a_t.ptr.data()),
                      kit::CsrResult(full.data(), col.data(), ptr.data(), nnz), marker.data()),
                  0);
        EXPECT_EQ(col, pattern.col);
        EXPECT_EQ(ptr, pattern.ptr);
        // A reversed-and-shuffled ordering.
        IntVec inv_perm(p.m);
        for (i32 i = 0; i < p.m; ++i) inv_perm[i] = i + 1;
        std::shuffle(inv_perm.begin(), inv_perm.end(), g);
        const vatel::solvers::LowerPermuted wanted(inv_perm.data());
        // Chunks of three rows.
        const vatel::solvers::TermMap terms(p.m, p.m, p.a.col.data(), p.a.ptr.data(),
                                            p.a_t.ptr.data(), 3 * 8 * (p.m + 1));
        const double poison = 12345.678;
        RealVec filled(nnz, poison);
        constexpr int kThreads = 3;
        RealVec scratch(kThreads * terms.block_doubles());
        const vatel::solvers::InPlaceProduct in_place{
            &terms,  kit::CsrView(p.a_t.val.data(), p.a_t.col.data(), p.a_t.ptr.data()),
            &pattern, wanted, scratch.data(), terms.block_doubles()};
        const kit::CsrView scaled_view(scaled.data(), p.a.col.data(), p.a.ptr.data());
        in_place.fill(scaled_view, filled.data(), 1);
        // Blocks of rows on several threads fill the same values.
        RealVec threaded(nnz, poison);
        in_place.fill(scaled_view, threaded.data(), kThreads);
        EXPECT_EQ(std::memcmp(filled.data(), threaded.data(), nnz * sizeof(double)), 0) << d.name;
        i32 wanted_count = 0, negative_zeros = 0;
        for (i32 i = 1; i <= p.m; ++i) {
            for (i32 e = ptr[i - 1]; e < ptr[i]; ++e) {
                const double got = filled[e - 1];
                if (wanted(i, col[e - 1])) {
                    ++wanted_count;
                    EXPECT_EQ(std::memcmp(&got, &full[e - 1], sizeof(double)), 0)
                        << d.name << " entry (" << i << ", " << col[e - 1] << ")";
                    negative_zeros += got == 0.0 && std::signbit(got);
                } else {
                    EXPECT_EQ(got, poison) << d.name;
                }
            }
        }
        EXPECT_LT(wanted_count, nnz) << d.name;
        EXPECT_GE(2 * wanted_count, nnz) << d.name;
        if (d.name == "scattered") {
            EXPECT_GT(negative_zeros, 0) << "the fixture lost its -0.0 entries";
        }
    }
}

// The work sizes 4 m and 7 m + 3 are formed in 64 bits: past the 32-bit
// range the analysis refuses with the code of the phase (ordering 3,
// partition 4) instead of handing a wrapped size to it.
// The products by rows of A split A into blocks of nearly equal entry
// counts: a design's intercept row holds as many entries as all the others
// together, and equal row counts would leave its block with most of the
// work.  Whatever the thread count, the blocks cover every row once, in
// order, and none holds more than its share plus one row.
TEST(FitWorkspace, RowBlocksHoldNearlyEqualEntries) {
    namespace sv = vatel::solvers;
    const i32 cols = 40000;
    std::vector<std::vector<std::pair<i32, double>>> rows(300);
    for (i32 j = 1; j <= cols; ++j) rows[0].push_back({j, 1.0});  // the intercept
    for (i32 i = 1; i < 300; ++i) {
        if (i % 50 == 7) continue;  // empty rows
        for (i32 j = i; j <= cols; j += 3) rows[static_cast<std::size_t>(i)].push_back({j, 1.0});
    }
    const Csr a = from_rows(cols, rows);
    const vatel::kit::CsrView view(a.val.data(), a.col.data(), a.ptr.data());
    const i32 m = a.rows;
    const std::int64_t entries = a.ptr[m] - 1;
    std::int64_t longest = 0;
    for (i32 i = 0; i < m; ++i) longest = std::max<std::int64_t>(longest, a.ptr[i + 1] - a.ptr[i]);
    for (const int threads : {1, 2, 3, 8, 15}) {
        const int blocks = sv::row_block_count(m, view, threads);
        EXPECT_EQ(blocks, std::min<std::int64_t>(threads, entries / vatel::platform::kMinimumBlock))
            << threads;
        EXPECT_EQ(sv::row_block_start(m, view, 0, blocks), 1) << threads;
        EXPECT_EQ(sv::row_block_start(m, view, blocks, blocks), m + 1) << threads;
        for (int b = 0; b < blocks; ++b) {
            const i32 first = sv::row_block_start(m, view, b, blocks);
            const i32 end = sv::row_block_start(m, view, b + 1, blocks);
            ASSERT_LE(first, end) << threads << " block " << b;
            EXPECT_LE(a.ptr[end - 1] - a.ptr[first - 1], entries / blocks + longest)
                << threads << " block " << b;
        }
        // The product by blocks is the serial one.
        RealVec x(cols), serial(m), threaded(m, -1.0);
        for (i32 j = 0; j < cols; ++j) x[j] = 1.0 / (j + 1.0);
        vatel::kit::multiply_vector(m, view, x.data(), serial.data());
        sv::multiply_by_rows(m, view, x.data(), threaded.data(), threads);
        EXPECT_EQ(std::memcmp(serial.data(), threaded.data(), m * sizeof(double)), 0) << threads;
    }
}

TEST(FitWorkspace, WorkSizesPastThe32BitRangeAreRefused) {
    const struct {
        std::int64_t m;
        i32 status;
    } table[] = {{1, 0},
                 {306783377, 0},  // 7 m + 3 = 2147483642
                 {306783378, 4},  // 7 m + 3 = 2147483649
                 {536870911, 4},  // 4 m = 2147483644
                 {536870912, 3},  // 4 m = 2^31
                 {1LL << 31, 3}};
    for (const auto& row : table)
        EXPECT_EQ(FitWorkspace::work_size_status(row.m), row.status) << row.m;
}

// A parameter that no observation touches leaves a row of the normal
// matrix without its diagonal: the analysis refuses it with the code the
// exported solver stops with.
TEST(FitWorkspace, MissingDiagonalIsRefusedWithTheSolversCode) {
    Design d = spline_design(60, 10, 31);
    d.x.cols = 11;  // column 11 is never used
    const Program p = program(d, 0.5);
    FitWorkspace ws(pattern_of(p, nullptr), kCacheKb);
    EXPECT_EQ(ws.status(), 1);
}

}  // namespace
