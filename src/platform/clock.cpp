#include "platform/clock.h"

#include <sys/resource.h>

#include "boundary/vatel.h"

namespace vatel::platform {

double process_seconds() {
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) != 0) return 0.0;
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec);
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace vatel::platform

extern "C" VATEL_EXPORT float gtimer_() {
    return static_cast<float>(vatel::platform::process_seconds());
}
