// Private instances of the library, each with its own choice of kernels.
//
// The library chooses the instruction set of its kernels once per process,
// and VATEL_KERNELS can only lower that choice.  To compare the paths in
// one test, LibraryInstance loads a private copy of the shared library
// (dlopen of a copied file gives a separate instance with its own state)
// while VATEL_KERNELS holds the requested path, and makes the copy choose
// at once; the environment is then restored, so the library the test is
// linked with keeps the choice of the environment the test was started in.
#ifndef VATEL_TEST_LIBRARY_INSTANCE_H
#define VATEL_TEST_LIBRARY_INSTANCE_H

#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "boundary/vatel.h"

#ifndef VATEL_LIBRARY_PATH
#error "VATEL_LIBRARY_PATH must name the shared library under test"
#endif

namespace vatel_test {

class LibraryInstance {
public:
    // kernels: a value of VATEL_KERNELS ("portable", "avx2", "native").
    explicit LibraryInstance(const std::string& kernels) : kernels_(kernels) {
        const std::string copy = copy_library();
        const char* previous = std::getenv("VATEL_KERNELS");
        const std::string saved = previous ? previous : "";
        setenv("VATEL_KERNELS", kernels.c_str(), 1);
        handle_ = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
        unlink(copy.c_str());
        if (handle_ != nullptr) choose_now();
        if (previous) {
            setenv("VATEL_KERNELS", saved.c_str(), 1);
        } else {
            unsetenv("VATEL_KERNELS");
        }
        if (handle_ == nullptr) throw std::runtime_error(std::string("dlopen: ") + dlerror());
    }
    ~LibraryInstance() { dlclose(handle_); }
    LibraryInstance(const LibraryInstance&) = delete;
    LibraryInstance& operator=(const LibraryInstance&) = delete;

    const std::string& kernels() const { return kernels_; }

    template <class Fn>
    Fn routine(const char* name) const {
        void* p = dlsym(handle_, name);
        if (p == nullptr) throw std::runtime_error(std::string("dlsym: ") + name);
        return reinterpret_cast<Fn>(p);
    }

private:
    static std::string copy_library() {
        char path[] = "/tmp/vatel-instance-XXXXXX";
        const int fd = mkstemp(path);
        if (fd < 0) throw std::runtime_error("mkstemp failed");
        close(fd);
        std::ifstream in(VATEL_LIBRARY_PATH, std::ios::binary);
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << in.rdbuf();
        return path;
    }

    // An empty update makes the instance settle its kernel choice while
    // VATEL_KERNELS is set.
    void choose_now() const {
        const std::int32_t zero = 0;
        const std::int32_t start[] = {1, 1};
        double y = 0.0;
        routine<vatel_vector_kernel>("smxpy1_")(&zero, &zero, &y, start, &y);
    }

    std::string kernels_;
    void* handle_ = nullptr;
};

// The paths to compare with the library the test is linked with; those the
// processor lacks fall back to a path it has, which still must agree.
inline std::vector<std::string> kernel_paths() { return {"portable", "avx2", "native"}; }

}  // namespace vatel_test

#endif
