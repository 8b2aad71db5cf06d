// The sparse Cholesky driver: from a symmetric pattern and its values to the
// supernodal factor in one call, and the scatter of the values into the
// factor storage.
//
// Phases, in the order they run, with the element of `timing` (1-based) that
// accumulates each one's processor time:
//   1. multiple-minimum-degree ordering of a copy of the pattern      timing(1)
//   2. elimination tree, column counts, supernode partition           timing(2)
//      (phases 1 and 2 only when call_number <= 1; later calls for the
//      same pattern reuse perm, inv_perm, col_count, super_count,
//      col_super and super_first as the caller kept them)
//   3. symbolic factorization: sub_start, sub_index, fact_start       timing(3)
//      (not on a later call whose caller keeps the structure, see
//      FactorCall::structure_kept)
//   4. scatter of the matrix values into fact_values                  timing(4)
//   5. update-buffer size and cache blocks: tmp_size, split_sizes     timing(5)
//   6. numeric factorization with the kernel pair of unroll_level     timing(6)
// A phase's time is added to its own element only when it succeeds.  The
// time of the phase that is running when an error is found goes to
// timing(6), so timing(6) grows on every exit.  The clock is read once
// before the first phase and once after each phase, that reading starting
// the next one; on a later call the check of the kept partition against
// the capacities is timed with the phase that follows it.  The driver only adds to
// timing(1..6); it never clears them and never touches timing(7).
//
// Inputs besides the factor storage (see boundary/vatel.h):
//  - adj_pattern: adj_start (neq+1 row starts from 1) immediately followed
//    by adj_index (adj_len column numbers): for every row the columns of
//    its off-diagonal nonzeros, both triangles, no diagonal; the index
//    array that extract_ produces.  It is never written: the ordering
//    destroys a copy of it, kept in sub_start / sub_index until the
//    symbolic phase overwrites them with the factor's structure.
//  - the values: the matrix in full symmetric CSR (mat_ptr, mat_index,
//    mat_values).  Only the entries that fall on or below the diagonal of
//    the permuted matrix are used.  Their pattern must lie within
//    adj_pattern plus the diagonal.
//  - int_work: at least 7*neq+3 entries, lent to each phase with exactly
//    that phase's own requirement: 4*neq (ordering), 7*neq+3 (partition),
//    7*neq+3 on a first call or 4*neq later (symbolic), neq (scatter),
//    2*neq+2*super_count (numeric).
//
// Status codes written to info_flag (never negative):
//    0  success: fact_values holds L
//    3  the ordering found its integer work space too small
//    4  the partition found its integer work space too small
//    5  fact_nnz > fact_capacity, or a factor that int32 indices cannot
//       address (fact_nnz + 1 past the int32 range; sfinit_ reports -2,
//       symfct_ -3)
//    6  sub_count > sub_capacity, or sub_count + 1 past the int32 range
//    7  the symbolic factorization found its integer work space too small
//    8  the symbolic structure disagrees with col_count (a kept ordering
//       that does not belong to the pattern)
//    9  tmp_size > tmp_capacity
//   10  the numeric factorization replaced one or more tiny pivots (the
//       factor is complete, for the matrix with those pivots replaced); a
//       NaN or infinite pivot, which any NaN or infinity in the matrix
//       produces, counts as tiny
//   11  the numeric factorization found tmp_vec too small for an update
//   12  the numeric factorization found its integer work space too small
//   16  unroll_level is not 1, 2, 4 or 8: no numeric factorization ran and
//       fact_values holds only the scattered matrix values
// Codes 5 and 6 are checked before sub_index or fact_values is written past
// its capacity (on later calls too, from the kept col_count and partition);
// code 9 before tmp_vec is touched.  Every count is summed in 64 bits, and
// the work size lent to a phase is saturated at the int32 maximum, so a
// requirement past the int32 range comes back as that phase's work-space
// code.  After any error the driver returns at once; the outputs are partly
// written and are not to be used.
//
// neq <= 0 is the empty matrix: the driver writes super_count = 0 and, for
// neq = 0, super_first(1) = sub_start(1) = fact_start(1) = 1, and returns 0
// on every call without running a phase.
#ifndef VATEL_CHOLESKY_DRIVER_H
#define VATEL_CHOLESKY_DRIVER_H

#include <cstdint>

namespace vatel::cholesky {

class ParallelFactorization;

namespace driver_code {
constexpr std::int32_t kOrderingWorkShort = 3;
constexpr std::int32_t kPartitionWorkShort = 4;
constexpr std::int32_t kFactorCapacityShort = 5;
constexpr std::int32_t kSubscriptCapacityShort = 6;
constexpr std::int32_t kSymbolicWorkShort = 7;
constexpr std::int32_t kSymbolicMismatch = 8;
constexpr std::int32_t kBufferCapacityShort = 9;
constexpr std::int32_t kTinyPivots = 10;
constexpr std::int32_t kBufferTooSmall = 11;
constexpr std::int32_t kNumericWorkShort = 12;
constexpr std::int32_t kUnsupportedUnrollLevel = 16;
}  // namespace driver_code

// The matrix values in full symmetric CSR.
struct SymmetricValues {
    const std::int32_t* ptr;
    const std::int32_t* index;
    const double* values;
};

// Everything one driver call reads and writes, in the caller's arrays.
struct FactorCall {
    std::int32_t neq;
    std::int32_t* sub_start;
    std::int32_t* sub_index;
    std::int32_t* inv_perm;
    std::int32_t* perm;
    std::int32_t* int_work;
    std::int32_t adj_len;
    const std::int32_t* adj_pattern;
    std::int32_t* col_count;
    std::int32_t* super_count;
    std::int32_t* col_super;
    std::int32_t* super_first;
    std::int32_t fact_capacity;
    std::int32_t sub_capacity;
    std::int32_t* fact_start;
    double* fact_values;
    SymmetricValues matrix;
    std::int32_t cache_kb;
    std::int32_t tmp_capacity;
    std::int32_t unroll_level;
    double* tmp_vec;
    std::int32_t* split_sizes;
    std::int32_t call_number;
    double* timing;
    // When set, the numeric phase runs on its threads (numeric_parallel.h):
    // the same factor and status.  It must belong to this structure.
    ParallelFactorization* parallel = nullptr;
    // Set by a caller that keeps the factor's structure for one pattern:
    // sub_start, sub_index and fact_start as the symbolic factorization
    // wrote them for the kept ordering and partition, untouched since.  A
    // later call then skips the copy of the pattern and the symbolic phase,
    // whose outputs would be the same, and starts with the scatter.
    bool structure_kept = false;
};

// Runs the phases of one driver call and returns its status code.
std::int32_t factor_matrix(const FactorCall& call);

// Overwrites every value of every factor column with the entries of the
// permuted matrix on or below the diagonal, zero at fill positions.
// row_offset (neq entries, indexed by row) is scratch: while supernode s is
// filled it holds each row's distance from the end of s's row list.
void scatter_values(const SymmetricValues& matrix, const std::int32_t* perm,
                    const std::int32_t* inv_perm, std::int32_t super_count,
                    const std::int32_t* super_first, const std::int32_t* sub_start,
                    const std::int32_t* sub_index, const std::int32_t* fact_start,
                    double* fact_values, std::int32_t* row_offset);

}  // namespace vatel::cholesky

#endif
