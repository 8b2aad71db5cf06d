// The numeric factorization on several threads, to the last bit the
// factorization of numeric.h for every thread count.
//
// Schedule.  The factorization of numeric.h completes the supernodes in
// increasing order, each target receiving the updates of the complete
// supernodes on its update list in list order.  Which supernodes stand on
// a list, in which order and with how many rows left, depends only on the
// structure, so a simulation of the lists (NumericSchedule, once per
// structure) gives, for every target J, its sources in that order with the
// rows each has left when it updates J:
//     source(i), rows_left(i),  i = source_start(J) .. source_start(J+1) - 1.
// Every source of J lies in J's subtree of the supernodal elimination
// tree, whose parent(J) is the supernode holding J's first row below its
// own columns (0 for a root); J's children are among its sources.  The
// schedule also records the largest update-buffer need of a buffered update
// (case D of numeric.cpp) and estimates the products each target costs (the
// updates it receives and its own factorization).
//
// Threads.  A target is completed, once its children are, by
// receive_source_updates and factor_own_columns (numeric.h) with the
// sources of the schedule, so every entry receives its products in the
// sequential order; the threads only change which targets run at once.
//
// Tasks.  The supernodal elimination tree is cut into tasks: every
// supernode whose subtree costs more than a grain (a share of the total
// work, see numeric_parallel.cpp) is a task of its own, and every maximal
// subtree below them is one task that completes its supernodes in
// increasing order.  A task waits for its child tasks: pending(T) counts
// those not yet complete, and the thread that completes the last child of
// a supernode goes on to complete that supernode itself.  The tasks that
// wait for nothing are handed out, largest first, to the team.
//
// Blocks and tiles.  Near the root few targets remain, so a target that
// receives many products receives them by blocks of its columns
// (receive_source_updates_in_columns), and the large matrix updates inside
// its dense factorization are split into column tiles (column_tiles.h);
// idle threads of the team take on both.
//
// Work.  Every thread has its own row offsets, gathered offsets (neq
// each) and update buffer, kept zero between updates: the first thread the
// caller's buffer, the others buffers allocated with the object, once per
// structure and thread count, of the largest need of a buffered update as
// they apply it (restricted to a column block where the target's updates
// are split into blocks, so mostly far below the caller's buffer).
//
// Small factorizations.  A structure whose estimated products fall below a
// threshold (kSharedProducts) is factored in sequence by factor_supernodes,
// with the per-thread scratch left unallocated.
//
// Statuses, as factor_supernodes gives them: -1 when a pivot was replaced
// (the tiny-pivot counts of the threads are added), and -2 when the buffer
// of the caller is smaller than a buffered update needs; the factorization
// then runs in sequence on the caller's buffer, so that it stops at the
// same update with the same partial factor.
#ifndef VATEL_CHOLESKY_NUMERIC_PARALLEL_H
#define VATEL_CHOLESKY_NUMERIC_PARALLEL_H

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

// Estimated products below which a factorization is not shared out: waking
// a team and handing out its tasks would cost more than the factorization
// saves (an arrowhead of one-column supernodes, say), and the sequential
// factorization has shortcuts of its own for such structures.
constexpr double kSharedProducts = double{1 << 22};

class ParallelFactorization {
public:
    // For the structure of `schedule` (neq columns) and `threads` threads;
    // the schedule must outlive the object.  A structure of fewer than
    // `shared_products` estimated products is factored in sequence.
    ParallelFactorization(const NumericSchedule& schedule, const FactorStructure& structure,
                          std::int32_t neq, int threads,
                          double shared_products = kSharedProducts);

    int threads() const { return threads_; }
    // Whether factor() shares the work among the threads (given a buffer
    // large enough for every buffered update).
    bool shares_work() const { return shares_work_; }
    std::int64_t bytes() const;

    // Factors fact_values in place; tmp_size and tmp_vec are the caller's
    // update buffer, used only when the factorization must run in
    // sequence.  Returns 0, -1 or -2.
    std::int32_t factor(const FactorStructure& structure, double* fact_values,
                        std::int32_t tmp_size, double* tmp_vec, UpdateKernels kernels);

private:
    void cut_into_tasks();
    std::int32_t factor_in_sequence(const FactorStructure& structure, double* fact_values,
                                    std::int32_t tmp_size, double* tmp_vec,
                                    UpdateKernels kernels);
    TargetWork work_of(int worker, std::int32_t tmp_size, double* tmp_vec);

    const NumericSchedule* schedule_;
    std::int32_t neq_;
    int threads_;
    bool shares_work_ = false;
    std::int32_t worker_buffer_size_ = 0;
    // Tasks: the members of task T, in increasing order, are
    // member(member_start(T)) .. member(member_start(T+1) - 1), its last
    // member its root; task_of by supernode.
    std::vector<std::int32_t> member_start_, member_, task_of_;
    std::vector<std::int32_t> child_tasks_;  // by task
    std::vector<std::int32_t> initial_;      // tasks without children, largest first
    std::vector<std::int32_t> pending_;      // by task, decremented atomically
    // Scratch: per thread, and the update lists of the sequential run.
    std::vector<std::int32_t> offsets_;  // row offsets, then gathered, neq each, per thread
    std::vector<double> buffers_;
    std::vector<std::int32_t> lists_;
    std::vector<std::int64_t> tiny_;  // per thread
};

}  // namespace vatel::cholesky

#endif
