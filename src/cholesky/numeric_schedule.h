// The order of the numeric factorization's updates, found once per
// structure.
//
// The factorization of numeric.h completes the supernodes in increasing
// order, each target receiving the updates of the complete supernodes on
// its update list in list order.  Which supernodes stand on a list, in which
// order and with how many rows left, depends only on the structure, so a
// simulation of the lists gives, for every target J, its sources in that
// order with the rows each has left when it updates J:
//     source(i), rows_left(i),  i = source_start(J) .. source_start(J+1) - 1.
// A target may then be completed as soon as its sources are, by
// receive_source_updates over these lists, with the doubles of the
// sequential factorization.
//
// Every source of J lies in J's subtree of the supernodal elimination tree,
// whose parent(J) is the supernode holding J's first row below its own
// columns (0 for a root); J's children are among its sources, so J may run
// once its children are complete.
//
// The schedule also records the largest update-buffer need of a buffered
// update (case D of numeric.cpp), and estimates the products each target
// costs (the updates it receives and its own factorization) to balance the
// work across threads.
#ifndef VATEL_CHOLESKY_NUMERIC_SCHEDULE_H
#define VATEL_CHOLESKY_NUMERIC_SCHEDULE_H

#include <cstdint>
#include <vector>

#include "cholesky/numeric.h"

namespace vatel::cholesky {

class NumericSchedule {
public:
    NumericSchedule() = default;
    // Simulates the update lists of the structure (neq columns).
    NumericSchedule(std::int32_t neq, const FactorStructure& structure);

    std::int32_t super_count() const { return super_count_; }
    // The sources of J and their rows left, as 1-based arrays of
    // source_count(J) entries.
    std::int32_t source_count(std::int32_t J) const {
        return source_start_[static_cast<std::size_t>(J)] -
               source_start_[static_cast<std::size_t>(J) - 1];
    }
    const std::int32_t* sources(std::int32_t J) const {
        return source_.data() + source_start_[static_cast<std::size_t>(J) - 1];
    }
    const std::int32_t* rows_left(std::int32_t J) const {
        return rows_left_.data() + source_start_[static_cast<std::size_t>(J) - 1];
    }
    std::int32_t parent(std::int32_t J) const { return parent_[static_cast<std::size_t>(J) - 1]; }
    // Estimated products of completing J, and of the updates it receives.
    double work(std::int32_t J) const { return work_[static_cast<std::size_t>(J) - 1]; }
    double received(std::int32_t J) const { return received_[static_cast<std::size_t>(J) - 1]; }
    // The most update-buffer entries one buffered update needs (0 when no
    // update is buffered): with a smaller buffer the factorization stops
    // with -2.
    std::int64_t buffer_need() const { return buffer_need_; }
    std::int64_t bytes() const;

private:
    std::int32_t super_count_ = 0;
    std::vector<std::int32_t> source_start_;  // super_count + 1, from 0
    std::vector<std::int32_t> source_;
    std::vector<std::int32_t> rows_left_;
    std::vector<std::int32_t> parent_;
    std::vector<double> work_;
    std::vector<double> received_;
    std::int64_t buffer_need_ = 0;
};

}  // namespace vatel::cholesky

#endif
