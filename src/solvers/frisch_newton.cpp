// The Frisch-Newton solver of the plain problem (srqfn_, slpfn_, bound_)
// and the pieces that the constrained solver shares with it: the ratio
// test, the split / factor / solve of the normal equations and the phase
// clock of the solves.  Layout and problem statement: frisch_newton.h.
#include "solvers/frisch_newton.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "boundary/one_based.h"
#include "boundary/vatel.h"
#include "cholesky/driver.h"
#include "cholesky/solve.h"
#include "platform/blas.h"
#include "platform/threads.h"
#include "solvers/component_kernels.h"
#include "sparse_kit/products.h"

namespace vatel::solvers {

namespace {

using platform::blas_axpy;
using platform::blas_dot;

// Element of `timing` (1-based) that accumulates the triangular solves.
constexpr std::int32_t kSolveTime = 7;
constexpr std::int32_t kTimingLength = 7;

// Tightens `step` to the distance -v/dv at which v + step*dv reaches 0,
// for a strictly negative dv only.
void limit(double& step, double v, double dv) {
    if (dv < 0.0) step = std::min(step, -v / dv);
}

}  // namespace

// ---------------------------------------------------------------------------
// Ratio test
// ---------------------------------------------------------------------------

void tighten_first_block(StepBounds& bounds, std::int64_t count, const double* x,
                         const double* dx, const double* s, const double* ds, const double* z,
                         const double* dz, const double* w, const double* dw) {
    component_kernels().tighten(bounds, count, x, dx, s, ds, z, dz, w, dw);
}

void tighten_first_block_serially(StepBounds& bounds, std::int64_t count, const double* x,
                                  const double* dx, const double* s, const double* ds,
                                  const double* z, const double* dz, const double* w,
                                  const double* dw) {
    for (std::int64_t i = 0; i < count; ++i) {
        limit(bounds.primal, x[i], dx[i]);
        limit(bounds.primal, s[i], ds[i]);
        limit(bounds.dual, z[i], dz[i]);
        limit(bounds.dual, w[i], dw[i]);
    }
}

void fold_bounds(StepBounds& bounds, const StepBounds& later) {
    bounds.primal = std::min(bounds.primal, later.primal);
    bounds.dual = std::min(bounds.dual, later.dual);
}

RatioTest::RatioTest(std::int32_t n, const double* x, const double* dx, const double* s,
                     const double* ds, const double* z, const double* dz, const double* w,
                     const double* dw) {
    StepBounds found;
    tighten_first_block(found, n, x, dx, s, ds, z, dz, w, dw);
    primal_ = found.primal;
    dual_ = found.dual;
    settle_zeros(n, x, dx, s, ds, z, dz, w, dw);
}

RatioTest::RatioTest(const StepBounds& found, std::int32_t n, const double* x,
                     const double* dx, const double* s, const double* ds, const double* z,
                     const double* dz, const double* w, const double* dw)
    : primal_(found.primal), dual_(found.dual) {
    settle_zeros(n, x, dx, s, ds, z, dz, w, dw);
}

// A zero bound may be +0 or -0 depending on the order of the candidates:
// the serial order decides.
void RatioTest::settle_zeros(std::int32_t n, const double* x, const double* dx,
                             const double* s, const double* ds, const double* z,
                             const double* dz, const double* w, const double* dw) {
    if (primal_ != 0.0 && dual_ != 0.0) return;
    StepBounds serial;
    tighten_first_block_serially(serial, n, x, dx, s, ds, z, dz, w, dw);
    primal_ = serial.primal;
    dual_ = serial.dual;
}

void RatioTest::add_second_block(std::int32_t p, const double* x2, const double* dx2,
                                 const double* z2, const double* dz2) {
    const OneBased<const double> x21(x2), dx21(dx2), z21(z2), dz21(dz2);
    for (std::int32_t j = 1; j <= p; ++j) {
        limit(primal_, x21[j], dx21[j]);
        limit(dual_, z21[j], dz21[j]);
    }
}

StepLengths RatioTest::damped(double step_factor) const {
    return {std::min(1.0, step_factor * primal_), std::min(1.0, step_factor * dual_)};
}

// ---------------------------------------------------------------------------
// Normal equations
// ---------------------------------------------------------------------------

NormalEquations::NormalEquations(double* msr_val, std::int32_t* msr_index,
                                 std::int32_t msr_capacity, const cholesky::FactorCall& storage,
                                 double* perm_rhs)
    : msr_val_(msr_val),
      msr_index_(msr_index),
      msr_capacity_(msr_capacity),
      call_(storage),
      perm_rhs_(perm_rhs) {
    call_.adj_pattern = msr_index;
    call_.super_count = &super_count_;
}

bool NormalEquations::split(const double* val, const std::int32_t* col,
                            const std::int32_t* ptr) {
    const OneBased<const std::int32_t> ptr1(ptr), adj_start(msr_index_);
    call_.adj_len = ptr1[call_.neq + 1] - 1 - call_.neq;
    if (!kit::split_diagonal(call_.neq, kit::CsrView(val, col, ptr), msr_val_, msr_index_,
                             msr_capacity_)) {
        return false;
    }
    // The split counts the off-diagonal entries that are really there; it
    // finds more than nnz(M) - m only when a row of M lacks its diagonal (an
    // empty row of the constraint matrix).  The ordering must not be handed
    // a pattern whose length disagrees with its row starts.
    return adj_start[call_.neq + 1] - 1 == call_.adj_len;
}

NormalEquations::NormalEquations(const cholesky::FactorCall& storage, double* perm_rhs,
                                 const std::int32_t* adj_pattern, std::int32_t adj_len,
                                 std::int32_t super_count)
    : msr_val_(nullptr),
      msr_index_(nullptr),
      msr_capacity_(0),
      call_(storage),
      perm_rhs_(perm_rhs),
      super_count_(super_count),
      analysed_(true) {
    call_.adj_pattern = adj_pattern;
    call_.adj_len = adj_len;
    call_.super_count = &super_count_;
}

std::int32_t NormalEquations::factor(const double* val, const std::int32_t* col,
                                     const std::int32_t* ptr, std::int32_t iteration) {
    call_.matrix = {ptr, col, val};
    // The driver orders and partitions on call numbers up to 1 only.
    call_.call_number = analysed_ ? iteration + 1 : iteration;
    return cholesky::factor_matrix(call_);
}

void NormalEquations::solve(const double* rhs, double* dy) {
    const OneBased<const double> rhs1(rhs);
    const OneBased<double> permuted(perm_rhs_), dy1(dy), timing(call_.timing);
    const OneBased<const std::int32_t> perm(call_.perm), inv_perm(call_.inv_perm);
    for (std::int32_t i = 1; i <= call_.neq; ++i) permuted[i] = rhs1[perm[i]];
    const float solve_start = gtimer_();
    cholesky::block_solve(super_count_, call_.super_first, call_.sub_start, call_.sub_index,
                          call_.fact_start, call_.fact_values, perm_rhs_);
    const float elapsed = gtimer_() - solve_start;
    timing[kSolveTime] += elapsed;
    for (std::int32_t i = 1; i <= call_.neq; ++i) dy1[i] = permuted[inv_perm[i]];
}

cholesky::FactorCall factor_storage(std::int32_t order, std::int32_t* sub_start,
                                    std::int32_t* sub_index, std::int32_t sub_capacity,
                                    std::int32_t* fact_start, double* fact_values,
                                    std::int32_t fact_capacity, std::int32_t* inv_perm,
                                    std::int32_t* perm, std::int32_t* col_count,
                                    std::int32_t* col_super, std::int32_t* super_first,
                                    std::int32_t* split_sizes, std::int32_t* int_work,
                                    double* tmp_vec, std::int32_t tmp_capacity,
                                    std::int32_t cache_kb, std::int32_t unroll_level,
                                    double* timing) {
    cholesky::FactorCall call{};
    call.neq = order;
    call.sub_start = sub_start;
    call.sub_index = sub_index;
    call.sub_capacity = sub_capacity;
    call.fact_start = fact_start;
    call.fact_values = fact_values;
    call.fact_capacity = fact_capacity;
    call.inv_perm = inv_perm;
    call.perm = perm;
    call.col_count = col_count;
    call.col_super = col_super;
    call.super_first = super_first;
    call.split_sizes = split_sizes;
    call.int_work = int_work;
    call.tmp_vec = tmp_vec;
    call.tmp_capacity = tmp_capacity;
    call.cache_kb = cache_kb;
    call.unroll_level = unroll_level;
    call.timing = timing;
    return call;
}

void clear_timing(double* timing) { std::fill(timing, timing + kTimingLength, 0.0); }

// ---------------------------------------------------------------------------
// Component formulas
// ---------------------------------------------------------------------------

namespace {

// Components first..last (1-based) of the plain iteration's vectors, in
// chunks short enough that the passes over one chunk find it in cache.
constexpr std::int64_t kChunk = 512;

}  // namespace

void affine_first_block(std::int32_t n, const double* x, const double* s, const double* z,
                        const double* w, const double* r, const FirstBlock& v, int threads) {
    platform::for_blocks(1, n, threads, [&](std::int64_t first, std::int64_t last, int) {
        affine_components(first - 1, last - 1, x, s, z, w, r, v);
    });
}

void affine_components(std::int64_t lo, std::int64_t hi, const double* x, const double* s,
                       const double* z, const double* w, const double* r, const FirstBlock& v) {
    component_kernels().affine(hi - lo + 1, x + lo, s + lo, z + lo, w + lo, r + lo, v.q + lo,
                               v.dx + lo, v.ds + lo, v.dz + lo, v.dw + lo);
}

void multiply_by_rows(std::int32_t rows, const kit::CsrView& a, const double* x, double* y,
                      int threads) {
    for_row_blocks(rows, a, threads, [&](std::int32_t first, std::int32_t last) {
        multiply_rows(first, last, a, x, y);
    });
}

void multiply_rows(std::int32_t first, std::int32_t last, const kit::CsrView& a,
                   const double* x, double* y) {
    // Row pointers hold absolute positions, so rows first..last are the
    // matrix whose pointers start at ptr(first).
    kit::multiply_vector(last - first + 1, kit::CsrView(a.val.data(), a.col.data(), a.ptr.at(first)),
                         x, y + (first - 1));
}

int row_block_count(std::int32_t rows, const kit::CsrView& a, int threads) {
    const std::int64_t entries = rows > 0 ? std::int64_t{a.ptr[rows + 1]} - a.ptr[1] : 0;
    const std::int64_t by_size = entries / platform::kMinimumBlock;
    return static_cast<int>(std::max<std::int64_t>(1, std::min<std::int64_t>(threads, by_size)));
}

std::int32_t row_block_start(std::int32_t rows, const kit::CsrView& a, int b, int blocks) {
    if (b >= blocks) return rows + 1;
    const std::int64_t base = a.ptr[1];
    const std::int64_t entries = std::int64_t{a.ptr[rows + 1]} - base;
    const std::int64_t target = base + entries * b / blocks;
    // Row pointers never decrease: the first row i in 1..rows+1 with
    // ptr(i) >= target.
    const std::int32_t* const ptr = a.ptr.at(1);
    return 1 + static_cast<std::int32_t>(
                   std::lower_bound(ptr, ptr + rows + 1, target,
                                    [](std::int32_t p, std::int64_t t) { return p < t; }) -
                   ptr);
}

// ---------------------------------------------------------------------------
// The plain iteration
// ---------------------------------------------------------------------------

namespace {

// One call of the plain iteration: the steps of an iteration as methods,
// all reading and writing the caller's arrays (see newton_step).
class PlainIteration : IterationBase {
public:
    using IterationBase::allow_concurrent_blas;
    using IterationBase::use_threads;

    PlainIteration(const PlainProblem& problem, const PlainIterate& iterate,
                   const PlainVectors& vectors, const ScaledMatrix& scaled,
                   const ProductRoom& normal, std::int32_t* marker, NormalEquations& equations,
                   std::int32_t& info_flag, const InPlaceProduct* in_place)
        : IterationBase(problem.n_obs, problem.n_par, scaled, marker, equations, info_flag),
          a_t_(problem.a_t),
          a_(problem.a),
          b_(problem.b),
          it_(iterate),
          v_(vectors),
          normal_(normal),
          in_place_(in_place) {}

    // zx + ws, in this order.  Both dot products are kept: the centring
    // target and the predicted gap of the same iterate use them again.
    double gap() {
        blas_tasks(2, [&](int t) {
            if (t == 0) zx_ = blas_dot(n_, it_.z, it_.x);
            if (t == 1) ws_ = blas_dot(n_, it_.w, it_.s);
        });
        return zx_ + ws_;
    }

    // Weights, normal matrix (code 2 when it does not fit), split (code 1),
    // right-hand side and factor of iteration k.
    bool form_normal_equations(std::int32_t k) {
        form_weights();
        if (in_place_ != nullptr) {
            // A diag(q) is formed where the fill reads it, and the
            // right-hand side along with it.
            const ScaledRows scaling{v_.q, it_.x, v_.r, b_, v_.prod_vec, v_.rhs};
            in_place_->fill(a_, normal_.val, threads_, &scaling);
            return factor(normal_, k);
        }
        scale_and_form_right_hand_side();
        copy_scaled_structure();
        if (!fits(kit::multiply_matrices(m_, m_, true, scaled_view(), a_t_, normal_.result(),
                                         marker_),
                  solver_code::kNormalMatrixDoesNotFit)) {
            return false;
        }
        if (!split(normal_)) return false;
        return factor(normal_, k);
    }

    // dy, then the affine-scaling direction and the bounds of its steps.
    void affine_direction() {
        equations_.solve(v_.rhs, v_.dy);
        direction_with_bounds([&](std::int64_t lo, std::int64_t hi) {
            affine_components(lo, hi, it_.x, it_.s, it_.z, it_.w, v_.r, v_);
        });
    }

    StepLengths step_lengths() const {
        return RatioTest(bounds_, n_, it_.x, v_.dx, it_.s, v_.ds, it_.z, v_.dz, it_.w, v_.dw)
            .damped(kStepFactor);
    }

    // Mehrotra's corrector: centring target, second-order terms, a second
    // solve with the same factor, and the step lengths of the result.
    StepLengths corrected_direction(const StepLengths& affine_step) {
        const double mu_now = zx_ + ws_;
        const double rho = predicted_gap(affine_step) / mu_now;
        const double mu = (rho * rho * rho * mu_now) / (2.0 * static_cast<double>(n_));
        form_corrector(mu);
        add_corrector_to_right_hand_side();
        equations_.solve(v_.rhs, v_.dy);
        corrected_step(mu);
        return step_lengths();
    }

    // x += fp dx, s += fp ds, w += fd dw, z += fd dz, y += fd dy (disjoint
    // outputs, so the updates may run side by side).
    void take_step(const StepLengths& step) {
        blas_tasks(5, [&](int t) {
            switch (t) {
                case 0: blas_axpy(n_, step.primal, v_.dx, it_.x); break;
                case 1: blas_axpy(n_, step.primal, v_.ds, it_.s); break;
                case 2: blas_axpy(n_, step.dual, v_.dw, it_.w); break;
                case 3: blas_axpy(n_, step.dual, v_.dz, it_.z); break;
                default: blas_axpy(m_, step.dual, v_.dy, it_.y); break;
            }
        });
    }

private:
    // r = z - w and q = 1/(z/x + w/s).
    void form_weights() {
        each_range([&](std::int64_t lo, std::int64_t hi) {
            kernels_.weights(hi - lo + 1, it_.x + lo, it_.s + lo, it_.z + lo, it_.w + lo,
                             v_.r + lo, v_.q + lo);
        });
    }

    // In one pass over A, row by row: A diag(q) into the scaled matrix's
    // values (A's structure), the product vector A x, and the right-hand
    // side (b - A x) + A diag(q) r.  Each entry and each running sum is
    // formed as by the separate scaling and products.
    void scale_and_form_right_hand_side() {
        const OneBased<const double> q(v_.q), x(it_.x), r(v_.r), b(b_);
        const OneBased<double> scaled(scaled_.val), rhs(v_.rhs), t(v_.prod_vec);
        const kit::CsrView& a = a_;
        for_row_blocks(m_, a, threads_, [&](std::int32_t first, std::int32_t last) {
            for (std::int32_t i = first; i <= last; ++i) {
                double ax = 0.0;
                double aqr = 0.0;
                for (std::int32_t k = a.ptr[i]; k < a.ptr[i + 1]; ++k) {
                    const std::int32_t j = a.col[k];
                    const double entry = q[j] * a.val[k];
                    scaled[k] = entry;
                    ax = ax + x[j] * a.val[k];
                    aqr = aqr + r[j] * entry;
                }
                t[i] = ax;
                rhs[i] = (b[i] - ax) + aqr;
            }
        });
    }

    // The general product reads the scaled matrix's own structure: A's.
    void copy_scaled_structure() {
        const std::int32_t nnz = a_.ptr[m_ + 1] - 1;
        std::copy(a_.ptr.data(), a_.ptr.data() + m_ + 1, scaled_.ptr);
        std::copy(a_.col.data(), a_.col.data() + nnz, scaled_.col);
    }

    // dx = A'dy, then `formulas` on the same components and the ratio test
    // of the result, chunk by chunk while the chunk is in cache; the bounds
    // of the blocks are folded in order into bounds_.
    template <class Formulas>
    void direction_with_bounds(Formulas&& formulas) {
        const int blocks = std::min(threads_, kMaxBlocks);
        StepBounds found[kMaxBlocks];
        const kit::CsrView& a_t = a_t_;
        platform::for_blocks(1, n_, blocks, [&](std::int64_t first, std::int64_t last, int b) {
            StepBounds bounds;
            for (std::int64_t lo = first; lo <= last; lo += kChunk) {
                const std::int64_t hi = std::min(last, lo + kChunk - 1);
                multiply_rows(static_cast<std::int32_t>(lo), static_cast<std::int32_t>(hi), a_t,
                              v_.dy, v_.dx);
                formulas(lo - 1, hi - 1);
                const std::int64_t o = lo - 1;
                kernels_.tighten(bounds, hi - lo + 1, it_.x + o, v_.dx + o, it_.s + o,
                                 v_.ds + o, it_.z + o, v_.dz + o, it_.w + o, v_.dw + o);
            }
            found[b] = bounds;
        });
        bounds_ = StepBounds{};
        for (int b = 0; b < blocks; ++b) fold_bounds(bounds_, found[b]);
    }

    // The gap after the affine step (fp, fd), accumulated term by term.
    // The six dot products are independent and may be formed side by side;
    // they are added in the fixed order.
    double predicted_gap(const StepLengths& step) const {
        const double fp = step.primal, fd = step.dual;
        const double* const left[6] = {it_.z, v_.dz, v_.dz, it_.w, v_.dw, v_.dw};
        const double* const right[6] = {v_.dx, it_.x, v_.dx, v_.ds, it_.s, v_.ds};
        double dot[6];
        blas_tasks(6, [&](int t) { dot[t] = blas_dot(n_, left[t], right[t]); });
        double g = zx_;
        g = g + fp * dot[0];
        g = g + fd * dot[1];
        g = g + (fp * fd) * dot[2];
        g = g + ws_;
        g = g + fp * dot[3];
        g = g + fd * dot[4];
        g = g + (fp * fd) * dot[5];
        return g;
    }

    // The second-order terms, 1/x, 1/s, the corrector and q.corr.
    void form_corrector(double mu) {
        each_range([&](std::int64_t lo, std::int64_t hi) {
            kernels_.corrector(hi - lo + 1, mu, it_.x + lo, it_.s + lo, v_.q + lo, v_.dx + lo,
                               v_.ds + lo, v_.dz + lo, v_.dw + lo, v_.dzdx + lo,
                               v_.dwds + lo, v_.inv_x + lo, v_.inv_s + lo, v_.corr + lo,
                               v_.qcorr + lo);
        });
    }

    // rhs = rhs + A qcorr, that is b - A x + A diag(q) (r + corr), with A
    // qcorr left in the product vector.
    void add_corrector_to_right_hand_side() {
        const OneBased<const double> qcorr(v_.qcorr);
        const OneBased<double> rhs(v_.rhs), t(v_.prod_vec);
        const kit::CsrView& a = a_;
        for_row_blocks(m_, a, threads_, [&](std::int32_t first, std::int32_t last) {
            for (std::int32_t i = first; i <= last; ++i) {
                double sum = 0.0;
                for (std::int32_t k = a.ptr[i]; k < a.ptr[i + 1]; ++k)
                    sum = sum + qcorr[a.col[k]] * a.val[k];
                t[i] = sum;
                rhs[i] = rhs[i] + sum;
            }
        });
    }

    // The corrected direction from the new dy, and the bounds of its steps.
    void corrected_step(double mu) {
        direction_with_bounds([&](std::int64_t lo, std::int64_t hi) {
            kernels_.corrected(hi - lo + 1, mu, it_.z + lo, it_.w + lo, v_.r + lo, v_.q + lo,
                               v_.corr + lo, v_.dzdx + lo, v_.dwds + lo, v_.inv_x + lo,
                               v_.inv_s + lo, v_.dx + lo, v_.ds + lo, v_.dz + lo,
                               v_.dw + lo);
        });
    }

    // Most blocks of the direction loops (and so threads there).
    static constexpr int kMaxBlocks = 256;

    kit::CsrView a_t_;
    kit::CsrView a_;
    const double* b_;
    PlainIterate it_;
    PlainVectors v_;
    ProductRoom normal_;
    const InPlaceProduct* in_place_;
    // z'x and w's of the current iterate (see gap()).
    double zx_ = 0.0;
    double ws_ = 0.0;
    // The ratio test's bounds of the last direction.
    StepBounds bounds_;
    // The component kernels of the process's instruction set.
    const ComponentKernels& kernels_ = component_kernels();
};

}  // namespace

void solve_plain(const PlainProblem& problem, const PlainIterate& iterate,
                 const PlainVectors& vectors, const ScaledMatrix& scaled,
                 const ProductRoom& normal, std::int32_t* marker, NormalEquations& equations,
                 double gap_tol, std::int32_t& info_flag, std::int32_t& iter_count,
                 double* timing, const InPlaceProduct* in_place, int threads,
                 bool concurrent_blas) {
    PlainIteration iteration(problem, iterate, vectors, scaled, normal, marker, equations,
                             info_flag, in_place);
    iteration.use_threads(threads);
    iteration.allow_concurrent_blas(concurrent_blas);
    vatel::solvers::iterate(iteration, gap_tol, info_flag, iter_count, timing);
}

}  // namespace vatel::solvers

// ---------------------------------------------------------------------------
// Exported routines
// ---------------------------------------------------------------------------

using vatel::solvers::work_block;

extern "C" VATEL_EXPORT void srqfn_(
    const int32_t* n_obs, const int32_t* n_par, const void* unused_3, const double* amat_t_val,
    const int32_t* amat_t_col, const int32_t* amat_t_ptr, const double* amat_val,
    const int32_t* amat_col, const int32_t* amat_ptr, const void* unused_10, double* aq_val,
    int32_t* aq_col, int32_t* aq_ptr, double* msr_val, int32_t* msr_index,
    const int32_t* prod_capacity, double* prod_val, int32_t* prod_col, int32_t* prod_ptr,
    const int32_t* sub_capacity, int32_t* sub_index, int32_t* sub_start,
    const int32_t* fact_capacity, double* fact_values, int32_t* fact_start, int32_t* factor_maps,
    const void* unused_27, int32_t* int_work, int32_t* super_first, const int32_t* tmp_capacity,
    double* tmp_vec, double* par_work, double* obs_work, const int32_t* cache_kb,
    const int32_t* unroll_level, double* primal_x, double* primal_s, const void* unused_38,
    double* rhs_work, double* dual_y, const double* rhs_b, const double* gap_tol,
    int32_t* info_flag, int32_t* iter_count, double* timing) {
    const int32_t m = *n_par;
    const int32_t n = *n_obs;
    // factor_maps: five m-blocks.
    int32_t* const inv_perm = work_block(factor_maps, m, 1);
    int32_t* const perm = work_block(factor_maps, m, 2);
    int32_t* const col_count = work_block(factor_maps, m, 3);
    int32_t* const col_super = work_block(factor_maps, m, 4);
    int32_t* const split_sizes = work_block(factor_maps, m, 5);
    // par_work: three m-blocks.
    double* const prod_vec = work_block(par_work, m, 1);
    double* const perm_rhs = work_block(par_work, m, 2);
    double* const dy = work_block(par_work, m, 3);
    // obs_work: fourteen n-blocks, z and w the caller's.
    double* const r_vec = work_block(obs_work, n, 1);
    double* const dual_z = work_block(obs_work, n, 2);
    double* const dual_w = work_block(obs_work, n, 3);
    double* const q_vec = work_block(obs_work, n, 4);
    double* const dx = work_block(obs_work, n, 5);
    double* const ds = work_block(obs_work, n, 6);
    double* const dz = work_block(obs_work, n, 7);
    double* const dw = work_block(obs_work, n, 8);
    double* const dzdx = work_block(obs_work, n, 9);
    double* const dwds = work_block(obs_work, n, 10);
    double* const corr = work_block(obs_work, n, 11);
    double* const inv_x = work_block(obs_work, n, 12);
    double* const inv_s = work_block(obs_work, n, 13);
    double* const qcorr = work_block(obs_work, n, 14);
    slpfn_(n_obs, n_par, unused_3, amat_t_val, amat_t_col, amat_t_ptr, amat_val, amat_col,
           amat_ptr, unused_10, aq_val, aq_col, aq_ptr, msr_val, msr_index, sub_capacity,
           sub_index, sub_start, fact_capacity, fact_values, fact_start, inv_perm, perm,
           unused_27, int_work, col_count, col_super, super_first, split_sizes, tmp_capacity,
           tmp_vec, perm_rhs, cache_kb, unroll_level, primal_x, primal_s, unused_38, rhs_work,
           dual_y, rhs_b, r_vec, dual_z, dual_w, q_vec, prod_capacity, prod_val, prod_col,
           prod_ptr, dy, dx, ds, dz, dw, dzdx, dwds, corr, inv_x, inv_s, qcorr, prod_vec, gap_tol,
           info_flag, iter_count, timing);
}

extern "C" VATEL_EXPORT void slpfn_(
    const int32_t* n_obs, const int32_t* n_par, const void*, const double* amat_t_val,
    const int32_t* amat_t_col, const int32_t* amat_t_ptr, const double* amat_val,
    const int32_t* amat_col, const int32_t* amat_ptr, const void*, double* aq_val,
    int32_t* aq_col, int32_t* aq_ptr, double* msr_val, int32_t* msr_index,
    const int32_t* sub_capacity, int32_t* sub_index, int32_t* sub_start,
    const int32_t* fact_capacity, double* fact_values, int32_t* fact_start, int32_t* inv_perm,
    int32_t* perm, const void*, int32_t* int_work, int32_t* col_count, int32_t* col_super,
    int32_t* super_first, int32_t* split_sizes, const int32_t* tmp_capacity, double* tmp_vec,
    double* perm_rhs, const int32_t* cache_kb, const int32_t* unroll_level, double* primal_x,
    double* primal_s, const void*, double* rhs_work, double* dual_y, const double* rhs_b,
    double* r_vec, double* dual_z, double* dual_w, double* q_vec, const int32_t* prod_capacity,
    double* prod_val, int32_t* prod_col, int32_t* prod_ptr, double* dy, double* dx, double* ds,
    double* dz, double* dw, double* dzdx, double* dwds, double* corr, double* inv_x,
    double* inv_s, double* qcorr, double* prod_vec, const double* gap_tol, int32_t* info_flag,
    int32_t* iter_count, double* timing) {
    namespace s = vatel::solvers;
    namespace kit = vatel::kit;
    const s::PlainProblem problem{*n_obs, *n_par, kit::CsrView(amat_t_val, amat_t_col, amat_t_ptr),
                                  kit::CsrView(amat_val, amat_col, amat_ptr), rhs_b};
    const s::PlainIterate iterate{primal_x, primal_s, dual_y, dual_z, dual_w};
    const s::PlainVectors vectors{{q_vec, dx, ds, dz, dw, dzdx, dwds, corr},
                                  r_vec, inv_x, inv_s, qcorr, dy, rhs_work, prod_vec};
    const vatel::cholesky::FactorCall storage = s::factor_storage(
        *n_par, sub_start, sub_index, *sub_capacity, fact_start, fact_values, *fact_capacity,
        inv_perm, perm, col_count, col_super, super_first, split_sizes, int_work, tmp_vec,
        *tmp_capacity, *cache_kb, *unroll_level, timing);
    // msr_val and msr_index hold prod_capacity+1 positions: a split of
    // prod_capacity+1 positions fits, which every normal matrix that stores
    // all its diagonal entries does.
    s::NormalEquations equations(msr_val, msr_index, *prod_capacity, storage, perm_rhs);
    s::solve_plain(problem, iterate, vectors, s::ScaledMatrix{aq_val, aq_col, aq_ptr},
                   s::ProductRoom{*prod_capacity, prod_val, prod_col, prod_ptr}, int_work,
                   equations, *gap_tol, *info_flag, *iter_count, timing);
}

extern "C" VATEL_EXPORT void bound_(const double* primal_x, const double* dx,
                                    const double* primal_s, const double* ds,
                                    const double* dual_z, const double* dz, const double* dual_w,
                                    const double* dw, const int32_t* n_obs,
                                    const double* step_factor, double* step_primal,
                                    double* step_dual) {
    const vatel::solvers::StepLengths step =
        vatel::solvers::RatioTest(*n_obs, primal_x, dx, primal_s, ds, dual_z, dz, dual_w, dw)
            .damped(*step_factor);
    *step_primal = step.primal;
    *step_dual = step.dual;
}
