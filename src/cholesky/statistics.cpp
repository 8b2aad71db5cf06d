/*
 * Derives size and operation totals of a supernodal factor from its index arrays and prints them
 * as a fixed text report. The Fortran-callable entry at the end computes a plain statistics record
 * first and then passes it to the writer, so the arithmetic does no output and the writer never
 * sees the factor arrays. One pass over the supernodes finds the maxima, and a second over the
 * columns adds up the operations.
 */
#include "cholesky/statistics.h"

#include <algorithm>
#include <string_view>

#include "boundary/one_based.h"
#include "boundary/vatel.h"
#include "platform/fortran_format.h"
#include "platform/output_units.h"

namespace vatel::cholesky {
namespace {

constexpr std::string_view kCountFormat = "(A40,I10)";
// The 1P scale factor puts one digit before the decimal point, so 1234.5 prints as
// 1.2345000000D+03.
constexpr std::string_view kOperationFormat = "(A40,1P,D20.10)";

// One record: a 40-column label and its value.
template <class Value>
void write_line(std::int32_t unit, std::string_view format, std::string_view label, Value value) {
    platform::FormattedWrite out(format, [unit](std::string_view record) {
        return platform::write_record(unit, record);
    });
    out.put(label);
    out.put(value);
    out.finish();
}

}  // namespace

FactorStatistics factor_statistics(std::int32_t super_count, const std::int32_t* super_first,
                                   const std::int32_t* sub_start, const std::int32_t* fact_start,
                                   std::int32_t tmp_size) {
    if (super_count <= 0) return FactorStatistics{0, 0, 0, 0, 0, tmp_size, 0.0, 0.0};
    const OneBased<const std::int32_t> first(super_first), list(sub_start), start(fact_start);
    // The index is widened before 1 is added, so the largest int32 super_count cannot overflow it.
    const std::int64_t n = std::max<std::int64_t>(first[std::int64_t{super_count} + 1] - 1, 0);

    FactorStatistics stats{super_count, std::int64_t{start[n + 1]} - 1,
                           std::int64_t{list[std::int64_t{super_count} + 1]} - 1, 0, 0, tmp_size,
                           0.0, 0.0};
    for (std::int64_t s = 1; s <= super_count; ++s) {
        const std::int64_t width = std::int64_t{first[s + 1]} - first[s];
        const std::int64_t length = std::int64_t{list[s + 1]} - list[s];
        // The columns of a supernode shorten by one each: length 5 and width 3 hold 5 + 4 + 3 = 12
        // values, and (10 - 3 + 1) * 3 / 2 = 12. The product is even for either parity of width,
        // so the division is exact.
        const std::int64_t values = (2 * length - width + 1) * width / 2;
        if (width > stats.largest_columns) stats.largest_columns = width;
        if (values > stats.largest_nonzeros) stats.largest_nonzeros = values;
    }
    double solve = 0.0;
    for (std::int64_t j = 1; j <= n; ++j) {
        const std::int64_t count = std::int64_t{start[j + 1]} - start[j];
        // A column holding only its diagonal adds 0; one with 3 values adds 8.
        stats.factor_operations += static_cast<double>(count * count - 1);
        solve += static_cast<double>(2 * count - 1);
    }
    // Each pass does one division and count - 1 multiply-subtract pairs per column, at most 2 *
    // count - 1 operations. Doubling covers the forward and backward passes, so 3 values give 10.
    stats.solve_operations = 2.0 * solve;
    return stats;
}

void write_statistics(const FactorStatistics& stats, std::int32_t unit) {
    platform::write_record(unit, "  ");
    const struct {
        std::string_view label;
        std::int64_t value;
    } counts[] = {
        {"   NUMBER OF SUPERNODES               = ", stats.super_count},
        {"   NUMBER OF NONZEROS IN L            = ", stats.nonzeros},
        {"   NUMBER OF SUBSCRIPTS IN L          = ", stats.subscripts},
        {"   LARGEST SUPERNODE BY COLUMNS       = ", stats.largest_columns},
        {"   LARGEST SUPERNODE BY NONZEROS      = ", stats.largest_nonzeros},
        {"   SIZE OF TEMPORARY WORK STORAGE     = ", stats.tmp_size},
    };
    for (const auto& line : counts) write_line(unit, kCountFormat, line.label, line.value);
    write_line(unit, kOperationFormat, "   FACTORIZATION OPERATION COUNT      = ",
               stats.factor_operations);
    write_line(unit, kOperationFormat, "   TRIANGULAR SOLN OPERATION COUNT    = ",
               stats.solve_operations);
    platform::flush_unit(unit);
}

}  // namespace vatel::cholesky

// The unnamed sub_index only keeps its place in the argument list, and tmp_size is reported as
// given.
extern "C" VATEL_EXPORT void lstats_(const int32_t* super_count, const int32_t* super_first,
                                     const int32_t* sub_start, const int32_t* /*sub_index*/,
                                     const int32_t* fact_start, const int32_t* tmp_size,
                                     const int32_t* out_unit) {
    const vatel::cholesky::FactorStatistics stats = vatel::cholesky::factor_statistics(
        *super_count, super_first, sub_start, fact_start, *tmp_size);
    vatel::cholesky::write_statistics(stats, *out_unit);
}
