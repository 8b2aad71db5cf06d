/*
 * Passes contiguous vectors to the Fortran BLAS symbols, giving by-value arguments the addresses
 * those routines expect.
 */
#include "platform/blas.h"

extern "C" {
double ddot_(const int* n, const double* x, const int* incx, const double* y, const int* incy);
void daxpy_(const int* n, const double* alpha, const double* x, const int* incx, double* y,
            const int* incy);
}

namespace vatel::platform {

namespace {
// Needs an address, since strides go by pointer; both vectors can share it because BLAS only reads
// it.
constexpr int kUnitStride = 1;
}

double blas_dot(std::int32_t n, const double* x, const double* y) {
    const int count = n;
    return ddot_(&count, x, &kUnitStride, y, &kUnitStride);
}

void blas_axpy(std::int32_t n, double alpha, const double* x, double* y) {
    const int count = n;
    daxpy_(&count, &alpha, x, &kUnitStride, y, &kUnitStride);
}

}  // namespace vatel::platform
