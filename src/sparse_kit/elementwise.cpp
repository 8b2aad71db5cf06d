// Structure counts, sums and element-wise operations (storage notes in
// elementwise.h and products.h).
#include "sparse_kit/elementwise.h"

#include <cmath>
#include <optional>

#include "boundary/index_range.h"
#include "boundary/vatel.h"

namespace vatel::kit {

namespace {

// The columns met in the row being counted, linked through `marker`: 0 is
// "not met", -1 ends the list, anything else is the column linked before.
class ColumnList {
public:
    ColumnList(std::int32_t n_cols, std::int32_t* marker) : marker_(marker) {
        for (std::int32_t j = 1; j <= n_cols; ++j) marker_[j] = 0;
    }

    // Links column j unless the current row has met it already; true when
    // the column is new to the row.
    bool link(std::int32_t j) {
        if (marker_[j] != 0) return false;
        marker_[j] = head_;
        head_ = j;
        return true;
    }

    // Unlinks every column of the current row, leaving the marker all zero.
    void clear() {
        while (head_ != kEnd) {
            const std::int32_t next = marker_[head_];
            marker_[head_] = 0;
            head_ = next;
        }
    }

private:
    static constexpr std::int32_t kEnd = -1;
    OneBased<std::int32_t> marker_;
    std::int32_t head_ = kEnd;
};

// The total of the row counts, summed in 64 bits and saturated at the int32
// maximum: a result too large for int32 indices then fails every capacity.
std::int32_t sum_counts(std::int32_t n_rows, OneBased<const std::int32_t> counts) {
    std::int64_t total = 0;
    for (std::int32_t i = 1; i <= n_rows; ++i) total += counts[i];
    return saturated_count(total);
}

// Merges rows i of A and B in increasing column order.  Each step asks the
// rule what the column contributes (an empty optional stores nothing); a
// row that has run out reads as column n_cols+1.  The capacity is tested
// after every step, whether it stored or not.  It is also tested before a
// store, which matters only for the very first step under a capacity below
// 1: the stop then comes at the same row, without writing into arrays that
// have no room at all.
template <class Rule>
std::int32_t merge_sorted(std::int32_t n_rows, std::int32_t n_cols, const CsrView& a,
                          const CsrView& b, const CsrResult& c, const Rule& rule) {
    const std::int64_t exhausted = std::int64_t{n_cols} + 1;
    std::int32_t p = 1;
    c.ptr[1] = 1;
    for (std::int32_t i = 1; i <= n_rows; ++i) {
        std::int32_t ka = a.ptr[i];
        std::int32_t kb = b.ptr[i];
        const std::int32_t a_end = a.ptr[i + 1];
        const std::int32_t b_end = b.ptr[i + 1];
        while (ka < a_end || kb < b_end) {
            const std::int64_t j1 = ka < a_end ? a.col[ka] : exhausted;
            const std::int64_t j2 = kb < b_end ? b.col[kb] : exhausted;
            std::optional<double> v;
            if (j1 == j2) {
                v = rule.both(a.val[ka], b.val[kb]);
                ++ka;
                ++kb;
            } else if (j1 < j2) {
                v = rule.a_only(a.val[ka]);
                ++ka;
            } else {
                v = rule.b_only(b.val[kb]);
                ++kb;
            }
            if (v) {
                if (p > c.capacity) return i;
                c.col[p] = static_cast<std::int32_t>(j1 < j2 ? j1 : j2);
                c.val[p] = *v;
                ++p;
            }
            if (p > c.capacity) return i;
        }
        c.ptr[i + 1] = p;
    }
    return 0;
}

// What a column held by both operands (a, b), by A only or by B only stores.

struct ScaledSumRule {
    double scale;
    std::optional<double> both(double a, double b) const { return b * scale + a; }
    std::optional<double> a_only(double a) const { return a; }
    std::optional<double> b_only(double b) const { return b * scale; }
};

struct ProductRule {
    std::optional<double> both(double a, double b) const { return b * a; }
    std::optional<double> a_only(double) const { return std::nullopt; }
    std::optional<double> b_only(double) const { return std::nullopt; }
};

// An entry missing from B divides by 0.0: an infinity signed like a, or NaN.
struct QuotientRule {
    std::optional<double> both(double a, double b) const { return a / b; }
    std::optional<double> a_only(double a) const { return a / 0.0; }
    std::optional<double> b_only(double) const { return std::nullopt; }
};

// A missing operand is 0.0; 0.0 raised to 0.0 is not stored (the ordered
// comparison lets a NaN exponent through).
struct PowerRule {
    std::optional<double> both(double a, double b) const { return std::pow(a, b); }
    std::optional<double> a_only(double a) const { return std::pow(a, 0.0); }
    std::optional<double> b_only(double b) const {
        if (b == 0.0) return std::nullopt;
        return std::pow(0.0, b);
    }
};

}  // namespace

std::int32_t count_product_rows(std::int32_t n_rows, std::int32_t n_cols_b, const CsrPattern& a,
                                const CsrPattern& b, std::int32_t* row_nnz,
                                std::int32_t* marker) {
    ColumnList met(n_cols_b, marker);
    const OneBased<std::int32_t> counts(row_nnz);
    for (std::int32_t i = 1; i <= n_rows; ++i) {
        std::int32_t count = 0;
        for (std::int32_t ka = a.ptr[i]; ka < a.ptr[i + 1]; ++ka) {
            const std::int32_t r = a.col[ka];
            for (std::int32_t kb = b.ptr[r]; kb < b.ptr[r + 1]; ++kb) {
                if (met.link(b.col[kb])) ++count;
            }
        }
        counts[i] = count;
        met.clear();
    }
    return sum_counts(n_rows, OneBased<const std::int32_t>(row_nnz));
}

std::int32_t count_sum_rows(std::int32_t n_rows, std::int32_t n_cols, const CsrPattern& a,
                            const CsrPattern& b, std::int32_t* row_nnz, std::int32_t* marker) {
    ColumnList met(n_cols, marker);
    const OneBased<std::int32_t> counts(row_nnz);
    for (std::int32_t i = 1; i <= n_rows; ++i) {
        // Every entry of A's row is an entry of the sum.  A column that the
        // row holds twice is linked once, so the list stays well formed.
        std::int32_t count = a.ptr[i + 1] - a.ptr[i];
        for (std::int32_t ka = a.ptr[i]; ka < a.ptr[i + 1]; ++ka) met.link(a.col[ka]);
        for (std::int32_t kb = b.ptr[i]; kb < b.ptr[i + 1]; ++kb) {
            if (met.link(b.col[kb])) ++count;
        }
        counts[i] = count;
        met.clear();
    }
    return sum_counts(n_rows, OneBased<const std::int32_t>(row_nnz));
}

std::int32_t add_scaled_sorted(std::int32_t n_rows, std::int32_t n_cols, const CsrView& a,
                               double scale, const CsrView& b, const CsrResult& c) {
    return merge_sorted(n_rows, n_cols, a, b, c, ScaledSumRule{scale});
}

std::int32_t multiply_elementwise(std::int32_t n_rows, std::int32_t n_cols, const CsrView& a,
                                  const CsrView& b, const CsrResult& c) {
    return merge_sorted(n_rows, n_cols, a, b, c, ProductRule{});
}

std::int32_t divide_elementwise(std::int32_t n_rows, std::int32_t n_cols, const CsrView& a,
                                const CsrView& b, const CsrResult& c) {
    return merge_sorted(n_rows, n_cols, a, b, c, QuotientRule{});
}

std::int32_t power_elementwise(std::int32_t n_rows, std::int32_t n_cols, const CsrView& a,
                               const CsrView& b, const CsrResult& c) {
    return merge_sorted(n_rows, n_cols, a, b, c, PowerRule{});
}

std::int32_t mask_entries(std::int32_t n_rows, std::int32_t n_cols, const CsrView& a,
                          const CsrPattern& mask, const CsrResult& c, std::int32_t* marker) {
    const OneBased<std::int32_t> in_mask(marker);
    for (std::int32_t j = 1; j <= n_cols; ++j) in_mask[j] = 0;
    std::int32_t p = 1;
    for (std::int32_t i = 1; i <= n_rows; ++i) {
        for (std::int32_t k = mask.ptr[i]; k < mask.ptr[i + 1]; ++k) in_mask[mask.col[k]] = 1;
        c.ptr[i] = p;
        for (std::int32_t k = a.ptr[i]; k < a.ptr[i + 1]; ++k) {
            if (in_mask[a.col[k]] == 0) continue;
            if (p > c.capacity) return i;
            c.col[p] = a.col[k];
            c.val[p] = a.val[k];
            ++p;
        }
        for (std::int32_t k = mask.ptr[i]; k < mask.ptr[i + 1]; ++k) in_mask[mask.col[k]] = 0;
    }
    c.ptr[n_rows + 1] = p;
    return 0;
}

}  // namespace vatel::kit

// Exported entries: 1-based arrays by pointer.

extern "C" {

// Argument 2 (the column count of A) is accepted and never read.
VATEL_EXPORT void amubdg_(const std::int32_t* n_rows, const std::int32_t* /*n_cols*/,
                          const std::int32_t* n_cols_b, const std::int32_t* a_col,
                          const std::int32_t* a_ptr, const std::int32_t* b_col,
                          const std::int32_t* b_ptr, std::int32_t* row_nnz,
                          std::int32_t* total_nnz, std::int32_t* marker) {
    *total_nnz = vatel::kit::count_product_rows(*n_rows, *n_cols_b, {a_col, a_ptr},
                                                {b_col, b_ptr}, row_nnz, marker);
}

VATEL_EXPORT void aplbdg_(const std::int32_t* n_rows, const std::int32_t* n_cols,
                          const std::int32_t* a_col, const std::int32_t* a_ptr,
                          const std::int32_t* b_col, const std::int32_t* b_ptr,
                          std::int32_t* row_nnz, std::int32_t* total_nnz,
                          std::int32_t* marker) {
    *total_nnz = vatel::kit::count_sum_rows(*n_rows, *n_cols, {a_col, a_ptr}, {b_col, b_ptr},
                                            row_nnz, marker);
}

VATEL_EXPORT void aplsb_(const std::int32_t* n_rows, const std::int32_t* n_cols,
                         const double* a_val, const std::int32_t* a_col,
                         const std::int32_t* a_ptr, const double* scale, const double* b_val,
                         const std::int32_t* b_col, const std::int32_t* b_ptr, double* c_val,
                         std::int32_t* c_col, std::int32_t* c_ptr, const std::int32_t* capacity,
                         std::int32_t* info_flag) {
    *info_flag = vatel::kit::add_scaled_sorted(*n_rows, *n_cols, {a_val, a_col, a_ptr}, *scale,
                                               {b_val, b_col, b_ptr},
                                               {c_val, c_col, c_ptr, *capacity});
}

VATEL_EXPORT void aemub_(const std::int32_t* n_rows, const std::int32_t* n_cols,
                         const double* a_val, const std::int32_t* a_col,
                         const std::int32_t* a_ptr, const double* b_val,
                         const std::int32_t* b_col, const std::int32_t* b_ptr, double* c_val,
                         std::int32_t* c_col, std::int32_t* c_ptr, const std::int32_t* capacity,
                         std::int32_t* info_flag) {
    *info_flag = vatel::kit::multiply_elementwise(*n_rows, *n_cols, {a_val, a_col, a_ptr},
                                                  {b_val, b_col, b_ptr},
                                                  {c_val, c_col, c_ptr, *capacity});
}

VATEL_EXPORT void aedib_(const std::int32_t* n_rows, const std::int32_t* n_cols,
                         const double* a_val, const std::int32_t* a_col,
                         const std::int32_t* a_ptr, const double* b_val,
                         const std::int32_t* b_col, const std::int32_t* b_ptr, double* c_val,
                         std::int32_t* c_col, std::int32_t* c_ptr, const std::int32_t* capacity,
                         std::int32_t* info_flag) {
    *info_flag = vatel::kit::divide_elementwise(*n_rows, *n_cols, {a_val, a_col, a_ptr},
                                                {b_val, b_col, b_ptr},
                                                {c_val, c_col, c_ptr, *capacity});
}

VATEL_EXPORT void aeexpb_(const std::int32_t* n_rows, const std::int32_t* n_cols,
                          const double* a_val, const std::int32_t* a_col,
                          const std::int32_t* a_ptr, const double* b_val,
                          const std::int32_t* b_col, const std::int32_t* b_ptr, double* c_val,
                          std::int32_t* c_col, std::int32_t* c_ptr,
                          const std::int32_t* capacity, std::int32_t* info_flag) {
    *info_flag = vatel::kit::power_elementwise(*n_rows, *n_cols, {a_val, a_col, a_ptr},
                                               {b_val, b_col, b_ptr},
                                               {c_val, c_col, c_ptr, *capacity});
}

VATEL_EXPORT void amask_(const std::int32_t* n_rows, const std::int32_t* n_cols,
                         const double* a_val, const std::int32_t* a_col,
                         const std::int32_t* a_ptr, const std::int32_t* mask_col,
                         const std::int32_t* mask_ptr, double* c_val, std::int32_t* c_col,
                         std::int32_t* c_ptr, std::int32_t* marker, const std::int32_t* capacity,
                         std::int32_t* info_flag) {
    *info_flag = vatel::kit::mask_entries(*n_rows, *n_cols, {a_val, a_col, a_ptr},
                                          {mask_col, mask_ptr},
                                          {c_val, c_col, c_ptr, *capacity}, marker);
}

}  // extern "C"
