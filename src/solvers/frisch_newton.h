// Frisch-Newton interior-point solvers for sparse quantile regression.
//
// Both solvers run a primal-dual interior-point method with Mehrotra
// predictor-corrector steps over a bounded linear program whose constraint
// matrix A (m x n) is held twice in CSR form, as A and as A'.
//
// Plain problem (frisch_newton.cpp):
//   primal   min c'x           s.t. A x = b,  x + s = u,  x, s >= 0
//   dual     max b'y - u'w     s.t. A'y + z - w = c,      z, w >= 0
// Constrained problem (frisch_newton_constrained.cpp), with R (p x m):
//   primal   min c'x + c2'x2   s.t. A x + R'x2 = b,  x + s = u,  x, s, x2 >= 0
//   dual     max b'y - u'w     s.t. A'y + z - w = c,  R y + z2 = c2,  z, w, z2 >= 0
// c and u are not arguments: every step keeps A'y + z - w and x + s as they
// were at the start, so the start point poses the problem.  The primal
// equations (and R y + z2 = c2) need not hold at the start; their residual
// enters every right-hand side and shrinks with every step.
//
// Each iteration forms the normal matrix A diag(q) A' (plus R' diag(q2) R),
// factors it once with the supernodal Cholesky driver and solves with the
// factor once for the affine-scaling direction and, unless that direction
// already allows a full step in both spaces, once more for the corrector.
// Every dot product and every vector update goes through the level-1 BLAS
// with unit stride; the order of operands and terms in each is fixed, so
// the iterates are reproducible to the last bit.  The component-wise
// formulas run through the kernels of component_kernels.h (vectorized,
// every operation rounded as written), fused with the products they read
// where that saves a pass over the vectors.
//
// Work arrays of the entry routines, cut by fixed offsets into consecutive
// blocks (n = observations, m = parameters, p = inequality constraints):
//   factor_maps (both)   inv_perm, perm, col_count, col_super, split_sizes (m each)
//   par_work (srqfn_)    product vector, permuted right-hand side, dy (m each)
//   obs_work (srqfn_)    r, z, w, q, dx, ds, dz, dw, dzdx, dwds, corr, 1/x, 1/s,
//                        q.corr (n each; z and w are the caller's)
//   par_vectors (srqfnc_)  b, right-hand side, permuted right-hand side, primal
//                        residual then dy, A-product, R'-product (m each)
//   obs_vectors (srqfnc_)  z, w, q, dx, r then ds, dz, dw, dzdx, dwds, corr (n each)
//   ineq_vectors (srqfnc_) r2, z2, q2, dx2, dz2, dz2.dx2, corr2 (p each)
//
// All vectors are caller arrays, indexed from 1 through OneBased views;
// nothing here allocates.  The iterate (x, s, y, z, w and x2, z2) is only
// written by the step that closes an iteration, so every stop (convergence,
// iteration limit, error code) leaves the iterate of the last completed
// step in the caller's arrays.
#ifndef VATEL_SOLVERS_FRISCH_NEWTON_H
#define VATEL_SOLVERS_FRISCH_NEWTON_H

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "boundary/one_based.h"
#include "cholesky/driver.h"
#include "platform/threads.h"
#include "solvers/normal_matrix_plan.h"
#include "sparse_kit/products.h"

namespace vatel::solvers {

// Fraction of the distance to the nearest bound that a step may cover.
constexpr double kStepFactor = 0.9995;

// Status codes of the solvers (the Cholesky driver adds 3 to 12 and 16).
// kGapNotFinite: the duality gap is NaN or infinite, so is some component
// of x, s, z, w (or x2, z2).
namespace solver_code {
constexpr std::int32_t kSplitDoesNotFit = 1;
constexpr std::int32_t kNormalMatrixDoesNotFit = 2;
constexpr std::int32_t kProductDoesNotFit = 13;
constexpr std::int32_t kSecondProductDoesNotFit = 14;
constexpr std::int32_t kSumDoesNotFit = 15;
constexpr std::int32_t kGapNotFinite = 17;
}  // namespace solver_code

// ---------------------------------------------------------------------------
// Ratio test
// ---------------------------------------------------------------------------

struct StepLengths {
    double primal;
    double dual;
};

// Distances to the nearest bound in each space, before damping.
struct StepBounds {
    double primal = 1e20;
    double dual = 1e20;
};

// Tightens `bounds` by components 0..count-1 of the first block (0-based
// pointers): every strictly negative dv(i) bounds its space by -v(i)/dv(i),
// x and s the primal, z and w the dual space; a zero component bounds
// nothing.  A vector of components at a time (component_kernels.h), each
// space's minimum kept per lane and folded at the end: a minimum does not
// depend on the order in which the candidates come, except between +0 and
// -0, which compare equal, so a result of zero is to be recomputed in the
// serial order (RatioTest does).
void tighten_first_block(StepBounds& bounds, std::int64_t count, const double* x,
                         const double* dx, const double* s, const double* ds, const double* z,
                         const double* dz, const double* w, const double* dw);

// The same, one component after the other in the order x, s, z, w of each
// component: the order that decides between +0 and -0.
void tighten_first_block_serially(StepBounds& bounds, std::int64_t count, const double* x,
                                  const double* dx, const double* s, const double* ds,
                                  const double* z, const double* dz, const double* w,
                                  const double* dw);

// bounds, folded with `later`, the bounds of components that come after
// those of `bounds`.
void fold_bounds(StepBounds& bounds, const StepBounds& later);

// Distances to the nearest bound along a direction, before damping: both
// start at 1e20 and every strictly negative direction component dv(i)
// bounds its space by -v(i)/dv(i); a zero component bounds nothing.  The
// result is that of visiting the components in order, x, s, z, w within
// each, taking a candidate only when it is below the bound so far.
class RatioTest {
public:
    // The first block: x, s bound the primal step, z, w the dual step.
    RatioTest(std::int32_t n, const double* x, const double* dx, const double* s,
              const double* ds, const double* z, const double* dz, const double* w,
              const double* dw);
    // The first block from the bounds that tighten_first_block found for
    // it (in pieces, folded in order); the vectors are read again only when
    // a bound is zero.
    RatioTest(const StepBounds& found, std::int32_t n, const double* x, const double* dx,
              const double* s, const double* ds, const double* z, const double* dz,
              const double* w, const double* dw);

    // The second block of the constrained problem: x2 and z2.
    void add_second_block(std::int32_t p, const double* x2, const double* dx2, const double* z2,
                          const double* dz2);

    // min(1, step_factor * distance) in each space.
    StepLengths damped(double step_factor) const;

private:
    void settle_zeros(std::int32_t n, const double* x, const double* dx, const double* s,
                      const double* ds, const double* z, const double* dz, const double* w,
                      const double* dw);

    double primal_ = 1e20;
    double dual_ = 1e20;
};

// ---------------------------------------------------------------------------
// Normal equations: split, factor and solve
// ---------------------------------------------------------------------------

// The normal matrix M of order m, in full symmetric CSR (val, col, ptr),
// and everything needed to factor it and solve with it.  The
// modified-sparse-row split of M into msr_val and msr_index, which hold
// msr_capacity+1 positions each, provides the off-diagonal pattern that the
// driver orders; the driver takes the values from M itself.  The pattern of
// M is the same in every iteration of a call, so the ordering and supernode
// partition of the first iteration stay in the factor storage for reuse.
class NormalEquations {
public:
    // `storage` names the caller's factor storage, its capacities, the
    // cache size, the unroll level and the timing array; its fields neq,
    // adj_len, adj_pattern, super_count, matrix and call_number are set
    // here for each factorization.
    NormalEquations(double* msr_val, std::int32_t* msr_index, std::int32_t msr_capacity,
                    const cholesky::FactorCall& storage, double* perm_rhs);
    // For a pattern analysed beforehand: the off-diagonal pattern
    // adj_pattern (adj_len entries after its row starts) and the ordering
    // and partition already in the factor storage (super_count
    // supernodes), as the driver's first call on this pattern would have
    // left them.  split() must not be called; factor() never orders again.
    NormalEquations(const cholesky::FactorCall& storage, double* perm_rhs,
                    const std::int32_t* adj_pattern, std::int32_t adj_len,
                    std::int32_t super_count);
    // The driver call refers to this object's supernode count.
    NormalEquations(const NormalEquations&) = delete;
    NormalEquations& operator=(const NormalEquations&) = delete;

    // Splits M into its diagonal and off-diagonal pattern; false when the
    // split does not fit.  The off-diagonal count handed to the driver is
    // nnz(M) - m, which presumes that every diagonal entry of M is stored:
    // a split that finds a row without its diagonal is refused as well.
    bool split(const double* val, const std::int32_t* col, const std::int32_t* ptr);

    // Factors M, with ordering and partition when iteration is 1 (unless
    // the pattern was analysed beforehand); returns the driver's status code.
    std::int32_t factor(const double* val, const std::int32_t* col, const std::int32_t* ptr,
                        std::int32_t iteration);

    // dy = M^-1 rhs: permute, block solve (its time added to timing(7)),
    // permute back.
    void solve(const double* rhs, double* dy);

private:
    double* msr_val_;
    std::int32_t* msr_index_;
    std::int32_t msr_capacity_;
    cholesky::FactorCall call_;
    double* perm_rhs_;
    std::int32_t super_count_ = 0;
    bool analysed_ = false;
};

// The factor storage of a solver call (see NormalEquations), from the
// solver's arguments.
cholesky::FactorCall factor_storage(std::int32_t order, std::int32_t* sub_start,
                                    std::int32_t* sub_index, std::int32_t sub_capacity,
                                    std::int32_t* fact_start, double* fact_values,
                                    std::int32_t fact_capacity, std::int32_t* inv_perm,
                                    std::int32_t* perm, std::int32_t* col_count,
                                    std::int32_t* col_super, std::int32_t* super_first,
                                    std::int32_t* split_sizes, std::int32_t* int_work,
                                    double* tmp_vec, std::int32_t tmp_capacity,
                                    std::int32_t cache_kb, std::int32_t unroll_level,
                                    double* timing);

// ---------------------------------------------------------------------------
// Work arrays
// ---------------------------------------------------------------------------

// Start of block `block` (numbered from 1) of a work array that the entry
// routines cut into consecutive blocks of `length` entries.
template <class T>
T* work_block(T* first, std::int32_t length, int block) {
    return first + static_cast<std::ptrdiff_t>(length) * (block - 1);
}

// Room for a scaled copy of a constraint matrix (A diag(q), R' diag(q2)):
// the values and the structure copied from the matrix.
struct ScaledMatrix {
    double* val;
    std::int32_t* col;
    std::int32_t* ptr;
};

// A CSR result of `capacity` entries for a product or a sum.
struct ProductRoom {
    std::int32_t capacity;
    double* val;
    std::int32_t* col;
    std::int32_t* ptr;
    kit::CsrResult result() const { return kit::CsrResult(val, col, ptr, capacity); }
    kit::CsrView view() const { return kit::CsrView(val, col, ptr); }
};

// The first block's weights q, direction, the affine products dz.dx and
// dw.ds, and the corrector corr: n entries each.
struct FirstBlock {
    double* q;
    double* dx;
    double* ds;
    double* dz;
    double* dw;
    double* dzdx;
    double* dwds;
    double* corr;
};

// The affine-scaling direction of the first block, from dx = A'dy on
// entry: dx = (dx - r) q, ds = -dx, dz = -(dx/x + 1) z, dw = -(ds/s + 1) w,
// component by component in this order.  r may be the ds array itself: each
// r(i) is read before ds(i) is written.  Components are independent, so
// blocks of them may run on `threads` threads.
void affine_first_block(std::int32_t n, const double* x, const double* s, const double* z,
                        const double* w, const double* r, const FirstBlock& v,
                        int threads = 1);

// The same on components lo..hi (0-based, inclusive) of every vector.
void affine_components(std::int64_t lo, std::int64_t hi, const double* x, const double* s,
                       const double* z, const double* w, const double* r, const FirstBlock& v);

// y = A x for A of `rows` rows, blocks of rows on `threads` threads (each
// y(i) is the same running sum as in the serial product).
void multiply_by_rows(std::int32_t rows, const kit::CsrView& a, const double* x, double* y,
                      int threads);

// y(i) = (A x)(i) for rows i = first..last (1-based) only.
void multiply_rows(std::int32_t first, std::int32_t last, const kit::CsrView& a,
                   const double* x, double* y);

// Blocks of rows of A for `threads` threads: at most one per thread and
// none of fewer than about platform::kMinimumBlock entries.
int row_block_count(std::int32_t rows, const kit::CsrView& a, int threads);

// The first row (1-based) of block b of `blocks`: the first row whose
// entries begin at or after b / blocks of A's entries, so that the blocks
// hold nearly equal numbers of entries however unequal the rows are (a
// dense intercept row among short ones); rows + 1 for b = blocks.
std::int32_t row_block_start(std::int32_t rows, const kit::CsrView& a, int b, int blocks);

// body(first, last) for blocks of rows of A (1-based, inclusive) on at most
// `threads` threads, the blocks of nearly equal entry counts (a block may
// be empty when one row holds more than its share; it is then skipped).
template <class Body>
void for_row_blocks(std::int32_t rows, const kit::CsrView& a, int threads, Body&& body) {
    const int blocks = row_block_count(rows, a, threads);
    if (blocks <= 1) {
        if (rows > 0) body(1, rows);
        return;
    }
    platform::for_tasks(blocks, blocks, [&](int b) {
        const std::int32_t first = row_block_start(rows, a, b, blocks);
        const std::int32_t end = row_block_start(rows, a, b + 1, blocks);
        if (first < end) body(first, end - 1);
    });
}

// ---------------------------------------------------------------------------
// The iteration
// ---------------------------------------------------------------------------

// What the iterations of both problems share: the dimensions, the room of
// the scaled matrix, the marker of the products, the normal equations and
// the status argument.
class IterationBase {
public:
    // Threads for the parts of an iteration whose outputs are disjoint.
    void use_threads(int threads) { threads_ = threads < 1 ? 1 : threads; }
    // Whether independent BLAS calls may run side by side on those threads:
    // only when the BLAS runs each call on the calling thread alone, so
    // that a call gives the same result on any thread.
    void allow_concurrent_blas(bool allowed) { concurrent_blas_ = allowed; }

protected:
    IterationBase(std::int32_t n, std::int32_t m, const ScaledMatrix& scaled,
                  std::int32_t* marker, NormalEquations& equations, std::int32_t& info_flag)
        : n_(n), m_(m), scaled_(scaled), marker_(marker), equations_(equations),
          info_flag_(info_flag) {}

    // body(lo, hi) for blocks of the n components of the first block
    // (0-based offsets, inclusive) on the threads.
    template <class Body>
    void each_range(Body&& body) const {
        platform::for_blocks(1, n_, threads_, [&](std::int64_t first, std::int64_t last, int) {
            body(first - 1, last - 1);
        });
    }

    // task(t) for t = 0..count-1, BLAS calls on vectors of the first block:
    // side by side when allowed and the vectors are long, else in order.
    template <class Task>
    void blas_tasks(int count, Task&& task) const {
        const bool side_by_side = concurrent_blas_ && n_ >= platform::kMinimumBlock;
        platform::for_tasks(count, side_by_side ? threads_ : 1, task);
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
    bool concurrent_blas_ = false;
};

// One iteration of either problem, in the order both follow: form and
// factor the normal equations (the problem's own products, right-hand side
// and split), the affine-scaling direction, its step lengths, the corrector
// unless the affine step is full in both spaces (fp fd >= 1), the step.
// False after an error, its code in the status.
template <class Iteration>
bool newton_step(Iteration& it, std::int32_t k) {
    if (!it.form_normal_equations(k)) return false;
    it.affine_direction();
    StepLengths step = it.step_lengths();
    if (step.primal * step.dual < 1.0) step = it.corrected_direction(step);
    it.take_step(step);
    return true;
}

// Sets the seven phase times to zero.
void clear_timing(double* timing);

// The loop of either solver: clears `timing`, then stops with code 17 when
// the gap is not finite (a NaN or an infinity in the iterate, or a gap that
// overflowed), else when gap_tol > gap, else when the iteration number
// exceeds the limit found in iter_count on entry, else runs the next
// iteration.  The number of the last iteration begun is written to
// iter_count.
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

// ---------------------------------------------------------------------------
// The plain solver
// ---------------------------------------------------------------------------

// A' (n rows), A (m rows) and the right-hand side b (m).
struct PlainProblem {
    std::int32_t n_obs;
    std::int32_t n_par;
    kit::CsrView a_t;
    kit::CsrView a;
    const double* b;
};

// The iterate, start on entry and last iterate on return: x, s, z, w (n),
// y (m).
struct PlainIterate {
    double* x;
    double* s;
    double* y;
    double* z;
    double* w;
};

// The vectors of the iteration: the first block's, r = z - w, 1/x, 1/s and
// q.corr (n each); dy, the right-hand side of the normal equations and the
// product vector, A x and later A qcorr (m each).
struct PlainVectors : FirstBlock {
    double* r;
    double* inv_x;
    double* inv_s;
    double* qcorr;
    double* dy;
    double* rhs;
    double* prod_vec;
};

// The Frisch-Newton iteration of the plain problem.  info_flag: 0, 1, 2 or
// a driver code 3 to 12 or 16 (left as given when no iteration runs); iter_count:
// the iteration limit on entry, the number of iterations begun on return.
//
// With `in_place` (the terms of A diag(q) A' that the driver reads, mapped
// to positions of `normal`, whose pattern is then already in normal.col and
// normal.ptr, and `equations` with the analysis adopted), each iteration
// computes only those entries instead of the whole product and its split,
// scaling A by q where the fill reads it and forming the right-hand side in
// the same pass (the scaled matrix is then neither written nor read, and
// `scaled` may be null); every iterate is the same to the last bit.  With `concurrent_blas` (see
// IterationBase::allow_concurrent_blas) independent dot products and
// vector updates run side by side on the threads.
void solve_plain(const PlainProblem& problem, const PlainIterate& iterate,
                 const PlainVectors& vectors, const ScaledMatrix& scaled,
                 const ProductRoom& normal, std::int32_t* marker, NormalEquations& equations,
                 double gap_tol, std::int32_t& info_flag, std::int32_t& iter_count,
                 double* timing, const InPlaceProduct* in_place = nullptr, int threads = 1,
                 bool concurrent_blas = false);

}  // namespace vatel::solvers

#endif
