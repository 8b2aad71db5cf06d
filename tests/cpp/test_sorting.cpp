// Row sorting, in-place and row permutations, element access and filtering,
// called through the C ABI.
//
// Worked examples and edge cases are tables of cases; random matrices are
// checked against references written here (std::stable_sort for the row
// sort, direct copies for the permutations, a scan for the look-up and a
// predicate for the filter).  Every array is guarded, and the work array of
// csort_ has exactly its stated length.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "boundary/vatel.h"
#include "csr_fixture.h"
#include "guard.h"

namespace {

using namespace vatel_test;

const double kNaN = std::numeric_limits<double>::quiet_NaN();




// Random rows of random length with columns in 1..cols, repeats allowed;
// the values number the entries, so every move is visible.
Csr random_rows(std::mt19937& gen, i32 rows, i32 cols, int max_len) {
    std::uniform_int_distribution<int> len(0, max_len);
    std::uniform_int_distribution<i32> column(1, cols);
    std::vector<Row> lists(rows);
    double next = 1.0;
    for (Row& row : lists) {
        for (int k = len(gen); k > 0; --k) row.emplace_back(column(gen), next++);
    }
    return from_rows(lists);
}

bool same_bits(double x, double y) { return std::memcmp(&x, &y, sizeof x) == 0; }

// ---------------------------------------------------------------------------
// csort_

struct Sorted {
    Csr m;
    bool intact = false;
};

// Runs csort_ on a copy of `a` (square, order a.rows) with a work array of
// exactly max(n_rows+1, 2*nz) entries.
Sorted run_csort(const Csr& a, i32 value_job) {
    const i32 nz = a.ptr.back() - 1;
    Guarded<double> val(a.val);
    Guarded<i32> col(a.col), ptr(a.ptr);
    Guarded<i32> work(static_cast<std::size_t>(std::max(a.rows + 1, 2 * nz)), kIntPoison);
    i32 n_rows = a.rows;
    csort_(&n_rows, val.data(), col.data(), ptr.data(), work.data(), &value_job);
    Csr out;
    out.rows = a.rows;
    out.val = val.values();
    out.col = col.values();
    out.ptr = ptr.values();
    return {out, val.intact() && col.intact() && ptr.intact() && work.intact()};
}

struct SortCase {
    std::string name;
    Csr a;
    i32 value_job;
    IntVec col;
    RealVec val;
};

std::vector<SortCase> sort_cases() {
    // Order 5, row 2 stored as columns (5, 2, 5, 1) with values a..d = 1..4.
    const Csr worked = from_rows({{{3, 9.0}}, {{5, 1.0}, {2, 2.0}, {5, 3.0}, {1, 4.0}}, {}, {}, {}});
    // Only (1, 5) and (2, 4): nothing moves.
    const Csr two = from_rows({{{5, 1.0}}, {{4, 2.0}}, {}, {}, {}});
    return {{"worked_example", worked, 1, {3, 1, 2, 5, 5}, {9.0, 4.0, 2.0, 1.0, 3.0}},
            {"any_nonzero_job_moves_values", worked, -2, {3, 1, 2, 5, 5},
             {9.0, 4.0, 2.0, 1.0, 3.0}},
            {"job_zero_keeps_values", worked, 0, {3, 1, 2, 5, 5}, {9.0, 1.0, 2.0, 3.0, 4.0}},
            {"two_entries_stay", two, 1, {5, 4}, {1.0, 2.0}},
            {"no_entries", from_rows({{}, {}, {}}), 1, {}, {}},
            {"zero_rows", from_rows({}), 1, {}, {}}};
}

TEST(RowSort, HandCases) {
    for (const SortCase& c : sort_cases()) {
        SCOPED_TRACE(c.name);
        const Sorted r = run_csort(c.a, c.value_job);
        EXPECT_EQ(r.m.col, c.col);
        EXPECT_EQ(r.m.val, c.val);
        EXPECT_EQ(r.m.ptr, c.a.ptr);
        EXPECT_TRUE(r.intact);
    }
}

// Each row equals std::stable_sort of its (column, value) pairs by column,
// for matrices from very sparse (work length n_rows+1) to dense with many
// repeats (work length 2*nz).
TEST(RowSort, RandomMatricesMatchAStableSort) {
    std::mt19937 gen(1234);
    for (int trial = 0; trial < 120; ++trial) {
        const i32 n = 1 + trial % 13;
        const Csr a = random_rows(gen, n, n, trial % 3 == 0 ? 1 : 3 * n);
        Csr want = a;
        for (i32 i = 1; i <= n; ++i) {
            Row row;
            for (i32 k = a.ptr[i - 1]; k < a.ptr[i]; ++k) row.emplace_back(a.col[k - 1], a.val[k - 1]);
            std::stable_sort(row.begin(), row.end(),
                             [](const auto& x, const auto& y) { return x.first < y.first; });
            for (std::size_t q = 0; q < row.size(); ++q) {
                want.col[a.ptr[i - 1] - 1 + q] = row[q].first;
                want.val[a.ptr[i - 1] - 1 + q] = row[q].second;
            }
        }
        SCOPED_TRACE(trial);
        const Sorted r = run_csort(a, 1);
        EXPECT_EQ(r.m.col, want.col);
        EXPECT_EQ(r.m.val, want.val);
        EXPECT_EQ(r.m.ptr, a.ptr);
        EXPECT_TRUE(r.intact);
        const Sorted cols_only = run_csort(a, 0);
        EXPECT_EQ(cols_only.m.col, want.col);
        EXPECT_EQ(cols_only.m.val, a.val);
        EXPECT_TRUE(cols_only.intact);
    }
}

// ---------------------------------------------------------------------------
// ivperm_ and dvperm_

struct PermCase {
    std::string name;
    IntVec dest;
};

// Element j of `input` moves to dest(j), for both vector types; dest is
// given back unchanged and nothing outside n is touched.
void expect_permuted(const IntVec& input, const IntVec& dest) {
    const i32 n = static_cast<i32>(input.size());
    IntVec want(n);
    for (i32 j = 0; j < n; ++j) want[dest[j] - 1] = input[j];

    Guarded<i32> ints(input), d1(dest);
    ivperm_(&n, ints.data(), d1.data());
    EXPECT_EQ(ints.values(), want);
    EXPECT_EQ(d1.values(), dest);
    EXPECT_TRUE(ints.intact() && d1.intact());

    Guarded<double> reals(RealVec(input.begin(), input.end()));
    Guarded<i32> d2(dest);
    dvperm_(&n, reals.data(), d2.data());
    EXPECT_EQ(reals.values(), RealVec(want.begin(), want.end()));
    EXPECT_EQ(d2.values(), dest);
    EXPECT_TRUE(reals.intact() && d2.intact());
}

TEST(InPlacePermutation, HandCases) {
    const std::vector<PermCase> cases{{"worked_cycle", {2, 3, 1}},
                                      {"identity", {1, 2, 3, 4}},
                                      {"two_swaps", {2, 1, 4, 3}},
                                      {"fixed_point_and_cycle", {1, 4, 2, 3}},
                                      {"single", {1}},
                                      {"empty", {}}};
    for (const PermCase& c : cases) {
        SCOPED_TRACE(c.name);
        IntVec input(c.dest.size());
        for (std::size_t j = 0; j < input.size(); ++j) input[j] = 10 * static_cast<i32>(j + 1);
        expect_permuted(input, c.dest);
    }
    // The worked example in full: (10, 20, 30) with dest (2, 3, 1).
    Guarded<i32> v{10, 20, 30}, d{2, 3, 1};
    const i32 n = 3;
    ivperm_(&n, v.data(), d.data());
    EXPECT_EQ(v.values(), (IntVec{30, 10, 20}));
    EXPECT_EQ(d.values(), (IntVec{2, 3, 1}));
    EXPECT_TRUE(v.intact() && d.intact());
}

TEST(InPlacePermutation, RandomPermutations) {
    std::mt19937 gen(55);
    for (int trial = 0; trial < 50; ++trial) {
        IntVec dest(1 + trial % 17);
        std::iota(dest.begin(), dest.end(), 1);
        std::shuffle(dest.begin(), dest.end(), gen);
        IntVec input(dest.size());
        for (std::size_t j = 0; j < input.size(); ++j) input[j] = static_cast<i32>(100 + j);
        SCOPED_TRACE(trial);
        expect_permuted(input, dest);
    }
}

// ---------------------------------------------------------------------------
// rperm_

struct RowPermResult {
    RealVec val;
    IntVec col;
    IntVec ptr;
    bool intact = false;
};

RowPermResult run_rperm(const Csr& a, const IntVec& row_dest, i32 value_job) {
    const std::size_t nz = a.col.size();
    Guarded<double> c_val(nz, kPoison);
    Guarded<i32> c_col(nz, kIntPoison), c_ptr(a.rows + 1, kIntPoison), dest(row_dest);
    i32 n_rows = a.rows;
    rperm_(&n_rows, a.val.data(), a.col.data(), a.ptr.data(), c_val.data(), c_col.data(),
           c_ptr.data(), dest.data(), &value_job);
    EXPECT_EQ(dest.values(), row_dest);
    return {c_val.values(), c_col.values(), c_ptr.values(),
            c_val.intact() && c_col.intact() && c_ptr.intact() && dest.intact()};
}

// Row i of the input as row row_dest(i) of the reference.
Csr reference_row_permutation(const Csr& a, const IntVec& row_dest) {
    std::vector<Row> rows(a.rows);
    for (i32 i = 1; i <= a.rows; ++i) {
        for (i32 k = a.ptr[i - 1]; k < a.ptr[i]; ++k) {
            rows[row_dest[i - 1] - 1].emplace_back(a.col[k - 1], a.val[k - 1]);
        }
    }
    return from_rows(rows);
}

TEST(RowPermutation, ValuesAreCopiedOnlyForJobOne) {
    const Csr a = from_rows({{{2, 1.0}, {1, 2.0}}, {{3, 3.0}}});
    const Csr swapped = from_rows({{{3, 3.0}}, {{2, 1.0}, {1, 2.0}}});
    for (i32 job : {1, 0, 2, -1}) {
        SCOPED_TRACE(job);
        const RowPermResult r = run_rperm(a, {2, 1}, job);
        EXPECT_EQ(r.ptr, swapped.ptr);
        EXPECT_EQ(r.col, swapped.col);
        EXPECT_EQ(r.val, job == 1 ? swapped.val : RealVec(3, kPoison));
        EXPECT_TRUE(r.intact);
    }
    const RowPermResult none = run_rperm(from_rows({}), {}, 1);
    EXPECT_EQ(none.ptr, IntVec{1});
    EXPECT_TRUE(none.intact);
}

TEST(RowPermutation, RandomPermutations) {
    std::mt19937 gen(8);
    for (int trial = 0; trial < 40; ++trial) {
        const i32 m = 1 + trial % 9;
        const Csr a = random_rows(gen, m, 6, 4);
        IntVec dest(m);
        std::iota(dest.begin(), dest.end(), 1);
        std::shuffle(dest.begin(), dest.end(), gen);
        const Csr want = reference_row_permutation(a, dest);
        const RowPermResult r = run_rperm(a, dest, 1);
        EXPECT_EQ(r.ptr, want.ptr);
        EXPECT_EQ(r.col, want.col);
        EXPECT_EQ(r.val, want.val);
        EXPECT_TRUE(r.intact);
    }
}

// ---------------------------------------------------------------------------
// getelm_

struct Lookup {
    i32 position;
    double value;
};

Lookup run_getelm(const Csr& a, i32 row_i, i32 col_j, i32 sorted_flag) {
    Guarded<i32> position(1, kIntPoison);
    const double v = getelm_(&row_i, &col_j, a.val.data(), a.col.data(), a.ptr.data(),
                             position.data(), &sorted_flag);
    EXPECT_TRUE(position.intact());
    return {position(1), v};
}

struct LookupCase {
    std::string name;
    i32 row_i, col_j, sorted_flag;
    i32 position;
    double value;
};

TEST(ElementLookup, HandCases) {
    // Row 1 sorted (2, 4, 7); row 2 empty; row 3 unsorted (3, 1, 2, 1);
    // row 4 (positions 8 to 11) holds column 2 four times.  Rows 1 and 3
    // around the empty row hold column 2, so a search that strayed out of
    // row 2 would find it.
    const Csr a = from_rows({{{2, 10.0}, {4, 20.0}, {7, 30.0}},
                             {},
                             {{3, 40.0}, {1, 50.0}, {2, 60.0}, {1, 70.0}},
                             {{2, 80.0}, {2, 90.0}, {2, 100.0}, {2, 110.0}}});
    const std::vector<LookupCase> cases{
        {"bisection_finds_first", 1, 2, 1, 1, 10.0},
        {"bisection_finds_middle", 1, 4, 1, 2, 20.0},
        {"bisection_finds_last", 1, 7, 5, 3, 30.0},
        {"bisection_column_below_all", 1, 1, 1, 0, 0.0},
        {"bisection_column_in_a_gap", 1, 5, 1, 0, 0.0},
        {"bisection_column_above_all", 1, 9, -1, 0, 0.0},
        {"scan_in_sorted_row", 1, 7, 0, 3, 30.0},
        {"empty_row_scan", 2, 2, 0, 0, 0.0},
        {"empty_row_bisection", 2, 2, 1, 0, 0.0},
        {"scan_returns_first_of_repeated", 3, 1, 0, 5, 50.0},
        {"scan_finds_unsorted", 3, 3, 0, 4, 40.0},
        {"scan_absent", 3, 7, 0, 0, 0.0},
        // Any nonzero flag bisects: in this unsorted row bisection misses
        // column 3, which a scan finds at the row's first position.
        {"nonzero_flag_bisects", 3, 3, 2, 0, 0.0},
        // The first midpoint of positions 8..11 rounds down to 9.
        {"bisection_midpoint_rounds_down", 4, 2, 1, 9, 90.0},
        {"scan_takes_the_first_copy", 4, 2, 0, 8, 80.0},
    };
    for (const LookupCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Lookup r = run_getelm(a, c.row_i, c.col_j, c.sorted_flag);
        EXPECT_EQ(r.position, c.position);
        EXPECT_EQ(r.value, c.value);
    }
}

TEST(ElementLookup, RandomSortedRowsAgreeWithAScan) {
    std::mt19937 gen(31);
    std::bernoulli_distribution keep(0.4);
    for (int trial = 0; trial < 30; ++trial) {
        const i32 m = 1 + trial % 6, n = 1 + trial % 11;
        std::vector<Row> rows(m);
        for (i32 i = 1; i <= m; ++i) {
            for (i32 j = 1; j <= n; ++j) {
                if (keep(gen)) rows[i - 1].emplace_back(j, 100.0 * i + j);
            }
        }
        const Csr a = from_rows(rows);
        for (i32 i = 1; i <= m; ++i) {
            for (i32 j = 1; j <= n + 1; ++j) {
                i32 want = 0;
                for (i32 k = a.ptr[i - 1]; k < a.ptr[i] && want == 0; ++k) {
                    if (a.col[k - 1] == j) want = k;
                }
                for (i32 flag : {0, 1}) {
                    const Lookup r = run_getelm(a, i, j, flag);
                    EXPECT_EQ(r.position, want) << i << "," << j << " flag " << flag;
                    EXPECT_EQ(r.value, want ? a.val[want - 1] : 0.0);
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------
// filter1_

struct FilterResult {
    i32 info = 0;
    RealVec val;
    IntVec col;
    IntVec ptr;
    bool intact = false;
};

FilterResult run_filter(const Csr& a, i32 mode, double threshold, i32 capacity,
                        i32 info_in = 0) {
    Guarded<double> c_val(capacity, kPoison);
    Guarded<i32> c_col(capacity, kIntPoison), c_ptr(a.rows + 1, kIntPoison), info(1, info_in);
    i32 n_rows = a.rows;
    filter1_(&n_rows, &mode, &threshold, a.val.data(), a.col.data(), a.ptr.data(), c_val.data(),
             c_col.data(), c_ptr.data(), &capacity, info.data());
    return {info(1), c_val.values(), c_col.values(), c_ptr.values(),
            c_val.intact() && c_col.intact() && c_ptr.intact() && info.intact()};
}

// Row 1: 2.0, -0.0, NaN, 0.0; row 2 empty; row 3: -1.5, 2.0, 0.0.
const Csr kFilterA = from_rows({{{4, 2.0}, {1, -0.0}, {2, kNaN}, {3, 0.0}},
                                {},
                                {{2, -1.5}, {1, 2.0}, {3, 0.0}}});

struct FilterCase {
    std::string name;
    i32 mode;
    double threshold;
    IntVec kept;  // positions in kFilterA, in order
};

std::vector<FilterCase> filter_cases() {
    return {{"greater_mode_1_keeps_positives", 1, 0.0, {1, 6}},
            {"greater_for_any_other_mode", 0, 0.0, {1, 6}},
            {"greater_for_mode_5", 5, 1.0, {1, 6}},
            {"greater_for_negative_mode", -2, -1.0, {1, 2, 4, 6, 7}},
            {"at_least", 2, 0.0, {1, 2, 4, 6, 7}},
            {"equal_keeps_both_zeros", 3, 0.0, {2, 4, 7}},
            {"equal_keeps_matches", 3, 2.0, {1, 6}},
            {"not_equal_drops_zeros_keeps_nan", 4, 0.0, {1, 3, 5, 6}},
            {"nan_threshold_passes_only_not_equal", 4, kNaN, {1, 2, 3, 4, 5, 6, 7}},
            {"nan_threshold_greater", 1, kNaN, {}},
            {"nan_threshold_at_least", 2, kNaN, {}},
            {"nan_threshold_equal", 3, kNaN, {}}};
}

// The row pointers of the result that keeps the entries `kept` of kFilterA.
IntVec kept_pointers(const IntVec& kept) {
    IntVec ptr{1};
    for (i32 i = 1; i <= kFilterA.rows; ++i) {
        i32 count = 0;
        for (i32 k : kept) count += (k >= kFilterA.ptr[i - 1] && k < kFilterA.ptr[i]);
        ptr.push_back(ptr.back() + count);
    }
    return ptr;
}

// The kept entries in order and the row pointers they imply.
void expect_kept(const FilterResult& r, const IntVec& kept) {
    EXPECT_EQ(r.ptr, kept_pointers(kept));
    for (std::size_t q = 0; q < kept.size(); ++q) {
        EXPECT_EQ(r.col[q], kFilterA.col[kept[q] - 1]);
        EXPECT_TRUE(same_bits(r.val[q], kFilterA.val[kept[q] - 1])) << "entry " << q;
    }
}

TEST(Filter, ExactCapacityKeepsThePassingEntriesAndTheStatus) {
    for (const FilterCase& c : filter_cases()) {
        SCOPED_TRACE(c.name);
        const i32 capacity = static_cast<i32>(c.kept.size());
        const FilterResult r = run_filter(kFilterA, c.mode, c.threshold, capacity, 0);
        EXPECT_EQ(r.info, 0);
        expect_kept(r, c.kept);
        EXPECT_TRUE(r.intact);
        // Success leaves a status passed in unchanged.
        EXPECT_EQ(run_filter(kFilterA, c.mode, c.threshold, capacity, 17).info, 17);
    }
}

// One position short: the status is the row of the entry that found no
// room, c_ptr up to that row is valid and c_ptr(n_rows+1) is unwritten.
TEST(Filter, OnePositionShortStopsAtTheRowOfTheLastKeptEntry) {
    for (const FilterCase& c : filter_cases()) {
        if (c.kept.empty()) continue;
        SCOPED_TRACE(c.name);
        const i32 capacity = static_cast<i32>(c.kept.size()) - 1;
        const FilterResult r = run_filter(kFilterA, c.mode, c.threshold, capacity, 0);
        const i32 row = c.kept.back() >= kFilterA.ptr[2] ? 3 : 1;
        EXPECT_EQ(r.info, row);
        const IntVec want = kept_pointers(c.kept);
        for (i32 i = 1; i <= kFilterA.rows + 1; ++i) {
            EXPECT_EQ(r.ptr[i - 1], i <= row ? want[i - 1] : kIntPoison) << "c_ptr " << i;
        }
        for (i32 q = 1; q <= capacity; ++q) EXPECT_EQ(r.col[q - 1], kFilterA.col[c.kept[q - 1] - 1]);
        EXPECT_TRUE(r.intact);
    }
}

TEST(Filter, ZeroRows) {
    const FilterResult r = run_filter(from_rows({}), 1, 0.0, 0, 3);
    EXPECT_EQ(r.info, 3);
    EXPECT_EQ(r.ptr, IntVec{1});
    EXPECT_TRUE(r.intact);
}

}  // namespace
