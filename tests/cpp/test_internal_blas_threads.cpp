// The fits run their level-1 BLAS calls on one thread, and leave the BLAS's
// own thread setting as they found it.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include "platform/blas_threads.h"

namespace {

using GetThreads = int (*)();
using SetThreads = void (*)(int);

TEST(SingleThreadedBlas, OneThreadInsideAndTheSettingRestoredAfter) {
    // Load OpenBLAS into the process's global scope where it is installed
    // (R's processes have it there whenever R uses it).
    dlopen("libopenblas.so.0", RTLD_NOW | RTLD_GLOBAL);
    const auto get = reinterpret_cast<GetThreads>(dlsym(RTLD_DEFAULT, "openblas_get_num_threads"));
    const auto set = reinterpret_cast<SetThreads>(dlsym(RTLD_DEFAULT, "openblas_set_num_threads"));
    if (get == nullptr || set == nullptr) {
        vatel::platform::SingleThreadedBlas guard;
        EXPECT_EQ(guard.previous_threads(), 0);
        GTEST_SKIP() << "the BLAS has no thread control";
    }
    const int original = get();
    for (int threads : {3, 1}) {
        set(threads);
        const int before = get();
        {
            vatel::platform::SingleThreadedBlas guard;
            EXPECT_EQ(guard.previous_threads(), before);
            EXPECT_EQ(get(), 1);
        }
        EXPECT_EQ(get(), before);
    }
    set(original);
}

}  // namespace
