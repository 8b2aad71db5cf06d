// The Harwell-Boeing writer prtmt_, called through the C ABI.
//
// Every file is read back and compared line by line and column by column
// with texts composed here: the header fields with printf ("%14lld",
// blank-padded texts), the format texts and the data fields as worked out by
// hand from the digit measure, the items-per-line rule and the notation of
// the descriptors.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "boundary/vatel.h"
#include "guard.h"

namespace {

using vatel_test::Guarded;
using i32 = std::int32_t;

std::string blank_padded(std::string text, std::size_t width) {
    text.resize(width, ' ');
    return text;
}

// Integers right-justified in 14 columns each, as the header lines hold them.
std::string i14(std::initializer_list<long long> values) {
    std::string line;
    for (const long long v : values) {
        char field[32];
        std::snprintf(field, sizeof field, "%14lld", v);
        line += field;
    }
    return line;
}

std::vector<std::string> read_lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

bool file_exists(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
}

std::string fresh_directory() {
    std::string pattern = testing::TempDir() + "hb_writer_XXXXXX";
    const char* made = mkdtemp(pattern.data());
    return made == nullptr ? std::string() : std::string(made) + "/";
}

// One call of prtmt_: the matrix by columns, the texts and the switches.
struct HbCall {
    i32 n_rows = 0;
    i32 n_cols = 0;
    std::vector<double> val;
    std::vector<i32> row;
    std::vector<i32> ptr;
    std::vector<double> rhs;
    std::string flags = "  ";
    std::string title = "A title";
    std::string key = "KEY1";
    std::string type = "RUA";
    i32 value_format = 13;
    i32 write_job = 2;
    i32 unit = 9;

    // Writes the file (the name field blank-padded to 72 characters) and
    // returns the caller's value_format afterwards.
    i32 write(const std::string& path) const {
        Guarded<i32> format{value_format};
        const std::vector<double> values = val.empty() ? std::vector<double>{0.0} : val;
        const std::vector<i32> rows = row.empty() ? std::vector<i32>{0} : row;
        const std::vector<double> sides = rhs.empty() ? std::vector<double>{0.0} : rhs;
        const std::string name = blank_padded(path, 72);
        const std::string title72 = blank_padded(title, 72), key8 = blank_padded(key, 8);
        prtmt_(&n_rows, &n_cols, values.data(), rows.data(), ptr.data(), sides.data(), flags.data(),
               title72.data(), key8.data(), type.data(), format.data(), &write_job, &unit,
               name.data());
        EXPECT_TRUE(format.intact());
        return format(1);
    }

    std::string line1() const { return blank_padded(title, 72) + blank_padded(key, 8); }
    std::string line3(long long nnz) const {
        return type + std::string(11, ' ') + i14({n_rows, n_cols, nnz, 0});
    }
};

// The 3 x 3 matrix with rows (1, 0, 2), (0, 0, 0), (3, 4, 0), by columns.
HbCall three_by_three() {
    HbCall c;
    c.n_rows = 3;
    c.n_cols = 3;
    c.ptr = {1, 3, 4, 5};
    c.row = {1, 3, 3, 1};
    c.val = {1.0, 3.0, 4.0, 2.0};
    return c;
}

// An n_rows x n_cols matrix with `nnz` entries dealt out to the columns in
// turn (entry k to column (k-1) mod n_cols + 1); in storage order the row
// indices run 1, 2, ..., n_rows, 1, 2, ... and the values are value(1..nnz).
template <class Value>
HbCall spread_matrix(i32 n_rows, i32 n_cols, i32 nnz, Value value) {
    HbCall c;
    c.n_rows = n_rows;
    c.n_cols = n_cols;
    c.ptr.assign(n_cols + 1, 1);
    for (i32 k = 1; k <= nnz; ++k) {
        const i32 j = (k - 1) % n_cols + 1;
        for (i32 t = j + 1; t <= n_cols + 1; ++t) ++c.ptr[t - 1];
    }
    for (i32 j = 1; j <= n_cols; ++j) {
        for (i32 p = c.ptr[j - 1]; p < c.ptr[j]; ++p) c.row.push_back((p - 1) % n_rows + 1);
    }
    for (i32 k = 1; k <= nnz; ++k) c.val.push_back(value(k));
    return c;
}

class HbWriter : public testing::Test {
protected:
    void SetUp() override {
        dir_ = fresh_directory();
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override {
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }
    std::string path(const char* name) const { return dir_ + name; }

    std::string dir_;
};

TEST_F(HbWriter, StructureOnlyThreeByThree) {
    const HbCall c = [] {
        HbCall m = three_by_three();
        m.write_job = 1;
        m.value_format = 1203;  // no value format is chosen, so it stays
        return m;
    }();
    EXPECT_EQ(c.write(path("a.hb")), 1203);
    const std::vector<std::string> expected = {
        c.line1(),
        i14({2, 1, 1, 0, 0}),
        c.line3(4),
        blank_padded("(80I1)", 16) + blank_padded("( 4I1)", 16) + std::string(40, ' '),
        "1345",
        "1331",
    };
    EXPECT_EQ(read_lines(path("a.hb")), expected);
    EXPECT_EQ(c.line1().size(), 80u);
}

TEST_F(HbWriter, TwoDigitPointersWhenNnzPlusOneIsTen) {
    HbCall c = spread_matrix(9, 2, 9, [](i32 k) { return double(k); });
    c.write_job = 1;
    c.write(path("b.hb"));
    const std::vector<std::string> lines = read_lines(path("b.hb"));
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[1], i14({2, 1, 1, 0, 0}));
    EXPECT_EQ(lines[3].substr(0, 32), blank_padded("(40I2)", 16) + blank_padded("( 9I1)", 16));
    EXPECT_EQ(lines[4], " 1 610");  // column pointers (1, 6, 10)
    EXPECT_EQ(lines[5], "123456789");
}

std::vector<double> negative_sevenths(i32 count) {
    std::vector<double> v;
    for (i32 k = 1; k <= count; ++k) v.push_back(-k / 7.0);
    return v;
}

TEST_F(HbWriter, ValueBlocksInExponentAndFixedForm) {
    const struct {
        i32 n_rows, n_cols, code;
        std::vector<double> values;
        i32 code_after;
        const char* text;
        std::vector<std::string> value_lines;
    } cases[] = {
        // 4 values of 19 columns, 76 columns a line; negative ones without
        // the 0 before the point, exponents of 100 and more without the D
        {3, 3, 13, {1.0, -2.0, 0.5, 1234.5, -0.001, 1e-5, 3.0, 4.0, 1e100}, 13, "(4D19.13)",
         {"0.1000000000000D+01-.2000000000000D+010.5000000000000D+000.1234500000000D+04",
          "-.1000000000000D-020.1000000000000D-040.3000000000000D+010.4000000000000D+01",
          "0.1000000000000+101"}},
        {4, 4, 2, negative_sevenths(12), 2, "(10D8.2)",
         {"-.14D+00-.29D+00-.43D+00-.57D+00-.71D+00-.86D+00-.10D+01-.11D+01-.13D+01-.14D+01",
          "-.16D+01-.17D+01"}},
        // a = 12, b = 3: F17.3, and the caller's code becomes 3
        {3, 2, 1203, {1.0, -2.5, 0.0004, -0.0004, 1e20, 12345.6789}, 3, "( 4F17.3)",
         {"            1.000           -2.500            0.000            0.000",
          std::string(17, '*') + "        12345.679"}},
    };
    for (const auto& v : cases) {
        HbCall c = spread_matrix(v.n_rows, v.n_cols, static_cast<i32>(v.values.size()),
                                 [&](i32 k) { return v.values[k - 1]; });
        c.value_format = v.code;
        EXPECT_EQ(c.write(path("c.hb")), v.code_after) << v.code;
        const std::vector<std::string> lines = read_lines(path("c.hb"));
        const long long value_lines = static_cast<long long>(v.value_lines.size());
        ASSERT_EQ(lines.size(), 6 + v.value_lines.size()) << v.code;
        EXPECT_EQ(lines[1], i14({2 + value_lines, 1, 1, value_lines, 0})) << v.code;
        EXPECT_EQ(lines[2], c.line3(static_cast<long long>(v.values.size()))) << v.code;
        EXPECT_EQ(lines[3].substr(32), blank_padded(v.text, 20) + blank_padded(v.text, 20)) << v.code;
        EXPECT_EQ(std::vector<std::string>(lines.begin() + 6, lines.end()), v.value_lines) << v.code;
    }
}

TEST_F(HbWriter, RightHandSidesGuessesAndExactSolutions) {
    // 5 rows, two right-hand sides (write_job 4): blocks of 10 values, three
    // lines of 4 each; the three blocks follow one another in rhs_values.
    HbCall c = spread_matrix(5, 5, 5, [](i32 k) { return double(k); });
    c.write_job = 4;
    for (i32 k = 1; k <= 30; ++k) c.rhs.push_back(k);
    const struct {
        const char* flags;
        std::vector<i32> blocks;  // first value (1, 11 or 21) of each block written
    } cases[] = {
        {"GX", {1, 11, 21}}, {"gx", {1, 11, 21}}, {"G ", {1, 11}},
        {" X", {1, 11}},     {"  ", {1}},         {"XG", {1}},
    };
    for (const auto& flag_case : cases) {
        c.flags = flag_case.flags;
        c.write(path("f.hb"));
        const std::vector<std::string> lines = read_lines(path("f.hb"));
        const long long rhs_lines = 3 * static_cast<long long>(flag_case.blocks.size());
        ASSERT_EQ(lines.size(), 9u + rhs_lines) << flag_case.flags;
        EXPECT_EQ(lines[1], i14({1 + 1 + 2 + rhs_lines, 1, 1, 2, rhs_lines})) << flag_case.flags;
        EXPECT_EQ(lines[4], "F" + std::string(flag_case.flags) + std::string(11, ' ') + i14({2, 0}));
        std::size_t at = 9;
        for (const i32 first : flag_case.blocks) {
            for (i32 line = 0; line < 3; ++line) {
                std::string expected;
                for (i32 v = first + 4 * line; v < first + 4 * line + 4 && v < first + 10; ++v) {
                    expected += v < 10 ? "0." + std::to_string(v) + "000000000000D+01"
                                       : "0." + std::to_string(v) + "00000000000D+02";
                }
                EXPECT_EQ(lines[at++], expected) << flag_case.flags << " block " << first;
            }
        }
    }
}

TEST_F(HbWriter, MatrixWithoutEntriesHasNoIndexOrValueLines) {
    HbCall c;
    c.n_rows = 3;
    c.n_cols = 2;
    c.ptr = {1, 1, 1};
    c.write_job = 3;
    c.flags = "G ";
    c.rhs = {1, 2, 3, 4, 5, 6};
    c.write(path("g.hb"));
    const std::string value_text = blank_padded("(4D19.13)", 20);
    const std::vector<std::string> expected = {
        c.line1(),
        i14({3, 1, 0, 0, 2}),
        c.line3(0),
        blank_padded("(80I1)", 16) + blank_padded("( 1I1)", 16) + value_text + value_text,
        "FG " + std::string(11, ' ') + i14({1, 0}),
        "111",
        "0.1000000000000D+010.2000000000000D+010.3000000000000D+01",
        "0.4000000000000D+010.5000000000000D+010.6000000000000D+01",
    };
    EXPECT_EQ(read_lines(path("g.hb")), expected);

    c.write_job = 2;
    c.write(path("g.hb"));
    EXPECT_EQ(read_lines(path("g.hb")),
              (std::vector<std::string>{c.line1(), i14({1, 1, 0, 0, 0}), c.line3(0), expected[3], "111"}));
}

TEST_F(HbWriter, ValueTooWideForALineComesOnePerLine) {
    const struct {
        i32 code;
        const char* text;
        std::string first_value;  // 1.0 in that format
    } cases[] = {
        {74, "(1D80.74)", "0.1" + std::string(73, '0') + "D+01"},
        {75, "(1D81.75)", "0.1" + std::string(74, '0') + "D+01"},
        {99, "(1D105.99)", "0.1" + std::string(98, '0') + "D+01"},
        {7905, "( 1F86.5)", std::string(79, ' ') + "1.00000"},
    };
    HbCall c = spread_matrix(2, 2, 3, [](i32 k) { return double(k); });
    for (const auto& v : cases) {
        c.value_format = v.code;
        c.write(path("h.hb"));
        const std::vector<std::string> lines = read_lines(path("h.hb"));
        ASSERT_EQ(lines.size(), 9u) << v.code;
        EXPECT_EQ(lines[1], i14({5, 1, 1, 3, 0})) << v.code;
        EXPECT_EQ(lines[3].substr(32, 20), blank_padded(v.text, 20)) << v.code;
        EXPECT_EQ(lines[6], v.first_value) << v.code;
        EXPECT_EQ(lines[8].size(), v.first_value.size()) << v.code;
    }
}

TEST_F(HbWriter, ReplacesAnExistingFileAndDropsTrailingBlanksOfTheName) {
    {
        std::ofstream old(path("i.hb"));
        for (int k = 0; k < 50; ++k) old << "old content line\n";
    }
    HbCall c = three_by_three();
    c.write_job = 1;
    c.write(path("i.hb"));  // the name field is blank-padded to 72
    EXPECT_EQ(read_lines(path("i.hb")).size(), 6u);
    EXPECT_FALSE(file_exists(path("i.hb ")));
}

TEST_F(HbWriter, UnitSixIsConnectedToTheFileWhileWriting) {
    HbCall c = three_by_three();
    c.write_job = 1;
    c.unit = 6;
    testing::internal::CaptureStdout();
    c.write(path("j.hb"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(read_lines(path("j.hb")).size(), 6u);
}

TEST_F(HbWriter, FileThatCannotBeOpenedIsSkippedQuietly) {
    HbCall c = three_by_three();
    c.value_format = 1203;
    EXPECT_EQ(c.write(path("missing/dir/k.hb")), 3);  // the caller still sees the decimals
    EXPECT_FALSE(file_exists(path("missing")));
    EXPECT_EQ(c.write(dir_), 3);                       // a directory
    // The unit is free again: the next call writes its file.
    c.value_format = 13;
    c.write(path("k.hb"));
    EXPECT_EQ(read_lines(path("k.hb")).size(), 7u);
}

TEST_F(HbWriter, WriteErrorsDoNotStopTheHost) {
    if (!file_exists("/dev/full")) GTEST_SKIP() << "no /dev/full on this system";
    HbCall c = spread_matrix(50, 50, 2000, [](i32 k) { return double(k); });
    c.write("/dev/full");
    c.write(path("l.hb"));
    EXPECT_EQ(read_lines(path("l.hb")).size(), 4u + 3 + 50 + 500);
}

// Runs prtmt_ in a child process whose files may not grow beyond 4096
// bytes, on an n_rows x 1 matrix that claims `nnz` entries while its row
// index array holds only `room` entries followed by an unreadable page.  The
// writer must stop at the first failed write (long before it reaches the
// end of the array) and return normally.  Gives the lines the file got.
std::vector<std::string> write_with_small_file_limit(i32 n_rows, i32 nnz, const std::string& file) {
    constexpr std::size_t kRoom = 1 << 20;
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t bytes = (kRoom * sizeof(i32) + page - 1) / page * page;
    const pid_t child = fork();
    if (child == 0) {
        void* block = mmap(nullptr, bytes + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED) _exit(3);
        auto* rows = static_cast<i32*>(block);
        for (std::size_t k = 0; k < bytes / sizeof(i32); ++k) rows[k] = 1;
        mprotect(static_cast<char*>(block) + bytes, page, PROT_NONE);
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{4096, 4096};
        setrlimit(RLIMIT_FSIZE, &limit);
        const i32 n_cols = 1, ptr[2] = {1, nnz + 1}, job = 1, unit = 12;
        i32 code = 13;
        const double none = 0.0;
        const std::string name = blank_padded(file, 72), title(72, 'T'), key(8, 'K');
        prtmt_(&n_rows, &n_cols, &none, rows + (bytes / sizeof(i32) - kRoom), ptr, &none, "  ",
               title.data(), key.data(), "RUA", &code, &job, &unit, name.data());
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    return read_lines(file);
}

TEST_F(HbWriter, DigitMeasureOfLargeCountsAndStopAtAFailedWrite) {
    const struct {
        i32 n_rows, nnz;
        const char* pointer_text;
        const char* index_text;
    } cases[] = {
        {1, 999999999, "( 8I10)", "(80I1)"},     // nnz + 1 = 1,000,000,000
        {7, 999998, "(13I6)", "(80I1)"},         // L(999,999) = 6
        {9, 9999993, "(11I7)", "(80I1)"},        // L(9,999,994) = 7
        {9, 9999994, "(10I8)", "(80I1)"},        // L(9,999,995) = 8 (single precision)
        {999999, 5000000, "(11I7)", "(13I6)"},   // L(999,999) = 6 for the rows too
        {9999995, 5000000, "(11I7)", "(10I8)"},
    };
    for (const auto& c : cases) {
        const std::vector<std::string> lines = write_with_small_file_limit(c.n_rows, c.nnz, path("m.hb"));
        ASSERT_GE(lines.size(), 5u) << c.nnz;
        EXPECT_EQ(lines[3], blank_padded(c.pointer_text, 16) + blank_padded(c.index_text, 16) +
                                std::string(40, ' '))
            << c.nnz;
        const long long per = std::atoi(c.index_text + 1);
        const long long index_lines = (c.nnz - 1) / per + 1;
        EXPECT_EQ(lines[1], i14({1 + index_lines, 1, index_lines, 0, 0})) << c.nnz;
        EXPECT_LT(lines.size(), 4096u / 6);  // the file ended at the limit
    }
}

}  // namespace
