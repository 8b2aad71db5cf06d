// The CHOLMOD peer of the Cholesky benchmarks (benchmark-only): its set-up
// for a supernodal factorization with AMD ordering, and a Problem's lower
// triangle in its compressed-column form.
#ifndef VATEL_BENCH_CHOLMOD_PEER_H
#define VATEL_BENCH_CHOLMOD_PEER_H

#include <cholmod.h>

#include <cstddef>

#include "sparse_problems.h"

namespace vatel_bench {

// Starts `c` for supernodal factorizations in the AMD ordering, postordered.
inline void start_supernodal_amd(cholmod_common* c) {
    cholmod_start(c);
    c->supernodal = CHOLMOD_SUPERNODAL;
    c->nmethods = 1;
    c->method[0].ordering = CHOLMOD_AMD;
    c->postorder = 1;
}

// The lower triangle in compressed columns: column j of the lower triangle
// is row j of the full CSR from the diagonal on.
inline cholmod_sparse* cholmod_lower(const Problem& p, cholmod_common* c) {
    std::size_t nnz = 0;
    for (i32 i = 0; i < p.n; ++i) {
        for (i32 e = p.ptr[i] - 1; e < p.ptr[i + 1] - 1; ++e) nnz += (p.col[e] - 1 >= i);
    }
    cholmod_sparse* A = cholmod_allocate_sparse(p.n, p.n, nnz, 1, 1, -1, CHOLMOD_REAL, c);
    int* Ap = static_cast<int*>(A->p);
    int* Ai = static_cast<int*>(A->i);
    double* Ax = static_cast<double*>(A->x);
    std::size_t k = 0;
    for (i32 j = 0; j < p.n; ++j) {
        Ap[j] = static_cast<int>(k);
        for (i32 e = p.ptr[j] - 1; e < p.ptr[j + 1] - 1; ++e) {
            if (p.col[e] - 1 < j) continue;
            Ai[k] = p.col[e] - 1;
            Ax[k] = p.val[e];
            ++k;
        }
    }
    Ap[p.n] = static_cast<int>(k);
    return A;
}

}  // namespace vatel_bench

#endif
