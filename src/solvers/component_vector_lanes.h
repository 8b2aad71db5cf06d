// The lane policy of the vector instruction sets for component_formulas.h:
// Width doubles in one of the compiler's generic vectors (GCC and Clang).
// Included only by the files that compile the kernels for one instruction
// set, between the pragmas that enable it, so the code generated for each
// width is that set's own.  Tag is a type of the including file's unnamed
// namespace: it keeps each file's instantiations (and those of the formulas
// on them) to that file.
#ifndef VATEL_SOLVERS_COMPONENT_VECTOR_LANES_H
#define VATEL_SOLVERS_COMPONENT_VECTOR_LANES_H

#include <cstdint>
#include <cstring>

namespace vatel::solvers::formulas {

// The generic vector types of each width (the vector_size attribute takes
// no template-dependent size).
template <int Width>
struct VectorTypes;
template <>
struct VectorTypes<4> {
    using V = double __attribute__((vector_size(32)));
    using M = std::int64_t __attribute__((vector_size(32)));
};
template <>
struct VectorTypes<8> {
    using V = double __attribute__((vector_size(64)));
    using M = std::int64_t __attribute__((vector_size(64)));
};

template <int Width, class Tag>
struct VectorLanes {
    static constexpr int kWidth = Width;
    using V = typename VectorTypes<Width>::V;
    using M = typename VectorTypes<Width>::M;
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
    static V select(const M& take, const V& a, const V& b) {
        M ma, mb;
        std::memcpy(&ma, &a, sizeof ma);
        std::memcpy(&mb, &b, sizeof mb);
        const M r = (take & ma) | (~take & mb);
        V out;
        std::memcpy(&out, &r, sizeof out);
        return out;
    }
    static M less(const V& a, const V& b) { return a < b; }
    static M both(const M& a, const M& b) { return a & b; }
    static M either(const M& a, const M& b) { return a | b; }
    static bool any(const M& a) {
        std::int64_t bits = 0;
        for (int k = 0; k < kWidth; ++k) bits |= a[k];
        return bits != 0;
    }
};

}  // namespace vatel::solvers::formulas

#endif
