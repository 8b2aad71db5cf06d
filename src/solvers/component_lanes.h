// Component-wise vector work of the interior-point iterations, two
// components at a time.
//
// Lanes holds two doubles; its arithmetic is the IEEE arithmetic of each
// lane (every operation rounded on its own, never fused), so a formula
// evaluated on Lanes gives in each lane exactly the double that the same
// formula gives on one component.  The formulas of the iterations are
// therefore written once, as templates over the number type, and run on
// Lanes over pairs of components and on double over a last odd one.
//
// With GCC or Clang, Lanes is a generic vector of the compiler (SSE2 on
// x86-64, NEON on ARM); elsewhere it is a plain pair of doubles with the
// same operations, component by component.
#ifndef VATEL_SOLVERS_COMPONENT_LANES_H
#define VATEL_SOLVERS_COMPONENT_LANES_H

#include <cstdint>
#include <cstring>

namespace vatel::solvers::lanes {

#if defined(__GNUC__) || defined(__clang__)

using Lanes = double __attribute__((vector_size(16)));
using Mask = std::int64_t __attribute__((vector_size(16)));

inline Lanes load(const double* p) {
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void store(double* p, Lanes v) { std::memcpy(p, &v, sizeof v); }
inline Lanes broadcast(double a) { return Lanes{a, a}; }
inline double lane(Lanes v, int k) { return v[k]; }

// Where `take` is all ones, a; elsewhere b.
inline Lanes select(Mask take, Lanes a, Lanes b) {
    Mask ma, mb;
    std::memcpy(&ma, &a, sizeof ma);
    std::memcpy(&mb, &b, sizeof mb);
    const Mask r = (take & ma) | (~take & mb);
    Lanes out;
    std::memcpy(&out, &r, sizeof out);
    return out;
}
inline Mask less(Lanes a, Lanes b) { return a < b; }
inline Mask both(Mask a, Mask b) { return a & b; }
inline Mask either(Mask a, Mask b) { return a | b; }
inline bool any(Mask a) { return (a[0] | a[1]) != 0; }

#else

struct Lanes {
    double v[2];
};
struct Mask {
    bool m[2];
};
inline Lanes load(const double* p) { return {{p[0], p[1]}}; }
inline void store(double* p, Lanes a) { p[0] = a.v[0], p[1] = a.v[1]; }
inline Lanes broadcast(double a) { return {{a, a}}; }
inline double lane(Lanes a, int k) { return a.v[k]; }
inline Lanes select(Mask take, Lanes a, Lanes b) {
    return {{take.m[0] ? a.v[0] : b.v[0], take.m[1] ? a.v[1] : b.v[1]}};
}
inline Mask less(Lanes a, Lanes b) { return {{a.v[0] < b.v[0], a.v[1] < b.v[1]}}; }
inline Mask both(Mask a, Mask b) { return {{a.m[0] && b.m[0], a.m[1] && b.m[1]}}; }
inline Mask either(Mask a, Mask b) { return {{a.m[0] || b.m[0], a.m[1] || b.m[1]}}; }
inline bool any(Mask a) { return a.m[0] || a.m[1]; }
inline Lanes operator+(Lanes a, Lanes b) { return {{a.v[0] + b.v[0], a.v[1] + b.v[1]}}; }
inline Lanes operator-(Lanes a, Lanes b) { return {{a.v[0] - b.v[0], a.v[1] - b.v[1]}}; }
inline Lanes operator*(Lanes a, Lanes b) { return {{a.v[0] * b.v[0], a.v[1] * b.v[1]}}; }
inline Lanes operator/(Lanes a, Lanes b) { return {{a.v[0] / b.v[0], a.v[1] / b.v[1]}}; }
inline Lanes operator-(Lanes a) { return {{-a.v[0], -a.v[1]}}; }

#endif

constexpr int kWidth = 2;

// The constant c in the number type T.
template <class T>
T constant(double c);
template <>
inline double constant<double>(double c) { return c; }
template <>
inline Lanes constant<Lanes>(double c) { return broadcast(c); }

}  // namespace vatel::solvers::lanes

#endif
