// The thread team: every item of every region runs exactly once, on a
// member numbered below the region's thread count; regions started inside
// a region or while the team is busy run in order on their own thread;
// run_as_tasks parts run once each; an exception reaches the caller; and
// the members sleep between regions.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <thread>
#include <vector>

#if defined(__unix__)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "platform/threads.h"

namespace {

namespace pl = vatel::platform;

// Counts how often each item ran and checks the member numbers.
struct ItemLog {
    explicit ItemLog(std::int64_t count) : runs(static_cast<std::size_t>(count)) {}
    std::vector<std::atomic<int>> runs;
    std::atomic<int> bad_worker{0};

    void record(std::int64_t item, int worker, int threads) {
        runs[static_cast<std::size_t>(item)].fetch_add(1);
        if (worker < 0 || worker >= threads) bad_worker.fetch_add(1);
    }
    int items_not_run_once() const {
        int wrong = 0;
        for (const auto& r : runs) wrong += r.load() != 1;
        return wrong;
    }
};

void spin_for(double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
    }
}


TEST(ThreadTeam, EveryItemOnceOnAMemberBelowTheThreadCount) {
    // Item counts around the thread count, and thread counts that change
    // from one region to the next (members left out of a smaller region
    // must not take part in it, nor miss the next larger one).
    const int thread_counts[] = {2, 8, 3, 1, 5, 8, 2};
    const std::int64_t item_counts[] = {0, 1, 2, 4, 7, 8, 9, 100};
    for (int round = 0; round < 50; ++round) {
        for (const int threads : thread_counts) {
            for (const std::int64_t count : item_counts) {
                ItemLog log(count);
                pl::for_each_on_team(count, threads, [&](std::int64_t item, int worker) {
                    log.record(item, worker, threads);
                });
                ASSERT_EQ(log.items_not_run_once(), 0)
                    << threads << " threads, " << count << " items, round " << round;
                ASSERT_EQ(log.bad_worker.load(), 0) << threads << " threads, " << count;
            }
        }
    }
    if (pl::threads_supported()) {
        EXPECT_EQ(pl::team_threads(), 7);
    }
}

TEST(ThreadTeam, ManyShortRegionsOfBlocksAndTasks) {
    // Back-to-back regions with next to nothing in them, one member now
    // and then much slower than the rest (the others reach the end of the
    // region, start to wait and are woken while a member is still busy).
    std::vector<std::int64_t> out(1000, 0);
    for (int region = 0; region < 3000; ++region) {
        const int threads = 1 + region % 8;
        const std::int64_t last = 1 + region % 1000;
        pl::for_blocks(1, last, threads, [&](std::int64_t lo, std::int64_t hi, int block) {
            if (region % 97 == 0 && block == 0) spin_for(200e-6);
            for (std::int64_t i = lo; i <= hi; ++i) out[static_cast<std::size_t>(i - 1)] = region;
        }, 1);
        for (std::int64_t i = 1; i <= last; ++i) {
            ASSERT_EQ(out[static_cast<std::size_t>(i - 1)], region) << "item " << i;
        }
        std::atomic<int> tasks{0};
        pl::for_tasks(5, threads, [&](int t) { tasks.fetch_add(1 << (4 * t)); });
        ASSERT_EQ(tasks.load(), 0x11111) << "region " << region;
    }
}

TEST(ThreadTeam, BalancedBlocksCoverTheRangeWithMemberScratch) {
    for (const int threads : {1, 2, 4, 8}) {
        for (const int blocks : {1, 3, 16, 64}) {
            std::vector<int> seen(257, 0);
            std::vector<std::int64_t> scratch_in_use(static_cast<std::size_t>(threads), 0);
            std::atomic<int> shared_scratch{0};
            pl::for_blocks_balanced(1, 257, threads, blocks,
                                    [&](std::int64_t lo, std::int64_t hi, int worker) {
                                        auto& mine = scratch_in_use[static_cast<std::size_t>(worker)];
                                        if (mine != 0) shared_scratch.fetch_add(1);
                                        mine = lo;
                                        for (std::int64_t i = lo; i <= hi; ++i) ++seen[static_cast<std::size_t>(i - 1)];
                                        mine = 0;
                                    });
            for (int i = 0; i < 257; ++i) ASSERT_EQ(seen[static_cast<std::size_t>(i)], 1) << i;
            EXPECT_EQ(shared_scratch.load(), 0) << threads << " threads, " << blocks << " blocks";
        }
    }
}

TEST(ThreadTeam, NestedRegionsRunInOrderOnTheCallingThread) {
    const int threads = 4;
    ItemLog outer(16);
    std::atomic<int> misplaced{0};
    pl::for_each_on_team(16, threads, [&](std::int64_t item, int worker) {
        outer.record(item, worker, threads);
        const std::thread::id me = std::this_thread::get_id();
        std::vector<int> order;
        pl::for_blocks(1, 40, threads, [&](std::int64_t lo, std::int64_t, int block) {
            if (std::this_thread::get_id() != me || pl::current_thread() != worker) {
                misplaced.fetch_add(1);
            }
            order.push_back(block);
            static_cast<void>(lo);
        }, 1);
        for (std::size_t b = 0; b < order.size(); ++b) {
            if (order[b] != static_cast<int>(b)) misplaced.fetch_add(1);
        }
    });
    EXPECT_EQ(outer.items_not_run_once(), 0);
    EXPECT_EQ(misplaced.load(), 0);
}

TEST(ThreadTeam, ARegionOfASecondThreadWhileTheTeamIsBusyRunsOnThatThread) {
    if (!pl::threads_supported()) GTEST_SKIP() << "built without OpenMP";
    std::atomic<bool> second_done{false};
    std::atomic<int> wrong{0};
    ItemLog second_log(50);
    pl::for_each_on_team(4, 4, [&](std::int64_t item, int) {
        if (item != 0) return;
        std::thread second([&] {
            const std::thread::id me = std::this_thread::get_id();
            pl::for_each_on_team(50, 4, [&](std::int64_t i, int worker) {
                second_log.record(i, worker, 1);
                if (std::this_thread::get_id() != me) wrong.fetch_add(1);
            });
            second_done.store(true);
        });
        second.join();
    });
    EXPECT_TRUE(second_done.load());
    EXPECT_EQ(second_log.items_not_run_once(), 0);
    EXPECT_EQ(second_log.bad_worker.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
}

TEST(ThreadTeam, TaskPartsRunOnceInsideAndInOrderOutsideATeam) {
    std::vector<int> order;
    pl::run_as_tasks(5, [&](int part) { order.push_back(part); });
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));

    for (const int threads : {2, 4, 8}) {
        // Items of very different lengths, each putting up parts, some of
        // which put up parts of their own.
        const int items = 12, parts = 7, sub_parts = 3;
        std::vector<std::atomic<int>> runs(static_cast<std::size_t>(items * parts * sub_parts));
        std::atomic<int> bad_worker{0};
        pl::for_each_on_team(items, threads, [&](std::int64_t item, int) {
            if (item % 5 == 0) spin_for(100e-6);
            pl::run_as_tasks(parts, [&](int part) {
                if (pl::current_thread() < 0 || pl::current_thread() >= threads) {
                    bad_worker.fetch_add(1);
                }
                pl::run_as_tasks(sub_parts, [&](int sub) {
                    runs[static_cast<std::size_t>((item * parts + part) * sub_parts + sub)]
                        .fetch_add(1);
                });
            });
        });
        int wrong = 0;
        for (const auto& r : runs) wrong += r.load() != 1;
        EXPECT_EQ(wrong, 0) << threads << " threads";
        EXPECT_EQ(bad_worker.load(), 0) << threads << " threads";
    }
}

TEST(ThreadTeam, AnExceptionReachesTheCallerAndTheTeamStaysUsable) {
    for (const int threads : {1, 4}) {
        EXPECT_THROW(pl::for_each_on_team(40, threads,
                                          [&](std::int64_t item, int) {
                                              if (item == 17) throw std::runtime_error("item");
                                          }),
                     std::runtime_error);
        ItemLog log(40);
        pl::for_each_on_team(40, threads, [&](std::int64_t item, int worker) {
            log.record(item, worker, threads);
        });
        EXPECT_EQ(log.items_not_run_once(), 0) << threads << " threads";
    }
}

TEST(ThreadTeam, AnExceptionOfATaskPartReachesTheCallerAfterTheGroupEnds) {
    // A part that throws, whether run by the group's owner or by another
    // member, must neither end the process nor let the owner leave while
    // other members still run parts of its group (its group lives on the
    // owner's stack).  Every part still runs exactly once, and the team is
    // usable afterwards.
    for (const int threads : {2, 4, 8}) {
        for (int round = 0; round < 20; ++round) {
            const int items = 16, parts = 6;
            std::vector<std::atomic<int>> runs(static_cast<std::size_t>(items * parts));
            EXPECT_THROW(pl::for_each_on_team(items, threads,
                                              [&](std::int64_t item, int) {
                                                  pl::run_as_tasks(parts, [&](int part) {
                                                      spin_for(5e-6);
                                                      runs[static_cast<std::size_t>(
                                                               item * parts + part)]
                                                          .fetch_add(1);
                                                      if (part % 2 == 1) {
                                                          throw std::runtime_error("part");
                                                      }
                                                  });
                                              }),
                         std::runtime_error)
                << threads << " threads";
            // The items after the first failure may be skipped, but no
            // part of a group that started runs twice.
            int twice = 0;
            for (const auto& r : runs) twice += r.load() > 1;
            EXPECT_EQ(twice, 0) << threads << " threads, round " << round;
        }
        ItemLog log(40);
        pl::for_each_on_team(40, threads, [&](std::int64_t item, int worker) {
            log.record(item, worker, threads);
        });
        EXPECT_EQ(log.items_not_run_once(), 0) << threads << " threads";
    }
}

TEST(ThreadTeam, TeamQueriesFromAnotherThreadWhileTheTeamGrows) {
    // team_threads() and team_processor_seconds() read the team's thread
    // list from any thread while a region may be starting more threads.
    // (A fault here shows as a data race under ThreadSanitizer, or as a
    // thread count that goes down.)
    std::atomic<bool> done{false};
    std::atomic<int> shrank{0};
    std::thread watcher([&] {
        int last = 0;
        while (!done.load()) {
            const int now = pl::team_threads();
            if (now < last) shrank.fetch_add(1);
            last = now;
            static_cast<void>(pl::team_processor_seconds());
        }
    });
    for (int threads = 2; threads <= 8; ++threads) {
        ItemLog log(threads);
        pl::for_each_on_team(threads, threads, [&](std::int64_t item, int worker) {
            log.record(item, worker, threads);
        });
        EXPECT_EQ(log.items_not_run_once(), 0) << threads << " threads";
    }
    done.store(true);
    watcher.join();
    EXPECT_EQ(shrank.load(), 0);
    if (pl::threads_supported()) {
        EXPECT_GE(pl::team_threads(), 7);
    }
}

#if defined(__unix__)
TEST(ThreadTeam, TheChildOfAForkRunsRegionsWhileAnotherThreadQueriedTheTeam) {
    // Another thread holds the team's lock now and then (team queries) while
    // this one forks after a threaded region: the child must not inherit the
    // lock held, and runs threaded regions with a team of its own.
    pl::for_each_on_team(8, 4, [](std::int64_t, int) {});
    std::atomic<bool> done{false};
    std::thread querier([&] {
        while (!done.load()) static_cast<void>(pl::team_threads());
    });
    int failed = 0;
    for (int round = 0; round < 40 && failed == 0; ++round) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            std::vector<std::atomic<int>> runs(64);
            pl::for_each_on_team(64, 4, [&](std::int64_t item, int) {
                runs[static_cast<std::size_t>(item)].fetch_add(1);
            });
            int wrong = 0;
            for (const auto& r : runs) wrong += r.load() != 1;
            _exit(wrong == 0 ? 0 : 1);
        }
        // A child stuck on the lock never ends: give it five seconds.
        int status = 0;
        pid_t ended = 0;
        for (int wait = 0; wait < 500 && ended == 0; ++wait) {
            ended = waitpid(child, &status, WNOHANG);
            if (ended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (ended == 0) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            ++failed;
        } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            ++failed;
        }
    }
    done.store(true);
    querier.join();
    EXPECT_EQ(failed, 0);
}
#endif

TEST(ThreadTeam, MembersSleepBetweenRegions) {
    if (!pl::threads_supported()) GTEST_SKIP() << "built without OpenMP";
    // Every item waits until all eight are running, so all seven member
    // threads have started (and taken part) when the region ends.
    std::atomic<int> running{0};
    pl::for_each_on_team(8, 8, [&](std::int64_t, int) {
        running.fetch_add(1);
        while (running.load() < 8) std::this_thread::yield();
    });
    ASSERT_EQ(running.load(), 8);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Seven members idle for 0.3 s: spinning would cost them about 2 s of
    // processor time; asleep they cost next to nothing.  (Their own time:
    // the host's BLAS may have threads of its own spinning meanwhile.)
    const double before = pl::team_processor_seconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double idle_cpu = pl::team_processor_seconds() - before;
    EXPECT_GT(before, 0.0);
    EXPECT_LT(idle_cpu, 0.05);
}

TEST(ThreadTeam, AtomicDecrementReachesZeroOnce) {
    std::int32_t counter = 8 * 1000;
    std::atomic<int> zeros{0};
    pl::for_each_on_team(8 * 1000, 8, [&](std::int64_t, int) {
        if (pl::atomic_decrement(counter) == 0) zeros.fetch_add(1);
    });
    EXPECT_EQ(counter, 0);
    EXPECT_EQ(zeros.load(), 1);
}

}  // namespace
