#include "platform/clock.h"

#include <sys/resource.h>
#include <time.h>

#include "boundary/vatel.h"

namespace vatel::platform {

namespace {

// The same time from getrusage, where the process clock of clock_gettime is
// missing: user plus system time, to the microsecond.
double rusage_seconds() {
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) != 0) return 0.0;
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec);
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace

// The process's CPU-time clock counts the user and system time of all its
// threads, as getrusage does, and is read by a lighter system call (each
// driver call reads the clock once per phase and once more).
double process_seconds() {
#if defined(CLOCK_PROCESS_CPUTIME_ID)
    timespec now{};
    if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now) == 0) {
        return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
    }
#endif
    return rusage_seconds();
}

}  // namespace vatel::platform

extern "C" VATEL_EXPORT float gtimer_() {
    return static_cast<float>(vatel::platform::process_seconds());
}
