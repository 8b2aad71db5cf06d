// The vectorized update kernels and the choice among them.
//
// trapezoid_update_avx2 and trapezoid_update_avx512 compute exactly the
// matrix update of kernels.h (the vector update is the same with q = 1 and
// target_len = m), register-blocked and vectorized across target rows;
// chunk_doubles bounds the source values one cache block holds.  They exist
// only on x86-64 with GCC or Clang, and may run only on a processor that
// has the instruction set (platform/cpu_features.h tells).
#ifndef VATEL_CHOLESKY_KERNEL_DISPATCH_H
#define VATEL_CHOLESKY_KERNEL_DISPATCH_H

#include <cstdint>

#if (defined(__x86_64__) || defined(_M_X64)) && (defined(__GNUC__) || defined(__clang__))
#define VATEL_X86_KERNELS 1
#else
#define VATEL_X86_KERNELS 0
#endif

namespace vatel::cholesky {

#if VATEL_X86_KERNELS
void trapezoid_update_avx2(std::int32_t m, std::int32_t n, std::int32_t q,
                           const std::int32_t* src_start, const double* src_vals, double* target,
                           std::int32_t target_len, std::int64_t chunk_doubles);
void trapezoid_update_avx512(std::int32_t m, std::int32_t n, std::int32_t q,
                             const std::int32_t* src_start, const double* src_vals, double* target,
                             std::int32_t target_len, std::int64_t chunk_doubles);
#endif

// Runs the update on the vectorized path chosen for this process and
// returns true, or returns false (doing nothing) when that choice is the
// portable path.
bool vectorized_trapezoid_update(std::int32_t m, std::int32_t n, std::int32_t q,
                                 const std::int32_t* src_start, const double* src_vals,
                                 double* target, std::int32_t target_len);

}  // namespace vatel::cholesky

#endif
