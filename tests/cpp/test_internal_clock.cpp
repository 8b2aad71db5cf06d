// The process-time clock of the phase timings: it counts the processor time
// of every thread of the process.  (That it does not count waiting is not
// tested: idle BLAS and OpenMP threads of the test process may spin.)
#include <gtest/gtest.h>

#include <time.h>

#include <thread>

#include "boundary/vatel.h"
#include "platform/clock.h"

namespace {

double thread_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

// Keeps the calling thread busy until it has used `seconds` of its own
// processor time.
void spin_for(double seconds) {
    const double until = thread_seconds() + seconds;
    volatile double sink = 0.0;
    while (thread_seconds() < until) sink = sink + 1.0;
}

TEST(ProcessClock, CountsTheTimeOfEveryThread) {
    constexpr double kBusy = 0.15;
    const double before = vatel::platform::process_seconds();
    std::thread other([] { spin_for(kBusy); });
    spin_for(kBusy);
    other.join();
    const double elapsed = vatel::platform::process_seconds() - before;
    // Both threads' time, whatever the wall-clock time they took.
    EXPECT_GE(elapsed, 2 * kBusy * 0.98);
}

TEST(ProcessClock, GtimerReadsTheSameClockInSinglePrecision) {
    const double before = vatel::platform::process_seconds();
    spin_for(0.05);
    const float reading = gtimer_();
    const double after = vatel::platform::process_seconds();
    EXPECT_GE(static_cast<double>(reading), static_cast<float>(before));
    EXPECT_LE(static_cast<double>(reading), static_cast<float>(after));
    EXPECT_GE(after - before, 0.05 * 0.98);
}

}  // namespace
