/*
 * Writes a column-stored sparse matrix as a Harwell-Boeing text file. `plan` works out the formats
 * and line counts before the unit is connected, because the header, which comes first in the file,
 * announces the length of each block after it. `write_contents` then emits header, pointers,
 * indices, values and right-hand sides in that order and stops at the first failed write. The
 * header counts and the data lines agree only because both take their formats and item counts from
 * the same Layout.
 */
#include "sparse_kit/hb_writer.h"

#include <algorithm>
#include <cmath>

#include "boundary/one_based.h"
#include "boundary/vatel.h"
#include "platform/fortran_format.h"
#include "platform/output_units.h"

namespace vatel::kit {
namespace {

using platform::FormattedWrite;

constexpr std::int32_t kLineColumns = 80;
// The descriptors are consumed in order by the `put` calls of `write_header`, so a change here
// needs the same change there.
constexpr std::string_view kHeaderFormat = "(A72,A8,/,5I14,/,A3,11X,4I14,/,2A16,2A20)";
constexpr std::string_view kRhsHeaderFormat = "(A3,11X,I14,I14)";

// Items of `width` columns that fit on a line; at least one.
std::int32_t items_per_line(std::int64_t width) {
    // The inner maximum prevents division by zero. The outer one keeps an item wider than 80
    // columns on a line of its own, where 80 / width would give 0.
    return static_cast<std::int32_t>(
        std::max<std::int64_t>(1, kLineColumns / std::max<std::int64_t>(width, 1)));
}

// A number in as many columns as it needs.
std::string plain(std::int64_t n) { return std::to_string(n); }

// A count per line, right-justified in 2 columns.
std::string count2(std::int32_t n) { return platform::integer_field(n, 2); }

// Only lengthens: text already longer than `width` is returned uncut.
std::string padded(std::string text, std::size_t width) {
    text.resize(std::max(text.size(), width), ' ');
    return text;
}

platform::RecordSink unit_records(std::int32_t unit) {
    return [unit](std::string_view record) { return platform::write_record(unit, record); };
}

// What the header announces.
struct Layout {
    std::int64_t nnz = 0;
    // `values` is filled in only when `with_values` is set, and its `per_line` has no initial
    // value otherwise.
    BlockFormat pointers, indices, values;
    bool with_values = false;
    std::int64_t rhs_items = 0;     // per block
    std::int32_t rhs_blocks = 0;    // 0 to 3
    bool guesses = false, exact = false;
    std::int64_t pointer_lines = 0, index_lines = 0, value_lines = 0, rhs_lines = 0;
};

Layout plan(const HarwellBoeingMatrix& m) {
    const OneBased<const std::int32_t> a_ptr(m.a_ptr);
    Layout p;
    // The last pointer is one past the final entry, so pointers 1, 3, 6 give 5 entries. Widening
    // first keeps n_cols + 1 from overflowing.
    p.nnz = std::int64_t{a_ptr[std::int64_t{m.n_cols} + 1]} - 1;
    p.pointers = pointer_format(p.nnz);
    p.indices = index_format(m.n_rows, p.nnz);
    p.pointer_lines = block_lines(std::int64_t{m.n_cols} + 1, p.pointers.per_line);
    p.index_lines = block_lines(p.nnz, p.indices.per_line);
    p.with_values = m.write_job >= 2;
    if (p.with_values) {
        p.values = value_format(m.value_code);
        p.value_lines = block_lines(p.nnz, p.values.per_line);
    }
    // A job of 3 or more also satisfies the test for 2, so `values` is already set when the
    // right-hand sides borrow its format.
    if (m.write_job >= 3) {
        p.guesses = m.guess_flags[0] == 'G' || m.guess_flags[0] == 'g';
        p.exact = m.guess_flags[1] == 'X' || m.guess_flags[1] == 'x';
        p.rhs_items = (std::int64_t{m.write_job} - 2) * m.n_rows;
        p.rhs_blocks = 1 + (p.guesses ? 1 : 0) + (p.exact ? 1 : 0);
        // Lines are rounded up per block, since each block starts a new line: three blocks of 10
        // items at 4 per line take 9 lines, not the 8 of one run of 30.
        p.rhs_lines = p.rhs_blocks * block_lines(p.rhs_items, p.values.per_line);
    }
    return p;
}

bool write_header(const HarwellBoeingMatrix& m, const Layout& p, std::int32_t unit) {
    const std::string value_text = padded(p.with_values ? p.values.text : "", 20);
    FormattedWrite out(kHeaderFormat, unit_records(unit));
    out.put(m.title);
    out.put(m.key);
    for (const std::int64_t lines : {p.pointer_lines + p.index_lines + p.value_lines + p.rhs_lines,
                                     p.pointer_lines, p.index_lines, p.value_lines, p.rhs_lines}) {
        out.put(lines);
    }
    out.put(m.matrix_type);
    for (const std::int64_t n : {std::int64_t{m.n_rows}, std::int64_t{m.n_cols}, p.nnz, std::int64_t{0}}) {
        out.put(n);
    }
    out.put(padded(p.pointers.text, 16));
    out.put(padded(p.indices.text, 16));
    out.put(value_text);
    out.put(value_text);
    out.finish();
    if (m.write_job < 3) return out.ok();

    // The flags are copied as given, so a lower-case g or x stays lower case although `plan`
    // accepts it.
    const std::string rhs_type = "F" + std::string(m.guess_flags.substr(0, 2));
    FormattedWrite rhs(kRhsHeaderFormat, unit_records(unit));
    rhs.put(rhs_type);
    rhs.put(std::int64_t{m.write_job} - 2);
    rhs.put(std::int64_t{0});
    rhs.finish();
    return out.ok() && rhs.ok();
}

// Items 1 .. count of `items` with the block's format, from a new line.
template <class Value>
bool write_block(const BlockFormat& format, OneBased<const Value> items, std::int64_t count,
                 std::int32_t unit) {
    // An empty block must produce no record, to match the 0 lines that `block_lines` counted for
    // it.
    if (count <= 0) return true;
    FormattedWrite out(format.text, unit_records(unit));
    for (std::int64_t k = 1; k <= count && out.ok(); ++k) out.put(items[k]);
    out.finish();
    return out.ok();
}

// The right-hand sides, then the guesses and the exact solutions that are
// flagged, each a block of rhs_items values following the previous one.
bool write_right_hand_sides(const HarwellBoeingMatrix& m, const Layout& p, std::int32_t unit) {
    const OneBased<const double> rhs(m.rhs_values);
    std::int64_t first = 1;
    // An absent block takes no room in `rhs_values`. With 100 items per block and no guesses, the
    // exact solutions start at item 101.
    for (const bool present : {true, p.guesses, p.exact}) {
        if (!present) continue;
        if (!write_block(p.values, OneBased<const double>(rhs.at(first)), p.rhs_items, unit)) {
            return false;
        }
        first += p.rhs_items;
    }
    return true;
}

void write_contents(const HarwellBoeingMatrix& m, const Layout& p, std::int32_t unit) {
    if (!write_header(m, p, unit)) return;
    const OneBased<const std::int32_t> a_ptr(m.a_ptr), a_col(m.a_col);
    if (!write_block(p.pointers, a_ptr, std::int64_t{m.n_cols} + 1, unit)) return;
    if (!write_block(p.indices, a_col, p.nnz, unit)) return;
    if (m.write_job <= 1) return;
    if (!write_block(p.values, OneBased<const double>(m.a_val), p.nnz, unit)) return;
    if (m.write_job <= 2) return;
    write_right_hand_sides(m, p, unit);
}

}  // namespace

std::int32_t digit_measure(std::int64_t x) {
    if (x <= 0) return 1;
    // The added 0.1 keeps exact powers of ten on the upper side: 1000 gives s just above 3 and so
    // 4 digits. Rounding to float can lift s onto an integer but not drop it below one, so a width
    // may come out too large, not too small.
    const double s = std::log10(static_cast<double>(x) + static_cast<double>(0.1f));
    return static_cast<std::int32_t>(std::floor(static_cast<float>(s))) + 1;
}

BlockFormat pointer_format(std::int64_t nnz) {
    // Sized for nnz + 1, the largest pointer: 999 entries need 4 columns for the value 1000,
    // giving (20I4).
    const std::int32_t width = digit_measure(nnz + 1);
    const std::int32_t per = items_per_line(width);
    return {per, "(" + count2(per) + "I" + plain(width) + ")"};
}

BlockFormat index_format(std::int32_t n_rows, std::int64_t nnz) {
    const std::int32_t width = digit_measure(n_rows);
    // The count is also capped by the number of entries: 100 rows and 10 entries give (10I3)
    // although 26 would fit. The lower bound keeps it at 1 for an empty matrix.
    const auto per = static_cast<std::int32_t>(
        std::max<std::int64_t>(1, std::min<std::int64_t>(items_per_line(width), nnz)));
    return {per, "(" + count2(per) + "I" + plain(width) + ")"};
}

BlockFormat value_format(std::int32_t code) {
    if (code <= 99) {
        // The 6 extra columns hold the sign, the point and a four-character exponent; code 13
        // gives (4D19.13).
        const std::int32_t width = code + 6;
        const std::int32_t per = items_per_line(width);
        return {per, "(" + plain(per) + "D" + plain(width) + "." + plain(code) + ")"};
    }
    // Code 1203 splits into 12 and 3, so the width is 12 + 3 + 2 = 17 and the text ( 4F17.3).
    const std::int32_t before = code / 100;
    const std::int32_t decimals = code - 100 * before;
    const std::int64_t width = std::int64_t{before} + decimals + 2;
    const std::int32_t per = items_per_line(width);
    return {per, "(" + count2(per) + "F" + plain(width) + "." + plain(decimals) + ")"};
}

std::int32_t value_code_after(std::int32_t code) { return code >= 100 ? code % 100 : code; }

// Division rounded up, with `per_line` at least 1: 10 items at 4 per line give 9 / 4 + 1 = 3.
std::int64_t block_lines(std::int64_t items, std::int32_t per_line) {
    return items <= 0 ? 0 : (items - 1) / per_line + 1;
}

void write_harwell_boeing(const HarwellBoeingMatrix& m, std::int32_t unit, const std::string& path) {
    const Layout p = plan(m);
    if (!platform::connect_unit(unit, path)) return;
    write_contents(m, p, unit);
    platform::close_unit(unit);
}

std::string path_from_field(const char* field, std::size_t width) {
    const std::string_view text(field, width);
    std::string_view name = text.substr(0, text.find('\0'));
    const std::size_t last = name.find_last_not_of(' ');
    // A field of blanks only, or one starting with NUL, yields an empty path.
    return std::string(name.substr(0, last == std::string_view::npos ? 0 : last + 1));
}

}  // namespace vatel::kit

extern "C" VATEL_EXPORT void prtmt_(const int32_t* n_rows, const int32_t* n_cols, const double* a_val,
                                    const int32_t* a_col, const int32_t* a_ptr,
                                    const double* rhs_values, const char* guess_flags,
                                    const char* title, const char* key, const char* matrix_type,
                                    int32_t* value_format, const int32_t* write_job,
                                    const int32_t* out_unit, const char* file_name) {
    // The text views point into the caller's storage with fixed lengths, so all 2, 72, 8 and 3
    // characters must be readable; no terminator is looked for.
    const vatel::kit::HarwellBoeingMatrix m{
        *n_rows, *n_cols, a_val, a_col, a_ptr, rhs_values,
        std::string_view(guess_flags, 2), std::string_view(title, 72),
        std::string_view(key, 8), std::string_view(matrix_type, 3), *value_format, *write_job};
    vatel::kit::write_harwell_boeing(m, *out_unit, vatel::kit::path_from_field(file_name, 72));
    // Runs even if the file could not be opened. Code 1203 comes back as 3, which a further call
    // would take as the exponent form, so a caller wanting fixed form must set it again.
    if (*write_job >= 2) *value_format = vatel::kit::value_code_after(*value_format);
}
