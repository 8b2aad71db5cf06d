// The ratio test of the interior-point iterations: the screened, paired
// version against the serial one, bit for bit (signed zeros included), on
// directions with every kind of component a fit can meet and some it
// should not: zeros of both signs, tiny and huge ratios, subnormals,
// infinities and NaN.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "solvers/frisch_newton.h"

namespace {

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
            StepBounds fast, serial;
            vatel::solvers::tighten_first_block(fast, c.n, v.x.data(), v.dx.data(), v.s.data(),
                                                v.ds.data(), v.z.data(), v.dz.data(),
                                                v.w.data(), v.dw.data());
            vatel::solvers::tighten_first_block_serially(
                serial, c.n, v.x.data(), v.dx.data(), v.s.data(), v.ds.data(), v.z.data(),
                v.dz.data(), v.w.data(), v.dw.data());
            const std::string what = c.name + " seed " + std::to_string(seed);
            // Equal as numbers always; the same bits unless both are zeros,
            // which the RatioTest settles serially.
            EXPECT_TRUE(same_bits(fast.primal, serial.primal) ||
                        (fast.primal == 0.0 && serial.primal == 0.0))
                << what << ": " << fast.primal << " vs " << serial.primal;
            EXPECT_TRUE(same_bits(fast.dual, serial.dual) ||
                        (fast.dual == 0.0 && serial.dual == 0.0))
                << what << ": " << fast.dual << " vs " << serial.dual;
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
