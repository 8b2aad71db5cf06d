// Sparse products, sums and the diagonal split, called through the C ABI.
//
// Hand-worked cases check exact arrays, capacity limits and status codes;
// random matrices are checked against dense references that add their terms
// in the same order as the sparse routines, so values must agree exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "boundary/vatel.h"
#include "csr_fixture.h"
#include "guard.h"

namespace {

using namespace vatel_test;





// The 3 x 3 matrix with rows (1, 0, 2), (0, 0, 0), (3, 4, 0).
Csr small_example() { return from_rows(3, {{{1, 1.0}, {3, 2.0}}, {}, {{1, 3.0}, {2, 4.0}}}); }

// Random matrix with rows in increasing column order, no repeated column.
Csr random_csr(std::mt19937& gen, i32 rows, i32 cols, double density) {
    std::bernoulli_distribution keep(density);
    std::uniform_real_distribution<double> value(-2.0, 2.0);
    std::vector<Row> lists(rows);
    for (auto& row : lists) {
        for (i32 j = 1; j <= cols; ++j) {
            if (keep(gen)) row.emplace_back(j, value(gen));
        }
    }
    return from_rows(cols, lists);
}

// Dense copy of a matrix without repeated columns: value and stored flag.
struct Dense {
    i32 rows, cols;
    RealVec v;
    std::vector<bool> stored;
    Dense(i32 r, i32 c) : rows(r), cols(c), v(std::size_t(r) * c, 0.0), stored(v.size(), false) {}
    std::size_t at(i32 i, i32 j) const { return std::size_t(i - 1) * cols + (j - 1); }
    bool has(i32 i, i32 j) const { return stored[at(i, j)]; }
    double get(i32 i, i32 j) const { return v[at(i, j)]; }
};

Dense to_dense(const Csr& m) {
    Dense d(m.rows, m.cols);
    for (i32 i = 1; i <= m.rows; ++i) {
        for (i32 k = m.ptr[i - 1]; k < m.ptr[i]; ++k) {
            d.v[d.at(i, m.col[k - 1])] = m.val[k - 1];
            d.stored[d.at(i, m.col[k - 1])] = true;
        }
    }
    return d;
}

// Columns and values of row i of a CSR result.
Row row_of(const IntVec& col, const RealVec& val, const IntVec& ptr, i32 i) {
    Row r;
    for (i32 k = ptr[i - 1]; k < ptr[i]; ++k) r.emplace_back(col[k - 1], val[k - 1]);
    return r;
}

// ---------------------------------------------------------------------------
// amub_ / aplb_ harness

using SumOrProduct = decltype(&amub_);

struct Result {
    i32 info = 0;
    RealVec val;  // capacity positions
    IntVec col;   // capacity positions
    IntVec ptr;   // n_rows+1 positions
    IntVec marker;
    bool intact = false;
};

Result run(SumOrProduct routine, const Csr& a, const Csr& b, i32 n_cols, i32 capacity,
           i32 value_job = 1, IntVec marker_in = {}) {
    Guarded<double> c_val(capacity, kPoison);
    Guarded<i32> c_col(capacity, kIntPoison);
    Guarded<i32> c_ptr(a.rows + 1, kIntPoison);
    Guarded<i32> marker(n_cols, 77);  // a dirty marker: the routine must clear it
    for (std::size_t j = 0; j < marker_in.size(); ++j) marker[j] = marker_in[j];
    Guarded<i32> info(1, -5);
    i32 n_rows = a.rows;
    Csr a_copy = a, b_copy = b;
    // Without values no value may be read: the operands' values are withheld.
    const double* a_val = value_job != 0 ? a_copy.val.data() : nullptr;
    const double* b_val = value_job != 0 ? b_copy.val.data() : nullptr;
    routine(&n_rows, &n_cols, &value_job, a_val, a_copy.col.data(), a_copy.ptr.data(), b_val,
            b_copy.col.data(), b_copy.ptr.data(),
            c_val.data(), c_col.data(), c_ptr.data(), &capacity, marker.data(), info.data());
    EXPECT_EQ(a_copy.val, a.val);
    EXPECT_EQ(a_copy.col, a.col);
    EXPECT_EQ(b_copy.val, b.val);
    EXPECT_EQ(b_copy.col, b.col);
    Result r;
    r.info = info(1);
    r.val = c_val.values();
    r.col = c_col.values();
    r.ptr = c_ptr.values();
    r.marker = marker.values();
    r.intact = c_val.intact() && c_col.intact() && c_ptr.intact() && marker.intact() &&
               info.intact();
    return r;
}

// A hand-worked product or sum with its full result and where capacity runs out.
struct HandCase {
    std::string name;
    SumOrProduct routine;
    Csr a, b;
    i32 n_cols;
    std::vector<Row> expected;  // rows of C
    i32 row_of_last_entry;      // the row that fails when one position is missing
    i32 first_producing_row;    // the row that fails with capacity 0
};

std::vector<HandCase> hand_cases() {
    // A's first row holds column 2 twice; B's second row holds column 2 twice;
    // A's second row points at the empty third row of B.
    const Csr a = from_rows(3, {{{2, 2.0}, {1, 1.0}, {2, 3.0}}, {{3, 5.0}}, {{1, -1.0}}});
    const Csr b = from_rows(4, {{{4, 1.0}, {2, 2.0}}, {{2, 10.0}, {3, 0.5}, {2, 1.0}}, {}});
    // Row 1 of A*B = 1*B(1,:) + 5*B(2,:) = (0, 2 + 55, 2.5, 1), columns by first
    // appearance: 2 and 3 (from row 2 of B), then 4.
    std::vector<Row> product{{{2, 57.0}, {3, 2.5}, {4, 1.0}}, {}, {{4, -1.0}, {2, -2.0}}};

    // Sum: A's row 1 holds column 3 twice, B adds into the later copy; row 2
    // has opposite values in column 2; row 3 of A is empty.
    const Csr sa = from_rows(4, {{{3, 1.0}, {1, 2.0}, {3, 4.0}}, {{2, 1.5}}, {}});
    const Csr sb = from_rows(4, {{{4, 7.0}, {3, 0.25}}, {{2, -1.5}, {1, 1.0}}, {{2, 8.0}}});
    std::vector<Row> sum{{{3, 1.0}, {1, 2.0}, {3, 4.25}, {4, 7.0}}, {{2, 0.0}, {1, 1.0}},
                         {{2, 8.0}}};

    // Sums whose first rows are empty: capacity 0 fails at row 3.
    const Csr ea = from_rows(2, {{}, {}, {{1, 1.0}}});
    const Csr eb = from_rows(2, {{}, {}, {{1, 2.0}, {2, 3.0}}});
    std::vector<Row> late_sum{{}, {}, {{1, 3.0}, {2, 3.0}}};
    // Product whose first row meets only the empty row of B: fails at row 2.
    const Csr pa = from_rows(2, {{{2, 4.0}}, {{1, 0.5}}});
    const Csr pb = from_rows(3, {{{3, 6.0}}, {}});
    std::vector<Row> late_product{{}, {{3, 3.0}}};

    return {{"product", &amub_, a, b, 4, product, 3, 1},
            {"sum", &aplb_, sa, sb, 4, sum, 3, 1},
            {"late_sum", &aplb_, ea, eb, 2, late_sum, 3, 3},
            {"late_product", &amub_, pa, pb, 3, late_product, 2, 2}};
}

i32 entries(const std::vector<Row>& rows) {
    std::size_t n = 0;
    for (const Row& r : rows) n += r.size();
    return static_cast<i32>(n);
}

void expect_result(const Result& r, const std::vector<Row>& expected) {
    ASSERT_EQ(r.ptr.size(), expected.size() + 1);
    EXPECT_EQ(r.ptr[0], 1);
    for (std::size_t i = 1; i <= expected.size(); ++i) {
        EXPECT_EQ(row_of(r.col, r.val, r.ptr, static_cast<i32>(i)), expected[i - 1]) << "row " << i;
    }
}

TEST(SumAndProduct, ExactCapacitySucceeds) {
    for (const HandCase& c : hand_cases()) {
        SCOPED_TRACE(c.name);
        const Result r = run(c.routine, c.a, c.b, c.n_cols, entries(c.expected));
        EXPECT_EQ(r.info, 0);
        expect_result(r, c.expected);
        EXPECT_EQ(r.marker, IntVec(c.n_cols, 0));
        EXPECT_TRUE(r.intact);
    }
}

// After a failure at row i: c_ptr(1..i) valid and nothing beyond written,
// the filled positions hold the start of the result, and the marker points
// at row i's entries of each of its columns.
void expect_failure_state(const Result& r, const HandCase& c, i32 capacity, i32 row) {
    EXPECT_EQ(r.info, row);
    IntVec all_cols, all_ptr{1};
    RealVec all_vals;
    for (const Row& er : c.expected) {
        for (const auto& [j, v] : er) {
            all_cols.push_back(j);
            all_vals.push_back(v);
        }
        all_ptr.push_back(static_cast<i32>(all_cols.size()) + 1);
    }
    for (i32 i = 1; i <= row; ++i) EXPECT_EQ(r.ptr[i - 1], all_ptr[i - 1]) << "c_ptr " << i;
    for (i32 i = row + 1; i <= c.a.rows + 1; ++i) EXPECT_EQ(r.ptr[i - 1], kIntPoison);
    for (i32 k = 1; k < all_ptr[row - 1]; ++k) {
        EXPECT_EQ(r.col[k - 1], all_cols[k - 1]);
        EXPECT_EQ(r.val[k - 1], all_vals[k - 1]);
    }
    for (i32 k = all_ptr[row - 1]; k <= capacity; ++k) {
        const i32 j = r.col[k - 1];
        const i32 at = r.marker[j - 1];
        EXPECT_GE(at, all_ptr[row - 1]);
        EXPECT_LE(at, capacity);
        EXPECT_EQ(r.col[at - 1], j);
    }
    for (i32 j = 1; j <= c.n_cols; ++j) {
        const bool in_row = std::find(r.col.begin() + (all_ptr[row - 1] - 1), r.col.end(), j) !=
                            r.col.end();
        if (!in_row) {
            EXPECT_EQ(r.marker[j - 1], 0) << "marker " << j;
        }
    }
    EXPECT_TRUE(r.intact);
}

TEST(SumAndProduct, OnePositionShortFailsAtTheRowOfTheLastEntry) {
    for (const HandCase& c : hand_cases()) {
        SCOPED_TRACE(c.name);
        const i32 capacity = entries(c.expected) - 1;
        expect_failure_state(run(c.routine, c.a, c.b, c.n_cols, capacity), c, capacity,
                             c.row_of_last_entry);
    }
}

TEST(SumAndProduct, CapacityZeroFailsAtTheFirstRowWithAnEntry) {
    for (const HandCase& c : hand_cases()) {
        SCOPED_TRACE(c.name);
        expect_failure_state(run(c.routine, c.a, c.b, c.n_cols, 0), c, 0, c.first_producing_row);
    }
}

TEST(SumAndProduct, MarkerLeftByAFailureIsClearedByTheNextCall) {
    for (const HandCase& c : hand_cases()) {
        SCOPED_TRACE(c.name);
        const Result failed = run(c.routine, c.a, c.b, c.n_cols, 0);
        const Result r = run(c.routine, c.a, c.b, c.n_cols, entries(c.expected), 1, failed.marker);
        EXPECT_EQ(r.info, 0);
        expect_result(r, c.expected);
        EXPECT_EQ(r.marker, IntVec(c.n_cols, 0));
    }
}

TEST(SumAndProduct, StructureOnlyLeavesValuesUntouched) {
    for (const HandCase& c : hand_cases()) {
        SCOPED_TRACE(c.name);
        const i32 capacity = entries(c.expected) + 2;
        const Result with = run(c.routine, c.a, c.b, c.n_cols, capacity, 1);
        const Result without = run(c.routine, c.a, c.b, c.n_cols, capacity, 0);
        EXPECT_EQ(without.info, 0);
        EXPECT_EQ(without.col, with.col);
        EXPECT_EQ(without.ptr, with.ptr);
        EXPECT_EQ(without.val, RealVec(capacity, kPoison));
        EXPECT_TRUE(without.intact);
        // Any nonzero value_job computes values.
        const Result other = run(c.routine, c.a, c.b, c.n_cols, capacity, -3);
        EXPECT_EQ(other.val, with.val);
    }
}

TEST(SumAndProduct, EmptyOperandsGiveEmptyRows) {
    const Csr a = from_rows(3, {{}, {}});
    const Csr b = from_rows(3, {{}, {}, {}});
    const Csr b2 = from_rows(3, {{}, {}});
    for (auto [routine, rhs] : {std::pair{&amub_, b}, std::pair{&aplb_, b2}}) {
        const Result r = run(routine, a, rhs, 3, 0);
        EXPECT_EQ(r.info, 0);
        EXPECT_EQ(r.ptr, (IntVec{1, 1, 1}));
        EXPECT_TRUE(r.intact);
    }
}

TEST(SumAndProduct, ZeroRowsWriteOnlyTheFirstPointer) {
    const Csr none = from_rows(2, {});
    for (SumOrProduct routine : {&amub_, &aplb_}) {
        const Result r = run(routine, none, none, 2, 0);
        EXPECT_EQ(r.info, 0);
        EXPECT_EQ(r.ptr, IntVec{1});
        EXPECT_TRUE(r.intact);
    }
}

// Product of random sparse matrices against a dense product.  Rows of A are
// sorted, so the sparse routine meets the rows r of B in increasing order;
// the dense reference adds the terms A(i,r)*B(r,j) in that order too.  A
// column's place in row i of C is that of its first contribution: the
// smallest r that reaches it, ties in B's row order (increasing column).
TEST(SumAndProduct, RandomProductsMatchADenseProduct) {
    std::mt19937 gen(20240611);
    for (int trial = 0; trial < 40; ++trial) {
        const i32 m = 1 + trial % 7, inner = 1 + (trial * 5) % 9, n = 1 + (trial * 3) % 8;
        const Csr a = random_csr(gen, m, inner, 0.4);
        const Csr b = random_csr(gen, inner, n, 0.4);
        const Dense da = to_dense(a), db = to_dense(b);
        std::vector<Row> expected(m);
        for (i32 i = 1; i <= m; ++i) {
            std::vector<std::pair<std::pair<i32, i32>, std::pair<i32, double>>> keyed;
            for (i32 j = 1; j <= n; ++j) {
                bool reached = false;
                i32 first = 0;
                double sum = 0.0;
                for (i32 r = 1; r <= inner; ++r) {
                    if (!da.has(i, r) || !db.has(r, j)) continue;
                    const double term = da.get(i, r) * db.get(r, j);
                    sum = reached ? term + sum : term;
                    if (!reached) first = r;
                    reached = true;
                }
                if (reached) keyed.push_back({{first, j}, {j, sum}});
            }
            std::sort(keyed.begin(), keyed.end(),
                      [](const auto& x, const auto& y) { return x.first < y.first; });
            for (const auto& k : keyed) expected[i - 1].push_back(k.second);
        }
        const Result r = run(&amub_, a, b, n, entries(expected));
        EXPECT_EQ(r.info, 0);
        expect_result(r, expected);
        EXPECT_TRUE(r.intact);
    }
}

// Sum of random sparse matrices against a dense sum: A's row as stored, then
// B's columns that A's row lacks; shared positions hold B(i,j) + A(i,j).
TEST(SumAndProduct, RandomSumsMatchADenseSum) {
    std::mt19937 gen(77);
    for (int trial = 0; trial < 40; ++trial) {
        const i32 m = 1 + trial % 6, n = 1 + (trial * 7) % 10;
        const Csr a = random_csr(gen, m, n, 0.35);
        const Csr b = random_csr(gen, m, n, 0.35);
        const Dense da = to_dense(a), db = to_dense(b);
        std::vector<Row> expected(m);
        for (i32 i = 1; i <= m; ++i) {
            for (i32 j = 1; j <= n; ++j) {
                if (da.has(i, j)) {
                    expected[i - 1].emplace_back(
                        j, db.has(i, j) ? db.get(i, j) + da.get(i, j) : da.get(i, j));
                }
            }
            for (i32 j = 1; j <= n; ++j) {
                if (db.has(i, j) && !da.has(i, j)) expected[i - 1].emplace_back(j, db.get(i, j));
            }
        }
        const Result r = run(&aplb_, a, b, n, entries(expected));
        EXPECT_EQ(r.info, 0);
        expect_result(r, expected);
        EXPECT_TRUE(r.intact);
    }
}

// ---------------------------------------------------------------------------
// amux_, atmux_, amudia_

RealVec call_amux(const Csr& a, RealVec x, bool transposed) {
    Guarded<double> y(a.rows, kPoison);
    i32 n_rows = a.rows;
    (transposed ? atmux_ : amux_)(&n_rows, x.data(), y.data(), a.val.data(), a.col.data(),
                                  a.ptr.data());
    EXPECT_TRUE(y.intact());
    return y.values();
}

TEST(MatrixVector, SmallExample) {
    const Csr a = small_example();
    EXPECT_EQ(call_amux(a, {1.0, 2.0, 3.0}, false), (RealVec{7.0, 0.0, 11.0}));
    EXPECT_EQ(call_amux(a, {1.0, 2.0, 3.0}, true), (RealVec{10.0, 12.0, 2.0}));
}

TEST(MatrixVector, ZeroRowsWriteNothing) {
    const Csr none = from_rows(4, {});
    Guarded<double> y(0);
    i32 n_rows = 0;
    RealVec x{1.0, 2.0, 3.0, 4.0};
    amux_(&n_rows, x.data(), y.data(), none.val.data(), none.col.data(), none.ptr.data());
    EXPECT_TRUE(y.intact());
}

TEST(MatrixVector, EmptyMatrixGivesZero) {
    const Csr empty = from_rows(3, {{}, {}, {}});
    for (bool transposed : {false, true}) {
        EXPECT_EQ(call_amux(empty, {1.0, 2.0, 3.0}, transposed), RealVec(3, 0.0));
    }
}

// Dense references summing over j (or i) in increasing order, as the sorted
// rows present the terms to the sparse routines.
TEST(MatrixVector, RandomMatricesMatchDenseProducts) {
    std::mt19937 gen(5);
    std::uniform_real_distribution<double> value(-3.0, 3.0);
    for (int trial = 0; trial < 30; ++trial) {
        const i32 n = 1 + trial % 9, cols = 1 + (trial * 4) % 11;
        const Csr a = random_csr(gen, n, cols, 0.45);
        const Csr sq = random_csr(gen, n, n, 0.45);
        RealVec x(cols), xs(n);
        for (double& v : x) v = value(gen);
        for (double& v : xs) v = value(gen);
        const Dense da = to_dense(a), ds = to_dense(sq);
        RealVec y(n, 0.0), yt(n, 0.0);
        for (i32 i = 1; i <= n; ++i) {
            for (i32 j = 1; j <= cols; ++j) {
                if (da.has(i, j)) y[i - 1] = y[i - 1] + x[j - 1] * da.get(i, j);
            }
            for (i32 j = 1; j <= n; ++j) {
                if (ds.has(i, j)) yt[j - 1] = xs[i - 1] * ds.get(i, j) + yt[j - 1];
            }
        }
        EXPECT_EQ(call_amux(a, x, false), y);
        EXPECT_EQ(call_amux(sq, xs, true), yt);
    }
}

// Signed zeros show the order of the additions.  The matrix-vector sums
// start from 0.0, so a row whose only product is -0.0 gives +0.0; a product
// entry starts as its first product, so a lone -0.0 product stays -0.0.
TEST(MatrixVector, SumsStartFromPositiveZero) {
    const Csr a = from_rows(1, {{{1, -1.0}}});
    for (bool transposed : {false, true}) {
        const RealVec y = call_amux(a, {0.0}, transposed);  // 0.0 * -1.0 = -0.0
        EXPECT_EQ(y, RealVec{0.0});
        EXPECT_FALSE(std::signbit(y[0])) << (transposed ? "atmux_" : "amux_");
    }
}

TEST(SumAndProduct, FirstProductIsStoredAsItIs) {
    const Csr a = from_rows(1, {{{1, -1.0}}});
    const Csr b = from_rows(1, {{{1, 0.0}}});
    const Result r = run(&amub_, a, b, 1, 1);
    EXPECT_EQ(r.info, 0);
    EXPECT_EQ(r.val, RealVec{0.0});
    EXPECT_TRUE(std::signbit(r.val[0]));
}

TEST(ColumnScaling, ScalesEveryEntryByItsColumnsWeight) {
    Csr a = small_example();
    RealVec d{2.0, 3.0, 5.0};
    for (i32 structure_job : {0, 1, -2}) {
        SCOPED_TRACE(structure_job);
        Guarded<double> c_val(4, kPoison);
        Guarded<i32> c_col(4, kIntPoison);
        Guarded<i32> c_ptr(4, kIntPoison);
        i32 n_rows = 3;
        amudia_(&n_rows, &structure_job, a.val.data(), a.col.data(), a.ptr.data(), d.data(),
                c_val.data(), c_col.data(), c_ptr.data());
        EXPECT_EQ(c_val.values(), (RealVec{2.0, 10.0, 6.0, 12.0}));
        if (structure_job != 0) {
            EXPECT_EQ(c_col.values(), a.col);
            EXPECT_EQ(c_ptr.values(), a.ptr);
        } else {
            EXPECT_EQ(c_col.values(), IntVec(4, kIntPoison));
            EXPECT_EQ(c_ptr.values(), IntVec(4, kIntPoison));
        }
        EXPECT_TRUE(c_val.intact() && c_col.intact() && c_ptr.intact());
    }
}

TEST(ColumnScaling, InPlaceOnRandomMatrices) {
    std::mt19937 gen(9);
    std::uniform_real_distribution<double> value(-3.0, 3.0);
    for (int trial = 0; trial < 20; ++trial) {
        const i32 n = 1 + trial % 6, cols = 1 + (trial * 3) % 7;
        Csr a = random_csr(gen, n, cols, 0.5);
        RealVec d(cols);
        for (double& v : d) v = value(gen);
        const Dense da = to_dense(a);
        RealVec expected;
        for (i32 i = 1; i <= n; ++i) {
            for (i32 j = 1; j <= cols; ++j) {
                if (da.has(i, j)) expected.push_back(d[j - 1] * da.get(i, j));
            }
        }
        i32 n_rows = n, structure_job = 0;
        amudia_(&n_rows, &structure_job, a.val.data(), a.col.data(), a.ptr.data(), d.data(),
                a.val.data(), nullptr, nullptr);
        EXPECT_EQ(a.val, expected);
    }
}

// ---------------------------------------------------------------------------
// csrmsr_ and extract_

struct MsrCase {
    std::string name;
    Csr a;
    RealVec val;  // expected msr_val over L positions, kPoison at n+1
    IntVec index;  // expected msr_index over L positions
};

std::vector<MsrCase> msr_cases() {
    return {
        {"example", small_example(), {1, 0, 0, kPoison, 2, 3, 4}, {5, 6, 6, 8, 3, 1, 2}},
        // Row 1 has no diagonal; row 2 stores it twice, the later value counts.
        {"missing_and_twice",
         from_rows(3, {{{2, 5.0}, {3, 6.0}}, {{2, 1.0}, {1, 7.0}, {2, 9.0}}, {{3, 4.0}}}),
         {0, 9, 4, kPoison, 5, 6, 7},
         {5, 7, 8, 8, 2, 3, 1}},
        // Every diagonal present: 7 entries, L = 8.
        {"full_diagonal",
         from_rows(3, {{{1, 4.0}, {2, 1.0}}, {{3, 2.0}, {2, 5.0}, {1, 1.0}}, {{2, 2.0}, {3, 6.0}}}),
         {4, 5, 6, kPoison, 1, 2, 1, 2},
         {5, 6, 8, 9, 2, 3, 1, 2}},
        {"order_zero", from_rows(0, {}), {kPoison}, {2}},
    };
}

struct MsrRun {
    RealVec val;
    IntVec index;
    i32 info;
    bool intact;
};

// csrmsr_ with separate work arrays, or with msr_val/msr_index as work arrays.
MsrRun call_csrmsr(Csr a, i32 msr_capacity, i32 info_in, bool work_in_result) {
    const i32 n = a.rows;
    Guarded<double> val(msr_capacity + 1, kPoison);
    Guarded<i32> index(msr_capacity + 1, kIntPoison);
    Guarded<double> diag(n, kPoison);
    Guarded<i32> counts(n + 1, kIntPoison);
    Guarded<i32> info{info_in};
    i32 n_rows = n;
    csrmsr_(&n_rows, a.val.data(), a.col.data(), a.ptr.data(), val.data(), index.data(),
            work_in_result ? val.data() : diag.data(), work_in_result ? index.data() : counts.data(),
            &msr_capacity, info.data());
    return {val.values(), index.values(), info(1),
            val.intact() && index.intact() && diag.intact() && counts.intact() && info.intact()};
}

MsrRun call_extract(const Csr& a, i32 msr_capacity, i32 info_in) {
    Guarded<double> val(msr_capacity + 1, kPoison);
    Guarded<i32> index(msr_capacity + 1, kIntPoison);
    Guarded<i32> info{info_in};
    i32 n_rows = a.rows, ignored = -99;
    extract_(a.val.data(), a.col.data(), a.ptr.data(), val.data(), index.data(), &n_rows,
             &ignored, &msr_capacity, info.data());
    return {val.values(), index.values(), info(1), val.intact() && index.intact() && info.intact()};
}

IntVec shifted_pattern(const IntVec& index, i32 n) {
    IntVec p = index;
    for (i32 i = 0; i <= n; ++i) p[i] -= n + 1;
    return p;
}

TEST(ModifiedSparseRow, ExactLengthSucceedsAndKeepsTheIncomingStatus) {
    for (const MsrCase& c : msr_cases()) {
        for (bool work_in_result : {false, true}) {
            SCOPED_TRACE(c.name + (work_in_result ? " work in result" : ""));
            const i32 length = static_cast<i32>(c.index.size());
            const MsrRun r = call_csrmsr(c.a, length - 1, 42, work_in_result);
            EXPECT_EQ(r.info, 42);
            EXPECT_EQ(r.index, c.index);
            EXPECT_EQ(r.val, c.val);
            EXPECT_TRUE(r.intact);
        }
    }
}

TEST(ModifiedSparseRow, OnePositionShortFailsAndWritesNoResult) {
    for (const MsrCase& c : msr_cases()) {
        SCOPED_TRACE(c.name);
        const i32 length = static_cast<i32>(c.index.size());
        const MsrRun r = call_csrmsr(c.a, length - 2, 0, false);
        EXPECT_EQ(r.info, -1);
        EXPECT_EQ(r.val, RealVec(length - 1, kPoison));
        EXPECT_EQ(r.index, IntVec(length - 1, kIntPoison));
        EXPECT_TRUE(r.intact);
    }
}

// The result overwrites A's own arrays, which hold L positions.
TEST(ModifiedSparseRow, InPlaceOverTheInputArrays) {
    for (const MsrCase& c : msr_cases()) {
        if (c.name == "missing_and_twice") continue;  // in place needs one diagonal per row
        SCOPED_TRACE(c.name);
        const i32 n = c.a.rows, length = static_cast<i32>(c.index.size());
        Guarded<double> val(length, kPoison);
        Guarded<i32> col(length, kIntPoison);
        std::copy(c.a.val.begin(), c.a.val.end(), val.data());
        std::copy(c.a.col.begin(), c.a.col.end(), col.data());
        Guarded<double> diag(n);
        Guarded<i32> counts(n + 1);
        i32 n_rows = n, capacity = length - 1, info = 0;
        IntVec ptr = c.a.ptr;
        csrmsr_(&n_rows, val.data(), col.data(), ptr.data(), val.data(), col.data(), diag.data(),
                counts.data(), &capacity, &info);
        EXPECT_EQ(info, 0);
        EXPECT_EQ(col.values(), c.index);
        for (i32 k = 1; k <= length; ++k) {
            if (k != n + 1) {
                EXPECT_EQ(val(k), c.val[k - 1]) << k;
            }
        }
        EXPECT_TRUE(val.intact() && col.intact() && diag.intact() && counts.intact());
    }
}

// Random square matrices with at most one diagonal entry per row: converting
// in place gives the same arrays as converting into separate ones, and the
// MSR form describes the same matrix.
TEST(ModifiedSparseRow, RandomMatricesInPlaceAndSeparateAgree) {
    std::mt19937 gen(31);
    for (int trial = 0; trial < 30; ++trial) {
        const i32 n = 1 + trial % 8;
        const Csr a = random_csr(gen, n, n, 0.5);
        const Dense da = to_dense(a);
        i32 off = 0;
        for (i32 i = 1; i <= n; ++i) {
            for (i32 j = 1; j <= n; ++j) off += (i != j && da.has(i, j));
        }
        const i32 length = n + 1 + off;
        const MsrRun separate = call_csrmsr(a, length - 1, 0, false);
        ASSERT_EQ(separate.info, 0);
        for (i32 i = 1; i <= n; ++i) {
            EXPECT_EQ(separate.val[i - 1], da.get(i, i));
            Row off_row;
            for (i32 k = separate.index[i - 1]; k < separate.index[i]; ++k) {
                off_row.emplace_back(separate.index[k - 1], separate.val[k - 1]);
            }
            Row expected;
            for (i32 j = 1; j <= n; ++j) {
                if (j != i && da.has(i, j)) expected.emplace_back(j, da.get(i, j));
            }
            EXPECT_EQ(off_row, expected);
        }
        RealVec val(std::max(length, a.nnz()), 0.0);
        IntVec col(val.size(), 0);
        std::copy(a.val.begin(), a.val.end(), val.begin());
        std::copy(a.col.begin(), a.col.end(), col.begin());
        RealVec diag(n);
        IntVec counts(n + 1);
        i32 n_rows = n, capacity = length - 1, info = 0;
        IntVec ptr = a.ptr;
        csrmsr_(&n_rows, val.data(), col.data(), ptr.data(), val.data(), col.data(), diag.data(),
                counts.data(), &capacity, &info);
        EXPECT_EQ(info, 0);
        for (i32 k = 1; k <= length; ++k) {
            EXPECT_EQ(col[k - 1], separate.index[k - 1]);
            if (k != n + 1) {
                EXPECT_EQ(val[k - 1], separate.val[k - 1]);
            }
        }
    }
}

TEST(DiagonalSplit, GivesTheDiagonalAndTheShiftedPattern) {
    for (const MsrCase& c : msr_cases()) {
        SCOPED_TRACE(c.name);
        const i32 n = c.a.rows, length = static_cast<i32>(c.index.size());
        const MsrRun r = call_extract(c.a, length - 1, 7);
        EXPECT_EQ(r.info, 7);
        EXPECT_EQ(r.val, c.val);
        EXPECT_EQ(r.index, shifted_pattern(c.index, n));
        EXPECT_TRUE(r.intact);
    }
}

TEST(DiagonalSplit, SmallExampleAsTheCholeskyDriverReadsIt) {
    const MsrRun r = call_extract(small_example(), 6, 0);
    EXPECT_EQ(r.info, 0);
    EXPECT_EQ(r.val, (RealVec{1, 0, 0, kPoison, 2, 3, 4}));
    EXPECT_EQ(r.index, (IntVec{1, 2, 2, 4, 3, 1, 2}));
}

TEST(DiagonalSplit, FullDiagonalLeavesEntriesLessOrderOffDiagonalEntries) {
    const Csr a = msr_cases()[2].a;
    const MsrRun r = call_extract(a, a.nnz() + 2, 0);  // room to spare
    EXPECT_EQ(r.info, 0);
    EXPECT_EQ(r.index[a.rows] - 1, a.nnz() - a.rows);
    EXPECT_TRUE(r.intact);
}

TEST(DiagonalSplit, OnePositionShortFails) {
    for (const MsrCase& c : msr_cases()) {
        SCOPED_TRACE(c.name);
        const i32 n = c.a.rows, length = static_cast<i32>(c.index.size());
        if (length - 2 < n) continue;  // covered by ArraysShorterThanTheOrderFail
        const MsrRun r = call_extract(c.a, length - 2, 0);
        EXPECT_EQ(r.info, -1);
        for (i32 i = 1; i <= n; ++i) EXPECT_EQ(r.val[i - 1], c.val[i - 1]);  // the diagonal
        // The shift is applied all the same: to the unwritten first pointer
        // and to the off-diagonal count of every row.
        EXPECT_EQ(r.index[0], kIntPoison - (n + 1));
        for (i32 i = 1; i <= n; ++i) {
            EXPECT_EQ(r.index[i], c.index[i] - c.index[i - 1] - (n + 1)) << "row " << i;
        }
        for (i32 k = n + 2; k <= length - 1; ++k) {
            EXPECT_EQ(r.val[k - 1], kPoison);
            EXPECT_EQ(r.index[k - 1], kIntPoison);
        }
        EXPECT_TRUE(r.intact);
    }
}

// Arrays of fewer than n+1 positions cannot hold any split of order n: the
// call fails without writing past them.
TEST(DiagonalSplit, ArraysShorterThanTheOrderFail) {
    const Csr a = msr_cases()[2].a;  // order 3
    for (i32 msr_capacity : {0, 1, 2}) {
        SCOPED_TRACE(msr_capacity);
        const MsrRun r = call_extract(a, msr_capacity, 0);
        EXPECT_EQ(r.info, -1);
        EXPECT_TRUE(r.intact);
    }
}

}  // namespace
