// The component-wise passes of the interior-point iterations over the
// n-vectors of the first block, compiled once per vector instruction set.
//
// Each kernel evaluates the formulas of one step of the iteration on
// components 0..count-1 of its (0-based) arrays.  Components are
// independent and every formula is IEEE arithmetic rounded operation by
// operation (no fused multiply-add), so a kernel gives the same bits on
// one component at a time, on two (the portable kernels), four (AVX2) or
// eight (AVX-512) at a time.  The portable kernels are the twin that the
// vectorized ones are tested against.
//
//   weights    r = z - w;  q = 1/(z/x + w/s)
//   affine     dx = (dx - r) q;  ds = -dx;  dz = -(dx/x + 1) z;
//              dw = -(ds/s + 1) w   (r may be the ds array itself)
//   corrector  dzdx = dz dx;  dwds = dw ds;  inv_x = 1/x;  inv_s = 1/s;
//              corr = dzdx inv_x - dwds inv_s - (inv_x - inv_s) mu;
//              qcorr = corr q
//   corrected  dx = (dx - corr - r) q;  ds = -dx;
//              dz = (mu - z dx - dzdx) inv_x - z;
//              dw = (mu - w ds - dwds) inv_s - w
//   tighten    the ratio test (see tighten_first_block in frisch_newton.h)
// and those of the constrained iteration, which keeps no 1/x, 1/s and no r
// through the corrector:
//   corrector_divided  dzdx = dz dx;  dwds = dw ds;
//              corr = dzdx/x - dwds/s - (1/x - 1/s) mu;  qcorr = corr q
//   corrected_from_zw  dx = (((dx - corr) - z) + w) q;  ds = -dx;
//              dz = (mu - z dx - dzdx)/x - z;  dw = (mu - w ds - dwds)/s - w
#ifndef VATEL_SOLVERS_COMPONENT_KERNELS_H
#define VATEL_SOLVERS_COMPONENT_KERNELS_H

#include <cstdint>

#include "platform/cpu_features.h"

namespace vatel::solvers {

struct StepBounds;

struct ComponentKernels {
    void (*weights)(std::int64_t count, const double* x, const double* s, const double* z,
                    const double* w, double* r, double* q);
    void (*affine)(std::int64_t count, const double* x, const double* s, const double* z,
                   const double* w, const double* r, const double* q, double* dx, double* ds,
                   double* dz, double* dw);
    void (*corrector)(std::int64_t count, double mu, const double* x, const double* s,
                      const double* q, const double* dx, const double* ds, const double* dz,
                      const double* dw, double* dzdx, double* dwds, double* inv_x,
                      double* inv_s, double* corr, double* qcorr);
    void (*corrected)(std::int64_t count, double mu, const double* z, const double* w,
                      const double* r, const double* q, const double* corr,
                      const double* dzdx, const double* dwds, const double* inv_x,
                      const double* inv_s, double* dx, double* ds, double* dz, double* dw);
    void (*tighten)(StepBounds& bounds, std::int64_t count, const double* x, const double* dx,
                    const double* s, const double* ds, const double* z, const double* dz,
                    const double* w, const double* dw);
    void (*corrector_divided)(std::int64_t count, double mu, const double* x, const double* s,
                              const double* q, const double* dx, const double* ds,
                              const double* dz, const double* dw, double* dzdx, double* dwds,
                              double* corr, double* qcorr);
    void (*corrected_from_zw)(std::int64_t count, double mu, const double* x, const double* s,
                              const double* z, const double* w, const double* q,
                              const double* corr, const double* dzdx, const double* dwds,
                              double* dx, double* ds, double* dz, double* dw);
};

// The kernels of an instruction set; one the processor lacks gives the
// portable kernels.
const ComponentKernels& component_kernels(platform::VectorIsa isa);

// The kernels of the instruction set the process uses (platform::kernel_isa()).
const ComponentKernels& component_kernels();

// Each instruction set's table (defined in its own file).
const ComponentKernels& portable_component_kernels();
#if (defined(__x86_64__) || defined(_M_X64)) && (defined(__GNUC__) || defined(__clang__))
#define VATEL_X86_COMPONENT_KERNELS 1
const ComponentKernels& avx2_component_kernels();
const ComponentKernels& avx512_component_kernels();
#else
#define VATEL_X86_COMPONENT_KERNELS 0
#endif

}  // namespace vatel::solvers

#endif
