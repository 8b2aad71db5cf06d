// Triangular solves with the supernodal factor, checked against dense
// substitution written here and against hand-computed cases.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <random>
#include <vector>

#include "boundary/vatel.h"
#include "guard.h"
#include "library_instance.h"

namespace {

using vatel_test::Guarded;

// Supernodal storage of a factor L.
struct Factor {
    // Number of supernodes. super_first and sub_start hold one more entry than this, so that entry
    // J + 1 closes supernode J.
    std::int32_t super_count;
    Guarded<std::int32_t> super_first;
    Guarded<std::int32_t> sub_start;
    Guarded<std::int32_t> sub_index;
    Guarded<std::int32_t> fact_start;
    Guarded<double> fact_values;

    // The entry after the last supernode holds one past the last column, so {1, 3, 4, 7} gives 7 -
    // 1 = 6 variables. Parentheses index a Guarded from 1.
    int neq() const { return super_first(super_count + 1) - 1; }
};

// The six-variable example: supernodes {1, 2}, {3}, {4, 5, 6} with lists
// (1, 2, 6), (3, 5, 6), (4, 5, 6).
Factor six_variable_factor(const std::vector<double>& values) {
    // Column lengths are the differences of fact_start: 3, 2, 3, 3, 2, 1, or 14 values in all.
    // Within a supernode each later column is one entry shorter, since it starts at its own
    // diagonal row.
    return Factor{3,
                  {1, 3, 4, 7},
                  {1, 4, 7, 10},
                  {1, 2, 6, 3, 5, 6, 4, 5, 6},
                  {1, 4, 6, 9, 12, 14, 15},
                  Guarded<double>(values)};
}

// Every column its own supernode, list (j).
Factor diagonal_factor(const std::vector<double>& diagonal) {
    const int n = static_cast<int>(diagonal.size());
    Factor f{n, Guarded<std::int32_t>(n + 1), Guarded<std::int32_t>(n + 1),
             Guarded<std::int32_t>(n), Guarded<std::int32_t>(n + 1), Guarded<double>(diagonal)};
    // Runs to n + 1 to fill the closing entries as well. With one entry per column, all three
    // start arrays are simply the identity.
    for (int j = 1; j <= n + 1; ++j) {
        f.super_first(j) = j;
        f.sub_start(j) = j;
        f.fact_start(j) = j;
        // sub_index has only n entries, so the closing pass must not write to it.
        if (j <= n) f.sub_index(j) = j;
    }
    return f;
}

// L as a dense row-major matrix, read through the storage rules.
std::vector<double> dense(const Factor& f) {
    // Positions above the diagonal and rows missing from a list are never visited below, so they
    // keep the 0.0 set here.
    const int n = f.neq();
    std::vector<double> L(n * n, 0.0);
    for (int J = 1; J <= f.super_count; ++J) {
        const int first = f.super_first(J);
        for (int j = first; j < f.super_first(J + 1); ++j) {
            for (int t = 0; t < f.fact_start(j + 1) - f.fact_start(j); ++t) {
                // Column j enters its supernode's list j - first places in, at its diagonal. For j
                // = 2 in the six-variable factor, t = 1 reads sub_index(1 + 1 + 1) = 6, so
                // fact_values(5) lands in row 6, column 2.
                const int row = f.sub_index(f.sub_start(J) + j - first + t);
                L[(row - 1) * n + (j - 1)] = f.fact_values(f.fact_start(j) + t);
            }
        }
    }
    return L;
}

// (L L') x - b, largest magnitude.
double residual(const std::vector<double>& L, int n, const std::vector<double>& x,
                const std::vector<double>& b) {
    std::vector<double> y(n, 0.0);  // L' x
    // Indexing L as [r * n + i] walks down column i, which applies the transpose without forming
    // it.
    for (int i = 0; i < n; ++i)
        for (int r = 0; r < n; ++r) y[i] += L[r * n + i] * x[r];
    double worst = 0.0;
    for (int i = 0; i < n; ++i) {
        double s = 0.0;
        for (int k = 0; k < n; ++k) s += L[i * n + k] * y[k];
        worst = std::max(worst, std::fabs(s - b[i]));
    }
    return worst;
}

using Solve = void (*)(const int32_t*, const int32_t*, const int32_t*, const int32_t*,
                       const int32_t*, const double*, double*);

// The factor is const and shared between calls; the right-hand side is overwritten with the
// result, so callers pass a fresh copy of b for each separate solve.
void run(Solve solve, const Factor& f, Guarded<double>& rhs) {
    solve(&f.super_count, f.super_first.data(), f.sub_start.data(), f.sub_index.data(),
          f.fact_start.data(), f.fact_values.data(), rhs.data());
}

// Compares bytes, not values: 0.0 == -0.0 holds but their bits differ, and the tests rely on
// telling them apart. The empty check keeps a possibly null data() away from memcmp.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// Split by column: (2, 0.5, -0.25), (3, 1.5), (1.25, 0.75, -1), (4, 0.5, 2), (3.5, -0.5), (2.5).
// The first of each group is the diagonal, which the solves divide by, so it must not be zero.
const std::vector<double> kSixValues = {2.0, 0.5, -0.25, 3.0, 1.5, 1.25, 0.75, -1.0,
                                        4.0, 0.5,  2.0,  3.5, -0.5, 2.5};

TEST(Solves, NoSupernodesLeaveTheVectorAlone) {
    for (std::int32_t count : {0, -1}) {
        Factor f = diagonal_factor({2.0, 3.0});
        // The arrays still describe two columns, so a solve that ignored the count would show up:
        // forward alone would turn 1.0 into 0.5.
        f.super_count = count;
        for (Solve solve : {blkslv_, blkslf_, blkslb_}) {
            Guarded<double> rhs{1.0, -0.0, 5.0};
            run(solve, f, rhs);
            EXPECT_TRUE(same_bits(rhs.values(), {1.0, -0.0, 5.0}));
            EXPECT_TRUE(rhs.intact());
        }
    }
}

TEST(Solves, ZeroRightHandSide) {
    const Factor f = six_variable_factor(kSixValues);
    // Signs are mixed so that a skipped entry, which keeps its sign, can be told from a recomputed
    // one.
    const std::vector<double> zeros = {0.0, -0.0, 0.0, -0.0, -0.0, 0.0};
    Guarded<double> rhs(zeros);
    run(blkslf_, f, rhs);
    EXPECT_TRUE(same_bits(rhs.values(), zeros));  // every column skipped
    // Continues on the output of the forward pass, which still holds the negative zeros.
    run(blkslb_, f, rhs);
    EXPECT_TRUE(same_bits(rhs.values(), std::vector<double>(6, 0.0)));  // +0 everywhere
    Guarded<double> both(zeros);
    run(blkslv_, f, both);
    EXPECT_TRUE(same_bits(both.values(), std::vector<double>(6, 0.0)));
    EXPECT_TRUE(rhs.intact() && both.intact());
}

TEST(Solves, NegativeZeroSurvivesForwardAndBecomesPositiveBackward) {
    // Rows 3 and 4 start as -0; their columns have no earlier column with a
    // nonzero value in them, so the forward pass skips both and keeps -0.
    // Backward, column 4 and column 3 gather from rows 5 and 6.
    const Factor f = six_variable_factor(kSixValues);
    // Columns 1 and 2 update only rows 2 and 6, so row 6 becomes nonzero: y1 = 0.5, y2 = 1.75 / 3,
    // and row 6 is 0.125 - 0.875 = -0.75 before its division by 2.5.
    Guarded<double> rhs{1.0, 2.0, -0.0, -0.0, 0.0, 0.0};
    run(blkslf_, f, rhs);
    // The sign bit needs its own check because -0.0 == 0.0 is true.
    EXPECT_TRUE(std::signbit(rhs(3)) && rhs(3) == 0.0);
    EXPECT_TRUE(std::signbit(rhs(4)) && rhs(4) == 0.0);
    run(blkslb_, f, rhs);
    for (int j = 1; j <= 6; ++j) {
        if (rhs(j) == 0.0) {
            EXPECT_FALSE(std::signbit(rhs(j))) << "entry " << j;
        }
    }
    EXPECT_TRUE(rhs.intact());
}

TEST(Solves, NegativeZeroOfAnUntouchedRowBecomesPositive) {
    // A diagonal factor: -0 stays -0 forward and is written as +0 backward.
    const Factor f = diagonal_factor({2.0, 4.0});
    Guarded<double> rhs{-0.0, 8.0};
    run(blkslf_, f, rhs);
    // Row 2 is 8 / 4 = 2 after the forward pass; the backward pass divides by 4 again and gives
    // 0.5.
    EXPECT_TRUE(same_bits(rhs.values(), {-0.0, 2.0}));
    run(blkslb_, f, rhs);
    EXPECT_TRUE(same_bits(rhs.values(), {0.0, 0.5}));
}

TEST(Solves, DiagonalFactorDividesTwice) {
    const std::vector<double> d = {2.0, 3.0, 0.7, 11.0, 1e-3};
    const std::vector<double> b = {1.0, -5.0, 0.3, 0.0, 7.0};
    const Factor f = diagonal_factor(d);
    Guarded<double> rhs(b);
    run(blkslv_, f, rhs);
    for (int j = 0; j < 5; ++j) {
        // Two separate divisions, as b / (d * d) could round differently and fail the bitwise
        // comparison. A zero entry is expected as +0.
        const double x = (b[j] == 0.0) ? 0.0 : (b[j] / d[j]) / d[j];
        EXPECT_TRUE(same_bits({rhs[j]}, {x})) << "entry " << j + 1;
    }
    EXPECT_TRUE(rhs.intact());
}

TEST(Solves, ZeroEntriesSkipNonFiniteFactorValues) {
    // One supernode of three columns, L = [2; 1 4; inf 0 5].  b = (0, 4, 0):
    // forward skips column 1 (0 * inf would be NaN in row 3) and column 3;
    // backward skips the terms of row 3, whose solution entry is 0.
    // y = (0, 1, 0), x2 = 1/4, x1 = (0 - 1/4 * 1) / 2 = -1/8, x3 = +0.
    const double inf = std::numeric_limits<double>::infinity();
    // Column 1 holds 2, 1, inf for rows 1 to 3, column 2 holds 4, 0 and column 3 holds 5. The
    // infinity sits in row 3, column 1, so both passes would multiply it by zero if they did not
    // skip.
    const Factor f{1, {1, 4}, {1, 4}, {1, 2, 3}, {1, 4, 6, 7}, {2.0, 1.0, inf, 4.0, 0.0, 5.0}};
    Guarded<double> rhs{0.0, 4.0, 0.0};
    run(blkslf_, f, rhs);
    EXPECT_TRUE(same_bits(rhs.values(), {0.0, 1.0, 0.0}));
    run(blkslb_, f, rhs);
    EXPECT_TRUE(same_bits(rhs.values(), {-0.125, 0.25, 0.0}));
}

TEST(Solves, SolutionSatisfiesTheSystem) {
    const Factor f = six_variable_factor(kSixValues);
    // The dense copy comes from the same storage the solver reads, so the residual checks the
    // arithmetic and the indexing against a plain matrix product.
    const std::vector<double> L = dense(f);
    const std::vector<double> b = {1.0, -2.0, 0.5, 3.0, 0.0, -1.5};
    Guarded<double> rhs(b);
    run(blkslv_, f, rhs);
    EXPECT_LT(residual(L, 6, rhs.values(), b), 1e-13);
    // The forward half alone solves L y = b.
    Guarded<double> y(b);
    // Stopping after the forward half leaves y, which is multiplied by L alone rather than by L
    // L'.
    run(blkslf_, f, y);
    for (int i = 0; i < 6; ++i) {
        double s = 0.0;
        for (int k = 0; k < 6; ++k) s += L[i * 6 + k] * y[k];
        EXPECT_NEAR(s, b[i], 1e-14);
    }
}

TEST(Solves, FullSolveEqualsForwardThenBackward) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> value(-2.0, 2.0);
    const Factor f = six_variable_factor(kSixValues);
    for (int trial = 0; trial < 20; ++trial) {
        std::vector<double> b(6);
        // About a third of the entries are exact zeros, so the trials mix skipped and computed
        // columns. The fixed seed makes each run draw the same vectors.
        for (double& e : b) e = (rng() % 3 == 0) ? 0.0 : value(rng);
        Guarded<double> whole(b);
        Guarded<double> halves(b);
        run(blkslv_, f, whole);
        run(blkslf_, f, halves);
        run(blkslb_, f, halves);
        // Equality is required to the last bit, so the combined routine has to round exactly as
        // the two halves do in sequence.
        EXPECT_TRUE(same_bits(whole.values(), halves.values()));
        EXPECT_TRUE(whole.intact() && halves.intact());
    }
}

// A random supernodal factor of order n: supernodes of 1 to 12 columns,
// each list its own columns followed by later rows, some in runs of
// consecutive rows (8 and more, as a vectorized column takes them) and some
// scattered.  The solves read nothing but the storage, so the structure
// need not come from a matrix.
Factor random_factor(int n, std::mt19937& rng) {
    std::uniform_int_distribution<int> width(1, 12);
    std::uniform_real_distribution<double> value(-0.5, 0.5);
    // first ends up as the 1-based start column of each supernode plus a closing n + 1; the last
    // width is clipped to fit. For n = 1 it is {1, 2}, a single supernode.
    std::vector<int> first{1};
    while (first.back() <= n) first.push_back(std::min(n + 1, first.back() + width(rng)));
    const int count = static_cast<int>(first.size()) - 1;
    std::vector<std::vector<int>> lists(count);
    for (int J = 0; J < count; ++J) {
        for (int j = first[J]; j < first[J + 1]; ++j) lists[J].push_back(j);
        // r only moves forward, so each list is strictly ascending and free of duplicates.
        for (int r = first[J + 1]; r <= n;) {
            const int pick = static_cast<int>(rng() % 4);
            // One pass in four adds a run of 1 to 20 rows; the others add nothing and only widen
            // the gap.
            const int run = pick == 0 ? 1 + static_cast<int>(rng() % 20) : 0;
            for (int k = 0; k < run && r <= n; ++k) lists[J].push_back(r++);
            // Skips at least one row, which also guarantees progress when the run is empty.
            r += 1 + static_cast<int>(rng() % 6);
        }
    }
    int subs = 0, nnz = 0;
    for (int J = 0; J < count; ++J) {
        const int len = static_cast<int>(lists[J].size());
        subs += len;
        // Column j of a supernode drops the j rows above its diagonal: 3 columns over a list of 5
        // rows store 5 + 4 + 3 = 12 values.
        for (int j = 0; j < first[J + 1] - first[J]; ++j) nnz += len - j;
    }
    Factor f{count, Guarded<std::int32_t>(count + 1), Guarded<std::int32_t>(count + 1),
             Guarded<std::int32_t>(subs), Guarded<std::int32_t>(n + 1), Guarded<double>(nnz)};
    int sub = 1, pos = 1;
    for (int J = 0; J < count; ++J) {
        f.super_first(J + 1) = first[J];
        f.sub_start(J + 1) = sub;
        for (int r : lists[J]) f.sub_index(sub++) = r;
        const int len = static_cast<int>(lists[J].size());
        for (int j = 0; j < first[J + 1] - first[J]; ++j) {
            f.fact_start(first[J] + j) = pos;
            // Diagonals lie between 1 and 1.5 and the other entries within 0.5 of zero, so no
            // division is by zero.
            f.fact_values(pos++) = 1.0 + std::fabs(value(rng));
            for (int t = 1; t < len - j; ++t) f.fact_values(pos++) = value(rng);
        }
    }
    // sub and pos now stand one past the last stored entry, which is what the closing entries must
    // hold for the length of the last supernode and column to come out right.
    f.super_first(count + 1) = n + 1;
    f.sub_start(count + 1) = sub;
    f.fact_start(n + 1) = pos;
    return f;
}

// Forward substitution as the storage rules give it, column by column.
std::vector<double> reference_forward(const Factor& f, std::vector<double> b) {
    for (int J = 1; J <= f.super_count; ++J) {
        for (int j = f.super_first(J); j < f.super_first(J + 1); ++j) {
            double t = b[j - 1];
            // The skip is part of the expected result: it leaves -0 untouched, where a division by
            // the positive diagonal and the updates below would follow for other values.
            if (t == 0.0) continue;
            t = t / f.fact_values(f.fact_start(j));
            b[j - 1] = t;
            // Starts on the diagonal's place in the list, and the increment before each read moves
            // to the row below. For j = 5 of the six-variable factor it starts at 7 + 1 = 8 and
            // reads sub_index(9) = 6.
            int row_pos = f.sub_start(J) + (j - f.super_first(J));
            for (int e = f.fact_start(j) + 1; e < f.fact_start(j + 1); ++e) {
                const int r = f.sub_index(++row_pos);
                b[r - 1] = b[r - 1] - t * f.fact_values(e);
            }
        }
    }
    return b;
}

TEST(Solves, EveryKernelPathGivesTheSameBits) {
    std::vector<std::unique_ptr<vatel_test::LibraryInstance>> copies;
    for (const std::string& path : vatel_test::kernel_paths()) {
        copies.push_back(std::make_unique<vatel_test::LibraryInstance>(path));
    }
    std::mt19937 rng(1234);
    std::uniform_real_distribution<double> value(-3.0, 3.0);
    // Same order as here[] below, since one index s picks both the name looked up in a copy and
    // the directly linked routine it is compared with.
    const char* names[] = {"blkslf_", "blkslb_", "blkslv_"};
    const Solve here[] = {blkslf_, blkslb_, blkslv_};
    for (int n : {1, 9, 40, 150, 600}) {
        SCOPED_TRACE("n=" + std::to_string(n));
        // One factor serves all three trials of an order; only the right-hand side changes.
        const Factor f = random_factor(n, rng);
        for (int trial = 0; trial < 3; ++trial) {
            std::vector<double> b(n);
            for (double& e : b) {
                const int pick = static_cast<int>(rng() % 8);
                // One entry in eight is +0 and one in eight is -0, so both signs of a skipped
                // column reach each path.
                e = pick == 0 ? 0.0 : pick == 1 ? -0.0 : value(rng);
            }
            Guarded<double> forward(b);
            run(blkslf_, f, forward);
            // Only the forward pass has an independent reference here. The backward and full
            // solves are compared between the copies and the linked library.
            EXPECT_TRUE(same_bits(forward.values(), reference_forward(f, b)));
            for (int s = 0; s < 3; ++s) {
                Guarded<double> mine(b);
                // This result is the baseline for all copies below.
                run(here[s], f, mine);
                EXPECT_TRUE(mine.intact());
                for (const auto& copy : copies) {
                    SCOPED_TRACE(std::string(names[s]) + " path " + copy->kernels());
                    // Starts again from b, because the solve above has already overwritten its own
                    // vector.
                    Guarded<double> other(b);
                    run(copy->routine<Solve>(names[s]), f, other);
                    EXPECT_TRUE(same_bits(other.values(), mine.values()));
                }
            }
        }
    }
}

}  // namespace
