// Fuzz target: the Frisch-Newton solvers srqfn_ and srqfnc_.
//
// One input gives a small quantile regression (up to 12 observations of up
// to 4 coefficients, or now and then up to 80 of up to 10, with an
// intercept, small integer covariates, responses
// in sixteenths, tau in sixteenths) and, for srqfnc_, up to 4 inequality
// constraints R beta >= r that a known coefficient vector meets.  The
// linear program is posed the way a caller poses it: A = X', b = (1-tau)X'1,
// the start x = 1-tau, s = tau, y = 0, z - w = -y (all exact), and for the
// constraints c2 = -r, x2 = z2 = 1.  The input also gives the gap tolerance,
// the iteration limit, the unroll level, the cache size and every capacity
// (normal matrix, and for srqfnc_ the second product and the sum; factor,
// subscripts, update buffer), each exact, one short or larger.
//
// Now and then tau, a response or an entry of X is a NaN or an infinity:
// the first two must stop with code 17 before any iteration, the third
// with the tiny-pivot code 10 in the first (after the capacity codes).
//
// Checked: with a capacity one short, the first iteration stops with that
// capacity's code and returns the start unchanged; otherwise a call that
// reports success either ran into its iteration limit or converged, and a
// converged result is optimal: x, s, z, w (and x2, z2) are nonnegative, the
// primal and dual equations hold, the duality gap at the returned iterate
// is below the tolerance, and (for the small problems) the check loss of
// beta = -y is within the tolerance of the exact optimum, found here by
// enumerating the vertices.
// No array is written outside its length and the inputs stay unchanged.
#include <cmath>
#include <functional>
#include <limits>

#include "cholesky_call.h"

namespace {

using namespace vatel_fuzz;

const i32 kUnrollLevels[] = {1, 2, 4, 8};

struct Problem {
    i32 n = 0, m = 0, p = 0;
    Dense x{0, 0};      // n x m design
    RealVec y;          // responses
    double tau = 0.5;
    Dense r{0, 0};      // p x m constraints R beta >= r_rhs
    RealVec r_rhs;
};

Problem random_problem(FuzzedDataProvider& in, bool constrained) {
    Problem q;
    // Mostly tiny problems, whose optimum is found by enumeration; now and
    // then a larger one, checked for feasibility and gap only.
    const bool large = in.ConsumeIntegralInRange<int>(0, 7) == 0;
    q.m = in.ConsumeIntegralInRange<i32>(1, large ? 10 : 4);
    q.n = in.ConsumeIntegralInRange<i32>(q.m + 1, large ? 80 : 12);
    q.p = constrained ? in.ConsumeIntegralInRange<i32>(0, 4) : 0;
    q.tau = in.ConsumeIntegralInRange<int>(1, 15) / 16.0;
    q.x = Dense(q.n, q.m);
    for (i32 i = 1; i <= q.n; ++i) {
        q.x(i, 1) = 1.0;
        for (i32 j = 2; j <= q.m; ++j)
            q.x(i, j) = in.ConsumeBool() ? 0.0 : in.ConsumeIntegralInRange<int>(-3, 3);
    }
    // Every coefficient appears in some observation (no empty row of A).
    for (i32 j = 2; j <= q.m; ++j) {
        bool used = false;
        for (i32 i = 1; i <= q.n; ++i) used = used || q.x(i, j) != 0.0;
        if (!used) q.x(j, j) = 1.0 + j;
    }
    for (i32 i = 1; i <= q.n; ++i) q.y.push_back(in.ConsumeIntegralInRange<int>(-64, 64) / 16.0);
    q.r = Dense(q.p, q.m);
    RealVec beta0(sz(q.m));
    for (double& v : beta0) v = in.ConsumeIntegralInRange<int>(-16, 16) / 8.0;
    const double choices[] = {-1.0, 0.0, 1.0, 2.0};
    for (i32 j = 1; j <= q.p; ++j) {
        double at = 0.0;
        for (i32 k = 1; k <= q.m; ++k) {
            q.r(j, k) = choices[in.ConsumeIntegralInRange<int>(0, 3)];
            at += q.r(j, k) * beta0[k - 1];
        }
        q.r_rhs.push_back(at - in.ConsumeIntegralInRange<int>(0, 16) / 8.0);
    }
    return q;
}

Dense transposed(const Dense& d) {
    Dense t(d.cols, d.rows);
    for (i32 i = 1; i <= d.rows; ++i)
        for (i32 j = 1; j <= d.cols; ++j) t(j, i) = d(i, j);
    return t;
}

Csr csr_of(const Dense& d) {
    Csr c;
    c.rows = d.rows;
    c.cols = d.cols;
    for (i32 i = 1; i <= d.rows; ++i) {
        for (i32 j = 1; j <= d.cols; ++j) {
            if (d(i, j) != 0.0) {
                c.col.push_back(j);
                c.val.push_back(d(i, j));
            }
        }
        c.ptr.push_back(static_cast<i32>(c.col.size()) + 1);
    }
    return c;
}

// amub_ and aplb_ share one argument list.
using ProductRoutine = void (*)(const i32*, const i32*, const i32*, const double*, const i32*,
                                const i32*, const double*, const i32*, const i32*, double*, i32*,
                                i32*, const i32*, i32*, i32*);

// The result of amub_ or aplb_ with ample room: M M' with M = a and
// a_t = M', as the solvers form it, or the sum of two normal matrices.
Csr kit_result(ProductRoutine routine, const Csr& a, const Csr& b) {
    i32 rows = a.rows, cols = b.cols, job = 1, info = -1;
    i32 capacity = rows * cols;
    CsrRoom c(capacity, rows);
    Guarded<i32> marker(sz(cols));
    routine(&rows, &cols, &job, a.val.data(), a.col.data(), a.ptr.data(), b.val.data(),
            b.col.data(), b.ptr.data(), c.val.data(), c.col.data(), c.ptr.data(), &capacity,
            marker.data(), &info);
    FUZZ_CHECK(info == 0 && c.intact());
    return c.result(rows, cols);
}

// What the Cholesky driver needs for the normal matrix with this pattern:
// the split as the solvers make it, then a first call with ample room on a
// diagonally dominant matrix of that pattern.
FactorCapacities factor_needs(const Csr& normal, i32 cache_kb) {
    i32 m = normal.rows, capacity = normal.nnz() + 1, info = 0, unused = 0;
    Guarded<double> msr_val(sz(capacity) + 1);
    Guarded<i32> msr_index(sz(capacity) + 1);
    extract_(normal.val.data(), normal.col.data(), normal.ptr.data(), msr_val.data(),
             msr_index.data(), &m, &unused, &capacity, &info);
    FUZZ_CHECK(info == 0);
    SymmetricMatrix a;
    a.n = m;
    const i32 adj_len = msr_index(sz(m) + 1) - 1;
    a.adjacency.assign(msr_index.data(), msr_index.data() + m + 1 + adj_len);
    a.values = normal;
    for (i32 i = 1; i <= m; ++i)
        for (i32 k = normal.row_begin(i); k < normal.row_end(i); ++k)
            a.values.val[k - 1] = normal.col[k - 1] == i ? 4.0 * m : 1.0;
    CholeskyCall probe(a, ample_capacities(m, adj_len));
    FUZZ_CHECK(probe.run(a.values, 1, 1, cache_kb) == 0);
    return {probe.fact_nnz(), probe.sub_count(), probe.buffer_size(cache_kb)};
}

// Solves G v = h by Gaussian elimination with partial pivoting; false when
// G is (numerically) singular.
bool solve_square(Dense g, RealVec h, RealVec& v) {
    const i32 n = g.rows;
    for (i32 k = 1; k <= n; ++k) {
        i32 piv = k;
        for (i32 i = k + 1; i <= n; ++i)
            if (std::fabs(g(i, k)) > std::fabs(g(piv, k))) piv = i;
        if (std::fabs(g(piv, k)) < 1e-9) return false;
        for (i32 j = 1; j <= n; ++j) std::swap(g(k, j), g(piv, j));
        std::swap(h[k - 1], h[piv - 1]);
        for (i32 i = k + 1; i <= n; ++i) {
            const double f = g(i, k) / g(k, k);
            for (i32 j = k; j <= n; ++j) g(i, j) -= f * g(k, j);
            h[i - 1] -= f * h[k - 1];
        }
    }
    v.assign(sz(n), 0.0);
    for (i32 i = n; i >= 1; --i) {
        double t = h[i - 1];
        for (i32 j = i + 1; j <= n; ++j) t -= g(i, j) * v[j - 1];
        v[i - 1] = t / g(i, i);
    }
    return true;
}

double check_loss(const Problem& q, const RealVec& beta) {
    double total = 0.0;
    for (i32 i = 1; i <= q.n; ++i) {
        double fit = 0.0;
        for (i32 j = 1; j <= q.m; ++j) fit += q.x(i, j) * beta[j - 1];
        const double e = q.y[i - 1] - fit;
        total += e >= 0 ? q.tau * e : (q.tau - 1.0) * e;
    }
    return total;
}

// Largest violation of R beta >= r.
double constraint_violation(const Problem& q, const RealVec& beta) {
    double worst = 0.0;
    for (i32 j = 1; j <= q.p; ++j) {
        double at = 0.0;
        for (i32 k = 1; k <= q.m; ++k) at += q.r(j, k) * beta[k - 1];
        worst = std::max(worst, q.r_rhs[j - 1] - at);
    }
    return worst;
}

// The exact optimum: some optimal fit satisfies m of the equations
// y_i = x_i'beta and R_j beta = r_j exactly (when the design has full
// rank); +infinity when no such point exists.
double exact_optimum(const Problem& q) {
    const i32 pool = q.n + q.p;
    double best = std::numeric_limits<double>::infinity();
    IntVec pick(sz(q.m));
    std::function<void(i32, i32)> choose = [&](i32 from, i32 depth) {
        if (depth == q.m) {
            Dense g(q.m, q.m);
            RealVec h(sz(q.m));
            for (i32 k = 0; k < q.m; ++k) {
                const i32 e = pick[k];
                const bool obs = e < q.n;
                for (i32 j = 1; j <= q.m; ++j) g(k + 1, j) = obs ? q.x(e + 1, j) : q.r(e - q.n + 1, j);
                h[k] = obs ? q.y[e] : q.r_rhs[e - q.n];
            }
            RealVec beta;
            if (!solve_square(g, h, beta)) return;
            if (constraint_violation(q, beta) > 1e-9) return;
            best = std::min(best, check_loss(q, beta));
            return;
        }
        for (i32 e = from; e < pool; ++e) {
            pick[depth] = e;
            choose(e + 1, depth + 1);
        }
    };
    choose(0, 0);
    return best;
}

// The iterate: start on entry, result on return.
struct Iterate {
    RealVec x, s, y, z, w, x2, z2;
};

Iterate standard_start(const Problem& q, double margin) {
    Iterate it;
    it.x.assign(sz(q.n), 1.0 - q.tau);
    it.s.assign(sz(q.n), q.tau);
    it.y.assign(sz(q.m), 0.0);
    for (double yi : q.y) {
        it.z.push_back(std::max(-yi, 0.0) + margin);
        it.w.push_back(std::max(yi, 0.0) + margin);
    }
    it.x2.assign(sz(q.p), 1.0);
    it.z2.assign(sz(q.p), 1.0);
    return it;
}

RealVec standard_b(const Problem& q) {
    RealVec b(sz(q.m), 0.0);
    for (i32 j = 1; j <= q.m; ++j)
        for (i32 i = 1; i <= q.n; ++i) b[j - 1] += (1.0 - q.tau) * q.x(i, j);
    return b;
}

struct Settings {
    i32 iteration_limit = 100;
    double gap_tol = 1e-8;
    i32 unroll_level = 4;
    i32 cache_kb = 0;
    i32 prod = 0, prod2 = 0, sum = 0;  // capacities of the products and the sum
    FactorCapacities factor;
};

struct Outcome {
    i32 info = -1;
    i32 iters = -1;
    Iterate last;
};

// The split and Cholesky arrays of a solver call for a normal matrix of
// order m whose room is `normal` entries.
struct FactorRoom {
    FactorRoom(i32 m, i32 normal, FactorCapacities caps, i32 adj_len)
        : caps(caps), msr_val(sz(normal) + 1), msr_index(sz(normal) + 1),
          sub_index(std::max(sz(caps.sub), sz(adj_len))), sub_start(sz(m) + 1),
          fact_values(sz(caps.fact)), fact_start(sz(m) + 1), factor_maps(5 * sz(m)),
          int_work(7 * sz(m) + 3), super_first(sz(m) + 1), tmp_vec(sz(caps.tmp)) {}
    FactorCapacities caps;
    Guarded<double> msr_val;
    Guarded<i32> msr_index, sub_index, sub_start;
    Guarded<double> fact_values;
    Guarded<i32> fact_start, factor_maps, int_work, super_first;
    Guarded<double> tmp_vec;
    bool intact() const {
        return msr_val.intact() && msr_index.intact() && sub_index.intact() && sub_start.intact() &&
               fact_values.intact() && fact_start.intact() && factor_maps.intact() &&
               int_work.intact() && super_first.intact() && tmp_vec.intact();
    }
};

RealVec block(const Guarded<double>& v, i32 index, i32 length) {
    return RealVec(v.data() + sz(index) * sz(length), v.data() + sz(index + 1) * sz(length));
}

Outcome run_plain(const Problem& q, const Iterate& st, const Settings& cfg, const RealVec& b_in,
                  i32 adj_len) {
    i32 n = q.n, m = q.m;
    const Csr a = csr_of(transposed(q.x)), a_t = csr_of(q.x);
    GuardedCsr ga(a), ga_t(a_t);
    CsrRoom aq(a.nnz(), m), prod(cfg.prod, m);
    FactorRoom f(m, cfg.prod, cfg.factor, adj_len);
    i32 cache_kb = cfg.cache_kb, unroll = cfg.unroll_level;
    Guarded<double> par_work(3 * sz(m)), obs_work(14 * sz(n));
    Guarded<double> x(st.x), s(st.s), rhs_work(sz(m)), y(st.y), b(b_in), timing(7, 99.0);
    for (i32 i = 0; i < n; ++i) {
        obs_work[sz(n + i)] = st.z[i];
        obs_work[sz(2 * n + i)] = st.w[i];
    }
    double gap_tol = cfg.gap_tol;
    FactorCapacities caps = cfg.factor;
    i32 info = 0, iters = cfg.iteration_limit;
    srqfn_(&n, &m, nullptr, ga_t.val.data(), ga_t.col.data(), ga_t.ptr.data(), ga.val.data(),
           ga.col.data(), ga.ptr.data(), nullptr, aq.val.data(), aq.col.data(), aq.ptr.data(),
           f.msr_val.data(), f.msr_index.data(), &prod.capacity, prod.val.data(), prod.col.data(),
           prod.ptr.data(), &caps.sub, f.sub_index.data(), f.sub_start.data(), &caps.fact,
           f.fact_values.data(), f.fact_start.data(), f.factor_maps.data(), nullptr,
           f.int_work.data(), f.super_first.data(), &caps.tmp, f.tmp_vec.data(), par_work.data(),
           obs_work.data(), &cache_kb, &unroll, x.data(), s.data(), nullptr, rhs_work.data(),
           y.data(), b.data(), &gap_tol, &info, &iters, timing.data());
    FUZZ_CHECK(ga.unchanged(a) && ga_t.unchanged(a_t) && aq.intact() && prod.intact() &&
               f.intact() && par_work.intact() && obs_work.intact() && x.intact() && s.intact() &&
               rhs_work.intact() && y.intact() && b.intact() && timing.intact());
    FUZZ_CHECK(same_values(b.data(), b_in.data(), b_in.size()));
    Outcome out{info, iters, {x.values(), s.values(), y.values(), block(obs_work, 1, n),
                              block(obs_work, 2, n), {}, {}}};
    return out;
}

Outcome run_constrained(const Problem& q, const Iterate& st, const Settings& cfg,
                        const RealVec& b_in, i32 adj_len) {
    i32 n = q.n, m = q.m, p = q.p;
    const Csr a = csr_of(transposed(q.x)), a_t = csr_of(q.x), r = csr_of(q.r),
              r_t = csr_of(transposed(q.r));
    GuardedCsr ga(a), ga_t(a_t), gr(r), gr_t(r_t);
    CsrRoom aq(std::max(a.nnz(), r.nnz()), m), prod(cfg.prod, m), prod2(cfg.prod2, m),
        sum(cfg.sum, m);
    FactorRoom f(m, cfg.sum, cfg.factor, adj_len);
    i32 cache_kb = cfg.cache_kb, unroll = cfg.unroll_level;
    Guarded<double> corr_work(sz(std::max(n, p))), par_vectors(6 * sz(m)),
        obs_vectors(10 * sz(n)), ineq_vectors(7 * sz(p));
    Guarded<double> x(st.x), x2(st.x2), s(st.s), y(st.y), timing(7, 99.0);
    RealVec c2;
    for (double rj : q.r_rhs) c2.push_back(-rj);
    Guarded<double> cost_x2(c2);
    for (i32 j = 0; j < m; ++j) par_vectors[sz(j)] = b_in[j];
    for (i32 i = 0; i < n; ++i) {
        obs_vectors[sz(i)] = st.z[i];
        obs_vectors[sz(n + i)] = st.w[i];
    }
    for (i32 j = 0; j < p; ++j) ineq_vectors[sz(p + j)] = st.z2[j];
    double gap_tol = cfg.gap_tol;
    FactorCapacities caps = cfg.factor;
    i32 info = 0, iters = cfg.iteration_limit;
    srqfnc_(&n, &m, nullptr, ga_t.val.data(), ga_t.col.data(), ga_t.ptr.data(), ga.val.data(),
            ga.col.data(), ga.ptr.data(), &p, nullptr, gr.val.data(), gr.col.data(), gr.ptr.data(),
            gr_t.val.data(), gr_t.col.data(), gr_t.ptr.data(), nullptr, aq.val.data(),
            aq.col.data(), aq.ptr.data(), f.msr_val.data(), f.msr_index.data(), &prod.capacity,
            prod.val.data(), prod.col.data(), prod.ptr.data(), &prod2.capacity, prod2.val.data(),
            prod2.col.data(), prod2.ptr.data(), &sum.capacity, sum.val.data(), sum.col.data(),
            sum.ptr.data(), &caps.sub, f.sub_index.data(), f.sub_start.data(), &caps.fact,
            f.fact_values.data(), f.fact_start.data(), f.factor_maps.data(), nullptr,
            f.int_work.data(), f.super_first.data(), &caps.tmp, f.tmp_vec.data(), nullptr,
            corr_work.data(), par_vectors.data(), obs_vectors.data(), ineq_vectors.data(),
            &cache_kb, &unroll, x.data(), x2.data(), s.data(), nullptr, nullptr, cost_x2.data(),
            y.data(), &gap_tol, &info, &iters, timing.data());
    FUZZ_CHECK(ga.unchanged(a) && ga_t.unchanged(a_t) && gr.unchanged(r) && gr_t.unchanged(r_t));
    FUZZ_CHECK(aq.intact() && prod.intact() && prod2.intact() && sum.intact() && f.intact() &&
               corr_work.intact() && par_vectors.intact() && obs_vectors.intact() &&
               ineq_vectors.intact() && x.intact() && x2.intact() && s.intact() && y.intact() &&
               cost_x2.intact() && timing.intact());
    FUZZ_CHECK(same_value(par_vectors[0], b_in[0]));
    Outcome out{info, iters, {x.values(), s.values(), y.values(), block(obs_vectors, 0, n),
                              block(obs_vectors, 1, n), x2.values(), block(ineq_vectors, 1, p)}};
    return out;
}

bool same_vector(const RealVec& a, const RealVec& b) {
    return a.size() == b.size() && same_values(a.data(), b.data(), a.size());
}

bool same_iterate(const Iterate& a, const Iterate& b) {
    return same_vector(a.x, b.x) && same_vector(a.s, b.s) && same_vector(a.y, b.y) &&
           same_vector(a.z, b.z) && same_vector(a.w, b.w) && same_vector(a.x2, b.x2) &&
           same_vector(a.z2, b.z2);
}

// Where a problem may hold a value that is not finite.
enum class NotFinite { none, tau, response, design };

// Puts a NaN or an infinity into tau, a response or a stored entry of X.
NotFinite put_not_finite(Problem& q, FuzzedDataProvider& in) {
    if (in.ConsumeIntegralInRange<int>(0, 11) != 0) return NotFinite::none;
    const double kinds[] = {std::numeric_limits<double>::quiet_NaN(),
                            std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity()};
    const double bad = kinds[in.ConsumeIntegralInRange<int>(0, 2)];
    switch (in.ConsumeIntegralInRange<int>(0, 2)) {
        case 0:
            q.tau = std::numeric_limits<double>::quiet_NaN();
            return NotFinite::tau;
        case 1:
            q.y[in.ConsumeIntegralInRange<std::size_t>(0, q.y.size() - 1)] = bad;
            return NotFinite::response;
        default:
            // The intercept column is stored in every row.
            q.x(in.ConsumeIntegralInRange<i32>(1, q.n), 1) = bad;
            return NotFinite::design;
    }
}

double max_abs(const RealVec& v) {
    double m = 0.0;
    for (double e : v) m = std::max(m, std::fabs(e));
    return m;
}

long double dot(const RealVec& a, const RealVec& b) {
    long double t = 0.0L;
    for (std::size_t i = 0; i < a.size(); ++i) t += static_cast<long double>(a[i]) * b[i];
    return t;
}

// A converged result: feasible to rounding, gap below the tolerance, and
// beta = -y within the tolerance of the exact optimum.
void check_optimal(const Problem& q, const Iterate& st, const Iterate& it, const RealVec& b,
                   double gap_tol) {
    for (const RealVec* v : {&it.x, &it.s, &it.z, &it.w, &it.x2, &it.z2})
        for (double e : *v) FUZZ_CHECK(std::isfinite(e) && e >= 0.0);
    for (double e : it.y) FUZZ_CHECK(std::isfinite(e));
    const double gap = static_cast<double>(dot(it.z, it.x) + dot(it.z2, it.x2) + dot(it.w, it.s));
    FUZZ_CHECK(gap <= gap_tol * (1.0 + 1e-9) + 1e-300);
    // x + s = u and A'y + z - w = c are kept by every step.
    double scale = 1.0 + max_abs(st.z) + max_abs(st.w) + max_abs(it.z) + max_abs(it.w);
    for (i32 i = 1; i <= q.n; ++i) {
        FUZZ_CHECK(std::fabs(it.x[i - 1] + it.s[i - 1] - 1.0) <= 1e-12);
        long double dual = it.z[i - 1] - it.w[i - 1] - (st.z[i - 1] - st.w[i - 1]);
        for (i32 j = 1; j <= q.m; ++j) dual += q.x(i, j) * it.y[j - 1];
        FUZZ_CHECK(std::fabs(static_cast<double>(dual)) <= 1e-9 * (scale + max_abs(it.y) * q.m * 3));
    }
    // Primal residual b - A x - R'x2, and the dual residual of the second
    // block c2 - R y - z2; with constraints they shrink with every step.
    double primal = 0.0, second = 0.0;
    for (i32 j = 1; j <= q.m; ++j) {
        long double res = b[j - 1];
        for (i32 i = 1; i <= q.n; ++i) res -= q.x(i, j) * it.x[i - 1];
        for (i32 k = 1; k <= q.p; ++k) res -= q.r(k, j) * it.x2[k - 1];
        primal = std::max(primal, std::fabs(static_cast<double>(res)));
    }
    RealVec beta;
    for (double v : it.y) beta.push_back(-v);
    for (i32 k = 1; k <= q.p; ++k) {
        long double res = -q.r_rhs[k - 1] - it.z2[k - 1];
        for (i32 j = 1; j <= q.m; ++j) res -= q.r(k, j) * it.y[j - 1];
        second = std::max(second, std::fabs(static_cast<double>(res)));
    }
    if (q.p == 0) FUZZ_CHECK(primal <= 1e-9 * (1.0 + max_abs(b)));
    if (q.n > 12 || q.m > 4) return;  // too many vertices to enumerate
    const double exact = exact_optimum(q);
    if (!std::isfinite(exact)) return;  // rank-deficient design: no vertex to compare with
    const double loss = check_loss(q, beta);
    const double slack = 1e-8 * (1.0 + std::fabs(exact)) +
                         10.0 * (primal * (1.0 + max_abs(it.y)) * q.m + second * (1.0 + max_abs(it.x2)) * q.p);
    FUZZ_CHECK(constraint_violation(q, beta) <= second * 2.0 + 1e-9);
    FUZZ_CHECK(loss <= exact + gap_tol + slack);
    if (q.p == 0) FUZZ_CHECK(loss >= exact - slack);
}

i32 pick_cache_kb(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange<int>(0, 2)) {
        case 0: return 0;
        case 1: return in.ConsumeIntegralInRange<i32>(1, 8);
        default: return 1 << in.ConsumeIntegralInRange<int>(4, 12);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const bool constrained = in.ConsumeBool();
    Problem q = random_problem(in, constrained);
    const NotFinite not_finite = put_not_finite(q, in);
    const Iterate start = standard_start(q, in.ConsumeIntegralInRange<int>(1, 32) / 16.0);
    const RealVec b = standard_b(q);

    Settings cfg;
    cfg.gap_tol = std::pow(10.0, -in.ConsumeIntegralInRange<int>(2, 9));
    cfg.iteration_limit = in.ConsumeIntegralInRange<int>(0, 7) == 0 ? in.ConsumeIntegralInRange<i32>(-2, 5) : 100;
    cfg.unroll_level = kUnrollLevels[in.ConsumeIntegralInRange<int>(0, 3)];
    cfg.cache_kb = pick_cache_kb(in);

    // The normal matrix (for srqfnc_ the two products and their sum) and
    // what its factorization needs.
    const Csr a = csr_of(transposed(q.x)), a_t = csr_of(q.x);
    const Csr prod = kit_result(amub_, a, a_t);
    Csr normal = prod;
    i32 need_prod2 = 0;
    if (constrained) {
        const Csr r = csr_of(q.r), r_t = csr_of(transposed(q.r));
        const Csr prod2 = kit_result(amub_, r_t, r);
        need_prod2 = prod2.nnz();
        normal = kit_result(aplb_, prod, prod2);
    }
    const FactorCapacities need = factor_needs(normal, cfg.cache_kb);
    const i32 adj_len = normal.nnz() - q.m;

    cfg.prod = capacity_for(prod.nnz(), pick_room(in), in);
    cfg.prod2 = capacity_for(need_prod2, pick_room(in), in);
    cfg.sum = constrained ? capacity_for(normal.nnz(), pick_room(in), in) : 0;
    cfg.factor.fact = capacity_for(need.fact, pick_room(in), in);
    cfg.factor.sub = capacity_for(need.sub, pick_room(in), in);
    cfg.factor.tmp = capacity_for(need.tmp, pick_room(in), in);

    // The first capacity that is short stops the first iteration.
    i32 expected = 0;
    if (cfg.prod < prod.nnz()) {
        expected = constrained ? 13 : 2;
    } else if (constrained && cfg.prod2 < need_prod2) {
        expected = 14;
    } else if (constrained && cfg.sum < normal.nnz()) {
        expected = 15;
    } else if (cfg.factor.fact < need.fact) {
        expected = 5;
    } else if (cfg.factor.sub < need.sub) {
        expected = 6;
    } else if (cfg.factor.tmp < need.tmp) {
        expected = 9;
    }

    const Outcome out = constrained ? run_constrained(q, start, cfg, b, adj_len)
                                    : run_plain(q, start, cfg, b, adj_len);
    if (not_finite == NotFinite::tau || not_finite == NotFinite::response) {
        // The starting gap is not finite: code 17 before any iteration.
        FUZZ_CHECK(out.info == 17 && out.iters == 0 && same_iterate(out.last, start));
        return 0;
    }
    if (cfg.iteration_limit < 0) {
        // No iteration may run, whatever the capacities.
        FUZZ_CHECK(out.iters == 0 && out.info == 0 && same_iterate(out.last, start));
        return 0;
    }
    if (expected != 0) {
        FUZZ_CHECK(out.info == expected);
        FUZZ_CHECK(out.iters == 1 && same_iterate(out.last, start));
        return 0;
    }
    if (not_finite == NotFinite::design) {
        // The normal matrix is not finite: the factorization reports it.
        FUZZ_CHECK(out.info == 10 && out.iters == 1 && same_iterate(out.last, start));
        return 0;
    }
    // A stop on a nearly singular normal matrix is a failure, not a result.
    if (out.info != 0) {
        FUZZ_CHECK(out.info == 10);
        return 0;
    }
    FUZZ_CHECK(out.iters >= 1 && out.iters <= cfg.iteration_limit + 1);
    if (out.iters <= cfg.iteration_limit) check_optimal(q, start, out.last, b, cfg.gap_tol);
    return 0;
}
