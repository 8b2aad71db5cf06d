// The fill of the in-place normal matrix with its term loop in AVX2: four
// consecutive columns of a row of R (a run of a B-spline band) are added
// as one vector, product then sum, each rounded on its own as the plain
// loop rounds them.  Called only when the processor supports AVX2 (see
// fill_isa()).
#include <cstdint>

#include "boundary/one_based.h"
#include "solvers/normal_matrix_plan.h"
#include "sparse_kit/products.h"

#if defined(__x86_64__) || defined(_M_X64)

#include <immintrin.h>

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

#include "solvers/normal_matrix_fill.h"

namespace vatel::solvers::fill_detail {
namespace {

struct Avx2Terms {
    static VATEL_FILL_INLINE void add(double s, const double* val, const std::int32_t* col,
                                      std::int32_t count, double* row, std::int32_t lo) {
        const __m256d scale = _mm256_set1_pd(s);
        const __m128i step = _mm_setr_epi32(0, 1, 2, 3);
        std::int32_t k = 0;
        while (k + 4 <= count) {
            // Columns j, j+1, j+2, j+3 (so four distinct entries): one vector.
            const __m128i cols = _mm_loadu_si128(reinterpret_cast<const __m128i*>(col + k));
            const __m128i run = _mm_add_epi32(_mm_set1_epi32(col[k]), step);
            if (_mm_movemask_epi8(_mm_cmpeq_epi32(cols, run)) == 0xFFFF) {
                double* const at = row + (col[k] - lo);
                const __m256d product = _mm256_mul_pd(scale, _mm256_loadu_pd(val + k));
                _mm256_storeu_pd(at, _mm256_add_pd(product, _mm256_loadu_pd(at)));
                k += 4;
            } else {
                double& entry = row[col[k] - lo];
                entry = s * val[k] + entry;
                ++k;
            }
        }
        for (; k < count; ++k) {
            double& entry = row[col[k] - lo];
            entry = s * val[k] + entry;
        }
    }
};

}  // namespace

void fill_chunk_avx2(const kit::CsrView& l, const kit::CsrView& r, const OwnedPattern& out,
                     const LowerPermuted& wanted, double* out_val, double* block,
                     std::int32_t lo, std::int64_t stride, std::int32_t first,
                     std::int32_t rows, const ChunkWalk& walk, const ScaledRows* scaling) {
    fill_chunk_with<Avx2Terms>(l, r, out, wanted, out_val, block, lo, stride, first, rows, walk,
                               scaling);
}

}  // namespace vatel::solvers::fill_detail

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#endif
