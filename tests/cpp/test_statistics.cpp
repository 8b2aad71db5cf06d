// The factorization statistics report lstats_, called through the C ABI.
//
// The report of the six-column example is compared with its nine lines as
// given, character by character.  The diagonal and dense cases and the
// counts beyond the int32 range are compared with lines composed here from
// hand-derived counts (printf for the I10 fields, the 1P D20.10 text
// spelled out).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <limits.h>
#include <sstream>
#include <string>
#include <vector>

#include "boundary/vatel.h"
#include "guard.h"

namespace {

using vatel_test::Guarded;
using i32 = std::int32_t;
using Ints = std::vector<i32>;

struct Factor {
    Ints super_first, sub_start, fact_start;
    i32 tmp_size = 0;
};

// The report of lstats_ on unit 6, as captured from standard output.
std::string report(const Factor& f, i32 unit = 6) {
    const i32 super_count = static_cast<i32>(f.super_first.size()) - 1;
    const Guarded<i32> super_first(f.super_first), sub_start(f.sub_start), fact_start(f.fact_start);
    const i32 unused_sub_index = 0;
    testing::internal::CaptureStdout();
    lstats_(&super_count, super_first.data(), sub_start.data(), &unused_sub_index, fact_start.data(),
            &f.tmp_size, &unit);
    return testing::internal::GetCapturedStdout();
}

const char* const kLabels[8] = {
    "   NUMBER OF SUPERNODES               = ", "   NUMBER OF NONZEROS IN L            = ",
    "   NUMBER OF SUBSCRIPTS IN L          = ", "   LARGEST SUPERNODE BY COLUMNS       = ",
    "   LARGEST SUPERNODE BY NONZEROS      = ", "   SIZE OF TEMPORARY WORK STORAGE     = ",
    "   FACTORIZATION OPERATION COUNT      = ", "   TRIANGULAR SOLN OPERATION COUNT    = ",
};

// The nine lines from six counts (I10; -1 stands for a count that does not
// fit) and the two operation counts as their 1P D20.10 texts.
std::string expected_report(const std::vector<long long>& counts, const std::string& factor_ops,
                            const std::string& solve_ops) {
    std::string text = "  \n";
    for (int i = 0; i < 6; ++i) {
        char field[32];
        std::snprintf(field, sizeof field, "%10lld", counts[i]);
        text += kLabels[i] + std::string(counts[i] < 0 ? std::string(10, '*') : field) + "\n";
    }
    text += kLabels[6] + std::string(20 - factor_ops.size(), ' ') + factor_ops + "\n";
    text += kLabels[7] + std::string(20 - solve_ops.size(), ' ') + solve_ops + "\n";
    return text;
}

TEST(Lstats, LabelsAreFortyColumnsWithTheEqualsSignInColumn39) {
    for (const char* label : kLabels) {
        const std::string l(label);
        EXPECT_EQ(l.size(), 40u);
        EXPECT_EQ(l.substr(0, 3), "   ");
        EXPECT_EQ(l.substr(37), " = ");
    }
}

TEST(Lstats, SixColumnExample) {
    const Factor f{{1, 3, 4, 7}, {1, 4, 7, 10}, {1, 4, 6, 9, 12, 14, 15}, 3};
    const std::string expected =
        "  \n"
        "   NUMBER OF SUPERNODES               =          3\n"
        "   NUMBER OF NONZEROS IN L            =         14\n"
        "   NUMBER OF SUBSCRIPTS IN L          =          9\n"
        "   LARGEST SUPERNODE BY COLUMNS       =          3\n"
        "   LARGEST SUPERNODE BY NONZEROS      =          6\n"
        "   SIZE OF TEMPORARY WORK STORAGE     =          3\n"
        "   FACTORIZATION OPERATION COUNT      =     3.0000000000D+01\n"
        "   TRIANGULAR SOLN OPERATION COUNT    =     4.4000000000D+01\n";
    EXPECT_EQ(report(f), expected);
}

TEST(Lstats, DiagonalMatrix) {
    // n = 7, every column its own supernode with c_j = 1: F = 0, S = 2n = 14.
    Factor f;
    for (i32 k = 1; k <= 8; ++k) {
        f.super_first.push_back(k);
        f.sub_start.push_back(k);
        f.fact_start.push_back(k);
    }
    EXPECT_EQ(report(f), expected_report({7, 7, 7, 1, 1, 0}, "0.0000000000D+00", "1.4000000000D+01"));
}

TEST(Lstats, NoSupernodes) {
    // super_count = 0: order 0, no values or subscripts, both maxima 0.
    const Factor f{{1}, {1}, {1}, 5};
    EXPECT_EQ(report(f), expected_report({0, 0, 0, 0, 0, 5}, "0.0000000000D+00", "0.0000000000D+00"));
}

// An empty factor whatever its arrays hold: with super_count 0 or below,
// lstats_ reads none of them (super_first(1) of -5 would otherwise point
// the nonzero count at fact_start(-5), before the array).
TEST(Lstats, EmptyFactorReadsNoArray) {
    for (const i32 super_count : {0, -3}) {
        SCOPED_TRACE(super_count);
        const Guarded<i32> super_first{-5}, sub_start{-9}, fact_start{123456};
        const i32 unused_sub_index = 0, tmp_size = 4, unit = 6;
        testing::internal::CaptureStdout();
        lstats_(&super_count, super_first.data(), sub_start.data(), &unused_sub_index,
                fact_start.data(), &tmp_size, &unit);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  expected_report({0, 0, 0, 0, 0, 4}, "0.0000000000D+00", "0.0000000000D+00"));
    }
}

TEST(Lstats, DenseMatrices) {
    // One supernode of order n: n(n+1)/2 values, F = n(n+1)(2n+1)/6 - n,
    // S = 2 * n^2; tmp_size 0.
    const struct {
        i32 n;
        long long factor_ops, solve_ops;
        const char* factor_text;
        const char* solve_text;
    } cases[] = {
        {1, 0, 2, "0.0000000000D+00", "2.0000000000D+00"},
        {4, 26, 32, "2.6000000000D+01", "3.2000000000D+01"},
        {100, 338250, 20000, "3.3825000000D+05", "2.0000000000D+04"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(c.factor_ops, static_cast<long long>(c.n) * (c.n + 1) * (2 * c.n + 1) / 6 - c.n);
        ASSERT_EQ(c.solve_ops, 2LL * c.n * c.n);
        Factor f{{1, c.n + 1}, {1, c.n + 1}, {1}, 0};
        for (i32 j = 1; j <= c.n; ++j) f.fact_start.push_back(f.fact_start.back() + c.n - j + 1);
        const long long values = static_cast<long long>(c.n) * (c.n + 1) / 2;
        EXPECT_EQ(report(f), expected_report({1, values, c.n, c.n, values, 0}, c.factor_text,
                                             c.solve_text))
            << c.n;
    }
}

TEST(Lstats, CountsBeyondInt32AreFormedWithoutOverflow) {
    // One supernode of 200,000 columns with a list of 200,000 rows holds
    // 20,000,100,000 values: too many for 10 columns.  The counts of the
    // columns are read from fact_start alone: the first has c = 2,000,000,000
    // entries (c^2 - 1 = 3999999999999999999, 4.0000000000D+18 as a double),
    // the other 199,999 one each, so S = 2 * (3,999,999,999 + 199,999)
    // = 8,000,399,996 and there are 2,000,199,999 nonzeros.
    Factor f{{1, 200001}, {1, 200001}, {1}, 0};
    for (i32 j = 2; j <= 200001; ++j) f.fact_start.push_back(2000000001 + (j - 2));
    EXPECT_EQ(report(f), expected_report({1, 2000199999, 200000, 200000, -1, 0},
                                         "4.0000000000D+18", "8.0003999960D+09"));
}

TEST(Lstats, UnitZeroIsStandardError) {
    const Factor f{{1, 2}, {1, 2}, {1, 2}, 0};
    const i32 super_count = 1, unit = 0, unused = 0;
    testing::internal::CaptureStderr();
    lstats_(&super_count, f.super_first.data(), f.sub_start.data(), &unused, f.fact_start.data(),
            &f.tmp_size, &unit);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              expected_report({1, 1, 1, 1, 1, 0}, "0.0000000000D+00", "2.0000000000D+00"));
}

TEST(Lstats, OtherUnitsGoToTheirDefaultFileAndAppend) {
    char here[PATH_MAX];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    std::string dir = testing::TempDir() + "statistics_XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);

    const Factor f{{1, 2}, {1, 2}, {1, 2}, 0};
    const i32 super_count = 1, unit = 42, unused = 0;
    testing::internal::CaptureStdout();
    for (int call = 0; call < 2; ++call) {
        lstats_(&super_count, f.super_first.data(), f.sub_start.data(), &unused,
                f.fact_start.data(), &f.tmp_size, &unit);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    std::ifstream in("vatel-unit-42.txt");
    std::stringstream content;
    content << in.rdbuf();
    const std::string one = expected_report({1, 1, 1, 1, 1, 0}, "0.0000000000D+00", "2.0000000000D+00");
    EXPECT_EQ(content.str(), one + one);
    std::remove("vatel-unit-42.txt");
    ASSERT_EQ(chdir(here), 0);
    rmdir(dir.c_str());
}

}  // namespace
