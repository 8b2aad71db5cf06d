// The sparse Cholesky driver (chlfct_) and the scatter of the matrix values
// into the factor storage (inpnv_).  Layout and status codes: driver.h.
#include "cholesky/driver.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "boundary/index_range.h"
#include "boundary/one_based.h"
#include "boundary/vatel.h"
#include "cholesky/numeric.h"
#include "cholesky/numeric_parallel.h"
#include "cholesky/ordering.h"
#include "cholesky/symbolic.h"

namespace vatel::cholesky {

namespace {

// Elements of `timing` charged by the phases.
constexpr std::int32_t kOrderingTime = 1;
constexpr std::int32_t kPartitionTime = 2;
constexpr std::int32_t kSymbolicTime = 3;
constexpr std::int32_t kScatterTime = 4;
constexpr std::int32_t kSetUpTime = 5;
constexpr std::int32_t kNumericTime = 6;

// Phase timings: the difference of two single-precision gtimer_ readings,
// one when the phase starts and one when it is charged, added to a double
// element of `timing`.  The phases follow one another with nothing between
// them, so the reading that ends one phase is the one that starts the next:
// a call takes one reading more than it has phases (each reading is a
// system call, about as long as the numeric phase of a small factor).
class PhaseClock {
public:
    explicit PhaseClock(double* timing) : timing_(timing) {}

    // The reading before the first phase.
    void start() { phase_start_ = gtimer_(); }

    // Adds the time since the last reading to `element`; the new reading
    // starts the next phase.
    void charge(std::int32_t element) {
        const float now = gtimer_();
        const float elapsed = now - phase_start_;
        timing_[element] += elapsed;
        phase_start_ = now;
    }

private:
    OneBased<double> timing_;
    float phase_start_ = 0.0f;
};

// The driver code of a phase status: -1, -2, ... become codes[0],
// codes[1], ...; anything else is success (0).
template <std::size_t N>
std::int32_t translate_status(std::int32_t status, const std::array<std::int32_t, N>& codes) {
    if (status < 0 && -static_cast<std::int64_t>(status) <= static_cast<std::int64_t>(N)) {
        return codes[static_cast<std::size_t>(-status) - 1];
    }
    return 0;
}

// Phase statuses -1, -2, ... in driver codes.
constexpr std::array<std::int32_t, 1> kOrderingCodes{driver_code::kOrderingWorkShort};
constexpr std::array<std::int32_t, 2> kPartitionCodes{driver_code::kPartitionWorkShort,
                                                      driver_code::kFactorCapacityShort};
constexpr std::array<std::int32_t, 3> kSymbolicCodes{driver_code::kSymbolicWorkShort,
                                                     driver_code::kSymbolicMismatch,
                                                     driver_code::kFactorCapacityShort};
constexpr std::array<std::int32_t, 3> kNumericCodes{driver_code::kTinyPivots,
                                                    driver_code::kBufferTooSmall,
                                                    driver_code::kNumericWorkShort};

// A work size handed to a phase: formed in 64 bits and saturated, so that a
// requirement past the int32 range reaches the phase as a size too small
// for it and comes back as that phase's work-space code.
std::int32_t work_size(std::int64_t entries) { return saturated_count(entries); }

// The kernel pair handed to the numeric factorization.
struct KernelPair {
    vatel_matrix_kernel matrix = nullptr;
    vatel_vector_kernel vector = nullptr;
};

// The pair of unroll_level, or an empty pair for an unsupported level.
KernelPair kernels_for(std::int32_t unroll_level) {
    switch (unroll_level) {
        case 1: return {mmpy1_, smxpy1_};
        case 2: return {mmpy2_, smxpy2_};
        case 4: return {mmpy4_, smxpy4_};
        case 8: return {mmpy8_, smxpy8_};
        default: return {};
    }
}

// adj_index: the entries of adj_pattern after the neq+1 row starts.
const std::int32_t* adjacency_index(const FactorCall& c) {
    return OneBased<const std::int32_t>(c.adj_pattern).at(std::max(c.neq + 1, 0) + 1);
}

// Copies adj_start into sub_start and adj_index into sub_index: the copy
// the ordering may destroy.
void copy_pattern(const FactorCall& c) {
    if (c.neq < 0) return;
    std::copy_n(c.adj_pattern, c.neq + 1, c.sub_start);
    if (c.adj_len > 0) std::copy_n(adjacency_index(c), c.adj_len, c.sub_index);
}

// One driver call: the phases in order, each returning 0 or the code that
// ends the call.
class Driver {
public:
    explicit Driver(const FactorCall& call)
        : c_(call),
          clock_(call.timing),
          adj_start_(call.adj_pattern),
          adj_index_(adjacency_index(call)) {}

    // Every exit charges the time since the last reading to timing(6): the
    // numeric phase on success, the failing phase on an error (the empty
    // matrix, which runs no phase, charges the little time the call took).
    std::int32_t run() {
        clock_.start();
        const std::int32_t code = run_phases();
        clock_.charge(kNumericTime);
        return code;
    }

private:
    std::int32_t run_phases() {
        if (c_.neq <= 0) return write_empty_factor();
        const bool first_call = c_.call_number <= 1;
        if (first_call) {
            if (const std::int32_t code = order()) return code;
            if (const std::int32_t code = partition()) return code;
        } else if (const std::int32_t code = check_kept_partition()) {
            return code;
        }
        if (first_call || !c_.structure_kept) {
            if (const std::int32_t code = factor_symbolically(first_call)) return code;
        }
        scatter();
        if (const std::int32_t code = set_up_work_storage()) return code;
        return factor_numerically();
    }

    // The factor of order 0: no supernodes, and the single start of each
    // array of neq+1 entries (none for a negative order).
    std::int32_t write_empty_factor() {
        *c_.super_count = 0;
        if (c_.neq == 0) {
            c_.super_first[0] = 1;
            c_.sub_start[0] = 1;
            c_.fact_start[0] = 1;
        }
        return 0;
    }

    std::int32_t order() {
        const std::int32_t size = work_size(4 * std::int64_t{c_.neq});
        // fact_values is rewritten later in every call: until then its
        // room serves the ordering's boundary sets.  Only as much is lent as
        // the factor surely covers (its diagonal and the lower triangle of
        // the pattern), so that the entries past the factor keep what the
        // caller left there.
        OrderingScratch scratch;
        scratch.storage = c_.fact_values;
        scratch.doubles = std::min(std::max<std::int64_t>(c_.fact_capacity, 0),
                                   std::int64_t{c_.neq} + std::max(c_.adj_len, 0) / 2);
        const std::int32_t status =
            order_minimum_degree(c_.neq, c_.sub_start, c_.sub_index, c_.inv_perm, c_.perm, size,
                                 c_.int_work, sub_count_, scratch);
        if (const std::int32_t code = translate_status(status, kOrderingCodes)) return code;
        clock_.charge(kOrderingTime);
        return 0;
    }

    std::int32_t partition() {
        const std::int32_t size = work_size(7 * std::int64_t{c_.neq} + 3);
        std::int32_t fact_nnz = 0;
        std::int32_t status = 0;
        sfinit_(&c_.neq, &c_.adj_len, adj_start_, adj_index_, c_.perm, c_.inv_perm,
                c_.col_count, &fact_nnz, &sub_count_, c_.super_count, c_.col_super,
                c_.super_first, &size, c_.int_work, &status);
        if (const std::int32_t code = translate_status(status, kPartitionCodes)) return code;
        if (const std::int32_t code = check_capacities(fact_nnz, sub_count_)) return code;
        clock_.charge(kPartitionTime);
        return 0;
    }

    // A later call writes as many values and subscripts as the kept
    // col_count and partition describe; they are checked against this
    // call's capacities before anything is written.  The check is timed
    // with the symbolic phase whose output it makes room for (with the
    // scatter when the structure is kept), or with timing(6) when it fails.
    std::int32_t check_kept_partition() {
        const FactorTotals totals =
            factor_totals(c_.neq, c_.col_count, *c_.super_count, c_.super_first);
        if (const std::int32_t code = check_capacities(totals.fact_nnz, totals.sub_count)) {
            return code;
        }
        sub_count_ = static_cast<std::int32_t>(totals.sub_count);
        return 0;
    }

    // A count that int32 starts cannot address fits no capacity either.
    std::int32_t check_capacities(std::int64_t fact_nnz, std::int64_t sub_count) const {
        if (!addressable_count(fact_nnz) || fact_nnz > c_.fact_capacity) {
            return driver_code::kFactorCapacityShort;
        }
        if (!addressable_count(sub_count) || sub_count > c_.sub_capacity) {
            return driver_code::kSubscriptCapacityShort;
        }
        return 0;
    }

    std::int32_t factor_symbolically(bool first_call) {
        const std::int64_t neq = c_.neq;
        const std::int32_t size = work_size(first_call ? 7 * neq + 3 : 4 * neq);
        std::int32_t status = 0;
        symfct_(&c_.neq, &c_.adj_len, adj_start_, adj_index_, c_.perm, c_.inv_perm, c_.col_count,
                c_.super_count, c_.super_first, c_.col_super, &sub_count_, c_.sub_start,
                c_.sub_index, c_.fact_start, &size, c_.int_work, &status);
        if (const std::int32_t code = translate_status(status, kSymbolicCodes)) return code;
        clock_.charge(kSymbolicTime);
        return 0;
    }

    void scatter() {
        scatter_values(c_.matrix, c_.perm, c_.inv_perm, *c_.super_count, c_.super_first,
                       c_.sub_start, c_.sub_index, c_.fact_start, c_.fact_values, c_.int_work);
        clock_.charge(kScatterTime);
    }

    // What bfinit_ does, with the buffer size compared in 64 bits before it
    // is narrowed for the numeric phase.
    std::int32_t set_up_work_storage() {
        const std::int64_t tmp_size = update_buffer_size(*c_.super_count, c_.super_first,
                                                         c_.col_super, c_.sub_start, c_.sub_index);
        split_supernodes(c_.neq, *c_.super_count, c_.super_first, c_.sub_start, c_.cache_kb,
                         c_.split_sizes);
        if (tmp_size > c_.tmp_capacity) return driver_code::kBufferCapacityShort;
        tmp_size_ = static_cast<std::int32_t>(tmp_size);
        clock_.charge(kSetUpTime);
        return 0;
    }

    std::int32_t factor_numerically() {
        const KernelPair kernels = kernels_for(c_.unroll_level);
        if (kernels.matrix == nullptr) return driver_code::kUnsupportedUnrollLevel;
        const std::int32_t size =
            work_size(2 * std::int64_t{c_.neq} + 2 * std::int64_t{*c_.super_count});
        std::int32_t status = 0;
        if (c_.parallel != nullptr) {
            const FactorStructure structure{*c_.super_count, c_.super_first, c_.col_super,
                                            c_.split_sizes,  c_.sub_start,   c_.sub_index,
                                            c_.fact_start};
            status = c_.parallel->factor(structure, c_.fact_values, tmp_size_, c_.tmp_vec,
                                         update_kernels(kernels.matrix, kernels.vector));
        } else {
            blkfct_(&c_.neq, c_.super_count, c_.super_first, c_.col_super, c_.split_sizes,
                    c_.sub_start, c_.sub_index, c_.fact_start, c_.fact_values, &size,
                    c_.int_work, &tmp_size_, c_.tmp_vec, &status, kernels.matrix,
                    kernels.vector);
        }
        return translate_status(status, kNumericCodes);
    }

    const FactorCall& c_;
    PhaseClock clock_;
    const std::int32_t* adj_start_;
    const std::int32_t* adj_index_;
    // The ordering's estimate, overwritten by the exact subscript count.
    std::int32_t sub_count_ = 0;
    std::int32_t tmp_size_ = 0;
};

// Places the values of one matrix row into the factor column it becomes,
// through the row offsets of that column's supernode.
class ColumnScatter {
public:
    ColumnScatter(const SymmetricValues& matrix, const std::int32_t* perm,
                  const std::int32_t* inv_perm, const std::int32_t* fact_start,
                  double* fact_values, const std::int32_t* row_offset)
        : ptr_(matrix.ptr),
          index_(matrix.index),
          values_(matrix.values),
          perm_(perm),
          inv_perm_(inv_perm),
          fact_start_(fact_start),
          fact_values_(fact_values),
          row_offset_(row_offset) {}

    // Columns first .. last, which lie one after another: zero.
    // A few entries (the columns of a small supernode) are cleared in
    // place, pairs at a time, without a call out for so little.
    void clear(std::int32_t first, std::int32_t last) const {
        constexpr std::int32_t kShort = 8;
        const std::int32_t begin = fact_start_[first];
        const std::int32_t end = fact_start_[last + 1];
        if (end - begin > kShort) {
            std::fill(&fact_values_[begin], &fact_values_[begin] + (end - begin), 0.0);
            return;
        }
        std::int32_t p = begin;
        for (; p + 1 < end; p += 2) {
            fact_values_[p] = 0.0;
            fact_values_[p + 1] = 0.0;
        }
        if (p < end) fact_values_[p] = 0.0;
    }

    // Column j, cleared: the entries of row perm(j) that land on or below
    // the diagonal, each counted back from the column's last slot.
    void fill(std::int32_t j) const {
        const std::int32_t last_slot = fact_start_[j + 1] - 1;
        const std::int32_t old = perm_[j];
        for (std::int32_t e = ptr_[old]; e < ptr_[old + 1]; ++e) {
            const std::int32_t i = inv_perm_[index_[e]];
            if (i >= j) fact_values_[last_slot - row_offset_[i]] = values_[e];
        }
    }

private:
    OneBased<const std::int32_t> ptr_;
    OneBased<const std::int32_t> index_;
    OneBased<const double> values_;
    OneBased<const std::int32_t> perm_;
    OneBased<const std::int32_t> inv_perm_;
    OneBased<const std::int32_t> fact_start_;
    OneBased<double> fact_values_;
    OneBased<const std::int32_t> row_offset_;
};

}  // namespace

std::int32_t factor_matrix(const FactorCall& call) {
    if (call.call_number <= 1 || !call.structure_kept) copy_pattern(call);
    return Driver(call).run();
}

void scatter_values(const SymmetricValues& matrix, const std::int32_t* perm,
                    const std::int32_t* inv_perm, std::int32_t super_count,
                    const std::int32_t* super_first, const std::int32_t* sub_start,
                    const std::int32_t* sub_index, const std::int32_t* fact_start,
                    double* fact_values, std::int32_t* row_offset) {
    const OneBased<const std::int32_t> first(super_first);
    const OneBased<const std::int32_t> start(sub_start);
    const OneBased<const std::int32_t> rows(sub_index);
    const ColumnScatter column(matrix, perm, inv_perm, fact_start, fact_values, row_offset);
    for (std::int32_t s = 1; s <= super_count; ++s) {
        record_row_offsets(start[s + 1] - start[s], rows.at(start[s]), row_offset);
        column.clear(first[s], first[s + 1] - 1);
        for (std::int32_t j = first[s]; j < first[s + 1]; ++j) column.fill(j);
    }
}

}  // namespace vatel::cholesky

extern "C" VATEL_EXPORT void chlfct_(
    const std::int32_t* neq, std::int32_t* sub_start, std::int32_t* sub_index,
    std::int32_t* inv_perm, std::int32_t* perm, std::int32_t* int_work,
    const std::int32_t* adj_len, const std::int32_t* adj_pattern, std::int32_t* col_count,
    std::int32_t* super_count, std::int32_t* col_super, std::int32_t* super_first,
    const std::int32_t* fact_capacity, const std::int32_t* sub_capacity,
    std::int32_t* fact_start, double* fact_values, const std::int32_t* mat_ptr,
    const std::int32_t* mat_index, const double* mat_values, const std::int32_t* cache_kb,
    const std::int32_t* tmp_capacity, const std::int32_t* unroll_level, double* tmp_vec,
    std::int32_t* split_sizes, std::int32_t* info_flag, const std::int32_t* call_number,
    double* timing) {
    const vatel::cholesky::FactorCall call{
        *neq,          sub_start,     sub_index,  inv_perm,    perm,
        int_work,      *adj_len,      adj_pattern, col_count,  super_count,
        col_super,     super_first,   *fact_capacity, *sub_capacity, fact_start,
        fact_values,   {mat_ptr, mat_index, mat_values}, *cache_kb, *tmp_capacity,
        *unroll_level, tmp_vec,       split_sizes, *call_number, timing};
    *info_flag = vatel::cholesky::factor_matrix(call);
}

extern "C" VATEL_EXPORT void inpnv_(
    const std::int32_t* /*neq*/, const std::int32_t* mat_ptr, const std::int32_t* mat_index,
    const double* mat_values, const std::int32_t* perm, const std::int32_t* inv_perm,
    const std::int32_t* super_count, const std::int32_t* super_first,
    const std::int32_t* sub_start, const std::int32_t* sub_index,
    const std::int32_t* fact_start, double* fact_values, std::int32_t* int_work) {
    vatel::cholesky::scatter_values({mat_ptr, mat_index, mat_values}, perm, inv_perm,
                                    *super_count, super_first, sub_start, sub_index, fact_start,
                                    fact_values, int_work);
}
