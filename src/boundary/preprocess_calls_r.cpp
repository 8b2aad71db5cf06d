// The .Call entries of the preprocessing path (see preprocess_calls_r.h).
//
// Every argument is checked before it is read: types, lengths, row
// pointers and index ranges, so that no input makes an entry read or write
// outside an array.  R's error exit jumps over C++ frames, so the entries
// collect a message while C++ objects that own memory are alive and raise
// it once they are gone.
#define R_NO_REMAP
#include "boundary/preprocess_calls_r.h"

#include <R.h>
#include <Rinternals.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <new>
#include <vector>

#include "platform/threads.h"

namespace {

using vatel::platform::for_blocks;
using vatel::platform::usable_threads;

enum Side : int { kBelow = 0, kKept = 1, kAbove = 2 };

// Rows per chunk of the sums over observations: each chunk is summed in
// row order and the chunks' sums are added in chunk order, whatever the
// thread count.
constexpr std::int64_t kSumChunk = 8192;

// The first failure met while reading the arguments.
class ArgumentCheck {
public:
    bool ok() const { return text_[0] == 0; }
    const char* text() const { return text_; }
    void fail(const char* what, const char* name) {
        if (ok()) std::snprintf(text_, sizeof text_, "%s %s", name, what);
    }

    const int* ints(SEXP v, const char* name, R_xlen_t length) {
        if (!ok()) return nullptr;
        if (TYPEOF(v) != INTSXP || XLENGTH(v) != length) {
            fail("must be an integer vector of the right length", name);
            return nullptr;
        }
        return INTEGER(v);
    }
    const double* reals(SEXP v, const char* name, R_xlen_t length) {
        if (!ok()) return nullptr;
        if (TYPEOF(v) != REALSXP || XLENGTH(v) < length) {
            fail("must be a double vector of the right length", name);
            return nullptr;
        }
        return REAL(v);
    }
    double real(SEXP v, const char* name) {
        const double* x = reals(v, name, 1);
        if (x != nullptr && (XLENGTH(v) != 1 || !std::isfinite(x[0]))) fail("must be one finite double", name);
        return ok() ? x[0] : 0.0;
    }
    int count(SEXP v, const char* name) {
        if (!ok()) return 0;
        if (TYPEOF(v) != INTSXP || XLENGTH(v) != 1 || INTEGER(v)[0] == NA_INTEGER ||
            INTEGER(v)[0] < 0) {
            fail("must be one integer of at least 0", name);
            return 0;
        }
        return INTEGER(v)[0];
    }
    int thread_count(SEXP v) {
        if (!ok()) return 1;
        if (TYPEOF(v) != INTSXP || XLENGTH(v) != 1 || INTEGER(v)[0] == NA_INTEGER ||
            INTEGER(v)[0] < 1) {
            fail("must be one integer of at least 1", "threads");
            return 1;
        }
        return usable_threads(INTEGER(v)[0]);
    }
    // Side codes, one per observation, each 0, 1 or 2.
    const int* sides(SEXP v, R_xlen_t n) {
        const int* code = ints(v, "side", n);
        for (R_xlen_t i = 0; code != nullptr && i < n; ++i) {
            if (code[i] != kBelow && code[i] != kKept && code[i] != kAbove) {
                fail("must hold only the codes 0, 1 and 2", "side");
                return nullptr;
            }
        }
        return code;
    }

private:
    char text_[160] = {0};
};

// A sparse matrix in CSR form as the R layer holds it (1-based pointers and
// indices) of `rows` rows over `cols` columns.
struct Csr {
    int rows = 0, cols = 0;
    const double* val = nullptr;
    const int* index = nullptr;
    const int* ptr = nullptr;
    std::int64_t nnz() const { return static_cast<std::int64_t>(ptr[rows]) - 1; }
};

// Reads a CSR matrix of `rows` rows (its pointer vector has rows + 1
// entries) over `cols` columns: pointers from 1, never decreasing, an index
// and a value for every entry.  The indices are checked to lie in 1..cols
// by the pass that first uses them as positions (the column pass below)
// or, for indices that are only copied, by the entries that later read
// them.
Csr read_csr(SEXP val, SEXP index, SEXP ptr, int rows, int cols, const char* name,
             ArgumentCheck& check) {
    Csr m;
    m.rows = rows;
    m.cols = cols;
    m.ptr = check.ints(ptr, name, static_cast<R_xlen_t>(rows) + 1);
    if (m.ptr == nullptr) return m;
    if (m.ptr[0] != 1) check.fail("must have its first row pointer 1", name);
    for (int r = 0; check.ok() && r < rows; ++r)
        if (m.ptr[r + 1] < m.ptr[r]) check.fail("must have non-decreasing row pointers", name);
    if (!check.ok()) return m;
    const std::int64_t nnz = m.nnz();
    if (TYPEOF(index) != INTSXP || XLENGTH(index) < nnz) {
        check.fail("must have an index for every entry", name);
        return m;
    }
    m.index = INTEGER(index);
    m.val = check.reals(val, name, nnz);
    return m;
}

int length_of_pointers(SEXP ptr) {
    return static_cast<int>(std::min<R_xlen_t>(XLENGTH(ptr), INT32_MAX)) - 1;
}

// ---------------------------------------------------------------------------
// The band

// The k-th smallest of the values in scratch[from, end) (from < k <= end,
// ranks counted from the start of scratch); the values are reordered so
// that those before rank k are not larger and those after not smaller.
double order_statistic(std::vector<double>& scratch, std::int64_t from, std::int64_t k) {
    std::nth_element(scratch.begin() + from, scratch.begin() + (k - 1), scratch.end());
    return scratch[k - 1];
}

// ---------------------------------------------------------------------------
// The reduced problem

// Where the rows of the reduced problem come from.
struct ReducedRows {
    std::vector<int> kept;           // the kept rows, 1-based, increasing
    std::vector<int> new_index;      // reduced row (1-based) of each kept row, else 0
    bool below = false, above = false;
    int below_row = 0, above_row = 0;  // rows of the pseudo-observations (0: absent)
    int count = 0;                     // rows of the reduced problem
};

ReducedRows reduced_rows(const int* side, int n) {
    ReducedRows r;
    r.new_index.assign(static_cast<std::size_t>(n), 0);
    for (int i = 0; i < n; ++i) {
        if (side[i] == kKept) {
            r.kept.push_back(i + 1);
            r.new_index[i] = static_cast<int>(r.kept.size());
        } else if (side[i] == kBelow) {
            r.below = true;
        } else {
            r.above = true;
        }
    }
    r.count = static_cast<int>(r.kept.size());
    if (r.below) r.below_row = ++r.count;
    if (r.above) r.above_row = ++r.count;
    return r;
}

// Columns per thread below which the passes by column ranges stay on fewer
// threads.  Every thread of such a pass reads all rows, so it gains only
// where a row's entries spread over many cache lines: at n = 1e6 on the
// shared machine, the reduced problem of 49 columns took 0.054 s on one
// thread and 0.079 s on four, that of 501 columns 0.070 s on one and
// 0.060 s on two.
constexpr int kColumnsPerPart = 250;

// The column ranges of a pass that adds into, or places entries by,
// columns: each range is one thread's, which reads every row and takes the
// entries of its columns, so that every column receives its entries from
// one thread in increasing row order.
int column_parts(int p, int threads) {
    return std::max(1, std::min(threads, p / kColumnsPerPart));
}

// The pseudo-observations' rows: for each column, the sums of the entries
// of the rows below and of the rows above, each added in increasing row
// order, by column ranges on the threads.  Returns false when a fixed row
// holds a column index outside 1..p.
bool group_sums(const Csr& by_rows, const int* side, int threads, std::vector<double>& below,
                std::vector<double>& above) {
    const int p = by_rows.cols;
    const int parts = column_parts(p, threads);
    below.assign(static_cast<std::size_t>(p), 0.0);
    above.assign(static_cast<std::size_t>(p), 0.0);
    std::vector<char> bad(static_cast<std::size_t>(parts), 0);
    vatel::platform::for_tasks(parts, parts, [&](int part) {
        std::int64_t lo = 0, hi = 0;
        vatel::platform::block_bounds(1, p, part, parts, lo, hi);
        for (int i = 0; i < by_rows.rows; ++i) {
            if (side[i] == kKept) continue;
            double* sums = side[i] == kBelow ? below.data() : above.data();
            for (int q = by_rows.ptr[i] - 1; q < by_rows.ptr[i + 1] - 1; ++q) {
                const int j = by_rows.index[q];
                if (j < 1 || j > p) {
                    bad[part] = 1;
                    return;
                }
                if (j >= lo && j <= hi) sums[j - 1] += by_rows.val[q];
            }
        }
    });
    return std::find(bad.begin(), bad.end(), 1) == bad.end();
}

// The responses of the pseudo-observations: the sums of their members'
// responses in increasing row order.
void group_responses(const double* y, const int* side, int n, double& below, double& above) {
    below = 0.0;
    above = 0.0;
    for (int i = 0; i < n; ++i) {
        if (side[i] == kBelow) below += y[i];
        if (side[i] == kAbove) above += y[i];
    }
}

// Entries of a pseudo-observation's row: its non-zero column sums.
int nonzero_count(const std::vector<double>& sums) {
    return static_cast<int>(std::count_if(sums.begin(), sums.end(), [](double v) { return v != 0.0; }));
}

// The output arrays of the reduced problem, allocated and protected by the
// caller.
struct ReducedOut {
    double* t_val;
    int *t_col, *t_ptr;
    double* x_val;
    int *a_col, *a_ptr, *x_i, *x_p;
    double* y;
};

// The reduced X by rows: the kept rows copied (by blocks of rows on the
// threads), then the pseudo-observations' rows.
void fill_rows(const Csr& by_rows, const ReducedRows& r, const std::vector<double>& below,
               const std::vector<double>& above, int threads, ReducedOut& out) {
    const int k = static_cast<int>(r.kept.size());
    out.t_ptr[0] = 1;
    for (int t = 0; t < k; ++t) {
        const int row = r.kept[t] - 1;
        out.t_ptr[t + 1] = out.t_ptr[t] + (by_rows.ptr[row + 1] - by_rows.ptr[row]);
    }
    for_blocks(1, k, threads, [&](std::int64_t first, std::int64_t last, int) {
        for (std::int64_t t = first - 1; t < last; ++t) {
            const int row = r.kept[t] - 1;
            int at = out.t_ptr[t] - 1;
            for (int q = by_rows.ptr[row] - 1; q < by_rows.ptr[row + 1] - 1; ++q, ++at) {
                out.t_val[at] = by_rows.val[q];
                out.t_col[at] = by_rows.index[q];
            }
        }
    });
    // A pseudo-observation's row holds its non-zero column sums in column
    // order.
    int row = k;
    auto append_group = [&](const std::vector<double>& sums) {
        int at = out.t_ptr[row] - 1;
        for (int j = 0; j < by_rows.cols; ++j) {
            if (sums[j] == 0.0) continue;
            out.t_val[at] = sums[j];
            out.t_col[at] = j + 1;
            ++at;
        }
        out.t_ptr[row + 1] = at + 1;
        ++row;
    };
    if (r.below) append_group(below);
    if (r.above) append_group(above);
}

// Entries of the reduced X by rows in each column; false when a column
// index lies outside 1..p.
bool column_counts(const ReducedOut& out, int rows, int p, std::vector<int>& count) {
    count.assign(static_cast<std::size_t>(p), 0);
    const int nnz = out.t_ptr[rows] - 1;
    for (int q = 0; q < nnz; ++q) {
        const int j = out.t_col[q];
        if (j < 1 || j > p) return false;
        ++count[j - 1];
    }
    return true;
}

// The reduced X by columns from its rows, by one counting transpose: rows
// are read in order, so every column receives its rows in increasing order
// (the kept rows, then the pseudo-observations); by column ranges on the
// threads.  Also the 1-based and 0-based copies of the pattern.
void fill_columns(const std::vector<int>& count, int rows, int threads, ReducedOut& out) {
    const int p = static_cast<int>(count.size());
    out.a_ptr[0] = 1;
    for (int j = 0; j < p; ++j) out.a_ptr[j + 1] = out.a_ptr[j] + count[j];
    const int parts = column_parts(p, threads);
    vatel::platform::for_tasks(parts, parts, [&](int part) {
        std::int64_t lo = 0, hi = 0;
        vatel::platform::block_bounds(1, p, part, parts, lo, hi);
        // Next free place of each column of the range (0-based), kept in
        // the 0-based pointers until the range is done.
        for (std::int64_t j = lo; j <= hi; ++j) out.x_p[j - 1] = out.a_ptr[j - 1] - 1;
        for (int r = 0; r < rows; ++r) {
            for (int q = out.t_ptr[r] - 1; q < out.t_ptr[r + 1] - 1; ++q) {
                const int j = out.t_col[q];
                if (j < lo || j > hi) continue;
                const int at = out.x_p[j - 1]++;
                out.a_col[at] = r + 1;
                out.x_i[at] = r;
                out.x_val[at] = out.t_val[q];
            }
        }
    });
    for (int j = 0; j <= p; ++j) out.x_p[j] = out.a_ptr[j] - 1;
}

// ---------------------------------------------------------------------------
// The check

// Sums of one chunk of observations.
struct ChunkSums {
    double objective = 0.0, gap = 0.0;
    std::int64_t kept = 0, violators = 0;
};

}  // namespace

extern "C" SEXP vatel_pre_band(SEXP residuals, SEXP lo, SEXP hi) {
    ArgumentCheck check;
    if (TYPEOF(residuals) != REALSXP) check.fail("must be a double vector", "residuals");
    const R_xlen_t n = check.ok() ? XLENGTH(residuals) : 0;
    const double* e = check.ok() ? REAL(residuals) : nullptr;
    for (R_xlen_t i = 0; check.ok() && i < n; ++i)
        if (!std::isfinite(e[i])) check.fail("must be finite", "residuals");
    const double lo_rank = check.real(lo, "lo");
    const double hi_rank = check.real(hi, "hi");
    if (!check.ok()) Rf_error("%s", check.text());

    const char* names[] = {"side", "below", "above", ""};
    SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
    SEXP side = PROTECT(Rf_allocVector(INTSXP, n));
    int* code = INTEGER(side);
    std::fill(code, code + n, static_cast<int>(kKept));
    double below = 0, above = 0;
    bool out_of_memory = false;
    try {
        std::vector<double> scratch(e, e + n);
        // Below the lo-th smallest residual (with lo past n, below the
        // largest); above the hi-th smallest (with hi before 1, above the
        // smallest).  The second selection searches only the values the
        // first left at or after rank lo when hi is not before it.
        std::int64_t selected = 0;
        if (lo_rank >= 1 && n > 0) {
            const auto k = static_cast<std::int64_t>(std::min<double>(lo_rank, static_cast<double>(n)));
            const double bound = order_statistic(scratch, 0, k);
            selected = k - 1;
            for (R_xlen_t i = 0; i < n; ++i) {
                if (e[i] < bound) {
                    code[i] = kBelow;
                    ++below;
                }
            }
        }
        if (hi_rank <= static_cast<double>(n) && n > 0) {
            const auto k = static_cast<std::int64_t>(std::max<double>(hi_rank, 1.0));
            const double bound = order_statistic(scratch, k - 1 >= selected ? selected : 0, k);
            for (R_xlen_t i = 0; i < n; ++i) {
                if (e[i] > bound) {
                    code[i] = kAbove;
                    ++above;
                }
            }
        }
    } catch (const std::bad_alloc&) {
        out_of_memory = true;
    }
    if (out_of_memory) Rf_error("not enough memory for the band of the residuals");
    SET_VECTOR_ELT(out, 0, side);
    SET_VECTOR_ELT(out, 1, Rf_ScalarReal(below));
    SET_VECTOR_ELT(out, 2, Rf_ScalarReal(above));
    UNPROTECT(2);
    return out;
}

extern "C" SEXP vatel_pre_reduce(SEXP t_val, SEXP t_col, SEXP t_ptr, SEXP n_cols, SEXP y,
                                 SEXP side, SEXP threads) {
    ArgumentCheck check;
    const int n = length_of_pointers(t_ptr);
    if (n < 0) check.fail("must hold the row pointers of X by rows", "t_ptr");
    const int p = check.count(n_cols, "n_cols");
    const int thread_count = check.thread_count(threads);
    Csr by_rows;
    if (check.ok()) by_rows = read_csr(t_val, t_col, t_ptr, n, p, "X by rows (t_val, t_col, t_ptr)", check);
    const double* response = check.reals(y, "y", n);
    if (check.ok() && XLENGTH(y) != n) check.fail("must have one value per row of X", "y");
    const int* code = check.ok() ? check.sides(side, n) : nullptr;
    if (!check.ok()) Rf_error("%s", check.text());

    // What the reduced problem takes from X, in C++ storage; released
    // before any R error, which would jump over its destructor.
    struct Plan {
        ReducedRows rows;
        std::vector<double> below, above;
        std::vector<int> column_count;
    } plan;
    double below_y = 0.0, above_y = 0.0;
    std::int64_t nnz = 0;
    const char* failure = nullptr;
    try {
        plan.rows = reduced_rows(code, n);
        if (!group_sums(by_rows, code, thread_count, plan.below, plan.above))
            failure = "X by rows (t_val, t_col, t_ptr) has a column index outside 1..n_cols";
        group_responses(response, code, n, below_y, above_y);
        for (int row : plan.rows.kept) nnz += by_rows.ptr[row] - by_rows.ptr[row - 1];
        nnz += (plan.rows.below ? nonzero_count(plan.below) : 0) +
               (plan.rows.above ? nonzero_count(plan.above) : 0);
        if (failure == nullptr && nnz > INT32_MAX - 1)
            failure = "the reduced problem holds too many entries";
    } catch (const std::bad_alloc&) {
        failure = "not enough memory for the reduced problem";
    }
    if (failure != nullptr) {
        plan = Plan();
        Rf_error("%s", failure);
    }
    const ReducedRows& rows = plan.rows;

    const char* names[] = {"t_val", "t_col", "t_ptr", "x_val", "a_col", "a_ptr",
                           "x_i", "x_p", "y", "kept", "groups", ""};
    SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
    const std::int64_t sizes[] = {nnz, nnz, rows.count + 1, nnz, nnz, p + 1, nnz, p + 1, rows.count};
    const SEXPTYPE types[] = {REALSXP, INTSXP, INTSXP, REALSXP, INTSXP, INTSXP, INTSXP, INTSXP, REALSXP};
    for (int k = 0; k < 9; ++k) SET_VECTOR_ELT(out, k, Rf_allocVector(types[k], sizes[k]));
    ReducedOut arrays{REAL(VECTOR_ELT(out, 0)),    INTEGER(VECTOR_ELT(out, 1)),
                      INTEGER(VECTOR_ELT(out, 2)), REAL(VECTOR_ELT(out, 3)),
                      INTEGER(VECTOR_ELT(out, 4)), INTEGER(VECTOR_ELT(out, 5)),
                      INTEGER(VECTOR_ELT(out, 6)), INTEGER(VECTOR_ELT(out, 7)),
                      REAL(VECTOR_ELT(out, 8))};
    fill_rows(by_rows, rows, plan.below, plan.above, thread_count, arrays);
    try {
        if (!column_counts(arrays, rows.count, p, plan.column_count))
            failure = "X by rows (t_val, t_col, t_ptr) has a column index outside 1..n_cols";
    } catch (const std::bad_alloc&) {
        failure = "not enough memory for the reduced problem";
    }
    if (failure != nullptr) {
        plan = Plan();
        UNPROTECT(1);
        Rf_error("%s", failure);
    }
    fill_columns(plan.column_count, rows.count, thread_count, arrays);
    const int k = static_cast<int>(rows.kept.size());
    for (int t = 0; t < k; ++t) arrays.y[t] = response[rows.kept[t] - 1];
    if (rows.below) arrays.y[rows.below_row - 1] = below_y;
    if (rows.above) arrays.y[rows.above_row - 1] = above_y;
    SEXP kept = Rf_allocVector(INTSXP, k);
    SET_VECTOR_ELT(out, 9, kept);
    std::copy(rows.kept.begin(), rows.kept.end(), INTEGER(kept));
    SEXP groups = Rf_allocVector(LGLSXP, 2);
    SET_VECTOR_ELT(out, 10, groups);
    LOGICAL(groups)[0] = rows.below;
    LOGICAL(groups)[1] = rows.above;
    UNPROTECT(1);
    return out;
}

extern "C" SEXP vatel_pre_check(SEXP residuals, SEXP side, SEXP kept_dual, SEXP tau, SEXP threads) {
    ArgumentCheck check;
    if (TYPEOF(residuals) != REALSXP) check.fail("must be a double vector", "residuals");
    const R_xlen_t n = check.ok() ? XLENGTH(residuals) : 0;
    const double* e = check.ok() ? REAL(residuals) : nullptr;
    const int* code = check.sides(side, n);
    const double level = check.real(tau, "tau");
    const int thread_count = check.thread_count(threads);
    std::int64_t kept = 0;
    for (R_xlen_t i = 0; check.ok() && i < n; ++i) kept += code[i] == kKept;
    const double* inner = check.reals(kept_dual, "kept_dual", kept);
    if (!check.ok()) Rf_error("%s", check.text());

    const std::int64_t chunks = (n + kSumChunk - 1) / kSumChunk;
    std::vector<ChunkSums> sums;
    bool out_of_memory = false;
    try {
        sums.resize(static_cast<std::size_t>(chunks));
    } catch (const std::bad_alloc&) {
        out_of_memory = true;
    }
    if (out_of_memory) Rf_error("not enough memory for the check of the reduced fit");

    const char* names[] = {"dual", "violators", "side", "objective", "gap", ""};
    SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
    SEXP dual = Rf_allocVector(REALSXP, n);
    SET_VECTOR_ELT(out, 0, dual);
    SEXP restored = Rf_allocVector(INTSXP, n);
    SET_VECTOR_ELT(out, 2, restored);
    double* a = REAL(dual);
    int* new_code = INTEGER(restored);
    auto chunk_rows = [&](std::int64_t c, std::int64_t& first, std::int64_t& end) {
        first = c * kSumChunk;
        end = std::min<std::int64_t>(n, first + kSumChunk);
    };
    // The kept rows of every chunk, so that each chunk knows where its
    // duals start in kept_dual.
    for_blocks(1, chunks, thread_count, [&](std::int64_t lo, std::int64_t hi, int) {
        for (std::int64_t c = lo - 1; c < hi; ++c) {
            std::int64_t first = 0, end = 0;
            chunk_rows(c, first, end);
            std::int64_t count = 0;
            for (std::int64_t i = first; i < end; ++i) count += code[i] == kKept;
            sums[c].kept = count;
        }
    }, 1);
    std::vector<std::int64_t> offset(static_cast<std::size_t>(chunks) + 1, 0);
    for (std::int64_t c = 0; c < chunks; ++c) offset[c + 1] = offset[c] + sums[c].kept;
    for_blocks(1, chunks, thread_count, [&](std::int64_t lo, std::int64_t hi, int) {
        for (std::int64_t c = lo - 1; c < hi; ++c) {
            std::int64_t first = 0, end = 0;
            chunk_rows(c, first, end);
            std::int64_t next = offset[c];
            ChunkSums& s = sums[c];
            for (std::int64_t i = first; i < end; ++i) {
                const double r = e[i];
                const double ai = code[i] == kKept ? inner[next++] : code[i] == kAbove ? 1.0 : 0.0;
                a[i] = ai;
                const bool wrong = (code[i] == kAbove && r < 0.0) || (code[i] == kBelow && r > 0.0);
                new_code[i] = wrong ? static_cast<int>(kKept) : code[i];
                s.violators += wrong;
                s.objective += r * (level - (r < 0.0 ? 1.0 : 0.0));
                s.gap += r >= 0.0 ? r * (1.0 - ai) : -r * ai;
            }
        }
    }, 1);
    double objective = 0.0, gap = 0.0, violators = 0.0;
    for (const ChunkSums& s : sums) {
        objective += s.objective;
        gap += s.gap;
        violators += static_cast<double>(s.violators);
    }
    SET_VECTOR_ELT(out, 1, Rf_ScalarReal(violators));
    SET_VECTOR_ELT(out, 3, Rf_ScalarReal(objective));
    SET_VECTOR_ELT(out, 4, Rf_ScalarReal(gap));
    UNPROTECT(1);
    return out;
}
