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
#include <cstdint>
#include <cstdio>
#include <new>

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
                                  SEXP a_t_ptr, SEXP constraints, SEXP cache_kb) {
    Failure f;
    vatel::solvers::DesignPattern d;
    d.n_obs = scalar_int(n_obs, "n_obs", f);
    const int cache = scalar_int(cache_kb, "cache_kb", f);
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
        ws = new FitWorkspace(d, cache);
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
            const sv::PlainProblem problem{n, m, a_t, a, bv};
            if (!ws->matches(problem)) {
                f.say("the matrices do not have the dimensions and entry counts of the "
                      "analysed design");
            } else {
                const sv::PlainIterate it{REAL(VECTOR_ELT(out, 2)), REAL(VECTOR_ELT(out, 3)),
                                          REAL(VECTOR_ELT(out, 4)), REAL(VECTOR_ELT(out, 5)),
                                          REAL(VECTOR_ELT(out, 6))};
                ws->run_plain(problem, it, tol, level, *info_flag, *iter_count, timing,
                              thread_count);
            }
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
