// The component kernels compiled for AVX2 (see component_kernels.h):
// 4 components at a time in the compiler's generic vectors of 32 bytes.
// Called only when the processor supports the instruction set.
#include "solvers/component_kernels.h"

#if VATEL_X86_COMPONENT_KERNELS

#include <cstdint>
#include <cstring>

#include "solvers/frisch_newton.h"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

#include "solvers/component_formulas.h"
#include "solvers/component_vector_lanes.h"

namespace vatel::solvers {

namespace {
struct Tag {};
using Lanes4 = formulas::VectorLanes<4, Tag>;
constexpr ComponentKernels kKernels = formulas::kernels_of<Lanes4>();
}  // namespace

const ComponentKernels& avx2_component_kernels() { return kKernels; }

}  // namespace vatel::solvers

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#endif
