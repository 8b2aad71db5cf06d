// The component kernels of the interior-point iterations: every
// instruction set's kernels against the portable ones, bit for bit, and the
// screened ratio test of each against the serial one (signed zeros
// included), on vectors with every kind of component a fit can meet and
// some it should not: zeros of both signs, tiny and huge ratios,
// subnormals, infinities and NaN, at lengths around the vector widths.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "platform/cpu_features.h"
#include "solvers/component_kernels.h"
#include "solvers/frisch_newton.h"

namespace {

using vatel::platform::VectorIsa;
using vatel::solvers::ComponentKernels;
using vatel::solvers::StepBounds;
using RealVec = std::vector<double>;

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// A value of the kind `kind` selects, random within its kind.
double value_of(int kind, std::mt19937& g) {
    std::uniform_real_distribution<double> u(0.5, 2.0);
    switch (kind) {
        case 0: return u(g);
        case 1: return -u(g);
        case 2: return 0.0;
        case 3: return -0.0;
        case 4: return u(g) * 1e-300;
        case 5: return -u(g) * 1e-300;
        case 6: return u(g) * 1e300;
        case 7: return -u(g) * 1e300;
        case 8: return std::numeric_limits<double>::denorm_min() * 3.0;
        case 9: return -std::numeric_limits<double>::infinity();
        case 10: return std::numeric_limits<double>::quiet_NaN();
        default: return u(g) * std::ldexp(1.0, static_cast<int>(g() % 200) - 100);
    }
}

struct Vectors {
    RealVec x, dx, s, ds, z, dz, w, dw;
};

// n components; `kinds` of values drawn for the iterate and the direction.
Vectors draw(std::int64_t n, int iterate_kinds, int direction_kinds, unsigned seed) {
    std::mt19937 g(seed);
    Vectors v;
    for (RealVec* r : {&v.x, &v.s, &v.z, &v.w}) {
        for (std::int64_t i = 0; i < n; ++i) {
            const int kind = static_cast<int>(g() % iterate_kinds);
            r->push_back(std::fabs(value_of(kind == 1 ? 11 : kind, g)));
        }
    }
    for (RealVec* r : {&v.dx, &v.ds, &v.dz, &v.dw}) {
        for (std::int64_t i = 0; i < n; ++i) r->push_back(value_of(static_cast<int>(g() % direction_kinds), g));
    }
    return v;
}

// The instruction sets this processor runs, with their names.
std::vector<std::pair<std::string, VectorIsa>> instruction_sets() {
    std::vector<std::pair<std::string, VectorIsa>> sets = {{"portable", VectorIsa::portable}};
    const VectorIsa detected = vatel::platform::detected_isa();
    if (detected >= VectorIsa::avx2) sets.push_back({"avx2", VectorIsa::avx2});
    if (detected >= VectorIsa::avx512) sets.push_back({"avx512", VectorIsa::avx512});
    return sets;
}

// The same bits in every component, except that any two NaNs are alike:
// which NaN an operation on two NaNs passes on depends on the order of its
// operands in the instruction, which the compiler chooses.
bool same_bits(const RealVec& u, const RealVec& v) {
    if (u.size() != v.size()) return false;
    for (std::size_t i = 0; i < u.size(); ++i) {
        if (std::isnan(u[i]) && std::isnan(v[i])) continue;
        if (!same_bits(u[i], v[i])) return false;
    }
    return true;
}

// Inputs and outputs of all five kernels.
struct KernelRun {
    RealVec r, q, dx, ds, dz, dw, dzdx, dwds, inv_x, inv_s, corr, qcorr;
    StepBounds bounds;
};

// weights, affine, corrector, corrected and the ratio test in turn, each on
// what the one before wrote, with the given kernels.
KernelRun run_kernels(const ComponentKernels& k, const Vectors& v, std::int64_t n, double mu,
                      bool r_in_ds) {
    KernelRun o;
    o.r.assign(n, 0.0);
    o.q.assign(n, 0.0);
    o.dx = v.dx;
    o.ds.assign(n, 0.0);
    o.dz.assign(n, 0.0);
    o.dw.assign(n, 0.0);
    for (RealVec* t : {&o.dzdx, &o.dwds, &o.inv_x, &o.inv_s, &o.corr, &o.qcorr}) t->assign(n, 0.0);
    k.weights(n, v.x.data(), v.s.data(), v.z.data(), v.w.data(), o.r.data(), o.q.data());
    if (r_in_ds) o.ds = o.r;
    k.affine(n, v.x.data(), v.s.data(), v.z.data(), v.w.data(),
             r_in_ds ? o.ds.data() : o.r.data(), o.q.data(), o.dx.data(), o.ds.data(),
             o.dz.data(), o.dw.data());
    k.corrector(n, mu, v.x.data(), v.s.data(), o.q.data(), o.dx.data(), o.ds.data(),
                o.dz.data(), o.dw.data(), o.dzdx.data(), o.dwds.data(), o.inv_x.data(),
                o.inv_s.data(), o.corr.data(), o.qcorr.data());
    // A new direction to correct: the measured one, reversed.
    RealVec dx = v.ds;
    k.corrected(n, mu, v.z.data(), v.w.data(), o.r.data(), o.q.data(), o.corr.data(),
                o.dzdx.data(), o.dwds.data(), o.inv_x.data(), o.inv_s.data(), dx.data(),
                o.ds.data(), o.dz.data(), o.dw.data());
    o.dx = dx;
    k.tighten(o.bounds, n, v.x.data(), o.dx.data(), v.s.data(), o.ds.data(), v.z.data(),
              o.dz.data(), v.w.data(), o.dw.data());
    // The constrained iteration's corrector and corrected direction, into
    // the arrays of their plain counterparts.
    k.corrector_divided(n, mu, v.x.data(), v.s.data(), o.q.data(), o.dx.data(), o.ds.data(),
                        o.dz.data(), o.dw.data(), o.dzdx.data(), o.dwds.data(), o.inv_x.data(),
                        o.inv_s.data());
    k.corrected_from_zw(n, mu, v.x.data(), v.s.data(), v.z.data(), v.w.data(), o.q.data(),
                        o.inv_x.data(), o.dzdx.data(), o.dwds.data(), o.dx.data(), o.ds.data(),
                        o.dz.data(), o.dw.data());
    return o;
}

TEST(ComponentKernels, EveryInstructionSetGivesThePortableBits) {
    const ComponentKernels& portable = vatel::solvers::portable_component_kernels();
    for (const auto& [name, isa] : instruction_sets()) {
        const ComponentKernels& k = vatel::solvers::component_kernels(isa);
        for (std::int64_t n : {0, 1, 2, 3, 5, 7, 8, 9, 15, 16, 17, 31, 100, 1001}) {
            for (int kinds : {2, 4, 12}) {
                for (bool r_in_ds : {false, true}) {
                    const Vectors v = draw(n, kinds, kinds, static_cast<unsigned>(n * 7 + kinds));
                    const KernelRun a = run_kernels(portable, v, n, 0.37, r_in_ds);
                    const KernelRun b = run_kernels(k, v, n, 0.37, r_in_ds);
                    const std::string what = name + " n " + std::to_string(n) + " kinds " +
                                             std::to_string(kinds);
                    for (const auto& [u, w] :
                         {std::pair{&a.r, &b.r}, {&a.q, &b.q}, {&a.dx, &b.dx}, {&a.ds, &b.ds},
                          {&a.dz, &b.dz}, {&a.dw, &b.dw}, {&a.dzdx, &b.dzdx},
                          {&a.dwds, &b.dwds}, {&a.inv_x, &b.inv_x}, {&a.inv_s, &b.inv_s},
                          {&a.corr, &b.corr}, {&a.qcorr, &b.qcorr}}) {
                        EXPECT_TRUE(same_bits(*u, *w)) << what;
                    }
                    EXPECT_EQ(a.bounds.primal, b.bounds.primal) << what;
                    EXPECT_EQ(a.bounds.dual, b.bounds.dual) << what;
                }
            }
        }
    }
}

TEST(RatioTest, ScreenedPairsGiveTheSerialBits) {
    struct Case {
        std::string name;
        std::int64_t n;
        int iterate_kinds, direction_kinds;
    };
    const std::vector<Case> cases = {
        {"ordinary", 1001, 2, 2},       {"with_zeros", 1000, 4, 4},
        {"tiny_and_huge", 999, 8, 8},   {"subnormal", 257, 9, 9},
        {"infinite_and_nan", 300, 11, 11}, {"scales", 4097, 12, 12},
        {"one", 1, 2, 2},               {"empty", 0, 2, 2},
    };
    for (const Case& c : cases) {
        for (unsigned seed = 1; seed <= 20; ++seed) {
            const Vectors v = draw(c.n, c.iterate_kinds, c.direction_kinds, seed);
            StepBounds serial;
            vatel::solvers::tighten_first_block_serially(
                serial, c.n, v.x.data(), v.dx.data(), v.s.data(), v.ds.data(), v.z.data(),
                v.dz.data(), v.w.data(), v.dw.data());
            for (const auto& [name, isa] : instruction_sets()) {
                StepBounds fast;
                vatel::solvers::component_kernels(isa).tighten(
                    fast, c.n, v.x.data(), v.dx.data(), v.s.data(), v.ds.data(), v.z.data(),
                    v.dz.data(), v.w.data(), v.dw.data());
                const std::string what = c.name + " seed " + std::to_string(seed) + " " + name;
                // Equal as numbers always; the same bits unless both are
                // zeros, which the RatioTest settles serially.
                EXPECT_TRUE(same_bits(fast.primal, serial.primal) ||
                            (fast.primal == 0.0 && serial.primal == 0.0))
                    << what << ": " << fast.primal << " vs " << serial.primal;
                EXPECT_TRUE(same_bits(fast.dual, serial.dual) ||
                            (fast.dual == 0.0 && serial.dual == 0.0))
                    << what << ": " << fast.dual << " vs " << serial.dual;
            }
            const std::string what = c.name + " seed " + std::to_string(seed);
            const vatel::solvers::StepLengths full =
                vatel::solvers::RatioTest(static_cast<std::int32_t>(c.n), v.x.data(),
                                          v.dx.data(), v.s.data(), v.ds.data(), v.z.data(),
                                          v.dz.data(), v.w.data(), v.dw.data())
                    .damped(0.9995);
            EXPECT_TRUE(same_bits(full.primal, std::min(1.0, 0.9995 * serial.primal))) << what;
            EXPECT_TRUE(same_bits(full.dual, std::min(1.0, 0.9995 * serial.dual))) << what;
        }
    }
}

// A -0 candidate (from an iterate component of -0) and a +0 one in
// different lanes: the serial order decides which zero the test returns.
TEST(RatioTest, SignedZeroBoundsFollowTheSerialOrder) {
    for (bool negative_first : {true, false}) {
        RealVec x = {1, 1, 1, 1}, dx = {1, 1, 1, 1}, one = {1, 1, 1, 1};
        x[negative_first ? 1 : 2] = -0.0;
        x[negative_first ? 2 : 1] = 0.0;
        dx[1] = dx[2] = -1.0;
        StepBounds serial;
        vatel::solvers::tighten_first_block_serially(serial, 4, x.data(), dx.data(), one.data(),
                                                     one.data(), one.data(), one.data(),
                                                     one.data(), one.data());
        const vatel::solvers::StepLengths full =
            vatel::solvers::RatioTest(4, x.data(), dx.data(), one.data(), one.data(), one.data(),
                                      one.data(), one.data(), one.data())
                .damped(0.9995);
        EXPECT_EQ(serial.primal, 0.0);
        EXPECT_TRUE(same_bits(full.primal, std::min(1.0, 0.9995 * serial.primal)))
            << negative_first;
    }
}

}  // namespace
