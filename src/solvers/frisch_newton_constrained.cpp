// The Frisch-Newton solver of the constrained problem (srqfnc_, slpfnc_,
// boundc_).  Layout and problem statement: frisch_newton_constrained.h.
#include "solvers/frisch_newton_constrained.h"

#include <cstdint>

#include "boundary/one_based.h"
#include "boundary/vatel.h"
#include "platform/blas.h"
#include "solvers/component_kernels.h"
#include "solvers/frisch_newton.h"
#include "sparse_kit/products.h"

namespace vatel::solvers {

namespace {

using platform::blas_axpy;
using platform::blas_dot;

// One call of the constrained iteration: the steps of an iteration as
// methods, all reading and writing the caller's arrays (see newton_step).
class ConstrainedIteration : IterationBase {
public:
    using IterationBase::use_threads;

    // The descriptor structs are copied into members, but what they carry are pointers, so the
    // caller's arrays have to outlive this object. in_place is held as a bare pointer and may be
    // null; that choice selects the path taken in form_normal_equations.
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

    // (zx + z2x2) + ws, kept for the centring target of the same iterate.
    double gap() {
        // Each of the three dot products pairs a primal vector with its dual: x with z, x2 with
        // z2, s with w. corrected_direction reads the stored value instead of recomputing it, so
        // this has to run after the iterate last changed and before the corrector.
        gap_ = blas_dot(n_, it_.z, it_.x) + blas_dot(p_, it_.z2, it_.x2) +
               blas_dot(n_, it_.w, it_.s);
        return gap_;
    }

    // Residuals and weights, the two products (codes 13 and 14 when they do
    // not fit), their sum (15), the right-hand side, the split (1) and the
    // factor of iteration k.
    bool form_normal_equations(std::int32_t k) {
        // Must come first: both paths below read the q, q2, r (in ds), r2 and residual (in dy)
        // that it fills.
        form_residuals_and_weights();
        // With in_place the products go through the prepared fills, so there are no capacity
        // checks and no split, and the sum goes straight to the factor.
        if (in_place_ != nullptr) {
            form_sum_in_place();
            form_right_hand_side();
            return factor(products_.sum, k);
        }
        // The two products share one scaled matrix. A diag(q) has to be multiplied by A' before
        // form_second_product overwrites it with R' diag(q2), so these two calls cannot be
        // interleaved.
        if (!form_first_product()) return false;
        if (!form_second_product()) return false;
        // Adds the two m by m products, A diag(q) A' and R' diag(q2) R, into the matrix whose
        // factor gives dy. A sum that does not fit ends the iteration here, before the right-hand
        // side or the factor is touched.
        if (!fits(kit::add_matrices(m_, m_, true, products_.first.view(),
                                    products_.second.view(), products_.sum.result(), marker_),
                  solver_code::kSumDoesNotFit)) {
            return false;
        }
        // Has to be done before affine_direction, whose solve replaces the residual in dy with the
        // step.
        form_right_hand_side();
        if (!split(products_.sum)) return false;
        return factor(products_.sum, k);
    }

    // dy, then the affine-scaling direction; ds overwrites r.
    void affine_direction() {
        // dy held the primal residual until here, and rhs has already absorbed it. rhs must keep
        // its value through this solve, since the corrector adds its own terms to it later.
        equations_.solve(v_.rhs, v_.dy);
        // dx and dx2 first receive the plain products A'dy and R dy; the statements below turn
        // them into steps in place.
        multiply(n_, pr_.a_t, v_.dy, v_.dx);
        kit::multiply_vector(p_, pr_.r, v_.dy, v_.dx2);
        affine_first_block(n_, it_.x, it_.s, it_.z, it_.w, v_.ds, v_, threads_);
        const OneBased<const double> x2(it_.x2), z2(it_.z2), r2(v_.r2), q2(v_.q2);
        const OneBased<double> dx2(v_.dx2), dz2(v_.dz2);
        for (std::int32_t j = 1; j <= p_; ++j) {
            // Solves the linearised pair x2 dz2 + z2 dx2 = -x2 z2. With x2 = 2, z2 = 4, q2 = 0.5,
            // R dy = 3 and r2 = 1, dx2 = (3 - 1) * 0.5 = 1 and dz2 = -(1/2 + 1) * 4 = -6, and
            // indeed 2 * (-6) + 4 * 1 = -8.
            dx2[j] = (dx2[j] - r2[j]) * q2[j];
            // Uses the dx2 just computed, not R dy, so it must follow the line above. x2 has to be
            // nonzero, which holds while the iterate stays strictly positive.
            dz2[j] = -(dx2[j] / x2[j] + 1.0) * z2[j];
        }
    }

    StepLengths step_lengths() const {
        // Works on whatever direction the vectors hold at the moment, so it serves the affine and
        // the corrected direction alike. Both blocks enter one test because x, x2 and s share a
        // single primal length, and z, z2 and w a single dual one.
        RatioTest test(n_, it_.x, v_.dx, it_.s, v_.ds, it_.z, v_.dz, it_.w, v_.dw);
        test.add_second_block(p_, it_.x2, v_.dx2, it_.z2, v_.dz2);
        return test.damped(kStepFactor);
    }

    // Mehrotra's corrector: centring target, second-order terms, a second
    // solve with the same factor, and the step lengths of the result.
    StepLengths corrected_direction(const StepLengths& affine) {
        // This is the value saved by gap() for the unchanged iterate. It is a divisor on the next
        // line, so it must not be zero.
        const double mu_now = gap_;
        // rho is the fraction of the gap that the affine step would leave: near 0 when that step
        // does well, near 1 when it gains little.
        const double rho = predicted_gap(mu_now, affine) / mu_now;
        // Counts the complementary pairs: p for x2 and z2, n for x and z, n for s and w. The
        // conversion comes before the addition, so n + n cannot overflow a 32-bit integer.
        const double pairs =
            static_cast<double>(p_) + (static_cast<double>(n_) + static_cast<double>(n_));
        // Cubing rho makes the target shrink fast after a good affine step. With a gap of 10, a
        // predicted gap of 5, n = 4 and p = 2, rho is 0.5, pairs is 10 and mu = 0.125 * 10 / 10 =
        // 0.125.
        const double mu = (rho * rho * rho * mu_now) / pairs;
        // Both correctors read the affine dx, dz, dx2 and dz2, so they must run before the solve
        // and the products below overwrite those vectors.
        form_first_corrector(mu);
        form_second_corrector(mu);
        add_corrector_to_right_hand_side();
        // The weights depend on the iterate alone, which has not moved, so the factor is still
        // valid. rhs holds the affine terms plus the corrector, so dy comes out as the whole
        // direction and replaces the affine one instead of being added to it.
        equations_.solve(v_.rhs, v_.dy);
        multiply(n_, pr_.a_t, v_.dy, v_.dx);
        kit::multiply_vector(p_, pr_.r, v_.dy, v_.dx2);
        corrected_step(mu);
        return step_lengths();
    }

    // Moves the iterate in place: x, x2 and s by the primal length, z, z2, w and y by the dual
    // length. Afterwards the stored gap, weights and residuals belong to the old point, so gap()
    // and form_normal_equations have to run again before another direction is formed.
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
        // The two product vectors hold A x and R'x2 just long enough to form the residual at the
        // end of this method; the scaling steps then reuse them for other quantities.
        multiply(m_, pr_.a, it_.x, v_.prod_vec1);
        kit::multiply_vector(m_, pr_.r_t, it_.x2, v_.prod_vec2);
        // r2 first takes R y; the loop below turns it into c2 - R y in place.
        kit::multiply_vector(p_, pr_.r, it_.y, v_.r2);
        const OneBased<const double> x2(it_.x2), z2(it_.z2), c2(pr_.c2), b(pr_.b),
            t1(v_.prod_vec1), t2(v_.prod_vec2);
        const OneBased<double> q2(v_.q2), r2(v_.r2), residual(v_.dy);
        // The ranges include both ends and lo is an offset into the zero-based arrays, hence the
        // count hi - lo + 1: lo = 0 and hi = 9 cover ten elements.
        each_range([&](std::int64_t lo, std::int64_t hi) {
            kernels_.weights(hi - lo + 1, it_.x + lo, it_.s + lo, it_.z + lo, it_.w + lo,
                             v_.ds + lo, v_.q + lo);
        });
        for (std::int32_t j = 1; j <= p_; ++j) {
            // z2 must be nonzero. As z2 approaches zero the weight grows without limit, and with
            // it the spread of values in the matrix to be factored.
            q2[j] = x2[j] / z2[j];
            r2[j] = c2[j] - r2[j];
        }
        // dy serves as storage for the residual until form_right_hand_side has used it.
        for (std::int32_t i = 1; i <= m_; ++i) residual[i] = (b[i] - t1[i]) - t2[i];
    }

    // A diag(q) and the vector A diag(q) r; the scaled matrix has A's
    // structure, so its own structure arrays are only written when `copy`.
    void scale_first(bool copy) {
        // Each stored entry of A is multiplied by the weight of its column. A row with entries 2
        // and 3 in columns 1 and 3, and q = (0.5, 1, 2), becomes 1 and 6.
        kit::scale_columns(m_, pr_.a, v_.q, scaled_.val, scaled_.col, scaled_.ptr, copy);
        // Pairing the scaled values with A's own column and pointer arrays keeps this product
        // right even when copy is false and the scaled matrix's structure is stale. It takes r
        // from ds, so it has to run before the affine direction replaces r.
        multiply(m_, kit::CsrView(scaled_.val, pr_.a.col.data(), pr_.a.ptr.data()), v_.ds,
                 v_.prod_vec1);
    }

    // R' diag(q2) and the vector R' diag(q2) r2.
    void scale_second(bool copy) {
        // The columns of R' are the p inequality rows, so q2 supplies one weight per column. The
        // values land in the same array as A diag(q), which therefore needs room for the larger of
        // the two entry counts.
        kit::scale_columns(m_, pr_.r_t, v_.q2, scaled_.val, scaled_.col, scaled_.ptr, copy);
        kit::multiply_vector(m_,
                             kit::CsrView(scaled_.val, pr_.r_t.col.data(), pr_.r_t.ptr.data()),
                             v_.r2, v_.prod_vec2);
    }

    // The wanted entries of the sum: the first product's terms straight
    // into the sum, the second's into its own room, then merged.
    void form_sum_in_place() {
        // The order matters because scaled_.val is used twice: the first fill must have consumed A
        // diag(q) before scale_second writes over it. Structure is not copied, as both fills take
        // their views from A and R' directly.
        scale_first(false);
        in_place_->first.fill(kit::CsrView(scaled_.val, pr_.a.col.data(), pr_.a.ptr.data()),
                              products_.sum.val, threads_);
        scale_second(false);
        // Only the value array is handed over, so the sparsity pattern it belongs to must already
        // be settled when the iteration starts.
        in_place_->second.fill(
            kit::CsrView(scaled_.val, pr_.r_t.col.data(), pr_.r_t.ptr.data()),
            products_.second.val, threads_);
        // Needs both fills finished: it combines the second product's values with those the first
        // fill left in the sum.
        in_place_->merge->merge(products_.second.val, products_.sum.val, threads_);
    }

    // A diag(q), the vector A diag(q) r, and (A diag(q)) A'.
    bool form_first_product() {
        // The structure is copied here because scaled_view() reads the scaled matrix's own column
        // and pointer arrays, which hold the pattern of R' after an earlier iteration's second
        // product.
        scale_first(true);
        return fits(kit::multiply_matrices(m_, m_, true, scaled_view(), pr_.a_t,
                                           products_.first.result(), marker_),
                    solver_code::kProductDoesNotFit);
    }

    // R' diag(q2), the vector R' diag(q2) r2, and (R' diag(q2)) R.
    bool form_second_product() {
        // Replaces both values and structure of the scaled matrix, so scaled_view() now describes
        // R' diag(q2) in place of A diag(q).
        scale_second(true);
        return fits(kit::multiply_matrices(m_, m_, true, scaled_view(), pr_.r,
                                           products_.second.result(), marker_),
                    solver_code::kSecondProductDoesNotFit);
    }

    // rhs = (A diag(q) r + residual) + R' diag(q2) r2.
    void form_right_hand_side() {
        const OneBased<const double> t1(v_.prod_vec1), t2(v_.prod_vec2), residual(v_.dy);
        const OneBased<double> rhs(v_.rhs);
        // The weighted terms come from eliminating the primal steps. Since dx2 = q2 (R dy - r2),
        // the product R'dx2 contributes R' diag(q2) R dy to the matrix and moves R' diag(q2) r2 to
        // this side; the first block does the same with A, q and r.
        for (std::int32_t i = 1; i <= m_; ++i) rhs[i] = (t1[i] + residual[i]) + t2[i];
    }

    // The gap after the affine step (fp, fd), from the current gap, term
    // by term.
    double predicted_gap(double gap_now, const StepLengths& step) const {
        // Expands (x + fp dx)(z + fd dz) into the current product, two linear terms and one cross
        // term, for each of the three pairs. With x = 2, z = 3, dx = -1, dz = -2 and both steps
        // 0.5, the sum is 6 - 1.5 - 2 + 0.5 = 3, which equals 1.5 * 2. No trial point has to be
        // stored for this.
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
        // The products dzdx and dwds are kept as well as corr, because corrected_step needs them
        // after the affine direction they come from has been overwritten.
        each_range([&](std::int64_t lo, std::int64_t hi) {
            kernels_.corrector_divided(hi - lo + 1, mu, it_.x + lo, it_.s + lo, v_.q + lo,
                                       v_.dx + lo, v_.ds + lo, v_.dz + lo, v_.dw + lo,
                                       v_.dzdx + lo, v_.dwds + lo, v_.corr + lo,
                                       v_.corr_work + lo);
        });
        // The first product vector is free by now: A diag(q) r has already gone into rhs.
        // corr_work must be used up here, since form_second_corrector fills it again.
        multiply(m_, pr_.a, v_.corr_work, v_.prod_vec1);
    }

    // corr2 and R' (q2.corr2) into the second product vector.
    void form_second_corrector(double mu) {
        const OneBased<const double> x2(it_.x2), q2(v_.q2), dx2(v_.dx2), dz2(v_.dz2);
        const OneBased<double> dz2dx2(v_.dz2dx2), corr2(v_.corr2), corr_work(v_.corr_work);
        for (std::int32_t j = 1; j <= p_; ++j) {
            // Saved for corrected_step, which runs once dx2 has been replaced by the new R dy.
            dz2dx2[j] = dz2[j] * dx2[j];
            // Continuing with x2 = 2, dx2 = 1, dz2 = -6 and mu = 0.5: dz2dx2 = -6, corr2 = (-6 -
            // 0.5) / 2 = -3.25, and with q2 = 0.5 the weighted value is -1.625.
            corr2[j] = (dz2dx2[j] - mu) / x2[j];
            // The same work vector carries n entries in the first corrector and p here, so its
            // length must cover the larger of the two.
            corr_work[j] = corr2[j] * q2[j];
        }
        kit::multiply_vector(m_, pr_.r_t, v_.corr_work, v_.prod_vec2);
    }

    // rhs = (A qcorr + rhs) + R' q2corr2.
    void add_corrector_to_right_hand_side() {
        const OneBased<const double> t1(v_.prod_vec1), t2(v_.prod_vec2);
        const OneBased<double> rhs(v_.rhs);
        // Adds to rhs rather than rebuilding it, so it may run just once for each right-hand side
        // formed; a second call would count the corrector twice.
        for (std::int32_t i = 1; i <= m_; ++i) rhs[i] = (t1[i] + rhs[i]) + t2[i];
    }

    // The corrected direction from dx = A'dy and dx2 = R dy.  r = z - w is
    // no longer stored (ds holds the affine direction) and is taken from z
    // and w again.
    void corrected_step(double mu) {
        each_range([&](std::int64_t lo, std::int64_t hi) {
            // dx enters holding A'dy and leaves holding the step, so the product with A' must be
            // redone before this can be called again.
            kernels_.corrected_from_zw(hi - lo + 1, mu, it_.x + lo, it_.s + lo, it_.z + lo,
                                       it_.w + lo, v_.q + lo, v_.corr + lo, v_.dzdx + lo,
                                       v_.dwds + lo, v_.dx + lo, v_.ds + lo, v_.dz + lo,
                                       v_.dw + lo);
        });
        const OneBased<const double> x2(it_.x2), z2(it_.z2), r2(v_.r2), q2(v_.q2),
            corr2(v_.corr2), dz2dx2(v_.dz2dx2);
        const OneBased<double> dx2(v_.dx2), dz2(v_.dz2);
        for (std::int32_t j = 1; j <= p_; ++j) {
            // Same form as the affine step with corr2 as an extra shift. With R dy = 3, corr2 =
            // -3.25, r2 = 1 and q2 = 0.5, dx2 = (3 + 3.25 - 1) * 0.5 = 2.625.
            dx2[j] = (dx2[j] - corr2[j] - r2[j]) * q2[j];
            // Aims the pair at mu instead of zero: x2 dz2 + z2 dx2 + dz2dx2 = mu - x2 z2. With the
            // numbers above and z2 = 4, dz2 = (0.5 - 10.5 + 6) / 2 - 4 = -6, and -12 + 10.5 - 6 =
            // -7.5 = 0.5 - 8.
            dz2[j] = (mu - z2[j] * dx2[j] - dz2dx2[j]) / x2[j] - z2[j];
        }
    }

    std::int32_t p_;
    ConstrainedProblem pr_;
    ConstrainedIterate it_;
    ConstrainedVectors v_;
    ConstrainedProducts products_;
    // Not owned; null selects the general path with capacity checks and a split.
    const InPlaceSum* in_place_;
    // The gap of the current iterate (see gap()).
    double gap_ = 0.0;
    // The component kernels of the process's instruction set.
    const ComponentKernels& kernels_ = component_kernels();
};

}  // namespace

// Builds the iteration object over the caller's arrays and hands it to the shared driver loop. The
// solution is left in the iterate's own arrays, and the outcome in info_flag and iter_count, which
// are references to the caller's variables.
void solve_constrained(const ConstrainedProblem& problem, const ConstrainedIterate& iterate,
                       const ConstrainedVectors& vectors, const ScaledMatrix& scaled,
                       const ConstrainedProducts& products, std::int32_t* marker,
                       NormalEquations& equations, double gap_tol, std::int32_t& info_flag,
                       std::int32_t& iter_count, double* timing,
                       const InPlaceSum* in_place, int threads) {
    ConstrainedIteration iteration(problem, iterate, vectors, scaled, products, marker,
                                   equations, info_flag, in_place);
    // Set before the loop starts, because the first block's direction and the in-place fills read
    // the thread setting in each iteration.
    iteration.use_threads(threads);
    // The qualified name is required: the parameter called iterate hides the driver function of
    // the same name.
    vatel::solvers::iterate(iteration, gap_tol, info_flag, iter_count, timing);
}

}  // namespace vatel::solvers

// ---------------------------------------------------------------------------
// Exported routines
// ---------------------------------------------------------------------------

using vatel::solvers::work_block;

// The packed form of slpfnc_: it cuts the caller's block arrays into separate vectors and forwards
// everything, doing no arithmetic of its own. The block numbers are part of the calling contract,
// since the caller places b, z, w and z2 by them and finds results in them.
extern "C" VATEL_EXPORT void srqfnc_(
    const int32_t* n_obs, const int32_t* n_par, const void* unused_3, const double* amat_t_val,
    const int32_t* amat_t_col, const int32_t* amat_t_ptr, const double* amat_val,
    const int32_t* amat_col, const int32_t* amat_ptr, const int32_t* n_ineq,
    const void* unused_11, const double* rmat_val, const int32_t* rmat_col,
    const int32_t* rmat_ptr, const double* rmat_t_val, const int32_t* rmat_t_col,
    const int32_t* rmat_t_ptr, const void* unused_18, double* aq_val, int32_t* aq_col,
    int32_t* aq_ptr, double* msr_val, int32_t* msr_index, const int32_t* prod_capacity,
    double* prod_val, int32_t* prod_col, int32_t* prod_ptr, const int32_t* prod2_capacity,
    double* prod2_val, int32_t* prod2_col, int32_t* prod2_ptr, const int32_t* sum_capacity,
    double* sum_val, int32_t* sum_col, int32_t* sum_ptr, const int32_t* sub_capacity,
    int32_t* sub_index, int32_t* sub_start, const int32_t* fact_capacity, double* fact_values,
    int32_t* fact_start, int32_t* factor_maps, const void* unused_43, int32_t* int_work,
    int32_t* super_first, const int32_t* tmp_capacity, double* tmp_vec, const void* unused_48,
    double* corr_work, double* par_vectors, double* obs_vectors, double* ineq_vectors,
    const int32_t* cache_kb, const int32_t* unroll_level, double* primal_x, double* primal_x2,
    double* primal_s, const void* unused_58, const void* unused_59, const double* cost_x2,
    double* dual_y, const double* gap_tol, int32_t* info_flag, int32_t* iter_count,
    double* timing) {
    const int32_t m = *n_par;
    const int32_t n = *n_obs;
    const int32_t p = *n_ineq;
    // factor_maps: five m-blocks.
    int32_t* const inv_perm = work_block(factor_maps, m, 1);
    int32_t* const perm = work_block(factor_maps, m, 2);
    int32_t* const col_count = work_block(factor_maps, m, 3);
    int32_t* const col_super = work_block(factor_maps, m, 4);
    int32_t* const split_sizes = work_block(factor_maps, m, 5);
    // par_vectors: six m-blocks, b the caller's; dy replaces the primal
    // residual.
    const double* const rhs_b = work_block(par_vectors, m, 1);
    // Scratch for the right-hand side; b itself sits in the first block and is only read, so it
    // survives the solve.
    double* const rhs_work = work_block(par_vectors, m, 2);
    double* const perm_rhs = work_block(par_vectors, m, 3);
    // Needs no starting value, as the residual is written here before anything reads it.
    double* const dy = work_block(par_vectors, m, 4);
    double* const prod_vec1 = work_block(par_vectors, m, 5);
    double* const prod_vec2 = work_block(par_vectors, m, 6);
    // obs_vectors: ten n-blocks, z and w the caller's; ds replaces r.
    double* const dual_z = work_block(obs_vectors, n, 1);
    // z and w must hold the starting dual point on entry, strictly positive, and are updated in
    // place.
    double* const dual_w = work_block(obs_vectors, n, 2);
    double* const q_vec = work_block(obs_vectors, n, 3);
    double* const dx = work_block(obs_vectors, n, 4);
    double* const ds = work_block(obs_vectors, n, 5);
    double* const dz = work_block(obs_vectors, n, 6);
    double* const dw = work_block(obs_vectors, n, 7);
    double* const dzdx = work_block(obs_vectors, n, 8);
    double* const dwds = work_block(obs_vectors, n, 9);
    double* const corr = work_block(obs_vectors, n, 10);
    // ineq_vectors: seven p-blocks, z2 the caller's.
    double* const r2_vec = work_block(ineq_vectors, p, 1);
    // The starting z2 is read from the second p-block, not the first; the first is overwritten
    // with r2.
    double* const dual_z2 = work_block(ineq_vectors, p, 2);
    double* const q2_vec = work_block(ineq_vectors, p, 3);
    double* const dx2 = work_block(ineq_vectors, p, 4);
    double* const dz2 = work_block(ineq_vectors, p, 5);
    double* const dz2dx2 = work_block(ineq_vectors, p, 6);
    double* const corr2 = work_block(ineq_vectors, p, 7);
    // Arguments are matched by position and many neighbours share a type, so two swapped pointers
    // would still compile. The order here differs from this routine's own list and has to follow
    // slpfnc_ exactly.
    slpfnc_(n_obs, n_par, unused_3, amat_t_val, amat_t_col, amat_t_ptr, amat_val, amat_col,
            amat_ptr, n_ineq, unused_11, rmat_val, rmat_col, rmat_ptr, rmat_t_val, rmat_t_col,
            rmat_t_ptr, unused_18, aq_val, aq_col, aq_ptr, msr_val, msr_index, sub_capacity,
            sub_index, sub_start, fact_capacity, fact_values, fact_start, inv_perm, perm,
            unused_43, int_work, col_count, col_super, super_first, split_sizes, tmp_capacity,
            tmp_vec, rhs_work, perm_rhs, cache_kb, unroll_level, primal_x, primal_x2, primal_s,
            unused_58, unused_59, cost_x2, dual_y, rhs_b, r2_vec, dual_z, dual_z2, dual_w, q_vec,
            q2_vec, prod_capacity, prod_val, prod_col, prod_ptr, prod2_capacity, prod2_val,
            prod2_col, prod2_ptr, sum_capacity, sum_val, sum_col, sum_ptr, dy, dx, dx2, ds, dz,
            dz2, dw, dzdx, dz2dx2, dwds, corr, corr2, unused_48, corr_work, prod_vec1, prod_vec2,
            gap_tol, info_flag, iter_count, timing);
}

// The unpacked entry point: it groups the flat argument list into the solver's structs without
// copying any array, then runs solve_constrained. The unnamed pointers keep their places in the
// list so that the other arguments stay in position.
extern "C" VATEL_EXPORT void slpfnc_(
    const int32_t* n_obs, const int32_t* n_par, const void*, const double* amat_t_val,
    const int32_t* amat_t_col, const int32_t* amat_t_ptr, const double* amat_val,
    const int32_t* amat_col, const int32_t* amat_ptr, const int32_t* n_ineq, const void*,
    const double* rmat_val, const int32_t* rmat_col, const int32_t* rmat_ptr,
    const double* rmat_t_val, const int32_t* rmat_t_col, const int32_t* rmat_t_ptr, const void*,
    double* aq_val, int32_t* aq_col, int32_t* aq_ptr, double* msr_val, int32_t* msr_index,
    const int32_t* sub_capacity, int32_t* sub_index, int32_t* sub_start,
    const int32_t* fact_capacity, double* fact_values, int32_t* fact_start, int32_t* inv_perm,
    int32_t* perm, const void*, int32_t* int_work, int32_t* col_count, int32_t* col_super,
    int32_t* super_first, int32_t* split_sizes, const int32_t* tmp_capacity, double* tmp_vec,
    double* rhs_work, double* perm_rhs, const int32_t* cache_kb, const int32_t* unroll_level,
    double* primal_x, double* primal_x2, double* primal_s, const void*, const void*,
    const double* cost_x2, double* dual_y, const double* rhs_b, double* r2_vec, double* dual_z,
    double* dual_z2, double* dual_w, double* q_vec, double* q2_vec,
    const int32_t* prod_capacity, double* prod_val, int32_t* prod_col, int32_t* prod_ptr,
    const int32_t* prod2_capacity, double* prod2_val, int32_t* prod2_col, int32_t* prod2_ptr,
    const int32_t* sum_capacity, double* sum_val, int32_t* sum_col, int32_t* sum_ptr,
    double* dy, double* dx, double* dx2, double* ds, double* dz, double* dz2, double* dw,
    double* dzdx, double* dz2dx2, double* dwds, double* corr, double* corr2, const void*,
    double* corr_work, double* prod_vec1, double* prod_vec2, const double* gap_tol,
    int32_t* info_flag, int32_t* iter_count, double* timing) {
    namespace s = vatel::solvers;
    namespace kit = vatel::kit;
    // Filled by position. For A the transpose comes first, whereas R comes before its transpose;
    // exchanging a pair would go unnoticed by the compiler.
    const s::ConstrainedProblem problem{*n_obs,
                                        *n_par,
                                        *n_ineq,
                                        kit::CsrView(amat_t_val, amat_t_col, amat_t_ptr),
                                        kit::CsrView(amat_val, amat_col, amat_ptr),
                                        kit::CsrView(rmat_val, rmat_col, rmat_ptr),
                                        kit::CsrView(rmat_t_val, rmat_t_col, rmat_t_ptr),
                                        rhs_b,
                                        cost_x2};
    const s::ConstrainedIterate iterate{primal_x, primal_x2, primal_s, dual_y,
                                        dual_z,   dual_z2,   dual_w};
    // The inner braces hold the eight vectors of length n for the first block. The remaining ones
    // belong to the second block or have m entries, except corr_work, which both correctors share.
    const s::ConstrainedVectors vectors{{q_vec, dx, ds, dz, dw, dzdx, dwds, corr},
                                        r2_vec, q2_vec, dx2, dz2, dz2dx2, corr2, dy, rhs_work,
                                        prod_vec1, prod_vec2, corr_work};
    // int_work is lent to the factorization here and is also passed below as the marker of the
    // sparse products, so neither use may expect its contents to survive the other.
    const vatel::cholesky::FactorCall storage = s::factor_storage(
        *n_par, sub_start, sub_index, *sub_capacity, fact_start, fact_values, *fact_capacity,
        inv_perm, perm, col_count, col_super, super_first, split_sizes, int_work, tmp_vec,
        *tmp_capacity, *cache_kb, *unroll_level, timing);
    // msr_val and msr_index hold sum_capacity+1 positions: a split of
    // sum_capacity+1 positions fits, which every sum that stores all its
    // diagonal entries does.
    s::NormalEquations equations(msr_val, msr_index, *sum_capacity, storage, perm_rhs);
    // Each room carries its own capacity, and the three are checked separately, so info_flag tells
    // which of them was too small.
    const s::ConstrainedProducts products{
        s::ProductRoom{*prod_capacity, prod_val, prod_col, prod_ptr},
        s::ProductRoom{*prod2_capacity, prod2_val, prod2_col, prod2_ptr},
        s::ProductRoom{*sum_capacity, sum_val, sum_col, sum_ptr}};
    // in_place and threads are left to the defaults of the declaration.
    s::solve_constrained(problem, iterate, vectors, s::ScaledMatrix{aq_val, aq_col, aq_ptr},
                         products, int_work, equations, *gap_tol, *info_flag, *iter_count,
                         timing);
}

// Computes the two step lengths on their own for a given point and direction, with the same ratio
// test as the solver but with the damping factor supplied by the caller.
extern "C" VATEL_EXPORT void boundc_(const double* primal_x, const double* dx,
                                     const double* primal_x2, const double* dx2,
                                     const double* primal_s, const double* ds,
                                     const double* dual_z, const double* dz,
                                     const double* dual_z2, const double* dz2,
                                     const double* dual_w, const double* dw,
                                     const int32_t* n_obs, const int32_t* n_ineq,
                                     const double* step_factor, double* step_primal,
                                     double* step_dual) {
    // The exported list puts each vector next to its direction and mixes the blocks, while the
    // test takes x, s, z and w first, so the arguments are regrouped here.
    vatel::solvers::RatioTest test(*n_obs, primal_x, dx, primal_s, ds, dual_z, dz, dual_w, dw);
    // Must precede damped(); otherwise the lengths would ignore the limits set by x2 and z2.
    test.add_second_block(*n_ineq, primal_x2, dx2, dual_z2, dz2);
    const vatel::solvers::StepLengths step = test.damped(*step_factor);
    *step_primal = step.primal;
    *step_dual = step.dual;
}
