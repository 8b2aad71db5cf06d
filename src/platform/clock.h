// Process-time clock of the phase timings.
#ifndef VATEL_PLATFORM_CLOCK_H
#define VATEL_PLATFORM_CLOCK_H

namespace vatel::platform {

// User plus system processor time consumed by this process, in seconds.
double process_seconds();

}  // namespace vatel::platform

#endif
