// Fuzz target: the supernodal update kernels mmpy1_..mmpy8_ and
// smxpy1_..smxpy8_.
//
// One input gives m update rows, n source columns of irregular lengths
// (only their last m values are update rows; the values before them are
// NaN, so that a read of them would show in the result), and a packed
// lower trapezoid of q target columns whose first column is target_len
// long.  Every level must leave exactly the doubles of a reference that
// applies the products one at a time in increasing source column, and must
// not touch the entries beyond row m nor anything outside its arrays.
#include <limits>

#include "boundary/vatel.h"
#include "fuzz_support.h"

namespace {

using namespace vatel_fuzz;

const vatel_matrix_kernel kMatrixKernels[] = {mmpy1_, mmpy2_, mmpy4_, mmpy8_};
const vatel_vector_kernel kVectorKernels[] = {smxpy1_, smxpy2_, smxpy4_, smxpy8_};

struct Source {
    i32 m = 0, n = 0;
    IntVec start;  // n+1 entries; entry 1 is never read
    RealVec vals;
    double x(i32 k, i32 i) const { return vals[std::size_t(start[k] - m + i - 2)]; }
};

Source random_source(FuzzedDataProvider& in, i32 m, i32 n) {
    Source s;
    s.m = m;
    s.n = n;
    s.start.assign(std::size_t(n) + 1, 0);
    s.start[0] = in.ConsumeBool() ? -1000000 : 1;
    i32 next = 1;
    for (i32 k = 1; k <= n; ++k) {
        const i32 lead = in.ConsumeIntegralInRange<i32>(0, 3);
        for (i32 t = 0; t < lead; ++t) s.vals.push_back(std::numeric_limits<double>::quiet_NaN());
        for (i32 i = 0; i < m; ++i) s.vals.push_back(any_value(in));
        next += lead + m;
        s.start[k] = next;
    }
    return s;
}

// Start (1-based) of column c of a packed trapezoid whose first column has
// target_len entries.
i32 column_start(i32 target_len, i32 c) {
    i32 start = 1;
    for (i32 t = 1; t < c; ++t) start += target_len - t + 1;
    return start;
}

// T(i, c) -= x_k(c) x_k(i), k = 1..n in order, c <= min(q, m), i = c..m.
RealVec reference_matrix_update(const Source& s, i32 q, i32 target_len, RealVec target) {
    for (i32 c = 1; c <= std::min(q, s.m); ++c) {
        const i32 start = column_start(target_len, c);
        for (i32 i = c; i <= s.m; ++i) {
            double t = target[std::size_t(start + i - c - 1)];
            for (i32 k = 1; k <= s.n; ++k) t = t - s.x(k, c) * s.x(k, i);
            target[std::size_t(start + i - c - 1)] = t;
        }
    }
    return target;
}

RealVec reference_vector_update(const Source& s, RealVec y) {
    for (i32 i = 1; i <= s.m; ++i) {
        double t = y[std::size_t(i - 1)];
        for (i32 k = 1; k <= s.n; ++k) t = t - s.x(k, 1) * s.x(k, i);
        y[std::size_t(i - 1)] = t;
    }
    return y;
}

void fuzz_matrix_kernels(FuzzedDataProvider& in) {
    i32 m = in.ConsumeIntegralInRange<i32>(0, 40);
    i32 n = in.ConsumeIntegralInRange<i32>(0, 20);
    i32 target_len = m + in.ConsumeIntegralInRange<i32>(0, 4);
    i32 q = in.ConsumeIntegralInRange<i32>(0, target_len);
    const Source s = random_source(in, m, n);
    RealVec initial(std::size_t(column_start(target_len, q + 1) - 1));
    for (double& v : initial) v = any_value(in);
    const RealVec expected = reference_matrix_update(s, q, target_len, initial);
    for (vatel_matrix_kernel kernel : kMatrixKernels) {
        Guarded<i32> start(s.start);
        Guarded<double> vals(s.vals), target(initial);
        kernel(&m, &n, &q, start.data(), vals.data(), target.data(), &target_len);
        FUZZ_CHECK(start.values() == s.start && vals.intact() && target.intact());
        FUZZ_CHECK(same_values(vals.data(), s.vals.data(), s.vals.size()));
        FUZZ_CHECK(same_values(target.data(), expected.data(), expected.size()));
    }
}

void fuzz_vector_kernels(FuzzedDataProvider& in) {
    i32 m = in.ConsumeIntegralInRange<i32>(0, 40);
    i32 n = in.ConsumeIntegralInRange<i32>(0, 20);
    const Source s = random_source(in, m, n);
    RealVec initial(static_cast<std::size_t>(m));
    for (double& v : initial) v = any_value(in);
    const RealVec expected = reference_vector_update(s, initial);
    for (vatel_vector_kernel kernel : kVectorKernels) {
        Guarded<i32> start(s.start);
        Guarded<double> vals(s.vals), y(initial);
        kernel(&m, &n, y.data(), start.data(), vals.data());
        FUZZ_CHECK(start.values() == s.start && vals.intact() && y.intact());
        FUZZ_CHECK(same_values(vals.data(), s.vals.data(), s.vals.size()));
        FUZZ_CHECK(same_values(y.data(), expected.data(), expected.size()));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    if (in.ConsumeBool()) {
        fuzz_matrix_kernels(in);
    } else {
        fuzz_vector_kernels(in);
    }
    return 0;
}
