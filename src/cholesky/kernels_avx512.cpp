// The update kernels compiled for AVX-512F: eight doubles per vector, a
// register tile of 8 target columns by 16 rows (16 accumulators).  Called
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
    static constexpr int kRowVectors = 2;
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
    static Reg zero() { return _mm512_setzero_pd(); }
    static Reg add(Reg a, Reg b) { return _mm512_add_pd(a, b); }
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

void listed_update_avx512(std::int32_t m, std::int32_t n, std::int32_t q,
                         const double* const* columns, double* target, std::int32_t target_len,
                         std::int64_t chunk_doubles) {
    tiles::listed_update<Avx512Lanes>(m, n, q, columns, target, target_len, chunk_doubles);
}

bool added_update_avx512(std::int32_t m, std::int32_t n, std::int32_t q,
                       const std::int32_t* src_start, const double* src_vals,
                       const std::int32_t* offsets, const std::int32_t* target_fact_start,
                       double* fact_values, std::int32_t list_len, std::int64_t chunk_doubles) {
    return tiles::added_update<Avx512Lanes>(m, n, q, src_start, src_vals, offsets, target_fact_start,
                                        fact_values, list_len, chunk_doubles);
}

void scattered_update_avx512(std::int32_t m, std::int32_t n, std::int32_t q,
                           const double* const* columns, const std::int32_t* rows,
                           const std::int32_t* fact_start, const std::int32_t* offsets,
                           double* fact_values, std::int64_t chunk_doubles) {
    tiles::scattered_update<Avx512Lanes>(m, n, q, columns, rows, fact_start, offsets, fact_values,
                                    chunk_doubles);
}

void one_column_scatter_avx512(std::int32_t m, std::int32_t q, const double* values,
                               const std::int32_t* rows, const std::int32_t* fact_start,
                               const std::int32_t* offsets,
                               double* fact_values) {
    constexpr int W = Avx512Lanes::kWidth;
    for (std::int32_t c = 0; c < q; ++c) {
        // Target column rows[c] ends at the 1-based position
        // fact_start(rows[c] + 1) - 1; base points at that entry, and the
        // entry of update row i lies offsets[i] places before it.
        double* base = fact_values + (fact_start[rows[c]] - 2);
        const __m512d a = _mm512_set1_pd(values[c]);
        std::int32_t i = c;
        for (; i + W <= m; i += W) {
            // Eight rows that are consecutive in the target's list lie in
            // eight consecutive entries: plain loads and stores.  Others go
            // one by one, which is faster than a gather and a scatter.
            if (offsets[i] - offsets[i + W - 1] == W - 1) {
                double* at = base - offsets[i];
                const __m512d x = _mm512_loadu_pd(values + i);
                _mm512_storeu_pd(at, Avx512Lanes::minus_product(_mm512_loadu_pd(at), a, x));
                continue;
            }
            for (std::int32_t l = i; l < i + W; ++l) {
                double& t = base[-offsets[l]];
                t = t - values[c] * values[l];
            }
        }
        for (; i < m; ++i) {
            double& t = base[-offsets[i]];
            t = t - values[c] * values[i];
        }
    }
}

void assemble_avx512(std::int32_t m, std::int32_t q, double* buffer, const std::int32_t* offsets,
                     const std::int32_t* target_fact_start, double* fact_values,
                     std::int32_t list_len) {
    constexpr int W = Avx512Lanes::kWidth;
    const __m512d cleared = _mm512_setzero_pd();
    double* buf = buffer;
    for (std::int32_t c = 0; c < q; ++c) {
        // Row c is entry col of the target's list, hence the target's column
        // col, which ends at the 1-based position target_fact_start(col + 1)
        // - 1; base points at that entry.
        const std::int32_t col = list_len - offsets[c];
        double* base = fact_values + (target_fact_start[col] - 2);
        std::int32_t i = c;
        for (; i + W <= m; i += W, buf += W) {
            // Eight rows consecutive in the target's list by plain loads and
            // stores, others one by one.
            if (offsets[i] - offsets[i + W - 1] == W - 1) {
                double* at = base - offsets[i];
                const __m512d update = _mm512_loadu_pd(buf);
                _mm512_storeu_pd(buf, cleared);
                _mm512_storeu_pd(at, _mm512_add_pd(update, _mm512_loadu_pd(at)));
                continue;
            }
            for (std::int32_t l = 0; l < W; ++l) {
                double& t = base[-offsets[i + l]];
                t = buf[l] + t;
                buf[l] = 0.0;
            }
        }
        for (; i < m; ++i, ++buf) {
            double& t = base[-offsets[i]];
            t = *buf + t;
            *buf = 0.0;
        }
    }
}

void scatter_subtract_avx512(std::int32_t count, double t, const double* values,
                             const std::int32_t* rows, double* rhs) {
    constexpr int W = Avx512Lanes::kWidth;
    // rhs is 1-based: row r is rhs[r - 1], so base[r] is row r.
    double* base = rhs - 1;
    const __m512d a = _mm512_set1_pd(t);
    std::int32_t i = 0;
    for (; i + W <= count; i += W) {
        // Eight consecutive rows by plain loads and stores; others one by
        // one, which is faster than a gather and a scatter.
        if (rows[i + W - 1] - rows[i] == W - 1) {
            double* at = base + rows[i];
            const __m512d v = _mm512_loadu_pd(values + i);
            _mm512_storeu_pd(at, Avx512Lanes::minus_product(_mm512_loadu_pd(at), a, v));
            continue;
        }
        for (std::int32_t l = i; l < i + W; ++l) base[rows[l]] = base[rows[l]] - t * values[l];
    }
    for (; i < count; ++i) base[rows[i]] = base[rows[i]] - t * values[i];
}

}  // namespace vatel::cholesky

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#endif
