// The component-wise passes of the interior-point iteration over the
// n-vectors, one thread: each kernel of every instruction set this
// processor runs against the portable kernels (two components at a time),
// and the screened ratio test against the serial one, one component after
// the other, as bound_ was written before.  Every path gives the same bits
// (checked here on the ratio test); the ratios are portable / path and
// serial / screened, best of several repetitions, on vectors that fit in
// the second-level cache (a chunk of the fused direction loop) and on whole
// vectors of n = 1e5 and 1e6.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/cpu_features.h"
#include "solvers/component_kernels.h"
#include "solvers/frisch_newton.h"

namespace {

using vatel::platform::VectorIsa;
using vatel::solvers::ComponentKernels;
using vatel::solvers::StepBounds;
using Vec = std::vector<double>;

// An iterate and a direction as an iteration meets them: positive
// components, directions of either sign.
struct Data {
    Vec x, s, z, w, r, q, dx, ds, dz, dw, dzdx, dwds, inv_x, inv_s, corr, qcorr;
};

Data make(std::int64_t n, unsigned seed) {
    std::mt19937 g(seed);
    std::uniform_real_distribution<double> pos(0.01, 1.0), dir(-1.0, 1.0);
    Data d;
    for (Vec* v : {&d.x, &d.s, &d.z, &d.w}) {
        v->resize(n);
        for (double& e : *v) e = pos(g);
    }
    for (Vec* v : {&d.dx, &d.ds, &d.dz, &d.dw}) {
        v->resize(n);
        for (double& e : *v) e = dir(g);
    }
    for (Vec* v : {&d.r, &d.q, &d.dzdx, &d.dwds, &d.inv_x, &d.inv_s, &d.corr, &d.qcorr})
        v->assign(n, 0.0);
    return d;
}

template <class F>
double best_seconds(int repetitions, F&& f) {
    double best = 1e300;
    for (int k = 0; k < repetitions; ++k) {
        const auto start = std::chrono::steady_clock::now();
        f();
        const std::chrono::duration<double> t = std::chrono::steady_clock::now() - start;
        best = std::min(best, t.count());
    }
    return best;
}

// Seconds per pass of each kernel on n components (passes repeated to
// about 4e6 components per timing).
std::vector<double> kernel_times(const ComponentKernels& k, Data& d, std::int64_t n) {
    const int passes = static_cast<int>(std::max<std::int64_t>(1, 4000000 / n));
    const int reps = 7;
    std::vector<double> t;
    t.push_back(best_seconds(reps, [&] {
        for (int p = 0; p < passes; ++p)
            k.weights(n, d.x.data(), d.s.data(), d.z.data(), d.w.data(), d.r.data(), d.q.data());
    }) / passes);
    t.push_back(best_seconds(reps, [&] {
        for (int p = 0; p < passes; ++p)
            k.affine(n, d.x.data(), d.s.data(), d.z.data(), d.w.data(), d.r.data(), d.q.data(),
                     d.dx.data(), d.ds.data(), d.dz.data(), d.dw.data());
    }) / passes);
    t.push_back(best_seconds(reps, [&] {
        for (int p = 0; p < passes; ++p)
            k.corrector(n, 0.01, d.x.data(), d.s.data(), d.q.data(), d.dx.data(), d.ds.data(),
                        d.dz.data(), d.dw.data(), d.dzdx.data(), d.dwds.data(), d.inv_x.data(),
                        d.inv_s.data(), d.corr.data(), d.qcorr.data());
    }) / passes);
    t.push_back(best_seconds(reps, [&] {
        for (int p = 0; p < passes; ++p)
            k.corrected(n, 0.01, d.z.data(), d.w.data(), d.r.data(), d.q.data(), d.corr.data(),
                        d.dzdx.data(), d.dwds.data(), d.inv_x.data(), d.inv_s.data(),
                        d.dx.data(), d.ds.data(), d.dz.data(), d.dw.data());
    }) / passes);
    StepBounds b;
    t.push_back(best_seconds(reps, [&] {
        for (int p = 0; p < passes; ++p) {
            b = StepBounds{};
            k.tighten(b, n, d.x.data(), d.dx.data(), d.s.data(), d.ds.data(), d.z.data(),
                      d.dz.data(), d.w.data(), d.dw.data());
        }
    }) / passes);
    return t;
}

}  // namespace

int main() {
    std::printf("Component kernels of the interior-point iteration, one thread; time per\n"
                "component in ns, ratio = portable / path (above 1: the path is faster)\n");
    std::vector<std::pair<std::string, VectorIsa>> sets = {{"portable", VectorIsa::portable}};
    if (vatel::platform::detected_isa() >= VectorIsa::avx2) sets.push_back({"avx2", VectorIsa::avx2});
    if (vatel::platform::detected_isa() >= VectorIsa::avx512)
        sets.push_back({"avx512", VectorIsa::avx512});
    const char* names[] = {"weights", "affine", "corrector", "corrected", "ratio test"};
    for (std::int64_t n : {std::int64_t{512}, std::int64_t{100000}, std::int64_t{1000000}}) {
        Data d = make(n, 7);
        std::vector<std::vector<double>> times;
        for (const auto& set : sets)
            times.push_back(kernel_times(vatel::solvers::component_kernels(set.second), d, n));
        std::printf("\nn = %lld\n%-12s", static_cast<long long>(n), "kernel");
        for (const auto& set : sets) std::printf(" %10s ns  ratio", set.first.c_str());
        std::printf("\n");
        for (int k = 0; k < 5; ++k) {
            std::printf("%-12s", names[k]);
            for (std::size_t s = 0; s < sets.size(); ++s)
                std::printf(" %13.3f %6.2f", 1e9 * times[s][k] / n, times[0][k] / times[s][k]);
            std::printf("\n");
        }
        // The ratio test of the process's kernels against the serial one.
        StepBounds fast, serial;
        const int passes = static_cast<int>(std::max<std::int64_t>(1, 4000000 / n));
        const double t_serial = best_seconds(7, [&] {
            for (int p = 0; p < passes; ++p) {
                serial = StepBounds{};
                vatel::solvers::tighten_first_block_serially(
                    serial, n, d.x.data(), d.dx.data(), d.s.data(), d.ds.data(), d.z.data(),
                    d.dz.data(), d.w.data(), d.dw.data());
            }
        });
        const double t_fast = best_seconds(7, [&] {
            for (int p = 0; p < passes; ++p) {
                fast = StepBounds{};
                vatel::solvers::tighten_first_block(fast, n, d.x.data(), d.dx.data(), d.s.data(),
                                                    d.ds.data(), d.z.data(), d.dz.data(),
                                                    d.w.data(), d.dw.data());
            }
        });
        const bool same = std::memcmp(&fast, &serial, sizeof fast) == 0;
        std::printf("ratio test, serial %.3f ns, screened (%s) %.3f ns: ratio %.2f, same bits: %s\n",
                    1e9 * t_serial / (passes * n),
                    sets.back().first.c_str(), 1e9 * t_fast / (passes * n), t_serial / t_fast,
                    same ? "yes" : "NO");
    }
    return 0;
}
