// Forward and backward substitution with the supernodal factor (layout in
// solve.h).  The row of each off-diagonal value is found by walking the
// supernode's row list in step with the column's values, so the solves need
// no work space and no search.
#include "cholesky/solve.h"

#include "boundary/one_based.h"
#include "boundary/vatel.h"
#include "cholesky/kernel_dispatch.h"

namespace vatel::cholesky {
namespace {

using Index = std::int64_t;

// Columns with fewer entries below the diagonal stay on the scalar loop.
constexpr Index kVectorizedColumn = 8;

class SupernodalFactor {
public:
    SupernodalFactor(const std::int32_t* super_first, const std::int32_t* sub_start,
                     const std::int32_t* sub_index, const std::int32_t* fact_start,
                     const double* fact_values)
        : super_first_(super_first), sub_start_(sub_start), sub_index_(sub_index),
          fact_start_(fact_start), values_(fact_values) {}

    Index first_column(Index J) const { return super_first_[J]; }
    Index last_column(Index J) const { return super_first_[J + 1] - 1; }
    double diagonal(Index j) const { return values_[fact_start_[j]]; }

    // Column j of supernode J below the diagonal: its entry count, its
    // values and their rows (both arrays in storage order, 0-based).
    Index below_count(Index j) const { return fact_start_[j + 1] - fact_start_[j] - 1; }
    const double* below_values(Index j) const { return values_.at(fact_start_[j] + 1); }
    const std::int32_t* below_rows(Index J, Index j) const {
        return sub_index_.at(sub_start_[J] + (j - first_column(J)) + 1);
    }

    // body(row, value) for the entries of column j of supernode J below the
    // diagonal, in storage order (rows increasing).
    template <class Body>
    void for_each_below(Index J, Index j, Body&& body) const {
        Index row_pos = sub_start_[J] + (j - first_column(J));
        for (Index e = fact_start_[j] + 1; e < fact_start_[j + 1]; ++e) {
            ++row_pos;
            body(sub_index_[row_pos], values_[e]);
        }
    }

private:
    OneBased<const std::int32_t> super_first_;
    OneBased<const std::int32_t> sub_start_;
    OneBased<const std::int32_t> sub_index_;
    OneBased<const std::int32_t> fact_start_;
    OneBased<const double> values_;
};

void forward_pass(Index super_count, const SupernodalFactor& factor, OneBased<double> rhs) {
    for (Index J = 1; J <= super_count; ++J) {
        for (Index j = factor.first_column(J); j <= factor.last_column(J); ++j) {
            double t = rhs[j];
            if (t == 0.0) continue;
            t = t / factor.diagonal(j);
            rhs[j] = t;
            // The rows of a column are distinct, so they may be updated side
            // by side; each still loses exactly its one product.
            const Index count = factor.below_count(j);
            if (count >= kVectorizedColumn &&
                vectorized_scatter_subtract(static_cast<std::int32_t>(count), t,
                                            factor.below_values(j), factor.below_rows(J, j),
                                            rhs.data())) {
                continue;
            }
            factor.for_each_below(J, j, [&](Index r, double v) { rhs[r] = rhs[r] - t * v; });
        }
    }
}

void backward_pass(Index super_count, const SupernodalFactor& factor, OneBased<double> rhs) {
    for (Index J = super_count; J >= 1; --J) {
        for (Index j = factor.last_column(J); j >= factor.first_column(J); --j) {
            double t = rhs[j];
            factor.for_each_below(J, j, [&](Index r, double v) {
                if (rhs[r] != 0.0) t = t - rhs[r] * v;
            });
            rhs[j] = (t == 0.0) ? 0.0 : t / factor.diagonal(j);
        }
    }
}

}  // namespace

void forward_solve(std::int32_t super_count, const std::int32_t* super_first,
                   const std::int32_t* sub_start, const std::int32_t* sub_index,
                   const std::int32_t* fact_start, const double* fact_values, double* perm_rhs) {
    const SupernodalFactor factor(super_first, sub_start, sub_index, fact_start, fact_values);
    forward_pass(super_count, factor, OneBased<double>(perm_rhs));
}

void backward_solve(std::int32_t super_count, const std::int32_t* super_first,
                    const std::int32_t* sub_start, const std::int32_t* sub_index,
                    const std::int32_t* fact_start, const double* fact_values, double* perm_rhs) {
    const SupernodalFactor factor(super_first, sub_start, sub_index, fact_start, fact_values);
    backward_pass(super_count, factor, OneBased<double>(perm_rhs));
}

void block_solve(std::int32_t super_count, const std::int32_t* super_first,
                 const std::int32_t* sub_start, const std::int32_t* sub_index,
                 const std::int32_t* fact_start, const double* fact_values, double* perm_rhs) {
    const SupernodalFactor factor(super_first, sub_start, sub_index, fact_start, fact_values);
    forward_pass(super_count, factor, OneBased<double>(perm_rhs));
    backward_pass(super_count, factor, OneBased<double>(perm_rhs));
}

}  // namespace vatel::cholesky

extern "C" {

VATEL_EXPORT void blkslv_(const int32_t* super_count, const int32_t* super_first,
                          const int32_t* sub_start, const int32_t* sub_index,
                          const int32_t* fact_start, const double* fact_values,
                          double* perm_rhs) {
    vatel::cholesky::block_solve(*super_count, super_first, sub_start, sub_index, fact_start,
                                 fact_values, perm_rhs);
}

VATEL_EXPORT void blkslf_(const int32_t* super_count, const int32_t* super_first,
                          const int32_t* sub_start, const int32_t* sub_index,
                          const int32_t* fact_start, const double* fact_values,
                          double* perm_rhs) {
    vatel::cholesky::forward_solve(*super_count, super_first, sub_start, sub_index, fact_start,
                                   fact_values, perm_rhs);
}

VATEL_EXPORT void blkslb_(const int32_t* super_count, const int32_t* super_first,
                          const int32_t* sub_start, const int32_t* sub_index,
                          const int32_t* fact_start, const double* fact_values,
                          double* perm_rhs) {
    vatel::cholesky::backward_solve(*super_count, super_first, sub_start, sub_index, fact_start,
                                    fact_values, perm_rhs);
}

}  // extern "C"
