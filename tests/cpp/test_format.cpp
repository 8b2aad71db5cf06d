// The format machinery of the text writers: single fields of every
// descriptor, the parser of format texts, and the walk of a write through a
// list (repeat counts, list reuse across records, / and P).
//
// The machinery is internal to the library (its symbols are hidden), so its
// source is compiled into this test; it needs nothing but the standard
// library.  Every expected text below is worked out by hand from the rules
// of the notation (fortran_format.h): digits, rounding, signs, exponents,
// padding and asterisks.  How the writers use it in files is checked through
// the exported routines in test_hb_writer.cpp and test_statistics.cpp.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "platform/fortran_format.cpp"

namespace {

using namespace vatel::platform;

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

struct RealCase {
    double value;
    std::int32_t width, digits, scale;
    const char* expected;
};

TEST(ExponentField, FollowsTheNotation) {
    const RealCase cases[] = {
        // w = d + 6, as the Harwell-Boeing writer uses it
        {1.0, 19, 13, 0, "0.1000000000000D+01"},
        {-2.0, 19, 13, 0, "-.2000000000000D+01"},
        {1234.5, 19, 13, 0, "0.1234500000000D+04"},
        {-0.001, 19, 13, 0, "-.1000000000000D-02"},
        {0.0, 8, 2, 0, "0.00D+00"},
        {-0.0, 8, 2, 0, "0.00D+00"},
        {9.996, 8, 2, 0, "0.10D+02"},        // rounding carries into the exponent
        {0.01234, 8, 2, 0, "0.12D-01"},
        {1e98, 8, 2, 0, "0.10D+99"},
        {1e99, 8, 2, 0, "0.10+100"},         // three exponent digits, no letter
        {1e-120, 8, 2, 0, "0.10-119"},
        {-1e-120, 8, 2, 0, "-.10-119"},
        {-4.9e-324, 8, 2, 0, "-.49-323"},
        // the 0 before the point needs a free column
        {-123456.0, 10, 3, 0, "-0.123D+06"},
        {123456.0, 10, 3, 0, " 0.123D+06"},
        {0.5, 7, 2, 0, ".50D+00"},
        {0.5, 6, 2, 0, "******"},
        {0.5, 5, 1, 0, "*****"},
        // scale factor: 1P as in (A40,1P,D20.10), 2P, and one beyond d+1
        {30.0, 20, 10, 1, "    3.0000000000D+01"},
        {44.0, 20, 10, 1, "    4.4000000000D+01"},
        {0.0, 20, 10, 1, "    0.0000000000D+00"},
        {-1.5e-200, 20, 10, 1, "   -1.5000000000-200"},
        {4e18 - 1, 20, 10, 1, "    4.0000000000D+18"},
        {12345.678, 10, 3, 2, " 12.35D+03"},
        {1.0, 10, 2, 4, "**********"},
        // values that are not finite
        {kInf, 19, 13, 0, "           Infinity"},
        {-kInf, 8, 2, 0, "    -Inf"},
        {-kInf, 9, 2, 0, "-Infinity"},
        {kNaN, 8, 2, 0, "     NaN"},
    };
    for (const RealCase& c : cases) {
        EXPECT_EQ(exponent_field(c.value, c.width, c.digits, c.scale), c.expected)
            << c.value << " D" << c.width << "." << c.digits << " scale " << c.scale;
    }
}

TEST(FixedField, FollowsTheNotation) {
    const RealCase cases[] = {
        {3.14159, 17, 3, 0, "            3.142"},
        {-2.5, 17, 3, 0, "           -2.500"},
        {12345.6789, 17, 3, 0, "        12345.679"},
        {-0.0004, 8, 3, 0, "   0.000"},   // no minus when every digit is 0
        {-0.0006, 8, 3, 0, "  -0.001"},
        {-0.0, 5, 1, 0, "  0.0"},
        {0.25, 4, 2, 0, "0.25"},
        {0.25, 3, 2, 0, ".25"},           // the 0 goes only when the field would overflow
        {-0.25, 5, 2, 0, "-0.25"},
        {-0.25, 4, 2, 0, "-.25"},
        {-0.25, 3, 2, 0, "***"},
        {0.9996, 5, 3, 0, "1.000"},
        {0.9996, 4, 3, 0, "****"},        // rounds to 1: no 0 to leave out
        {2.7, 5, 0, 0, "   3."},
        {123.456, 7, 3, 0, "123.456"},
        {123.456, 6, 3, 0, "******"},
        {1e20, 17, 3, 0, "*****************"},
        {kInf, 5, 1, 0, "  Inf"},
        {kNaN, 2, 1, 0, "**"},
    };
    for (const RealCase& c : cases) {
        EXPECT_EQ(fixed_field(c.value, c.width, c.digits), c.expected)
            << c.value << " F" << c.width << "." << c.digits;
    }
}

TEST(IntegerField, RightJustifiedOrAsterisks) {
    const struct {
        std::int64_t value;
        std::int32_t width;
        const char* expected;
    } cases[] = {
        {42, 5, "   42"},           {-42, 3, "-42"},
        {-42, 2, "**"},             {0, 1, "0"},
        {10, 1, "*"},               {9999999999, 10, "9999999999"},
        {10000000000, 10, "**********"}, {-999999999, 10, "-999999999"},
        {-1000000000, 10, "**********"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(integer_field(c.value, c.width), c.expected) << c.value << " I" << c.width;
    }
}

TEST(TextField, ExactWidthUnchangedShorterRightJustifiedLongerCut) {
    EXPECT_EQ(text_field("RUA", 3), "RUA");
    EXPECT_EQ(text_field("  a b ", 6), "  a b ");
    EXPECT_EQ(text_field("AB", 4), "  AB");
    EXPECT_EQ(text_field("ABCDEF", 3), "ABC");
}

TEST(ParseFormat, ReadsTheDescriptorsOfTheWriters) {
    const auto header = parse_format("(A72,A8,/,5I14,/,A3,11X,4I14,/,2A16,2A20)");
    ASSERT_TRUE(header);
    const std::vector<std::vector<std::int32_t>> expected = {
        // edit, repeat, width, digits
        {1, 1, 72, 0}, {1, 1, 8, 0}, {5, 1, 0, 0}, {0, 5, 14, 0}, {5, 1, 0, 0}, {1, 1, 3, 0},
        {4, 1, 11, 0}, {0, 4, 14, 0}, {5, 1, 0, 0}, {1, 2, 16, 0}, {1, 2, 20, 0},
    };
    ASSERT_EQ(header->size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const EditDescriptor& e = (*header)[i];
        EXPECT_EQ(static_cast<std::int32_t>(e.edit), expected[i][0]) << i;
        EXPECT_EQ(e.repeat, expected[i][1]) << i;
        EXPECT_EQ(e.width, expected[i][2]) << i;
        EXPECT_EQ(e.digits, expected[i][3]) << i;
    }

    for (const char* text : {"(A40,1P,D20.10)", "(a40,1pd20.10)", "( 8I10)", "( 4F17.3)"}) {
        EXPECT_TRUE(parse_format(text)) << text;
    }
    const auto scaled = parse_format("(1PD20.10)");
    ASSERT_TRUE(scaled);
    ASSERT_EQ(scaled->size(), 2u);
    EXPECT_EQ((*scaled)[0].edit, Edit::scale);
    EXPECT_EQ((*scaled)[0].width, 1);
    EXPECT_EQ((*scaled)[1].edit, Edit::exponent);
    EXPECT_EQ((*scaled)[1].digits, 10);
}

TEST(ParseFormat, RejectsMalformedTexts) {
    for (const char* text : {"", "I5", "(I5", "(I5))", "(Q5)", "(0I5)", "(I0)", "(I)", "(D8)",
                             "(D8.)", "(X)", "(0X)", "(3(I2))", "(I99999999999)", "(1D81.-1)"}) {
        EXPECT_FALSE(parse_format(text)) << text;
    }
}

// The records a write hands to its sink.
struct Records {
    std::vector<std::string> lines;
    RecordSink sink() {
        return [this](std::string_view r) {
            lines.emplace_back(r);
            return true;
        };
    }
};

TEST(FormattedWrite, ReusesTheListOnNewRecords) {
    Records r;
    FormattedWrite out("(3I2)", r.sink());
    for (std::int32_t k = 1; k <= 7; ++k) out.put(k);
    out.finish();
    EXPECT_TRUE(out.ok());
    EXPECT_EQ(r.lines, (std::vector<std::string>{" 1 2 3", " 4 5 6", " 7"}));
}

TEST(FormattedWrite, FullLastRecordEndsWithoutAnEmptyOne) {
    Records r;
    FormattedWrite out("(2I1)", r.sink());
    for (std::int32_t k = 1; k <= 4; ++k) out.put(k);
    out.finish();
    EXPECT_EQ(r.lines, (std::vector<std::string>{"12", "34"}));
}

TEST(FormattedWrite, SlashesBlanksAndTextAsInTheHeader) {
    Records r;
    FormattedWrite out("(A3,11X,I14,/,2A2)", r.sink());
    out.put(std::string_view("FGX"));
    out.put(std::int64_t{3});
    out.put(std::string_view("ab"));
    out.put(std::string_view("cd"));
    out.finish();
    EXPECT_EQ(r.lines, (std::vector<std::string>{"FGX" + std::string(11, ' ') + std::string(13, ' ') + "3",
                                                 "abcd"}));
}

TEST(FormattedWrite, DescriptorsAfterTheLastItemRunUpToTheNextDataDescriptor) {
    // With three items: " 1" / " 2", then the list again: " 3" and its
    // slash end a record each, and I2 without an item ends the write.
    Records r;
    FormattedWrite out("(I2,/,I2)", r.sink());
    for (std::int32_t k = 1; k <= 3; ++k) out.put(k);
    out.finish();
    EXPECT_EQ(r.lines, (std::vector<std::string>{" 1", " 2", " 3", ""}));

    Records trailing;
    FormattedWrite blanks("(I1,2X)", trailing.sink());
    blanks.put(std::int32_t{5});
    blanks.finish();
    EXPECT_EQ(trailing.lines, (std::vector<std::string>{"5  "}));
}

TEST(FormattedWrite, ScaleFactorStaysForTheFollowingFields) {
    Records r;
    FormattedWrite out("(A2,1P,2D10.2)", r.sink());
    out.put(std::string_view("x="));
    out.put(30.0);
    out.put(-0.5);
    out.finish();
    EXPECT_EQ(r.lines, (std::vector<std::string>{"x=  3.00D+01 -5.00D-01"}));
}

TEST(FormattedWrite, ItemOfTheWrongKindGivesAsterisks) {
    Records r;
    FormattedWrite out("(I3,D8.2,A2,F4.1)", r.sink());
    out.put(1.5);
    out.put(std::int64_t{3});
    out.put(std::int64_t{4});
    out.put(std::string_view("no"));
    out.finish();
    EXPECT_EQ(r.lines, (std::vector<std::string>{"***" + std::string(8, '*') + "**" + "****"}));
}

TEST(FormattedWrite, WriteWithoutItemsIsOneEmptyRecord) {
    Records r;
    FormattedWrite out("(I5)", r.sink());
    out.finish();
    EXPECT_EQ(r.lines, (std::vector<std::string>{""}));
}

TEST(FormattedWrite, MalformedFormatWritesNothing) {
    Records r;
    FormattedWrite out("(I5", r.sink());
    out.put(std::int32_t{1});
    out.finish();
    EXPECT_FALSE(out.ok());
    EXPECT_TRUE(r.lines.empty());
}

TEST(FormattedWrite, ListWithoutDataDescriptorStopsAtTheFirstItem) {
    Records r;
    FormattedWrite out("(2X)", r.sink());
    out.put(std::int32_t{1});
    out.put(std::int32_t{2});
    out.finish();
    EXPECT_FALSE(out.ok());
    EXPECT_EQ(r.lines, (std::vector<std::string>{"  "}));
}

TEST(FormattedWrite, StopsWhenTheSinkRefusesARecord) {
    std::vector<std::string> taken;
    FormattedWrite out("(I1)", [&taken](std::string_view r) {
        taken.emplace_back(r);
        return taken.size() < 2;
    });
    for (std::int32_t k = 1; k <= 5; ++k) out.put(k);
    EXPECT_FALSE(out.ok());
    out.finish();
    EXPECT_EQ(taken, (std::vector<std::string>{"1", "2"}));
}

}  // namespace
