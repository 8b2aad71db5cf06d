// The .Call entries of the R fits (see fit_calls_r.h).
//
// Everything R passes is checked here, before the library sees it: types,
// lengths, CSR row pointers and column ranges, so that no input can make the
// solvers read outside an array.  R errors name the offending argument.
// R's error exit jumps over C++ frames, so no R error is raised while a C++
// object that owns memory is alive: the entries collect a message and raise
// it at the end.
#define R_NO_REMAP
#include "boundary/fit_calls_r.h"

#include <R.h>
#include <Rinternals.h>

#include <cstdarg>
#include <cfloat>
#include <climits>
#include <cstdint>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

#include "boundary/vatel.h"
#include "cholesky/driver.h"
#include "cholesky/numeric_parallel.h"
#include "cholesky/ordering.h"
#include "platform/threads.h"
#include "solvers/fit_workspace.h"
#include "sparse_kit/products.h"

namespace {

using vatel::solvers::FitWorkspace;

// A message to raise as an R error once the C++ frames are left.
struct Failure {
    char text[256] = {0};
    bool set() const { return text[0] != 0; }
    __attribute__((format(printf, 2, 3))) void say(const char* format, ...) {
        if (set()) return;
        std::va_list args;
        va_start(args, format);
        std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
    }
};

// An integer or double argument of at least `length` elements.
const int* integers(SEXP v, const char* name, R_xlen_t length, Failure& f) {
    if (TYPEOF(v) != INTSXP || XLENGTH(v) < length) {
        f.say("%s must be an integer vector of length at least %lld", name,
              static_cast<long long>(length));
        return nullptr;
    }
    return INTEGER(v);
}

const double* doubles(SEXP v, const char* name, R_xlen_t length, Failure& f) {
    if (TYPEOF(v) != REALSXP || XLENGTH(v) < length) {
        f.say("%s must be a double vector of length at least %lld", name,
              static_cast<long long>(length));
        return nullptr;
    }
    return REAL(v);
}

int scalar_int(SEXP v, const char* name, Failure& f) {
    if (!(TYPEOF(v) == INTSXP && XLENGTH(v) == 1 && INTEGER(v)[0] != NA_INTEGER)) {
        f.say("%s must be a single integer", name);
        return 0;
    }
    return INTEGER(v)[0];
}

double scalar_double(SEXP v, const char* name, Failure& f) {
    if (!(TYPEOF(v) == REALSXP && XLENGTH(v) == 1)) {
        f.say("%s must be a single double", name);
        return 0.0;
    }
    return REAL(v)[0];
}

// The pattern of a CSR matrix of `rows` rows and `cols` columns: row
// pointers from 1, non-decreasing, within the column array, every column
// in 1..cols.  Returns the entry count, or -1 after a failure.
std::int64_t csr_pattern(SEXP col, SEXP ptr, int rows, int cols, const char* name,
                         const int*& col_out, const int*& ptr_out, Failure& f) {
    if (rows < 0) {
        f.say("%s must have row pointers", name);
        return -1;
    }
    ptr_out = integers(ptr, name, static_cast<R_xlen_t>(rows) + 1, f);
    if (ptr_out == nullptr) return -1;
    if (ptr_out[0] != 1) {
        f.say("%s: the first row pointer must be 1", name);
        return -1;
    }
    for (int i = 0; i < rows; ++i) {
        if (ptr_out[i + 1] < ptr_out[i]) {
            f.say("%s: the row pointers decrease at row %d", name, i + 1);
            return -1;
        }
    }
    const std::int64_t nnz = static_cast<std::int64_t>(ptr_out[rows]) - 1;
    col_out = integers(col, name, static_cast<R_xlen_t>(nnz), f);
    if (col_out == nullptr) return -1;
    for (std::int64_t k = 0; k < nnz; ++k) {
        if (col_out[k] < 1 || col_out[k] > cols) {
            f.say("%s: column index %d at entry %lld is outside 1..%d", name, col_out[k],
                  static_cast<long long>(k + 1), cols);
            return -1;
        }
    }
    return nnz;
}

// A matrix by columns as a dgCMatrix holds it: 0-based row indices,
// column pointers from 0, values.
struct CscArgs {
    int p = 0;
    const int* row = nullptr;
    const int* ptr = nullptr;
    const double* val = nullptr;
};

// The slots i, p and x of a matrix of `rows` rows by columns, checked:
// column pointers from 0 and non-decreasing, values for every entry, every
// row index in 0..rows-1 (for rows < 0 the row indices are not read).
// `prefix` names the slots in messages ("x": x_i, x_p, x_x).  False after
// a failure.
bool csc_args(SEXP i_slot, SEXP p_slot, SEXP x_slot, int rows, const char* prefix, CscArgs& c,
              Failure& f) {
    if (TYPEOF(p_slot) != INTSXP || XLENGTH(p_slot) < 1) {
        f.say("%s_p must hold the column pointers", prefix);
        return false;
    }
    c.p = static_cast<int>(XLENGTH(p_slot)) - 1;
    c.ptr = INTEGER(p_slot);
    if (c.ptr[0] != 0) f.say("%s_p: the first column pointer must be 0", prefix);
    for (int j = 0; !f.set() && j < c.p; ++j)
        if (c.ptr[j + 1] < c.ptr[j])
            f.say("%s_p: the column pointers decrease at column %d", prefix, j + 1);
    if (f.set()) return false;
    const R_xlen_t nnz = c.ptr[c.p];
    char name[16];
    std::snprintf(name, sizeof name, "%s_x", prefix);
    c.val = doubles(x_slot, name, nnz, f);
    if (rows >= 0 && !f.set()) {
        std::snprintf(name, sizeof name, "%s_i", prefix);
        c.row = integers(i_slot, name, nnz, f);
        for (R_xlen_t k = 0; !f.set() && k < nnz; ++k)
            if (c.row[k] < 0 || c.row[k] >= rows)
                f.say("%s: row index %d is outside 0..%d", name, c.row[k], rows - 1);
    }
    return !f.set();
}

// A and A' as a run passes them: values, columns and row pointers, m and n
// taken from the row pointers (the workspace checks them against its
// design).
struct DesignArgs {
    int m = 0;
    int n = 0;
    const int *a_col = nullptr, *a_ptr = nullptr, *t_col = nullptr, *t_ptr = nullptr;
    const double *a_val = nullptr, *t_val = nullptr;

    vatel::kit::CsrView a() const { return vatel::kit::CsrView(a_val, a_col, a_ptr); }
    vatel::kit::CsrView a_t() const { return vatel::kit::CsrView(t_val, t_col, t_ptr); }
};

DesignArgs design_args(SEXP a_t_val, SEXP a_t_col, SEXP a_t_ptr, SEXP a_val, SEXP a_col,
                       SEXP a_ptr, Failure& f) {
    DesignArgs d;
    d.m = static_cast<int>(XLENGTH(a_ptr)) - 1;
    d.n = static_cast<int>(XLENGTH(a_t_ptr)) - 1;
    const std::int64_t a_nnz = csr_pattern(a_col, a_ptr, d.m, d.n, "A", d.a_col, d.a_ptr, f);
    const std::int64_t t_nnz =
        csr_pattern(a_t_col, a_t_ptr, d.n, d.m, "A'", d.t_col, d.t_ptr, f);
    d.a_val = doubles(a_val, "A values", a_nnz, f);
    d.t_val = doubles(a_t_val, "A' values", t_nnz, f);
    return d;
}

SEXP workspace_tag() { return Rf_install("vatel_fit_workspace"); }

void free_workspace(SEXP handle) {
    delete static_cast<FitWorkspace*>(R_ExternalPtrAddr(handle));
    R_ClearExternalPtr(handle);
}

FitWorkspace* workspace_of(SEXP handle, Failure& f) {
    if (TYPEOF(handle) != EXTPTRSXP || R_ExternalPtrTag(handle) != workspace_tag() ||
        R_ExternalPtrAddr(handle) == nullptr) {
        f.say("workspace must be the workspace of a fit analysis of this session");
        return nullptr;
    }
    return static_cast<FitWorkspace*>(R_ExternalPtrAddr(handle));
}

SEXP list_element(SEXP list, R_xlen_t k) { return VECTOR_ELT(list, k); }

// A fresh copy of a double vector, which the run overwrites.
SEXP copy_of(SEXP v) { return Rf_duplicate(v); }

SEXP named_list(const char* const* names, int count) {
    SEXP out = PROTECT(Rf_allocVector(VECSXP, count));
    SEXP out_names = PROTECT(Rf_allocVector(STRSXP, count));
    for (int k = 0; k < count; ++k) SET_STRING_ELT(out_names, k, Rf_mkChar(names[k]));
    Rf_setAttrib(out, R_NamesSymbol, out_names);
    UNPROTECT(2);
    return out;
}

}  // namespace

extern "C" SEXP vatel_fit_analyse(SEXP n_obs, SEXP a_col, SEXP a_ptr, SEXP a_t_col,
                                  SEXP a_t_ptr, SEXP constraints, SEXP cache_kb, SEXP threads) {
    Failure f;
    vatel::solvers::DesignPattern d;
    d.n_obs = scalar_int(n_obs, "n_obs", f);
    const int cache = scalar_int(cache_kb, "cache_kb", f);
    const int thread_count = scalar_int(threads, "threads", f);
    if (!f.set() && thread_count < 1) f.say("threads must be at least 1");
    if (!f.set() && d.n_obs < 1) f.say("n_obs must be positive");
    if (!f.set()) {
        d.n_par = static_cast<int>(XLENGTH(a_ptr)) - 1;
        if (TYPEOF(a_ptr) != INTSXP || d.n_par < 1) f.say("a_ptr must hold m+1 row pointers");
    }
    if (!f.set()) {
        const std::int64_t a_nnz =
            csr_pattern(a_col, a_ptr, d.n_par, d.n_obs, "A", d.a_col, d.a_ptr, f);
        const std::int64_t t_nnz =
            csr_pattern(a_t_col, a_t_ptr, d.n_obs, d.n_par, "A'", d.a_t_col, d.a_t_ptr, f);
        if (!f.set() && a_nnz != t_nnz) f.say("A and A' must have the same number of entries");
    }
    if (!f.set() && constraints != R_NilValue) {
        if (TYPEOF(constraints) != VECSXP || XLENGTH(constraints) != 5) {
            f.say("constraints must be NULL or list(n_ineq, r_col, r_ptr, r_t_col, r_t_ptr)");
        } else {
            d.constrained = true;
            d.n_ineq = scalar_int(list_element(constraints, 0), "n_ineq", f);
            if (!f.set() && d.n_ineq < 0) f.say("n_ineq must not be negative");
            if (!f.set()) {
                const std::int64_t r_nnz =
                    csr_pattern(list_element(constraints, 1), list_element(constraints, 2),
                                d.n_ineq, d.n_par, "R", d.r_col, d.r_ptr, f);
                const std::int64_t rt_nnz =
                    csr_pattern(list_element(constraints, 3), list_element(constraints, 4),
                                d.n_par, d.n_ineq, "R'", d.r_t_col, d.r_t_ptr, f);
                if (!f.set() && r_nnz != rt_nnz)
                    f.say("R and R' must have the same number of entries");
            }
        }
    }
    if (f.set()) Rf_error("%s", f.text);

    const char* const names[] = {"workspace", "status",      "normal_nnz",    "adj_len",
                                 "fact_nnz",  "sub_count",   "tmp_size",      "super_count",
                                 "terms",     "ordering",    "partition"};
    SEXP out = PROTECT(named_list(names, 11));
    SEXP handle = PROTECT(R_MakeExternalPtr(nullptr, workspace_tag(), R_NilValue));
    R_RegisterCFinalizerEx(handle, free_workspace, TRUE);
    SET_VECTOR_ELT(out, 0, handle);
    FitWorkspace* ws = nullptr;
    try {
        ws = new FitWorkspace(d, cache, vatel::platform::usable_threads(thread_count));
    } catch (const std::bad_alloc&) {
        f.say("not enough memory for the analysis of the normal matrix");
    }
    if (f.set()) Rf_error("%s", f.text);
    R_SetExternalPtrAddr(handle, ws);
    const vatel::solvers::FitSizes& z = ws->sizes();
    SET_VECTOR_ELT(out, 1, Rf_ScalarInteger(ws->status()));
    SET_VECTOR_ELT(out, 2, Rf_ScalarInteger(z.normal_nnz));
    SET_VECTOR_ELT(out, 3, Rf_ScalarInteger(z.adj_len));
    SET_VECTOR_ELT(out, 4, Rf_ScalarInteger(z.fact_nnz));
    SET_VECTOR_ELT(out, 5, Rf_ScalarInteger(z.sub_count));
    SET_VECTOR_ELT(out, 6, Rf_ScalarInteger(z.tmp_size));
    SET_VECTOR_ELT(out, 7, Rf_ScalarInteger(z.super_count));
    SET_VECTOR_ELT(out, 8, Rf_ScalarReal(static_cast<double>(z.terms)));
    SET_VECTOR_ELT(out, 9, Rf_ScalarReal(ws->ordering_time()));
    SET_VECTOR_ELT(out, 10, Rf_ScalarReal(ws->partition_time()));
    UNPROTECT(2);
    return out;
}

namespace {

// The plain run from the start in `it` (overwritten with the last
// iterate), as vatel_fit_run's entries set it up: the status and iteration
// count in info and iterations (the limit on entry), the phase times in
// timing.  A mismatch of the matrices and the workspace is a failure.
void run_plain_iterate(FitWorkspace& ws, const DesignArgs& d, const double* b,
                       const vatel::solvers::PlainIterate& it, double tol, int limit, int level,
                       int threads, int& info, int& iterations, double* timing, Failure& f) {
    const vatel::solvers::PlainProblem problem{d.n, d.m, d.a_t(), d.a(), b};
    if (!ws.matches(problem)) {
        f.say("the matrices do not have the dimensions and entry counts of the analysed design");
        return;
    }
    iterations = limit;
    ws.run_plain(problem, it, tol, level, info, iterations, timing, threads);
}

}  // namespace

extern "C" SEXP vatel_fit_run(SEXP workspace, SEXP a_t_val, SEXP a_t_col, SEXP a_t_ptr,
                              SEXP a_val, SEXP a_col, SEXP a_ptr, SEXP b, SEXP x, SEXP s,
                              SEXP y, SEXP z, SEXP w, SEXP constraints, SEXP gap_tol,
                              SEXP iter_limit, SEXP unroll, SEXP threads) {
    namespace kit = vatel::kit;
    namespace sv = vatel::solvers;
    Failure f;
    FitWorkspace* ws = workspace_of(workspace, f);
    const double tol = scalar_double(gap_tol, "gap_tol", f);
    const int limit = scalar_int(iter_limit, "iter_limit", f);
    const int level = scalar_int(unroll, "unroll", f);
    const int thread_count = scalar_int(threads, "threads", f);
    if (!f.set() && thread_count < 1) f.say("threads must be at least 1");
    if (f.set()) Rf_error("%s", f.text);
    if (ws->status() != 0) Rf_error("the analysis of this workspace failed (status %d)",
                                    ws->status());
    const bool constrained = constraints != R_NilValue;
    if (constrained != ws->constrained())
        Rf_error("constraints must be given exactly when the workspace was analysed with them");

    const DesignArgs d = design_args(a_t_val, a_t_col, a_t_ptr, a_val, a_col, a_ptr, f);
    const int m = d.m;
    const int n = d.n;
    const double* bv = doubles(b, "b", m, f);
    doubles(x, "x", n, f);
    doubles(s, "s", n, f);
    doubles(z, "z", n, f);
    doubles(w, "w", n, f);
    doubles(y, "y", m, f);
    // The constrained extras: R (q rows), R' (m rows), c2, x2, z2.
    int q = 0;
    const int *rc = nullptr, *rp = nullptr, *rtc = nullptr, *rtp = nullptr;
    const double *rv = nullptr, *rtv = nullptr, *c2 = nullptr;
    if (!f.set() && constrained) {
        if (TYPEOF(constraints) != VECSXP || XLENGTH(constraints) != 9) {
            f.say("constraints must be NULL or list(r_val, r_col, r_ptr, r_t_val, r_t_col, "
                  "r_t_ptr, c2, x2, z2)");
        } else {
            q = static_cast<int>(XLENGTH(list_element(constraints, 2))) - 1;
            const std::int64_t r_nnz = csr_pattern(list_element(constraints, 1),
                                                   list_element(constraints, 2), q, m, "R",
                                                   rc, rp, f);
            const std::int64_t rt_nnz = csr_pattern(list_element(constraints, 4),
                                                    list_element(constraints, 5), m, q, "R'",
                                                    rtc, rtp, f);
            rv = doubles(list_element(constraints, 0), "R values", r_nnz, f);
            rtv = doubles(list_element(constraints, 3), "R' values", rt_nnz, f);
            c2 = doubles(list_element(constraints, 6), "c2", q, f);
            doubles(list_element(constraints, 7), "x2", q, f);
            doubles(list_element(constraints, 8), "z2", q, f);
        }
    }
    if (f.set()) Rf_error("%s", f.text);

    const char* const plain_names[] = {"info",   "iterations", "x",     "s",  "y", "z",
                                       "w",      "timing",     "bytes", "x2", "z2"};
    const int count = constrained ? 11 : 9;
    SEXP out = PROTECT(named_list(plain_names, count));
    SEXP info = PROTECT(Rf_ScalarInteger(0));
    SEXP iterations = PROTECT(Rf_ScalarInteger(limit));
    SET_VECTOR_ELT(out, 0, info);
    SET_VECTOR_ELT(out, 1, iterations);
    SET_VECTOR_ELT(out, 2, copy_of(x));
    SET_VECTOR_ELT(out, 3, copy_of(s));
    SET_VECTOR_ELT(out, 4, copy_of(y));
    SET_VECTOR_ELT(out, 5, copy_of(z));
    SET_VECTOR_ELT(out, 6, copy_of(w));
    SET_VECTOR_ELT(out, 7, Rf_allocVector(REALSXP, 7));
    SEXP bytes = PROTECT(Rf_ScalarReal(0.0));
    SET_VECTOR_ELT(out, 8, bytes);
    if (constrained) {
        SET_VECTOR_ELT(out, 9, copy_of(list_element(constraints, 7)));
        SET_VECTOR_ELT(out, 10, copy_of(list_element(constraints, 8)));
    }
    double* timing = REAL(VECTOR_ELT(out, 7));
    int* info_flag = INTEGER(info);
    int* iter_count = INTEGER(iterations);

    const kit::CsrView a_t = d.a_t(), a = d.a();
    try {
        if (constrained) {
            const sv::ConstrainedProblem problem{n, m, q, a_t, a, kit::CsrView(rv, rc, rp),
                                                 kit::CsrView(rtv, rtc, rtp), bv, c2};
            if (!ws->matches(problem)) {
                f.say("the matrices do not have the dimensions and entry counts of the "
                      "analysed design");
            } else {
                const sv::ConstrainedIterate it{REAL(VECTOR_ELT(out, 2)), REAL(VECTOR_ELT(out, 9)),
                                                REAL(VECTOR_ELT(out, 3)), REAL(VECTOR_ELT(out, 4)),
                                                REAL(VECTOR_ELT(out, 5)), REAL(VECTOR_ELT(out, 10)),
                                                REAL(VECTOR_ELT(out, 6))};
                ws->run_constrained(problem, it, tol, level, *info_flag, *iter_count, timing,
                                    thread_count);
            }
        } else {
            const sv::PlainIterate it{REAL(VECTOR_ELT(out, 2)), REAL(VECTOR_ELT(out, 3)),
                                      REAL(VECTOR_ELT(out, 4)), REAL(VECTOR_ELT(out, 5)),
                                      REAL(VECTOR_ELT(out, 6))};
            run_plain_iterate(*ws, d, bv, it, tol, limit, level, thread_count, *info_flag,
                              *iter_count, timing, f);
        }
    } catch (const std::bad_alloc&) {
        f.say("not enough memory for the work arrays of the fit");
    }
    if (f.set()) Rf_error("%s", f.text);
    REAL(bytes)[0] = static_cast<double>(ws->bytes());
    UNPROTECT(4);
    return out;
}

extern "C" SEXP vatel_fit_least_squares(SEXP workspace, SEXP a_t_val, SEXP a_t_col,
                                        SEXP a_t_ptr, SEXP a_val, SEXP a_col, SEXP a_ptr,
                                        SEXP y, SEXP unroll, SEXP threads) {
    namespace kit = vatel::kit;
    namespace sv = vatel::solvers;
    Failure f;
    FitWorkspace* ws = workspace_of(workspace, f);
    const int level = scalar_int(unroll, "unroll", f);
    const int thread_count = scalar_int(threads, "threads", f);
    if (f.set()) Rf_error("%s", f.text);
    if (ws->status() != 0)
        Rf_error("the analysis of this workspace failed (status %d)", ws->status());
    const DesignArgs d = design_args(a_t_val, a_t_col, a_t_ptr, a_val, a_col, a_ptr, f);
    const int m = d.m;
    const double* yv = doubles(y, "y", d.n, f);
    if (f.set()) Rf_error("%s", f.text);
    const sv::PlainProblem problem{d.n, m, d.a_t(), d.a(), nullptr};
    if (!ws->matches_first_block(problem))
        Rf_error("the matrices do not have the dimensions and entry counts of the analysed design");

    const char* const names[] = {"beta", "info"};
    SEXP out = PROTECT(named_list(names, 2));
    SEXP beta = PROTECT(Rf_allocVector(REALSXP, m));
    SET_VECTOR_ELT(out, 0, beta);
    int info = 0;
    try {
        info = ws->least_squares(problem, yv, REAL(beta), level, thread_count);
    } catch (const std::bad_alloc&) {
        f.say("not enough memory for the least-squares factorization");
    }
    if (f.set()) Rf_error("%s", f.text);
    SET_VECTOR_ELT(out, 1, Rf_ScalarInteger(info));
    UNPROTECT(2);
    return out;
}

extern "C" SEXP vatel_fit_release(SEXP workspace) {
    if (TYPEOF(workspace) != EXTPTRSXP || R_ExternalPtrTag(workspace) != workspace_tag())
        Rf_error("workspace must be the workspace of a fit analysis");
    free_workspace(workspace);
    return R_NilValue;
}

namespace {

// The full symmetric pattern of a matrix stored by one triangle in
// compressed columns (0-based rows `row`, column pointers `col_ptr`, values
// `val`): 1-based CSR arrays of both triangles, every row sorted by column.
// Scanning the stored columns in order and each column's rows in order,
// entry (i, j) goes to row j as column i and, off the diagonal, to row i as
// column j; every row then receives its columns in increasing order
// (whichever triangle is stored), so no sort is needed.
struct FullSymmetric {
    std::vector<std::int32_t> ptr, col;
    std::vector<double> val;
};

FullSymmetric full_symmetric(int n, const int* row, const int* col_ptr, const double* val) {
    FullSymmetric full;
    full.ptr.assign(static_cast<std::size_t>(n) + 1, 0);
    for (int j = 0; j < n; ++j) {
        for (int k = col_ptr[j]; k < col_ptr[j + 1]; ++k) {
            ++full.ptr[static_cast<std::size_t>(j) + 1];
            if (row[k] != j) ++full.ptr[static_cast<std::size_t>(row[k]) + 1];
        }
    }
    full.ptr[0] = 1;
    for (int r = 0; r < n; ++r) full.ptr[r + 1] += full.ptr[r];
    const std::size_t nnz = static_cast<std::size_t>(full.ptr[n]) - 1;
    full.col.resize(nnz);
    full.val.resize(nnz);
    std::vector<std::int32_t> next(full.ptr.begin(), full.ptr.end() - 1);
    auto push = [&](int r, int c, double v) {
        const std::size_t at = static_cast<std::size_t>(next[r]++) - 1;
        full.col[at] = c + 1;
        full.val[at] = v;
    };
    for (int j = 0; j < n; ++j) {
        for (int k = col_ptr[j]; k < col_ptr[j + 1]; ++k) {
            push(j, row[k], val[k]);
            if (row[k] != j) push(row[k], j, val[k]);
        }
    }
    return full;
}

// An integer vector of R holding `v`.
SEXP integer_vector(const std::vector<std::int32_t>& v) {
    SEXP out = Rf_allocVector(INTSXP, static_cast<R_xlen_t>(v.size()));
    std::copy(v.begin(), v.end(), INTEGER(out));
    return out;
}

SEXP double_vector(const std::vector<double>& v) {
    SEXP out = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(v.size()));
    std::copy(v.begin(), v.end(), REAL(out));
    return out;
}

// The minimum-degree ordering of ordmmd_ (the same permutation on every
// pattern), run with the room for word-parallel boundary and list sets that
// the exported routine cannot be given: on nearly dense patterns it is
// orders of magnitude faster.  adj_index is left as it was (the ordering
// destroys a copy).  Returns ordmmd_'s status.
std::int32_t order_with_room(std::int32_t n, const std::int32_t* adj_start,
                             const std::int32_t* adj_index, std::int32_t adj_len,
                             std::int32_t* inv_perm, std::int32_t* perm) {
    std::vector<std::int32_t> graph(adj_index, adj_index + std::max(adj_len, 0));
    if (graph.empty()) graph.push_back(0);
    std::vector<std::int32_t> work(static_cast<std::size_t>(4) * std::max(n, 1), 0);
    std::vector<double> room(static_cast<std::size_t>(vatel::cholesky::boundary_set_room(n)));
    vatel::cholesky::OrderingScratch scratch;
    scratch.storage = room.data();
    scratch.doubles = static_cast<std::int64_t>(room.size());
    std::int32_t estimate = 0;
    return vatel::cholesky::order_minimum_degree(n, adj_start, graph.data(), inv_perm, perm,
                                                 4 * n, work.data(), estimate, scratch);
}

// The stages of the Gram factorization, each the library routine that the
// Cholesky driver's first call runs, with the work sizes it gives them.
struct GramFactor {
    int n = 0;
    std::vector<std::int32_t> adj_pattern;  // adj_start (n+1) then adj_index
    std::int32_t adj_len = 0;
    std::vector<std::int32_t> perm, inv_perm, col_count, col_super, super_first;
    std::int32_t super_count = 0, fact_nnz = 0, sub_count = 0, tmp_size = 0;
    std::vector<std::int32_t> sub_start, sub_index, fact_start;
    std::vector<double> fact_values;
    // The structure that the symbolic factorization and the work-storage
    // set-up of the analysis wrote, from which a threaded numeric phase is
    // scheduled.
    std::vector<std::int32_t> kept_sub_start, kept_sub_index, kept_fact_start, kept_split;
    double ordering_time = 0.0, partition_time = 0.0;
    const char* failed = "";  // the stage that failed, or ""
    std::int32_t status = 0;
};

// The off-diagonal pattern of `full` in the driver's layout.
void gram_adjacency(const FullSymmetric& full, GramFactor& g) {
    const int n = g.n;
    g.adj_pattern.assign(static_cast<std::size_t>(n) + 1, 0);
    g.adj_pattern[0] = 1;
    std::vector<std::int32_t> index;
    index.reserve(full.col.size());
    for (int r = 0; r < n; ++r) {
        for (int k = full.ptr[r] - 1; k < full.ptr[r + 1] - 1; ++k)
            if (full.col[k] != r + 1) index.push_back(full.col[k]);
        g.adj_pattern[r + 1] = static_cast<std::int32_t>(index.size()) + 1;
    }
    g.adj_len = static_cast<std::int32_t>(index.size());
    g.adj_pattern.insert(g.adj_pattern.end(), index.begin(), index.end());
}

// Ordering, partition, symbolic factorization and work-storage set-up.
bool gram_analyse(GramFactor& g, std::int32_t cache_kb) {
    const std::int32_t n = g.n;
    const std::int32_t* adj_start = g.adj_pattern.data();
    const std::int32_t* adj_index = g.adj_pattern.data() + n + 1;
    g.perm.assign(n, 0);
    g.inv_perm.assign(n, 0);
    const float started = gtimer_();
    g.status = order_with_room(n, adj_start, adj_index, g.adj_len, g.inv_perm.data(),
                               g.perm.data());
    const float ordered = gtimer_();
    g.ordering_time = static_cast<double>(ordered) - static_cast<double>(started);
    if (g.status != 0) {
        g.failed = "the ordering";
        return false;
    }
    const std::int32_t zero_index = 0;
    const std::int32_t* index = g.adj_len > 0 ? adj_index : &zero_index;
    const std::int32_t work_size = 7 * n + 3;
    std::vector<std::int32_t> work(static_cast<std::size_t>(work_size), 0);
    g.col_count.assign(n, 0);
    g.col_super.assign(n, 0);
    g.super_first.assign(static_cast<std::size_t>(n) + 1, 0);
    sfinit_(&n, &g.adj_len, adj_start, index, g.perm.data(), g.inv_perm.data(),
            g.col_count.data(), &g.fact_nnz, &g.sub_count, &g.super_count, g.col_super.data(),
            g.super_first.data(), &work_size, work.data(), &g.status);
    g.partition_time = static_cast<double>(gtimer_()) - static_cast<double>(ordered);
    if (g.status != 0) {
        g.failed = "the supernode partition";
        return false;
    }
    std::vector<std::int32_t>& sub_start = g.kept_sub_start;
    std::vector<std::int32_t>& sub_index = g.kept_sub_index;
    std::vector<std::int32_t>& fact_start = g.kept_fact_start;
    sub_start.assign(static_cast<std::size_t>(n) + 1, 0);
    sub_index.assign(g.sub_count > 0 ? g.sub_count : 1, 0);
    fact_start.assign(static_cast<std::size_t>(n) + 1, 0);
    std::fill(work.begin(), work.end(), 0);
    symfct_(&n, &g.adj_len, adj_start, index, g.perm.data(), g.inv_perm.data(),
            g.col_count.data(), &g.super_count, g.super_first.data(), g.col_super.data(),
            &g.sub_count, sub_start.data(), sub_index.data(), fact_start.data(), &work_size,
            work.data(), &g.status);
    if (g.status != 0) {
        g.failed = "the symbolic factorization";
        return false;
    }
    g.kept_split.assign(n, 0);
    bfinit_(&n, &g.super_count, g.super_first.data(), g.col_super.data(), sub_start.data(),
            sub_index.data(), &cache_kb, &g.tmp_size, g.kept_split.data());
    return true;
}

// The numeric factorization: the driver's later-call path over the kept
// analysis, tiny pivots replaced and counted (status 10) rather than fatal.
// With threads > 1 the numeric phase runs on them (cholesky/
// numeric_parallel.h, scheduled on the structure of the analysis, which the
// call writes again with the same values): the same factor and status.
void gram_numeric(const FullSymmetric& full, GramFactor& g, std::int32_t cache_kb,
                  std::int32_t unroll, int threads) {
    const std::int32_t n = g.n;
    g.sub_start.assign(static_cast<std::size_t>(n) + 1, 0);
    g.sub_index.assign(std::max({g.adj_len, g.sub_count, std::int32_t{1}}), 0);
    g.fact_start.assign(static_cast<std::size_t>(n) + 1, 0);
    g.fact_values.assign(std::max(g.fact_nnz, std::int32_t{1}), 0.0);
    // The driver gets copies of the analysis, which stays as it was computed.
    std::vector<std::int32_t> inv_perm = g.inv_perm, perm = g.perm, col_count = g.col_count,
                              col_super = g.col_super, super_first = g.super_first;
    std::int32_t super_count = g.super_count;
    std::vector<std::int32_t> work(static_cast<std::size_t>(7) * n + 3, 0);
    const std::int32_t tmp_capacity = std::max(g.tmp_size, std::int32_t{1});
    std::vector<double> tmp_vec(tmp_capacity, 0.0);
    std::vector<std::int32_t> split(n, 0);
    double timing[7] = {0, 0, 0, 0, 0, 0, 0};
    vatel::cholesky::FactorCall call{
        n,           g.sub_start.data(), g.sub_index.data(), inv_perm.data(), perm.data(),
        work.data(), g.adj_len,          g.adj_pattern.data(), col_count.data(), &super_count,
        col_super.data(), super_first.data(), g.fact_nnz, g.sub_count, g.fact_start.data(),
        g.fact_values.data(), {full.ptr.data(), full.col.data(), full.val.data()}, cache_kb,
        tmp_capacity, unroll, tmp_vec.data(), split.data(), 2, timing};
    std::unique_ptr<vatel::cholesky::NumericSchedule> schedule;
    std::unique_ptr<vatel::cholesky::ParallelFactorization> parallel;
    if (threads > 1) {
        const vatel::cholesky::FactorStructure structure{
            g.super_count,           g.super_first.data(),    g.col_super.data(),
            g.kept_split.data(),     g.kept_sub_start.data(), g.kept_sub_index.data(),
            g.kept_fact_start.data()};
        schedule = std::make_unique<vatel::cholesky::NumericSchedule>(n, structure);
        parallel = std::make_unique<vatel::cholesky::ParallelFactorization>(*schedule, structure,
                                                                            n, threads);
        call.parallel = parallel.get();
    }
    g.status = vatel::cholesky::factor_matrix(call);
    if (g.status != 0 && g.status != 10) g.failed = "the rank check";
}

}  // namespace

extern "C" SEXP vatel_gram_factor(SEXP g_i, SEXP g_p, SEXP g_x, SEXP cache_kb, SEXP unroll,
                                  SEXP threads) {
    Failure f;
    const int cache = scalar_int(cache_kb, "cache_kb", f);
    const int level = scalar_int(unroll, "unroll", f);
    const int thread_count = scalar_int(threads, "threads", f);
    if (!f.set() && thread_count < 1) f.say("threads must be at least 1");
    const int n = static_cast<int>(XLENGTH(g_p)) - 1;
    if (!f.set() && n < 1) f.say("g_p must hold n+1 column pointers");
    CscArgs c;
    if (!f.set()) csc_args(g_i, g_p, g_x, n, "g", c, f);
    if (f.set()) Rf_error("%s", f.text);
    const int* row = c.row;
    const int* col_ptr = c.ptr;
    const double* val = c.val;

    GramFactor g;
    g.n = n;
    try {
        const FullSymmetric full = full_symmetric(n, row, col_ptr, val);
        gram_adjacency(full, g);
        if (gram_analyse(g, cache))
            gram_numeric(full, g, cache, level, vatel::platform::usable_threads(thread_count));
    } catch (const std::bad_alloc&) {
        f.say("not enough memory for the rank check");
    }
    if (f.set()) Rf_error("%s", f.text);

    const char* const names[] = {"adj_len",   "adj_pattern", "perm",        "inv_perm",
                                 "col_count", "super_count", "col_super",   "super_first",
                                 "fact_nnz",  "sub_count",   "tmp_size",    "sub_start",
                                 "sub_index", "fact_start",  "fact_values", "ordering",
                                 "partition", "failed",      "status"};
    SEXP out = PROTECT(named_list(names, 19));
    SET_VECTOR_ELT(out, 0, Rf_ScalarInteger(g.adj_len));
    SET_VECTOR_ELT(out, 1, integer_vector(g.adj_pattern));
    SET_VECTOR_ELT(out, 2, integer_vector(g.perm));
    SET_VECTOR_ELT(out, 3, integer_vector(g.inv_perm));
    SET_VECTOR_ELT(out, 4, integer_vector(g.col_count));
    SET_VECTOR_ELT(out, 5, Rf_ScalarInteger(g.super_count));
    SET_VECTOR_ELT(out, 6, integer_vector(g.col_super));
    SET_VECTOR_ELT(out, 7, integer_vector(g.super_first));
    SET_VECTOR_ELT(out, 8, Rf_ScalarInteger(g.fact_nnz));
    SET_VECTOR_ELT(out, 9, Rf_ScalarInteger(g.sub_count));
    SET_VECTOR_ELT(out, 10, Rf_ScalarInteger(g.tmp_size));
    SET_VECTOR_ELT(out, 11, integer_vector(g.sub_start));
    SET_VECTOR_ELT(out, 12, integer_vector(g.sub_index));
    SET_VECTOR_ELT(out, 13, integer_vector(g.fact_start));
    SET_VECTOR_ELT(out, 14, double_vector(g.fact_values));
    SET_VECTOR_ELT(out, 15, Rf_ScalarReal(g.ordering_time));
    SET_VECTOR_ELT(out, 16, Rf_ScalarReal(g.partition_time));
    SET_VECTOR_ELT(out, 17, Rf_mkString(g.failed));
    SET_VECTOR_ELT(out, 18, Rf_ScalarInteger(g.status));
    UNPROTECT(1);
    return out;
}

// The ordering of a symmetric pattern without its diagonal (1-based
// adj_start of n+1 pointers and adj_index), as ordmmd_ computes it: a list
// of perm, inv_perm and ordmmd_'s status.
extern "C" SEXP vatel_order(SEXP adj_start, SEXP adj_index) {
    Failure f;
    const R_xlen_t starts = XLENGTH(adj_start);
    if (starts > INT_MAX) f.say("adj_start has more pointers than an int can count");
    const int n = static_cast<int>(starts) - 1;
    const int *start = nullptr, *index = nullptr;
    const std::int64_t adj_len =
        f.set() ? 0
                : csr_pattern(adj_index, adj_start, n, n, "the adjacency (adj_start, adj_index)",
                              index, start, f);
    if (f.set()) Rf_error("%s", f.text);

    std::vector<std::int32_t> perm(n), inv_perm(n);
    std::int32_t status = 0;
    try {
        status = order_with_room(n, start, index, static_cast<std::int32_t>(adj_len),
                                 inv_perm.data(), perm.data());
    } catch (const std::bad_alloc&) {
        f.say("not enough memory for the ordering");
    }
    if (f.set()) Rf_error("%s", f.text);
    const char* const names[] = {"perm", "inv_perm", "status"};
    SEXP out = PROTECT(named_list(names, 3));
    SET_VECTOR_ELT(out, 0, integer_vector(perm));
    SET_VECTOR_ELT(out, 1, integer_vector(inv_perm));
    SET_VECTOR_ELT(out, 2, Rf_ScalarInteger(status));
    UNPROTECT(1);
    return out;
}

namespace {

// The transpose of a matrix held by columns (0-based CSC) into rows, filled
// block of rows after block of rows: within a block the columns are taken
// in increasing order, each placing its entries in the block's rows, so
// every row still receives its columns in increasing order, while the
// writes of a block stay within the block's few rows instead of being
// spread over all of them.  A cursor per column (its rows increase) marks
// where the next block's entries of that column begin.
struct RowBlockTranspose {
    const CscArgs& c;
    int block_rows;

    // Cursors at the first entry of each column in row `first` or later.
    void start(int first, int* cursor) const {
        for (int j = 0; j < c.p; ++j)
            cursor[j] = static_cast<int>(
                std::lower_bound(c.row + c.ptr[j], c.row + c.ptr[j + 1], first) - c.row);
    }

    // Calls place(k, j) for every entry k (column j) in rows first..last,
    // block by block and column by column.
    template <class Place>
    void each_entry(int first, int last, int* cursor, Place&& place) const {
        start(first, cursor);
        for (std::int64_t lo = first; lo <= last; lo += block_rows) {
            const int end_row = static_cast<int>(std::min<std::int64_t>(lo + block_rows, last + 1));
            for (int j = 0; j < c.p; ++j) {
                int k = cursor[j];
                for (const int end = c.ptr[j + 1]; k < end && c.row[k] < end_row; ++k) place(k, j);
                cursor[j] = k;
            }
        }
    }

    // length[i] = the entry count of row i, for the rows first..last.
    void count(int first, int last, int* cursor, int* length) const {
        std::fill(length + first, length + last + 1, 0);
        each_entry(first, last, cursor, [&](int k, int) { ++length[c.row[k]]; });
    }

    // Each entry of rows first..last at next[row]++ (0-based positions).
    void place(int first, int last, int* cursor, int* next, int* col, double* val) const {
        each_entry(first, last, cursor, [&](int k, int j) {
            const int at = next[c.row[k]]++;
            col[at] = j + 1;
            val[at] = c.val[k];
        });
    }
};

// Rows per block of the transpose: about 32768 entries (their columns and
// values some 400 kB), and no more blocks than entries per column, so that
// the visits of the columns in every block cost no more than the entries.
int row_block_size(int n, int p, std::int64_t nnz) {
    if (n < 1 || nnz < 1) return std::max(n, 1);
    const std::int64_t by_cache = std::max<std::int64_t>(1, nnz / 32768);
    const std::int64_t by_columns = std::max<std::int64_t>(1, nnz / std::max(p, 1));
    const std::int64_t blocks = std::min(by_cache, by_columns);
    return static_cast<int>(std::max<std::int64_t>(1, (n + blocks - 1) / blocks));
}

}  // namespace

namespace {

// A design X of n rows by columns and the thread count of its transpose.
struct DesignSlots {
    int n = 0;
    int threads = 1;
    CscArgs c;
};

// vatel_design_csr's and vatel_design_rows' arguments, checked (an R
// error names the first bad one; nothing here owns memory).
DesignSlots design_slots(SEXP x_i, SEXP x_p, SEXP x_x, SEXP n_rows, SEXP threads) {
    Failure f;
    DesignSlots d;
    d.n = scalar_int(n_rows, "n_rows", f);
    if (!f.set() && d.n < 0) f.say("n_rows must not be negative");
    d.threads = f.set() ? 1 : scalar_int(threads, "threads", f);
    if (!f.set() && d.threads < 1) f.say("threads must be at least 1");
    if (!f.set()) csc_args(x_i, x_p, x_x, d.n, "x", d.c, f);
    if (f.set()) Rf_error("%s", f.text);
    return d;
}

// A' = X by rows (values, columns from 1, row pointers from 1) into the
// list `out` at positions first, first + 1, first + 2: a counting
// transpose, by blocks of rows (see RowBlockTranspose).  `next` runs
// through the row pointers themselves, which are shifted back after.  On
// several threads each owns a range of rows, counts and places the entries
// of its rows alone: every row is filled by one thread in the same order,
// so the arrays are the same for every thread count.
void design_rows(const CscArgs& c, int n, int thread_count, SEXP out, int first) {
    const int p = c.p;
    const R_xlen_t nnz = c.ptr[p];
    SEXP t_val = PROTECT(Rf_allocVector(REALSXP, nnz));
    SEXP t_col = PROTECT(Rf_allocVector(INTSXP, nnz));
    SEXP t_ptr = PROTECT(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(n) + 1));
    int* tp = INTEGER(t_ptr);
    double* tv = REAL(t_val);
    int* tc = INTEGER(t_col);
    const int parts = n > 0 ? std::max(1, std::min(vatel::platform::usable_threads(thread_count),
                                                   n))
                            : 1;
    const RowBlockTranspose transpose{c, row_block_size(n, p, nnz)};
    // A cursor per column for each range of rows, held by R.
    SEXP cursor_store =
        PROTECT(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(parts) * std::max(p, 1)));
    int* cursors = INTEGER(cursor_store);
    tp[0] = 0;
    vatel::platform::for_tasks(parts, parts, [&](int b) {
        std::int64_t lo = 0, hi = 0;
        vatel::platform::block_bounds(0, n, b, parts, lo, hi);
        int* cursor = cursors + static_cast<std::size_t>(b) * std::max(p, 1);
        transpose.count(static_cast<int>(lo), static_cast<int>(hi), cursor, tp + 1);
    });
    for (int i = 0; i < n; ++i) tp[i + 1] += tp[i];
    vatel::platform::for_tasks(parts, parts, [&](int b) {
        std::int64_t lo = 0, hi = 0;
        vatel::platform::block_bounds(0, n, b, parts, lo, hi);
        int* cursor = cursors + static_cast<std::size_t>(b) * std::max(p, 1);
        transpose.place(static_cast<int>(lo), static_cast<int>(hi), cursor, tp, tc, tv);
    });
    // tp[i] now holds the end of row i, the start of row i+1 (0-based).
    for (int i = n; i > 0; --i) tp[i] = tp[i - 1] + 1;
    tp[0] = 1;
    SET_VECTOR_ELT(out, first, t_val);
    SET_VECTOR_ELT(out, first + 1, t_col);
    SET_VECTOR_ELT(out, first + 2, t_ptr);
    UNPROTECT(4);
}

}  // namespace

extern "C" SEXP vatel_design_csr(SEXP x_i, SEXP x_p, SEXP x_x, SEXP n_rows, SEXP threads) {
    const DesignSlots d = design_slots(x_i, x_p, x_x, n_rows, threads);
    const CscArgs& c = d.c;
    const int p = c.p;
    const int* col_ptr = c.ptr;
    const int* row = c.row;
    const R_xlen_t nnz = col_ptr[p];

    const char* const names[] = {"a_col", "a_ptr", "t_val", "t_col", "t_ptr"};
    SEXP out = PROTECT(named_list(names, 5));
    SEXP a_col = PROTECT(Rf_allocVector(INTSXP, nnz));
    SEXP a_ptr = PROTECT(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(p) + 1));
    // A = X': its rows are the columns of X, shifted to 1-based.
    int* ac = INTEGER(a_col);
    int* ap = INTEGER(a_ptr);
    vatel::platform::for_blocks(0, nnz - 1, vatel::platform::usable_threads(d.threads),
                                [&](std::int64_t first, std::int64_t last, int) {
                                    for (std::int64_t k = first; k <= last; ++k) ac[k] = row[k] + 1;
                                });
    for (int j = 0; j <= p; ++j) ap[j] = col_ptr[j] + 1;
    SET_VECTOR_ELT(out, 0, a_col);
    SET_VECTOR_ELT(out, 1, a_ptr);
    design_rows(c, d.n, d.threads, out, 2);
    UNPROTECT(3);
    return out;
}

extern "C" SEXP vatel_design_rows(SEXP x_i, SEXP x_p, SEXP x_x, SEXP n_rows, SEXP threads) {
    const DesignSlots d = design_slots(x_i, x_p, x_x, n_rows, threads);
    const char* const names[] = {"t_val", "t_col", "t_ptr"};
    SEXP out = PROTECT(named_list(names, 3));
    design_rows(d.c, d.n, d.threads, out, 0);
    UNPROTECT(1);
    return out;
}

extern "C" SEXP vatel_column_max(SEXP x_p, SEXP x_x) {
    Failure f;
    CscArgs c;
    if (!csc_args(R_NilValue, x_p, x_x, -1, "x", c, f)) Rf_error("%s", f.text);
    const int p = c.p;
    const int* col_ptr = c.ptr;
    const double* val = c.val;
    SEXP out = PROTECT(Rf_allocVector(REALSXP, p));
    double* largest = REAL(out);
    for (int j = 0; j < p; ++j) {
        double m = 0.0;
        for (int k = col_ptr[j]; k < col_ptr[j + 1]; ++k) m = std::max(m, std::fabs(val[k]));
        largest[j] = m;
    }
    UNPROTECT(1);
    return out;
}

extern "C" SEXP vatel_value_scan(SEXP x_x) {
    if (TYPEOF(x_x) != REALSXP) Rf_error("x_x must be a double vector");
    const R_xlen_t nnz = XLENGTH(x_x);
    const double* val = REAL(x_x);
    double first_bad = 0.0;
    bool zero = false;
    for (R_xlen_t k = 0; k < nnz; ++k) {
        if (!std::isfinite(val[k])) {
            first_bad = static_cast<double>(k + 1);
            break;
        }
        zero = zero || val[k] == 0.0;
    }
    const char* const names[] = {"first_bad", "any_zero"};
    SEXP out = PROTECT(named_list(names, 2));
    SET_VECTOR_ELT(out, 0, Rf_ScalarReal(first_bad));
    SET_VECTOR_ELT(out, 1, Rf_ScalarLogical(zero));
    UNPROTECT(1);
    return out;
}

namespace {

// A design X (n x p) held both ways, as the fits hold it: by columns (the
// dgCMatrix slots, 0-based) and by rows (A' in CSR, 1-based), with a scale
// for each column; the Gram matrix below is that of X diag(scale).  The
// scaled entry is formed as x * scale, the one multiplication that scaling
// the columns first would make.
struct ScaledDesign {
    int n = 0, p = 0;
    const int *col_row = nullptr, *col_ptr = nullptr;
    const double* col_val = nullptr;
    const int *row_col = nullptr, *row_ptr = nullptr;
    const double* row_val = nullptr;
    const double* scale = nullptr;

    // Entry q of the rows (0-based position): its column (0-based) and value.
    int row_column(int q) const { return row_col[q] - 1; }
    double row_value(int q) const { return row_val[q] * scale[row_col[q] - 1]; }
    int row_begin(int t) const { return row_ptr[t] - 1; }
    int row_end(int t) const { return row_ptr[t + 1] - 1; }
};

// The upper triangle of the Gram matrix by columns (0-based rows, sorted).
// Entry (i, j), i <= j, is the sum over the rows t that hold both columns,
// in increasing t, of X(t, i) X(t, j), accumulated from zero: the order in
// which Matrix::crossprod() (CHOLMOD) sums it, so that the two agree to the
// last bit.
struct UpperGram {
    std::vector<int> col_ptr, row;
    std::vector<double> val;
};

// The Gram matrix may be summed on several threads, each owning a
// contiguous range of columns (its entries (i, j) with j in the range):
// every entry is still summed by one thread over t in increasing order from
// zero, so the result is the same to the last bit for every thread count.

// With few columns next to the rows (the packed triangle within four
// doubles per row), the rows are read once, in order, each adding its
// products to a packed upper triangle (column j from j(j+1)/2): every entry
// still sums over t in increasing order from zero, and the rows of X are
// read sequentially instead of once per column.  This sums the columns
// first..last of the triangle (each row's columns increase, so the entries
// of a row in that range are one run).
std::size_t packed_column_start(int j) { return static_cast<std::size_t>(j) * (j + 1) / 2; }

void packed_gram_columns(const ScaledDesign& x, int first, int last, double* sum,
                         char* stored) {
    for (int t = 0; t < x.n; ++t) {
        int q = x.row_begin(t);
        const int end = x.row_end(t);
        while (q < end && x.row_column(q) < first) ++q;
        for (; q < end && x.row_column(q) <= last; ++q) {
            const double x_tj = x.row_value(q);
            const std::size_t start = packed_column_start(x.row_column(q));
            for (int r = x.row_begin(t); r <= q; ++r) {
                const std::size_t at = start + static_cast<std::size_t>(x.row_column(r));
                sum[at] += x.row_value(r) * x_tj;
                stored[at] = 1;
            }
        }
    }
}

// The first column of each of `parts` ranges of the columns 0..p-1 that
// split a total into nearly equal shares, where before(j) is the part of
// the total held by the columns before j (non-decreasing in j, before(p)
// the total); ranges[parts] = p.
template <class Before>
std::vector<int> ranges_by_share(int p, int parts, Before before) {
    std::vector<int> ranges(static_cast<std::size_t>(parts) + 1, p);
    const double total = static_cast<double>(before(p));
    int j = 0;
    ranges[0] = 0;
    for (int b = 1; b < parts; ++b) {
        const double share = total * b / parts;
        while (j < p && static_cast<double>(before(j)) < share) ++j;
        ranges[b] = j;
    }
    return ranges;
}

// Column ranges that split the packed triangle into nearly equal shares.
std::vector<int> packed_ranges(int p, int parts) {
    return ranges_by_share(p, parts, packed_column_start);
}

// A triangle larger than this is summed by column ranges of about this
// size even on one thread, each range in one pass over the rows: the
// updates then stay within a cached part of the triangle.  (At n = 1e6 and
// p = 2001, an 18 MB triangle, one pass took 1.26 s and passes over ranges
// of about 4.5 MB 0.33 s; ranges of 2 MB and less were slower again, each
// pass reading all of X.)
constexpr std::size_t kPackedSegmentBytes = std::size_t{4} << 20;

void packed_gram(const ScaledDesign& x, UpperGram& g, int threads) {
    const int p = x.p;
    const std::size_t packed = packed_column_start(p);
    std::vector<double> sum(packed, 0.0);
    std::vector<char> stored(packed, 0);
    const std::int64_t by_cache = static_cast<std::int64_t>(
        (packed * (sizeof(double) + 1) + kPackedSegmentBytes - 1) / kPackedSegmentBytes);
    const int parts = static_cast<int>(
        std::max<std::int64_t>(1, std::min<std::int64_t>(std::max<std::int64_t>(threads, by_cache), p)));
    const std::vector<int> ranges = packed_ranges(p, parts);
    vatel::platform::for_tasks(parts, threads, [&](int b) {
        if (ranges[b] < ranges[b + 1])
            packed_gram_columns(x, ranges[b], ranges[b + 1] - 1, sum.data(), stored.data());
    });
    for (int j = 0; j < p; ++j) {
        const std::size_t start = packed_column_start(j);
        for (int i = 0; i <= j; ++i) {
            if (!stored[start + i]) continue;
            g.row.push_back(i);
            g.val.push_back(sum[start + i]);
        }
        g.col_ptr[static_cast<std::size_t>(j) + 1] = static_cast<int>(g.row.size());
    }
}

// Otherwise column by column: the rows t of column j, and in each the
// columns i <= j (each row's columns increase).  Columns first..last go to
// `part`, whose count[j - first] is the number of entries of column j.
struct GramPart {
    std::vector<int> row, count;
    std::vector<double> val;
};

void columnwise_gram_columns(const ScaledDesign& x, int first, int last, GramPart& part) {
    std::vector<double> sum(static_cast<std::size_t>(last) + 1, 0.0);
    std::vector<int> mark(static_cast<std::size_t>(last) + 1, -1), touched;
    part.count.assign(static_cast<std::size_t>(last - first) + 1, 0);
    for (int j = first; j <= last; ++j) {
        touched.clear();
        for (int k = x.col_ptr[j]; k < x.col_ptr[j + 1]; ++k) {
            const int t = x.col_row[k];
            const double x_tj = x.col_val[k] * x.scale[j];
            for (int q = x.row_begin(t); q < x.row_end(t) && x.row_column(q) <= j; ++q) {
                const int i = x.row_column(q);
                if (mark[i] != j) {
                    mark[i] = j;
                    sum[i] = 0.0;
                    touched.push_back(i);
                }
                sum[i] += x.row_value(q) * x_tj;
            }
        }
        const std::size_t before = part.row.size();
        // The rows of column j in increasing order: sorted when few, else
        // read off the marks of rows 0..j.
        if (touched.size() * 16 < static_cast<std::size_t>(j) + 1) {
            std::sort(touched.begin(), touched.end());
            for (const int i : touched) {
                part.row.push_back(i);
                part.val.push_back(sum[i]);
            }
        } else {
            for (int i = 0; i <= j; ++i) {
                if (mark[i] != j) continue;
                part.row.push_back(i);
                part.val.push_back(sum[i]);
            }
        }
        part.count[j - first] = static_cast<int>(part.row.size() - before);
    }
}

// Column ranges by nearly equal shares of X's entries.
std::vector<int> entry_ranges(const ScaledDesign& x, int parts) {
    return ranges_by_share(x.p, parts, [&x](int j) { return x.col_ptr[j]; });
}

void columnwise_gram(const ScaledDesign& x, UpperGram& g, int threads) {
    const int parts = std::max(1, std::min(threads, x.p));
    const std::vector<int> ranges = entry_ranges(x, parts);
    std::vector<GramPart> pieces(static_cast<std::size_t>(parts));
    // A piece that runs out of memory is reported once all are done.
    std::vector<char> short_of_memory(static_cast<std::size_t>(parts), 0);
    vatel::platform::for_tasks(parts, threads, [&](int b) {
        if (ranges[b] >= ranges[b + 1]) return;
        try {
            columnwise_gram_columns(x, ranges[b], ranges[b + 1] - 1, pieces[b]);
        } catch (const std::bad_alloc&) {
            short_of_memory[b] = 1;
        }
    });
    if (std::find(short_of_memory.begin(), short_of_memory.end(), 1) != short_of_memory.end())
        throw std::bad_alloc();
    for (int b = 0; b < parts; ++b) {
        GramPart& piece = pieces[b];
        for (int j = ranges[b]; j < ranges[b + 1]; ++j)
            g.col_ptr[static_cast<std::size_t>(j) + 1] =
                g.col_ptr[static_cast<std::size_t>(j)] + piece.count[j - ranges[b]];
        g.row.insert(g.row.end(), piece.row.begin(), piece.row.end());
        g.val.insert(g.val.end(), piece.val.begin(), piece.val.end());
        piece = GramPart();
    }
}

UpperGram upper_gram(const ScaledDesign& x, int threads) {
    UpperGram g;
    g.col_ptr.assign(static_cast<std::size_t>(x.p) + 1, 0);
    const std::int64_t packed = static_cast<std::int64_t>(x.p) * (x.p + 1) / 2;
    if (packed <= 4 * static_cast<std::int64_t>(x.n)) {
        packed_gram(x, g, threads);
    } else {
        columnwise_gram(x, g, threads);
    }
    return g;
}

// The CSC slots of X (0-based, p columns over n rows), checked.
bool csc_slots(SEXP x_i, SEXP x_p, SEXP x_x, int n, ScaledDesign& d, Failure& f) {
    CscArgs c;
    if (!csc_args(x_i, x_p, x_x, n, "x", c, f)) return false;
    d.p = c.p;
    d.col_ptr = c.ptr;
    d.col_row = c.row;
    d.col_val = c.val;
    return true;
}

}  // namespace

extern "C" SEXP vatel_gram(SEXP x_i, SEXP x_p, SEXP x_x, SEXP t_val, SEXP t_col, SEXP t_ptr,
                           SEXP scale, SEXP threads) {
    Failure f;
    const int thread_count = scalar_int(threads, "threads", f);
    if (!f.set() && thread_count < 1) f.say("threads must be at least 1");
    ScaledDesign d;
    d.n = static_cast<int>(XLENGTH(t_ptr)) - 1;
    if (TYPEOF(t_ptr) != INTSXP || d.n < 0) f.say("t_ptr must hold the row pointers of X");
    if (!f.set() && csc_slots(x_i, x_p, x_x, d.n, d, f)) {
        const std::int64_t nnz =
            csr_pattern(t_col, t_ptr, d.n, d.p, "X by rows", d.row_col, d.row_ptr, f);
        if (!f.set() && nnz != d.col_ptr[d.p])
            f.say("X by rows must have the entries of X by columns");
        d.row_val = doubles(t_val, "t_val", nnz, f);
        d.scale = doubles(scale, "scale", d.p, f);
    }
    if (f.set()) Rf_error("%s", f.text);
    UpperGram g;
    try {
        g = upper_gram(d, vatel::platform::usable_threads(thread_count));
    } catch (const std::bad_alloc&) {
        f.say("not enough memory for the Gram matrix of the design");
    } catch (const std::length_error&) {
        f.say("the Gram matrix of the design has too many entries");
    }
    if (f.set()) Rf_error("%s", f.text);
    const char* const names[] = {"i", "p", "x"};
    SEXP out = PROTECT(named_list(names, 3));
    SET_VECTOR_ELT(out, 0, integer_vector(g.row));
    SET_VECTOR_ELT(out, 1, integer_vector(g.col_ptr));
    SET_VECTOR_ELT(out, 2, double_vector(g.val));
    UNPROTECT(1);
    return out;
}

namespace {

// Whether every one of the n values is finite and strictly positive.
bool all_positive(const double* x, R_xlen_t n) {
    for (R_xlen_t i = 0; i < n; ++i)
        if (!(std::isfinite(x[i]) && x[i] > 0.0)) return false;
    return true;
}

}  // namespace

extern "C" SEXP vatel_positive_scan(SEXP parts) {
    if (TYPEOF(parts) != VECSXP) Rf_error("parts must be a list of double vectors");
    const R_xlen_t count = XLENGTH(parts);
    for (R_xlen_t k = 0; k < count; ++k) {
        SEXP v = VECTOR_ELT(parts, k);
        if (TYPEOF(v) != REALSXP || !all_positive(REAL(v), XLENGTH(v)))
            return Rf_ScalarInteger(static_cast<int>(k + 1));
    }
    return Rf_ScalarInteger(0);
}

namespace {

// The dual slacks of the start: z = pmax(-e, 0) + m and w = pmax(e, 0) + m.
// The negative part of e plus the margin, and the positive part plus the
// margin: -e + m is m - e to the bit, and 0 + m is m.
void start_slacks(const double* e, R_xlen_t n, double m, double* z, double* w) {
    for (R_xlen_t i = 0; i < n; ++i) {
        z[i] = e[i] < 0.0 ? m - e[i] : m;
        w[i] = e[i] > 0.0 ? e[i] + m : m;
    }
}

}  // namespace

extern "C" SEXP vatel_start_slacks(SEXP residuals, SEXP margin) {
    Failure f;
    const double m = scalar_double(margin, "margin", f);
    if (!f.set() && TYPEOF(residuals) != REALSXP) f.say("residuals must be a double vector");
    if (f.set()) Rf_error("%s", f.text);
    const R_xlen_t n = XLENGTH(residuals);
    const double* e = REAL(residuals);
    const char* const names[] = {"z", "w"};
    SEXP out = PROTECT(named_list(names, 2));
    SEXP z = PROTECT(Rf_allocVector(REALSXP, n));
    SEXP w = PROTECT(Rf_allocVector(REALSXP, n));
    start_slacks(e, n, m, REAL(z), REAL(w));
    SET_VECTOR_ELT(out, 0, z);
    SET_VECTOR_ELT(out, 1, w);
    UNPROTECT(3);
    return out;
}

extern "C" SEXP vatel_column_sums(SEXP x_i, SEXP x_p, SEXP x_x, SEXP threads) {
    Failure f;
    const int thread_count = scalar_int(threads, "threads", f);
    if (!f.set() && thread_count < 1) f.say("threads must be at least 1");
    ScaledDesign d;
    if (!f.set()) csc_slots(x_i, x_p, x_x, INT32_MAX, d, f);
    if (f.set()) Rf_error("%s", f.text);
    const int team = vatel::platform::usable_threads(thread_count);
    const char* const names[] = {"plain", "weighted", "squares"};
    SEXP out = PROTECT(named_list(names, 3));
    SEXP plain = PROTECT(Rf_allocVector(REALSXP, d.p));
    SEXP weighted = PROTECT(Rf_allocVector(REALSXP, d.p));
    SEXP squares = PROTECT(Rf_allocVector(REALSXP, d.p));
    double* plain_sum = REAL(plain);
    double* weighted_sum = REAL(weighted);
    double* square_sum = REAL(squares);
    try {
        // The fingerprint's weight of each row, computed once per row
        // rather than once per entry: the same doubles, since each is the
        // same expression of the row number.
        const int nnz = d.col_ptr[d.p];
        int rows = 0;
        for (int k = 0; k < nnz; ++k) rows = std::max(rows, d.col_row[k] + 1);
        std::vector<double> row_weight(static_cast<std::size_t>(rows));
        vatel::platform::for_blocks(0, static_cast<std::int64_t>(rows) - 1, team,
                                    [&](std::int64_t first, std::int64_t last, int) {
                                        for (std::int64_t i = first; i <= last; ++i)
                                            row_weight[i] =
                                                std::sin(1.1 + 0.7 * static_cast<int>(i)) + 2.0;
                                    });
        // Each column summed whole by one thread, in its own order: the
        // same sums for every thread count.  The threads take ranges of
        // columns of nearly equal entry counts.
        const int parts = std::max(1, std::min(team, d.p));
        const std::vector<int> ranges = entry_ranges(d, parts);
        vatel::platform::for_tasks(parts, team, [&](int b) {
            for (int j = ranges[b]; j < ranges[b + 1]; ++j) {
                double sum = 0.0, weighted_total = 0.0, square_total = 0.0;
                for (int k = d.col_ptr[j]; k < d.col_ptr[j + 1]; ++k) {
                    const double v = d.col_val[k];
                    sum += v;
                    weighted_total += v * row_weight[d.col_row[k]];
                    square_total += v * v;
                }
                plain_sum[j] = sum;
                weighted_sum[j] = weighted_total;
                square_sum[j] = square_total;
            }
        });
    } catch (const std::bad_alloc&) {
        f.say("not enough memory for the column sums");
    }
    if (f.set()) Rf_error("%s", f.text);
    SET_VECTOR_ELT(out, 0, plain);
    SET_VECTOR_ELT(out, 1, weighted);
    SET_VECTOR_ELT(out, 2, squares);
    UNPROTECT(4);
    return out;
}

extern "C" SEXP vatel_scale_columns(SEXP x_p, SEXP x_x, SEXP scale, SEXP threads) {
    Failure f;
    const int thread_count = scalar_int(threads, "threads", f);
    if (!f.set() && thread_count < 1) f.say("threads must be at least 1");
    const int p = static_cast<int>(XLENGTH(x_p)) - 1;
    if (!f.set() && (TYPEOF(x_p) != INTSXP || p < 0)) f.say("x_p must hold the column pointers of X");
    const int* col_ptr = f.set() ? nullptr : INTEGER(x_p);
    if (!f.set() && col_ptr[0] != 0) f.say("x_p must start at 0");
    for (int j = 0; !f.set() && j < p; ++j)
        if (col_ptr[j + 1] < col_ptr[j]) f.say("x_p must not decrease (column pointer %d)", j + 2);
    const double* val = f.set() ? nullptr : doubles(x_x, "x_x", col_ptr[p], f);
    const double* d = f.set() ? nullptr : doubles(scale, "scale", p, f);
    if (f.set()) Rf_error("%s", f.text);
    SEXP out = PROTECT(Rf_allocVector(REALSXP, col_ptr[p]));
    double* scaled = REAL(out);
    // Each entry times its column's scale: the one product that
    // x * rep(scale, diff(p)) forms for it (threads take ranges of columns
    // of nearly equal entry counts).
    const int team = vatel::platform::usable_threads(thread_count);
    const int parts = std::max(1, std::min(team, p));
    const std::vector<int> ranges =
        ranges_by_share(p, parts, [col_ptr](int j) { return col_ptr[j]; });
    vatel::platform::for_tasks(parts, team, [&](int b) {
        for (int j = ranges[b]; j < ranges[b + 1]; ++j)
            for (int k = col_ptr[j]; k < col_ptr[j + 1]; ++k) scaled[k] = val[k] * d[j];
    });
    UNPROTECT(1);
    return out;
}

extern "C" SEXP vatel_residuals(SEXP t_val, SEXP t_col, SEXP t_ptr, SEXP beta, SEXP y,
                                SEXP threads) {
    Failure f;
    const int thread_count = scalar_int(threads, "threads", f);
    if (!f.set() && thread_count < 1) f.say("threads must be at least 1");
    const int p = f.set() ? 0 : static_cast<int>(XLENGTH(beta));
    if (!f.set() && TYPEOF(beta) != REALSXP) f.say("beta must be a double vector");
    const int n = static_cast<int>(XLENGTH(t_ptr)) - 1;
    const int *col = nullptr, *ptr = nullptr;
    std::int64_t nnz = 0;
    if (!f.set()) nnz = csr_pattern(t_col, t_ptr, n, p, "X by rows", col, ptr, f);
    const double* val = f.set() ? nullptr : doubles(t_val, "t_val", nnz, f);
    const double* response = f.set() ? nullptr : doubles(y, "y", n, f);
    if (!f.set() && XLENGTH(y) != n) f.say("y must have one value per row of X");
    if (f.set()) Rf_error("%s", f.text);
    const double* b = REAL(beta);
    SEXP out = PROTECT(Rf_allocVector(REALSXP, n));
    double* e = REAL(out);
    // Each row's product summed from zero over its columns in increasing
    // order, as X %*% beta sums it by columns, then taken from y.
    vatel::platform::for_blocks(
        1, n, vatel::platform::usable_threads(thread_count),
        [&](std::int64_t first, std::int64_t last, int) {
            for (std::int64_t r = first - 1; r < last; ++r) {
                double sum = 0.0;
                for (int q = ptr[r] - 1; q < ptr[r + 1] - 1; ++q) sum += val[q] * b[col[q] - 1];
                e[r] = response[r] - sum;
            }
        });
    UNPROTECT(1);
    return out;
}

namespace {

// A' of a design (CSR, 1-based, n rows over p columns) from the R list
// arguments, checked.
struct RowsArgs {
    int n = 0, p = 0;
    const int *col = nullptr, *ptr = nullptr;
    const double* val = nullptr;
};

bool rows_args(SEXP t_val, SEXP t_col, SEXP t_ptr, SEXP n_cols, RowsArgs& r, Failure& f) {
    r.p = scalar_int(n_cols, "n_cols", f);
    if (f.set()) return false;
    r.n = static_cast<int>(XLENGTH(t_ptr)) - 1;
    const std::int64_t nnz = csr_pattern(t_col, t_ptr, r.n, r.p, "X by rows", r.col, r.ptr, f);
    r.val = doubles(t_val, "t_val", nnz, f);
    return !f.set();
}

}  // namespace

extern "C" SEXP vatel_select_rows(SEXP t_val, SEXP t_col, SEXP t_ptr, SEXP n_cols, SEXP rows) {
    Failure f;
    RowsArgs r;
    rows_args(t_val, t_col, t_ptr, n_cols, r, f);
    const int* pick = f.set() ? nullptr : integers(rows, "rows", 0, f);
    const R_xlen_t count = f.set() ? 0 : XLENGTH(rows);
    std::int64_t nnz = 0;
    for (R_xlen_t k = 0; !f.set() && k < count; ++k) {
        if (pick[k] < 1 || pick[k] > r.n) {
            f.say("rows: row %d is outside 1..%d", pick[k], r.n);
        } else {
            nnz += r.ptr[pick[k]] - r.ptr[pick[k] - 1];
        }
    }
    if (!f.set() && nnz > INT32_MAX - 1) f.say("the selected rows hold too many entries");
    if (f.set()) Rf_error("%s", f.text);
    const char* const names[] = {"t_val", "t_col", "t_ptr"};
    SEXP out = PROTECT(named_list(names, 3));
    SEXP val = PROTECT(Rf_allocVector(REALSXP, nnz));
    SEXP col = PROTECT(Rf_allocVector(INTSXP, nnz));
    SEXP ptr = PROTECT(Rf_allocVector(INTSXP, count + 1));
    int* pp = INTEGER(ptr);
    pp[0] = 1;
    int at = 0;
    for (R_xlen_t k = 0; k < count; ++k) {
        for (int q = r.ptr[pick[k] - 1] - 1; q < r.ptr[pick[k]] - 1; ++q, ++at) {
            REAL(val)[at] = r.val[q];
            INTEGER(col)[at] = r.col[q];
        }
        pp[k + 1] = at + 1;
    }
    SET_VECTOR_ELT(out, 0, val);
    SET_VECTOR_ELT(out, 1, col);
    SET_VECTOR_ELT(out, 2, ptr);
    UNPROTECT(4);
    return out;
}

extern "C" SEXP vatel_band_sums(SEXP t_val, SEXP t_col, SEXP t_ptr, SEXP n_cols, SEXP side) {
    Failure f;
    RowsArgs r;
    rows_args(t_val, t_col, t_ptr, n_cols, r, f);
    const int* code = f.set() ? nullptr : integers(side, "side", r.n, f);
    if (f.set()) Rf_error("%s", f.text);
    const char* const names[] = {"above", "low", "high"};
    SEXP out = PROTECT(named_list(names, 3));
    SEXP above = PROTECT(Rf_allocVector(REALSXP, r.p));
    SEXP low = PROTECT(Rf_allocVector(REALSXP, r.p));
    SEXP high = PROTECT(Rf_allocVector(REALSXP, r.p));
    double* a = REAL(above);
    double* lo = REAL(low);
    double* hi = REAL(high);
    std::fill(a, a + r.p, 0.0);
    std::fill(lo, lo + r.p, 0.0);
    std::fill(hi, hi + r.p, 0.0);
    // Rows in increasing order: every column sum adds its rows in order.
    for (int t = 0; t < r.n; ++t) {
        if (code[t] != 1 && code[t] != 2) continue;
        for (int q = r.ptr[t] - 1; q < r.ptr[t + 1] - 1; ++q) {
            const int j = r.col[q] - 1;
            const double v = r.val[q];
            if (code[t] == 2) {
                a[j] += v;
            } else if (v < 0.0) {
                lo[j] += v;
            } else {
                hi[j] += v;
            }
        }
    }
    SET_VECTOR_ELT(out, 0, above);
    SET_VECTOR_ELT(out, 1, low);
    SET_VECTOR_ELT(out, 2, high);
    UNPROTECT(4);
    return out;
}

namespace {

// An optional double argument: NULL, or a vector of exactly `length`
// values.  Returns nullptr for NULL.
const double* optional_doubles(SEXP v, const char* name, R_xlen_t length, Failure& f) {
    if (v == R_NilValue) return nullptr;
    if (TYPEOF(v) != REALSXP || XLENGTH(v) != length) {
        f.say("%s must be NULL or a double vector of length %lld", name,
              static_cast<long long>(length));
        return nullptr;
    }
    return REAL(v);
}

}  // namespace

namespace {

// An accumulated sum converted as R's sum() converts it: beyond the range
// of a double it is an infinity.
template <class Sum>
double as_r_sum(Sum sum) {
    if (sum > DBL_MAX) return R_PosInf;
    if (sum < -DBL_MAX) return R_NegInf;
    return static_cast<double>(sum);
}

// sum() of the values term(0), ..., term(n - 1) as R evaluates it: added
// in order from zero in R's accumulator, a long double where R has one
// (`extended`, capabilities("long.double")), else a double.
template <class Term>
double r_sum_of(R_xlen_t n, bool extended, Term&& term) {
    if (extended) {
        long double sum = 0.0L;
        for (R_xlen_t i = 0; i < n; ++i) sum += term(i);
        return as_r_sum(sum);
    }
    double sum = 0.0;
    for (R_xlen_t i = 0; i < n; ++i) sum += term(i);
    return as_r_sum(sum);
}

double r_sum(const double* x, R_xlen_t n, bool extended) {
    return r_sum_of(n, extended, [x](R_xlen_t i) { return x[i]; });
}

// sum(a * b): each product rounded to a double before it is added.
double r_sum_of_products(const double* a, const double* b, R_xlen_t n, bool extended) {
    return r_sum_of(n, extended, [a, b](R_xlen_t i) {
        const double product = a[i] * b[i];
        return product;
    });
}

// A TRUE or FALSE argument.
bool flag(SEXP v, const char* name, Failure& f) {
    if (!(TYPEOF(v) == LGLSXP && XLENGTH(v) == 1 && LOGICAL(v)[0] != NA_LOGICAL)) {
        f.say("%s must be TRUE or FALSE", name);
        return false;
    }
    return LOGICAL(v)[0] != 0;
}

// The duality gap sum(z * x) + sum(w * s) of a plain iterate.
double plain_gap(const double* x, const double* s, const double* z, const double* w,
                 R_xlen_t n, bool extended) {
    return r_sum_of_products(z, x, n, extended) + r_sum_of_products(w, s, n, extended);
}

}  // namespace

namespace {

// The fitted values and residuals of coefficients b on X by columns
// (0-based CSC), with an optional offset and weights, and the check loss
// of each residual.
struct FitValues {
    const CscArgs& x;
    const double *b, *response, *offset, *weight;
    double below, above;  // tau - 1 and tau - 0
    double *fit, *residual;

    // Observations first..last (0-based).  X b by columns, each row's sum
    // running from zero over its entries column after column: the order in
    // which as.vector(X %*% b) sums it (a column's rows increase, so its
    // entries in the range are one run).  Then the offset and the
    // residual, each the one operation that fitted + offset and y - fitted
    // make for it.
    void rows(std::int64_t first, std::int64_t last) const {
        std::fill(fit + first, fit + last + 1, 0.0);
        for (int j = 0; j < x.p; ++j) {
            const double b_j = b[j];
            const int end = x.ptr[j + 1];
            int k = static_cast<int>(
                std::lower_bound(x.row + x.ptr[j], x.row + end, static_cast<int>(first)) - x.row);
            for (; k < end && x.row[k] <= last; ++k) fit[x.row[k]] += x.val[k] * b_j;
        }
        for (std::int64_t i = first; i <= last; ++i) {
            if (offset != nullptr) fit[i] = fit[i] + offset[i];
            residual[i] = response[i] - fit[i];
        }
    }

    // The check loss of observation i, the one product that
    // w * e * (tau - (e < 0)) forms for it (w * e is e itself without
    // weights, and tau - TRUE is tau - 1).
    double loss(R_xlen_t i) const {
        const double weighted = weight != nullptr ? weight[i] * residual[i] : residual[i];
        return weighted * (residual[i] < 0.0 ? below : above);
    }
};

}  // namespace

extern "C" SEXP vatel_fit_values(SEXP x_i, SEXP x_p, SEXP x_x, SEXP beta, SEXP y, SEXP offset,
                                 SEXP weights, SEXP tau, SEXP threads, SEXP long_double) {
    Failure f;
    const int thread_count = scalar_int(threads, "threads", f);
    if (!f.set() && thread_count < 1) f.say("threads must be at least 1");
    const double* response = f.set() ? nullptr : (TYPEOF(y) == REALSXP ? REAL(y) : nullptr);
    if (!f.set() && response == nullptr) f.say("y must be a double vector");
    const R_xlen_t n = f.set() ? 0 : XLENGTH(y);
    if (!f.set() && n > INT_MAX) f.say("y has more values than an int can count");
    const double quantile = f.set() ? 0.0 : scalar_double(tau, "tau", f);
    CscArgs c;
    if (!f.set()) csc_args(x_i, x_p, x_x, static_cast<int>(n), "x", c, f);
    const double* b = f.set() ? nullptr : doubles(beta, "beta", c.p, f);
    if (!f.set() && XLENGTH(beta) != c.p) f.say("beta must have one value per column of X");
    const double* off = f.set() ? nullptr : optional_doubles(offset, "offset", n, f);
    const double* w = f.set() ? nullptr : optional_doubles(weights, "weights", n, f);
    const bool extended = f.set() ? false : flag(long_double, "long_double", f);
    if (f.set()) Rf_error("%s", f.text);

    const char* const names[] = {"fitted", "residuals", "objective"};
    SEXP out = PROTECT(named_list(names, 3));
    SEXP fitted = PROTECT(Rf_allocVector(REALSXP, n));
    SEXP residuals = PROTECT(Rf_allocVector(REALSXP, n));
    SEXP objective = PROTECT(Rf_ScalarReal(NA_REAL));
    const FitValues values{c,   b,    response, off, w, quantile - 1.0, quantile - 0.0,
                           REAL(fitted), REAL(residuals)};
    // Threads take ranges of observations, each whole.
    const int team = vatel::platform::usable_threads(thread_count);
    const int parts = n > 0 ? static_cast<int>(std::min<R_xlen_t>(team, n)) : 1;
    vatel::platform::for_tasks(parts, team, [&](int part) {
        std::int64_t first = 0, last = 0;
        vatel::platform::block_bounds(0, n, part, parts, first, last);
        values.rows(first, last);
    });
    // The objective sum(loss), each loss formed from its residual as it is
    // added, in order as sum() adds (no vector of the losses).
    REAL(objective)[0] = r_sum_of(n, extended, [&values](R_xlen_t i) { return values.loss(i); });
    SET_VECTOR_ELT(out, 0, fitted);
    SET_VECTOR_ELT(out, 1, residuals);
    SET_VECTOR_ELT(out, 2, objective);
    UNPROTECT(4);
    return out;
}

extern "C" SEXP vatel_fit_run_start(SEXP workspace, SEXP a_t_val, SEXP a_t_col, SEXP a_t_ptr,
                                    SEXP a_val, SEXP a_col, SEXP a_ptr, SEXP b, SEXP y,
                                    SEXP residuals, SEXP margin, SEXP tau, SEXP tol,
                                    SEXP iter_limit, SEXP unroll, SEXP threads,
                                    SEXP long_double) {
    Failure f;
    FitWorkspace* ws = workspace_of(workspace, f);
    const double quantile = scalar_double(tau, "tau", f);
    const double relative_tol = scalar_double(tol, "tol", f);
    const double m = scalar_double(margin, "margin", f);
    const int limit = scalar_int(iter_limit, "iter_limit", f);
    const int level = scalar_int(unroll, "unroll", f);
    const int thread_count = scalar_int(threads, "threads", f);
    if (!f.set() && thread_count < 1) f.say("threads must be at least 1");
    const bool extended = f.set() ? false : flag(long_double, "long_double", f);
    if (f.set()) Rf_error("%s", f.text);
    if (ws->status() != 0)
        Rf_error("the analysis of this workspace failed (status %d)", ws->status());
    if (ws->constrained()) Rf_error("this entry runs the plain fit only");

    const DesignArgs d = design_args(a_t_val, a_t_col, a_t_ptr, a_val, a_col, a_ptr, f);
    const R_xlen_t n = d.n;
    const double* bv = doubles(b, "b", d.m, f);
    doubles(y, "y", d.m, f);
    const double* e = doubles(residuals, "residuals", n, f);
    if (f.set()) Rf_error("%s", f.text);

    const char* const names[] = {"info", "iterations", "x",       "y",        "timing",
                                 "bytes", "gap",       "gap_tol", "bad_start"};
    SEXP out = PROTECT(named_list(names, 9));
    SET_VECTOR_ELT(out, 0, Rf_ScalarInteger(0));
    SET_VECTOR_ELT(out, 1, Rf_ScalarInteger(0));
    SET_VECTOR_ELT(out, 2, Rf_allocVector(REALSXP, n));
    SET_VECTOR_ELT(out, 3, copy_of(y));
    SET_VECTOR_ELT(out, 4, Rf_allocVector(REALSXP, 7));
    std::fill(REAL(VECTOR_ELT(out, 4)), REAL(VECTOR_ELT(out, 4)) + 7, 0.0);
    SET_VECTOR_ELT(out, 5, Rf_ScalarReal(0.0));
    SET_VECTOR_ELT(out, 6, Rf_ScalarReal(NA_REAL));
    SET_VECTOR_ELT(out, 7, Rf_ScalarReal(NA_REAL));
    SET_VECTOR_ELT(out, 8, Rf_ScalarInteger(0));
    double* x = REAL(VECTOR_ELT(out, 2));
    try {
        // Only the dual x goes back to R; s, z and w live for the run.
        std::vector<double> s(static_cast<std::size_t>(n)), z(s.size()), w(s.size());
        // The start of .rq_start, written straight into the iterate that
        // the run overwrites: x = rep(1 - tau, n), s = rep(tau, n) and the
        // slacks.
        std::fill(x, x + n, 1.0 - quantile);
        std::fill(s.begin(), s.end(), quantile);
        start_slacks(e, n, m, z.data(), w.data());
        // The first part (x, s, z, w) that is not finite and positive, if
        // any: then nothing is run.
        const double* const parts[] = {x, s.data(), z.data(), w.data()};
        int bad = 0;
        for (int k = 0; bad == 0 && k < 4; ++k)
            if (!all_positive(parts[k], n)) bad = k + 1;
        INTEGER(VECTOR_ELT(out, 8))[0] = bad;
        if (bad == 0) {
            const double gap_tol =
                relative_tol * plain_gap(x, s.data(), z.data(), w.data(), n, extended);
            REAL(VECTOR_ELT(out, 7))[0] = gap_tol;
            const vatel::solvers::PlainIterate it{x, s.data(), REAL(VECTOR_ELT(out, 3)),
                                                  z.data(), w.data()};
            run_plain_iterate(*ws, d, bv, it, gap_tol, limit, level, thread_count,
                              INTEGER(VECTOR_ELT(out, 0))[0], INTEGER(VECTOR_ELT(out, 1))[0],
                              REAL(VECTOR_ELT(out, 4)), f);
            REAL(VECTOR_ELT(out, 5))[0] = static_cast<double>(ws->bytes());
            REAL(VECTOR_ELT(out, 6))[0] = plain_gap(x, s.data(), z.data(), w.data(), n, extended);
        }
    } catch (const std::bad_alloc&) {
        f.say("not enough memory for the work arrays of the fit");
    }
    if (f.set()) Rf_error("%s", f.text);
    UNPROTECT(1);
    return out;
}

extern "C" SEXP vatel_median_parts(SEXP y) {
    Failure f;
    if (TYPEOF(y) != REALSXP) f.say("y must be a double vector");
    if (f.set()) Rf_error("%s", f.text);
    const R_xlen_t n = XLENGTH(y);
    const double* v = REAL(y);
    for (R_xlen_t i = 0; !f.set() && i < n; ++i)
        if (!std::isfinite(v[i])) f.say("y must be finite (value %lld is not)", static_cast<long long>(i + 1));
    if (f.set()) Rf_error("%s", f.text);
    // The order statistics half and (for an even count) half + 1 of the
    // nonzero |y|, from 1 with half = (count + 1) %/% 2: the values that
    // sort(x, partial = ...)[...] puts there, since an order statistic is
    // one value however the ties fall.
    double parts[2] = {0.0, 0.0};
    std::size_t count = 0;
    try {
        std::vector<double> magnitude;
        magnitude.reserve(static_cast<std::size_t>(n));
        for (R_xlen_t i = 0; i < n; ++i)
            if (v[i] != 0.0) magnitude.push_back(std::fabs(v[i]));
        count = magnitude.size();
        if (count > 0) {
            const std::size_t half = (count + 1) / 2;
            const auto at = magnitude.begin() + static_cast<std::ptrdiff_t>(half - 1);
            std::nth_element(magnitude.begin(), at, magnitude.end());
            parts[0] = *at;
            if (count % 2 == 0) parts[1] = *std::min_element(at + 1, magnitude.end());
        }
    } catch (const std::bad_alloc&) {
        f.say("not enough memory for the median of y");
    }
    if (f.set()) Rf_error("%s", f.text);
    const R_xlen_t length = count == 0 ? 0 : (count % 2 == 0 ? 2 : 1);
    SEXP out = PROTECT(Rf_allocVector(REALSXP, length));
    std::copy(parts, parts + length, REAL(out));
    UNPROTECT(1);
    return out;
}
