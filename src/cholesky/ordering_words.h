// Word operations of the boundary sets that the portable and the AVX2
// copies of the ordering's run share (see ordering_core.h for what a
// copy's SetWords provides).  The helpers live in an unnamed namespace, so
// each copy compiles its own, for its own instruction set.
#ifndef VATEL_CHOLESKY_ORDERING_WORDS_H
#define VATEL_CHOLESKY_ORDERING_WORDS_H

#include <cstdint>
#include <cstring>

namespace vatel::cholesky {
namespace {

// ORs the words first..words-1 of the `count` sets at storage + sets[k]
// into the set at storage + target (into zeros when `fresh`), one word at
// a time: the tail of a copy's unite().
inline void unite_word_by_word(double* storage, std::int64_t target, const std::int64_t* sets,
                               int count, bool fresh, std::int64_t first, std::int64_t words) {
    for (std::int64_t i = first; i < words; ++i) {
        std::uint64_t u = 0;
        if (!fresh) std::memcpy(&u, storage + target + i, sizeof u);
        for (int k = 0; k < count; ++k) {
            std::uint64_t b;
            std::memcpy(&b, storage + sets[k] + i, sizeof b);
            u |= b;
        }
        std::memcpy(storage + target + i, &u, sizeof u);
    }
}

// The block packer of a copy that packs none: every entry is left to the
// run's own loop.
struct NoBlockPacking {
    static std::int64_t pack_sorted_blocks(const std::int32_t*, std::int64_t, std::int32_t,
                                           std::int32_t, std::uint64_t*, std::int32_t&) {
        return 0;
    }
};

}  // namespace
}  // namespace vatel::cholesky

#endif
