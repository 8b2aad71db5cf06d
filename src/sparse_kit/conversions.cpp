// Conversions between storage forms (storage notes in conversions.h).
#include "sparse_kit/conversions.h"

#include <utility>

#include "boundary/vatel.h"

namespace vatel::kit {

namespace {

// Counting placement of keyed entries into the consecutive buckets 1..n
// described by a pointer array `ptr` of n+1 entries: count() every key,
// open() to turn the counts into bucket starts, place() every entry in turn
// (each call hands out the next free position of its bucket), and, once all
// counted entries are placed, close() to shift the advanced starts back so
// that ptr(k) is again the first position of bucket k.
class Buckets {
public:
    Buckets(std::int32_t n, std::int32_t* ptr) : n_(n), ptr_(ptr) {
        for (std::int32_t k = 1; k <= n_ + 1; ++k) ptr_[k] = 0;
    }

    void count(std::int32_t key) { ++ptr_[key + 1]; }

    void open(std::int32_t first) {
        ptr_[1] = first;
        for (std::int32_t k = 1; k <= n_; ++k) ptr_[k + 1] += ptr_[k];
    }

    std::int32_t place(std::int32_t key) { return ptr_[key]++; }

    // Writes the final pointers into `out` (n+1 entries, which may be the
    // bucket array itself): bucket k ends where bucket k+1 now starts.
    void close_into(OneBased<std::int32_t> out, std::int32_t first) const {
        for (std::int32_t k = n_; k >= 1; --k) out[k + 1] = ptr_[k];
        out[1] = first;
    }
    void close(std::int32_t first) const { close_into(ptr_, first); }

private:
    std::int32_t n_;
    OneBased<std::int32_t> ptr_;
};

// A column-major dense matrix: element (i, j) at (j-1)*lead_dim + i.
template <class T>
class ColumnMajor {
public:
    ColumnMajor(T* first, std::int32_t lead_dim) : a_(first), lead_(lead_dim) {}
    T& operator()(std::int32_t i, std::int32_t j) const { return a_[(j - 1) * lead_ + i]; }

private:
    OneBased<T> a_;
    std::int64_t lead_;
};

// Value and column arrays of a result whose values are touched only when
// they move.
struct Entries {
    OneBased<double> val;
    OneBased<std::int32_t> col;
    bool values;

    void exchange(std::int32_t p, std::int32_t q) const {
        std::swap(col[p], col[q]);
        if (values) std::swap(val[p], val[q]);
    }
};

// ---------------------------------------------------------------------------
// Coordinate form in place

// A row entry of row_or_ptr whose position already holds its final entry
// (or, for the start of the open cycle, whose entry has been lifted).
constexpr std::int32_t kDone = -1;
bool is_done(std::int32_t row) { return row < 0; }

// Moves every entry of the coordinate arrays to the next free position of
// its row, as handed out by `rows`, following the cycles of that
// permutation: an entry is lifted from the cycle's start, stored at its
// place, and the entry it displaces is carried on to its own place, until
// the cycle comes back to its start.
void walk_cycles(std::int32_t entry_count, bool move_values, OneBased<double> val,
                 OneBased<std::int32_t> col, OneBased<std::int32_t> row, Buckets& rows) {
    std::int32_t moved = 0;
    for (std::int32_t start = 1; start <= entry_count; ++start) {
        if (is_done(row[start])) continue;
        double value = move_values ? val[start] : 0.0;
        std::int32_t i = row[start];
        std::int32_t j = col[start];
        row[start] = kDone;
        for (;;) {
            const std::int32_t q = rows.place(i);
            const double next_value = move_values ? val[q] : 0.0;
            const std::int32_t next_row = row[q];
            const std::int32_t next_col = col[q];
            if (move_values) val[q] = value;
            col[q] = j;
            ++moved;
            if (is_done(next_row)) break;  // q was the start: the cycle has closed
            value = next_value;
            i = next_row;
            j = next_col;
            row[q] = kDone;
            if (moved >= entry_count) return;
        }
    }
}

// ---------------------------------------------------------------------------
// Half-stored symmetric forms

// Copies, line by line (rows, or columns of a matrix held by columns), the
// entries whose index passes keep(index, line), in storage order.  With
// diagonal_last, the last copy of a line's diagonal changes places with the
// line's last kept entry.  Returns 0 or the line at which the capacity ran
// out.
template <class Keep>
std::int32_t copy_triangle(std::int32_t n, const CsrView& a, const CsrResult& c, Keep keep,
                           bool diagonal_last) {
    const Entries out{c.val, c.col, true};
    std::int32_t p = 0;
    for (std::int32_t line = 1; line <= n; ++line) {
        const std::int32_t line_start = p;
        std::int32_t diagonal = 0;
        for (std::int32_t k = a.ptr[line]; k < a.ptr[line + 1]; ++k) {
            const std::int32_t index = a.col[k];
            if (!keep(index, line)) continue;
            ++p;
            if (p > c.capacity) return line;
            c.val[p] = a.val[k];
            c.col[p] = index;
            if (index == line) diagonal = p;
        }
        if (diagonal_last && diagonal != 0 && diagonal != p) out.exchange(diagonal, p);
        c.ptr[line] = line_start + 1;
    }
    c.ptr[n + 1] = p + 1;
    return 0;
}

// The full matrix from one triangle, in stages.  Throughout, row i of C
// starts at c_ptr(i); while the mirrors are added count_work(i) is the next
// free position of row i.

// Sizes every row of C: its own entries, then room for the mirrors it will
// receive.  Leaves count_work(i) = start of row i (i = 1..n+1) and
// split_pos(i) = last position of row i's own entries.  Returns the total.
std::int32_t size_full_rows(std::int32_t n, const CsrView& a, OneBased<std::int32_t> split_pos,
                            OneBased<std::int32_t> count_work) {
    for (std::int32_t i = 1; i <= n; ++i) split_pos[i] = 0;
    for (std::int32_t i = 1; i <= n + 1; ++i) count_work[i] = 0;
    for (std::int32_t i = 1; i <= n; ++i) {
        for (std::int32_t k = a.ptr[i]; k < a.ptr[i + 1]; ++k) {
            if (a.col[k] != i) ++count_work[a.col[k] + 1];
        }
    }
    count_work[1] = 1;
    for (std::int32_t i = 1; i <= n; ++i) {
        const std::int32_t own = a.ptr[i + 1] - a.ptr[i];
        count_work[i + 1] = count_work[i + 1] + count_work[i] + own;
        split_pos[i] = count_work[i] + own - 1;
    }
    return count_work[n + 1] - 1;
}

// Copies each row's own entries to the front of its row of C, from the last
// row to the first.  The start of row i+1 is taken before count_work(i+1)
// is advanced to that row's next free position.
void place_own_entries(std::int32_t n, const CsrView& a, const Entries& c,
                       OneBased<std::int32_t> c_ptr, OneBased<std::int32_t> split_pos,
                       OneBased<std::int32_t> count_work) {
    std::int32_t next_row_start = count_work[n + 1];
    for (std::int32_t i = n; i >= 1; --i) {
        c_ptr[i + 1] = next_row_start;
        next_row_start = count_work[i];
        std::int32_t q = split_pos[i];
        for (std::int32_t k = a.ptr[i + 1] - 1; k >= a.ptr[i]; --k, --q) {
            c.col[q] = a.col[k];
            if (c.values) c.val[q] = a.val[k];
        }
        count_work[i] = split_pos[i] + 1;
    }
    c_ptr[1] = 1;
}

// Appends the mirror (j, i) of every own off-diagonal entry (i, j) to row j.
void add_mirrors(std::int32_t n, const Entries& c, OneBased<std::int32_t> c_ptr,
                 OneBased<std::int32_t> split_pos, OneBased<std::int32_t> count_work) {
    for (std::int32_t i = 1; i <= n; ++i) {
        for (std::int32_t k = c_ptr[i]; k <= split_pos[i]; ++k) {
            const std::int32_t j = c.col[k];
            if (j == i) continue;
            const std::int32_t q = count_work[j]++;
            if (c.values) c.val[q] = c.val[k];
            c.col[q] = i;
        }
    }
}

// Merges the repeated columns of every row into their first occurrence and
// closes the gaps.  first_at(j) is the position of column j in the row being
// merged, 0 while it has none; a first occurrence of value 0.0 is dropped
// when values move.
void merge_repeated_columns(std::int32_t n, const Entries& c, OneBased<std::int32_t> c_ptr,
                            OneBased<std::int32_t> first_at, OneBased<std::int32_t> old_ptr) {
    for (std::int32_t j = 1; j <= n; ++j) first_at[j] = 0;
    for (std::int32_t i = 1; i <= n + 1; ++i) old_ptr[i] = c_ptr[i];
    std::int32_t p = 1;
    for (std::int32_t i = 1; i <= n; ++i) {
        c_ptr[i] = p;
        for (std::int32_t q = old_ptr[i]; q < old_ptr[i + 1]; ++q) {
            const std::int32_t j = c.col[q];
            if (first_at[j] == 0) {
                if (c.values && c.val[q] == 0.0) continue;
                first_at[j] = p;
                c.col[p] = j;
                if (c.values) c.val[p] = c.val[q];
                ++p;
            } else if (c.values) {
                c.val[first_at[j]] = c.val[q] + c.val[first_at[j]];
            }
        }
        for (std::int32_t k = c_ptr[i]; k < p; ++k) first_at[c.col[k]] = 0;
    }
    c_ptr[n + 1] = p;
}

// Partitions row i into the columns below i, then those at or above i, by
// exchanges from both ends.  Returns the position of the first entry with
// column >= i, or the end of the row when there is none.
std::int32_t split_row(std::int32_t i, const Entries& c, std::int32_t first, std::int32_t end) {
    std::int32_t lo = first;
    std::int32_t hi = end - 1;
    if (hi < lo) return first;
    while (hi > lo) {
        if (c.col[hi] < i && c.col[lo] >= i) c.exchange(lo, hi);
        if (c.col[hi] >= i) --hi;
        if (c.col[lo] < i) ++lo;
    }
    return c.col[hi] >= i ? hi : hi + 1;
}

// Sorts positions first..last by increasing column, exchanging neighbours:
// pass t runs from the last position down to first+t.
void sort_by_neighbour_exchange(const Entries& c, std::int32_t first, std::int32_t last) {
    for (std::int32_t t = 1; first + t <= last; ++t) {
        for (std::int32_t q = last; q >= first + t; --q) {
            if (c.col[q - 1] > c.col[q]) c.exchange(q - 1, q);
        }
    }
}

}  // namespace

CooParts coo_parts(std::int32_t code) {
    if (code == 1) return CooParts::Rows;
    if (code == 2) return CooParts::RowsAndColumns;
    return CooParts::All;
}

bool csr_to_coo(std::int32_t n_rows, CooParts parts, std::int32_t capacity, const CsrView& a,
                std::int32_t& entry_count, double* coo_val, std::int32_t* coo_row,
                std::int32_t* coo_col) {
    entry_count = a.ptr[n_rows + 1] - 1;
    if (entry_count > capacity) return false;
    const OneBased<double> val(coo_val);
    const OneBased<std::int32_t> row(coo_row);
    const OneBased<std::int32_t> col(coo_col);
    if (parts == CooParts::All) {
        for (std::int32_t k = 1; k <= entry_count; ++k) val[k] = a.val[k];
    }
    if (parts != CooParts::Rows) {
        for (std::int32_t k = 1; k <= entry_count; ++k) col[k] = a.col[k];
    }
    for (std::int32_t i = n_rows; i >= 1; --i) {
        for (std::int32_t k = a.ptr[i + 1] - 1; k >= a.ptr[i]; --k) row[k] = i;
    }
    return true;
}

void coo_to_csr(std::int32_t n_rows, std::int32_t entry_count, const CooView& a,
                double* c_val, std::int32_t* c_col, std::int32_t* c_ptr) {
    const OneBased<double> val(c_val);
    const OneBased<std::int32_t> col(c_col);
    Buckets rows(n_rows, c_ptr);
    for (std::int32_t k = 1; k <= entry_count; ++k) rows.count(a.row[k]);
    rows.open(1);
    for (std::int32_t k = 1; k <= entry_count; ++k) {
        const std::int32_t q = rows.place(a.row[k]);
        val[q] = a.val[k];
        col[q] = a.col[k];
    }
    rows.close(1);
}

void coo_to_csr_in_place(std::int32_t n_rows, std::int32_t entry_count, bool move_values,
                         double* val, std::int32_t* col, std::int32_t* row_or_ptr,
                         std::int32_t* pos_work) {
    const OneBased<std::int32_t> row(row_or_ptr);
    Buckets rows(n_rows, pos_work);
    for (std::int32_t k = 1; k <= entry_count; ++k) rows.count(row[k]);
    rows.open(1);
    // With no entries there is no cycle to walk: only the pointers are built.
    walk_cycles(entry_count, move_values, OneBased<double>(val), OneBased<std::int32_t>(col), row,
                rows);
    rows.close_into(row, 1);
}

void transpose(std::int32_t n_rows, std::int32_t n_cols, bool move_values,
               std::int32_t start_pos, const CsrView& a, double* c_val, std::int32_t* c_col,
               std::int32_t* c_ptr) {
    const OneBased<double> val(c_val);
    const OneBased<std::int32_t> col(c_col);
    Buckets columns(n_cols, c_ptr);
    for (std::int32_t k = 1; k < a.ptr[n_rows + 1]; ++k) columns.count(a.col[k]);
    columns.open(start_pos);
    for (std::int32_t i = 1; i <= n_rows; ++i) {
        for (std::int32_t k = a.ptr[i]; k < a.ptr[i + 1]; ++k) {
            const std::int32_t q = columns.place(a.col[k]);
            if (move_values) val[q] = a.val[k];
            col[q] = i;
        }
    }
    columns.close(start_pos);
}

std::int32_t csr_to_dense(std::int32_t n_rows, std::int32_t n_cols, const CsrView& a,
                          double* dense, std::int32_t lead_dim) {
    const ColumnMajor<double> d(dense, lead_dim);
    for (std::int32_t j = 1; j <= n_cols; ++j) {
        for (std::int32_t i = 1; i <= n_rows; ++i) d(i, j) = 0.0;
    }
    for (std::int32_t i = 1; i <= n_rows; ++i) {
        for (std::int32_t k = a.ptr[i]; k < a.ptr[i + 1]; ++k) {
            if (a.col[k] > n_cols) return i;
            d(i, a.col[k]) = a.val[k];
        }
    }
    return 0;
}

std::int32_t dense_to_csr(std::int32_t n_rows, std::int32_t n_cols, const double* dense,
                          std::int32_t lead_dim, const CsrResult& c) {
    const ColumnMajor<const double> d(dense, lead_dim);
    c.ptr[1] = 1;
    std::int32_t p = 1;
    for (std::int32_t i = 1; i <= n_rows; ++i) {
        for (std::int32_t j = 1; j <= n_cols; ++j) {
            const double v = d(i, j);
            if (v == 0.0) continue;  // ordered comparison: -0.0 is zero, NaN is not
            if (p > c.capacity) return i;
            c.col[p] = j;
            c.val[p] = v;
            ++p;
        }
        c.ptr[i + 1] = p;
    }
    return 0;
}

std::int32_t csr_to_ssr(std::int32_t n_rows, const CsrView& a, const CsrResult& c) {
    const auto on_or_below_diagonal = [](std::int32_t col, std::int32_t row) { return col <= row; };
    return copy_triangle(n_rows, a, c, on_or_below_diagonal, true);
}

std::int32_t csc_to_ssc(std::int32_t n, const CsrView& a, const CsrResult& c) {
    const auto on_or_below_diagonal = [](std::int32_t row, std::int32_t col) { return row >= col; };
    return copy_triangle(n, a, c, on_or_below_diagonal, false);
}

std::int32_t ssr_to_csr(std::int32_t mode, bool move_values, std::int32_t n_rows,
                        const CsrView& a, const CsrResult& c, std::int32_t* split_pos,
                        std::int32_t* count_work) {
    const std::int32_t n = n_rows;
    const OneBased<std::int32_t> split(split_pos);
    const OneBased<std::int32_t> work(count_work);
    const std::int32_t needed = size_full_rows(n, a, split, work);
    if (needed > c.capacity) return needed;

    const Entries entries{c.val, c.col, move_values};
    place_own_entries(n, a, entries, c.ptr, split, work);
    add_mirrors(n, entries, c.ptr, split, work);
    if (mode < 1) return 0;

    merge_repeated_columns(n, entries, c.ptr, split, work);
    if (mode < 2) return 0;

    for (std::int32_t i = 1; i <= n; ++i) split[i] = split_row(i, entries, c.ptr[i], c.ptr[i + 1]);
    if (mode < 3) return 0;

    for (std::int32_t i = 1; i <= n; ++i) {
        sort_by_neighbour_exchange(entries, c.ptr[i], split[i] - 1);
        sort_by_neighbour_exchange(entries, split[i], c.ptr[i + 1] - 1);
    }
    return 0;
}

}  // namespace vatel::kit

extern "C" {

VATEL_EXPORT void csrcoo_(const std::int32_t* n_rows, const std::int32_t* mode,
                          const std::int32_t* capacity, double* a_val, std::int32_t* a_col,
                          const std::int32_t* a_ptr, std::int32_t* entry_count, double* coo_val,
                          std::int32_t* coo_row, std::int32_t* coo_col,
                          std::int32_t* info_flag) {
    const bool fits = vatel::kit::csr_to_coo(*n_rows, vatel::kit::coo_parts(*mode), *capacity,
                                             {a_val, a_col, a_ptr}, *entry_count, coo_val,
                                             coo_row, coo_col);
    *info_flag = fits ? 0 : 1;
}

VATEL_EXPORT void coocsr_(const std::int32_t* n_rows, const std::int32_t* entry_count,
                          const double* coo_val, const std::int32_t* coo_row,
                          const std::int32_t* coo_col, double* c_val, std::int32_t* c_col,
                          std::int32_t* c_ptr) {
    vatel::kit::coo_to_csr(*n_rows, *entry_count, {coo_val, coo_row, coo_col}, c_val, c_col,
                           c_ptr);
}

VATEL_EXPORT void coicsr_(const std::int32_t* n_rows, const std::int32_t* entry_count,
                          const std::int32_t* value_job, double* a_val, std::int32_t* a_col,
                          std::int32_t* row_or_ptr, std::int32_t* pos_work) {
    vatel::kit::coo_to_csr_in_place(*n_rows, *entry_count, *value_job == 1, a_val, a_col,
                                    row_or_ptr, pos_work);
}

VATEL_EXPORT void csrcsc2_(const std::int32_t* n_rows, const std::int32_t* n_cols,
                           const std::int32_t* value_job, const std::int32_t* start_pos,
                           const double* a_val, const std::int32_t* a_col,
                           const std::int32_t* a_ptr, double* c_val, std::int32_t* c_col,
                           std::int32_t* c_ptr) {
    vatel::kit::transpose(*n_rows, *n_cols, *value_job == 1, *start_pos, {a_val, a_col, a_ptr},
                          c_val, c_col, c_ptr);
}

VATEL_EXPORT void csrdns_(const std::int32_t* n_rows, const std::int32_t* n_cols,
                          const double* a_val, const std::int32_t* a_col,
                          const std::int32_t* a_ptr, double* dense, const std::int32_t* lead_dim,
                          std::int32_t* info_flag) {
    *info_flag =
        vatel::kit::csr_to_dense(*n_rows, *n_cols, {a_val, a_col, a_ptr}, dense, *lead_dim);
}

VATEL_EXPORT void dnscsr_(const std::int32_t* n_rows, const std::int32_t* n_cols,
                          const std::int32_t* capacity, const double* dense,
                          const std::int32_t* lead_dim, double* c_val, std::int32_t* c_col,
                          std::int32_t* c_ptr, std::int32_t* info_flag) {
    *info_flag = vatel::kit::dense_to_csr(*n_rows, *n_cols, dense, *lead_dim,
                                          {c_val, c_col, c_ptr, *capacity});
}

VATEL_EXPORT void csrssr_(const std::int32_t* n_rows, const double* a_val,
                          const std::int32_t* a_col, const std::int32_t* a_ptr,
                          const std::int32_t* capacity, double* c_val, std::int32_t* c_col,
                          std::int32_t* c_ptr, std::int32_t* info_flag) {
    *info_flag = vatel::kit::csr_to_ssr(*n_rows, {a_val, a_col, a_ptr},
                                        {c_val, c_col, c_ptr, *capacity});
}

VATEL_EXPORT void cscssc_(const std::int32_t* n_cols, const double* a_val,
                          const std::int32_t* a_col, const std::int32_t* a_ptr,
                          const std::int32_t* capacity, double* c_val, std::int32_t* c_col,
                          std::int32_t* c_ptr, std::int32_t* info_flag) {
    *info_flag = vatel::kit::csc_to_ssc(*n_cols, {a_val, a_col, a_ptr},
                                        {c_val, c_col, c_ptr, *capacity});
}

VATEL_EXPORT void ssrcsr_(const std::int32_t* mode, const std::int32_t* value_job,
                          const std::int32_t* n_rows, const double* a_val,
                          const std::int32_t* a_col, const std::int32_t* a_ptr,
                          const std::int32_t* capacity, double* c_val, std::int32_t* c_col,
                          std::int32_t* c_ptr, std::int32_t* split_pos,
                          std::int32_t* count_work, std::int32_t* info_flag) {
    *info_flag = vatel::kit::ssr_to_csr(*mode, *value_job != 0, *n_rows, {a_val, a_col, a_ptr},
                                        {c_val, c_col, c_ptr, *capacity}, split_pos, count_work);
}

}  // extern "C"
