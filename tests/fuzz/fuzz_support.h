// Shared pieces of the libFuzzer targets.
//
// Every target turns the fuzzer's bytes into a call that meets the
// routine's stated preconditions (index ranges, pointer arrays from 1,
// sorted rows where a routine asks for them, symmetric positive definite
// matrices for the factorization), with every array placed between guard
// zones (tests/cpp/guard.h) that are checked after the call.  Output
// capacities are taken from a byte: exactly the size the result needs, one
// short of it, or larger; with one short the routine must report the
// documented failure, otherwise it must succeed.
//
// A violated expectation prints what was expected and aborts, which
// libFuzzer records as a crash together with the input that caused it.
#ifndef VATEL_FUZZ_SUPPORT_H
#define VATEL_FUZZ_SUPPORT_H

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <vector>

#include "guard.h"

namespace vatel_fuzz {

using i32 = std::int32_t;
using IntVec = std::vector<i32>;
using RealVec = std::vector<double>;
using vatel_test::Guarded;

// A count as a size (a negative count is no room at all).
inline std::size_t sz(i32 count) { return count > 0 ? static_cast<std::size_t>(count) : 0; }

[[noreturn]] inline void fail(const char* file, int line, const char* what) {
    std::fprintf(stderr, "%s:%d: expectation failed: %s\n", file, line, what);
    std::abort();
}

#define FUZZ_CHECK(condition)                                                   \
    do {                                                                        \
        if (!(condition)) ::vatel_fuzz::fail(__FILE__, __LINE__, #condition);   \
    } while (0)

// Equal doubles bit for bit, except that any two NaNs count as equal.
inline bool same_value(double a, double b) {
    if (std::isnan(a) && std::isnan(b)) return true;
    return std::memcmp(&a, &b, sizeof a) == 0;
}

inline bool same_values(const double* a, const double* b, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (!same_value(a[i], b[i])) return false;
    return true;
}

// How the capacity of an output is chosen relative to what it needs.
enum class Room { exact, one_short, larger };

inline Room pick_room(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
        case 0: return Room::one_short;
        case 1: return Room::larger;
        default: return Room::exact;
    }
}

// The capacity for a result that needs `need` positions.  One short of
// nothing is nothing: the call then needs no room and must succeed.
inline i32 capacity_for(i32 need, Room room, FuzzedDataProvider& in) {
    switch (room) {
        case Room::one_short: return std::max(need - 1, 0);
        case Room::larger: return need + in.ConsumeIntegralInRange<i32>(1, 40);
        case Room::exact: break;
    }
    return need;
}

inline bool is_short(i32 need, i32 capacity) { return capacity < need; }

// Values whose sums and products are exact in double precision (small
// integers and sixteenths), so that results can be compared exactly with
// a reference computed in a different order.
inline double exact_value(FuzzedDataProvider& in) {
    const int kind = in.ConsumeIntegralInRange<int>(0, 7);
    if (kind == 0) return 0.0;
    if (kind == 1) return -0.0;
    const int whole = in.ConsumeIntegralInRange<int>(-8, 8);
    if (kind < 5) return whole;
    return whole / 16.0;
}

// A finite double of varied magnitude and sign.
inline double any_value(FuzzedDataProvider& in) {
    const int kind = in.ConsumeIntegralInRange<int>(0, 9);
    if (kind == 0) return 0.0;
    if (kind == 1) return -0.0;
    const double mantissa = in.ConsumeFloatingPointInRange<double>(-1.0, 1.0);
    return std::ldexp(mantissa, in.ConsumeIntegralInRange<int>(-8, 8));
}

// A CSR matrix with 1-based arrays, generated or built by a reference.
struct Csr {
    i32 rows = 0;
    i32 cols = 0;
    RealVec val;
    IntVec col;
    IntVec ptr{1};
    i32 nnz() const { return ptr.back() - 1; }
    i32 row_begin(i32 i) const { return ptr[i - 1]; }
    i32 row_end(i32 i) const { return ptr[i]; }  // one past the last
};

// How the columns of each generated row are laid out.
enum class RowOrder { any, distinct, sorted };

// A rows x cols matrix with up to `max_row` entries per row.
inline Csr random_csr(FuzzedDataProvider& in, i32 rows, i32 cols, i32 max_row, RowOrder order,
                      bool exact_values) {
    Csr a;
    a.rows = rows;
    a.cols = cols;
    for (i32 i = 1; i <= rows; ++i) {
        IntVec row_cols;
        const i32 count = cols > 0 ? in.ConsumeIntegralInRange<i32>(0, max_row) : 0;
        for (i32 t = 0; t < count; ++t) row_cols.push_back(in.ConsumeIntegralInRange<i32>(1, cols));
        if (order != RowOrder::any) {
            std::sort(row_cols.begin(), row_cols.end());
            row_cols.erase(std::unique(row_cols.begin(), row_cols.end()), row_cols.end());
            if (order == RowOrder::distinct && row_cols.size() > 1) {
                // A rotation keeps the columns distinct but out of order.
                const std::size_t shift = in.ConsumeIntegralInRange<std::size_t>(0, row_cols.size() - 1);
                std::rotate(row_cols.begin(), row_cols.begin() + shift, row_cols.end());
            }
        }
        for (i32 j : row_cols) {
            a.col.push_back(j);
            a.val.push_back(exact_values ? exact_value(in) : any_value(in));
        }
        a.ptr.push_back(static_cast<i32>(a.col.size()) + 1);
    }
    return a;
}

// Dense row-major copy (sums repeated entries); (i, j) 1-based.
struct Dense {
    i32 rows = 0, cols = 0;
    RealVec v;
    Dense(i32 r, i32 c) : rows(r), cols(c), v(std::size_t(r) * std::size_t(c), 0.0) {}
    double& operator()(i32 i, i32 j) { return v[std::size_t(i - 1) * cols + std::size_t(j - 1)]; }
    double operator()(i32 i, i32 j) const { return v[std::size_t(i - 1) * cols + std::size_t(j - 1)]; }
};

inline Dense dense_of(const Csr& a) {
    Dense d(a.rows, a.cols);
    for (i32 i = 1; i <= a.rows; ++i)
        for (i32 k = a.row_begin(i); k < a.row_end(i); ++k) d(i, a.col[k - 1]) += a.val[k - 1];
    return d;
}

// A row-pointer array must start at 1 and never decrease.
inline bool valid_pointers(const i32* ptr, i32 rows, i32 first = 1) {
    if (ptr[0] != first) return false;
    for (i32 i = 0; i < rows; ++i)
        if (ptr[i + 1] < ptr[i]) return false;
    return true;
}

// Copies of a matrix in guarded arrays, for passing to a routine.
struct GuardedCsr {
    explicit GuardedCsr(const Csr& a) : val(a.val), col(a.col), ptr(a.ptr) {}
    Guarded<double> val;
    Guarded<i32> col, ptr;
    bool intact() const { return val.intact() && col.intact() && ptr.intact(); }
    bool unchanged(const Csr& a) const {
        return intact() && same_values(val.data(), a.val.data(), a.val.size()) &&
               col.values() == a.col && ptr.values() == a.ptr;
    }
};

// Room for a CSR result of `capacity` entries and `rows` rows, poisoned
// so that unwritten positions are recognisable.
constexpr double kPoison = 12345.5;
constexpr i32 kIntPoison = -4242;

struct CsrRoom {
    CsrRoom(i32 room, i32 rows, i32 ptr_first_fill = kIntPoison)
        : capacity(room),
          val(std::size_t(std::max(room, 0)), kPoison),
          col(std::size_t(std::max(room, 0)), kIntPoison),
          ptr(std::size_t(rows) + 1, ptr_first_fill) {}
    i32 capacity;
    Guarded<double> val;
    Guarded<i32> col, ptr;
    bool intact() const { return val.intact() && col.intact() && ptr.intact(); }
    // The result as a Csr, once the routine has succeeded.
    Csr result(i32 rows, i32 cols) const {
        Csr c;
        c.rows = rows;
        c.cols = cols;
        c.ptr = ptr.values();
        c.col.assign(col.data(), col.data() + (c.ptr.back() - 1));
        c.val.assign(val.data(), val.data() + (c.ptr.back() - 1));
        return c;
    }
};

inline bool all_zero(const Guarded<i32>& v) {
    for (std::size_t i = 0; i < v.size(); ++i)
        if (v[i] != 0) return false;
    return true;
}

// A random permutation of 1..n.
inline IntVec random_permutation(FuzzedDataProvider& in, i32 n) {
    IntVec p(std::size_t(std::max(n, 0)));
    std::iota(p.begin(), p.end(), 1);
    for (i32 i = n - 1; i > 0; --i) std::swap(p[i], p[in.ConsumeIntegralInRange<i32>(0, i)]);
    return p;
}

}  // namespace vatel_fuzz

#endif
