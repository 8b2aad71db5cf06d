// Threads of the fits.
//
// The fits split work whose outputs are disjoint (rows of the normal
// matrix, rows of a sparse matrix-vector product, components of a vector
// update) into contiguous blocks, one per thread.  Each output is then
// computed by exactly the operations, in exactly the order, of the serial
// loop, so the results are the same to the last bit for every thread count.
// Reductions (dot products) are never split; independent whole reductions
// may run side by side (for_tasks).
//
// Threads come from OpenMP when the library is built with it; without it
// every block runs on the calling thread, in order.
#ifndef VATEL_PLATFORM_THREADS_H
#define VATEL_PLATFORM_THREADS_H

#include <algorithm>
#include <cstdint>

namespace vatel::platform {

// Whether the library was built with OpenMP.
bool threads_supported();

// The number of processors available to this process (1 without OpenMP).
int available_threads();

// The thread count to use for `requested` threads: at least 1, at most
// what the build supports.
int usable_threads(int requested);

// Block b (from 0) of `parts` nearly equal contiguous blocks of count
// items from `first`: items lo..hi.
inline void block_bounds(std::int64_t first, std::int64_t count, int b, int parts,
                         std::int64_t& lo, std::int64_t& hi) {
    lo = first + count * b / parts;
    hi = first + count * (b + 1) / parts - 1;
}

// Items below which a block of cheap component-wise work is not worth a
// thread of its own.
constexpr std::int64_t kMinimumBlock = 16384;

// Calls body(first, last, block) for contiguous blocks covering first..last
// (1-based, inclusive; the block number runs from 0): one per thread, at
// most `threads`, and none smaller than `minimum` items (so short ranges
// stay on the calling thread).  Blocks are as equal as integer division
// makes them; an empty range calls nothing.
template <class Body>
void for_blocks(std::int64_t first, std::int64_t last, int threads, Body&& body,
                std::int64_t minimum = kMinimumBlock) {
    const std::int64_t count = last - first + 1;
    if (count <= 0) return;
    const std::int64_t by_size = minimum > 0 ? count / minimum : count;
    const std::int64_t most = threads < 1 ? 1 : threads;
    const int blocks = static_cast<int>(std::max<std::int64_t>(1, std::min(most, by_size)));
    if (blocks == 1) {
        body(first, last, 0);
        return;
    }
#if defined(_OPENMP)
#pragma omp parallel for num_threads(blocks) schedule(static, 1)
#endif
    for (int b = 0; b < blocks; ++b) {
        std::int64_t lo = 0, hi = 0;
        block_bounds(first, count, b, blocks, lo, hi);
        body(lo, hi, b);
    }
}

// Calls task(t) for t = 0..count-1, each task whole on one thread, at most
// `threads` at once (in order on the calling thread when threads <= 1).
// For independent pieces of work that cannot be split themselves.
template <class Task>
void for_tasks(int count, int threads, Task&& task) {
    if (count <= 0) return;
    const int team = threads < count ? threads : count;
    if (team <= 1) {
        for (int t = 0; t < count; ++t) task(t);
        return;
    }
#if defined(_OPENMP)
#pragma omp parallel for num_threads(team) schedule(static, 1)
#endif
    for (int t = 0; t < count; ++t) task(t);
}

// The number of the calling thread within a parallel region (0 outside).
int current_thread();

// Calls body(first, last, worker) for `blocks` contiguous blocks covering
// first..last, handed out one at a time to at most `threads` threads;
// worker (0 to threads-1) is the number of the thread running the block,
// so that each thread can use its own scratch space.
template <class Body>
void for_blocks_balanced(std::int64_t first, std::int64_t last, int threads, int blocks,
                         Body&& body) {
    const std::int64_t count = last - first + 1;
    if (count <= 0) return;
    if (threads <= 1 || count == 1) {
        body(first, last, 0);
        return;
    }
    const int parts = static_cast<int>(count < blocks ? count : blocks);
#if defined(_OPENMP)
#pragma omp parallel for num_threads(threads) schedule(dynamic, 1)
#endif
    for (int b = 0; b < parts; ++b) {
        std::int64_t lo = 0, hi = 0;
        block_bounds(first, count, b, parts, lo, hi);
        body(lo, hi, current_thread());
    }
}

}  // namespace vatel::platform

#endif
