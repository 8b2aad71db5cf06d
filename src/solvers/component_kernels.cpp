// The portable component kernels (two components at a time through the
// compiler's generic vectors, see component_lanes.h) and the choice among
// the instruction sets.
#include "solvers/component_kernels.h"

#include <cstdint>

#include "platform/cpu_features.h"
#include "solvers/component_lanes.h"
#include "solvers/frisch_newton.h"

#include "solvers/component_formulas.h"

namespace vatel::solvers {

namespace {

// Forwards the operations a formula template needs to the free functions of component_lanes.h, so
// the formulas compile for two doubles just as they do for the wider lane types.
struct PortableLanes {
    static constexpr int kWidth = lanes::kWidth;
    using V = lanes::Lanes;
    using M = lanes::Mask;
    static V load(const double* p) { return lanes::load(p); }
    static void store(double* p, const V& v) { lanes::store(p, v); }
    static V broadcast(double a) { return lanes::broadcast(a); }
    static double lane(const V& v, int k) { return lanes::lane(v, k); }
    static V select(const M& take, const V& a, const V& b) { return lanes::select(take, a, b); }
    static M less(const V& a, const V& b) { return lanes::less(a, b); }
    static M both(const M& a, const M& b) { return lanes::both(a, b); }
    static M either(const M& a, const M& b) { return lanes::either(a, b); }
    static bool any(const M& a) { return lanes::any(a); }
};

// Built at compile time, so the table is ready before any static initializer that might ask for a
// kernel.
constexpr ComponentKernels kPortable = formulas::kernels_of<PortableLanes>();

}  // namespace

const ComponentKernels& portable_component_kernels() { return kPortable; }

const ComponentKernels& component_kernels(platform::VectorIsa isa) {
#if VATEL_X86_COMPONENT_KERNELS
    // The smaller value wins, which relies on VectorIsa being ordered from the narrower set to the
    // wider: avx512 requested where avx2 is detected gives the avx2 table, so a request can lower
    // the choice but not raise it past the processor.
    const platform::VectorIsa usable =
        isa < platform::detected_isa() ? isa : platform::detected_isa();
    if (usable == platform::VectorIsa::avx512) return avx512_component_kernels();
    if (usable == platform::VectorIsa::avx2) return avx2_component_kernels();
#else
    (void)isa;
#endif
    // Reached for values other than the two above, and for any value where the x86 tables are not
    // compiled.
    return kPortable;
}

const ComponentKernels& component_kernels() { return component_kernels(platform::kernel_isa()); }

}  // namespace vatel::solvers
