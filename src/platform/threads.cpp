// Thread counts from OpenMP, when the library is built with it.
#include "platform/threads.h"

#if defined(_OPENMP)
#include <omp.h>
#endif

namespace vatel::platform {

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

int current_thread() {
#if defined(_OPENMP)
    return omp_get_thread_num();
#else
    return 0;
#endif
}

bool in_team() {
#if defined(_OPENMP)
    return omp_in_parallel() != 0 && omp_get_num_threads() > 1;
#else
    return false;
#endif
}

}  // namespace vatel::platform
