// The numeric factorization on several threads, to the last bit the
// factorization of numeric.h for every thread count.
//
// Targets are completed by receive_source_updates and factor_own_columns
// with the sources of the schedule (numeric_schedule.h), so every entry
// receives its products in the sequential order; the threads only change
// which targets run at the same time.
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
// Tiles.  Near the root few targets remain, so the large matrix updates
// (cases A and C, and the block updates inside the dense factorization of
// a supernode) are split into column tiles (column_tiles.h) that idle
// threads of the team take on.
//
// Work.  Every thread has its own row offsets, gathered offsets (neq
// each) and update buffer, kept zero between updates: the first thread the
// caller's buffer, the others buffers allocated with the object, once per
// structure and thread count, of the largest need of a buffered update as
// they apply it (restricted to a column block where the target's updates
// are split into blocks, so mostly far below the caller's buffer).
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
#include "cholesky/numeric_schedule.h"

namespace vatel::cholesky {

class ParallelFactorization {
public:
    // For the structure of `schedule` (neq columns) and `threads` threads;
    // the schedule must outlive the object.
    ParallelFactorization(const NumericSchedule& schedule, const FactorStructure& structure,
                          std::int32_t neq, int threads);

    int threads() const { return threads_; }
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
