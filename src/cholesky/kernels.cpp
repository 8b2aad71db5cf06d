// Supernodal update kernels: the dense inner loops of the numeric
// factorization.  Data layout and result are described in kernels.h.
//
// One pass applies a group of G source columns to a stretch of target rows:
// the G multipliers are loaded once, and each target entry is loaded, given
// its G products in increasing source-column order and stored once.  Every
// unroll level is made of such passes, so all levels produce the same
// doubles; they differ only in how often a running value is stored.
// (Subtracting x_k(c) x_k(i) is the same double as adding (-x_k(c)) x_k(i).)
#include "cholesky/kernels.h"

#include <algorithm>
#include <type_traits>

#include "boundary/one_based.h"
#include "boundary/vatel.h"
#include "cholesky/kernel_dispatch.h"
#include "platform/cpu_features.h"

namespace vatel::cholesky {
namespace {

using Index = std::int64_t;

// The rows of a pass are independent: the target never overlaps the source
// columns (the factor's callers update other columns or tmp_vec), so the
// compiler may run several rows side by side.  Each row still receives its
// products one at a time in increasing source-column order.
#if defined(__clang__)
#define VATEL_INDEPENDENT_ROWS _Pragma("clang loop vectorize(assume_safety)")
#elif defined(__GNUC__)
#define VATEL_INDEPENDENT_ROWS _Pragma("GCC ivdep")
#else
#define VATEL_INDEPENDENT_ROWS
#endif

// The update rows of the source columns: column(k)[i] = x_k(i), i = 1 .. m.
class UpdateSource {
public:
    UpdateSource(std::int32_t m, const std::int32_t* src_start, const double* src_vals)
        : m_(m), start_(src_start), vals_(src_vals) {}

    OneBased<const double> column(Index k) const {
        return OneBased<const double>(vals_.at(start_[k + 1] - m_));
    }

private:
    std::int32_t m_;
    OneBased<const std::int32_t> start_;
    OneBased<const double> vals_;
};

// The packed lower trapezoid of a matrix update.
class PackedTrapezoid {
public:
    PackedTrapezoid(double* target, std::int32_t target_len) : target_(target), len_(target_len) {}

    // Column c viewed by update row: column(c)[i] = T(i, c) for i >= c.
    OneBased<double> column(Index c) const { return OneBased<double>(target_.at(start(c) - c + 1)); }

    // Column c from its diagonal entry on: from_diagonal(c)[1] = T(c, c).
    double* from_diagonal(Index c) const { return target_.at(start(c)); }

private:
    Index start(Index c) const { return 1 + (c - 1) * (len_ + 1) - (c - 1) * c / 2; }

    OneBased<double> target_;
    Index len_;
};

// Calls body(std::integral_constant<int, g>) for the run-time group width
// g = width, 1 <= width <= Max, so that a left-over group of source columns
// is still applied in a single pass with its width known at compile time.
template <int Max, class Body>
void with_group_width(Index width, Body&& body) {
    if constexpr (Max >= 1) {
        if (width == Max) {
            body(std::integral_constant<int, Max>{});
        } else {
            with_group_width<Max - 1>(width, body);
        }
    }
}

// Source columns k0 .. k0+G-1 update y(1 .. m), multipliers x_k(1).
template <int G>
void column_pass(Index m, const UpdateSource& src, Index k0, OneBased<double> y) {
    OneBased<const double> x[G];
    double a[G];
    for (int g = 0; g < G; ++g) {
        x[g] = src.column(k0 + g);
        a[g] = x[g][1];
    }
    VATEL_INDEPENDENT_ROWS
    for (Index i = 1; i <= m; ++i) {
        double t = y[i];
        for (int g = 0; g < G; ++g) t = t - a[g] * x[g][i];
        y[i] = t;
    }
}

// Source columns k0 .. k0+G-1 update rows c+1 .. m of target columns c and
// c+1; every source value loaded serves both columns.
template <int G>
void pair_pass(Index m, Index c, const UpdateSource& src, Index k0, OneBased<double> left,
               OneBased<double> right) {
    OneBased<const double> x[G];
    double a[G];
    double b[G];
    for (int g = 0; g < G; ++g) {
        x[g] = src.column(k0 + g);
        a[g] = x[g][c];
        b[g] = x[g][c + 1];
    }
    VATEL_INDEPENDENT_ROWS
    for (Index i = c + 1; i <= m; ++i) {
        double t0 = left[i];
        double t1 = right[i];
        for (int g = 0; g < G; ++g) {
            t0 = t0 - a[g] * x[g][i];
            t1 = t1 - b[g] * x[g][i];
        }
        left[i] = t0;
        right[i] = t1;
    }
}

// T(c, c) receives all n products in one pass.
void diagonal_pass(Index n, Index c, const UpdateSource& src, OneBased<double> column) {
    double t = column[c];
    for (Index k = 1; k <= n; ++k) {
        const double x = src.column(k)[c];
        t = t - x * x;
    }
    column[c] = t;
}

// Wider levels: target columns in pairs.  First the diagonal entries of
// every pair, then the rows below, source columns in groups of U followed
// by the last n mod U; an odd last column goes to the vector update.
template <int U>
void paired_update(Index m, Index n, Index qq, const std::int32_t* src_start, const double* src_vals,
                   const PackedTrapezoid& trapezoid) {
    const UpdateSource src(static_cast<std::int32_t>(m), src_start, src_vals);
    for (Index c = 1; c + 1 <= qq; c += 2) diagonal_pass(n, c, src, trapezoid.column(c));
    for (Index c = 1; c + 1 <= qq; c += 2) {
        const OneBased<double> left = trapezoid.column(c);
        const OneBased<double> right = trapezoid.column(c + 1);
        Index k = 1;
        for (; k + U - 1 <= n; k += U) pair_pass<U>(m, c, src, k, left, right);
        with_group_width<U - 1>(n - k + 1, [&](auto width) {
            pair_pass<decltype(width)::value>(m, c, src, k, left, right);
        });
    }
    if (qq % 2 == 1) {
        vector_update<U>(static_cast<std::int32_t>(m - qq + 1), static_cast<std::int32_t>(n),
                         trapezoid.from_diagonal(qq), src_start, src_vals);
    }
}

}  // namespace

template <int U>
void vector_update(std::int32_t m, std::int32_t n, double* y, const std::int32_t* src_start,
                   const double* src_vals) {
    if (m <= 0 || n <= 0) return;
    const UpdateSource src(m, src_start, src_vals);
    const OneBased<double> column(y);
    const Index lead = n % U;
    with_group_width<U - 1>(lead, [&](auto width) {
        column_pass<decltype(width)::value>(m, src, 1, column);
    });
    for (Index k = lead + 1; k <= n; k += U) column_pass<U>(m, src, k, column);
}

template <int U>
void matrix_update(std::int32_t m, std::int32_t n, std::int32_t q, const std::int32_t* src_start,
                   const double* src_vals, double* target, std::int32_t target_len) {
    const Index qq = std::min(m, q);
    if (qq <= 0 || n <= 0) return;
    const PackedTrapezoid trapezoid(target, target_len);
    if constexpr (U == 1) {
        // One target column at a time: column c is a vector update of its
        // m - c + 1 rows.
        for (Index c = 1; c <= qq; ++c) {
            vector_update<1>(static_cast<std::int32_t>(m - c + 1), n, trapezoid.from_diagonal(c),
                             src_start, src_vals);
        }
    } else {
        paired_update<U>(m, n, qq, src_start, src_vals, trapezoid);
    }
}

template void matrix_update<1>(std::int32_t, std::int32_t, std::int32_t, const std::int32_t*,
                               const double*, double*, std::int32_t);
template void matrix_update<2>(std::int32_t, std::int32_t, std::int32_t, const std::int32_t*,
                               const double*, double*, std::int32_t);
template void matrix_update<4>(std::int32_t, std::int32_t, std::int32_t, const std::int32_t*,
                               const double*, double*, std::int32_t);
template void matrix_update<8>(std::int32_t, std::int32_t, std::int32_t, const std::int32_t*,
                               const double*, double*, std::int32_t);
template void vector_update<1>(std::int32_t, std::int32_t, double*, const std::int32_t*,
                               const double*);
template void vector_update<2>(std::int32_t, std::int32_t, double*, const std::int32_t*,
                               const double*);
template void vector_update<4>(std::int32_t, std::int32_t, double*, const std::int32_t*,
                               const double*);
template void vector_update<8>(std::int32_t, std::int32_t, double*, const std::int32_t*,
                               const double*);

namespace {

// Source columns given as pointers to their first update row.
class ListedSource {
public:
    explicit ListedSource(const double* const* columns) : columns_(columns) {}

    OneBased<const double> column(Index k) const { return OneBased<const double>(columns_[k - 1]); }

private:
    const double* const* columns_;
};

// The matrix update entry by entry, each entry receiving its products in
// increasing source column.
template <class Source>
void entrywise_update(std::int32_t m, std::int32_t n, std::int32_t q, const Source& src,
                      double* target, std::int32_t target_len) {
    const Index qq = std::min(m, q);
    if (qq <= 0 || n <= 0) return;
    const PackedTrapezoid trapezoid(target, target_len);
    for (Index c = 1; c <= qq; ++c) {
        const OneBased<double> column = trapezoid.column(c);
        for (Index i = c; i <= m; ++i) {
            double t = column[i];
            for (Index k = 1; k <= n; ++k) {
                const OneBased<const double> x = src.column(k);
                t = t - x[c] * x[i];
            }
            column[i] = t;
        }
    }
}

}  // namespace

void few_rows_update(std::int32_t m, std::int32_t n, std::int32_t q,
                     const std::int32_t* src_start, const double* src_vals, double* target,
                     std::int32_t target_len) {
    entrywise_update(m, n, q, UpdateSource(m, src_start, src_vals), target, target_len);
}

void listed_update(std::int32_t m, std::int32_t n, std::int32_t q, const double* const* columns,
                   double* target, std::int32_t target_len) {
    if (vectorized_listed_update(m, n, q, columns, target, target_len)) return;
    entrywise_update(m, n, q, ListedSource(columns), target, target_len);
}

#if VATEL_X86_KERNELS
namespace {

// The instruction set of this process and the size of one cache block of
// source values (half the second-level cache), found once.
struct VectorizedPath {
    platform::VectorIsa isa;
    std::int64_t chunk_doubles;
};

const VectorizedPath& vectorized_path() {
    static const VectorizedPath path{
        platform::kernel_isa(),
        platform::l2_cache_bytes() / static_cast<std::int64_t>(2 * sizeof(double))};
    return path;
}

}  // namespace
#endif

bool vectorized_trapezoid_update(std::int32_t m, std::int32_t n, std::int32_t q,
                                 const std::int32_t* src_start, const double* src_vals,
                                 double* target, std::int32_t target_len) {
#if VATEL_X86_KERNELS
    const VectorizedPath& path = vectorized_path();
    if (path.isa != platform::VectorIsa::portable && m <= kFewRows) {
        few_rows_update(m, n, q, src_start, src_vals, target, target_len);
        return true;
    }
    switch (path.isa) {
        case platform::VectorIsa::avx512:
            trapezoid_update_avx512(m, n, q, src_start, src_vals, target, target_len,
                                    path.chunk_doubles);
            return true;
        case platform::VectorIsa::avx2:
            trapezoid_update_avx2(m, n, q, src_start, src_vals, target, target_len,
                                  path.chunk_doubles);
            return true;
        case platform::VectorIsa::portable:
            break;
    }
#else
    (void)m, (void)n, (void)q, (void)src_start, (void)src_vals, (void)target, (void)target_len;
#endif
    return false;
}

bool has_vectorized_update() {
#if VATEL_X86_KERNELS
    return vectorized_path().isa != platform::VectorIsa::portable;
#else
    return false;
#endif
}

bool vectorized_listed_update(std::int32_t m, std::int32_t n, std::int32_t q,
                              const double* const* columns, double* target,
                              std::int32_t target_len) {
#if VATEL_X86_KERNELS
    if (m <= kFewRows) return false;
    const VectorizedPath& path = vectorized_path();
    switch (path.isa) {
        case platform::VectorIsa::avx512:
            listed_update_avx512(m, n, q, columns, target, target_len, path.chunk_doubles);
            return true;
        case platform::VectorIsa::avx2:
            listed_update_avx2(m, n, q, columns, target, target_len, path.chunk_doubles);
            return true;
        case platform::VectorIsa::portable:
            break;
    }
#else
    (void)m, (void)n, (void)q, (void)columns, (void)target, (void)target_len;
#endif
    return false;
}

bool vectorized_added_update(std::int32_t m, std::int32_t n, std::int32_t q,
                             const std::int32_t* src_start, const double* src_vals,
                             const std::int32_t* offsets, const std::int32_t* target_fact_start,
                             double* fact_values, std::int32_t list_len) {
#if VATEL_X86_KERNELS
    if (m <= kFewRows) return false;
    const VectorizedPath& path = vectorized_path();
    switch (path.isa) {
        case platform::VectorIsa::avx512:
            return added_update_avx512(m, n, q, src_start, src_vals, offsets, target_fact_start,
                                       fact_values, list_len, path.chunk_doubles);
        case platform::VectorIsa::avx2:
            return added_update_avx2(m, n, q, src_start, src_vals, offsets, target_fact_start,
                                     fact_values, list_len, path.chunk_doubles);
        case platform::VectorIsa::portable:
            break;
    }
#else
    (void)m, (void)n, (void)q, (void)src_start, (void)src_vals, (void)offsets;
    (void)target_fact_start, (void)fact_values, (void)list_len;
#endif
    return false;
}

bool vectorized_scattered_update(std::int32_t m, std::int32_t n, std::int32_t q,
                                 const double* const* columns, const std::int32_t* rows,
                                 const std::int32_t* fact_start, const std::int32_t* offsets,
                                 double* fact_values) {
#if VATEL_X86_KERNELS
    const VectorizedPath& path = vectorized_path();
    switch (path.isa) {
        case platform::VectorIsa::avx512:
            scattered_update_avx512(m, n, q, columns, rows, fact_start, offsets, fact_values,
                                    path.chunk_doubles);
            return true;
        case platform::VectorIsa::avx2:
            scattered_update_avx2(m, n, q, columns, rows, fact_start, offsets, fact_values,
                                  path.chunk_doubles);
            return true;
        case platform::VectorIsa::portable:
            break;
    }
#else
    (void)m, (void)n, (void)q, (void)columns, (void)rows, (void)fact_start, (void)offsets,
        (void)fact_values;
#endif
    return false;
}

bool vectorized_one_column_scatter(std::int32_t m, std::int32_t q, const double* values,
                                   const std::int32_t* rows, const std::int32_t* fact_start,
                               const std::int32_t* offsets,
                                   double* fact_values) {
#if VATEL_X86_KERNELS
    if (vectorized_path().isa == platform::VectorIsa::avx512) {
        one_column_scatter_avx512(m, q, values, rows, fact_start, offsets, fact_values);
        return true;
    }
#else
    (void)m, (void)q, (void)values, (void)rows, (void)fact_start, (void)offsets;
    (void)fact_values;
#endif
    return false;
}

bool has_merged_one_column_update() {
#if VATEL_X86_KERNELS
    return vectorized_path().isa == platform::VectorIsa::avx512;
#else
    return false;
#endif
}

bool vectorized_merged_one_column_update(std::int32_t n, const OneColumnSource* sources,
                                         const std::int32_t* row_offset, std::int32_t list_len,
                                         std::int32_t column_count,
                                         const std::int32_t* target_fact_start,
                                         double* fact_values, std::int32_t* scratch) {
#if VATEL_X86_KERNELS
    if (vectorized_path().isa == platform::VectorIsa::avx512) {
        merged_one_column_update_avx512(n, sources, row_offset, list_len, column_count,
                                        target_fact_start, fact_values, scratch);
        return true;
    }
#else
    (void)n, (void)sources, (void)row_offset, (void)list_len, (void)column_count;
    (void)target_fact_start, (void)fact_values, (void)scratch;
#endif
    return false;
}

bool vectorized_assemble(std::int32_t m, std::int32_t q, double* buffer,
                         const std::int32_t* offsets, const std::int32_t* target_fact_start,
                         double* fact_values, std::int32_t list_len) {
#if VATEL_X86_KERNELS
    if (vectorized_path().isa == platform::VectorIsa::avx512) {
        assemble_avx512(m, q, buffer, offsets, target_fact_start, fact_values, list_len);
        return true;
    }
#else
    (void)m, (void)q, (void)buffer, (void)offsets, (void)target_fact_start, (void)fact_values;
    (void)list_len;
#endif
    return false;
}

bool vectorized_scatter_subtract(std::int32_t count, double t, const double* values,
                                 const std::int32_t* rows, double* rhs) {
#if VATEL_X86_KERNELS
    if (vectorized_path().isa == platform::VectorIsa::avx512) {
        scatter_subtract_avx512(count, t, values, rows, rhs);
        return true;
    }
#else
    (void)count, (void)t, (void)values, (void)rows, (void)rhs;
#endif
    return false;
}

}  // namespace vatel::cholesky

namespace {

// Every level gives the doubles of level 1, so all levels share the
// vectorized path when there is one; the portable path keeps the pass
// structure of each level.
template <int U>
void export_matrix(const std::int32_t* m, const std::int32_t* n, const std::int32_t* q,
                   const std::int32_t* src_start, const double* src_vals, double* target,
                   const std::int32_t* target_len) {
    if (vatel::cholesky::vectorized_trapezoid_update(*m, *n, *q, src_start, src_vals, target,
                                                     *target_len)) {
        return;
    }
    vatel::cholesky::matrix_update<U>(*m, *n, *q, src_start, src_vals, target, *target_len);
}

// The vector update is the matrix update of a single column of m rows.
template <int U>
void export_vector(const std::int32_t* m, const std::int32_t* n, double* y,
                   const std::int32_t* src_start, const double* src_vals) {
    constexpr std::int32_t kOneColumn = 1;
    if (vatel::cholesky::vectorized_trapezoid_update(*m, *n, kOneColumn, src_start, src_vals, y,
                                                     *m)) {
        return;
    }
    vatel::cholesky::vector_update<U>(*m, *n, y, src_start, src_vals);
}

}  // namespace

namespace vatel::cholesky {

vatel_matrix_kernel own_matrix_kernel(vatel_matrix_kernel kernel) {
    if (kernel == mmpy1_) return export_matrix<1>;
    if (kernel == mmpy2_) return export_matrix<2>;
    if (kernel == mmpy4_) return export_matrix<4>;
    if (kernel == mmpy8_) return export_matrix<8>;
    return kernel;
}

vatel_vector_kernel own_vector_kernel(vatel_vector_kernel kernel) {
    if (kernel == smxpy1_) return export_vector<1>;
    if (kernel == smxpy2_) return export_vector<2>;
    if (kernel == smxpy4_) return export_vector<4>;
    if (kernel == smxpy8_) return export_vector<8>;
    return kernel;
}

}  // namespace vatel::cholesky

extern "C" {

VATEL_EXPORT void mmpy1_(const int32_t* m, const int32_t* n, const int32_t* q,
                         const int32_t* src_start, const double* src_vals, double* target,
                         const int32_t* target_len) {
    export_matrix<1>(m, n, q, src_start, src_vals, target, target_len);
}

VATEL_EXPORT void mmpy2_(const int32_t* m, const int32_t* n, const int32_t* q,
                         const int32_t* src_start, const double* src_vals, double* target,
                         const int32_t* target_len) {
    export_matrix<2>(m, n, q, src_start, src_vals, target, target_len);
}

VATEL_EXPORT void mmpy4_(const int32_t* m, const int32_t* n, const int32_t* q,
                         const int32_t* src_start, const double* src_vals, double* target,
                         const int32_t* target_len) {
    export_matrix<4>(m, n, q, src_start, src_vals, target, target_len);
}

VATEL_EXPORT void mmpy8_(const int32_t* m, const int32_t* n, const int32_t* q,
                         const int32_t* src_start, const double* src_vals, double* target,
                         const int32_t* target_len) {
    export_matrix<8>(m, n, q, src_start, src_vals, target, target_len);
}

VATEL_EXPORT void smxpy1_(const int32_t* m, const int32_t* n, double* y, const int32_t* src_start,
                          const double* src_vals) {
    export_vector<1>(m, n, y, src_start, src_vals);
}

VATEL_EXPORT void smxpy2_(const int32_t* m, const int32_t* n, double* y, const int32_t* src_start,
                          const double* src_vals) {
    export_vector<2>(m, n, y, src_start, src_vals);
}

VATEL_EXPORT void smxpy4_(const int32_t* m, const int32_t* n, double* y, const int32_t* src_start,
                          const double* src_vals) {
    export_vector<4>(m, n, y, src_start, src_vals);
}

VATEL_EXPORT void smxpy8_(const int32_t* m, const int32_t* n, double* y, const int32_t* src_start,
                          const double* src_vals) {
    export_vector<8>(m, n, y, src_start, src_vals);
}

}  // extern "C"
