// Formatted records in the edit-descriptor notation of Fortran formats.
//
// A format text is a parenthesised list of edit descriptors, separated by
// commas (a comma may be left out where nothing is ambiguous, as in 1PD20.10):
//
//   Iw    an integer right-justified in w columns, '-' before a negative one
//   Aw    text: an item of w characters or more gives its first w characters,
//         a shorter one is right-justified (the writers pass items of exactly
//         w characters, which come out unchanged)
//   Dw.d  exponent form 0.x...xD+ee: the value rounded to d significant
//         digits, d after the point, the exponent with its sign and two
//         digits; an exponent of magnitude 100 or more is written with its
//         sign and three digits and without the letter D (0.x...x-100).
//         The 0 before the point is written only when the field has a free
//         column for it, so with w = d+6 a negative value is -.x...xD+ee.
//   Fw.d  fixed-point form: the value rounded to d decimals, '-' before a
//         negative value unless every digit written is 0; the 0 before the
//         point of a value below 1 is left out only when the field would
//         otherwise overflow
//   wX    w blanks
//   /     end of the record
//   kP    scale factor of the D fields after it (0 <= k <= d+1): k digits
//         before the point and d-k+1 after, the exponent reduced by k; 1P
//         gives x.x...xD+ee with d digits after the point
//
// A count k in front of I, A, D, F or / repeats the descriptor k times.
// Every field is right-justified in its w columns; a number that does not fit
// is written as w asterisks, and so is an item of the wrong kind for its
// descriptor (a number on A, text on I, D or F, an integer on D or F, a real
// on I).  NaN and infinities are written as NaN, Inf or Infinity.  Blanks in
// the text are ignored and letters may be lower case; lists do not nest.
//
// FormattedWrite walks the list the way a Fortran write statement does:
// put() fills the next data descriptor (I, A, D, F), carrying out the X, /
// and P descriptors that come before it; when an item arrives at the closing
// parenthesis, the record ends and the list starts again on a new record.
// finish() carries out the descriptors up to the next data descriptor or the
// end of the list and ends the last record.  Each complete record is handed
// to the sink.
#ifndef VATEL_PLATFORM_FORTRAN_FORMAT_H
#define VATEL_PLATFORM_FORTRAN_FORMAT_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vatel::platform {

enum class Edit : std::uint8_t { integer, text, exponent, fixed, blanks, record_end, scale };

// The kind of item a data descriptor writes (none for X, / and P).
enum class ItemKind : std::uint8_t { none, integer, real, text };

struct EditDescriptor {
    Edit edit;
    std::int32_t repeat;  // 1 for X and P
    std::int32_t width;   // w; the count of X, the factor k of P
    std::int32_t digits;  // d of D and F
};

// The descriptors of a format text, or nothing when the text is malformed.
std::optional<std::vector<EditDescriptor>> parse_format(std::string_view text);

// Single fields, each exactly `width` characters.
std::string integer_field(std::int64_t value, std::int32_t width);
std::string text_field(std::string_view text, std::int32_t width);
std::string exponent_field(double value, std::int32_t width, std::int32_t digits,
                           std::int32_t scale = 0);
std::string fixed_field(double value, std::int32_t width, std::int32_t digits);

// Receives one complete record (without line terminator); returns false when
// it could not take it, which ends the write.
using RecordSink = std::function<bool(std::string_view record)>;

class FormattedWrite {
public:
    FormattedWrite(std::string_view format, RecordSink sink);

    void put(std::int64_t value);
    void put(std::int32_t value) { put(static_cast<std::int64_t>(value)); }
    void put(double value);
    void put(std::string_view text);

    // Ends the write; nothing may be put afterwards.
    void finish();

    // False once the format text was malformed or the sink refused a record;
    // every later put() and finish() then does nothing.
    bool ok() const { return ok_; }

private:
    struct Item {
        ItemKind kind;
        std::int64_t integer_value;
        double real_value;
        std::string_view text_value;
    };

    void put_item(const Item& item);
    bool reach_data_edit();
    void end_record();
    std::string field(const EditDescriptor& e, const Item& item) const;

    std::vector<EditDescriptor> list_;
    RecordSink sink_;
    bool ok_ = false;
    std::size_t index_ = 0;     // current descriptor
    std::int32_t used_ = 0;     // repetitions of it already done
    std::int32_t scale_ = 0;    // the P factor in force
    std::string record_;
};

}  // namespace vatel::platform

#endif
