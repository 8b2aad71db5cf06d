// Structure counts, sorted merges and masks, called through the C ABI.
//
// Hand-worked cases fix exact results, the capacity rule of the merges (a
// result of k entries needs k+1 positions) and the status codes; random
// matrices are checked against dense references written here, and the
// counts against the row lengths that amub_ and aplb_ actually produce.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "boundary/vatel.h"
#include "csr_fixture.h"
#include "guard.h"

namespace {

using namespace vatel_test;

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();





i32 entry_count(const std::vector<Row>& rows) {
    std::size_t n = 0;
    for (const Row& r : rows) n += r.size();
    return static_cast<i32>(n);
}

// Equal values, with NaN equal to NaN and 0.0 distinct from -0.0.
bool same_value(double x, double y) {
    if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
    return x == y && std::signbit(x) == std::signbit(y);
}

void expect_rows(const std::vector<Row>& got, const std::vector<Row>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        ASSERT_EQ(got[i].size(), want[i].size()) << "row " << i + 1;
        for (std::size_t k = 0; k < want[i].size(); ++k) {
            EXPECT_EQ(got[i][k].first, want[i][k].first) << "row " << i + 1 << " entry " << k;
            EXPECT_TRUE(same_value(got[i][k].second, want[i][k].second))
                << "row " << i + 1 << " entry " << k << ": " << got[i][k].second << " vs "
                << want[i][k].second;
        }
    }
}

// Random matrix whose rows hold strictly increasing columns; some values are
// explicit zeros.
Csr random_sorted(std::mt19937& gen, i32 rows, i32 cols, double density) {
    std::bernoulli_distribution keep(density), zero(0.15);
    std::uniform_int_distribution<int> tenth(-30, 30);
    std::vector<Row> lists(rows);
    for (Row& row : lists) {
        for (i32 j = 1; j <= cols; ++j) {
            if (keep(gen)) row.emplace_back(j, zero(gen) ? 0.0 : tenth(gen) / 10.0);
        }
    }
    return from_rows(lists);
}

// Random matrix with unsorted rows that may repeat a column.
Csr random_unsorted(std::mt19937& gen, i32 rows, i32 cols, int max_len) {
    std::uniform_int_distribution<int> len(0, max_len);
    std::uniform_int_distribution<i32> column(1, cols);
    std::vector<Row> lists(rows);
    for (Row& row : lists) {
        for (int k = len(gen); k > 0; --k) row.emplace_back(column(gen), 1.0);
    }
    return from_rows(lists);
}

// ---------------------------------------------------------------------------
// amubdg_ and aplbdg_

struct Counts {
    IntVec row_nnz;
    i32 total = 0;
    IntVec marker;
    bool intact = false;
};

// A dirty marker proves that the routines clear it at entry.
Counts count_rows(bool product, const Csr& a, const Csr& b, i32 n_cols) {
    Guarded<i32> row_nnz(a.rows, kIntPoison), total(1, kIntPoison), marker(n_cols, 5);
    i32 n_rows = a.rows;
    if (product) {
        // The second argument is never read.
        amubdg_(&n_rows, nullptr, &n_cols, a.col.data(), a.ptr.data(), b.col.data(),
                b.ptr.data(), row_nnz.data(), total.data(), marker.data());
    } else {
        aplbdg_(&n_rows, &n_cols, a.col.data(), a.ptr.data(), b.col.data(), b.ptr.data(),
                row_nnz.data(), total.data(), marker.data());
    }
    return {row_nnz.values(), total(1), marker.values(),
            row_nnz.intact() && total.intact() && marker.intact()};
}

struct CountCase {
    std::string name;
    bool product;
    Csr a, b;
    i32 n_cols;
    IntVec row_nnz;
};

std::vector<CountCase> count_cases() {
    // Product: row 1 of A reaches rows 1 and 2 of B, which share columns 2
    // and 4; row 2 reaches only the empty row 3; row 3 repeats row 1 of B.
    const Csr pa = from_rows({{{1, 1.0}, {2, 1.0}}, {{3, 1.0}}, {{1, 1.0}, {1, 1.0}}});
    const Csr pb = from_rows({{{4, 1.0}, {2, 1.0}}, {{2, 1.0}, {5, 1.0}, {4, 1.0}}, {}});
    // Sums: equal patterns; then B adding new columns and repeating one.
    const Csr sa = from_rows({{{3, 1.0}, {1, 1.0}}, {}, {{2, 1.0}}});
    const Csr sb = from_rows({{{1, 1.0}, {4, 1.0}, {4, 1.0}}, {{2, 1.0}}, {{2, 1.0}}});
    return {{"product_shared_columns", true, pa, pb, 5, {3, 0, 2}},
            {"sum_equal_patterns", false, sa, sa, 4, {2, 0, 1}},
            {"sum_new_columns", false, sa, sb, 4, {3, 1, 1}}};
}

TEST(StructureCounts, HandCases) {
    for (const CountCase& c : count_cases()) {
        SCOPED_TRACE(c.name);
        const Counts r = count_rows(c.product, c.a, c.b, c.n_cols);
        EXPECT_EQ(r.row_nnz, c.row_nnz);
        i32 total = 0;
        for (i32 n : c.row_nnz) total += n;
        EXPECT_EQ(r.total, total);
        EXPECT_EQ(r.marker, IntVec(c.n_cols, 0));
        EXPECT_TRUE(r.intact);
    }
}

TEST(StructureCounts, ZeroRows) {
    const Csr none = from_rows({});
    for (bool product : {true, false}) {
        const Counts r = count_rows(product, none, none, 3);
        EXPECT_EQ(r.total, 0);
        EXPECT_EQ(r.marker, IntVec(3, 0));
        EXPECT_TRUE(r.intact);
    }
}

// The 50,000 x 1 column of ones times the 1 x 50,000 row: every row of the
// product holds all 50,000 columns, 2.5e9 entries in all (a 32-bit sum
// wraps to -1,794,967,296).  The total saturates at the int32 maximum, so
// that no capacity taken from it passes; the row counts are exact.  (A sum
// past the range would need operands of over 10^9 entries; aplbdg_ adds its
// rows with the same saturating total.)
TEST(StructureCounts, ProductTotalPastTheInt32RangeSaturates) {
    const i32 n = 50000;
    std::vector<std::vector<std::pair<i32, double>>> column(n, {{1, 1.0}}), row(1);
    for (i32 j = 1; j <= n; ++j) row[0].push_back({j, 1.0});
    const Counts r = count_rows(true, from_rows(column), from_rows(row), n);
    EXPECT_EQ(r.total, INT32_MAX);
    EXPECT_EQ(r.row_nnz, IntVec(n, n));
    EXPECT_EQ(r.marker, IntVec(n, 0));
    EXPECT_TRUE(r.intact);
}

// Row lengths of the matrix that amub_ (product) or aplb_ builds.
IntVec built_row_lengths(bool product, const Csr& a, const Csr& b, i32 n_cols, i32 capacity) {
    Guarded<double> c_val(capacity);
    Guarded<i32> c_col(capacity), c_ptr(a.rows + 1), marker(n_cols), info(1);
    i32 n_rows = a.rows, job = 1;
    (product ? amub_ : aplb_)(&n_rows, &n_cols, &job, a.val.data(), a.col.data(), a.ptr.data(),
                              b.val.data(), b.col.data(), b.ptr.data(), c_val.data(),
                              c_col.data(), c_ptr.data(), &capacity, marker.data(), info.data());
    EXPECT_EQ(info(1), 0);
    EXPECT_TRUE(c_val.intact() && c_col.intact() && c_ptr.intact());
    IntVec lengths;
    for (i32 i = 1; i <= a.rows; ++i) lengths.push_back(c_ptr(i + 1) - c_ptr(i));
    return lengths;
}

// The counts predict the products and sums exactly, and their total is a
// capacity with which amub_ and aplb_ succeed.  Rows may be unsorted and
// repeat columns (for the sum, A's rows may too: every copy is an entry).
TEST(StructureCounts, RandomCountsMatchTheBuiltResults) {
    std::mt19937 gen(81);
    for (int trial = 0; trial < 120; ++trial) {
        const bool product = trial % 2 == 0;
        const i32 m = 1 + trial % 6, n = 1 + (trial * 7) % 9;
        const i32 inner = product ? 1 + trial % 5 : m;  // rows of B
        const Csr a = random_unsorted(gen, m, product ? inner : n, 4);
        const Csr b = random_unsorted(gen, inner, n, 4);
        SCOPED_TRACE(trial);
        const Counts c = count_rows(product, a, b, n);
        EXPECT_EQ(c.row_nnz, built_row_lengths(product, a, b, n, c.total));
        EXPECT_EQ(c.marker, IntVec(n, 0));
        EXPECT_TRUE(c.intact);
    }
}

// ---------------------------------------------------------------------------
// aplsb_, aemub_, aedib_, aeexpb_

enum class Op { ScaledSum, Product, Quotient, Power };

struct MergeResult {
    i32 info = 0;
    RealVec val;
    IntVec col;
    IntVec ptr;
    bool intact = false;
};

MergeResult run_merge(Op op, double scale, const Csr& a, const Csr& b, i32 n_cols,
                      i32 capacity) {
    Guarded<double> c_val(capacity, kPoison);
    Guarded<i32> c_col(capacity, kIntPoison), c_ptr(a.rows + 1, kIntPoison), info(1, -5);
    i32 n_rows = a.rows;
    const Csr a_in = a, b_in = b;
    if (op == Op::ScaledSum) {
        aplsb_(&n_rows, &n_cols, a.val.data(), a.col.data(), a.ptr.data(), &scale, b.val.data(),
               b.col.data(), b.ptr.data(), c_val.data(), c_col.data(), c_ptr.data(), &capacity,
               info.data());
    } else {
        const auto routine = op == Op::Product ? aemub_ : op == Op::Quotient ? aedib_ : aeexpb_;
        routine(&n_rows, &n_cols, a.val.data(), a.col.data(), a.ptr.data(), b.val.data(),
                b.col.data(), b.ptr.data(), c_val.data(), c_col.data(), c_ptr.data(), &capacity,
                info.data());
    }
    EXPECT_EQ(a.ptr, a_in.ptr);
    EXPECT_EQ(b.ptr, b_in.ptr);
    return {info(1), c_val.values(), c_col.values(), c_ptr.values(),
            c_val.intact() && c_col.intact() && c_ptr.intact() && info.intact()};
}

struct MergeCase {
    std::string name;
    Op op;
    double scale;
    i32 n_cols;
    Csr a, b;
    std::vector<Row> expected;
    i32 row_of_last_entry;  // where capacity k (k entries) stops
    i32 first_busy_row;     // first row where A or B has an entry; 0 if none
};

std::vector<MergeCase> merge_cases() {
    std::vector<MergeCase> cases;
    // A + 2B: both, A only, B only; row 4 keeps A's explicit zero.
    cases.push_back({"scaled_sum", Op::ScaledSum, 2.0, 4,
                     from_rows({{{1, 1.0}, {3, 2.0}}, {}, {{2, -1.0}}, {{4, 0.0}}}),
                     from_rows({{{2, 5.0}, {3, 4.0}}, {}, {{1, 0.5}}, {}}),
                     {{{1, 1.0}, {2, 10.0}, {3, 10.0}}, {}, {{1, 1.0}, {2, -1.0}}, {{4, 0.0}}},
                     4, 1});
    // Scale 0.0 keeps the union: a + 0.0*b, and 0.0*b (here -0.0).
    cases.push_back({"scale_zero", Op::ScaledSum, 0.0, 4,
                     from_rows({{{1, 1.5}, {2, 2.0}}}),
                     from_rows({{{2, 3.0}, {4, -1.0}}}),
                     {{{1, 1.5}, {2, 2.0}, {4, -0.0}}}, 1, 1});
    // No entries at all: capacity 0 suffices.
    cases.push_back({"empty", Op::ScaledSum, 1.0, 3, from_rows({{}, {}}), from_rows({{}, {}}),
                     {{}, {}}, 0, 0});
    cases.push_back({"product", Op::Product, 0.0, 4,
                     from_rows({{{1, 2.0}, {2, 3.0}, {4, -1.0}}, {{3, 1.0}}}),
                     from_rows({{{2, 0.5}, {3, 7.0}, {4, -2.0}}, {{3, -0.0}}}),
                     {{{2, 1.5}, {4, 2.0}}, {{3, -0.0}}}, 2, 1});
    // Disjoint patterns give no entries, yet every step counts for capacity.
    cases.push_back({"product_disjoint", Op::Product, 0.0, 4,
                     from_rows({{}, {{1, 1.0}}, {{3, 2.0}}}),
                     from_rows({{}, {{2, 4.0}}, {{4, 1.0}}}), {{}, {}, {}}, 0, 2});
    // a/b, a/0.0 = -inf, +inf or NaN where B lacks the entry, nothing where
    // A does, and an explicit 0.0 of A over a negative b gives -0.0.
    cases.push_back({"quotient", Op::Quotient, 0.0, 5,
                     from_rows({{{1, 3.0}, {2, -2.0}, {4, 0.0}, {5, 1.0}},
                                {{2, 0.0}, {3, kNaN}},
                                {}}),
                     from_rows({{{1, 2.0}, {3, 9.0}, {4, -4.0}}, {}, {{1, 5.0}}}),
                     {{{1, 1.5}, {2, -kInf}, {4, -0.0}, {5, kInf}}, {{2, kNaN}, {3, kNaN}}, {}},
                     2, 1});
    // pow: 2^3, (-8)^(1/3) is NaN, a^0.0 = 1 for any a (NaN and -inf too),
    // 0.0^b is 0 for b > 0 and +inf for b < 0, b = 0.0 or -0.0 stores
    // nothing, a NaN b stores 0.0^NaN, and an explicit 0.0 of A is a base.
    cases.push_back({"power", Op::Power, 0.0, 6,
                     from_rows({{{1, 2.0}, {2, -8.0}, {3, 5.0}, {6, 0.0}},
                                {{1, kNaN}, {2, -kInf}},
                                {}}),
                     from_rows({{{1, 3.0}, {2, 1.0 / 3.0}, {4, 2.0}, {5, -1.0}, {6, 2.0}},
                                {{3, 0.0}, {4, -0.0}, {5, kNaN}},
                                {{1, 0.0}}}),
                     {{{1, 8.0}, {2, kNaN}, {3, 1.0}, {4, 0.0}, {5, kInf}, {6, 0.0}},
                      {{1, 1.0}, {2, 1.0}, {5, kNaN}},
                      {}},
                     2, 1});
    return cases;
}

// Everything fits with one position to spare; the spare stays unwritten.
TEST(SortedMerge, OneSparePositionSucceeds) {
    for (const MergeCase& c : merge_cases()) {
        SCOPED_TRACE(c.name);
        const i32 k = entry_count(c.expected);
        const MergeResult r = run_merge(c.op, c.scale, c.a, c.b, c.n_cols, k + 1);
        EXPECT_EQ(r.info, 0);
        EXPECT_EQ(r.ptr[0], 1);
        expect_rows(rows_of(r.col, r.val, r.ptr, c.a.rows), c.expected);
        EXPECT_EQ(r.val[k], kPoison);
        EXPECT_EQ(r.col[k], kIntPoison);
        EXPECT_TRUE(r.intact);
    }
}

// After a stop at row i: c_ptr(1..i) valid, c_ptr(i+1..) unwritten, and the
// first `capacity` entries of the result in place.
void expect_stopped(const MergeResult& r, const MergeCase& c, i32 capacity, i32 row) {
    EXPECT_EQ(r.info, row);
    IntVec want_ptr{1}, want_col;
    RealVec want_val;
    for (const Row& er : c.expected) {
        for (const auto& [j, v] : er) {
            want_col.push_back(j);
            want_val.push_back(v);
        }
        want_ptr.push_back(static_cast<i32>(want_col.size()) + 1);
    }
    if (row == 0) return;
    for (i32 i = 1; i <= row; ++i) EXPECT_EQ(r.ptr[i - 1], want_ptr[i - 1]) << "c_ptr " << i;
    for (i32 i = row + 1; i <= c.a.rows + 1; ++i) EXPECT_EQ(r.ptr[i - 1], kIntPoison);
    for (i32 k = 1; k <= capacity; ++k) {
        EXPECT_EQ(r.col[k - 1], want_col[k - 1]);
        EXPECT_TRUE(same_value(r.val[k - 1], want_val[k - 1]));
    }
    EXPECT_TRUE(r.intact);
}

// With capacity k the k entries are stored and the merge then stops at the
// row of the k-th entry (for k = 0: the first row that has any entry).
TEST(SortedMerge, CapacityEqualToTheResultStopsAtTheRowOfTheLastEntry) {
    for (const MergeCase& c : merge_cases()) {
        SCOPED_TRACE(c.name);
        const i32 k = entry_count(c.expected);
        expect_stopped(run_merge(c.op, c.scale, c.a, c.b, c.n_cols, k), c, k,
                       k > 0 ? c.row_of_last_entry : c.first_busy_row);
    }
}

// Where the first step stores, nothing may be written into the empty result
// arrays: the guards around them must stay intact.
TEST(SortedMerge, CapacityZeroStopsAtTheFirstRowWithAnyEntry) {
    for (const MergeCase& c : merge_cases()) {
        SCOPED_TRACE(c.name);
        expect_stopped(run_merge(c.op, c.scale, c.a, c.b, c.n_cols, 0), c, 0, c.first_busy_row);
    }
}

TEST(SortedMerge, ZeroRowsWriteOnlyTheFirstPointer) {
    const Csr none = from_rows({});
    for (Op op : {Op::ScaledSum, Op::Product, Op::Quotient, Op::Power}) {
        const MergeResult r = run_merge(op, 1.0, none, none, 2, 0);
        EXPECT_EQ(r.info, 0);
        EXPECT_EQ(r.ptr, IntVec{1});
        EXPECT_TRUE(r.intact);
    }
}

// What a position contributes, by who holds it, worked out independently of
// the library's rules: nullopt-like `false` means nothing is stored.
bool reference_entry(Op op, double s, bool in_a, double a, bool in_b, double b, double* out) {
    switch (op) {
        case Op::ScaledSum:
            *out = in_a && in_b ? b * s + a : in_a ? a : b * s;
            return true;
        case Op::Product:
            *out = a * b;
            return in_a && in_b;
        case Op::Quotient:
            if (!in_a) return false;
            *out = in_b ? a / b : a > 0 ? kInf : a < 0 ? -kInf : kNaN;
            return true;
        case Op::Power:
            if (in_a) {
                *out = in_b ? std::pow(a, b) : 1.0;
                return true;
            }
            if (b == 0.0) return false;
            *out = std::isnan(b) ? kNaN : b > 0 ? 0.0 : kInf;
            return true;
    }
    return false;
}

TEST(SortedMerge, RandomMergesMatchADenseReference) {
    std::mt19937 gen(4711);
    std::uniform_int_distribution<int> pick(-4, 4);
    for (int trial = 0; trial < 80; ++trial) {
        const Op op = static_cast<Op>(trial % 4);
        const double scale = pick(gen) / 2.0;
        const i32 m = 1 + trial % 7, n = 1 + (trial * 3) % 10;
        const Csr a = random_sorted(gen, m, n, 0.45), b = random_sorted(gen, m, n, 0.45);
        std::vector<Row> expected(m);
        for (i32 i = 1; i <= m; ++i) {
            RealVec da(n + 1, 0.0), db(n + 1, 0.0);
            std::vector<bool> ha(n + 1, false), hb(n + 1, false);
            for (i32 k = a.ptr[i - 1]; k < a.ptr[i]; ++k) {
                ha[a.col[k - 1]] = true;
                da[a.col[k - 1]] = a.val[k - 1];
            }
            for (i32 k = b.ptr[i - 1]; k < b.ptr[i]; ++k) {
                hb[b.col[k - 1]] = true;
                db[b.col[k - 1]] = b.val[k - 1];
            }
            for (i32 j = 1; j <= n; ++j) {
                double v = 0.0;
                if ((ha[j] || hb[j]) && reference_entry(op, scale, ha[j], da[j], hb[j], db[j], &v)) {
                    expected[i - 1].emplace_back(j, v);
                }
            }
        }
        SCOPED_TRACE(trial);
        const MergeResult r = run_merge(op, scale, a, b, n, entry_count(expected) + 1);
        EXPECT_EQ(r.info, 0);
        expect_rows(rows_of(r.col, r.val, r.ptr, m), expected);
        EXPECT_TRUE(r.intact);
    }
}

// ---------------------------------------------------------------------------
// amask_

struct MaskResult {
    i32 info = 0;
    RealVec val;
    IntVec col;
    IntVec ptr;
    IntVec marker;
    bool intact = false;
};

MaskResult run_mask(const Csr& a, const Csr& mask, i32 n_cols, i32 capacity) {
    Guarded<double> c_val(capacity, kPoison);
    Guarded<i32> c_col(capacity, kIntPoison), c_ptr(a.rows + 1, kIntPoison), info(1, -5);
    Guarded<i32> marker(n_cols, 1);  // dirty: must be cleared at entry
    i32 n_rows = a.rows;
    amask_(&n_rows, &n_cols, a.val.data(), a.col.data(), a.ptr.data(), mask.col.data(),
           mask.ptr.data(), c_val.data(), c_col.data(), c_ptr.data(), marker.data(), &capacity,
           info.data());
    return {info(1), c_val.values(), c_col.values(), c_ptr.values(), marker.values(),
            c_val.intact() && c_col.intact() && c_ptr.intact() && marker.intact() &&
                info.intact()};
}

// A's row 1 repeats column 3 and holds an explicit zero there; the mask has
// column 2 where A has nothing; row 2's mask is empty.
const Csr kMaskA = from_rows({{{3, 1.0}, {1, 2.0}, {3, 0.0}, {4, 5.0}}, {{1, 7.0}},
                              {{2, -1.0}, {4, 3.0}}});
const Csr kMask = from_rows({{{3, 0.0}, {2, 0.0}}, {}, {{4, 0.0}, {1, 0.0}, {2, 0.0}}});
const std::vector<Row> kMasked{{{3, 1.0}, {3, 0.0}}, {}, {{2, -1.0}, {4, 3.0}}};

TEST(Mask, ExactCapacityKeepsAsOrderAndItsRepeats) {
    const MaskResult r = run_mask(kMaskA, kMask, 4, 4);
    EXPECT_EQ(r.info, 0);
    EXPECT_EQ(r.ptr, (IntVec{1, 3, 3, 5}));
    expect_rows(rows_of(r.col, r.val, r.ptr, 3), kMasked);
    EXPECT_EQ(r.marker, IntVec(4, 0));
    EXPECT_TRUE(r.intact);
}

// The capacity is tested before each store: one position short stops at
// row 3 with c_ptr(1..3) valid, c_ptr(4) unwritten and row 3's flags set.
TEST(Mask, OnePositionShortStopsBeforeTheStore) {
    const MaskResult r = run_mask(kMaskA, kMask, 4, 3);
    EXPECT_EQ(r.info, 3);
    EXPECT_EQ(r.ptr, (IntVec{1, 3, 3, kIntPoison}));
    EXPECT_EQ(r.col, (IntVec{3, 3, 2}));
    EXPECT_EQ(r.val, (RealVec{1.0, 0.0, -1.0}));
    EXPECT_EQ(r.marker, (IntVec{1, 1, 0, 1}));
    EXPECT_TRUE(r.intact);

    const MaskResult none = run_mask(kMaskA, kMask, 4, 0);
    EXPECT_EQ(none.info, 1);
    EXPECT_EQ(none.ptr, (IntVec{1, kIntPoison, kIntPoison, kIntPoison}));
    EXPECT_TRUE(none.intact);
}

TEST(Mask, EmptyMaskAndZeroRows) {
    const MaskResult r = run_mask(kMaskA, from_rows({{}, {}, {}}), 4, 0);
    EXPECT_EQ(r.info, 0);
    EXPECT_EQ(r.ptr, (IntVec{1, 1, 1, 1}));
    EXPECT_EQ(r.marker, IntVec(4, 0));
    EXPECT_TRUE(r.intact);

    const MaskResult z = run_mask(from_rows({}), from_rows({}), 2, 0);
    EXPECT_EQ(z.info, 0);
    EXPECT_EQ(z.ptr, IntVec{1});
    EXPECT_TRUE(z.intact);
}

TEST(Mask, RandomMasksMatchAReference) {
    std::mt19937 gen(99);
    for (int trial = 0; trial < 40; ++trial) {
        const i32 m = 1 + trial % 5, n = 1 + trial % 8;
        Csr a = random_unsorted(gen, m, n, 5);
        for (std::size_t k = 0; k < a.val.size(); ++k) a.val[k] = static_cast<double>(k) - 3.0;
        const Csr mask = random_unsorted(gen, m, n, 4);
        std::vector<Row> expected(m);
        for (i32 i = 1; i <= m; ++i) {
            std::set<i32> cols(mask.col.begin() + (mask.ptr[i - 1] - 1),
                               mask.col.begin() + (mask.ptr[i] - 1));
            for (i32 k = a.ptr[i - 1]; k < a.ptr[i]; ++k) {
                if (cols.count(a.col[k - 1])) expected[i - 1].emplace_back(a.col[k - 1], a.val[k - 1]);
            }
        }
        const MaskResult r = run_mask(a, mask, n, entry_count(expected));
        EXPECT_EQ(r.info, 0);
        expect_rows(rows_of(r.col, r.val, r.ptr, m), expected);
        EXPECT_EQ(r.marker, IntVec(n, 0));
        EXPECT_TRUE(r.intact);
    }
}

}  // namespace
