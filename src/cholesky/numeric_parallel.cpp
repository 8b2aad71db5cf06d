// The schedule of the numeric factorization and the factorization on
// several threads (see numeric_parallel.h).
#include "cholesky/numeric_parallel.h"

#include <algorithm>
#include <cstddef>
#include <limits>

#include "boundary/one_based.h"
#include "cholesky/column_tiles.h"
#include "platform/threads.h"

namespace vatel::cholesky {

namespace {

// The update lists of numeric.cpp without the values: heads and links,
// the rows each complete supernode has left, and the row offsets of the
// current target's list.
class ListSimulation {
public:
    ListSimulation(std::int32_t neq, const FactorStructure& s)
        : super_count_(s.super_count), super_first_(s.super_first), col_super_(s.col_super),
          sub_start_(s.sub_start), sub_index_(s.sub_index),
          storage_(2 * static_cast<std::size_t>(s.super_count) +
                       static_cast<std::size_t>(std::max(neq, 0)),
                   0),
          link_(storage_.data()), left_(storage_.data() + s.super_count),
          row_offset_(storage_.data() + 2 * static_cast<std::size_t>(s.super_count)) {}

    // Calls visit(J, K, m, q, need) for every update in the sequential
    // order (need: the buffer entries of a buffered update, else 0), then
    // own(J, list_len, width) before J is filed.
    template <class Visit, class Own>
    void run(Visit&& visit, Own&& own) {
        for (std::int32_t J = 1; J <= super_count_; ++J) {
            const std::int32_t first = super_first_[J];
            const std::int32_t width = super_first_[J + 1] - first;
            const std::int32_t last = first + width - 1;
            const std::int32_t list_start = sub_start_[J];
            const std::int32_t list_len = sub_start_[J + 1] - list_start;
            record_row_offsets(list_len, sub_index_.at(list_start), row_offset_.data());
            for (std::int32_t K = link_[J]; K > 0;) {
                const std::int32_t next = link_[K];
                const std::int32_t m = left_[K];
                const std::int32_t kp = sub_start_[K + 1] - m;
                std::int32_t q = width;
                std::int64_t need = 0;
                if (m != list_len) {
                    q = 0;
                    while (q < m && sub_index_[kp + q] <= last) ++q;
                    const std::int32_t kw = super_first_[K + 1] - super_first_[K];
                    if (kw > 1 && !consecutive(kp, m)) {
                        need = std::int64_t{m} * q - std::int64_t{q} * (q - 1) / 2;
                    }
                }
                visit(J, K, m, q, need);
                file(K, kp + q, m - q);
                K = next;
            }
            own(J, list_len, width);
            file(J, list_start + width, list_len - width);
        }
    }

private:
    // Whether the m rows from position kp on are consecutive in the
    // target's list.
    bool consecutive(std::int32_t kp, std::int32_t m) const {
        return row_offset_[sub_index_[kp]] - row_offset_[sub_index_[kp + m - 1]] < m;
    }

    void file(std::int32_t S, std::int32_t pos, std::int32_t count) {
        file_on_update_list(S, pos, count, col_super_.data(), sub_index_.data(), link_.data(),
                            left_.data());
    }

    std::int32_t super_count_;
    OneBased<const std::int32_t> super_first_;
    OneBased<const std::int32_t> col_super_;
    OneBased<const std::int32_t> sub_start_;
    OneBased<const std::int32_t> sub_index_;
    std::vector<std::int32_t> storage_;
    OneBased<std::int32_t> link_;        // heads and links, by supernode
    OneBased<std::int32_t> left_;        // rows left, by supernode
    OneBased<std::int32_t> row_offset_;  // by row
};

// Products of the dense factorization of `width` columns whose first holds
// list_len entries: column t receives t - 1 products per row.
double own_products(std::int32_t list_len, std::int32_t width) {
    double products = 0.0;
    for (std::int32_t t = 1; t <= width; ++t) {
        products += static_cast<double>(t - 1) * (list_len - t + 1) + (list_len - t + 1);
    }
    return products;
}

}  // namespace

NumericSchedule::NumericSchedule(std::int32_t neq, const FactorStructure& structure)
    : super_count_(std::max(structure.super_count, 0)) {
    const std::size_t count = static_cast<std::size_t>(super_count_);
    source_start_.assign(count + 1, 0);
    parent_.assign(count, 0);
    work_.assign(count, 0.0);
    received_.assign(count, 0.0);
    if (super_count_ == 0) return;
    const OneBased<const std::int32_t> super_first(structure.super_first);
    const OneBased<const std::int32_t> col_super(structure.col_super);
    const OneBased<const std::int32_t> sub_start(structure.sub_start);
    const OneBased<const std::int32_t> sub_index(structure.sub_index);
    ListSimulation lists(neq, structure);
    lists.run(
        [&](std::int32_t J, std::int32_t K, std::int32_t m, std::int32_t q, std::int64_t need) {
            source_.push_back(K);
            rows_left_.push_back(m);
            const std::int32_t kw = super_first[K + 1] - super_first[K];
            received_[static_cast<std::size_t>(J) - 1] +=
                static_cast<double>(kw) * (static_cast<double>(m) * q - 0.5 * q * (q - 1));
            buffer_need_ = std::max(buffer_need_, need);
        },
        [&](std::int32_t J, std::int32_t list_len, std::int32_t width) {
            const std::size_t j = static_cast<std::size_t>(J);
            source_start_[j] = static_cast<std::int32_t>(source_.size());
            work_[j - 1] = received_[j - 1] + own_products(list_len, width);
            if (list_len > width) parent_[j - 1] = col_super[sub_index[sub_start[J] + width]];
        });
}

std::int64_t NumericSchedule::bytes() const {
    return static_cast<std::int64_t>(
        (source_start_.capacity() + source_.capacity() + rows_left_.capacity() +
         parent_.capacity()) * sizeof(std::int32_t) +
        (work_.capacity() + received_.capacity()) * sizeof(double));
}

// ---------------------------------------------------------------------------
// Threads
// ---------------------------------------------------------------------------


namespace {

// A subtree is one task when it costs at most a kTasksPerThread-th of a
// thread's share of the work, and never less than kMinTaskProducts.
constexpr double kTasksPerThread = 8.0;
constexpr double kMinTaskProducts = 1e5;

// Column blocks of one target's updates per thread of the team: more
// blocks than threads, so that blocks of unequal cost even out.
constexpr int kWindowsPerThread = 2;

std::size_t at(std::int32_t one_based) { return static_cast<std::size_t>(one_based) - 1; }

}  // namespace

namespace {

// The most buffer entries that a buffered update of the schedule needs on
// the threads of a team: in full where a target receives its updates
// whole, as restricted to each block where it receives them by column
// blocks (as factor() splits them, `parts` blocks at most).
std::int64_t block_buffer_need(const NumericSchedule& s, const FactorStructure& structure,
                               std::int32_t neq, int parts) {
    const OneBased<const std::int32_t> super_first(structure.super_first);
    const OneBased<const std::int32_t> sub_start(structure.sub_start);
    const OneBased<const std::int32_t> sub_index(structure.sub_index);
    std::vector<std::int32_t> offsets(static_cast<std::size_t>(std::max(neq, 1)), 0);
    const OneBased<const std::int32_t> row_offset(offsets.data());
    auto need_of = [](std::int64_t m, std::int64_t q) { return m * q - q * (q - 1) / 2; };
    std::int64_t most = 0;
    for (std::int32_t J = 1; J <= s.super_count(); ++J) {
        const std::int32_t first = super_first[J];
        const std::int32_t width = super_first[J + 1] - first;
        const std::int32_t list_len = sub_start[J + 1] - sub_start[J];
        const int blocks = column_block_count(list_len, width, static_cast<std::int64_t>(
                                                                   s.received(J)), parts);
        const bool whole = blocks <= 1 || column_block_first(list_len, width, blocks, 1) >
                                              std::min(width, list_len);
        record_row_offsets(list_len, sub_index.at(sub_start[J]), offsets.data());
        const OneBased<const std::int32_t> source(s.sources(J)), left(s.rows_left(J));
        for (std::int32_t i = 1; i <= s.source_count(J); ++i) {
            const std::int32_t K = source[i];
            const std::int32_t m = left[i];
            const std::int32_t* rows = sub_index.at(sub_start[K + 1] - m);
            const bool buffered = m != list_len && super_first[K + 1] - super_first[K] > 1 &&
                                  row_offset[rows[0]] - row_offset[rows[m - 1]] >= m;
            if (!buffered) continue;
            if (whole) {
                const auto q = std::upper_bound(rows, rows + m, first + width - 1) - rows;
                most = std::max(most, need_of(m, q));
                continue;
            }
            for (int b = 0; b < blocks; ++b) {
                const std::int32_t lo = first + column_block_first(list_len, width, blocks, b) - 1;
                const std::int32_t hi =
                    first + column_block_first(list_len, width, blocks, b + 1) - 2;
                const auto skip = std::lower_bound(rows, rows + m, lo) - rows;
                const auto end = std::upper_bound(rows, rows + m, hi) - rows;
                if (end > skip) most = std::max(most, need_of(m - skip, end - skip));
            }
        }
    }
    return most;
}

}  // namespace

namespace {

double total_products(const NumericSchedule& s) {
    double total = 0.0;
    for (std::int32_t J = 1; J <= s.super_count(); ++J) total += s.work(J);
    return total;
}

}  // namespace

ParallelFactorization::ParallelFactorization(const NumericSchedule& schedule,
                                             const FactorStructure& structure, std::int32_t neq,
                                             int threads, double shared_products)
    : schedule_(&schedule),
      neq_(std::max(neq, 0)),
      threads_(std::max(threads, 1)) {
    shares_work_ = threads_ > 1 && total_products(schedule) >= shared_products;
    lists_.assign(2 * static_cast<std::size_t>(schedule.super_count()) + 1, 0);
    if (!shares_work_) {
        // The sequential factorization's row offsets only.
        offsets_.assign(2 * static_cast<std::size_t>(neq_) + 1, 0);
        return;
    }
    const std::size_t workers = static_cast<std::size_t>(threads_);
    // A need past the int32 range exceeds every buffer the caller can
    // pass: such a factorization runs in sequence and stops with -2.
    const std::int64_t block_need =
        block_buffer_need(schedule, structure, neq_, kWindowsPerThread * threads_);
    worker_buffer_size_ = block_need <= std::numeric_limits<std::int32_t>::max()
                              ? static_cast<std::int32_t>(block_need)
                              : 0;
    offsets_.assign(workers * 2 * static_cast<std::size_t>(neq_) + 1, 0);
    buffers_.assign((workers - 1) * static_cast<std::size_t>(worker_buffer_size_) + 1, 0.0);
    tiny_.assign(workers, 0);
    cut_into_tasks();
}

void ParallelFactorization::cut_into_tasks() {
    const NumericSchedule& s = *schedule_;
    const std::int32_t count = s.super_count();
    std::vector<double> subtree(static_cast<std::size_t>(count), 0.0);
    double total = 0.0;
    for (std::int32_t J = 1; J <= count; ++J) {
        subtree[at(J)] += s.work(J);
        total += s.work(J);
        if (s.parent(J) > 0) subtree[at(s.parent(J))] += subtree[at(J)];
    }
    const double grain = std::max(total / (threads_ * kTasksPerThread), kMinTaskProducts);
    auto single = [&](std::int32_t J) { return subtree[at(J)] > grain; };

    // Task numbers from the roots down: a supernode above the grain is a
    // task of its own, the others join the task of their parent unless it
    // is such a single one.
    task_of_.assign(static_cast<std::size_t>(count), 0);
    std::int32_t tasks = 0;
    std::vector<double> task_work;
    for (std::int32_t J = count; J >= 1; --J) {
        const std::int32_t P = s.parent(J);
        if (single(J) || P == 0 || single(P)) {
            task_of_[at(J)] = ++tasks;
            task_work.push_back(subtree[at(J)]);
        } else {
            task_of_[at(J)] = task_of_[at(P)];
        }
    }
    // Members by task, in increasing order.
    member_start_.assign(static_cast<std::size_t>(tasks) + 1, 0);
    const OneBased<std::int32_t> start(member_start_.data());
    const OneBased<const std::int32_t> task_of(task_of_.data());
    for (std::int32_t J = 1; J <= count; ++J) ++start[task_of[J]];
    std::int32_t next = 1;
    for (std::int32_t T = 1; T <= tasks + 1; ++T) {
        const std::int32_t size = T <= tasks ? start[T] : 0;
        start[T] = next;
        next += size;
    }
    member_.assign(static_cast<std::size_t>(count), 0);
    const OneBased<std::int32_t> member(member_.data());
    std::vector<std::int32_t> fill(member_start_.begin(), member_start_.end());
    for (std::int32_t J = 1; J <= count; ++J) member[fill[at(task_of[J])]++] = J;

    child_tasks_.assign(static_cast<std::size_t>(tasks), 0);
    const OneBased<std::int32_t> children(child_tasks_.data());
    for (std::int32_t J = 1; J <= count; ++J) {
        const std::int32_t P = s.parent(J);
        if (P > 0 && task_of[P] != task_of[J]) ++children[task_of[P]];
    }
    initial_.clear();
    for (std::int32_t T = 1; T <= tasks; ++T) {
        if (children[T] == 0) initial_.push_back(T);
    }
    std::sort(initial_.begin(), initial_.end(), [&](std::int32_t a, std::int32_t b) {
        const double wa = task_work[at(a)], wb = task_work[at(b)];
        return wa > wb || (wa == wb && a < b);
    });
    pending_.assign(child_tasks_.size(), 0);
}

TargetWork ParallelFactorization::work_of(int worker, std::int32_t tmp_size, double* tmp_vec) {
    const std::size_t w = static_cast<std::size_t>(worker);
    const std::size_t n = static_cast<std::size_t>(neq_);
    if (worker == 0) {
        return TargetWork{offsets_.data(), offsets_.data() + n, tmp_size, tmp_vec};
    }
    return TargetWork{offsets_.data() + 2 * n * w, offsets_.data() + 2 * n * w + n,
                      worker_buffer_size_,
                      buffers_.data() + static_cast<std::size_t>(worker_buffer_size_) * (w - 1)};
}

std::int32_t ParallelFactorization::factor_in_sequence(const FactorStructure& structure,
                                                       double* fact_values, std::int32_t tmp_size,
                                                       double* tmp_vec, UpdateKernels kernels) {
    const TargetWork scratch = work_of(0, tmp_size, tmp_vec);
    const NumericWork work{lists_.data(), lists_.data() + structure.super_count,
                           scratch.row_offset, scratch.gathered_offset, tmp_size, tmp_vec};
    kernels.tile_threads = 1;
    return factor_supernodes(structure, fact_values, work, kernels);
}

std::int32_t ParallelFactorization::factor(const FactorStructure& structure, double* fact_values,
                                           std::int32_t tmp_size, double* tmp_vec,
                                           UpdateKernels kernels) {
    if (!shares_work_ || schedule_->buffer_need() > tmp_size) {
        return factor_in_sequence(structure, fact_values, tmp_size, tmp_vec, kernels);
    }
    const NumericSchedule& s = *schedule_;
    pending_ = child_tasks_;
    std::fill(tiny_.begin(), tiny_.end(), 0);
    // Worker 0 uses the caller's buffer, cleared as the sequential
    // factorization clears it; the others keep theirs zero.
    std::fill(tmp_vec, tmp_vec + tmp_size, 0.0);
    std::int32_t buffer_short = 0;  // counted down by each short block
    const double max_diag = largest_diagonal(structure, fact_values);
    kernels.tile_threads = threads_;

    UpdateKernels window_kernels = kernels;
    window_kernels.tile_threads = 1;
    const OneBased<const std::int32_t> super_first(structure.super_first);
    const OneBased<const std::int32_t> sub_start(structure.sub_start);
    // J's updates by blocks of its columns, run as tasks of the team when
    // they are large (each block on the scratch of the thread that runs it:
    // a thread waiting for the blocks of its own target runs only those).
    auto receive = [&](std::int32_t J, const TargetWork& work) {
        const std::int32_t width = super_first[J + 1] - super_first[J];
        const std::int32_t list_len = sub_start[J + 1] - sub_start[J];
        const auto products = static_cast<std::int64_t>(s.received(J));
        bool whole = false;
        auto receive_block = [&](std::int32_t lo, std::int32_t hi) {
            if (lo == 1 && hi == width) {
                whole = true;
                return;
            }
            const TargetWork block_work =
                work_of(platform::current_thread(), tmp_size, tmp_vec);
            if (!receive_source_updates_in_columns(structure, fact_values, block_work,
                                                   window_kernels, J, lo, hi, s.source_count(J),
                                                   s.sources(J), s.rows_left(J))) {
                platform::atomic_decrement(buffer_short);
            }
        };
        for_column_blocks(list_len, width, products, kWindowsPerThread * threads_,
                          receive_block);
        if (whole && !receive_source_updates(structure, fact_values, work, kernels, J,
                                             s.source_count(J), s.sources(J), s.rows_left(J))) {
            platform::atomic_decrement(buffer_short);
        }
    };
    auto complete = [&](std::int32_t J, const TargetWork& work, int worker) {
        receive(J, work);
        std::int32_t tiny = 0;
        factor_own_columns(structure, fact_values, work, kernels, J, max_diag, tiny);
        tiny_[static_cast<std::size_t>(worker)] += tiny;
    };
    const OneBased<const std::int32_t> start(member_start_.data()), member(member_.data());
    const OneBased<const std::int32_t> task_of(task_of_.data());
    platform::for_each_on_team(
        static_cast<std::int64_t>(initial_.size()), threads_, [&](std::int64_t item, int worker) {
            const TargetWork work = work_of(worker, tmp_size, tmp_vec);
            const std::int32_t T = initial_[static_cast<std::size_t>(item)];
            for (std::int32_t k = start[T]; k < start[T + 1]; ++k) {
                complete(member[k], work, worker);
            }
            // Up the tree while this thread completes the last child task:
            // the parents of a task's root are tasks of their own.
            for (std::int32_t P = s.parent(member[start[T + 1] - 1]); P > 0; P = s.parent(P)) {
                if (platform::atomic_decrement(pending_[at(task_of[P])]) != 0) break;
                complete(P, work, worker);
            }
        });
    // Not expected: the buffers are sized for the blocks above.  Should one
    // be short all the same, the factor is incomplete and says so.
    if (buffer_short != 0) return -2;
    std::int64_t tiny_count = 0;
    for (const std::int64_t t : tiny_) tiny_count += t;
    return tiny_count != 0 ? -1 : 0;
}

std::int64_t ParallelFactorization::bytes() const {
    const std::size_t ints = member_start_.capacity() + member_.capacity() +
                             task_of_.capacity() + child_tasks_.capacity() + pending_.capacity() +
                             initial_.capacity() + offsets_.capacity() + lists_.capacity();
    return static_cast<std::int64_t>(ints * sizeof(std::int32_t) +
                                     buffers_.capacity() * sizeof(double) +
                                     tiny_.capacity() * sizeof(std::int64_t));
}

}  // namespace vatel::cholesky
