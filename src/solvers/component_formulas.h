// The component kernels of component_kernels.h, written once for any lane
// width.  Included only by the files that compile them for one instruction
// set (component_kernels.cpp, component_kernels_avx2.cpp,
// component_kernels_avx512.cpp), after everything else they include and,
// for the vector sets, between the pragmas that enable the set.
//
// A lane policy P gives the vector type P::V of P::kWidth doubles, its
// mask type P::M and load, store, broadcast, lane, select, less, both,
// either, any.  Every template takes P as its first parameter, also where
// it runs on double (the last components), so that each file's
// instantiations are its own (each file's policy is local to it: an
// unnamed-namespace type, or component_vector_lanes.h with such a tag) and no instruction set's code stands in for another's.
#ifndef VATEL_SOLVERS_COMPONENT_FORMULAS_H
#define VATEL_SOLVERS_COMPONENT_FORMULAS_H

namespace vatel::solvers::formulas {

template <class P>
struct Constant {
    static typename P::V of(double c, const typename P::V*) { return P::broadcast(c); }
    static double of(double c, const double*) { return c; }
};

template <class P, class T>
inline T one() {
    return Constant<P>::of(1.0, static_cast<const T*>(nullptr));
}

template <class P, class T>
inline void weights(const T& x, const T& s, const T& z, const T& w, T& r, T& q) {
    r = z - w;
    q = one<P, T>() / (z / x + w / s);
}

template <class P, class T>
inline void affine(const T& x, const T& s, const T& z, const T& w, const T& r, const T& q,
                   T& dx, T& ds, T& dz, T& dw) {
    dx = (dx - r) * q;
    ds = -dx;
    dz = -(dx / x + one<P, T>()) * z;
    dw = -(ds / s + one<P, T>()) * w;
}

template <class P, class T>
inline void corrector(const T& mu, const T& x, const T& s, const T& q, const T& dx,
                      const T& ds, const T& dz, const T& dw, T& dzdx, T& dwds, T& inv_x,
                      T& inv_s, T& corr, T& qcorr) {
    dzdx = dz * dx;
    dwds = dw * ds;
    inv_x = one<P, T>() / x;
    inv_s = one<P, T>() / s;
    corr = dzdx * inv_x - dwds * inv_s - (inv_x - inv_s) * mu;
    qcorr = corr * q;
}

template <class P, class T>
inline void corrected(const T& mu, const T& z, const T& w, const T& r, const T& q,
                      const T& corr, const T& dzdx, const T& dwds, const T& inv_x,
                      const T& inv_s, T& dx, T& ds, T& dz, T& dw) {
    dx = (dx - corr - r) * q;
    ds = -dx;
    dz = (mu - z * dx - dzdx) * inv_x - z;
    dw = (mu - w * ds - dwds) * inv_s - w;
}

template <class P, class T>
inline void corrector_divided(const T& mu, const T& x, const T& s, const T& q, const T& dx,
                              const T& ds, const T& dz, const T& dw, T& dzdx, T& dwds, T& corr,
                              T& qcorr) {
    dzdx = dz * dx;
    dwds = dw * ds;
    corr = dzdx / x - dwds / s - (one<P, T>() / x - one<P, T>() / s) * mu;
    qcorr = corr * q;
}

template <class P, class T>
inline void corrected_from_zw(const T& mu, const T& x, const T& s, const T& z, const T& w,
                              const T& q, const T& corr, const T& dzdx, const T& dwds, T& dx,
                              T& ds, T& dz, T& dw) {
    dx = (((dx - corr) - z) + w) * q;
    ds = -dx;
    dz = (mu - z * dx - dzdx) / x - z;
    dw = (mu - w * ds - dwds) / s - w;
}

// The kernels: whole vectors of P::kWidth components, then the rest one
// at a time.

template <class P>
void weights_kernel(std::int64_t count, const double* x, const double* s, const double* z,
                    const double* w, double* r, double* q) {
    using V = typename P::V;
    std::int64_t i = 0;
    for (; i + P::kWidth <= count; i += P::kWidth) {
        V ri, qi;
        weights<P>(P::load(x + i), P::load(s + i), P::load(z + i), P::load(w + i), ri, qi);
        P::store(r + i, ri);
        P::store(q + i, qi);
    }
    for (; i < count; ++i) weights<P>(x[i], s[i], z[i], w[i], r[i], q[i]);
}

template <class P>
void affine_kernel(std::int64_t count, const double* x, const double* s, const double* z,
                   const double* w, const double* r, const double* q, double* dx, double* ds,
                   double* dz, double* dw) {
    using V = typename P::V;
    std::int64_t i = 0;
    // Every input of a component is read before its ds is stored: r may be
    // ds itself.
    for (; i + P::kWidth <= count; i += P::kWidth) {
        V dxi = P::load(dx + i), dsi, dzi, dwi;
        affine<P>(P::load(x + i), P::load(s + i), P::load(z + i), P::load(w + i),
                  P::load(r + i), P::load(q + i), dxi, dsi, dzi, dwi);
        P::store(dx + i, dxi);
        P::store(ds + i, dsi);
        P::store(dz + i, dzi);
        P::store(dw + i, dwi);
    }
    for (; i < count; ++i) {
        double dxi = dx[i], dsi, dzi, dwi;
        affine<P>(x[i], s[i], z[i], w[i], r[i], q[i], dxi, dsi, dzi, dwi);
        dx[i] = dxi;
        ds[i] = dsi;
        dz[i] = dzi;
        dw[i] = dwi;
    }
}

template <class P>
void corrector_kernel(std::int64_t count, double mu, const double* x, const double* s,
                      const double* q, const double* dx, const double* ds, const double* dz,
                      const double* dw, double* dzdx, double* dwds, double* inv_x,
                      double* inv_s, double* corr, double* qcorr) {
    using V = typename P::V;
    const V mu_v = P::broadcast(mu);
    std::int64_t i = 0;
    for (; i + P::kWidth <= count; i += P::kWidth) {
        V a, b, c, d, e, f;
        corrector<P>(mu_v, P::load(x + i), P::load(s + i), P::load(q + i), P::load(dx + i),
                     P::load(ds + i), P::load(dz + i), P::load(dw + i), a, b, c, d, e, f);
        P::store(dzdx + i, a);
        P::store(dwds + i, b);
        P::store(inv_x + i, c);
        P::store(inv_s + i, d);
        P::store(corr + i, e);
        P::store(qcorr + i, f);
    }
    for (; i < count; ++i) {
        corrector<P>(mu, x[i], s[i], q[i], dx[i], ds[i], dz[i], dw[i], dzdx[i], dwds[i],
                     inv_x[i], inv_s[i], corr[i], qcorr[i]);
    }
}

template <class P>
void corrected_kernel(std::int64_t count, double mu, const double* z, const double* w,
                      const double* r, const double* q, const double* corr, const double* dzdx,
                      const double* dwds, const double* inv_x, const double* inv_s, double* dx,
                      double* ds, double* dz, double* dw) {
    using V = typename P::V;
    const V mu_v = P::broadcast(mu);
    std::int64_t i = 0;
    for (; i + P::kWidth <= count; i += P::kWidth) {
        V dxi = P::load(dx + i), dsi, dzi, dwi;
        corrected<P>(mu_v, P::load(z + i), P::load(w + i), P::load(r + i), P::load(q + i),
                     P::load(corr + i), P::load(dzdx + i), P::load(dwds + i),
                     P::load(inv_x + i), P::load(inv_s + i), dxi, dsi, dzi, dwi);
        P::store(dx + i, dxi);
        P::store(ds + i, dsi);
        P::store(dz + i, dzi);
        P::store(dw + i, dwi);
    }
    for (; i < count; ++i) {
        corrected<P>(mu, z[i], w[i], r[i], q[i], corr[i], dzdx[i], dwds[i], inv_x[i],
                     inv_s[i], dx[i], ds[i], dz[i], dw[i]);
    }
}

template <class P>
void corrector_divided_kernel(std::int64_t count, double mu, const double* x, const double* s,
                              const double* q, const double* dx, const double* ds,
                              const double* dz, const double* dw, double* dzdx, double* dwds,
                              double* corr, double* qcorr) {
    using V = typename P::V;
    const V mu_v = P::broadcast(mu);
    std::int64_t i = 0;
    for (; i + P::kWidth <= count; i += P::kWidth) {
        V a, b, c, d;
        corrector_divided<P>(mu_v, P::load(x + i), P::load(s + i), P::load(q + i),
                             P::load(dx + i), P::load(ds + i), P::load(dz + i), P::load(dw + i),
                             a, b, c, d);
        P::store(dzdx + i, a);
        P::store(dwds + i, b);
        P::store(corr + i, c);
        P::store(qcorr + i, d);
    }
    for (; i < count; ++i) {
        corrector_divided<P>(mu, x[i], s[i], q[i], dx[i], ds[i], dz[i], dw[i], dzdx[i],
                             dwds[i], corr[i], qcorr[i]);
    }
}

template <class P>
void corrected_from_zw_kernel(std::int64_t count, double mu, const double* x, const double* s,
                              const double* z, const double* w, const double* q,
                              const double* corr, const double* dzdx, const double* dwds,
                              double* dx, double* ds, double* dz, double* dw) {
    using V = typename P::V;
    const V mu_v = P::broadcast(mu);
    std::int64_t i = 0;
    for (; i + P::kWidth <= count; i += P::kWidth) {
        V dxi = P::load(dx + i), dsi, dzi, dwi;
        corrected_from_zw<P>(mu_v, P::load(x + i), P::load(s + i), P::load(z + i),
                             P::load(w + i), P::load(q + i), P::load(corr + i),
                             P::load(dzdx + i), P::load(dwds + i), dxi, dsi, dzi, dwi);
        P::store(dx + i, dxi);
        P::store(ds + i, dsi);
        P::store(dz + i, dzi);
        P::store(dw + i, dwi);
    }
    for (; i < count; ++i) {
        corrected_from_zw<P>(mu, x[i], s[i], z[i], w[i], q[i], corr[i], dzdx[i], dwds[i], dx[i],
                             ds[i], dz[i], dw[i]);
    }
}

// The candidates of one space of the ratio test, a running minimum per
// lane.  Most components cannot tighten the bound, and that is known
// without the division: -v/dv, rounded, is below the bound m only if
// v < (-dv) m (1 + a few units of rounding).  The screen compares v with
// (-dv) m (1 + 2^-40), which exceeds that (rounded twice, it still lies
// above (-dv) m / (1 - 2^-53)), and lets every vector through whose screen
// is not reliable in some lane (a product that underflows, a bound of zero
// or below); the candidates of the vectors that pass are divided and taken
// exactly as in the serial test.
template <class P>
class LaneMinimum {
public:
    using V = typename P::V;
    using M = typename P::M;
    LaneMinimum() : minimum_(P::broadcast(1e20)) {}
    // The lanes in which v, dv may tighten the bound (and some that cannot).
    M screen(const V& v, const V& dv) const {
        const V zero = P::broadcast(0.0);
        const V reach = (zero - dv) * minimum_ * P::broadcast(1.0 + 0x1p-40);
        return P::both(P::less(dv, zero), P::either(P::less(v, reach),
                                                    P::less(reach, P::broadcast(0x1p-960))));
    }
    // The exact test: every lane with dv < 0 and -v/dv below the bound
    // takes -v/dv.
    void add(const V& v, const V& dv) {
        const V candidate = -v / dv;
        minimum_ = P::select(P::both(P::less(dv, P::broadcast(0.0)), P::less(candidate, minimum_)),
                             candidate, minimum_);
    }
    // Folds the lanes into `bound`, lane by lane, a lane taken when below.
    void fold_into(double& bound) const {
        for (int k = 0; k < P::kWidth; ++k) {
            const double value = P::lane(minimum_, k);
            if (value < bound) bound = value;
        }
    }

private:
    V minimum_;
};

template <class P>
inline void limit(double& bound, double v, double dv) {
    if (dv < 0.0 && -v / dv < bound) bound = -v / dv;
}

template <class P>
void tighten_kernel(StepBounds& bounds, std::int64_t count, const double* x, const double* dx,
                    const double* s, const double* ds, const double* z, const double* dz,
                    const double* w, const double* dw) {
    LaneMinimum<P> primal, dual;
    std::int64_t i = 0;
    for (; i + P::kWidth <= count; i += P::kWidth) {
        const typename P::V xi = P::load(x + i), dxi = P::load(dx + i), si = P::load(s + i),
                            dsi = P::load(ds + i), zi = P::load(z + i), dzi = P::load(dz + i),
                            wi = P::load(w + i), dwi = P::load(dw + i);
        // One test for the four pairs: only rarely does any of them pass.
        const typename P::M pass =
            P::either(P::either(primal.screen(xi, dxi), primal.screen(si, dsi)),
                      P::either(dual.screen(zi, dzi), dual.screen(wi, dwi)));
        if (!P::any(pass)) continue;
        primal.add(xi, dxi);
        primal.add(si, dsi);
        dual.add(zi, dzi);
        dual.add(wi, dwi);
    }
    primal.fold_into(bounds.primal);
    dual.fold_into(bounds.dual);
    for (; i < count; ++i) {
        limit<P>(bounds.primal, x[i], dx[i]);
        limit<P>(bounds.primal, s[i], ds[i]);
        limit<P>(bounds.dual, z[i], dz[i]);
        limit<P>(bounds.dual, w[i], dw[i]);
    }
}

template <class P>
constexpr ComponentKernels kernels_of() {
    return ComponentKernels{&weights_kernel<P>,           &affine_kernel<P>,
                            &corrector_kernel<P>,         &corrected_kernel<P>,
                            &tighten_kernel<P>,           &corrector_divided_kernel<P>,
                            &corrected_from_zw_kernel<P>};
}

}  // namespace vatel::solvers::formulas

#endif
