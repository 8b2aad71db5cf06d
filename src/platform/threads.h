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
// The threads are one team per process, started at the first parallel
// region that needs them and kept for the next.  Between regions a member
// spins for a few tens of microseconds and then sleeps on a condition
// variable until the next region wakes it, so no processor time is burnt
// between the regions of a fit or after it.  A region asks for `threads`
// members (the calling thread is member 0); threads join it as they arrive
// and items go to the members one at a time, so which member runs which
// item varies, and nothing computed may depend on it (only scratch space
// is chosen by the member's number).  A region never waits for a thread
// that has not arrived (on a busy machine the system may not run it for a
// while): the members present share the items, and the region ends when
// they are done.
//
// A parallel region started while the team is busy (from inside a region,
// or from a second thread of the host) runs in order on its calling thread.
//
// Threads are used when the library is built with OpenMP (the build's
// switch for threads); without it every block runs on the calling thread,
// in order.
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

// Calls body(item, worker) for item = 0 .. count-1, handed out one at a
// time to a team of `threads` threads (worker 0 to threads-1 is the number
// of the thread running the item).  The team is formed even for a single
// item, so that the tasks of run_as_tasks find idle threads to run them;
// threads that have no item left run such tasks until every item is done.
// With one thread, without OpenMP, or while the team is busy, the items
// run in order on the calling thread as worker 0.
void for_each_on_team(std::int64_t count, int threads,
                      void (*body)(void* context, std::int64_t item, int worker), void* context);

template <class Body>
void for_each_on_team(std::int64_t count, int threads, Body&& body) {
    auto* const run = &body;
    for_each_on_team(
        count, threads,
        [](void* context, std::int64_t item, int worker) {
            (*static_cast<decltype(run)>(context))(item, worker);
        },
        run);
}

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
    for_each_on_team(blocks, blocks, [&](std::int64_t b, int) {
        std::int64_t lo = 0, hi = 0;
        block_bounds(first, count, static_cast<int>(b), blocks, lo, hi);
        body(lo, hi, static_cast<int>(b));
    });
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
    for_each_on_team(count, team, [&](std::int64_t t, int) { task(static_cast<int>(t)); });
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
    for_each_on_team(parts, threads, [&](std::int64_t b, int worker) {
        std::int64_t lo = 0, hi = 0;
        block_bounds(first, count, static_cast<int>(b), parts, lo, hi);
        body(lo, hi, worker);
    });
}

// Whether the caller runs inside a team of more than one thread.
bool in_team();

// The threads the team has started besides the callers of its regions (0
// before the first region on more than one thread).
int team_threads();

// The processor time the team's threads have used so far, in seconds.
double team_processor_seconds();

// Calls body(part) for part = 0 .. parts-1 and returns when all are done.
// Inside a team (for_each_on_team) the parts become tasks that any idle
// thread of the team may run; elsewhere they run in order on the calling
// thread.  The parts must write disjoint data.
void run_as_tasks(int parts, void (*body)(void* context, int part), void* context);

template <class Body>
void run_as_tasks(int parts, Body&& body) {
    auto* const run = &body;
    run_as_tasks(
        parts, [](void* context, int part) { (*static_cast<decltype(run)>(context))(part); },
        run);
}

// Subtracts 1 from `counter` as one indivisible step that also orders the
// caller's earlier writes before, and the writes of earlier decrements'
// callers after it (sequentially consistent); returns the new value.
std::int32_t atomic_decrement(std::int32_t& counter);

}  // namespace vatel::platform

#endif
