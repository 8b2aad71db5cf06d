// Harwell-Boeing writer.
//
// The matrix is held by columns (CSC): a_ptr (n_cols+1 column pointers),
// a_col (the row index of each entry) and a_val, nnz = a_ptr(n_cols+1) - 1
// entries, written in their stored order.  The file, line by line, columns
// counted from 1 (header formats (A72,A8,/,5I14,/,A3,11X,4I14,/,2A16,2A20)
// and (A3,11X,I14,I14)):
//   1  title (1-72), key (73-80)
//   2  line counts, I14 each: all data lines, pointer lines, index lines,
//      value lines (0 without values), right-hand-side lines (0 without)
//   3  matrix type (1-3), blanks, n_rows, n_cols, nnz, 0 (I14 each)
//   4  format texts, blank-padded: pointers (A16), indices (A16), values
//      (A20) and the same again for the right-hand sides (A20); the value
//      fields are blank when no values are written
//   5  only with right-hand sides: F and the two guess flags (1-3), blanks,
//      the number of right-hand sides and 0 (I14 each)
// then the blocks, each from a new line and with its own format: column
// pointers, row indices, values, right-hand sides, initial guesses, exact
// solutions.  A line holds as many items as fit in 80 columns, at least one;
// a block without items has no lines.
//
// Formats.  An item width is L(x), the digit measure below: pointers use
// L(nnz+1) columns, row indices L(n_rows).  Values use the caller's code v:
// below 100 the exponent form D(v+6).v, from 100 on the fixed form
// F(a+b+2).b with a = v/100 and b = v - 100a.  In the texts the count per
// line is written in 2 columns (right-justified) for integers and the fixed
// form and in as many as it needs for the exponent form; every other number
// in as many columns as it needs: (26I3), ( 8I10), (16I5), (4D19.13),
// (10D8.2), ( 4F17.3).
#ifndef VATEL_SPARSE_KIT_HB_WRITER_H
#define VATEL_SPARSE_KIT_HB_WRITER_H

#include <cstdint>
#include <string>
#include <string_view>

namespace vatel::kit {

// L(x) = floor(s) + 1 with s = log10(x + 0.1f) computed in double and
// rounded to single precision (0.1f the float nearest 0.1): the number of
// decimal digits of x, one more just below large powers of ten
// (L(9999995) = 8).  x <= 0 measures 1.
std::int32_t digit_measure(std::int64_t x);

struct BlockFormat {
    std::int32_t per_line;  // items on a full line
    std::string text;       // the format text, e.g. (4D19.13)
};

BlockFormat pointer_format(std::int64_t nnz);
BlockFormat index_format(std::int32_t n_rows, std::int64_t nnz);
BlockFormat value_format(std::int32_t code);

// The code as the caller sees it afterwards: b for a fixed-form code
// (100 or more), the code itself otherwise.
std::int32_t value_code_after(std::int32_t code);

// Lines a block of `items` items takes: 0 without items.
std::int64_t block_lines(std::int64_t items, std::int32_t per_line);

// Everything written, the arguments of prtmt_ with the text fields at their
// fixed widths (guess_flags 2, title 72, key 8, matrix_type 3).
struct HarwellBoeingMatrix {
    std::int32_t n_rows;
    std::int32_t n_cols;
    const double* a_val;
    const std::int32_t* a_col;
    const std::int32_t* a_ptr;
    const double* rhs_values;
    std::string_view guess_flags;
    std::string_view title;
    std::string_view key;
    std::string_view matrix_type;
    std::int32_t value_code;
    std::int32_t write_job;  // <= 1 structure, 2 values, >= 3 also write_job-2 right-hand sides
};

// Connects `unit` to the file at `path`, writes the file and closes the
// unit.  A file that cannot be opened is not written at all; a write that
// fails ends the file there (the unit is closed all the same).  Neither is
// reported.
void write_harwell_boeing(const HarwellBoeingMatrix& m, std::int32_t unit, const std::string& path);

// The path in a fixed-width name field: up to `width` characters, ending
// before the first NUL, trailing blanks removed.
std::string path_from_field(const char* field, std::size_t width);

}  // namespace vatel::kit

#endif
