// Storage-form conversions, called through the C ABI.
//
// Hand-worked cases check exact arrays, flag rules, capacity limits and
// status codes, every array guarded against writes beyond its length.
// Random matrices are round-tripped and compared with references built here
// from plain row lists and dense copies.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "boundary/vatel.h"
#include "guard.h"

namespace {

using vatel_test::Guarded;
using i32 = std::int32_t;
using IntVec = std::vector<i32>;
using RealVec = std::vector<double>;

// A finite value with an exact binary form, so an untouched slot still compares equal with ==.
// None of the matrices built here holds it, since random values stay within 2 in magnitude and
// hand-written ones are small, so a match means the slot was not written.
constexpr double kPoison = 12345.5;  // pre-filled into outputs that must stay unwritten
// Negative, so it cannot pass for a 1-based row, column or pointer, and it differs from the -1
// that coicsr_ leaves in used row slots.
constexpr i32 kIntPoison = -4242;

using Row = std::vector<std::pair<i32, double>>;  // (column, value) in storage order

// A CSR matrix in 1-based arrays.
struct Csr {
    i32 rows = 0;
    RealVec val;
    IntVec col;
    // Starts with the single pointer 1, so a matrix without rows is already well formed and nnz()
    // gives 0 for it.
    IntVec ptr{1};
    // The last pointer is one past the last entry in 1-based counting, hence the minus one. It
    // needs a non-empty ptr.
    i32 nnz() const { return ptr.back() - 1; }
};

// Packs row lists into CSR arrays without sorting or merging, so storage order and repeated
// columns survive. Each pointer is the entry count so far plus one: rows with 2, 0 and 2 entries
// give ptr {1, 3, 3, 5}, where the equal pair marks the empty row.
Csr from_rows(const std::vector<Row>& rows) {
    Csr m;
    m.rows = static_cast<i32>(rows.size());
    for (const Row& row : rows) {
        for (const auto& [j, v] : row) {
            m.col.push_back(j);
            m.val.push_back(v);
        }
        m.ptr.push_back(static_cast<i32>(m.col.size()) + 1);
    }
    return m;
}

// The inverse of from_rows. It reads only positions named by the n + 1 pointers, so val and col
// may be longer than the stored entries. The pointers are trusted as indices, which is why callers
// in random tests first assert that the guards held or compare the pointers separately.
std::vector<Row> rows_of(const RealVec& val, const IntVec& col, const IntVec& ptr, i32 n) {
    std::vector<Row> rows(n);
    for (i32 i = 1; i <= n; ++i) {
        for (i32 k = ptr[i - 1]; k < ptr[i]; ++k) rows[i - 1].emplace_back(col[k - 1], val[k - 1]);
    }
    return rows;
}

// The 3 x 3 matrix with rows (1, 0, 2), (0, 0, 0), (3, 4, 0).
Csr small_example() { return from_rows({{{1, 1.0}, {3, 2.0}}, {}, {{1, 3.0}, {2, 4.0}}}); }

// The full symmetric 3 x 3 matrix with rows (4, 1, 0), (1, 5, 2), (0, 2, 6).
Csr symmetric_example() {
    return from_rows({{{1, 4.0}, {2, 1.0}}, {{1, 1.0}, {2, 5.0}, {3, 2.0}}, {{2, 2.0}, {3, 6.0}}});
}

// Random rows: each column kept with probability `density`, with values in
// [-2, 2] that are never zero; rows are shuffled, and with `repeats` some
// columns are stored a second time.
std::vector<Row> random_rows(std::mt19937& gen, i32 rows, i32 cols, double density,
                             bool repeats) {
    // With repeats off the probability is 0.0, so each kept column is stored exactly once and the
    // rows are free of duplicates.
    std::bernoulli_distribution keep(density), repeat(repeats ? 0.2 : 0.0);
    // The lower bound of 0.25 keeps magnitudes away from zero. A stored zero would vanish in the
    // dense round trip and make the references disagree.
    std::uniform_real_distribution<double> value(0.25, 2.0);
    std::bernoulli_distribution negative(0.5);
    std::vector<Row> lists(rows);
    for (Row& row : lists) {
        for (i32 j = 1; j <= cols; ++j) {
            if (!keep(gen)) continue;
            const int copies = repeat(gen) ? 2 : 1;
            // Each copy draws its own sign and value, so two copies of a column can be told apart
            // and a test can see which one was kept or how they were ordered.
            for (int c = 0; c < copies; ++c) row.emplace_back(j, negative(gen) ? -value(gen) : value(gen));
        }
        // Shuffling after the copies are made means that the later copy is the one later in the
        // stored row, not the one generated last.
        std::shuffle(row.begin(), row.end(), gen);
    }
    return lists;
}

// Every row stably sorted by column.
std::vector<Row> stably_sorted(std::vector<Row> rows) {
    // Stability matters for repeated columns: a row (2, a), (1, b), (2, c) becomes (1, b), (2, a),
    // (2, c), with the copies of column 2 still in storage order.
    for (Row& r : rows) {
        std::stable_sort(r.begin(), r.end(),
                         [](const auto& x, const auto& y) { return x.first < y.first; });
    }
    return rows;
}

// Dense row-major copy; a column stored twice keeps the later value.
struct Dense {
    i32 rows, cols;
    RealVec v;
    // The product is formed in size_t, so it cannot overflow the 32-bit index type.
    Dense(i32 r, i32 c) : rows(r), cols(c), v(std::size_t(r) * c, 0.0) {}
    // Indices are 1-based and unchecked. With 4 columns, at(2, 3) is element 1 * 4 + 2 = 6 of v.
    // This is row-major, while the arrays passed to the dense routines are column-major.
    double& at(i32 i, i32 j) { return v[std::size_t(i - 1) * cols + (j - 1)]; }
    double at(i32 i, i32 j) const { return v[std::size_t(i - 1) * cols + (j - 1)]; }
};

// Plain assignment in storage order lets a later copy overwrite an earlier one, the same rule that
// the csrdns_ cases expect. Every column number must lie in 1..cols because at() does not check.
Dense dense_of(const std::vector<Row>& rows, i32 cols) {
    Dense d(static_cast<i32>(rows.size()), cols);
    for (i32 i = 1; i <= d.rows; ++i)
        for (const auto& [j, v] : rows[i - 1]) d.at(i, j) = v;
    return d;
}

// The nonzero elements of a dense matrix, row by row in increasing column.
std::vector<Row> rows_of_dense(const Dense& d) {
    // The comparison with 0.0 also leaves out -0.0 and would keep a NaN, which matches what the
    // dnscsr_ cases ask for.
    std::vector<Row> rows(d.rows);
    for (i32 i = 1; i <= d.rows; ++i)
        for (i32 j = 1; j <= d.cols; ++j)
            if (d.at(i, j) != 0.0) rows[i - 1].emplace_back(j, d.at(i, j));
    return rows;
}

// Bitwise equality, so that NaN and -0.0 are compared exactly.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The head of a result: its first `nz` positions.
template <class T>
std::vector<T> head(std::vector<T> v, i32 nz) {
    // The vector is taken by value, so the caller's result stays whole. An nz above the size would
    // pad with zeros instead of failing.
    v.resize(nz);
    return v;
}

// True for an empty vector. Both arguments fix T, so the value must have exactly the element type,
// and a NaN would not match itself.
template <class T>
bool all_are(const std::vector<T>& v, T x) {
    return std::all_of(v.begin(), v.end(), [x](T y) { return y == x; });
}

// Guarded copies of a CSR input, checked to be unchanged afterwards.
struct GuardedCsr {
    // Copies the three arrays into guarded storage but keeps only a reference to the source, so
    // the source must outlive this object. The run_ helpers satisfy this by building it from their
    // own reference parameter.
    explicit GuardedCsr(const Csr& m) : src(m), val(m.val), col(m.col), ptr(m.ptr) {}
    bool unchanged() const {
        // Two separate checks: intact() covers writes outside the arrays, and the comparison with
        // the source covers writes inside them. The value comparison uses ==, so an input
        // containing NaN would be reported as changed.
        return val.intact() && col.intact() && ptr.intact() && val.values() == src.val &&
               col.values() == src.col && ptr.values() == src.ptr;
    }
    const Csr& src;
    Guarded<double> val;
    Guarded<i32> col;
    Guarded<i32> ptr;
};

// A CSR result of `capacity` positions, poisoned, with a poisoned status.
struct GuardedResult {
    // The arrays hold exactly `capacity` positions, so a routine that exceeds its limit runs into
    // the guards. The status begins at -5, which no case expects, so a routine that forgets to set
    // it is noticed.
    GuardedResult(i32 capacity, i32 n_ptr)
        : val(capacity, kPoison), col(capacity, kIntPoison), ptr(n_ptr, kIntPoison), info(1, -5) {}
    bool intact() const { return val.intact() && col.intact() && ptr.intact() && info.intact(); }
    Guarded<double> val;
    Guarded<i32> col;
    Guarded<i32> ptr;
    Guarded<i32> info;
};

// ---------------------------------------------------------------------------
// csrcoo_

struct CooOut {
    i32 info, entry_count;
    RealVec val;
    IntVec row, col;
    // Combines all guard checks of one call with the check that the inputs were left alone, so
    // each test needs a single assertion for both.
    bool intact;
};

// The same capacity sizes the output arrays and is passed to the routine, so one write too many is
// caught by a guard. The count starts at -3 and the status at -5, so a correct 0 in either must
// have been written by the call.
CooOut run_csrcoo(const Csr& a, i32 mode, i32 capacity) {
    GuardedCsr in(a);
    Guarded<double> val(capacity, kPoison);
    Guarded<i32> row(capacity, kIntPoison), col(capacity, kIntPoison), count(1, -3), info(1, -5);
    i32 n = a.rows;
    csrcoo_(&n, &mode, &capacity, in.val.data(), in.col.data(), in.ptr.data(), count.data(),
            val.data(), row.data(), col.data(), info.data());
    return {info(1), count(1), val.values(), row.values(), col.values(),
            in.unchanged() && val.intact() && row.intact() && col.intact() && count.intact() &&
                info.intact()};
}

TEST(Csrcoo, ModesAndCapacity) {
    const Csr a = small_example();
    const RealVec vals{1, 2, 3, 4};
    // Row numbers follow from the pointers {1, 3, 3, 5}: positions 1 and 2 belong to row 1, none
    // to row 2, and positions 3 and 4 to row 3.
    const IntVec rows{1, 1, 3, 3}, cols{1, 3, 1, 2};
    struct Case {
        std::string name;
        i32 mode, capacity, info;
        bool fills_cols, fills_vals;
    };
    const std::vector<Case> cases{
        {"mode 1 fills rows only", 1, 4, 0, false, false},
        {"mode 2 fills rows and columns", 2, 4, 0, true, false},
        {"mode 0 fills all", 0, 4, 0, true, true},
        {"mode 3 fills all", 3, 4, 0, true, true},
        {"mode -1 fills all", -1, 4, 0, true, true},
        {"room to spare", 3, 6, 0, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CooOut out = run_csrcoo(a, c.mode, c.capacity);
        EXPECT_TRUE(out.intact);
        EXPECT_EQ(out.info, 0);
        EXPECT_EQ(out.entry_count, 4);
        EXPECT_EQ(head(out.row, 4), rows);
        // An array the mode does not ask for must still hold its poison, so a mode that fills too
        // much fails just as one that fills too little.
        EXPECT_EQ(head(out.col, 4), c.fills_cols ? cols : IntVec(4, kIntPoison));
        EXPECT_EQ(head(out.val, 4), c.fills_vals ? vals : RealVec(4, kPoison));
        // Has something to check only in the case with capacity 6, where row positions 5 and 6 lie
        // beyond the 4 entries and must stay poisoned.
        EXPECT_TRUE(all_are(IntVec(out.row.begin() + 4, out.row.end()), kIntPoison));
    }
}

// With 4 entries and room for 3, the count is still reported, so a caller can learn the size
// needed. The output arrays must stay entirely poisoned, not hold the first 3 entries.
TEST(Csrcoo, TooSmallCapacityReportsCountAndWritesNothing) {
    for (i32 mode : {1, 2, 3}) {
        const CooOut out = run_csrcoo(small_example(), mode, 3);
        EXPECT_TRUE(out.intact);
        EXPECT_EQ(out.info, 1);
        EXPECT_EQ(out.entry_count, 4);
        EXPECT_TRUE(all_are(out.row, kIntPoison) && all_are(out.col, kIntPoison));
        EXPECT_TRUE(all_are(out.val, kPoison));
    }
}

TEST(Csrcoo, EmptyMatrixAndZeroRows) {
    for (i32 n : {0, 3}) {
        Csr a;
        a.rows = n;
        // Pointers that are all 1 describe n empty rows; for n = 0 this leaves the single pointer
        // 1. Capacity 0 must then be accepted, because no position is needed.
        a.ptr.assign(n + 1, 1);
        const CooOut out = run_csrcoo(a, 3, 0);
        EXPECT_TRUE(out.intact);
        EXPECT_EQ(out.info, 0);
        EXPECT_EQ(out.entry_count, 0);
    }
}

// Passes the same val and col arrays as input and output. COO keeps the entries in CSR order, so
// both must come out unchanged; only the row numbers need an array of their own.
TEST(Csrcoo, ValuesAndColumnsInPlace) {
    const Csr a = small_example();
    Guarded<double> val(a.val);
    Guarded<i32> col(a.col), ptr(a.ptr), row(4, kIntPoison), count(1), info(1, -5);
    i32 n = 3, mode = 3, capacity = 4;
    csrcoo_(&n, &mode, &capacity, val.data(), col.data(), ptr.data(), count.data(), val.data(),
            row.data(), col.data(), info.data());
    EXPECT_EQ(info(1), 0);
    EXPECT_EQ(val.values(), a.val);
    EXPECT_EQ(col.values(), a.col);
    EXPECT_EQ(row.values(), (IntVec{1, 1, 3, 3}));
    EXPECT_TRUE(val.intact() && col.intact() && row.intact() && count.intact() && info.intact());
}

// ---------------------------------------------------------------------------
// coocsr_

struct CsrOut {
    RealVec val;
    IntVec col, ptr;
    bool intact;
};

// Output arrays get exactly one position per entry and n + 1 pointers, so there is no slack to
// hide a write too far. The inputs are separate arrays and must be unchanged after the call,
// unlike in coicsr_.
CsrOut run_coocsr(i32 n, const RealVec& v, const IntVec& r, const IntVec& c) {
    Guarded<double> in_v(v), out_v(v.size(), kPoison);
    Guarded<i32> in_r(r), in_c(c), out_c(c.size(), kIntPoison), out_p(n + 1, kIntPoison);
    i32 nz = static_cast<i32>(v.size());
    coocsr_(&n, &nz, in_v.data(), in_r.data(), in_c.data(), out_v.data(), out_c.data(),
            out_p.data());
    const bool inputs_kept = in_v.values() == v && in_r.values() == r && in_c.values() == c;
    return {out_v.values(), out_c.values(), out_p.values(),
            inputs_kept && in_v.intact() && in_r.intact() && in_c.intact() && out_v.intact() &&
                out_c.intact() && out_p.intact()};
}

TEST(Coocsr, HandCases) {
    struct Case {
        std::string name;
        i32 n;
        RealVec val;
        IntVec row, col;
        RealVec want_val;
        IntVec want_col, want_ptr;
    };
    // In the first case the row numbers are {2, 1, 2, 1}. Row 1 takes entries 2 and 4, row 2 takes
    // entries 1 and 3, so the values become {2, 4, 1, 3}. Both entries of row 2 sit in column 1
    // and are neither summed nor merged. Row 3 is empty, so its two pointers are both 5.
    const std::vector<Case> cases{
        {"repeated positions stay separate, in input order", 3, {1, 2, 3, 4}, {2, 1, 2, 1},
         {1, 3, 1, 1}, {2, 4, 1, 3}, {3, 1, 1, 1}, {1, 3, 5, 5}},
        {"rows out of order", 2, {1, 2, 3}, {2, 1, 2}, {5, 7, 9}, {2, 1, 3}, {7, 5, 9}, {1, 2, 4}},
        {"no entries", 2, {}, {}, {}, {}, {}, {1, 1, 1}},
        {"no rows", 0, {}, {}, {}, {}, {}, {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CsrOut out = run_coocsr(c.n, c.val, c.row, c.col);
        EXPECT_TRUE(out.intact);
        EXPECT_EQ(out.val, c.want_val);
        EXPECT_EQ(out.col, c.want_col);
        EXPECT_EQ(out.ptr, c.want_ptr);
    }
}

TEST(Coocsr, RoundTripFromCsrAndStableGrouping) {
    // The fixed seed repeats the same sequence of matrices from run to run with a given standard
    // library, so a failing trial can be reproduced.
    std::mt19937 gen(11);
    for (int trial = 0; trial < 30; ++trial) {
        // Cycles through 1 to 9 rows, so small shapes such as a single row come up several times.
        const i32 n = 1 + trial % 9;
        const std::vector<Row> rows = random_rows(gen, n, 7, 0.4, true);
        const Csr a = from_rows(rows);
        const i32 nz = a.nnz();

        // CSR -> COO -> CSR gives back the same arrays.
        const CooOut coo = run_csrcoo(a, 3, nz);
        ASSERT_TRUE(coo.intact);
        // Stops the test here because the coordinates from this call feed the remaining checks of
        // the trial.
        ASSERT_EQ(coo.info, 0);
        const CsrOut back = run_coocsr(n, coo.val, coo.row, coo.col);
        EXPECT_TRUE(back.intact);
        EXPECT_EQ(back.val, a.val);
        EXPECT_EQ(back.col, a.col);
        EXPECT_EQ(back.ptr, a.ptr);

        // Shuffled coordinates: each row gets its entries in shuffled order.
        std::vector<std::size_t> order(nz);
        for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
        std::shuffle(order.begin(), order.end(), gen);
        RealVec v;
        IntVec r, c;
        std::vector<Row> expect(n);
        // One pass over the permutation builds both the shuffled input and the reference.
        // Appending to the row's list as entries are met is exactly stable grouping, so the
        // comparison is on order as well as content.
        for (std::size_t k : order) {
            v.push_back(coo.val[k]);
            r.push_back(coo.row[k]);
            c.push_back(coo.col[k]);
            expect[coo.row[k] - 1].emplace_back(coo.col[k], coo.val[k]);
        }
        const CsrOut got = run_coocsr(n, v, r, c);
        EXPECT_TRUE(got.intact);
        EXPECT_EQ(rows_of(got.val, got.col, got.ptr, n), expect);
    }
}

// ---------------------------------------------------------------------------
// coicsr_

struct InPlaceOut {
    RealVec val;
    IntVec col, row_or_ptr;
    bool intact;
};

InPlaceOut run_coicsr(i32 n, i32 value_job, const RealVec& v, const IntVec& r, const IntVec& c) {
    const i32 nz = static_cast<i32>(v.size());
    // val, col and row serve as both input and output, so there is no unchanged-input check here,
    // only the guards.
    Guarded<double> val(v);
    // Pointer slots beyond the row indices hold a valid row number, so a walk
    // that started a cycle without entries would move a phantom entry.
    Guarded<i32> col(c), row(std::max<std::size_t>(r.size(), n + 1), 1),
        pos_work(n + 1, kIntPoison);
    // The row array takes in nz row numbers and gives back n + 1 pointers, so it has the larger of
    // the two lengths. With 3 rows and no entries it still needs 4 slots.
    std::copy(r.begin(), r.end(), row.data());
    coicsr_(&n, &nz, &value_job, val.data(), col.data(), row.data(), pos_work.data());
    return {val.values(), col.values(), row.values(),
            val.intact() && col.intact() && row.intact() && pos_work.intact()};
}

TEST(Coicsr, WalkOrderAndValueFlag) {
    const double x = 10.5, y = 20.5, z = 30.5;
    struct Case {
        std::string name;
        i32 n, value_job;
        RealVec val;
        IntVec row, col;
        RealVec want_val;
        IntVec want_col, want_ptr;
    };
    // In the first case the pointers are {1, 3, 4}. Entry x of row 2 goes to position 3 and
    // displaces z; z of row 1 goes to position 1, which closes the cycle; y stays at position 2.
    // Row 1 thus reads z, y and not the input order y, z. When value_job is not 1, the columns
    // move the same way while the values keep their places.
    const std::vector<Case> cases{
        {"stated example", 2, 1, {x, y, z}, {2, 1, 1}, {5, 7, 9}, {z, y, x}, {9, 7, 5}, {1, 3, 4}},
        {"value_job 2 moves no values", 2, 2, {x, y, z}, {2, 1, 1}, {5, 7, 9}, {x, y, z},
         {9, 7, 5}, {1, 3, 4}},
        {"value_job 0 moves no values", 2, 0, {x, y, z}, {2, 1, 1}, {5, 7, 9}, {x, y, z},
         {9, 7, 5}, {1, 3, 4}},
        {"value_job -1 moves no values", 2, -1, {x, y, z}, {2, 1, 1}, {5, 7, 9}, {x, y, z},
         {9, 7, 5}, {1, 3, 4}},
        // Cycle 1 -> 4 -> 5 -> 1 places e before b in row 1; positions past
        // n_rows+1 of the row array stay marked.
        {"longer cycle", 3, 1, {1.5, 2.5, 3.5, 4.5, 5.5}, {3, 1, 2, 3, 1}, {1, 2, 3, 4, 5},
         {5.5, 2.5, 3.5, 1.5, 4.5}, {5, 2, 3, 1, 4}, {1, 3, 4, 6, -1}},
        {"one row, more entries than pointers", 1, 1, {1, 2, 3}, {1, 1, 1}, {4, 5, 6}, {1, 2, 3},
         {4, 5, 6}, {1, 4, -1}},
        {"already in row order stays put", 3, 1, {1, 2, 3, 4}, {1, 1, 3, 3}, {8, 6, 7, 5},
         {1, 2, 3, 4}, {8, 6, 7, 5}, {1, 3, 3, 5}},
        {"no entries: pointers only", 3, 1, {}, {}, {}, {}, {}, {1, 1, 1, 1}},
        {"no entries, no rows", 0, 1, {}, {}, {}, {}, {}, {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const InPlaceOut out = run_coicsr(c.n, c.value_job, c.val, c.row, c.col);
        EXPECT_TRUE(out.intact);
        // Values and columns are compared in exact order, so these cases fix the order in which
        // the cycles are walked, not merely the grouping by row.
        EXPECT_EQ(out.val, c.want_val);
        EXPECT_EQ(out.col, c.want_col);
        EXPECT_EQ(out.row_or_ptr, c.want_ptr);
    }
}

TEST(Coicsr, RandomInputsGroupEveryEntryIntoItsRow) {
    std::mt19937 gen(5);
    for (int trial = 0; trial < 40; ++trial) {
        const i32 n = 1 + trial % 8;
        // Gives 0 to 24 entries for 1 to 8 rows, so the row array is sometimes sized by the
        // entries and sometimes by the pointers.
        const i32 nz = static_cast<i32>(gen() % 25);
        std::uniform_int_distribution<i32> pick(1, n);
        RealVec v;
        IntVec r, c;
        std::vector<std::vector<std::pair<i32, double>>> expect(n);
        for (i32 k = 1; k <= nz; ++k) {
            r.push_back(pick(gen));
            c.push_back(k);  // distinct columns identify the entries
            v.push_back(0.5 * k);
            expect[r.back() - 1].emplace_back(k, 0.5 * k);
        }
        const InPlaceOut out = run_coicsr(n, 1, v, r, c);
        ASSERT_TRUE(out.intact);
        // The first n + 1 slots now hold pointers; what follows is left over from the row numbers.
        IntVec ptr(out.row_or_ptr.begin(), out.row_or_ptr.begin() + n + 1);
        std::vector<Row> got = rows_of(out.val, out.col, ptr, n);
        // The in-place walk does not keep input order within a row. Since the columns are the
        // distinct numbers k, sorting by column restores the order in which `expect` was filled.
        EXPECT_EQ(stably_sorted(got), expect);  // same entries per row
        // Runs only when there are more than n + 1 entries, since otherwise the pointers take up
        // the whole array.
        for (std::size_t k = n + 1; k < out.row_or_ptr.size(); ++k) EXPECT_EQ(out.row_or_ptr[k], -1);
    }
}

// ---------------------------------------------------------------------------
// csrcsc2_

CsrOut run_csrcsc2(const Csr& a, i32 n_cols, i32 value_job, i32 start_pos) {
    GuardedCsr in(a);
    // Output begins at position start_pos, so the arrays need start_pos - 1 extra places in front.
    // With 4 entries and start_pos 5 that is 8 places, of which the first 4 must stay poisoned.
    const std::size_t room = a.nnz() + start_pos - 1;
    Guarded<double> val(room, kPoison);
    Guarded<i32> col(room, kIntPoison), ptr(n_cols + 1, kIntPoison);
    i32 n = a.rows;
    csrcsc2_(&n, &n_cols, &value_job, &start_pos, in.val.data(), in.col.data(), in.ptr.data(),
             val.data(), col.data(), ptr.data());
    return {val.values(), col.values(), ptr.values(),
            in.unchanged() && val.intact() && col.intact() && ptr.intact()};
}

TEST(Csrcsc2, HandCases) {
    const RealVec p4(4, kPoison);
    const IntVec q4(4, kIntPoison);
    // Joins two vectors, used to put the untouched poisoned places in front of the expected
    // result.
    const auto cat = [](auto a, const auto& b) { a.insert(a.end(), b.begin(), b.end()); return a; };
    // Transpose of rows (1, 0, 2), (0, 0, 0), (3, 4, 0): (1, 0, 3), (0, 0, 4), (2, 0, 0).
    const RealVec tv{1, 3, 4, 2};
    const IntVec tc{1, 3, 3, 1};
    struct Case {
        std::string name;
        i32 n_cols, value_job, start_pos;
        RealVec want_val;
        IntVec want_col, want_ptr;
    };
    // Columns 1, 2 and 3 hold 2, 1 and 1 entries, hence the pointers {1, 3, 4, 5}. A start_pos of
    // 5 adds 4 to each of them. Empty columns past the third repeat the end pointer 5. Without
    // values the columns and pointers are still complete.
    const std::vector<Case> cases{
        {"plain", 3, 1, 1, tv, tc, {1, 3, 4, 5}},
        {"start_pos 5", 3, 1, 5, cat(p4, tv), cat(q4, tc), {5, 7, 8, 9}},
        {"value_job 0 writes no values", 3, 0, 1, p4, tc, {1, 3, 4, 5}},
        {"value_job 2 writes no values", 3, 2, 1, p4, tc, {1, 3, 4, 5}},
        {"extra empty columns", 5, 1, 1, tv, tc, {1, 3, 4, 5, 5, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CsrOut out = run_csrcsc2(small_example(), c.n_cols, c.value_job, c.start_pos);
        EXPECT_TRUE(out.intact);
        EXPECT_EQ(out.val, c.want_val);
        EXPECT_EQ(out.col, c.want_col);
        EXPECT_EQ(out.ptr, c.want_ptr);
    }
    // Two rows and three columns with no entries: the result needs n_cols + 1 = 4 pointers, not
    // rows + 1, and all of them are 1.
    Csr empty;
    empty.rows = 2;
    empty.ptr = {1, 1, 1};
    const CsrOut out = run_csrcsc2(empty, 3, 1, 1);
    EXPECT_TRUE(out.intact);
    EXPECT_EQ(out.ptr, (IntVec{1, 1, 1, 1}));
}

TEST(Csrcsc2, RandomTransposeTwiceSortsRowsStably) {
    std::mt19937 gen(7);
    for (int trial = 0; trial < 30; ++trial) {
        const i32 m = 1 + trial % 6, n = 1 + (trial * 5) % 9;
        // Odd trials store some columns twice, so the order of copies is tested as well as plain
        // matrices.
        const std::vector<Row> rows = random_rows(gen, m, n, 0.35, trial % 2 == 1);
        const Csr a = from_rows(rows);

        // Row j of the transpose lists (i, a_ij) by increasing i, each
        // row's copies of a column in storage order.
        std::vector<Row> expect_t(n);
        // Walking the source by increasing row fills each transposed row already in order, so the
        // comparison needs no sorting.
        for (i32 i = 1; i <= m; ++i)
            for (const auto& [j, v] : rows[i - 1]) expect_t[j - 1].emplace_back(i, v);

        const CsrOut t = run_csrcsc2(a, n, 1, 1);
        ASSERT_TRUE(t.intact);
        EXPECT_EQ(rows_of(t.val, t.col, t.ptr, n), expect_t);

        // The transpose has n rows, and the original row count m becomes its column count in the
        // second call.
        const Csr at{n, t.val, t.col, t.ptr};
        const CsrOut back = run_csrcsc2(at, m, 1, 1);
        ASSERT_TRUE(back.intact);
        // The first transpose orders entries by column, and the second collects them back into
        // rows in that order. The result is the original with each row sorted, and repeated
        // columns keep their storage order because both passes are stable.
        EXPECT_EQ(rows_of(back.val, back.col, back.ptr, m), stably_sorted(rows));
    }
}

// ---------------------------------------------------------------------------
// csrdns_ / dnscsr_

struct DenseOut {
    i32 info;
    RealVec dense;
    bool intact;
};

DenseOut run_csrdns(const Csr& a, i32 n_cols, i32 lead_dim) {
    GuardedCsr in(a);
    // The array covers lead_dim rows for each column, not just the matrix rows, so the padding
    // below the matrix can be checked too.
    Guarded<double> dense(std::size_t(lead_dim) * n_cols, kPoison);
    Guarded<i32> info(1, -5);
    i32 n = a.rows;
    csrdns_(&n, &n_cols, in.val.data(), in.col.data(), in.ptr.data(), dense.data(), &lead_dim,
            info.data());
    return {info(1), dense.values(), in.unchanged() && dense.intact() && info.intact()};
}

TEST(Csrdns, HandCases) {
    const double P = kPoison;
    struct Case {
        std::string name;
        Csr a;
        i32 n_cols, lead_dim, info;
        RealVec want;  // column-major, lead_dim rows
    };
    // With lead_dim 4 and 3 rows, every fourth element is padding and stays P. A column beyond
    // n_cols gives its row number as the status: entries before it are placed, and later rows are
    // not, so in the row 1 case the 2.0 of row 2 is missing and its place holds 0. With no rows,
    // not even zeros are written.
    const std::vector<Case> cases{
        {"rows below n_rows untouched", small_example(), 3, 4, 0,
         {1, 0, 3, P, 0, 0, 4, P, 2, 0, 0, P}},
        {"later copy of a column wins", from_rows({{{2, 1.0}, {1, 5.0}, {2, 7.0}}}), 2, 1, 0,
         {5, 7}},
        {"column n_cols+1 in row 3", from_rows({{{1, 1.0}}, {{2, 2.0}}, {{1, 3.0}, {3, 9.0}}}), 2, 3,
         3, {1, 0, 3, 0, 2, 0}},
        {"column n_cols+1 in row 1", from_rows({{{1, 1.0}, {3, 9.0}}, {{2, 2.0}}}), 2, 2, 1,
         {1, 0, 0, 0}},
        {"no rows", from_rows({}), 2, 1, 0, {P, P}},
        {"no entries", from_rows({{}, {}}), 2, 2, 0, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DenseOut out = run_csrdns(c.a, c.n_cols, c.lead_dim);
        EXPECT_TRUE(out.intact);
        EXPECT_EQ(out.info, c.info);
        EXPECT_EQ(out.dense, c.want);
    }
}

// Also the result type of run_half, whose routines return the same set of arrays and a status.
struct FromDense {
    i32 info;
    RealVec val;
    IntVec col, ptr;
    bool intact;
};

FromDense run_dnscsr(i32 n_rows, i32 n_cols, i32 lead_dim, const RealVec& dense, i32 capacity) {
    Guarded<double> d(dense);
    GuardedResult c(capacity, n_rows + 1);
    dnscsr_(&n_rows, &n_cols, &capacity, d.data(), &lead_dim, c.val.data(), c.col.data(),
            c.ptr.data(), c.info.data());
    bool kept = d.intact();
    // Compares bits because the input may hold NaN, which == would report as changed even when
    // untouched, and -0.0, which == would not tell from 0.0.
    for (std::size_t k = 0; k < dense.size(); ++k) kept = kept && same_bits(d[k], dense[k]);
    return {c.info(1), c.val.values(), c.col.values(), c.ptr.values(), kept && c.intact()};
}

TEST(Dnscsr, HandCases) {
    const double P = kPoison;
    const i32 I = kIntPoison;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The small example with a lead_dim of 4; row 4 holds values not to read.
    const RealVec example{1, 0, 3, 8, 0, 0, 4, 8, 2, 0, 0, 8};
    struct Case {
        std::string name;
        i32 n_rows, n_cols, lead_dim;
        RealVec dense;
        i32 capacity, info;
        RealVec want_val;
        IntVec want_col, want_ptr;
    };
    // When capacity runs out, the status is the row of the entry that did not fit. One place
    // short, the 3 entries before it are stored and the pointers stop at the start of row 3,
    // leaving {1, 3, 3, I}. The NaN case is column-major, so its rows are (-0.0, NaN) and (0.0,
    // 2.0), which gives one entry in column 2 for each row.
    const std::vector<Case> cases{
        {"example, exact capacity", 3, 3, 4, example, 4, 0, {1, 2, 3, 4}, {1, 3, 1, 2},
         {1, 3, 3, 5}},
        {"capacity one short", 3, 3, 4, example, 3, 3, {1, 2, 3}, {1, 3, 1}, {1, 3, 3, I}},
        {"capacity zero", 3, 3, 4, example, 0, 1, {}, {}, {1, I, I, I}},
        {"-0.0 is left out, NaN is stored", 2, 2, 2, {-0.0, 0.0, nan, 2.0}, 3, 0, {nan, 2.0, P},
         {2, 2, I}, {1, 2, 3}},
        {"no rows", 0, 3, 1, {5, 5, 5}, 0, 0, {}, {}, {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FromDense out = run_dnscsr(c.n_rows, c.n_cols, c.lead_dim, c.dense, c.capacity);
        EXPECT_TRUE(out.intact);
        EXPECT_EQ(out.info, c.info);
        // The loop below indexes both vectors, so a size mismatch has to end the test first.
        ASSERT_EQ(out.val.size(), c.want_val.size());
        for (std::size_t k = 0; k < out.val.size(); ++k) EXPECT_TRUE(same_bits(out.val[k], c.want_val[k])) << k;
        EXPECT_EQ(out.col, c.want_col);
        EXPECT_EQ(out.ptr, c.want_ptr);
    }
}

TEST(DenseConversions, RandomRoundTrip) {
    std::mt19937 gen(3);
    for (int trial = 0; trial < 30; ++trial) {
        // The leading dimension runs from m to m + 2, which covers both tightly packed columns and
        // columns with padding.
        const i32 m = 1 + trial % 7, n = 1 + (trial * 3) % 8, lead = m + trial % 3;
        const std::vector<Row> rows = random_rows(gen, m, n, 0.4, true);
        const Dense ref = dense_of(rows, n);

        const DenseOut d = run_csrdns(from_rows(rows), n, lead);
        ASSERT_TRUE(d.intact);
        ASSERT_EQ(d.info, 0);
        for (i32 j = 1; j <= n; ++j) {
            for (i32 i = 1; i <= lead; ++i) {
                // Column-major index with `lead` rows per column: with lead 4, element (2, 3) is
                // at 2 * 4 + 1 = 9.
                const double got = d.dense[std::size_t(j - 1) * lead + (i - 1)];
                EXPECT_EQ(got, i <= m ? ref.at(i, j) : kPoison);
            }
        }

        // The reference comes from the dense copy, not from `rows`, because the trip through dense
        // form drops the earlier of two copies and sorts the columns.
        const std::vector<Row> want = rows_of_dense(ref);
        const Csr want_csr = from_rows(want);
        // The padding still holds the nonzero poison, so a routine that read past row m would pick
        // up extra entries and also overrun the exact capacity.
        const FromDense back = run_dnscsr(m, n, lead, d.dense, want_csr.nnz());
        ASSERT_TRUE(back.intact);
        EXPECT_EQ(back.info, 0);
        EXPECT_EQ(back.val, want_csr.val);
        EXPECT_EQ(back.col, want_csr.col);
        EXPECT_EQ(back.ptr, want_csr.ptr);
    }
}

// ---------------------------------------------------------------------------
// csrssr_ / cscssc_

using HalfRoutine = decltype(&csrssr_);

// For cscssc_ the matrix is held by columns: a.rows is then the number of columns and a.col lists
// row numbers.
FromDense run_half(HalfRoutine routine, const Csr& a, i32 capacity) {
    GuardedCsr in(a);
    GuardedResult c(capacity, a.rows + 1);
    i32 n = a.rows;
    routine(&n, in.val.data(), in.col.data(), in.ptr.data(), &capacity, c.val.data(),
            c.col.data(), c.ptr.data(), c.info.data());
    return {c.info(1), c.val.values(), c.col.values(), c.ptr.values(),
            in.unchanged() && c.intact()};
}

TEST(HalfStoredForms, HandCases) {
    const i32 I = kIntPoison;
    const double P = kPoison;
    struct Case {
        std::string name;
        HalfRoutine routine;
        Csr a;
        i32 capacity, info;
        RealVec want_val;
        IntVec want_col, want_ptr;
    };
    // A nonsymmetric matrix held by columns: columns (4, 7, 0), (1, 5, 8), (0, 2, 6),
    // column 1 stored with its diagonal last and column 2 with it first.
    const Csr by_columns =
        from_rows({{{2, 7.0}, {1, 4.0}}, {{2, 5.0}, {3, 8.0}, {1, 1.0}}, {{3, 6.0}, {2, 2.0}}});
    // In the exchange case, row 3 keeps 9, 1, 2 after column 4 is dropped. Swapping the diagonal 9
    // with the last entry gives 2, 1, 9, where a rotation would give 1, 2, 9. With two diagonal
    // copies, 1, 2, 3, 4 becomes 1, 2, 4, 3, so only the later copy moves. On a short capacity the
    // start pointer of the failing row is still poison, whereas dnscsr_ has already set it.
    const std::vector<Case> cases{
        {"csrssr_ stated example", &csrssr_, symmetric_example(), 5, 0, {4, 1, 5, 2, 6},
         {1, 1, 2, 2, 3}, {1, 2, 4, 6}},
        {"csrssr_ (diagonal, column 1) is exchanged", &csrssr_,
         from_rows({{{1, 4.0}}, {{2, 5.0}, {1, 1.0}}}), 3, 0, {4, 1, 5}, {1, 1, 2}, {1, 2, 4}},
        {"csrssr_ exchanges rather than rotates", &csrssr_,
         from_rows({{}, {}, {{3, 9.0}, {1, 1.0}, {4, 0.5}, {2, 2.0}}, {}}), 3, 0, {2, 1, 9},
         {2, 1, 3}, {1, 1, 1, 4, 4}},
        {"csrssr_ moves the later diagonal copy last", &csrssr_,
         from_rows({{}, {{2, 1.0}, {1, 2.0}, {2, 3.0}, {1, 4.0}}}), 4, 0, {1, 2, 4, 3},
         {2, 1, 1, 2}, {1, 1, 5}},
        {"csrssr_ capacity short in row 3", &csrssr_, symmetric_example(), 4, 3, {4, 1, 5, 2},
         {1, 1, 2, 2}, {1, 2, I, I}},
        {"csrssr_ no entries", &csrssr_, from_rows({{}, {}}), 0, 0, {}, {}, {1, 1, 1}},
        {"cscssc_ keeps rows >= column, no exchange", &cscssc_, by_columns, 5, 0,
         {7, 4, 5, 8, 6}, {2, 1, 2, 3, 3}, {1, 3, 5, 6}},
        {"cscssc_ room to spare", &cscssc_, by_columns, 6, 0, {7, 4, 5, 8, 6, P},
         {2, 1, 2, 3, 3, I}, {1, 3, 5, 6}},
        {"cscssc_ capacity short in column 2", &cscssc_, by_columns, 3, 2, {7, 4, 5},
         {2, 1, 2}, {1, I, I, I}},
        {"cscssc_ no columns", &cscssc_, from_rows({}), 0, 0, {}, {}, {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FromDense out = run_half(c.routine, c.a, c.capacity);
        EXPECT_TRUE(out.intact);
        EXPECT_EQ(out.info, c.info);
        EXPECT_EQ(out.val, c.want_val);
        EXPECT_EQ(out.col, c.want_col);
        EXPECT_EQ(out.ptr, c.want_ptr);
    }
}

// ---------------------------------------------------------------------------
// ssrcsr_

struct FullOut {
    i32 info;
    RealVec val;
    IntVec col, ptr, split_pos;
    bool intact;
};

// Without values, c_val is pre-filled with 0.0: a routine that looked at
// those values would drop entries in the merge.
FullOut run_ssrcsr(const Csr& a, i32 mode, i32 value_job, i32 capacity) {
    GuardedCsr in(a);
    GuardedResult c(capacity, a.rows + 1);
    if (value_job == 0) std::fill(c.val.data(), c.val.data() + capacity, 0.0);
    // Exact lengths again: one split position per row, and a work array one longer than that.
    Guarded<i32> split(a.rows, kIntPoison), work(a.rows + 1, kIntPoison);
    i32 n = a.rows;
    ssrcsr_(&mode, &value_job, &n, in.val.data(), in.col.data(), in.ptr.data(), &capacity,
            c.val.data(), c.col.data(), c.ptr.data(), split.data(), work.data(), c.info.data());
    return {c.info(1), c.val.values(), c.col.values(), c.ptr.values(), split.values(),
            in.unchanged() && c.intact() && split.intact() && work.intact()};
}

TEST(Ssrcsr, StatedExample) {
    const Csr ssr = from_rows({{{1, 4.0}}, {{1, 1.0}, {2, 5.0}}, {{2, 2.0}, {3, 6.0}}});
    // Any nonzero value_job here gives the same full result, unlike in coicsr_ and csrcsc2_, where
    // only 1 moves values.
    for (i32 value_job : {1, 2, -1}) {
        SCOPED_TRACE(value_job);
        const FullOut out = run_ssrcsr(ssr, 0, value_job, 7);
        EXPECT_TRUE(out.intact);
        EXPECT_EQ(out.info, 0);
        EXPECT_EQ(out.val, (RealVec{4, 1, 1, 5, 2, 2, 6}));
        EXPECT_EQ(out.col, (IntVec{1, 2, 1, 2, 3, 2, 3}));
        EXPECT_EQ(out.ptr, (IntVec{1, 3, 6, 8}));
        EXPECT_EQ(out.split_pos, (IntVec{1, 4, 7}));  // last own entry of each row
    }
    // Without values the structure must match the run above, and the zeros filled in beforehand
    // must remain.
    const FullOut structure = run_ssrcsr(ssr, 0, 0, 7);
    EXPECT_TRUE(structure.intact);
    EXPECT_EQ(structure.val, RealVec(7, 0.0));
    EXPECT_EQ(structure.col, (IntVec{1, 2, 1, 2, 3, 2, 3}));
    EXPECT_EQ(structure.ptr, (IntVec{1, 3, 6, 8}));

    // The 5 stored entries and 2 mirrors need 7 positions, and the status returns that number, not
    // a row. The values, columns and pointers must all stay poisoned.
    const FullOut short_room = run_ssrcsr(ssr, 3, 1, 6);
    EXPECT_TRUE(short_room.intact);
    EXPECT_EQ(short_room.info, 7);
    EXPECT_EQ(short_room.val, RealVec(6, kPoison));
    EXPECT_EQ(short_room.col, IntVec(6, kIntPoison));
    EXPECT_EQ(short_room.ptr, IntVec(4, kIntPoison));
}

TEST(Ssrcsr, ModesOnHandCases) {
    // Both triangles of (4, 1, 0), (1, 5, 2), (0, 2, 6): 11 entries with the mirrors.
    const Csr both = symmetric_example();
    // Row 3 alone, own columns (4, 1, 3, 2); row 5 empty.
    const Csr one_row = from_rows({{}, {}, {{4, 1.0}, {1, 2.0}, {3, 3.0}, {2, 4.0}}, {}, {}});
    // With values, a first 0.0 is dropped and a later copy of its column kept,
    // the lone 0.0s of (2, 3) and (3, 2) vanish, and a diagonal pair summing
    // to 0.0 stays; the full size before merging (10) fits exactly.
    const Csr zeros =
        from_rows({{{1, 7.0}}, {{1, 0.0}, {1, 3.0}, {2, 5.0}}, {{3, 2.0}, {3, -2.0}, {2, 0.0}}});
    struct Case {
        std::string name;
        // Points at the local matrices above, which several cases share; they must stay alive as
        // long as the table.
        const Csr* a;
        i32 mode, value_job, capacity;
        RealVec want_val;
        IntVec want_col, want_ptr, want_split;
    };
    // In one_row, row 3 has 4 own entries and 3 mirrors, 7 in all. Mode 0 gives the last own
    // position, so empty own parts give start - 1: row 1 yields 0 and row 5 yields 7. In modes 2
    // and 3, row 3 fills positions 3 to 6 and its diagonal is at 5. Row 4 holds only column 3,
    // left of its diagonal, so its split is 8, one past the row. Mode 1 on the full matrix adds
    // each entry to its mirror, so 1 becomes 2 and 2 becomes 4.
    const std::vector<Case> cases{
        {"both triangles, mode 0", &both, 0, 1, 11, {4, 1, 1, 1, 5, 2, 1, 2, 2, 6, 2},
         {1, 2, 2, 1, 2, 3, 1, 3, 2, 3, 2}, {1, 4, 9, 12}, {2, 6, 10}},
        {"both triangles, mode 1 doubles off-diagonals", &both, 1, 1, 11, {4, 2, 2, 5, 4, 4, 6},
         {1, 2, 1, 2, 3, 2, 3}, {1, 3, 6, 8}, {0, 0, 0}},
        {"mode 1 without values merges structure only", &both, 1, 0, 11, {},
         {1, 2, 1, 2, 3, 2, 3}, {1, 3, 6, 8}, {0, 0, 0}},
        {"mode 0", &one_row, 0, 1, 7, {2, 4, 1, 2, 3, 4, 1}, {3, 3, 4, 1, 3, 2, 3},
         {1, 2, 3, 7, 8, 8}, {0, 1, 6, 6, 7}},
        {"mode 2 splits each row at its diagonal", &one_row, 2, 1, 7, {2, 4, 4, 2, 3, 1, 1},
         {3, 3, 2, 1, 3, 4, 3}, {1, 2, 3, 7, 8, 8}, {1, 2, 5, 8, 8}},
        {"mode 3 sorts both parts", &one_row, 3, 1, 7, {2, 4, 2, 4, 3, 1, 1},
         {3, 3, 1, 2, 3, 4, 3}, {1, 2, 3, 7, 8, 8}, {1, 2, 5, 8, 8}},
        {"mode 7 acts as 3", &one_row, 7, 1, 7, {2, 4, 2, 4, 3, 1, 1}, {3, 3, 1, 2, 3, 4, 3},
         {1, 2, 3, 7, 8, 8}, {1, 2, 5, 8, 8}},
        {"mode -1 acts as 0", &one_row, -1, 1, 7, {2, 4, 1, 2, 3, 4, 1}, {3, 3, 4, 1, 3, 2, 3},
         {1, 2, 3, 7, 8, 8}, {0, 1, 6, 6, 7}},
        {"mode 1 drops first zeros", &zeros, 1, 1, 10, {7, 3, 3, 5, 0}, {1, 2, 1, 2, 3},
         {1, 3, 5, 6}, {0, 0, 0}},
        {"mode 1 keeps zeros without values", &zeros, 1, 0, 10, {}, {1, 2, 1, 2, 3, 3, 2},
         {1, 3, 6, 8}, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FullOut out = run_ssrcsr(*c.a, c.mode, c.value_job, c.capacity);
        EXPECT_TRUE(out.intact);
        EXPECT_EQ(out.info, 0);
        // The expected count comes from the final pointers, because merging in mode 1 can leave
        // fewer entries than the capacity. Places beyond that count are not compared when values
        // are requested.
        const i32 nz = c.want_ptr.back() - 1;
        EXPECT_EQ(head(out.col, nz), c.want_col);
        EXPECT_EQ(out.ptr, c.want_ptr);
        // Checks the whole array, places beyond the merged entries included, and the bitwise test
        // would reject a -0.0.
        if (c.value_job == 0) {
            for (double v : out.val) EXPECT_TRUE(same_bits(v, 0.0));
        } else {
            EXPECT_EQ(head(out.val, nz), c.want_val);
        }
        EXPECT_EQ(out.split_pos, c.want_split);
    }
}

// Mode 0 reference: row i is its own entries, then the mirror (i, j) of
// every stored (j, i), j != i, by increasing j and in storage order.
std::vector<Row> mirrored_rows(const std::vector<Row>& rows) {
    const i32 n = static_cast<i32>(rows.size());
    // Mirrors are appended to this copy while the loops read only `rows`, so a mirror is not
    // itself mirrored again.
    std::vector<Row> full = rows;
    for (i32 i = 1; i <= n; ++i)
        for (i32 j = 1; j <= n; ++j)
            for (const auto& [col, v] : rows[j - 1])
                if (j != i && col == i) full[i - 1].emplace_back(j, v);
    return full;
}

TEST(SymmetricForms, RandomRoundTrip) {
    std::mt19937 gen(9);
    for (int trial = 0; trial < 30; ++trial) {
        const i32 n = 1 + trial % 9;
        // A random symmetric matrix, rows shuffled.
        std::vector<Row> lower = random_rows(gen, n, n, 0.45, false);
        // Only entries on or below the diagonal are copied, each to both places, so the matrix is
        // exactly symmetric. Diagonal elements may be missing, which leaves some rows without one.
        Dense sym(n, n);
        for (i32 i = 1; i <= n; ++i)
            for (const auto& [j, v] : lower[i - 1])
                if (j <= i) sym.at(i, j) = sym.at(j, i) = v;
        std::vector<Row> full = rows_of_dense(sym);
        // Shuffling takes the diagonal out of its sorted place, so csrssr_ often has to move it.
        for (Row& r : full) std::shuffle(r.begin(), r.end(), gen);
        const Csr a = from_rows(full);

        // Its lower triangle by csrssr_, compared with the row lists.
        const FromDense ssr = run_half(&csrssr_, a, a.nnz());
        ASSERT_TRUE(ssr.intact);
        ASSERT_EQ(ssr.info, 0);
        std::vector<Row> half = rows_of(ssr.val, ssr.col, ssr.ptr, n);
        for (i32 i = 1; i <= n; ++i) {
            Row kept;
            for (const auto& e : full[i - 1])
                if (e.first <= i) kept.push_back(e);
            const Row& got = half[i - 1];
            // The diagonal exchange can change the order within a row, so both sides are sorted
            // first. Columns are distinct here, which makes the sorted form unique.
            EXPECT_EQ(stably_sorted({got}), stably_sorted({kept}));
            // When a diagonal element exists, the row cannot be empty and back() is valid; the
            // element must be the last one stored.
            if (sym.at(i, i) != 0.0) {
                EXPECT_EQ(got.back(), std::make_pair(i, sym.at(i, i)));
            }
        }

        // Back to full form: mode 0 in the order of the rule, mode 3 sorted.
        const FullOut m0 = run_ssrcsr(from_rows(half), 0, 1, a.nnz());
        ASSERT_TRUE(m0.intact);
        EXPECT_EQ(m0.info, 0);
        EXPECT_EQ(rows_of(m0.val, m0.col, m0.ptr, n), mirrored_rows(half));

        const FullOut m3 = run_ssrcsr(from_rows(half), 3, 1, a.nnz());
        ASSERT_TRUE(m3.intact);
        EXPECT_EQ(m3.info, 0);
        // Mode 3 sorts both parts of each row around the diagonal, so the whole row is in
        // increasing column order and can be compared directly with the dense scan.
        EXPECT_EQ(rows_of(m3.val, m3.col, m3.ptr, n), rows_of_dense(sym));
        for (i32 i = 1; i <= n; ++i) {
            // Starts at one past the end of row i, the value expected when the row has nothing at
            // or right of its diagonal. The scan replaces it with the first such position if there
            // is one.
            i32 first_upper = m3.ptr[i];
            for (i32 k = m3.ptr[i - 1]; k < m3.ptr[i]; ++k) {
                if (m3.col[k - 1] >= i) {
                    first_upper = k;
                    break;
                }
            }
            EXPECT_EQ(m3.split_pos[i - 1], first_upper);
        }
    }
}

}  // namespace
