// The ordering's run compiled for AVX2 with the popcount instruction (see
// ordering_core.h): unions of boundary sets four words to a register.
// Called only when the processor has both (see ordering.cpp).
#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

#include "cholesky/ordering.h"
#include "cholesky/ordering_words.h"

#if (defined(__x86_64__) || defined(_M_X64)) && (defined(__GNUC__) || defined(__clang__))

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,popcnt"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,popcnt")
#endif

namespace vatel::cholesky {
namespace {

// Supplies the word operations that ordering_core.h expects under this name, so it must be defined
// before that header is included below. The block packing the run also calls comes from the base.
struct SetWords : NoBlockPacking {
    // Sets may start at any double in the lent room, so a 32-byte boundary cannot be assumed and
    // the load is the unaligned one.
    static __m256i at(const double* p) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    }
    static void put(double* p, __m256i v) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
    }

    static int popcount(std::uint64_t w) { return __builtin_popcountll(w); }

    // Sixteen words (four registers) at a time while every set ORs into
    // them, then four, then one.
    static void unite(double* storage, std::int64_t target, const std::int64_t* sets, int count,
                      bool fresh, std::int64_t words) {
        // The target and the sets are offsets in doubles from storage, one double holding one
        // 64-bit word.
        double* const out = storage + target;
        std::int64_t i = 0;
        // With 23 words, this loop takes words 0 to 15, the next one 16 to 19, and the final call
        // 20 to 22, so nothing past a set's end is touched.
        for (; i + 16 <= words; i += 16) {
            __m256i u0 = _mm256_setzero_si256();
            __m256i u1 = u0;
            __m256i u2 = u0;
            __m256i u3 = u0;
            // A fresh union ignores what the target held, so the caller need not clear it; later
            // batches of the same union must load it or lose the earlier sets.
            if (!fresh) {
                u0 = at(out + i);
                u1 = at(out + i + 4);
                u2 = at(out + i + 8);
                u3 = at(out + i + 12);
            }
            for (int k = 0; k < count; ++k) {
                const double* const s = storage + sets[k] + i;
                u0 = _mm256_or_si256(u0, at(s));
                u1 = _mm256_or_si256(u1, at(s + 4));
                u2 = _mm256_or_si256(u2, at(s + 8));
                u3 = _mm256_or_si256(u3, at(s + 12));
            }
            put(out + i, u0);
            put(out + i + 4, u1);
            put(out + i + 8, u2);
            put(out + i + 12, u3);
        }
        for (; i + 4 <= words; i += 4) {
            __m256i u = fresh ? _mm256_setzero_si256() : at(out + i);
            for (int k = 0; k < count; ++k) u = _mm256_or_si256(u, at(storage + sets[k] + i));
            put(out + i, u);
        }
        // Continues from i, which is already words when the length is a multiple of four.
        unite_word_by_word(storage, target, sets, count, fresh, i, words);
    }
};

}  // namespace
}  // namespace vatel::cholesky

#include "cholesky/ordering_core.h"

namespace vatel::cholesky {

// Gives the run, local to this translation unit, a name other files can link to. With neq <= 0 it
// returns leaving sub_estimate untouched.
void multiple_minimum_degree_avx2(std::int32_t neq, const QuotientGraph& graph,
                                  std::int32_t degree_delta, std::int32_t mark_limit,
                                  std::int32_t& sub_estimate, const OrderingScratch& scratch) {
    run_minimum_degree(neq, graph, degree_delta, mark_limit, sub_estimate, scratch);
}

// The trial packing overwrites adj_index and then restores it, so nothing else may read the graph
// meanwhile.
bool pattern_room_packs_avx2(std::int32_t neq, const QuotientGraph& graph) {
    return packs_pattern_as_sets(neq, graph);
}

}  // namespace vatel::cholesky

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#endif
