// BLAS thread control, found at run time (see blas_threads.h).  OpenBLAS
// exports openblas_get_num_threads and openblas_set_num_threads; other BLAS
// libraries do not, and are left alone.
#include "platform/blas_threads.h"

#include <dlfcn.h>

namespace vatel::platform {

namespace {

using GetThreads = int (*)();
using SetThreads = void (*)(int);

struct ThreadControl {
    GetThreads get = nullptr;
    SetThreads set = nullptr;
};

ThreadControl thread_control() {
    ThreadControl c;
    c.get = reinterpret_cast<GetThreads>(dlsym(RTLD_DEFAULT, "openblas_get_num_threads"));
    c.set = reinterpret_cast<SetThreads>(dlsym(RTLD_DEFAULT, "openblas_set_num_threads"));
    if (c.get == nullptr || c.set == nullptr) return {};
    return c;
}

}  // namespace

SingleThreadedBlas::SingleThreadedBlas() {
    const ThreadControl c = thread_control();
    if (c.get == nullptr) return;
    previous_ = c.get();
    if (previous_ != 1) c.set(1);
}

SingleThreadedBlas::~SingleThreadedBlas() {
    if (previous_ <= 1) return;
    const ThreadControl c = thread_control();
    if (c.set != nullptr) c.set(previous_);
}

}  // namespace vatel::platform
