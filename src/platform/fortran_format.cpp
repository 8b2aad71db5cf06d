/*
 * Turns a format text into a list of descriptors and writes items through it, record by record.
 * parse_format() reads the text with FormatReader and read_descriptor(), both driven by the table
 * kEditRules. FormattedWrite keeps a position in that list: each put() advances to the next data
 * descriptor, appends one field to the current record, and hands the record to the sink when it
 * ends. The field functions hold no state; the scale factor is passed to them from FormattedWrite.
 * Once ok_ is false, nothing more reaches the sink.
 */
#include "platform/fortran_format.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <utility>

namespace vatel::platform {
namespace {

// How each descriptor is spelled and what it takes, in the order of Edit.
struct EditRule {
    char letter;
    Edit edit;
    bool count_is_width;  // wX, kP: the number in front is the width or the factor
    bool takes_width;     // Iw, Aw, Dw.d, Fw.d
    bool takes_digits;    // Dw.d, Fw.d
    ItemKind item;        // the item a data descriptor writes; none for the others
};

constexpr EditRule kEditRules[] = {
    {'I', Edit::integer, false, true, false, ItemKind::integer},
    {'A', Edit::text, false, true, false, ItemKind::text},
    {'D', Edit::exponent, false, true, true, ItemKind::real},
    {'F', Edit::fixed, false, true, true, ItemKind::real},
    {'X', Edit::blanks, true, false, false, ItemKind::none},
    {'/', Edit::record_end, false, false, false, ItemKind::none},
    {'P', Edit::scale, true, false, false, ItemKind::none},
};

constexpr bool rules_in_edit_order() {
    // Reordering the table rows without the enumerators stops the build here; otherwise rule_of()
    // would return the rule of another descriptor.
    for (std::size_t i = 0; i < std::size(kEditRules); ++i) {
        if (static_cast<std::size_t>(kEditRules[i].edit) != i) return false;
    }
    return true;
}
static_assert(rules_in_edit_order(), "kEditRules is indexed by Edit");

const EditRule& rule_of(Edit edit) { return kEditRules[static_cast<std::size_t>(edit)]; }

const EditRule* rule_for_letter(char letter) {
    // toupper is undefined for negative values other than EOF, hence the cast to unsigned char
    // first.
    const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
    for (const EditRule& rule : kEditRules) {
        if (rule.letter == upper) return &rule;
    }
    return nullptr;
}

bool is_data_edit(Edit edit) { return rule_of(edit).item != ItemKind::none; }

// The characters of a format text, blanks skipped.
class FormatReader {
public:
    explicit FormatReader(std::string_view text) : text_(text) {}

    // Skips blanks and shows the next character without consuming it. '\0' stands for the end of
    // the text; no rule has that letter, so a text that breaks off is rejected.
    char peek() {
        while (pos_ < text_.size() && text_[pos_] == ' ') ++pos_;
        return pos_ < text_.size() ? text_[pos_] : '\0';
    }
    char next() {
        const char c = peek();
        if (pos_ < text_.size()) ++pos_;
        return c;
    }
    bool accept(char c) {
        if (peek() != c) return false;
        ++pos_;
        return true;
    }
    // An unsigned decimal number, if one comes next; one beyond the int32
    // range marks the text as malformed.
    std::optional<std::int32_t> number() {
        if (!std::isdigit(static_cast<unsigned char>(peek()))) return std::nullopt;
        std::int64_t value = 0;
        // Because peek() skips blanks between digits too, "1 0" reads as 10.
        while (std::isdigit(static_cast<unsigned char>(peek()))) {
            value = 10 * value + (next() - '0');
            if (value > std::numeric_limits<std::int32_t>::max()) {
                // The flag is what rejects the text later, in read_descriptor(). Resetting value
                // keeps the sum small however many digits follow.
                overflow_ = true;
                value = 0;
            }
        }
        return static_cast<std::int32_t>(value);
    }
    bool overflow() const { return overflow_; }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
    bool overflow_ = false;
};

// One descriptor: [count] letter [width [. digits]].
std::optional<EditDescriptor> read_descriptor(FormatReader& in) {
    const std::optional<std::int32_t> count = in.number();
    const EditRule* rule = rule_for_letter(in.next());
    if (rule == nullptr) return std::nullopt;
    EditDescriptor e{rule->edit, 1, 0, 0};
    // The number in front means different things: 3I5 gives repeat 3 and width 5, while 5X gives
    // repeat 1 and width 5. In 1PD20.10 the P ends the first descriptor with width 1, and D20.10
    // is read by the next call.
    if (rule->count_is_width) {
        if (!count) return std::nullopt;
        e.width = *count;
    } else if (count) {
        e.repeat = *count;
    }
    if (rule->takes_width) {
        const std::optional<std::int32_t> width = in.number();
        if (!width) return std::nullopt;
        e.width = *width;
    }
    if (rule->takes_digits) {
        const std::optional<std::int32_t> digits = in.accept('.') ? in.number() : std::nullopt;
        if (!digits) return std::nullopt;
        e.digits = *digits;
    }
    const bool needs_width = rule->takes_width || e.edit == Edit::blanks;
    // A repeat count of 0 and a zero width are rejected, but 0P is accepted, since it sets the
    // scale factor back to 0.
    if (in.overflow() || e.repeat < 1 || (needs_width && e.width < 1)) return std::nullopt;
    return e;
}

std::string asterisks(std::int32_t width) { return std::string(static_cast<std::size_t>(width), '*'); }

std::string right_justified(const std::string& text, std::int32_t width) {
    const auto columns = static_cast<std::size_t>(width);
    if (text.size() > columns) return asterisks(width);
    return std::string(columns - text.size(), ' ') + text;
}

// printf of one double with a precision.
std::string printed(const char* format, std::int32_t precision, double value) {
    // The first call only measures the text. The second may write size + 1 characters because a
    // std::string has room for the terminating NUL.
    const int size = std::snprintf(nullptr, 0, format, precision, value);
    std::string text(static_cast<std::size_t>(size), '\0');
    std::snprintf(text.data(), text.size() + 1, format, precision, value);
    return text;
}

std::string nonfinite_text(double value, std::int32_t width) {
    if (std::isnan(value)) return "NaN";
    const bool negative = value < 0;
    // "Infinity" needs 8 columns, or 9 with a minus sign. If even the short word is too long,
    // right_justified() in the callers turns it into asterisks.
    const std::string word = width >= 8 + (negative ? 1 : 0) ? "Infinity" : "Inf";
    return negative ? "-" + word : word;
}

// The decimal digits of a magnitude rounded to `significant` digits, and the
// exponent that makes it 0.d1d2... times 10^exponent (0 for zero).
struct Decimal {
    std::string digits;
    int exponent;
};

Decimal rounded_decimal(double magnitude, std::int32_t significant) {
    if (magnitude == 0) return {std::string(static_cast<std::size_t>(significant), '0'), 0};
    // printf does the rounding, including a carry into a new digit. With 3 significant digits
    // 123.456 prints as 1.23e+02, giving digits 123 and exponent 3; 9.996 prints as 1.00e+01,
    // giving 100 and exponent 2. The 1 added to the exponent accounts for moving the point in
    // front of the first digit.
    const std::string text = printed("%.*e", significant - 1, magnitude);
    const std::size_t e = text.find('e');
    Decimal decimal{{}, std::atoi(text.c_str() + e + 1) + 1};
    for (std::size_t i = 0; i < e; ++i) {
        if (text[i] != '.') decimal.digits += text[i];
    }
    return decimal;
}

// D+ee, or +eee (no letter) from magnitude 100 on; nothing beyond 999.
std::optional<std::string> exponent_text(int exponent) {
    const int magnitude = std::abs(exponent);
    if (magnitude > 999) return std::nullopt;
    char text[8];
    std::snprintf(text, sizeof text, magnitude <= 99 ? "D%c%02d" : "%c%03d",
                  exponent < 0 ? '-' : '+', magnitude);
    return std::string(text);
}

}  // namespace

std::optional<std::vector<EditDescriptor>> parse_format(std::string_view text) {
    FormatReader in(text);
    if (!in.accept('(')) return std::nullopt;
    std::vector<EditDescriptor> list;
    while (!in.accept(')')) {
        // Commas are just skipped, so descriptors may follow each other without one.
        if (in.accept(',')) continue;
        const std::optional<EditDescriptor> e = read_descriptor(in);
        if (!e) return std::nullopt;
        list.push_back(*e);
    }
    // Only blanks may follow the closing parenthesis.
    if (in.peek() != '\0') return std::nullopt;
    return list;
}

std::string integer_field(std::int64_t value, std::int32_t width) {
    return right_justified(std::to_string(value), width);
}

std::string text_field(std::string_view text, std::int32_t width) {
    const auto columns = static_cast<std::size_t>(width);
    if (text.size() >= columns) return std::string(text.substr(0, columns));
    return std::string(columns - text.size(), ' ') + std::string(text);
}

std::string exponent_field(double value, std::int32_t width, std::int32_t digits,
                           std::int32_t scale) {
    if (!std::isfinite(value)) return right_justified(nonfinite_text(value, width), width);
    // A positive scale k puts k digits before the point and d-k+1 after it, d+1 in all. The sum is
    // taken in 64 bits so that the largest digits value cannot overflow.
    const std::int64_t significant = scale > 0 ? std::int64_t{digits} + 1 : digits;
    // The shortest form, .x...xD+ee or x.x...xD+ee, has significant+5 columns.
    if (scale < 0 || scale > significant || significant < 1 || significant + 5 > width) {
        // Past this check scale lies between 0 and the number of digits, which the substr calls
        // below depend on.
        return asterisks(width);
    }
    const Decimal decimal = rounded_decimal(std::fabs(value), static_cast<std::int32_t>(significant));
    // Moving the point right by scale lowers the exponent by as much: 123.456 with d = 3 and scale
    // 1 has digits 1235 and exponent 3, written 1.235D+02. Zero keeps the exponent 0 whatever the
    // scale.
    const std::optional<std::string> exponent =
        exponent_text(value == 0 ? 0 : decimal.exponent - scale);
    if (!exponent) return asterisks(width);
    const std::size_t before_point = static_cast<std::size_t>(scale);
    const std::string mantissa = scale == 0
        ? "0." + decimal.digits
        : decimal.digits.substr(0, before_point) + "." + decimal.digits.substr(before_point);
    std::string text = (value < 0 ? "-" : "") + mantissa + *exponent;
    // At most a minus sign precedes the optional zero, so the first '0' found is that one. In 9
    // columns with d = 3, -0.123D+03 becomes -.123D+03.
    if (text.size() > static_cast<std::size_t>(width) && scale == 0) text.erase(text.find('0'), 1);
    return right_justified(text, width);
}

std::string fixed_field(double value, std::int32_t width, std::int32_t digits) {
    if (!std::isfinite(value)) return right_justified(nonfinite_text(value, width), width);
    if (digits < 0 || std::int64_t{digits} + 1 > width) return asterisks(width);
    std::string body = printed("%.*f", digits, std::fabs(value));
    // printf writes no point when the precision is 0, but an F field has one: 3 is written as
    // "3.".
    if (digits == 0) body += '.';
    // Tested on the rounded digits, so -0.004 with two decimals is written 0.00, without a sign.
    const bool all_zero = body.find_first_not_of("0.") == std::string::npos;
    std::string text = (value < 0 && !all_zero ? "-" : "") + body;
    // With no decimals the zero has to stay, since dropping it would leave a bare point.
    const bool leading_zero = digits > 0 && body[0] == '0';
    if (text.size() > static_cast<std::size_t>(width) && leading_zero) {
        // The difference in length is the length of the sign, 0 or 1, and so the position of the
        // leading zero: -0.5 in F3.1 becomes -.5.
        text.erase(text.size() - body.size(), 1);
    }
    return right_justified(text, width);
}

FormattedWrite::FormattedWrite(std::string_view format, RecordSink sink) : sink_(std::move(sink)) {
    if (std::optional<std::vector<EditDescriptor>> list = parse_format(format)) {
        list_ = std::move(*list);
        ok_ = true;
    }
}

void FormattedWrite::put(std::int64_t value) { put_item(Item{ItemKind::integer, value, 0.0, {}}); }
void FormattedWrite::put(double value) { put_item(Item{ItemKind::real, 0, value, {}}); }
void FormattedWrite::put(std::string_view text) { put_item(Item{ItemKind::text, 0, 0.0, text}); }

void FormattedWrite::finish() {
    if (!ok_) return;
    // Descriptors after the last item still count: with (I5,/) one item gives its own record here
    // and then an empty one.
    reach_data_edit();
    end_record();
}

void FormattedWrite::put_item(const Item& item) {
    if (!ok_) return;
    if (!reach_data_edit()) {
        // An item is left at the closing parenthesis: new record, list again.
        end_record();
        // Only the position is reset; scale_ keeps its value, so a P factor stays in force on the
        // new record.
        index_ = 0;
        if (!reach_data_edit()) ok_ = false;  // the list has no data descriptor
    }
    // The sink may have refused a record above, or the list may have run out, leaving index_ at
    // its end; this check must come before list_[index_].
    if (!ok_) return;
    const EditDescriptor& e = list_[index_];
    record_ += field(e, item);
    if (++used_ == e.repeat) {
        ++index_;
        used_ = 0;
    }
}

// Carries out X, / and P until a data descriptor is current; false at the
// end of the list.
bool FormattedWrite::reach_data_edit() {
    // index_ moves on past each descriptor carried out, so calling this again while a data
    // descriptor is current changes nothing.
    for (; index_ < list_.size(); ++index_) {
        const EditDescriptor& e = list_[index_];
        if (is_data_edit(e.edit)) return true;
        for (std::int32_t k = 0; k < e.repeat; ++k) {
            if (e.edit == Edit::blanks) record_.append(static_cast<std::size_t>(e.width), ' ');
            if (e.edit == Edit::record_end) end_record();
            if (e.edit == Edit::scale) scale_ = e.width;
        }
    }
    return false;
}

void FormattedWrite::end_record() {
    // The sink gets a view of record_, which is cleared right after, so a sink that keeps the text
    // must copy it.
    if (ok_ && !sink_(record_)) ok_ = false;
    record_.clear();
}

std::string FormattedWrite::field(const EditDescriptor& e, const Item& item) const {
    // Asterisks of the same width keep the columns after a mismatched item in place.
    if (rule_of(e.edit).item != item.kind) return asterisks(e.width);
    switch (e.edit) {
    case Edit::integer: return integer_field(item.integer_value, e.width);
    case Edit::text: return text_field(item.text_value, e.width);
    case Edit::exponent: return exponent_field(item.real_value, e.width, e.digits, scale_);
    case Edit::fixed: return fixed_field(item.real_value, e.width, e.digits);
    default: return {};
    }
}

}  // namespace vatel::platform
