// Frisch-Newton solver of the problem with a second block of p variables
// x2 >= 0 that enter the primal equations through R' (R is p x m):
//   primal   min c'x + c2'x2   s.t. A x + R'x2 = b,  x + s = u,  x, s, x2 >= 0
//   dual     max b'y - u'w     s.t. A'y + z - w = c,  R y + z2 = c2,  z, w, z2 >= 0
// (see frisch_newton.h for what the two solvers share).  The normal matrix
// is A diag(q) A' + R' diag(q2) R with q2 = x2/z2; the two products are
// formed separately and added, and the sum is what the Cholesky driver
// factors.  The duality gap is z'x + z2'x2 + w's, over 2n + p
// complementary pairs.
#ifndef VATEL_SOLVERS_FRISCH_NEWTON_CONSTRAINED_H
#define VATEL_SOLVERS_FRISCH_NEWTON_CONSTRAINED_H

#include <cstdint>

#include "solvers/frisch_newton.h"
#include "sparse_kit/products.h"

namespace vatel::solvers {

// A' (n rows), A (m rows), R (p rows), R' (m rows), b (m) and c2 (p).
struct ConstrainedProblem {
    std::int32_t n_obs;
    std::int32_t n_par;
    std::int32_t n_ineq;
    kit::CsrView a_t;
    kit::CsrView a;
    kit::CsrView r;
    kit::CsrView r_t;
    const double* b;
    const double* c2;
};

// The iterate: x, s, z, w (n), x2, z2 (p), y (m).
struct ConstrainedIterate {
    double* x;
    double* x2;
    double* s;
    double* y;
    double* z;
    double* z2;
    double* w;
};

// The vectors of the iteration: the first block's (n each), whose ds
// first holds r = z - w; the second block's (p each): r2 = c2 - R y, q2,
// dx2 (first R dy), dz2, dz2.dx2 and corr2; dy, which first holds the
// primal residual b - A x - R'x2, the right-hand side and the A- and
// R'-product vectors (m each); and corr_work (max(n, p)): q.corr, then
// q2.corr2.
struct ConstrainedVectors : FirstBlock {
    double* r2;
    double* q2;
    double* dx2;
    double* dz2;
    double* dz2dx2;
    double* corr2;
    double* dy;
    double* rhs;
    double* prod_vec1;
    double* prod_vec2;
    double* corr_work;
};

// The results of the two products and of their sum.
struct ConstrainedProducts {
    ProductRoom first;
    ProductRoom second;
    ProductRoom sum;
};

// The normal matrix formed in place (normal_matrix_plan.h): the wanted terms
// of A diag(q) A' mapped to positions of the sum, those of R' diag(q2) R to
// positions of the second product, and the merge of the second into the sum.
struct InPlaceSum {
    InPlaceProduct first;
    InPlaceProduct second;
    const MergeList* merge;
};

// The Frisch-Newton iteration of the constrained problem.  `scaled` holds
// A diag(q) and later R' diag(q2), so it has room for the larger of the
// two patterns.  info_flag: 0, 1, 13, 14, 15 or a driver code 3 to 12 or 16
// (left as given when no iteration runs); iter_count: the iteration limit
// on entry, the number of iterations begun on return.  With `in_place`
// (the sum's pattern then already in products.sum, and `equations` with the
// analysis adopted) each iteration computes only the entries of the sum
// that the driver reads, bit for bit as the full products and sum would.
void solve_constrained(const ConstrainedProblem& problem, const ConstrainedIterate& iterate,
                       const ConstrainedVectors& vectors, const ScaledMatrix& scaled,
                       const ConstrainedProducts& products, std::int32_t* marker,
                       NormalEquations& equations, double gap_tol, std::int32_t& info_flag,
                       std::int32_t& iter_count, double* timing,
                       const InPlaceSum* in_place = nullptr, int threads = 1);

}  // namespace vatel::solvers

#endif
