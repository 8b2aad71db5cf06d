// The component kernels compiled for AVX512 (see component_kernels.h):
// 8 components at a time in the compiler's generic vectors of 64 bytes.
// Called only when the processor supports the instruction set.
#include "solvers/component_kernels.h"

#if VATEL_X86_COMPONENT_KERNELS

#include <cstdint>
#include <cstring>

#include "solvers/frisch_newton.h"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f")
#endif

#include "solvers/component_formulas.h"

namespace vatel::solvers {

namespace {

// Eight doubles in one 64-byte vector, with a mask of eight 64-bit integers beside it. The unnamed
// namespace keeps the formula instantiations on this type, compiled for avx512f, from being merged
// by the linker with those of another file.
struct Lanes8 {
    static constexpr int kWidth = 8;
    using V = double __attribute__((vector_size(64)));
    using M = std::int64_t __attribute__((vector_size(64)));
    // The copy through memcpy puts no alignment demand on p, but it reads eight doubles, so a
    // shorter tail cannot be loaded this way.
    static V load(const double* p) {
        V v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    static void store(double* p, const V& v) { std::memcpy(p, &v, sizeof v); }
    static V broadcast(double a) {
        V v;
        for (int k = 0; k < kWidth; ++k) v[k] = a;
        return v;
    }
    static double lane(const V& v, int k) { return v[k]; }
    // Works on the bits, so a lane of `take` must be all ones or all zeros; a chosen NaN or -0.0
    // comes through unchanged.
    static V select(const M& take, const V& a, const V& b) {
        M ma, mb;
        std::memcpy(&ma, &a, sizeof ma);
        std::memcpy(&mb, &b, sizeof mb);
        const M r = (take & ma) | (~take & mb);
        V out;
        std::memcpy(&out, &r, sizeof out);
        return out;
    }
    // A true lane is -1 (all ones), a false one 0, as select needs; a NaN on either side gives
    // false.
    static M less(const V& a, const V& b) { return a < b; }
    static M both(const M& a, const M& b) { return a & b; }
    static M either(const M& a, const M& b) { return a | b; }
    static bool any(const M& a) {
        std::int64_t bits = 0;
        for (int k = 0; k < kWidth; ++k) bits |= a[k];
        return bits != 0;
    }
};

}  // namespace

namespace {
constexpr ComponentKernels kKernels = formulas::kernels_of<Lanes8>();
}  // namespace

const ComponentKernels& avx512_component_kernels() { return kKernels; }

}  // namespace vatel::solvers

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#endif
