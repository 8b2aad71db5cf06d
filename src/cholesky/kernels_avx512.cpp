// The update kernels compiled for AVX-512F: eight doubles per vector, a
// register tile of 8 target columns by 24 rows (24 accumulators).  Called
// only when the processor supports AVX-512F (see kernel_dispatch.h).
#include "cholesky/kernel_dispatch.h"

#if VATEL_X86_KERNELS

#include <immintrin.h>

#include <cstdint>

#include "boundary/one_based.h"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f")
#endif

#include "cholesky/kernel_tiles.h"

namespace vatel::cholesky {
namespace {

struct Avx512Lanes {
    static constexpr int kWidth = 8;
    static constexpr int kColumns = 8;
    static constexpr int kRowVectors = 3;
    using Reg = __m512d;
    using Mask = __mmask8;

    // Lanes l with lo <= l < hi.
    static Mask lanes(std::int64_t lo, std::int64_t hi) {
        if (lo < 0) lo = 0;
        if (hi > kWidth) hi = kWidth;
        if (hi <= lo) return 0;
        return static_cast<Mask>(((1u << hi) - 1u) & ~((1u << lo) - 1u));
    }
    static Reg load(const double* p) { return _mm512_loadu_pd(p); }
    static Reg load(const double* p, Mask keep) { return _mm512_maskz_loadu_pd(keep, p); }
    static void store(double* p, Reg v) { _mm512_storeu_pd(p, v); }
    static void store(double* p, Reg v, Mask keep) { _mm512_mask_storeu_pd(p, keep, v); }
    static Reg splat(double a) { return _mm512_set1_pd(a); }
    // t - a x: the product rounded, then subtracted.  The empty asm keeps
    // the product a separate value, so that no compiler setting can fuse the
    // two into one multiply-add.
    static Reg minus_product(Reg t, Reg a, Reg x) {
        Reg product = _mm512_mul_pd(a, x);
        __asm__("" : "+v"(product));
        return _mm512_sub_pd(t, product);
    }
};

}  // namespace

void trapezoid_update_avx512(std::int32_t m, std::int32_t n, std::int32_t q,
                             const std::int32_t* src_start, const double* src_vals, double* target,
                             std::int32_t target_len, std::int64_t chunk_doubles) {
    tiles::trapezoid_update<Avx512Lanes>(m, n, q, src_start, src_vals, target, target_len,
                                         chunk_doubles);
}

}  // namespace vatel::cholesky

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#endif
