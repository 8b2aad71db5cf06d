// The update kernels compiled for AVX2: four doubles per vector, a
// register tile of 4 target columns by 8 rows (8 accumulators).  Called
// only when the processor supports AVX2 (see kernel_dispatch.h).
#include "cholesky/kernel_dispatch.h"

#if VATEL_X86_KERNELS

#include <immintrin.h>

#include <cstdint>

#include "boundary/one_based.h"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

#include "cholesky/kernel_tiles.h"

namespace vatel::cholesky {
namespace {

struct Avx2Lanes {
    static constexpr int kWidth = 4;
    static constexpr int kColumns = 4;
    static constexpr int kRowVectors = 2;
    using Reg = __m256d;
    using Mask = __m256i;  // all ones in a lane that is kept

    // Lanes l with lo <= l < hi.
    static Mask lanes(std::int64_t lo, std::int64_t hi) {
        const __m256i lane = _mm256_set_epi64x(3, 2, 1, 0);
        const __m256i at_least_lo = _mm256_cmpgt_epi64(lane, _mm256_set1_epi64x(lo - 1));
        const __m256i below_hi = _mm256_cmpgt_epi64(_mm256_set1_epi64x(hi), lane);
        return _mm256_and_si256(at_least_lo, below_hi);
    }
    static Reg load(const double* p) { return _mm256_loadu_pd(p); }
    static Reg load(const double* p, Mask keep) { return _mm256_maskload_pd(p, keep); }
    static void store(double* p, Reg v) { _mm256_storeu_pd(p, v); }
    static void store(double* p, Reg v, Mask keep) { _mm256_maskstore_pd(p, keep, v); }
    static Reg splat(double a) { return _mm256_set1_pd(a); }
    static Reg zero() { return _mm256_setzero_pd(); }
    static Reg add(Reg a, Reg b) { return _mm256_add_pd(a, b); }
    // t - a x: the product rounded, then subtracted.  The empty asm keeps
    // the product a separate value, so that no compiler setting can fuse the
    // two into one multiply-add.
    static Reg minus_product(Reg t, Reg a, Reg x) {
        Reg product = _mm256_mul_pd(a, x);
        __asm__("" : "+x"(product));
        return _mm256_sub_pd(t, product);
    }
};

}  // namespace

void trapezoid_update_avx2(std::int32_t m, std::int32_t n, std::int32_t q,
                           const std::int32_t* src_start, const double* src_vals, double* target,
                           std::int32_t target_len, std::int64_t chunk_doubles) {
    tiles::trapezoid_update<Avx2Lanes>(m, n, q, src_start, src_vals, target, target_len,
                                       chunk_doubles);
}

void listed_update_avx2(std::int32_t m, std::int32_t n, std::int32_t q,
                         const double* const* columns, double* target, std::int32_t target_len,
                         std::int64_t chunk_doubles) {
    tiles::listed_update<Avx2Lanes>(m, n, q, columns, target, target_len, chunk_doubles);
}

bool added_update_avx2(std::int32_t m, std::int32_t n, std::int32_t q,
                       const std::int32_t* src_start, const double* src_vals,
                       const std::int32_t* offsets, const std::int32_t* target_fact_start,
                       double* fact_values, std::int32_t list_len, std::int64_t chunk_doubles) {
    return tiles::added_update<Avx2Lanes>(m, n, q, src_start, src_vals, offsets, target_fact_start,
                                        fact_values, list_len, chunk_doubles);
}

void scattered_update_avx2(std::int32_t m, std::int32_t n, std::int32_t q,
                           const double* const* columns, const std::int32_t* rows,
                           const std::int32_t* fact_start, const std::int32_t* offsets,
                           double* fact_values, std::int64_t chunk_doubles) {
    tiles::scattered_update<Avx2Lanes>(m, n, q, columns, rows, fact_start, offsets, fact_values,
                                    chunk_doubles);
}

}  // namespace vatel::cholesky

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#endif
