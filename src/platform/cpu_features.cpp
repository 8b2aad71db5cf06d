/*
 * Probes the processor and the operating system for the vector instruction set, the popcount
 * instruction and the cache sizes. Each public getter keeps its result in a function-local static,
 * so the probe runs at the first call, once even when threads race for it, and later calls read
 * the stored value. kernel_isa() takes the result of detected_isa() and lowers it through
 * capped_isa(). parse_cache_size() and capped_isa() keep no state and depend on their arguments
 * alone.
 */
#include "platform/cpu_features.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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
    // The widest set is asked for first: a processor with AVX-512 also reports AVX2, so the
    // reverse order would hide avx512.
    if (__builtin_cpu_supports("avx512f")) return VectorIsa::avx512;
    if (__builtin_cpu_supports("avx2")) return VectorIsa::avx2;
#endif
    return VectorIsa::portable;
}

// A cache size from sysconf (`sysconf_name`, -1 for none) or, on macOS,
// from sysctl (`sysctl_name`); 0 when neither says.
std::int64_t system_cache_bytes(long sysconf_name, const char* sysctl_name) {
#if defined(__linux__) || defined(__APPLE__)
    if (sysconf_name >= 0) {
        const long bytes = sysconf(static_cast<int>(sysconf_name));
        // sysconf may answer 0 or -1 for a size it does not know; both fall through to the next
        // source.
        if (bytes > 0) return bytes;
    }
#endif
#if defined(__APPLE__)
    std::int64_t size = 0;
    std::size_t len = sizeof(size);
    if (sysctlbyname(sysctl_name, &size, &len, nullptr, 0) == 0 && size > 0) return size;
#endif
    (void)sysconf_name;
    (void)sysctl_name;
    return 0;
}

#if defined(_SC_LEVEL2_CACHE_SIZE)
constexpr long kSysconfL2 = _SC_LEVEL2_CACHE_SIZE;
#else
constexpr long kSysconfL2 = -1;
#endif
#if defined(_SC_LEVEL3_CACHE_SIZE)
constexpr long kSysconfL3 = _SC_LEVEL3_CACHE_SIZE;
#else
constexpr long kSysconfL3 = -1;
#endif

std::int64_t probe_l2_bytes() {
    const std::int64_t bytes = system_cache_bytes(kSysconfL2, "hw.l2cachesize");
    // The result is always positive, unlike the L3 size, which stays 0 when unknown.
    return bytes > 0 ? bytes : kFallbackL2Bytes;
}

#if defined(__linux__)
// The first line of a small text file, or "" when it cannot be read.
std::string first_line(const std::string& path) {
    std::FILE* const file = std::fopen(path.c_str(), "r");
    if (file == nullptr) return "";
    char buffer[64] = {0};
    const bool read = std::fgets(buffer, sizeof buffer, file) != nullptr;
    std::fclose(file);
    if (!read) return "";
    // The line ending has to go: the level is compared as a whole string, and parse_cache_size()
    // rejects trailing characters.
    std::string line(buffer);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
}
#endif

// Linux describes the caches of each processor in sysfs, and says there
// what a virtual machine really gives its processors; sysconf may report
// the host's total instead.
std::int64_t probe_l3_bytes() {
#if defined(__linux__)
    for (int index = 0; index < 8; ++index) {
        const std::string dir = "/sys/devices/system/cpu/cpu0/cache/index" + std::to_string(index);
        // An entry that cannot be read fails this comparison like one of another level, so the
        // search simply moves on.
        if (first_line(dir + "/level") != "3") continue;
        const std::int64_t bytes = parse_cache_size(first_line(dir + "/size").c_str());
        if (bytes > 0) return bytes;
    }
#endif
    // Reached on Linux when no sysfs entry gave a usable size, and directly on other systems.
    return system_cache_bytes(kSysconfL3, "hw.l3cachesize");
}

}  // namespace

std::int64_t parse_cache_size(const char* text) {
    if (text == nullptr) return 0;
    std::int64_t value = 0;
    const char* at = text;
    for (; *at >= '0' && *at <= '9'; ++at) {
        if (value > (std::int64_t{1} << 40)) return 0;
        value = 10 * value + (*at - '0');
    }
    if (at == text) return 0;
    std::int64_t unit = 1;
    if (*at == 'K' || *at == 'k') unit = 1024;
    else if (*at == 'M' || *at == 'm') unit = 1024 * 1024;
    else if (*at == 'G' || *at == 'g') unit = 1024 * 1024 * 1024;
    if (unit != 1) ++at;
    // The text must end after the optional unit letter: "32768K" gives 32768 * 1024 = 33554432,
    // while "1MB" gives 0 because of the B.
    return *at == '\0' ? value * unit : 0;
}

VectorIsa capped_isa(VectorIsa detected, const char* request) {
    if (request == nullptr) return detected;
    if (std::strcmp(request, "portable") == 0) return VectorIsa::portable;
    // Relies on the order of the enumerators; a portable processor stays portable when "avx2" is
    // requested.
    if (std::strcmp(request, "avx2") == 0 && detected > VectorIsa::avx2) return VectorIsa::avx2;
    return detected;
}

VectorIsa detected_isa() {
    static const VectorIsa isa = probe_isa();
    return isa;
}

VectorIsa kernel_isa() {
    // The variable is read only at the first call; changing it later in the process has no effect.
    static const VectorIsa isa = capped_isa(detected_isa(), std::getenv("VATEL_KERNELS"));
    return isa;
}

bool has_popcount_instruction() {
#if (defined(__x86_64__) || defined(_M_X64)) && (defined(__GNUC__) || defined(__clang__))
    __builtin_cpu_init();
    static const bool has = __builtin_cpu_supports("popcnt");
    return has;
#else
    return false;
#endif
}

std::int64_t l2_cache_bytes() {
    static const std::int64_t bytes = probe_l2_bytes();
    return bytes;
}

std::int64_t l3_cache_bytes() {
    static const std::int64_t bytes = probe_l3_bytes();
    return bytes;
}

}  // namespace vatel::platform
