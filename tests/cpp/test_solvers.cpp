// Frisch-Newton solvers and their ratio tests, called through the C ABI.
//
// The ratio tests are checked on hand-made vectors.  The solvers are run on
// small quantile regressions posed as their linear programs, with every
// work array guarded and sized exactly; fitted objectives are compared with
// an exact solver that enumerates the vertices of the problem (every optimal
// fit interpolates as many observations and active constraints as there are
// coefficients).  The phase times are checked under a counting clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "boundary/vatel.h"
#include "guard.h"

// The counting clock: every reading is one tick later than the one before,
// so each timed phase adds exactly one tick to its element of `timing`.
extern "C" float gtimer_(void) {
    static float ticks = 0.0f;
    ticks += 1.0f;
    return ticks;
}

namespace {

using vatel_test::Guarded;
using i32 = std::int32_t;
using IntVec = std::vector<i32>;
using RealVec = std::vector<double>;

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// ---------------------------------------------------------------------------
// bound_ and boundc_

struct BoundCase {
    std::string name;
    RealVec x, dx, s, ds, z, dz, w, dw;  // first block, n each
    RealVec x2, dx2, z2, dz2;            // second block, p each (boundc_ only)
    double step_factor;
    double primal, dual;  // expected step lengths
};

std::vector<BoundCase> bound_cases() {
    const double f = 0.9995;
    return {
        // No component decreases: both steps are full.
        {"none_negative", {1, 2}, {0.5, 3}, {1, 1}, {0, 1}, {2, 2}, {1, 0}, {1, 4}, {2, 2},
         {}, {}, {}, {}, f, 1.0, 1.0},
        // Zero components with positive values bound nothing (with a
        // non-strict test, -x/0 would give -inf).
        {"zeros_bound_nothing", {3, 2}, {0, 0}, {1, 5}, {0, -0.0}, {2, 7}, {0, 0}, {4, 1}, {0, 0},
         {}, {}, {}, {}, f, 1.0, 1.0},
        // One decreasing component per space, well inside: x 2 - 4t, w 1 - 8t.
        {"one_each", {2, 1}, {-4, 1}, {1, 1}, {1, -1}, {1, 1}, {1, 1}, {1, 1}, {0, -8},
         {}, {}, {}, {}, f, f * 0.5, f * 0.125},
        // The nearest bound wins across x and s, and across z and w.
        {"nearest_wins", {1, 3}, {-2, -1}, {1, 0.5}, {-1, -5}, {4, 1}, {-1, -2}, {3, 6}, {-2, -3},
         {}, {}, {}, {}, f, f * 0.1, f * 0.5},
        // A bound beyond 1/step_factor still gives a full step.
        {"far_bound_is_full_step", {1}, {-0.5}, {1}, {0}, {1}, {-0.25}, {1}, {0},
         {}, {}, {}, {}, f, 1.0, 1.0},
        // The start value 1e20: no bound, or bounds beyond it, give
        // step_factor * 1e20.
        {"start_value", {1e30, 1}, {-1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1},
         {}, {}, {}, {}, 1e-25, 1e-25 * 1e20, 1e-25 * 1e20},
    };
}

std::vector<BoundCase> second_block_cases() {
    const double f = 0.9995;
    return {
        // The second block binds both spaces.
        {"second_block_binds", {1}, {-0.5}, {1}, {0.5}, {1}, {-0.25}, {1}, {1},
         {2, 1}, {-20, -1}, {1, 3}, {1, -30}, f, f * 0.1, f * 0.1},
        // Zero components of the second block bound nothing.
        {"second_block_zeros", {1}, {-4}, {1}, {4}, {1}, {-2}, {1}, {0},
         {2, 5}, {0, 0}, {3, 1}, {0, -0.0}, f, f * 0.25, f * 0.5},
        // The start value also holds for the second block.
        {"second_block_start_value", {1}, {1}, {1}, {1}, {1}, {1}, {1}, {1},
         {1e30}, {-1}, {1}, {0}, 1e-25, 1e-25 * 1e20, 1e-25 * 1e20},
    };
}

struct Steps {
    double primal = -1, dual = -1;
    bool inputs_intact = false;
};

// bound_ on the first block, or boundc_ on both blocks.
Steps ratio_test(const BoundCase& c, bool constrained) {
    Guarded<double> x(c.x), dx(c.dx), s(c.s), ds(c.ds), z(c.z), dz(c.dz), w(c.w), dw(c.dw);
    Guarded<double> x2(c.x2), dx2(c.dx2), z2(c.z2), dz2(c.dz2);
    i32 n = static_cast<i32>(c.x.size());
    i32 p = static_cast<i32>(c.x2.size());
    double factor = c.step_factor;
    Steps r;
    if (constrained) {
        boundc_(x.data(), dx.data(), x2.data(), dx2.data(), s.data(), ds.data(), z.data(),
                dz.data(), z2.data(), dz2.data(), w.data(), dw.data(), &n, &p, &factor,
                &r.primal, &r.dual);
    } else {
        bound_(x.data(), dx.data(), s.data(), ds.data(), z.data(), dz.data(), w.data(), dw.data(),
               &n, &factor, &r.primal, &r.dual);
    }
    r.inputs_intact = x.intact() && dx.intact() && s.intact() && ds.intact() && z.intact() &&
                      dz.intact() && w.intact() && dw.intact() && x2.intact() && dx2.intact() &&
                      z2.intact() && dz2.intact();
    return r;
}

TEST(RatioTests, HandMadeDirections) {
    struct Run {
        std::string routine;
        bool constrained;
        std::vector<BoundCase> cases;
    };
    // boundc_ without a second block must agree with bound_.
    for (const Run& run : {Run{"bound_", false, bound_cases()}, Run{"boundc_", true, bound_cases()},
                           Run{"boundc_", true, second_block_cases()}}) {
        for (const BoundCase& c : run.cases) {
            const Steps r = ratio_test(c, run.constrained);
            EXPECT_EQ(r.primal, c.primal) << run.routine << " " << c.name;
            EXPECT_EQ(r.dual, c.dual) << run.routine << " " << c.name;
            EXPECT_TRUE(r.inputs_intact) << run.routine << " " << c.name;
        }
    }
}

// ---------------------------------------------------------------------------
// Small dense algebra for building problems and checking fits

struct Dense {
    i32 rows = 0, cols = 0;
    RealVec v;  // row-major
    Dense() = default;
    Dense(i32 r, i32 c) : rows(r), cols(c), v(std::size_t(r) * c, 0.0) {}
    double& operator()(i32 i, i32 j) { return v[std::size_t(i - 1) * cols + (j - 1)]; }
    double operator()(i32 i, i32 j) const { return v[std::size_t(i - 1) * cols + (j - 1)]; }
    Dense transposed() const {
        Dense t(cols, rows);
        for (i32 i = 1; i <= rows; ++i)
            for (i32 j = 1; j <= cols; ++j) t(j, i) = (*this)(i, j);
        return t;
    }
};

// M v.
RealVec times(const Dense& m, const RealVec& v) {
    RealVec out(m.rows, 0.0);
    for (i32 i = 1; i <= m.rows; ++i)
        for (i32 j = 1; j <= m.cols; ++j) out[i - 1] += m(i, j) * v[j - 1];
    return out;
}

double norm(const RealVec& v) {
    double s = 0;
    for (double e : v) s += e * e;
    return std::sqrt(s);
}

// The CSR form of the nonzeros of a dense matrix, rows in column order.
struct Csr {
    RealVec val;
    IntVec col;
    IntVec ptr{1};
    i32 nnz() const { return ptr.back() - 1; }
};

Csr to_csr(const Dense& m) {
    Csr c;
    for (i32 i = 1; i <= m.rows; ++i) {
        for (i32 j = 1; j <= m.cols; ++j) {
            if (m(i, j) != 0.0) {
                c.val.push_back(m(i, j));
                c.col.push_back(j);
            }
        }
        c.ptr.push_back(static_cast<i32>(c.col.size()) + 1);
    }
    return c;
}

// Entries of the pattern of M M' (M with `rows` rows), counted on the dense
// pattern: position (i, j) is stored when rows i and j of M share a column.
i32 product_pattern_size(const Dense& m) {
    i32 count = 0;
    for (i32 i = 1; i <= m.rows; ++i) {
        for (i32 j = 1; j <= m.rows; ++j) {
            bool shared = false;
            for (i32 k = 1; k <= m.cols && !shared; ++k) shared = m(i, k) != 0.0 && m(j, k) != 0.0;
            count += shared ? 1 : 0;
        }
    }
    return count;
}

// Entries of the union of the patterns of M1 M1' and M2 M2' (both with the
// same number of rows).
i32 sum_pattern_size(const Dense& m1, const Dense& m2) {
    i32 count = 0;
    for (i32 i = 1; i <= m1.rows; ++i) {
        for (i32 j = 1; j <= m1.rows; ++j) {
            bool shared = false;
            for (i32 k = 1; k <= m1.cols && !shared; ++k)
                shared = m1(i, k) != 0.0 && m1(j, k) != 0.0;
            for (i32 k = 1; k <= m2.cols && !shared; ++k)
                shared = m2(i, k) != 0.0 && m2(j, k) != 0.0;
            count += shared ? 1 : 0;
        }
    }
    return count;
}

// Solves the square system G b = h by Gaussian elimination with partial
// pivoting; false when G is (numerically) singular.
bool solve_square(Dense g, RealVec h, RealVec& b) {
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
    b.assign(n, 0.0);
    for (i32 i = n; i >= 1; --i) {
        double t = h[i - 1];
        for (i32 j = i + 1; j <= n; ++j) t -= g(i, j) * b[j - 1];
        b[i - 1] = t / g(i, i);
    }
    return true;
}

// A quantile regression: design X (n x m), response y, tau, and optional
// constraints R beta >= r (R p x m).
struct QuantileProblem {
    Dense x;
    RealVec y;
    double tau = 0.5;
    Dense r_mat;  // p x m, p may be 0
    RealVec r_rhs;
    i32 n() const { return x.rows; }
    i32 m() const { return x.cols; }
    i32 p() const { return r_mat.rows; }
};

double check_loss(const QuantileProblem& q, const RealVec& beta) {
    const RealVec fit = times(q.x, beta);
    double total = 0;
    for (i32 i = 0; i < q.n(); ++i) {
        const double e = q.y[i] - fit[i];
        total += e >= 0 ? q.tau * e : (q.tau - 1.0) * e;
    }
    return total;
}

// The exact optimum: the smallest objective over the feasible points that
// satisfy m of the equations y_i = x_i'beta and R_j beta = r_j exactly.
struct Vertex {
    double objective = kInfinity;
    RealVec beta;
};

Vertex exact_optimum(const QuantileProblem& q) {
    const i32 m = q.m();
    const i32 pool = q.n() + q.p();
    Vertex best;
    std::vector<i32> pick(m);
    std::function<void(i32, i32)> choose = [&](i32 from, i32 depth) {
        if (depth == m) {
            Dense g(m, m);
            RealVec h(m);
            for (i32 k = 0; k < m; ++k) {
                const i32 e = pick[k];
                const bool obs = e < q.n();
                for (i32 j = 1; j <= m; ++j) {
                    g(k + 1, j) = obs ? q.x(e + 1, j) : q.r_mat(e - q.n() + 1, j);
                }
                h[k] = obs ? q.y[e] : q.r_rhs[e - q.n()];
            }
            RealVec beta;
            if (!solve_square(g, h, beta)) return;
            const RealVec rb = times(q.r_mat, beta);
            for (i32 j = 0; j < q.p(); ++j) {
                if (rb[j] < q.r_rhs[j] - 1e-9) return;
            }
            const double objective = check_loss(q, beta);
            if (objective < best.objective) best = {objective, beta};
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

double exact_objective(const QuantileProblem& q) { return exact_optimum(q).objective; }

// n observations of m coefficients: an intercept and sparse small-integer
// covariates; responses are multiples of 1/16 so that the start point below
// reproduces the cost vector -y exactly.
QuantileProblem make_problem(i32 n, i32 m, double tau, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> entry(-3, 3);
    std::uniform_int_distribution<int> noise(-24, 24);
    QuantileProblem q;
    q.tau = tau;
    q.x = Dense(n, m);
    for (i32 i = 1; i <= n; ++i) {
        q.x(i, 1) = 1.0;
        for (i32 j = 2; j <= m; ++j) q.x(i, j) = entry(gen) % 2 == 0 ? 0.0 : entry(gen);
    }
    for (i32 j = 2; j <= m; ++j) q.x(j, j) = 1.0 + j;  // no empty column
    for (i32 i = 1; i <= n; ++i) {
        double t = 0.5;
        for (i32 j = 2; j <= m; ++j) t += 0.25 * j * q.x(i, j);
        q.y.push_back(t + noise(gen) / 16.0);
    }
    q.r_mat = Dense(0, m);
    return q;
}

// ---------------------------------------------------------------------------
// The linear program of a fit and the harness of the two solvers

// The solvers' problem for quantile regression: A = X', b = (1-tau) X'1,
// u = 1 and c = -y, fixed through the start x = 1-tau, s = tau, y = 0 and
// z - w = -y with a margin of 0.5 on both (exact for the responses above).
// The second block has c2 = -r and starts at x2 = 1, z2 = 1, so that
// R y + z2 = c2 does not hold at the start.
struct Start {
    RealVec x, s, y, z, w, x2, z2;
};

Start standard_start(const QuantileProblem& q) {
    Start st;
    st.x.assign(q.n(), 1.0 - q.tau);
    st.s.assign(q.n(), q.tau);
    st.y.assign(q.m(), 0.0);
    for (double yi : q.y) {
        st.z.push_back(std::max(-yi, 0.0) + 0.5);
        st.w.push_back(std::max(yi, 0.0) + 0.5);
    }
    st.x2.assign(q.p(), 1.0);
    st.z2.assign(q.p(), 1.0);
    return st;
}

RealVec standard_b(const QuantileProblem& q) {
    RealVec b(q.m(), 0.0);
    for (i32 j = 1; j <= q.m(); ++j)
        for (i32 i = 1; i <= q.n(); ++i) b[j - 1] += (1.0 - q.tau) * q.x(i, j);
    return b;
}

struct Outcome {
    i32 info = 0;
    i32 iters = 0;
    RealVec timing;
    Start last;  // the iterate on return
    bool intact = false;
};

// Settings of one solver call; capacities default to the exact sizes.
struct Settings {
    i32 iteration_limit = 100;
    double gap_tol = 1e-9;
    i32 info_in = 0;
    i32 unroll_level = 4;
    i32 prod_shortfall = 0;   // entries taken from prod_capacity
    i32 prod2_shortfall = 0;  // entries taken from prod2_capacity
    i32 sum_shortfall = 0;    // entries taken from sum_capacity
};

// A guarded CSR result of `capacity` entries and `rows` rows.
struct CsrRoom {
    CsrRoom(i32 room, i32 rows) : capacity(room), val(room), col(room), ptr(rows + 1) {}
    i32 capacity;
    Guarded<double> val;
    Guarded<i32> col, ptr;
    bool intact() const { return val.intact() && col.intact() && ptr.intact(); }
};

// The guarded split and Cholesky arrays of a solver call for a normal
// matrix of order m with `normal` entries.  The factor, subscript and buffer
// capacities are generous for these small orders.
struct FactorRoom {
    FactorRoom(i32 m, i32 normal)
        : capacity(m * m + m), msr_val(normal + 1), msr_index(normal + 1),
          sub_index(std::max(capacity, normal)), sub_start(m + 1), fact_values(capacity),
          fact_start(m + 1), factor_maps(5 * m), int_work(7 * m + 3), super_first(m + 1),
          tmp_vec(capacity) {}
    i32 capacity;
    Guarded<double> msr_val;
    Guarded<i32> msr_index, sub_index, sub_start;
    Guarded<double> fact_values;
    Guarded<i32> fact_start, factor_maps, int_work, super_first;
    Guarded<double> tmp_vec;
    bool intact() const {
        return msr_val.intact() && msr_index.intact() && sub_index.intact() &&
               sub_start.intact() && fact_values.intact() && fact_start.intact() &&
               factor_maps.intact() && int_work.intact() && super_first.intact() &&
               tmp_vec.intact();
    }
};

// The iterate x, s, y after a call, with the status, count and phase times.
Outcome outcome(i32 info, i32 iters, const Guarded<double>& timing, const Guarded<double>& x,
                const Guarded<double>& s, const Guarded<double>& y) {
    Outcome out;
    out.info = info;
    out.iters = iters;
    out.timing = timing.values();
    out.last.x = x.values();
    out.last.s = s.values();
    out.last.y = y.values();
    return out;
}

RealVec slice(const Guarded<double>& v, i32 block, i32 length) {
    const RealVec all = v.values();
    return RealVec(all.begin() + std::size_t(block) * length,
                   all.begin() + std::size_t(block + 1) * length);
}

Outcome run_plain(const QuantileProblem& q, const Start& st, const Settings& cfg,
                  const RealVec& b_in) {
    i32 n = q.n(), m = q.m();
    const Csr a = to_csr(q.x.transposed()), a_t = to_csr(q.x);
    CsrRoom aq(a.nnz(), m);
    CsrRoom prod(product_pattern_size(q.x.transposed()) - cfg.prod_shortfall, m);
    FactorRoom f(m, prod.capacity);
    i32 cache_kb = 0, unroll = cfg.unroll_level;
    Guarded<double> par_work(3 * m), obs_work(14 * n);
    Guarded<double> x(st.x), s(st.s), rhs_work(m), y(st.y), b(b_in), timing(7, 99.0);
    for (i32 i = 0; i < n; ++i) {
        obs_work[n + i] = st.z[i];
        obs_work[2 * n + i] = st.w[i];
    }
    double gap_tol = cfg.gap_tol;
    i32 info = cfg.info_in, iters = cfg.iteration_limit;
    srqfn_(&n, &m, nullptr, a_t.val.data(), a_t.col.data(), a_t.ptr.data(), a.val.data(),
           a.col.data(), a.ptr.data(), nullptr, aq.val.data(), aq.col.data(), aq.ptr.data(),
           f.msr_val.data(), f.msr_index.data(), &prod.capacity, prod.val.data(),
           prod.col.data(), prod.ptr.data(), &f.capacity, f.sub_index.data(),
           f.sub_start.data(), &f.capacity, f.fact_values.data(), f.fact_start.data(),
           f.factor_maps.data(), nullptr, f.int_work.data(), f.super_first.data(), &f.capacity,
           f.tmp_vec.data(), par_work.data(), obs_work.data(), &cache_kb, &unroll, x.data(),
           s.data(), nullptr, rhs_work.data(), y.data(), b.data(), &gap_tol, &info, &iters,
           timing.data());
    Outcome out = outcome(info, iters, timing, x, s, y);
    out.last.z = slice(obs_work, 1, n);
    out.last.w = slice(obs_work, 2, n);
    out.intact = aq.intact() && prod.intact() && f.intact() && par_work.intact() &&
                 obs_work.intact() && x.intact() && s.intact() && rhs_work.intact() &&
                 y.intact() && b.intact() && timing.intact();
    return out;
}

Outcome run_constrained(const QuantileProblem& q, const Start& st, const Settings& cfg,
                        const RealVec& b_in) {
    i32 n = q.n(), m = q.m(), p = q.p();
    const Dense xt = q.x.transposed(), rt = q.r_mat.transposed();
    const Csr a = to_csr(xt), a_t = to_csr(q.x), r = to_csr(q.r_mat), r_t = to_csr(rt);
    CsrRoom aq(std::max(a.nnz(), r.nnz()), m);
    CsrRoom prod(product_pattern_size(xt) - cfg.prod_shortfall, m);
    CsrRoom prod2(product_pattern_size(rt) - cfg.prod2_shortfall, m);
    CsrRoom sum(sum_pattern_size(xt, rt) - cfg.sum_shortfall, m);
    FactorRoom f(m, sum.capacity);
    i32 cache_kb = 0, unroll = cfg.unroll_level;
    Guarded<double> corr_work(std::max(n, p)), par_vectors(6 * m), obs_vectors(10 * n),
        ineq_vectors(7 * p);
    Guarded<double> x(st.x), x2(st.x2), s(st.s), y(st.y), timing(7, 99.0);
    RealVec c2;
    for (double rj : q.r_rhs) c2.push_back(-rj);
    Guarded<double> cost_x2(c2);
    for (i32 j = 0; j < m; ++j) par_vectors[j] = b_in[j];
    for (i32 i = 0; i < n; ++i) {
        obs_vectors[i] = st.z[i];
        obs_vectors[n + i] = st.w[i];
    }
    for (i32 j = 0; j < p; ++j) ineq_vectors[p + j] = st.z2[j];
    double gap_tol = cfg.gap_tol;
    i32 info = cfg.info_in, iters = cfg.iteration_limit;
    srqfnc_(&n, &m, nullptr, a_t.val.data(), a_t.col.data(), a_t.ptr.data(), a.val.data(),
            a.col.data(), a.ptr.data(), &p, nullptr, r.val.data(), r.col.data(), r.ptr.data(),
            r_t.val.data(), r_t.col.data(), r_t.ptr.data(), nullptr, aq.val.data(), aq.col.data(),
            aq.ptr.data(), f.msr_val.data(), f.msr_index.data(), &prod.capacity, prod.val.data(),
            prod.col.data(), prod.ptr.data(), &prod2.capacity, prod2.val.data(),
            prod2.col.data(), prod2.ptr.data(), &sum.capacity, sum.val.data(), sum.col.data(),
            sum.ptr.data(), &f.capacity, f.sub_index.data(), f.sub_start.data(), &f.capacity,
            f.fact_values.data(), f.fact_start.data(), f.factor_maps.data(), nullptr,
            f.int_work.data(), f.super_first.data(), &f.capacity, f.tmp_vec.data(), nullptr,
            corr_work.data(), par_vectors.data(), obs_vectors.data(), ineq_vectors.data(),
            &cache_kb, &unroll, x.data(), x2.data(), s.data(), nullptr, nullptr, cost_x2.data(),
            y.data(), &gap_tol, &info, &iters, timing.data());
    Outcome out = outcome(info, iters, timing, x, s, y);
    out.last.x2 = x2.values();
    out.last.z = slice(obs_vectors, 0, n);
    out.last.w = slice(obs_vectors, 1, n);
    out.last.z2 = slice(ineq_vectors, 1, p);
    out.intact = aq.intact() && prod.intact() && prod2.intact() && sum.intact() &&
                 f.intact() && corr_work.intact() && par_vectors.intact() &&
                 obs_vectors.intact() && ineq_vectors.intact() && x.intact() && x2.intact() &&
                 s.intact() && y.intact() && cost_x2.intact() && timing.intact();
    return out;
}

RealVec coefficients(const Outcome& o) {
    RealVec beta;
    for (double v : o.last.y) beta.push_back(-v);
    return beta;
}

// b - A x - R'x2 at the returned iterate.
RealVec primal_residual(const QuantileProblem& q, const RealVec& b, const Start& it) {
    RealVec res = b;
    const RealVec ax = times(q.x.transposed(), it.x);
    const RealVec rx2 = times(q.r_mat.transposed(), it.x2);
    for (i32 j = 0; j < q.m(); ++j) res[j] -= ax[j] + rx2[j];
    return res;
}

// c2 - R y - z2 at the returned iterate.
RealVec second_dual_residual(const QuantileProblem& q, const Start& it) {
    RealVec res(q.p());
    const RealVec ry = times(q.r_mat, it.y);
    for (i32 j = 0; j < q.p(); ++j) res[j] = -q.r_rhs[j] - ry[j] - it.z2[j];
    return res;
}

// Expects v = alpha * u for one alpha in [0, 1).
void expect_shrunk_copy(const RealVec& v, const RealVec& u, const std::string& what) {
    double uu = 0, uv = 0;
    for (std::size_t i = 0; i < u.size(); ++i) {
        uu += u[i] * u[i];
        uv += u[i] * v[i];
    }
    ASSERT_GT(uu, 0.0) << what;
    const double alpha = uv / uu;
    RealVec off(u.size());
    for (std::size_t i = 0; i < u.size(); ++i) off[i] = v[i] - alpha * u[i];
    EXPECT_LE(norm(off), 1e-9 * norm(u)) << what;
    EXPECT_GE(alpha, 0.0) << what;
    EXPECT_LT(alpha, 1.0) << what;
}

// A stop by an error code in the first iteration: the count is 1, no
// array is overrun and the start is returned unchanged.
void expect_first_iteration_failed(const Outcome& o, const Start& st, i32 code,
                                   const std::string& what) {
    EXPECT_EQ(o.info, code) << what;
    EXPECT_EQ(o.iters, 1) << what;
    EXPECT_TRUE(o.intact) << what;
    EXPECT_EQ(o.last.x, st.x) << what;
    EXPECT_EQ(o.last.s, st.s) << what;
    EXPECT_EQ(o.last.y, st.y) << what;
    EXPECT_EQ(o.last.z, st.z) << what;
    EXPECT_EQ(o.last.w, st.w) << what;
    EXPECT_EQ(o.last.x2, st.x2) << what;
    EXPECT_EQ(o.last.z2, st.z2) << what;
}

// Twelve constraints R beta >= r on three coefficients, so that R has more
// entries than X: the first two are violated by the free optimum and bind,
// the others leave it room.
QuantileProblem constrained_problem() {
    QuantileProblem q = make_problem(10, 3, 0.25, 11);
    const RealVec free_beta = exact_optimum(q).beta;
    const i32 p = 12;
    std::mt19937 gen(5);
    std::uniform_int_distribution<int> entry(0, 2);
    const double choices[3] = {-1.0, 1.0, 2.0};
    q.r_mat = Dense(p, q.m());
    for (i32 j = 1; j <= p; ++j)
        for (i32 k = 1; k <= q.m(); ++k) q.r_mat(j, k) = choices[entry(gen)];
    const RealVec at_free = times(q.r_mat, free_beta);
    for (i32 j = 0; j < p; ++j) q.r_rhs.push_back(at_free[j] + (j < 2 ? 0.5 : -5.0));
    return q;
}

// The problem of one solver under test, and its entry.
struct PlainSolver {
    static QuantileProblem problem() { return make_problem(10, 3, 0.25, 7); }
    static Outcome run(const QuantileProblem& q, const Start& st, const Settings& cfg) {
        return run_plain(q, st, cfg, standard_b(q));
    }
    static Outcome run_with(const QuantileProblem& q, const Start& st, const Settings& cfg,
                            const RealVec& b) {
        return run_plain(q, st, cfg, b);
    }
};
struct ConstrainedSolver {
    static QuantileProblem problem() { return constrained_problem(); }
    static Outcome run(const QuantileProblem& q, const Start& st, const Settings& cfg) {
        return run_constrained(q, st, cfg, standard_b(q));
    }
    static Outcome run_with(const QuantileProblem& q, const Start& st, const Settings& cfg,
                            const RealVec& b) {
        return run_constrained(q, st, cfg, b);
    }
};

template <class Solver>
class BothSolvers : public ::testing::Test {};
using SolverTypes = ::testing::Types<PlainSolver, ConstrainedSolver>;
TYPED_TEST_SUITE(BothSolvers, SolverTypes);

TYPED_TEST(BothSolvers, FitReachesTheExactOptimum) {
    const QuantileProblem q = TypeParam::problem();
    const double exact = exact_objective(q);
    for (i32 unroll : {1, 2, 4, 8}) {
        Settings cfg;
        cfg.unroll_level = unroll;
        const Outcome o = TypeParam::run(q, standard_start(q), cfg);
        EXPECT_EQ(o.info, 0) << unroll;
        EXPECT_TRUE(o.intact) << unroll;
        EXPECT_GE(o.iters, 1);
        EXPECT_LE(o.iters, 100);
        EXPECT_NEAR(check_loss(q, coefficients(o)), exact, 1e-7 * (1.0 + exact)) << unroll;
    }
}

TYPED_TEST(BothSolvers, EveryIterationTimesTwoSolves) {
    const QuantileProblem q = TypeParam::problem();
    const Outcome o = TypeParam::run(q, standard_start(q), Settings{});
    ASSERT_EQ(o.info, 0);
    const double k = o.iters;
    ASSERT_GE(k, 2);
    // Ordering and partition run in the first iteration only; every
    // iteration runs the other four phases once and solves twice.
    EXPECT_EQ(o.timing, (RealVec{1, 1, k, k, k, k, 2 * k}));
}

TYPED_TEST(BothSolvers, IterationLimit) {
    const QuantileProblem q = TypeParam::problem();
    const Start st = standard_start(q);
    struct Case {
        i32 limit, iterations;
    };
    for (const Case c : {Case{0, 1}, Case{1, 2}, Case{-1, 0}, Case{-5, 0}}) {
        Settings cfg;
        cfg.iteration_limit = c.limit;
        const Outcome o = TypeParam::run(q, st, cfg);
        EXPECT_EQ(o.iters, c.iterations) << c.limit;
        EXPECT_EQ(o.info, 0) << c.limit;
        EXPECT_TRUE(o.intact) << c.limit;
        EXPECT_EQ(o.timing[6], 2.0 * c.iterations) << c.limit;
        if (c.iterations == 0) {
            EXPECT_EQ(o.last.x, st.x) << c.limit;
        } else {
            EXPECT_NE(o.last.x, st.x) << c.limit;
        }
    }
}

TYPED_TEST(BothSolvers, StartBelowGapToleranceRunsNoIteration) {
    const QuantileProblem q = TypeParam::problem();
    const Start st = standard_start(q);
    Settings cfg;
    cfg.gap_tol = 1e300;
    cfg.info_in = 77;
    const Outcome o = TypeParam::run(q, st, cfg);
    EXPECT_EQ(o.iters, 0);
    EXPECT_EQ(o.info, 77);
    EXPECT_EQ(o.timing, RealVec(7, 0.0));
    EXPECT_EQ(o.last.x, st.x);
    EXPECT_EQ(o.last.s, st.s);
    EXPECT_EQ(o.last.y, st.y);
    EXPECT_EQ(o.last.z, st.z);
    EXPECT_EQ(o.last.w, st.w);
    EXPECT_TRUE(o.intact);
}

TYPED_TEST(BothSolvers, PrimalInfeasibleStartIsDrivenToFeasibility) {
    const QuantileProblem q = TypeParam::problem();
    Start st = standard_start(q);
    for (i32 i = 0; i < q.n(); ++i) {
        st.x[i] = 0.3 + 0.2 * (i % 3);
        st.s[i] = 1.0 - st.x[i];
    }
    const RealVec b = standard_b(q);
    const RealVec before = primal_residual(q, b, st);
    ASSERT_GT(norm(before), 0.1);
    Settings one;
    one.iteration_limit = 0;
    const Outcome first = TypeParam::run(q, st, one);
    ASSERT_EQ(first.iters, 1);
    // The step moves x by fp dx with A dx + R'dx2 = b - A x - R'x2.
    expect_shrunk_copy(primal_residual(q, b, first.last), before, "after one step");
    const Outcome o = TypeParam::run(q, st, Settings{});
    ASSERT_EQ(o.info, 0);
    EXPECT_LE(norm(primal_residual(q, b, o.last)), 1e-9 * norm(before));
    for (i32 i = 0; i < q.n(); ++i) {  // x + s = u is kept
        EXPECT_NEAR(o.last.x[i] + o.last.s[i], 1.0, 1e-12);
    }
}

// A normal matrix with an empty row has no diagonal entry there.  With
// exact capacities its split needs two positions more than the product's
// entry count; with room to spare the split fits, but the off-diagonal
// count nnz - m handed to the ordering would be one short of the pattern.
// Either way the split must be refused (code 1), neither overrunning the
// split arrays nor ordering an inconsistent pattern.
TYPED_TEST(BothSolvers, SplitWithMissingDiagonalIsRefused) {
    QuantileProblem q = TypeParam::problem();
    for (i32 i = 1; i <= q.n(); ++i) q.x(i, 2) = 0.0;  // coefficient 2 meets no observation
    for (i32 j = 1; j <= q.p(); ++j) q.r_mat(j, 2) = 0.0;
    const Start st = standard_start(q);
    for (i32 spare : {0, 3}) {
        Settings cfg;
        cfg.prod_shortfall = cfg.prod2_shortfall = cfg.sum_shortfall = -spare;
        expect_first_iteration_failed(TypeParam::run(q, st, cfg), st, 1,
                                      "split, spare " + std::to_string(spare));
    }
}

// A NaN or an infinity in the data stops the solvers with a status, never
// 0 after the iteration limit.  In y or in tau it reaches the start (z, w
// or x, s) and so the gap at once: code 17 before any iteration.  In b it
// reaches the first direction and the gap after the first step: code 17
// with one iteration.  In X it reaches the normal matrix, whose
// factorization fails first: the Cholesky code 10, the start returned.
TYPED_TEST(BothSolvers, ValuesThatAreNotFiniteStopWithAStatus) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const QuantileProblem base = TypeParam::problem();
    struct Case {
        std::string name;
        std::function<void(QuantileProblem&)> spoil_problem;
        std::function<void(Start&, RealVec&)> spoil_start;
        i32 code, iterations;
    };
    const auto none_q = [](QuantileProblem&) {};
    const auto none_s = [](Start&, RealVec&) {};
    const std::vector<Case> cases = {
        {"NaN in y", [&](QuantileProblem& q) { q.y[3] = nan; }, none_s, 17, 0},
        {"infinity in y", [&](QuantileProblem& q) { q.y[0] = -inf; }, none_s, 17, 0},
        {"NaN tau", [&](QuantileProblem& q) { q.tau = nan; }, none_s, 17, 0},
        {"NaN in b", none_q, [&](Start&, RealVec& b) { b[1] = nan; }, 17, 1},
        {"NaN in X", [&](QuantileProblem& q) { q.x(2, 1) = nan; }, none_s, 10, 1},
        {"infinity in X", [&](QuantileProblem& q) { q.x(4, 1) = inf; }, none_s, 10, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QuantileProblem q = base;
        c.spoil_problem(q);
        Start st = standard_start(q);
        RealVec b = standard_b(q);
        c.spoil_start(st, b);
        const Outcome o = TypeParam::run_with(q, st, Settings{}, b);
        EXPECT_EQ(o.info, c.code);
        EXPECT_EQ(o.iters, c.iterations);
        EXPECT_TRUE(o.intact);
        if (c.iterations == 0) {
            EXPECT_EQ(o.timing, RealVec(7, 0.0));
        }
    }
}

// ---------------------------------------------------------------------------
// srqfn_ only

TEST(PlainSolver, FullPrimalStepMakesTheStartFeasible) {
    // One observation, one coefficient: A dx = b - A x fixes dx, the only
    // point of A x = b is interior and near, so the primal step is full.
    QuantileProblem q;
    q.x = Dense(1, 1);
    q.x(1, 1) = 2.0;
    q.y = {0.0};
    q.r_mat = Dense(0, 1);
    Start st;
    st.x = {0.5};
    st.s = {0.5};
    st.y = {0.0};
    st.z = {1.0};
    st.w = {1.0};
    Settings cfg;
    cfg.iteration_limit = 0;
    const Outcome o = run_plain(q, st, cfg, {0.8});
    ASSERT_EQ(o.iters, 1);
    EXPECT_EQ(o.info, 0);
    EXPECT_NEAR(o.last.x[0], 0.4, 1e-15);
    EXPECT_NEAR(0.8 - 2.0 * o.last.x[0], 0.0, 1e-15);
}

TEST(PlainSolver, NormalMatrixOneEntryShortStopsWithCode2) {
    const QuantileProblem q = PlainSolver::problem();
    const Start st = standard_start(q);
    Settings cfg;
    cfg.prod_shortfall = 1;
    expect_first_iteration_failed(PlainSolver::run(q, st, cfg), st, 2, "normal matrix");
}

// ---------------------------------------------------------------------------
// srqfnc_ only

TEST(ConstrainedSolver, CapacityOneShortStopsWithItsCode) {
    const QuantileProblem q = ConstrainedSolver::problem();
    const Start st = standard_start(q);
    struct Case {
        std::string name;
        i32 prod, prod2, sum, code;
    };
    for (const Case& c : {Case{"first_product", 1, 0, 0, 13}, Case{"second_product", 0, 1, 0, 14},
                          Case{"sum", 0, 0, 1, 15}}) {
        Settings cfg;
        cfg.prod_shortfall = c.prod;
        cfg.prod2_shortfall = c.prod2;
        cfg.sum_shortfall = c.sum;
        expect_first_iteration_failed(ConstrainedSolver::run(q, st, cfg), st, c.code, c.name);
    }
}

// A NaN among the constraint bounds r (the cost c2 = -r) enters r2 and the
// first right-hand side: the gap after the first step is NaN, code 17.
TEST(ConstrainedSolver, NaNBoundStopsAfterTheFirstStep) {
    QuantileProblem q = ConstrainedSolver::problem();
    q.r_rhs[4] = std::numeric_limits<double>::quiet_NaN();
    const Outcome o = ConstrainedSolver::run(q, standard_start(q), Settings{});
    EXPECT_EQ(o.info, 17);
    EXPECT_EQ(o.iters, 1);
    EXPECT_TRUE(o.intact);
}

TEST(ConstrainedSolver, ConstraintsHoldAndCostAtLeastTheFreeFit) {
    const QuantileProblem q = constrained_problem();
    QuantileProblem free = q;
    free.r_mat = Dense(0, q.m());
    free.r_rhs.clear();
    // The shared scaled-matrix room is sized by R, which has more entries.
    ASSERT_GT(to_csr(q.r_mat).nnz(), to_csr(q.x.transposed()).nnz());
    const Outcome o = ConstrainedSolver::run(q, standard_start(q), Settings{});
    ASSERT_EQ(o.info, 0);
    EXPECT_TRUE(o.intact);
    const RealVec beta = coefficients(o);
    const RealVec rb = times(q.r_mat, beta);
    for (i32 j = 0; j < q.p(); ++j) EXPECT_GE(rb[j], q.r_rhs[j] - 1e-7) << j;
    // Both leading constraints bind: the free optimum violates them.
    EXPECT_GT(check_loss(q, beta), exact_objective(free) + 1e-3);
}

TEST(ConstrainedSolver, NoInequalitiesFitsTheFreeProblem) {
    const QuantileProblem q = PlainSolver::problem();  // p = 0
    const Outcome c = ConstrainedSolver::run(q, standard_start(q), Settings{});
    const Outcome p = PlainSolver::run(q, standard_start(q), Settings{});
    ASSERT_EQ(c.info, 0);
    ASSERT_EQ(p.info, 0);
    EXPECT_TRUE(c.intact);
    const double exact = exact_objective(q);
    EXPECT_NEAR(check_loss(q, coefficients(c)), exact, 1e-7 * (1.0 + exact));
    for (i32 j = 0; j < q.m(); ++j) EXPECT_NEAR(c.last.y[j], p.last.y[j], 1e-6);
}

TEST(ConstrainedSolver, DualInfeasibleStartIsDrivenToFeasibility) {
    const QuantileProblem q = constrained_problem();
    const Start st = standard_start(q);
    const RealVec before = second_dual_residual(q, st);
    ASSERT_GT(norm(before), 1.0);
    Settings one;
    one.iteration_limit = 0;
    const Outcome first = ConstrainedSolver::run(q, st, one);
    ASSERT_EQ(first.iters, 1);
    // The step moves y, z2 by fd dy, fd dz2 with R dy + dz2 = c2 - R y - z2.
    expect_shrunk_copy(second_dual_residual(q, first.last), before, "after one step");
    const Outcome o = ConstrainedSolver::run(q, st, Settings{});
    ASSERT_EQ(o.info, 0);
    EXPECT_LE(norm(second_dual_residual(q, o.last)), 1e-9 * norm(before));
    for (double v : o.last.z2) EXPECT_GT(v, 0.0);
}

}  // namespace
