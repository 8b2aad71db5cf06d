// The ordering's run compiled for AVX-512 with the popcount instruction
// (see ordering_core.h): unions of boundary sets eight words to a register.
// Called only when the processor has both (see ordering.cpp).
#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

#include "cholesky/ordering.h"

#if (defined(__x86_64__) || defined(_M_X64)) && (defined(__GNUC__) || defined(__clang__))

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx2,popcnt"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx2,popcnt")
#endif

namespace vatel::cholesky {
namespace {

struct SetWords {
    static __m512i at(const double* p) { return _mm512_loadu_si512(p); }

    static int popcount(std::uint64_t w) { return __builtin_popcountll(w); }

    // Thirty-two words (four registers) at a time while every set ORs into
    // them, then eight, then the last few under a mask.
    static void unite(double* storage, std::int64_t target, const std::int64_t* sets, int count,
                      bool fresh, std::int64_t words) {
        double* const out = storage + target;
        std::int64_t i = 0;
        for (; i + 32 <= words; i += 32) {
            __m512i u0 = _mm512_setzero_si512();
            __m512i u1 = u0;
            __m512i u2 = u0;
            __m512i u3 = u0;
            if (!fresh) {
                u0 = at(out + i);
                u1 = at(out + i + 8);
                u2 = at(out + i + 16);
                u3 = at(out + i + 24);
            }
            for (int k = 0; k < count; ++k) {
                const double* const s = storage + sets[k] + i;
                u0 = _mm512_or_si512(u0, at(s));
                u1 = _mm512_or_si512(u1, at(s + 8));
                u2 = _mm512_or_si512(u2, at(s + 16));
                u3 = _mm512_or_si512(u3, at(s + 24));
            }
            _mm512_storeu_si512(out + i, u0);
            _mm512_storeu_si512(out + i + 8, u1);
            _mm512_storeu_si512(out + i + 16, u2);
            _mm512_storeu_si512(out + i + 24, u3);
        }
        for (; i < words; i += 8) {
            const __mmask8 lanes =
                words - i >= 8 ? __mmask8{0xff}
                               : static_cast<__mmask8>((1u << (words - i)) - 1u);
            __m512i u = fresh ? _mm512_setzero_si512() : _mm512_maskz_loadu_epi64(lanes, out + i);
            for (int k = 0; k < count; ++k) {
                u = _mm512_or_si512(u, _mm512_maskz_loadu_epi64(lanes, storage + sets[k] + i));
            }
            _mm512_mask_storeu_epi64(out + i, lanes, u);
        }
    }

    // Masks of every lane (the zeroing forms of the instructions leave
    // nothing undefined).
    static constexpr __mmask16 kAll16 = 0xffff;
    static constexpr __mmask8 kAll8 = 0xff;

    // The OR of the eight 64-bit lanes of v.
    static std::uint64_t or_of_lanes(__m512i v) {
        alignas(64) std::uint64_t lanes[8];
        _mm512_store_si512(lanes, v);
        std::uint64_t all = 0;
        for (std::uint64_t lane : lanes) all |= lane;
        return all;
    }

    // Sixteen entries at a time: each checked against the one before it
    // in one comparison, and, when all sixteen fall in one word of the
    // set (a nearly dense list), their bits ORed together in registers
    // (each 64-bit lane holds two entries, the even one in its low half).
    // The zeroing forms of the instructions, under a mask of every lane,
    // leave nothing undefined.
    static std::int64_t pack_sorted_blocks(const std::int32_t* entries, std::int64_t count,
                                           std::int32_t self, std::int32_t neq,
                                           std::uint64_t* words, std::int32_t& previous) {
        const __m512i last_allowed = _mm512_set1_epi32(neq);
        const __m512i own = _mm512_set1_epi32(self);
        const __m512i bit_of = _mm512_set1_epi64(63);
        const __m512i one = _mm512_set1_epi64(1);
        std::int64_t i = 0;
        for (; i + 16 <= count; i += 16) {
            const __m512i a = _mm512_loadu_si512(entries + i);
            const __m512i before =
                _mm512_maskz_alignr_epi32(kAll16, a, _mm512_set1_epi32(previous), 15);
            const __mmask16 bad = _mm512_cmple_epi32_mask(a, before) |
                                  _mm512_cmpgt_epi32_mask(a, last_allowed) |
                                  _mm512_cmpeq_epi32_mask(a, own);
            if (bad != 0) return -1;
            previous = entries[i + 15];
            const std::int32_t word = entries[i] / 64;
            if (word == previous / 64) {
                const __m512i even = _mm512_maskz_sllv_epi64(
                    kAll8, one, _mm512_maskz_and_epi64(kAll8, a, bit_of));
                const __m512i odd = _mm512_maskz_sllv_epi64(
                    kAll8, one,
                    _mm512_maskz_and_epi64(kAll8, _mm512_maskz_srli_epi64(kAll8, a, 32), bit_of));
                words[word] |= or_of_lanes(_mm512_maskz_or_epi64(kAll8, even, odd));
            } else {
                for (std::int64_t k = i; k < i + 16; ++k) {
                    words[entries[k] / 64] |= std::uint64_t{1} << (entries[k] % 64);
                }
            }
        }
        return i;
    }
};

}  // namespace
}  // namespace vatel::cholesky

#include "cholesky/ordering_core.h"

namespace vatel::cholesky {

void multiple_minimum_degree_avx512(std::int32_t neq, const QuotientGraph& graph,
                                    std::int32_t degree_delta, std::int32_t mark_limit,
                                    std::int32_t& sub_estimate, const OrderingScratch& scratch) {
    run_minimum_degree(neq, graph, degree_delta, mark_limit, sub_estimate, scratch);
}

bool pattern_room_packs_avx512(std::int32_t neq, const QuotientGraph& graph) {
    return packs_pattern_as_sets(neq, graph);
}

}  // namespace vatel::cholesky

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#endif
