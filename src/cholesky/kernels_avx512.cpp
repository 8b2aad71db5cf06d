// The update kernels compiled for AVX-512F: eight doubles per vector, a
// register tile of 8 target columns by 16 rows (16 accumulators).  Called
// only when the processor supports AVX-512F (see kernel_dispatch.h), which
// every such processor has POPCNT besides.
#include "cholesky/kernel_dispatch.h"

#if VATEL_X86_KERNELS

#include <immintrin.h>

#include <algorithm>
#include <cstdint>

#include "boundary/one_based.h"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,popcnt"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,popcnt")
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

namespace {

// The rows of one source by place in the target's list: bit p % 32 of
// word p / 32 is set when the source has the row at place p, and before(w)
// counts the set bits of words 0 .. w-1, so that the value of the row at
// place p is values[rank(p)].  Two words of zeros follow the last place.
struct PlaceBits {
    std::uint32_t* words;
    std::int32_t* before;

    // Bits of places place .. place + 63.
    std::uint64_t sixty_four_from(std::int32_t place) const {
        const std::int32_t w = place >> 5, s = place & 31;
        const std::uint64_t low = (std::uint64_t{words[w + 1]} << 32) | words[w];
        const std::uint64_t high = words[w + 2];
        return (low >> s) | (s > 0 ? high << (64 - s) : 0);
    }
    bool has(std::int32_t place) const { return (words[place >> 5] >> (place & 31)) & 1u; }
    std::int32_t rank(std::int32_t place) const {
        const std::uint32_t below = words[place >> 5] & ((1u << (place & 31)) - 1u);
        return before[place >> 5] + _mm_popcnt_u32(below);
    }
};

// Lanes l of an 8-row vector from place b with b + l < end.
inline __mmask8 lanes_before(std::int32_t b, std::int32_t end) {
    return Avx512Lanes::lanes(0, end - b);
}

}  // namespace

void merged_one_column_update_avx512(std::int32_t n, const OneColumnSource* sources,
                                     const std::int32_t* row_offset, std::int32_t list_len,
                                     std::int32_t column_count,
                                     const std::int32_t* target_fact_start, double* fact_values,
                                     std::int32_t* scratch) {
    constexpr int W = Avx512Lanes::kWidth;
    constexpr int kVectors = 8;  // a tile of 64 rows of one target column
    const OneBased<const std::int32_t> offset(row_offset);
    const std::int32_t words = list_len / 32 + 3;
    n = std::min(n, kMergedMostSources);
    PlaceBits bits[kMergedMostSources];
    std::int32_t end_place[kMergedMostSources];
    for (std::int32_t k = 0; k < n; ++k) {
        PlaceBits& b = bits[k];
        b.words = reinterpret_cast<std::uint32_t*>(scratch + 2 * std::int64_t{words} * k);
        b.before = scratch + 2 * std::int64_t{words} * k + words;
        std::fill(b.words, b.words + words, 0u);
        const OneColumnSource& src = sources[k];
        for (std::int32_t i = 0; i < src.m; ++i) {
            const std::int32_t place = list_len - 1 - offset[src.rows[i]];
            b.words[place >> 5] |= 1u << (place & 31);
        }
        end_place[k] = src.m > 0 ? list_len - offset[src.rows[src.m - 1]] : 0;
        std::int32_t count = 0;
        for (std::int32_t w = 0; w < words; ++w) {
            b.before[w] = count;
            count += _mm_popcnt_u32(b.words[w]);
        }
    }
    std::int32_t active[kMergedMostSources];
    double multiplier[kMergedMostSources];
    for (std::int32_t pc = 0; pc < column_count; ++pc) {
        // The sources that have the row of this column, in source order.
        std::int32_t count = 0, end = pc + 1;
        for (std::int32_t k = 0; k < n; ++k) {
            if (!bits[k].has(pc)) continue;
            active[count] = k;
            multiplier[count++] = sources[k].values[bits[k].rank(pc)];
            end = std::max(end, end_place[k]);
        }
        if (count == 0) continue;
        // The entry of place p >= pc in this target column is base[p].
        double* base = fact_values + (target_fact_start[pc] - 1 - pc);
        for (std::int32_t b = pc; b < end; b += kVectors * W) {
            __m512d t[kVectors];
            __mmask8 keep[kVectors];
            for (int j = 0; j < kVectors; ++j) {
                keep[j] = lanes_before(b + j * W, end);
                t[j] = _mm512_maskz_loadu_pd(keep[j], base + b + j * W);
            }
            for (std::int32_t a = 0; a < count; ++a) {
                const PlaceBits& src_bits = bits[active[a]];
                const std::uint64_t tile_bits = src_bits.sixty_four_from(b);
                if (tile_bits == 0) continue;
                const double* x = sources[active[a]].values + src_bits.rank(b);
                const __m512d factor = _mm512_set1_pd(multiplier[a]);
                if (tile_bits == ~std::uint64_t{0}) {
                    // The source has every row of the tile.
                    for (int j = 0; j < kVectors; ++j) {
                        t[j] = Avx512Lanes::minus_product(t[j], factor,
                                                          _mm512_loadu_pd(x + j * W));
                    }
                    continue;
                }
                for (int j = 0; j < kVectors; ++j) {
                    // The source's values of the rows it has among this
                    // vector's eight, spread to their lanes; the other lanes
                    // keep their entries.
                    const __mmask8 has = static_cast<__mmask8>(tile_bits >> (j * W));
                    const std::int32_t used = _mm_popcnt_u32(has);
                    const __m512d packed =
                        _mm512_maskz_loadu_pd(static_cast<__mmask8>((1u << used) - 1u), x);
                    __m512d product = _mm512_mul_pd(factor, _mm512_maskz_expand_pd(has, packed));
                    __asm__("" : "+v"(product));
                    t[j] = _mm512_mask_sub_pd(t[j], has, t[j], product);
                    x += used;
                }
            }
            for (int j = 0; j < kVectors; ++j) {
                _mm512_mask_storeu_pd(base + b + j * W, keep[j], t[j]);
            }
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
