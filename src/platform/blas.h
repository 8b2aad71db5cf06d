// Level-1 BLAS used by the interior-point solvers.
//
// Thin typed wrappers over the host's BLAS (Fortran calling convention,
// every argument by reference, 32-bit integers).  The solvers always use
// unit strides.
#ifndef VATEL_PLATFORM_BLAS_H
#define VATEL_PLATFORM_BLAS_H

#include <cstdint>

namespace vatel::platform {

// Sum over i = 1..n of x(i)*y(i), computed by the BLAS ddot.
double blas_dot(std::int32_t n, const double* x, const double* y);

// y(i) = y(i) + alpha*x(i) for i = 1..n, computed by the BLAS daxpy.
void blas_axpy(std::int32_t n, double alpha, const double* x, double* y);

}  // namespace vatel::platform

#endif
