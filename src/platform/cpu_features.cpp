#include "platform/cpu_features.h"

#include <cstdlib>
#include <cstring>

#if defined(__linux__) || defined(__APPLE__)
#include <unistd.h>
#endif
#if defined(__APPLE__)
#include <sys/sysctl.h>
#include <sys/types.h>
#endif

namespace vatel::platform {
namespace {

constexpr std::int64_t kFallbackL2Bytes = 256 * 1024;

VectorIsa probe_isa() {
#if (defined(__x86_64__) || defined(_M_X64)) && (defined(__GNUC__) || defined(__clang__))
    // __builtin_cpu_supports also checks that the operating system saves
    // the wide registers (XCR0), so a "yes" means the instructions can run.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return VectorIsa::avx512;
    if (__builtin_cpu_supports("avx2")) return VectorIsa::avx2;
#endif
    return VectorIsa::portable;
}

std::int64_t probe_l2_bytes() {
#if defined(_SC_LEVEL2_CACHE_SIZE)
    const long bytes = sysconf(_SC_LEVEL2_CACHE_SIZE);
    if (bytes > 0) return bytes;
#endif
#if defined(__APPLE__)
    std::int64_t size = 0;
    std::size_t len = sizeof(size);
    if (sysctlbyname("hw.l2cachesize", &size, &len, nullptr, 0) == 0 && size > 0) return size;
#endif
    return kFallbackL2Bytes;
}

}  // namespace

VectorIsa capped_isa(VectorIsa detected, const char* request) {
    if (request == nullptr) return detected;
    if (std::strcmp(request, "portable") == 0) return VectorIsa::portable;
    if (std::strcmp(request, "avx2") == 0 && detected > VectorIsa::avx2) return VectorIsa::avx2;
    return detected;
}

VectorIsa detected_isa() {
    static const VectorIsa isa = probe_isa();
    return isa;
}

VectorIsa kernel_isa() {
    static const VectorIsa isa = capped_isa(detected_isa(), std::getenv("VATEL_KERNELS"));
    return isa;
}

std::int64_t l2_cache_bytes() {
    static const std::int64_t bytes = probe_l2_bytes();
    return bytes;
}

}  // namespace vatel::platform
