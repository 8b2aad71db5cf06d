// Sorting, permutation, element access and filtering (storage notes in
// sorting.h and products.h).
#include "sparse_kit/sorting.h"

#include "boundary/vatel.h"

namespace vatel::kit {

namespace {

// Follows the cycle of the permutation that passes through `start`: each
// element is lifted and stored at its destination, and every position
// visited gets its `dest` entry negated.  The cycle is closed when the walk
// meets a negative entry, which is the one negated at `start`.
template <class T>
void follow_cycle(std::int32_t start, OneBased<T> vec, OneBased<std::int32_t> dest) {
    T lifted = vec[start];
    std::int32_t i = dest[start];
    dest[start] = -dest[start];
    for (;;) {
        const T displaced = vec[i];
        vec[i] = lifted;
        lifted = displaced;
        const std::int32_t next = dest[i];
        if (next < 0) return;
        dest[i] = -next;
        i = next;
    }
}

template <class T>
void permute_cycles(std::int32_t n, T* vec, std::int32_t* dest) {
    const OneBased<T> v(vec);
    const OneBased<std::int32_t> d(dest);
    for (std::int32_t start = 1; start <= n; ++start) {
        if (d[start] > 0) follow_cycle(start, v, d);
    }
    for (std::int32_t j = 1; j <= n; ++j) d[j] = -d[j];
}

// Work layout of the row sort, for a matrix of nz entries:
//   work(1..nz)       the row of entry k, then the position it moves to;
//   work(nz+1..2*nz)  the entries listed by rank: column by column, and
//                     within a column in storage order;
// while the row pointers `ptr` hold first the next rank of every column and
// then the next free position of every row.

// work(k) = the row of entry k.
void record_rows(std::int32_t n_rows, OneBased<const std::int32_t> ptr,
                 OneBased<std::int32_t> row_of) {
    for (std::int32_t i = 1; i <= n_rows; ++i) {
        for (std::int32_t k = ptr[i]; k < ptr[i + 1]; ++k) row_of[k] = i;
    }
}

// next_rank(j) = the first rank of column j, counting ranks over the whole
// matrix in column order.
void column_starts(std::int32_t n_rows, std::int32_t nz, OneBased<const std::int32_t> col,
                   OneBased<std::int32_t> next_rank) {
    for (std::int32_t j = 1; j <= n_rows + 1; ++j) next_rank[j] = 0;
    for (std::int32_t k = 1; k <= nz; ++k) ++next_rank[col[k] + 1];
    next_rank[1] = 1;
    for (std::int32_t j = 1; j <= n_rows; ++j) next_rank[j + 1] += next_rank[j];
}

// Gives every entry, in storage order, the next rank of its column.
void rank_entries(std::int32_t nz, OneBased<const std::int32_t> col,
                  OneBased<std::int32_t> next_rank, OneBased<std::int32_t> by_rank) {
    for (std::int32_t k = 1; k <= nz; ++k) {
        const std::int32_t j = col[k];
        by_rank[next_rank[j]] = k;
        ++next_rank[j];
    }
}

// Rebuilds the row pointers from the (non-decreasing) row of every entry.
void pointers_from_rows(std::int32_t n_rows, std::int32_t nz, OneBased<const std::int32_t> row_of,
                        OneBased<std::int32_t> ptr) {
    std::int32_t k = 1;
    ptr[1] = 1;
    for (std::int32_t i = 1; i <= n_rows; ++i) {
        while (k <= nz && row_of[k] == i) ++k;
        ptr[i + 1] = k;
    }
}

// Walks the entries by rank; each takes the next free position of its row.
// The row of entry k is read just before its new position replaces it.
void place_by_rank(std::int32_t nz, OneBased<const std::int32_t> by_rank,
                   OneBased<std::int32_t> row_then_position, OneBased<std::int32_t> next_free) {
    for (std::int32_t r = 1; r <= nz; ++r) {
        const std::int32_t k = by_rank[r];
        const std::int32_t i = row_then_position[k];
        row_then_position[k] = next_free[i];
        ++next_free[i];
    }
}

// Once every row's free position has run to the start of the next row,
// shifting them by one row gives back the row pointers.
void restore_pointers(std::int32_t n_rows, OneBased<std::int32_t> ptr) {
    for (std::int32_t i = n_rows; i >= 1; --i) ptr[i + 1] = ptr[i];
    ptr[1] = 1;
}

bool passes(FilterMode mode, double v, double t) {
    switch (mode) {
        case FilterMode::GreaterOrEqual: return v >= t;
        case FilterMode::Equal: return v == t;
        case FilterMode::NotEqual: return v != t;
        case FilterMode::Greater: break;
    }
    return v > t;
}

}  // namespace

void permute_in_place(std::int32_t n, std::int32_t* vec, std::int32_t* dest) {
    permute_cycles(n, vec, dest);
}

void permute_in_place(std::int32_t n, double* vec, std::int32_t* dest) {
    permute_cycles(n, vec, dest);
}

void sort_rows(std::int32_t n_rows, double* val, std::int32_t* col, std::int32_t* ptr,
               std::int32_t* sort_work, bool move_values) {
    const OneBased<std::int32_t> p(ptr);
    const OneBased<const std::int32_t> c(col);
    const std::int32_t nz = p[n_rows + 1] - 1;
    const OneBased<std::int32_t> row_then_position(sort_work);
    const OneBased<std::int32_t> by_rank(row_then_position.at(nz + 1));

    record_rows(n_rows, OneBased<const std::int32_t>(ptr), row_then_position);
    column_starts(n_rows, nz, c, p);
    rank_entries(nz, c, p, by_rank);
    pointers_from_rows(n_rows, nz, OneBased<const std::int32_t>(sort_work), p);
    place_by_rank(nz, OneBased<const std::int32_t>(by_rank.data()), row_then_position, p);
    restore_pointers(n_rows, p);

    permute_in_place(nz, col, sort_work);
    if (move_values) permute_in_place(nz, val, sort_work);
}

void permute_rows(std::int32_t n_rows, const CsrView& a, double* c_val, std::int32_t* c_col,
                  std::int32_t* c_ptr, const std::int32_t* row_dest, bool copy_values) {
    const OneBased<std::int32_t> cp(c_ptr);
    const OneBased<std::int32_t> cc(c_col);
    const OneBased<double> cv(c_val);
    const OneBased<const std::int32_t> dest(row_dest);
    for (std::int32_t j = 1; j <= n_rows; ++j) cp[dest[j] + 1] = a.ptr[j + 1] - a.ptr[j];
    cp[1] = 1;
    for (std::int32_t j = 1; j <= n_rows; ++j) cp[j + 1] += cp[j];
    for (std::int32_t i = 1; i <= n_rows; ++i) {
        std::int32_t q = cp[dest[i]];
        for (std::int32_t k = a.ptr[i]; k < a.ptr[i + 1]; ++k, ++q) {
            cc[q] = a.col[k];
            if (copy_values) cv[q] = a.val[k];
        }
    }
}

std::int32_t find_element(std::int32_t row_i, std::int32_t col_j, const CsrView& a,
                          bool row_sorted) {
    std::int32_t lo = a.ptr[row_i];
    std::int32_t hi = a.ptr[row_i + 1] - 1;
    if (!row_sorted) {
        for (std::int32_t k = lo; k <= hi; ++k) {
            if (a.col[k] == col_j) return k;
        }
        return 0;
    }
    while (lo <= hi) {
        const std::int32_t mid = lo + (hi - lo) / 2;
        if (a.col[mid] == col_j) return mid;
        if (a.col[mid] > col_j) {
            hi = mid - 1;
        } else {
            lo = mid + 1;
        }
    }
    return 0;
}

FilterMode filter_mode(std::int32_t code) {
    switch (code) {
        case 2: return FilterMode::GreaterOrEqual;
        case 3: return FilterMode::Equal;
        case 4: return FilterMode::NotEqual;
        default: return FilterMode::Greater;
    }
}

std::int32_t filter_entries(std::int32_t n_rows, FilterMode mode, double threshold,
                            const CsrView& a, const CsrResult& c) {
    std::int32_t p = 1;
    for (std::int32_t i = 1; i <= n_rows; ++i) {
        c.ptr[i] = p;
        for (std::int32_t k = a.ptr[i]; k < a.ptr[i + 1]; ++k) {
            const double v = a.val[k];
            if (!passes(mode, v, threshold)) continue;
            if (p > c.capacity) return i;
            c.val[p] = v;
            c.col[p] = a.col[k];
            ++p;
        }
    }
    c.ptr[n_rows + 1] = p;
    return 0;
}

}  // namespace vatel::kit

// Exported entries: 1-based arrays by pointer, flags tested as documented.

extern "C" {

VATEL_EXPORT void csort_(const std::int32_t* n_rows, double* a_val, std::int32_t* a_col,
                         std::int32_t* a_ptr, std::int32_t* sort_work,
                         const std::int32_t* value_job) {
    vatel::kit::sort_rows(*n_rows, a_val, a_col, a_ptr, sort_work, *value_job != 0);
}

VATEL_EXPORT void ivperm_(const std::int32_t* n, std::int32_t* int_vec, std::int32_t* dest) {
    vatel::kit::permute_in_place(*n, int_vec, dest);
}

VATEL_EXPORT void dvperm_(const std::int32_t* n, double* real_vec, std::int32_t* dest) {
    vatel::kit::permute_in_place(*n, real_vec, dest);
}

VATEL_EXPORT void rperm_(const std::int32_t* n_rows, const double* a_val,
                         const std::int32_t* a_col, const std::int32_t* a_ptr, double* c_val,
                         std::int32_t* c_col, std::int32_t* c_ptr, const std::int32_t* row_dest,
                         const std::int32_t* value_job) {
    vatel::kit::permute_rows(*n_rows, {a_val, a_col, a_ptr}, c_val, c_col, c_ptr, row_dest,
                             *value_job == 1);
}

VATEL_EXPORT double getelm_(const std::int32_t* row_i, const std::int32_t* col_j,
                            const double* a_val, const std::int32_t* a_col,
                            const std::int32_t* a_ptr, std::int32_t* position,
                            const std::int32_t* sorted_flag) {
    const vatel::kit::CsrView a(a_val, a_col, a_ptr);
    *position = vatel::kit::find_element(*row_i, *col_j, a, *sorted_flag != 0);
    return *position != 0 ? a.val[*position] : 0.0;
}

// The status is written only on failure: a value passed in is kept otherwise.
VATEL_EXPORT void filter1_(const std::int32_t* n_rows, const std::int32_t* mode,
                           const double* threshold, const double* a_val,
                           const std::int32_t* a_col, const std::int32_t* a_ptr, double* c_val,
                           std::int32_t* c_col, std::int32_t* c_ptr,
                           const std::int32_t* capacity, std::int32_t* info_flag) {
    const std::int32_t status = vatel::kit::filter_entries(
        *n_rows, vatel::kit::filter_mode(*mode), *threshold, {a_val, a_col, a_ptr},
        {c_val, c_col, c_ptr, *capacity});
    if (status != 0) *info_flag = status;
}

}  // extern "C"
