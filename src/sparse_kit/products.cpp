// Core sparse products and the diagonal split (storage notes in products.h).
#include "sparse_kit/products.h"

#include "boundary/vatel.h"

namespace vatel::kit {

namespace {

// Builds the rows of a CSR result one after another.  `marker`(j) is 0 while
// the row under construction has no entry of column j, and otherwise the
// position of that entry.  The marker is cleared in full once, at the start;
// after each row only the entries that the row set are cleared again.
class RowBuilder {
public:
    RowBuilder(std::int32_t n_cols, bool compute_values, const CsrResult& c,
               std::int32_t* marker)
        : c_(c), marker_(marker), compute_values_(compute_values) {
        for (std::int32_t j = 1; j <= n_cols; ++j) marker_[j] = 0;
        c_.ptr[1] = 1;
    }

    // Stores a new entry (j, v) of the current row without looking at the
    // marker, which then points at this entry.  False when it does not fit.
    bool append(std::int32_t j, double v) {
        if (next_ > c_.capacity) return false;
        c_.col[next_] = j;
        if (compute_values_) c_.val[next_] = v;
        marker_[j] = next_;
        ++next_;
        return true;
    }

    // Adds v into the current row's entry of column j, or stores a new entry
    // when the row has none yet.  False when a new entry does not fit.
    bool accumulate(std::int32_t j, double v) {
        const std::int32_t at = marker_[j];
        if (at == 0) return append(j, v);
        if (compute_values_) c_.val[at] = v + c_.val[at];
        return true;
    }

    // Closes row i: clears the marks it set and records where row i+1 starts.
    void finish_row(std::int32_t i) {
        for (std::int32_t k = c_.ptr[i]; k < next_; ++k) marker_[c_.col[k]] = 0;
        c_.ptr[i + 1] = next_;
    }

private:
    CsrResult c_;
    OneBased<std::int32_t> marker_;
    bool compute_values_;
    std::int32_t next_ = 1;  // next free position of c_val/c_col
};

// Records the diagonal of every row (0.0 where absent; the last copy where a
// row holds several) in diag(i) and the number of off-diagonal entries of row
// i in counts(i+1).  Returns the number of diagonal entries found.
std::int64_t collect_diagonal(std::int32_t n, const CsrView& a, OneBased<double> diag,
                              OneBased<std::int32_t> counts) {
    std::int64_t found = 0;
    for (std::int32_t i = 1; i <= n; ++i) {
        diag[i] = 0.0;
        counts[i + 1] = a.ptr[i + 1] - a.ptr[i];
        for (std::int32_t k = a.ptr[i]; k < a.ptr[i + 1]; ++k) {
            if (a.col[k] != i) continue;
            diag[i] = a.val[k];
            ++found;
            --counts[i + 1];
        }
    }
    return found;
}

// Moves the off-diagonal entries to positions n+2..last, keeping their order.
// The walk runs backwards from the end, and every entry lands at or beyond
// its source, so A's arrays may be the destination themselves.
void place_off_diagonal(std::int32_t n, const CsrView& a, std::int64_t last,
                        OneBased<double> msr_val, OneBased<std::int32_t> msr_index) {
    std::int64_t q = last;
    for (std::int32_t i = n; i >= 1; --i) {
        for (std::int32_t k = a.ptr[i + 1] - 1; k >= a.ptr[i]; --k) {
            const std::int32_t j = a.col[k];
            if (j == i) continue;
            const double v = a.val[k];
            msr_val[q] = v;
            msr_index[q] = j;
            --q;
        }
    }
}

}  // namespace

void multiply_vector(std::int32_t n_rows, const CsrView& a, const double* x, double* y) {
    const OneBased<const double> xs(x);
    const OneBased<double> ys(y);
    for (std::int32_t i = 1; i <= n_rows; ++i) {
        double sum = 0.0;
        for (std::int32_t k = a.ptr[i]; k < a.ptr[i + 1]; ++k) sum = sum + xs[a.col[k]] * a.val[k];
        ys[i] = sum;
    }
}

void multiply_transposed_vector(std::int32_t n_rows, const CsrView& a, const double* x,
                                double* y) {
    const OneBased<const double> xs(x);
    const OneBased<double> ys(y);
    for (std::int32_t i = 1; i <= n_rows; ++i) ys[i] = 0.0;
    for (std::int32_t i = 1; i <= n_rows; ++i) {
        for (std::int32_t k = a.ptr[i]; k < a.ptr[i + 1]; ++k) {
            const std::int32_t j = a.col[k];
            ys[j] = xs[i] * a.val[k] + ys[j];
        }
    }
}

void scale_columns(std::int32_t n_rows, const CsrView& a, const double* d, double* c_val,
                   std::int32_t* c_col, std::int32_t* c_ptr, bool copy_structure) {
    const OneBased<const double> ds(d);
    const OneBased<double> cv(c_val);
    for (std::int32_t i = 1; i <= n_rows; ++i) {
        for (std::int32_t k = a.ptr[i]; k < a.ptr[i + 1]; ++k) cv[k] = ds[a.col[k]] * a.val[k];
    }
    if (!copy_structure) return;
    const OneBased<std::int32_t> cc(c_col);
    const OneBased<std::int32_t> cp(c_ptr);
    for (std::int32_t i = 1; i <= n_rows + 1; ++i) cp[i] = a.ptr[i];
    for (std::int32_t k = a.ptr[1]; k < a.ptr[n_rows + 1]; ++k) cc[k] = a.col[k];
}

std::int32_t multiply_matrices(std::int32_t n_rows, std::int32_t n_cols, bool compute_values,
                               const CsrView& a, const CsrView& b, const CsrResult& c,
                               std::int32_t* marker) {
    RowBuilder row(n_cols, compute_values, c, marker);
    for (std::int32_t i = 1; i <= n_rows; ++i) {
        for (std::int32_t ka = a.ptr[i]; ka < a.ptr[i + 1]; ++ka) {
            const double s = compute_values ? a.val[ka] : 0.0;
            const std::int32_t r = a.col[ka];
            for (std::int32_t kb = b.ptr[r]; kb < b.ptr[r + 1]; ++kb) {
                const double product = compute_values ? s * b.val[kb] : 0.0;
                if (!row.accumulate(b.col[kb], product)) return i;
            }
        }
        row.finish_row(i);
    }
    return 0;
}

std::int32_t add_matrices(std::int32_t n_rows, std::int32_t n_cols, bool compute_values,
                          const CsrView& a, const CsrView& b, const CsrResult& c,
                          std::int32_t* marker) {
    RowBuilder row(n_cols, compute_values, c, marker);
    for (std::int32_t i = 1; i <= n_rows; ++i) {
        for (std::int32_t ka = a.ptr[i]; ka < a.ptr[i + 1]; ++ka) {
            if (!row.append(a.col[ka], compute_values ? a.val[ka] : 0.0)) return i;
        }
        for (std::int32_t kb = b.ptr[i]; kb < b.ptr[i + 1]; ++kb) {
            if (!row.accumulate(b.col[kb], compute_values ? b.val[kb] : 0.0)) return i;
        }
        row.finish_row(i);
    }
    return 0;
}

bool csr_to_msr(std::int32_t n, const CsrView& a, double* msr_val, std::int32_t* msr_index,
                double* diag_work, std::int32_t* row_work, std::int32_t msr_capacity) {
    const OneBased<double> diag(diag_work);
    const OneBased<std::int32_t> counts(row_work);
    const std::int64_t diagonal_entries = collect_diagonal(n, a, diag, counts);
    const std::int64_t used_length = std::int64_t{n} + a.ptr[n + 1] - diagonal_entries;
    if (used_length > std::int64_t{msr_capacity} + 1) return false;

    const OneBased<double> values(msr_val);
    const OneBased<std::int32_t> index(msr_index);
    place_off_diagonal(n, a, used_length, values, index);
    index[1] = n + 2;
    for (std::int32_t i = 1; i <= n; ++i) {
        values[i] = diag[i];
        index[i + 1] = index[i] + counts[i + 1];
    }
    return true;
}

bool split_diagonal(std::int32_t n, const CsrView& a, double* msr_val, std::int32_t* msr_index,
                    std::int32_t msr_capacity) {
    // The conversion collects the diagonal and the row counts in the first
    // n+1 positions of the result itself.  Arrays shorter than that cannot
    // hold any result of order n, so they fail before anything is written.
    if (std::int64_t{n} > msr_capacity) return false;
    const bool fits = csr_to_msr(n, a, msr_val, msr_index, msr_val, msr_index, msr_capacity);
    const OneBased<std::int32_t> index(msr_index);
    for (std::int32_t i = 1; i <= n + 1; ++i) index[i] -= n + 1;
    return fits;
}

}  // namespace vatel::kit

// Exported entries: 1-based arrays by pointer, flags tested as documented.

extern "C" {

VATEL_EXPORT void amux_(const std::int32_t* n_rows, const double* x_vec, double* y_vec,
                        const double* a_val, const std::int32_t* a_col,
                        const std::int32_t* a_ptr) {
    vatel::kit::multiply_vector(*n_rows, {a_val, a_col, a_ptr}, x_vec, y_vec);
}

VATEL_EXPORT void atmux_(const std::int32_t* n_rows, const double* x_vec, double* y_vec,
                         const double* a_val, const std::int32_t* a_col,
                         const std::int32_t* a_ptr) {
    vatel::kit::multiply_transposed_vector(*n_rows, {a_val, a_col, a_ptr}, x_vec, y_vec);
}

VATEL_EXPORT void amudia_(const std::int32_t* n_rows, const std::int32_t* structure_job,
                          double* a_val, const std::int32_t* a_col,
                          const std::int32_t* a_ptr, const double* diag_vec, double* c_val,
                          std::int32_t* c_col, std::int32_t* c_ptr) {
    vatel::kit::scale_columns(*n_rows, {a_val, a_col, a_ptr}, diag_vec, c_val, c_col, c_ptr,
                              *structure_job != 0);
}

VATEL_EXPORT void amub_(const std::int32_t* n_rows, const std::int32_t* n_cols,
                        const std::int32_t* value_job, const double* a_val,
                        const std::int32_t* a_col, const std::int32_t* a_ptr,
                        const double* b_val, const std::int32_t* b_col,
                        const std::int32_t* b_ptr, double* c_val, std::int32_t* c_col,
                        std::int32_t* c_ptr, const std::int32_t* capacity,
                        std::int32_t* marker, std::int32_t* info_flag) {
    *info_flag = vatel::kit::multiply_matrices(*n_rows, *n_cols, *value_job != 0,
                                               {a_val, a_col, a_ptr}, {b_val, b_col, b_ptr},
                                               {c_val, c_col, c_ptr, *capacity}, marker);
}

VATEL_EXPORT void aplb_(const std::int32_t* n_rows, const std::int32_t* n_cols,
                        const std::int32_t* value_job, const double* a_val,
                        const std::int32_t* a_col, const std::int32_t* a_ptr,
                        const double* b_val, const std::int32_t* b_col,
                        const std::int32_t* b_ptr, double* c_val, std::int32_t* c_col,
                        std::int32_t* c_ptr, const std::int32_t* capacity,
                        std::int32_t* marker, std::int32_t* info_flag) {
    *info_flag = vatel::kit::add_matrices(*n_rows, *n_cols, *value_job != 0,
                                          {a_val, a_col, a_ptr}, {b_val, b_col, b_ptr},
                                          {c_val, c_col, c_ptr, *capacity}, marker);
}

// The status is written only on failure: a value passed in is kept otherwise.
VATEL_EXPORT void csrmsr_(const std::int32_t* n_rows, double* a_val, std::int32_t* a_col,
                          const std::int32_t* a_ptr,
                          double* msr_val, std::int32_t* msr_index, double* diag_work,
                          std::int32_t* row_work, const std::int32_t* msr_capacity,
                          std::int32_t* info_flag) {
    if (!vatel::kit::csr_to_msr(*n_rows, {a_val, a_col, a_ptr}, msr_val, msr_index, diag_work,
                                row_work, *msr_capacity)) {
        *info_flag = -1;
    }
}

// Argument 7 is accepted and never read.
VATEL_EXPORT void extract_(const double* a_val, const std::int32_t* a_col,
                           const std::int32_t* a_ptr, double* msr_val, std::int32_t* msr_index,
                           const std::int32_t* n_rows, const std::int32_t* /*unused_7*/,
                           const std::int32_t* msr_capacity, std::int32_t* info_flag) {
    if (!vatel::kit::split_diagonal(*n_rows, {a_val, a_col, a_ptr}, msr_val, msr_index,
                                    *msr_capacity)) {
        *info_flag = -1;
    }
}

}  // extern "C"
