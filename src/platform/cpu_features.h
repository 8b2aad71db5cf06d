// What the processor offers the dense kernels: the widest vector
// instruction set that both the processor and the operating system support,
// and the size of the per-core cache that the kernels block for.
//
// Both are found once per process and then only read.  The instruction set
// can be lowered (never raised) through the environment variable
// VATEL_KERNELS: "portable" selects the plain C++ kernels, "avx2" caps the
// choice at AVX2, anything else (or no variable) leaves the detected choice.
// On processors other than x86-64 the choice is always the portable one.
#ifndef VATEL_PLATFORM_CPU_FEATURES_H
#define VATEL_PLATFORM_CPU_FEATURES_H

#include <cstdint>

namespace vatel::platform {

// Ordered from least to most capable.
enum class VectorIsa { portable = 0, avx2 = 1, avx512 = 2 };

// The instruction set the kernels use in this process.
VectorIsa kernel_isa();

// The instruction set the processor supports, ignoring VATEL_KERNELS.
VectorIsa detected_isa();

// The choice for a detected instruction set and a VATEL_KERNELS value
// (nullptr when the variable is not set).
VectorIsa capped_isa(VectorIsa detected, const char* request);

// Whether the processor has the popcount instruction (x86-64 only; false
// elsewhere).  Not lowered by VATEL_KERNELS.
bool has_popcount_instruction();

// Size in bytes of the second-level data cache of one core, or a
// conservative 256 KiB when the system does not say.
std::int64_t l2_cache_bytes();

// Size in bytes of the last-level (third-level) cache that this process's
// first processor shares with others, or 0 when the system does not say.
std::int64_t l3_cache_bytes();

// The size of a cache as sysfs writes it ("32768K", "1M", "512"), in
// bytes; 0 for text that is not a size.
std::int64_t parse_cache_size(const char* text);

}  // namespace vatel::platform

#endif
