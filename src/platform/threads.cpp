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

void for_each_on_team(std::int64_t count, int threads,
                      void (*body)(void* context, std::int64_t item, int worker), void* context) {
    if (count <= 0) return;
#if defined(_OPENMP)
    if (threads > 1) {
#pragma omp parallel for num_threads(threads) schedule(dynamic, 1)
        for (std::int64_t item = 0; item < count; ++item) body(context, item, current_thread());
        return;
    }
#else
    static_cast<void>(threads);
#endif
    for (std::int64_t item = 0; item < count; ++item) body(context, item, 0);
}

void run_as_tasks(int parts, void (*body)(void* context, int part), void* context) {
#if defined(_OPENMP)
    if (parts > 1 && in_team()) {
#pragma omp taskloop grainsize(1)
        for (int part = 0; part < parts; ++part) body(context, part);
        return;
    }
#endif
    for (int part = 0; part < parts; ++part) body(context, part);
}

std::int32_t atomic_decrement(std::int32_t& counter) {
    std::int32_t value = 0;
#if defined(_OPENMP)
#pragma omp atomic capture seq_cst
    value = --counter;
#else
    value = --counter;
#endif
    return value;
}

}  // namespace vatel::platform
