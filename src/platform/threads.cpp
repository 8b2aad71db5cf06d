// The thread team of the fits (see threads.h).
//
// Layout.  One Team per process holds its member threads and one Signal
// per thread.  A region is a Region on the stack of its calling thread
// (member 0): the items and their body, the members busy with items, and
// the open groups of run_as_tasks.  The team publishes a region through
// its gate, one word holding the region's sequence number, whether the
// region still admits members and how many it has admitted.  Waiting
// threads watch the gate; each admits itself with a compare-and-swap that
// also gives it its member number (1, 2, ... in order of arrival), up to
// the region's member count.
//
// Late members.  A region never waits for a member to arrive: the caller
// works through the items with whoever has come, and when no item is left
// it closes the gate and waits only for the members it admitted.  So a
// thread that the system has not yet run (a busy machine) delays nothing;
// it finds the gate closed, or nothing left to do.
//
// Waiting.  Every wait is spin-then-block: a thread polls its condition
// for kSpinSeconds, then sleeps on its Signal's condition variable.  Each
// change of a condition that someone may wait for is followed by notify()
// of the Signal of every thread that may wait for it; notify() touches the
// mutex only when that thread sleeps.  Both sides use sequentially
// consistent operations on the sleeper count and on the condition, so
// either the waker sees the sleeper or the sleeper sees the change.
//
// Errors.  The first exception of an item is kept and no further item is
// handed out; the first exception of a part of a run_as_tasks group is
// kept and the part counts as done (the other parts still run).  The
// caller, or the group's owner, rethrows it only once every member has
// left the region or every part has finished, so nothing outlives the
// region or group it belongs to.
//
// Fork.  The team's mutex is held across fork(), so the child never
// inherits it locked by a thread it does not have; the child forgets the
// parent's team and starts its own at its first region.
#include "platform/threads.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif
#if defined(__unix__) || defined(__APPLE__)
#include <pthread.h>
#endif
#if defined(_OPENMP)
#include <omp.h>
#endif

namespace vatel::platform {

namespace {

// How long a waiting member polls before it sleeps: longer than the
// serial steps between the regions of an iteration, far shorter than
// anything a person would notice as a busy processor.
constexpr double kSpinSeconds = 50e-6;

// The most members of one region (the rest of a larger request is not
// used: the items are shared among fewer threads).
constexpr int kMostThreads = 1024;

void relax() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
}

// One member's place to sleep.
class Signal {
public:
    // Returns once ready() holds: polls it, then sleeps until notify().
    template <class Ready>
    void await(Ready&& ready) {
        if (ready()) return;
        const auto start = std::chrono::steady_clock::now();
        const auto budget = std::chrono::duration<double>(kSpinSeconds);
        for (int polls = 1;; ++polls) {
            relax();
            if (ready()) return;
            if (polls % 64 == 0 && std::chrono::steady_clock::now() - start > budget) break;
        }
        std::unique_lock<std::mutex> lock(mutex_);
        sleepers_.fetch_add(1);
        while (!ready()) wake_.wait(lock);
        sleepers_.fetch_sub(1);
    }

    // Wakes the member if it sleeps; call after making its condition true.
    void notify() {
        if (sleepers_.load() == 0) return;
        { const std::lock_guard<std::mutex> lock(mutex_); }
        wake_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    std::atomic<int> sleepers_{0};
};

// The parts of one run_as_tasks call.
struct Group {
    void (*body)(void* context, int part);
    void* context;
    int parts;
    Signal* owner;  // the signal of the member that waits for the parts
    int next = 0;   // the next part to hand out, under the region's group mutex
    std::mutex error_mutex;
    std::exception_ptr error;  // the first exception of a part, for the owner
    std::atomic<int> done{0};
};

// Runs one part of `group`, keeping an exception for the owner: the part
// counts as done either way, so the owner never waits for it forever nor
// leaves while another thread still runs a part of its group.
void run_part(Group& group, int part) {
    try {
        group.body(group.context, part);
    } catch (...) {
        const std::lock_guard<std::mutex> lock(group.error_mutex);
        if (!group.error) group.error = std::current_exception();
    }
}

struct Region {
    std::int64_t count;
    void (*body)(void* context, std::int64_t item, int worker);
    void* context;
    int members;
    std::atomic<std::int64_t> next{0};
    std::atomic<int> busy{0};    // members still running items
    std::atomic<int> groups{0};  // groups with parts not yet handed out
    std::mutex group_mutex;
    std::vector<Group*> open;    // those groups
    std::mutex error_mutex;
    std::exception_ptr error;
};

// The region, member number and signal of the calling thread while it
// takes part in a region.
thread_local Region* tls_region = nullptr;
thread_local int tls_member = 0;
thread_local Signal* tls_signal = nullptr;

// The next part of `group` (-1 when none is left), with the region's group
// mutex held; the group is closed when its last part is handed out.
int claim_part(Region& region, Group& group) {
    if (group.next >= group.parts) return -1;
    const int part = group.next++;
    if (group.next == group.parts) {
        region.open.erase(std::find(region.open.begin(), region.open.end(), &group));
        region.groups.fetch_sub(1);
    }
    return part;
}

// Takes one part of an open group of the region, if any, and runs it.
bool run_open_part(Region& region) {
    if (region.groups.load() == 0) return false;
    Group* group = nullptr;
    int part = -1;
    {
        const std::lock_guard<std::mutex> lock(region.group_mutex);
        if (!region.open.empty()) {
            group = region.open.front();
            part = claim_part(region, *group);
        }
    }
    if (part < 0) return false;
    // The owner may return, and its group end, as soon as the count is
    // complete: nothing of the group is read after the count.
    Signal* const owner = group->owner;
    const int parts = group->parts;
    run_part(*group, part);
    if (group->done.fetch_add(1) + 1 == parts) owner->notify();
    return true;
}

std::mutex& team_mutex();

class Team {
public:
    Team()
        : member_signal_(std::make_unique<std::atomic<Signal*>[]>(
              static_cast<std::size_t>(kMostThreads))) {
        // Room for every thread's signal up front: threads look their
        // signals up while later ones are added, so the vector never moves.
        signals_.reserve(static_cast<std::size_t>(kMostThreads));
        threads_.reserve(static_cast<std::size_t>(kMostThreads));
        signals_.push_back(std::make_unique<Signal>());
    }

    ~Team() {
        stop_.store(true);
        for (std::size_t t = 1; t < signals_.size(); ++t) signals_[t]->notify();
        for (std::thread& thread : threads_) thread.join();
    }

    // Runs the region with up to region.members members, the caller as
    // member 0; false (nothing run) when the team is busy or its threads
    // cannot be started.
    bool run(Region& region) {
        bool idle = false;
        if (!busy_.compare_exchange_strong(idle, true)) return false;
        if (!grow(region.members - 1)) {
            busy_.store(false);
            return false;
        }
        Signal& own = *signals_[0];
        for (int t = 1; t < region.members; ++t) member_signal_[t].store(nullptr);
        member_signal_[0].store(&own);
        region.busy.store(1);
        left_.store(0);
        region_.store(&region);
        members_.store(region.members);
        sequence_ += 1;
        gate_.store(sequence_ << kSequenceShift);
        for (int t = 1; t < region.members; ++t) signals_[static_cast<std::size_t>(t)]->notify();
        take_part(region, 0, own);
        const std::uint64_t admitted = gate_.fetch_or(kClosed) & kAdmittedMask;
        own.await([&] { return left_.load() == admitted; });
        region_.store(nullptr);
        busy_.store(false);
        if (region.error) std::rethrow_exception(region.error);
        return true;
    }

    int size() const { return static_cast<int>(threads_.size()); }

    // Processor time of the team's threads so far.
    double processor_seconds() {
        double total = 0.0;
#if defined(__unix__)
        for (std::thread& thread : threads_) {
            clockid_t clock{};
            timespec t{};
            if (pthread_getcpuclockid(thread.native_handle(), &clock) == 0 &&
                clock_gettime(clock, &t) == 0) {
                total += static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
            }
        }
#endif
        return total;
    }

    // Wakes the members of the running region but `except`.
    void notify_members(int except) {
        const int members = members_.load();
        for (int t = 0; t < members; ++t) {
            Signal* const s = member_signal_[t].load();
            if (t != except && s != nullptr) s->notify();
        }
    }


private:
    static constexpr int kSequenceShift = 32;
    static constexpr std::uint64_t kClosed = std::uint64_t{1} << 31;
    static constexpr std::uint64_t kAdmittedMask = kClosed - 1;

    // Starts threads until there are `wanted`, under the team mutex: the
    // thread list is read by team_threads() and team_processor_seconds()
    // from any thread.
    bool grow(int wanted) {
        if (size() >= wanted) return true;
        const std::lock_guard<std::mutex> lock(team_mutex());
        try {
            while (size() < wanted) {
                signals_.push_back(std::make_unique<Signal>());
                Signal* const own = signals_.back().get();
                threads_.emplace_back([this, own] { serve(*own); });
            }
        } catch (const std::exception&) {
            if (signals_.size() > threads_.size() + 1) signals_.pop_back();
            return size() >= wanted;
        }
        return true;
    }

    void serve(Signal& own) {
        std::uint64_t seen = 0;
        for (;;) {
            own.await([&] { return (gate_.load() >> kSequenceShift) != seen || stop_.load(); });
            if (stop_.load()) return;
            std::uint64_t gate = gate_.load();
            seen = gate >> kSequenceShift;
            // Admit this thread while the region is open and short of members.
            for (;;) {
                const std::uint64_t admitted = gate & kAdmittedMask;
                if ((gate & kClosed) != 0 ||
                    admitted + 1 >= static_cast<std::uint64_t>(members_.load())) {
                    break;
                }
                if (gate_.compare_exchange_weak(gate, gate + 1)) {
                    // Admitted: the region lasts until this thread has left.
                    Region& region = *region_.load();
                    const int member = static_cast<int>(admitted) + 1;
                    region.busy.fetch_add(1);
                    member_signal_[member].store(&own);
                    take_part(region, member, own);
                    left_.fetch_add(1);
                    signals_[0]->notify();
                    break;
                }
                if ((gate >> kSequenceShift) != seen) break;
            }
        }
    }

    void take_part(Region& region, int member, Signal& own) {
        tls_region = &region;
        tls_member = member;
        tls_signal = &own;
        try {
            for (;;) {
                const std::int64_t item = region.next.fetch_add(1);
                if (item >= region.count) break;
                region.body(region.context, item, member);
            }
        } catch (...) {
            const std::lock_guard<std::mutex> lock(region.error_mutex);
            if (!region.error) region.error = std::current_exception();
            region.next.store(region.count);
        }
        // Out of items: run the parts other members put up until every
        // member is out of its items too.  (A member admitted after that
        // finds no item, so it puts up no parts.)
        if (region.busy.fetch_sub(1) == 1) {
            notify_members(member);
        } else {
            for (;;) {
                while (run_open_part(region)) {
                }
                if (region.busy.load() == 0) break;
                own.await([&] { return region.busy.load() == 0 || region.groups.load() != 0; });
            }
        }
        tls_region = nullptr;
        tls_member = 0;
        tls_signal = nullptr;
    }

    std::vector<std::thread> threads_;
    std::vector<std::unique_ptr<Signal>> signals_;  // by thread, 0 the callers'
    std::unique_ptr<std::atomic<Signal*>[]> member_signal_;  // by member of the region
    std::atomic<bool> busy_{false};
    std::atomic<bool> stop_{false};
    std::atomic<Region*> region_{nullptr};
    std::atomic<int> members_{0};
    std::atomic<std::uint64_t> left_{0};  // admitted members out of the region
    std::uint64_t sequence_ = 0;
    std::atomic<std::uint64_t> gate_{0};
};

// The team, made at its first use.  In the child of a fork the threads are
// gone: that process starts a team of its own and leaves the parent's
// (whose threads it cannot join) unreleased.  The fork holds the team
// mutex, so the child never inherits it locked by a thread it does not
// have.
std::unique_ptr<Team>& team_holder() {
    static std::unique_ptr<Team> holder;
    return holder;
}

std::mutex& team_mutex() {
    static std::mutex mutex;
    return mutex;
}

#if defined(__unix__) || defined(__APPLE__)
void hold_team_for_fork() { team_mutex().lock(); }
void release_team_after_fork() { team_mutex().unlock(); }
void forget_team_in_child() {
    static_cast<void>(team_holder().release());
    team_mutex().unlock();
}
#endif

Team& team() {
    static const bool hooked = [] {
#if defined(__unix__) || defined(__APPLE__)
        pthread_atfork(hold_team_for_fork, release_team_after_fork, forget_team_in_child);
#endif
        return true;
    }();
    static_cast<void>(hooked);
    const std::lock_guard<std::mutex> lock(team_mutex());
    std::unique_ptr<Team>& holder = team_holder();
    if (!holder) holder = std::make_unique<Team>();
    return *holder;
}

void notify_region_members(int except) { team().notify_members(except); }

}  // namespace

bool threads_supported() {
#if defined(_OPENMP)
    return true;
#else
    return false;
#endif
}

int available_threads() {
#if defined(_OPENMP)
    return omp_get_num_procs();
#else
    return 1;
#endif
}

int usable_threads(int requested) {
    if (!threads_supported() || requested < 1) return 1;
    return requested;
}

int current_thread() { return tls_member; }

bool in_team() { return tls_region != nullptr && tls_region->members > 1; }

int team_threads() {
    const std::lock_guard<std::mutex> lock(team_mutex());
    return team_holder() ? team_holder()->size() : 0;
}

double team_processor_seconds() {
    const std::lock_guard<std::mutex> lock(team_mutex());
    return team_holder() ? team_holder()->processor_seconds() : 0.0;
}

void for_each_on_team(std::int64_t count, int threads,
                      void (*body)(void* context, std::int64_t item, int worker), void* context) {
    if (count <= 0) return;
    if (threads > 1 && threads_supported() && tls_region == nullptr) {
        Region region;
        region.count = count;
        region.body = body;
        region.context = context;
        region.members = std::min(threads, kMostThreads);
        if (team().run(region)) return;
    }
    for (std::int64_t item = 0; item < count; ++item) body(context, item, 0);
}

void run_as_tasks(int parts, void (*body)(void* context, int part), void* context) {
    Region* const region = tls_region;
    if (parts <= 1 || region == nullptr || region->members <= 1) {
        for (int part = 0; part < parts; ++part) body(context, part);
        return;
    }
    Group group;
    group.body = body;
    group.context = context;
    group.parts = parts;
    group.owner = tls_signal;
    {
        const std::lock_guard<std::mutex> lock(region->group_mutex);
        region->open.push_back(&group);
        region->groups.fetch_add(1);
    }
    notify_region_members(tls_member);
    // The owner runs the parts nobody has taken, then waits for the rest.
    for (;;) {
        int part = -1;
        {
            const std::lock_guard<std::mutex> lock(region->group_mutex);
            part = claim_part(*region, group);
        }
        if (part < 0) break;
        run_part(group, part);
        group.done.fetch_add(1);
    }
    tls_signal->await([&] { return group.done.load() == parts; });
    if (group.error) std::rethrow_exception(group.error);
}

std::int32_t atomic_decrement(std::int32_t& counter) {
    return __atomic_sub_fetch(&counter, 1, __ATOMIC_SEQ_CST);
}

}  // namespace vatel::platform
