// The interior-point iteration as it stood before its passes over the
// vectors were fused and its ratio test vectorized: one loop per formula,
// the serial ratio test, every product with a vector on its own.  Kept
// here, unchanged, so that the tests can run it beside the library's
// iteration on the same problems and demand the same bits.  It uses the
// library's normal equations, products and BLAS wrappers, which the fused
// iteration shares.
#ifndef VATEL_TEST_REFERENCE_ITERATION_H
#define VATEL_TEST_REFERENCE_ITERATION_H

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "boundary/one_based.h"
#include "platform/blas.h"
#include "platform/threads.h"
#include "solvers/frisch_newton.h"
#include "solvers/frisch_newton_constrained.h"
#include "sparse_kit/products.h"

namespace vatel_reference {

using namespace vatel;
using namespace vatel::solvers;
using platform::blas_axpy;
using platform::blas_dot;

inline void limit(double& step, double v, double dv) {
    if (dv < 0.0) step = std::min(step, -v / dv);
}

class RatioTest {
public:
    RatioTest(std::int32_t n, const double* x, const double* dx, const double* s,
              const double* ds, const double* z, const double* dz, const double* w,
              const double* dw) {
        const OneBased<const double> x1(x), dx1(dx), s1(s), ds1(ds), z1(z), dz1(dz), w1(w),
            dw1(dw);
        for (std::int32_t i = 1; i <= n; ++i) {
            limit(primal_, x1[i], dx1[i]);
            limit(primal_, s1[i], ds1[i]);
            limit(dual_, z1[i], dz1[i]);
            limit(dual_, w1[i], dw1[i]);
        }
    }
    void add_second_block(std::int32_t p, const double* x2, const double* dx2, const double* z2,
                          const double* dz2) {
        const OneBased<const double> x21(x2), dx21(dx2), z21(z2), dz21(dz2);
        for (std::int32_t j = 1; j <= p; ++j) {
            limit(primal_, x21[j], dx21[j]);
            limit(dual_, z21[j], dz21[j]);
        }
    }
    StepLengths damped(double step_factor) const {
        return {std::min(1.0, step_factor * primal_), std::min(1.0, step_factor * dual_)};
    }

private:
    double primal_ = 1e20;
    double dual_ = 1e20;
};

inline void affine_first_block(std::int32_t n, const double* x, const double* s, const double* z,
                               const double* w, const double* r, const FirstBlock& v,
                               int threads) {
    const OneBased<const double> x1(x), s1(s), z1(z), w1(w), r1(r), q(v.q);
    const OneBased<double> dx(v.dx), ds(v.ds), dz(v.dz), dw(v.dw);
    platform::for_blocks(1, n, threads, [&](std::int64_t first, std::int64_t last, int) {
        for (std::int64_t i = first; i <= last; ++i) {
            dx[i] = (dx[i] - r1[i]) * q[i];
            ds[i] = -dx[i];
            dz[i] = -(dx[i] / x1[i] + 1.0) * z1[i];
            dw[i] = -(ds[i] / s1[i] + 1.0) * w1[i];
        }
    });
}

inline void multiply_by_rows(std::int32_t rows, const kit::CsrView& a, const double* x,
                             double* y, int threads) {
    const std::int64_t entries = rows > 0 ? std::int64_t{a.ptr[rows + 1]} - a.ptr[1] : 0;
    const std::int64_t per_row = std::max<std::int64_t>(1, entries / std::max(rows, 1));
    const std::int64_t minimum_rows =
        std::max<std::int64_t>(1, platform::kMinimumBlock / per_row);
    platform::for_blocks(1, rows, threads, [&](std::int64_t first, std::int64_t last, int) {
        const std::int32_t lo = static_cast<std::int32_t>(first);
        kit::multiply_vector(static_cast<std::int32_t>(last - first + 1),
                             kit::CsrView(a.val.data(), a.col.data(), a.ptr.at(lo)), x,
                             y + (lo - 1));
    }, minimum_rows);
}

class IterationBase {
public:
    // Threads for the parts of an iteration whose outputs are disjoint.
    void use_threads(int threads) { threads_ = threads < 1 ? 1 : threads; }

protected:
    IterationBase(std::int32_t n, std::int32_t m, const ScaledMatrix& scaled,
                  std::int32_t* marker, NormalEquations& equations, std::int32_t& info_flag)
        : n_(n), m_(m), scaled_(scaled), marker_(marker), equations_(equations),
          info_flag_(info_flag) {}

    // body(i) for i = 1..count, blocks of components on the threads.
    template <class Body>
    void each(std::int32_t count, Body&& body) const {
        platform::for_blocks(1, count, threads_, [&](std::int64_t first, std::int64_t last, int) {
            for (std::int64_t i = first; i <= last; ++i) body(static_cast<std::int32_t>(i));
        });
    }

    void multiply(std::int32_t rows, const kit::CsrView& a, const double* x, double* y) const {
        multiply_by_rows(rows, a, x, y, threads_);
    }

    kit::CsrView scaled_view() const {
        return kit::CsrView(scaled_.val, scaled_.col, scaled_.ptr);
    }

    // A product's or sum's status (0 or the row where its room ran out) is
    // the call's status; true when it fit, else the status becomes `code`.
    bool fits(std::int32_t status, std::int32_t code) {
        info_flag_ = status;
        if (status != 0) info_flag_ = code;
        return status == 0;
    }

    // Split and factor of the normal matrix of iteration k; false with the
    // code (1, or the driver's) in the status.
    bool split(const ProductRoom& normal) {
        if (equations_.split(normal.val, normal.col, normal.ptr)) return true;
        info_flag_ = solver_code::kSplitDoesNotFit;
        return false;
    }
    bool factor(const ProductRoom& normal, std::int32_t k) {
        info_flag_ = equations_.factor(normal.val, normal.col, normal.ptr, k);
        return info_flag_ == 0;
    }

    std::int32_t n_;
    std::int32_t m_;
    ScaledMatrix scaled_;
    std::int32_t* marker_;
    NormalEquations& equations_;
    std::int32_t& info_flag_;
    int threads_ = 1;
};

template <class Iteration>
bool newton_step(Iteration& it, std::int32_t k) {
    if (!it.form_normal_equations(k)) return false;
    it.affine_direction();
    StepLengths step = it.step_lengths();
    if (step.primal * step.dual < 1.0) step = it.corrected_direction(step);
    it.take_step(step);
    return true;
}

template <class Iteration>
void iterate(Iteration& it, double gap_tol, std::int32_t& info_flag, std::int32_t& iter_count,
             double* timing) {
    clear_timing(timing);
    double gap = it.gap();
    const std::int32_t limit = iter_count;
    std::int32_t k = 0;
    for (;;) {
        if (!std::isfinite(gap)) {
            info_flag = solver_code::kGapNotFinite;
            break;
        }
        if (gap_tol > gap) break;
        if (k > limit) break;
        k = k + 1;
        if (!newton_step(it, k)) break;
        gap = it.gap();
    }
    iter_count = k;
}

class PlainIteration : IterationBase {
public:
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

    // zx + ws, in this order.
    double gap() const { return blas_dot(n_, it_.z, it_.x) + blas_dot(n_, it_.w, it_.s); }

    // Weights, normal matrix (code 2 when it does not fit), split (code 1),
    // right-hand side and factor of iteration k.
    bool form_normal_equations(std::int32_t k) {
        form_weights();
        if (in_place_ != nullptr) {
            kit::scale_columns(m_, a_, v_.q, scaled_.val, scaled_.col, scaled_.ptr, false);
            in_place_->fill(kit::CsrView(scaled_.val, a_.col.data(), a_.ptr.data()),
                            normal_.val, threads_);
            form_right_hand_side();
            return factor(normal_, k);
        }
        kit::scale_columns(m_, a_, v_.q, scaled_.val, scaled_.col, scaled_.ptr, true);
        if (!fits(kit::multiply_matrices(m_, m_, true, scaled_view(), a_t_, normal_.result(),
                                         marker_),
                  solver_code::kNormalMatrixDoesNotFit)) {
            return false;
        }
        if (!split(normal_)) return false;
        form_right_hand_side();
        return factor(normal_, k);
    }

    // dy, then the affine-scaling direction.
    void affine_direction() {
        equations_.solve(v_.rhs, v_.dy);
        multiply(n_, a_t_, v_.dy, v_.dx);
        vatel_reference::affine_first_block(n_, it_.x, it_.s, it_.z, it_.w, v_.r, v_, threads_);
    }

    StepLengths step_lengths() const {
        return RatioTest(n_, it_.x, v_.dx, it_.s, v_.ds, it_.z, v_.dz, it_.w, v_.dw)
            .damped(kStepFactor);
    }

    // Mehrotra's corrector: centring target, second-order terms, a second
    // solve with the same factor, and the step lengths of the result.
    StepLengths corrected_direction(const StepLengths& affine) {
        const double mu_now = gap();
        const double rho = predicted_gap(affine) / mu_now;
        const double mu = (rho * rho * rho * mu_now) / (2.0 * static_cast<double>(n_));
        form_corrector(mu);
        add_corrector_to_right_hand_side();
        equations_.solve(v_.rhs, v_.dy);
        corrected_step(mu);
        return step_lengths();
    }

    void take_step(const StepLengths& step) {
        blas_axpy(n_, step.primal, v_.dx, it_.x);
        blas_axpy(n_, step.primal, v_.ds, it_.s);
        blas_axpy(n_, step.dual, v_.dw, it_.w);
        blas_axpy(n_, step.dual, v_.dz, it_.z);
        blas_axpy(m_, step.dual, v_.dy, it_.y);
    }

private:
    // r = z - w and q = 1/(z/x + w/s).
    void form_weights() {
        const OneBased<const double> x(it_.x), s(it_.s), z(it_.z), w(it_.w);
        const OneBased<double> r(v_.r), q(v_.q);
        each(n_, [&](std::int32_t i) {
            r[i] = z[i] - w[i];
            q[i] = 1.0 / (z[i] / x[i] + w[i] / s[i]);
        });
    }

    // rhs = (b - A x) + A diag(q) r.  A diag(q) has A's structure (the copy
    // in the scaled matrix's own arrays is not needed).
    void form_right_hand_side() {
        multiply(m_, a_, it_.x, v_.prod_vec);
        multiply(m_, kit::CsrView(scaled_.val, a_.col.data(), a_.ptr.data()), v_.r, v_.rhs);
        const OneBased<const double> b(b_), t(v_.prod_vec);
        const OneBased<double> rhs(v_.rhs);
        for (std::int32_t i = 1; i <= m_; ++i) rhs[i] = (b[i] - t[i]) + rhs[i];
    }

    // The gap after the affine step (fp, fd), accumulated term by term.
    double predicted_gap(const StepLengths& step) const {
        const double fp = step.primal, fd = step.dual;
        double g = blas_dot(n_, it_.z, it_.x);
        g = g + fp * blas_dot(n_, it_.z, v_.dx);
        g = g + fd * blas_dot(n_, v_.dz, it_.x);
        g = g + (fp * fd) * blas_dot(n_, v_.dz, v_.dx);
        g = g + blas_dot(n_, it_.w, it_.s);
        g = g + fp * blas_dot(n_, it_.w, v_.ds);
        g = g + fd * blas_dot(n_, v_.dw, it_.s);
        g = g + (fp * fd) * blas_dot(n_, v_.dw, v_.ds);
        return g;
    }

    void form_corrector(double mu) {
        const OneBased<const double> x(it_.x), s(it_.s), q(v_.q), dx(v_.dx), ds(v_.ds),
            dz(v_.dz), dw(v_.dw);
        const OneBased<double> dzdx(v_.dzdx), dwds(v_.dwds), inv_x(v_.inv_x), inv_s(v_.inv_s),
            corr(v_.corr), qcorr(v_.qcorr);
        each(n_, [&](std::int32_t i) {
            dzdx[i] = dz[i] * dx[i];
            dwds[i] = dw[i] * ds[i];
            inv_x[i] = 1.0 / x[i];
            inv_s[i] = 1.0 / s[i];
            corr[i] = dzdx[i] * inv_x[i] - dwds[i] * inv_s[i] - (inv_x[i] - inv_s[i]) * mu;
            qcorr[i] = corr[i] * q[i];
        });
    }

    // rhs = rhs + A qcorr, that is b - A x + A diag(q) (r + corr).
    void add_corrector_to_right_hand_side() {
        multiply(m_, a_, v_.qcorr, v_.prod_vec);
        const OneBased<const double> t(v_.prod_vec);
        const OneBased<double> rhs(v_.rhs);
        for (std::int32_t i = 1; i <= m_; ++i) rhs[i] = rhs[i] + t[i];
    }

    // The corrected direction from the new dy.
    void corrected_step(double mu) {
        multiply(n_, a_t_, v_.dy, v_.dx);
        const OneBased<const double> z(it_.z), w(it_.w), r(v_.r), q(v_.q), corr(v_.corr),
            dzdx(v_.dzdx), dwds(v_.dwds), inv_x(v_.inv_x), inv_s(v_.inv_s);
        const OneBased<double> dx(v_.dx), ds(v_.ds), dz(v_.dz), dw(v_.dw);
        each(n_, [&](std::int32_t i) {
            dx[i] = (dx[i] - corr[i] - r[i]) * q[i];
            ds[i] = -dx[i];
            dz[i] = (mu - z[i] * dx[i] - dzdx[i]) * inv_x[i] - z[i];
            dw[i] = (mu - w[i] * ds[i] - dwds[i]) * inv_s[i] - w[i];
        });
    }

    kit::CsrView a_t_;
    kit::CsrView a_;
    const double* b_;
    PlainIterate it_;
    PlainVectors v_;
    ProductRoom normal_;
    const InPlaceProduct* in_place_;
};

class ConstrainedIteration : IterationBase {
public:
    using IterationBase::use_threads;

    ConstrainedIteration(const ConstrainedProblem& problem, const ConstrainedIterate& iterate,
                         const ConstrainedVectors& vectors, const ScaledMatrix& scaled,
                         const ConstrainedProducts& products, std::int32_t* marker,
                         NormalEquations& equations, std::int32_t& info_flag,
                         const InPlaceSum* in_place)
        : IterationBase(problem.n_obs, problem.n_par, scaled, marker, equations, info_flag),
          p_(problem.n_ineq),
          pr_(problem),
          it_(iterate),
          v_(vectors),
          products_(products),
          in_place_(in_place) {}

    // (zx + z2x2) + ws.
    double gap() const {
        return blas_dot(n_, it_.z, it_.x) + blas_dot(p_, it_.z2, it_.x2) +
               blas_dot(n_, it_.w, it_.s);
    }

    // Residuals and weights, the two products (codes 13 and 14 when they do
    // not fit), their sum (15), the right-hand side, the split (1) and the
    // factor of iteration k.
    bool form_normal_equations(std::int32_t k) {
        form_residuals_and_weights();
        if (in_place_ != nullptr) {
            form_sum_in_place();
            form_right_hand_side();
            return factor(products_.sum, k);
        }
        if (!form_first_product()) return false;
        if (!form_second_product()) return false;
        if (!fits(kit::add_matrices(m_, m_, true, products_.first.view(),
                                    products_.second.view(), products_.sum.result(), marker_),
                  solver_code::kSumDoesNotFit)) {
            return false;
        }
        form_right_hand_side();
        if (!split(products_.sum)) return false;
        return factor(products_.sum, k);
    }

    // dy, then the affine-scaling direction; ds overwrites r.
    void affine_direction() {
        equations_.solve(v_.rhs, v_.dy);
        multiply(n_, pr_.a_t, v_.dy, v_.dx);
        kit::multiply_vector(p_, pr_.r, v_.dy, v_.dx2);
        vatel_reference::affine_first_block(n_, it_.x, it_.s, it_.z, it_.w, v_.ds, v_, threads_);
        const OneBased<const double> x2(it_.x2), z2(it_.z2), r2(v_.r2), q2(v_.q2);
        const OneBased<double> dx2(v_.dx2), dz2(v_.dz2);
        for (std::int32_t j = 1; j <= p_; ++j) {
            dx2[j] = (dx2[j] - r2[j]) * q2[j];
            dz2[j] = -(dx2[j] / x2[j] + 1.0) * z2[j];
        }
    }

    StepLengths step_lengths() const {
        RatioTest test(n_, it_.x, v_.dx, it_.s, v_.ds, it_.z, v_.dz, it_.w, v_.dw);
        test.add_second_block(p_, it_.x2, v_.dx2, it_.z2, v_.dz2);
        return test.damped(kStepFactor);
    }

    // Mehrotra's corrector: centring target, second-order terms, a second
    // solve with the same factor, and the step lengths of the result.
    StepLengths corrected_direction(const StepLengths& affine) {
        const double mu_now = gap();
        const double rho = predicted_gap(mu_now, affine) / mu_now;
        const double pairs =
            static_cast<double>(p_) + (static_cast<double>(n_) + static_cast<double>(n_));
        const double mu = (rho * rho * rho * mu_now) / pairs;
        form_first_corrector(mu);
        form_second_corrector(mu);
        add_corrector_to_right_hand_side();
        equations_.solve(v_.rhs, v_.dy);
        multiply(n_, pr_.a_t, v_.dy, v_.dx);
        kit::multiply_vector(p_, pr_.r, v_.dy, v_.dx2);
        corrected_step(mu);
        return step_lengths();
    }

    void take_step(const StepLengths& step) {
        blas_axpy(n_, step.primal, v_.dx, it_.x);
        blas_axpy(p_, step.primal, v_.dx2, it_.x2);
        blas_axpy(n_, step.primal, v_.ds, it_.s);
        blas_axpy(n_, step.dual, v_.dw, it_.w);
        blas_axpy(n_, step.dual, v_.dz, it_.z);
        blas_axpy(p_, step.dual, v_.dz2, it_.z2);
        blas_axpy(m_, step.dual, v_.dy, it_.y);
    }

private:
    // Product vectors A x and R'x2, r2 = c2 - R y, r = z - w (in ds), the
    // weights q and q2, and the primal residual (b - A x) - R'x2 (in dy).
    void form_residuals_and_weights() {
        multiply(m_, pr_.a, it_.x, v_.prod_vec1);
        kit::multiply_vector(m_, pr_.r_t, it_.x2, v_.prod_vec2);
        kit::multiply_vector(p_, pr_.r, it_.y, v_.r2);
        const OneBased<const double> x(it_.x), s(it_.s), z(it_.z), w(it_.w), x2(it_.x2),
            z2(it_.z2), c2(pr_.c2), b(pr_.b), t1(v_.prod_vec1), t2(v_.prod_vec2);
        const OneBased<double> r(v_.ds), q(v_.q), q2(v_.q2), r2(v_.r2), residual(v_.dy);
        each(n_, [&](std::int32_t i) {
            r[i] = z[i] - w[i];
            q[i] = 1.0 / (z[i] / x[i] + w[i] / s[i]);
        });
        for (std::int32_t j = 1; j <= p_; ++j) {
            q2[j] = x2[j] / z2[j];
            r2[j] = c2[j] - r2[j];
        }
        for (std::int32_t i = 1; i <= m_; ++i) residual[i] = (b[i] - t1[i]) - t2[i];
    }

    // A diag(q) and the vector A diag(q) r; the scaled matrix has A's
    // structure, so its own structure arrays are only written when `copy`.
    void scale_first(bool copy) {
        kit::scale_columns(m_, pr_.a, v_.q, scaled_.val, scaled_.col, scaled_.ptr, copy);
        multiply(m_, kit::CsrView(scaled_.val, pr_.a.col.data(), pr_.a.ptr.data()), v_.ds,
                 v_.prod_vec1);
    }

    // R' diag(q2) and the vector R' diag(q2) r2.
    void scale_second(bool copy) {
        kit::scale_columns(m_, pr_.r_t, v_.q2, scaled_.val, scaled_.col, scaled_.ptr, copy);
        kit::multiply_vector(m_,
                             kit::CsrView(scaled_.val, pr_.r_t.col.data(), pr_.r_t.ptr.data()),
                             v_.r2, v_.prod_vec2);
    }

    // The wanted entries of the sum: the first product's terms straight
    // into the sum, the second's into its own room, then merged.
    void form_sum_in_place() {
        scale_first(false);
        in_place_->first.fill(kit::CsrView(scaled_.val, pr_.a.col.data(), pr_.a.ptr.data()),
                              products_.sum.val, threads_);
        scale_second(false);
        in_place_->second.fill(
            kit::CsrView(scaled_.val, pr_.r_t.col.data(), pr_.r_t.ptr.data()),
            products_.second.val, threads_);
        in_place_->merge->merge(products_.second.val, products_.sum.val, threads_);
    }

    // A diag(q), the vector A diag(q) r, and (A diag(q)) A'.
    bool form_first_product() {
        scale_first(true);
        return fits(kit::multiply_matrices(m_, m_, true, scaled_view(), pr_.a_t,
                                           products_.first.result(), marker_),
                    solver_code::kProductDoesNotFit);
    }

    // R' diag(q2), the vector R' diag(q2) r2, and (R' diag(q2)) R.
    bool form_second_product() {
        scale_second(true);
        return fits(kit::multiply_matrices(m_, m_, true, scaled_view(), pr_.r,
                                           products_.second.result(), marker_),
                    solver_code::kSecondProductDoesNotFit);
    }

    // rhs = (A diag(q) r + residual) + R' diag(q2) r2.
    void form_right_hand_side() {
        const OneBased<const double> t1(v_.prod_vec1), t2(v_.prod_vec2), residual(v_.dy);
        const OneBased<double> rhs(v_.rhs);
        for (std::int32_t i = 1; i <= m_; ++i) rhs[i] = (t1[i] + residual[i]) + t2[i];
    }

    // The gap after the affine step (fp, fd), from the current gap, term
    // by term.
    double predicted_gap(double gap_now, const StepLengths& step) const {
        const double fp = step.primal, fd = step.dual;
        double g = gap_now;
        g = g + fp * blas_dot(n_, it_.z, v_.dx);
        g = g + fd * blas_dot(n_, v_.dz, it_.x);
        g = g + (fp * fd) * blas_dot(n_, v_.dz, v_.dx);
        g = g + fp * blas_dot(p_, it_.z2, v_.dx2);
        g = g + fd * blas_dot(p_, v_.dz2, it_.x2);
        g = g + (fp * fd) * blas_dot(p_, v_.dz2, v_.dx2);
        g = g + fp * blas_dot(n_, it_.w, v_.ds);
        g = g + fd * blas_dot(n_, v_.dw, it_.s);
        g = g + (fp * fd) * blas_dot(n_, v_.dw, v_.ds);
        return g;
    }

    // corr and A (q.corr) into the first product vector.
    void form_first_corrector(double mu) {
        const OneBased<const double> x(it_.x), s(it_.s), q(v_.q), dx(v_.dx), ds(v_.ds),
            dz(v_.dz), dw(v_.dw);
        const OneBased<double> dzdx(v_.dzdx), dwds(v_.dwds), corr(v_.corr),
            corr_work(v_.corr_work);
        each(n_, [&](std::int32_t i) {
            dzdx[i] = dz[i] * dx[i];
            dwds[i] = dw[i] * ds[i];
            corr[i] = dzdx[i] / x[i] - dwds[i] / s[i] - (1.0 / x[i] - 1.0 / s[i]) * mu;
            corr_work[i] = corr[i] * q[i];
        });
        multiply(m_, pr_.a, v_.corr_work, v_.prod_vec1);
    }

    // corr2 and R' (q2.corr2) into the second product vector.
    void form_second_corrector(double mu) {
        const OneBased<const double> x2(it_.x2), q2(v_.q2), dx2(v_.dx2), dz2(v_.dz2);
        const OneBased<double> dz2dx2(v_.dz2dx2), corr2(v_.corr2), corr_work(v_.corr_work);
        for (std::int32_t j = 1; j <= p_; ++j) {
            dz2dx2[j] = dz2[j] * dx2[j];
            corr2[j] = (dz2dx2[j] - mu) / x2[j];
            corr_work[j] = corr2[j] * q2[j];
        }
        kit::multiply_vector(m_, pr_.r_t, v_.corr_work, v_.prod_vec2);
    }

    // rhs = (A qcorr + rhs) + R' q2corr2.
    void add_corrector_to_right_hand_side() {
        const OneBased<const double> t1(v_.prod_vec1), t2(v_.prod_vec2);
        const OneBased<double> rhs(v_.rhs);
        for (std::int32_t i = 1; i <= m_; ++i) rhs[i] = (t1[i] + rhs[i]) + t2[i];
    }

    // The corrected direction from dx = A'dy and dx2 = R dy.  r = z - w is
    // no longer stored (ds holds the affine direction) and is taken from z
    // and w again.
    void corrected_step(double mu) {
        const OneBased<const double> x(it_.x), s(it_.s), z(it_.z), w(it_.w), q(v_.q),
            corr(v_.corr), dzdx(v_.dzdx), dwds(v_.dwds);
        const OneBased<double> dx(v_.dx), ds(v_.ds), dz(v_.dz), dw(v_.dw);
        each(n_, [&](std::int32_t i) {
            dx[i] = (((dx[i] - corr[i]) - z[i]) + w[i]) * q[i];
            ds[i] = -dx[i];
            dz[i] = (mu - z[i] * dx[i] - dzdx[i]) / x[i] - z[i];
            dw[i] = (mu - w[i] * ds[i] - dwds[i]) / s[i] - w[i];
        });
        const OneBased<const double> x2(it_.x2), z2(it_.z2), r2(v_.r2), q2(v_.q2),
            corr2(v_.corr2), dz2dx2(v_.dz2dx2);
        const OneBased<double> dx2(v_.dx2), dz2(v_.dz2);
        for (std::int32_t j = 1; j <= p_; ++j) {
            dx2[j] = (dx2[j] - corr2[j] - r2[j]) * q2[j];
            dz2[j] = (mu - z2[j] * dx2[j] - dz2dx2[j]) / x2[j] - z2[j];
        }
    }

    std::int32_t p_;
    ConstrainedProblem pr_;
    ConstrainedIterate it_;
    ConstrainedVectors v_;
    ConstrainedProducts products_;
    const InPlaceSum* in_place_;
};

inline void solve_plain(const PlainProblem& problem, const PlainIterate& iterate,
                        const PlainVectors& vectors, const ScaledMatrix& scaled,
                        const ProductRoom& normal, std::int32_t* marker,
                        NormalEquations& equations, double gap_tol, std::int32_t& info_flag,
                        std::int32_t& iter_count, double* timing,
                        const InPlaceProduct* in_place = nullptr, int threads = 1) {
    PlainIteration iteration(problem, iterate, vectors, scaled, normal, marker, equations,
                             info_flag, in_place);
    iteration.use_threads(threads);
    vatel_reference::iterate(iteration, gap_tol, info_flag, iter_count, timing);
}

inline void solve_constrained(const ConstrainedProblem& problem,
                              const ConstrainedIterate& iterate,
                              const ConstrainedVectors& vectors, const ScaledMatrix& scaled,
                              const ConstrainedProducts& products, std::int32_t* marker,
                              NormalEquations& equations, double gap_tol,
                              std::int32_t& info_flag, std::int32_t& iter_count, double* timing,
                              const InPlaceSum* in_place = nullptr, int threads = 1) {
    ConstrainedIteration iteration(problem, iterate, vectors, scaled, products, marker,
                                   equations, info_flag, in_place);
    iteration.use_threads(threads);
    vatel_reference::iterate(iteration, gap_tol, info_flag, iter_count, timing);
}

}  // namespace vatel_reference

#endif
