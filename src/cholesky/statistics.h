// Statistics report of a supernodal Cholesky factor.
//
// Reads only the integer part of the factor storage (see symbolic.h):
// n = super_first(super_count+1) - 1 columns; supernode s has width
// w_s = super_first(s+1) - super_first(s) and a row list of
// l_s = sub_start(s+1) - sub_start(s) entries; column j holds
// c_j = fact_start(j+1) - fact_start(j) values.
//
// The report is nine records: a record of two blanks, then six counts with
// format (A40,I10) and two operation counts with format (A40,1P,D20.10),
// each after a 40-column label ("   NUMBER OF SUPERNODES               = "
// and so on).  A count that needs more than 10 columns is written as 10
// asterisks.
#ifndef VATEL_CHOLESKY_STATISTICS_H
#define VATEL_CHOLESKY_STATISTICS_H

#include <cstdint>

namespace vatel::cholesky {

struct FactorStatistics {
    std::int32_t super_count;
    std::int64_t nonzeros;          // fact_start(n+1) - 1
    std::int64_t subscripts;        // sub_start(super_count+1) - 1
    std::int64_t largest_columns;   // largest w_s, 0 without supernodes
    std::int64_t largest_nonzeros;  // largest (2 l_s - w_s + 1) w_s / 2, the values of s
    std::int32_t tmp_size;
    double factor_operations;       // sum over j of (c_j^2 - 1)
    double solve_operations;        // 2 * sum over j of (2 c_j - 1)
};

// The quantities of the report.  Every term is formed exactly in 64-bit
// integers; the operation counts add the terms up in double precision.
// super_count <= 0 is the empty factor: every count is 0 and no array is
// read (the driver leaves super_first(1) = 1 for order 0, but a caller's
// super_first may hold anything then).  An order n below 0 is read as 0.
FactorStatistics factor_statistics(std::int32_t super_count, const std::int32_t* super_first,
                                   const std::int32_t* sub_start, const std::int32_t* fact_start,
                                   std::int32_t tmp_size);

// Writes the nine records of the report to the output unit and flushes it.
void write_statistics(const FactorStatistics& stats, std::int32_t unit);

}  // namespace vatel::cholesky

#endif
