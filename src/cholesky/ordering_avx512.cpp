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

}  // namespace vatel::cholesky

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#endif
