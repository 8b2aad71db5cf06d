// Supernodal update kernels: every unroll level against a brute-force
// reference written here, compared bit for bit, on the kernel path of this
// process and on the portable and AVX2 paths of private library copies.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "boundary/vatel.h"
#include "guard.h"
#include "library_instance.h"

namespace {

using vatel_test::Guarded;

const vatel_matrix_kernel kMatrixKernels[] = {mmpy1_, mmpy2_, mmpy4_, mmpy8_};
const vatel_vector_kernel kVectorKernels[] = {smxpy1_, smxpy2_, smxpy4_, smxpy8_};
const int kLevels[] = {1, 2, 4, 8};

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// A value of varied magnitude and sign, exactly zero now and then, so that a
// change in the order of the products changes the rounded result.
double random_value(std::mt19937& rng) {
    std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
    std::uniform_int_distribution<int> exponent(-6, 6);
    std::uniform_int_distribution<int> pick(0, 9);
    const int p = pick(rng);
    if (p == 0) return 0.0;
    if (p == 1) return -0.0;
    return std::ldexp(mantissa(rng), exponent(rng));
}

// n source columns of irregular lengths; only the last m values of each are
// update rows, the values before them are NaN so that any read of them shows.
struct Source {
    int m;
    int n;
    Guarded<std::int32_t> start;
    Guarded<double> vals;

    double x(int k, int i) const { return vals(start(k + 1) - m + i - 1); }
};

Source make_source(int m, int n, std::mt19937& rng) {
    std::uniform_int_distribution<int> lead(0, 3);
    std::vector<int> before(n + 1);
    int total = 0;
    for (int k = 1; k <= n; ++k) total += (before[k] = lead(rng)) + m;
    Source s{m, n, Guarded<std::int32_t>(n + 1), Guarded<double>(total)};
    // Entry 1 of src_start is never read: give it a value that would break
    // any use.
    s.start(1) = -1000000;
    int next = 1;
    for (int k = 1; k <= n; ++k) {
        for (int t = 0; t < before[k]; ++t) s.vals(next++) = std::numeric_limits<double>::quiet_NaN();
        for (int i = 0; i < m; ++i) s.vals(next++) = random_value(rng);
        s.start(k + 1) = next;
    }
    return s;
}

// The packed trapezoid: start of column c and its total size.
long column_start(int target_len, int c) {
    long start = 1;
    for (int t = 1; t < c; ++t) start += target_len - t + 1;
    return start;
}

long trapezoid_size(int q, int target_len) {
    const int columns = std::min(q, target_len);
    return column_start(target_len, columns + 1) - 1;
}

std::vector<double> random_values(long count, std::mt19937& rng) {
    std::vector<double> v(count);
    for (double& e : v) e = random_value(rng);
    return v;
}

// T(i, c) -= x_k(c) x_k(i), one product at a time, k increasing.
std::vector<double> reference_matrix_update(const Source& s, int q, int target_len,
                                            std::vector<double> target) {
    for (int c = 1; c <= std::min(q, s.m); ++c) {
        for (int i = c; i <= s.m; ++i) {
            double& t = target[column_start(target_len, c) + i - c - 1];
            for (int k = 1; k <= s.n; ++k) t = t - s.x(k, c) * s.x(k, i);
        }
    }
    return target;
}

std::vector<double> reference_vector_update(const Source& s, std::vector<double> y) {
    for (int i = 1; i <= s.m; ++i) {
        for (int k = 1; k <= s.n; ++k) y[i - 1] = y[i - 1] - s.x(k, 1) * s.x(k, i);
    }
    return y;
}

struct MatrixShape {
    int m, n, q, extra;  // target_len = m + extra
};

std::string describe(const MatrixShape& s) {
    return "m=" + std::to_string(s.m) + " n=" + std::to_string(s.n) + " q=" + std::to_string(s.q) +
           " target_len=m+" + std::to_string(s.extra);
}

std::vector<MatrixShape> matrix_shapes() {
    std::vector<MatrixShape> shapes;
    for (int m : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 16, 17, 23}) {
        for (int n : {0, 1, 2, 3, 4, 5, 7, 8, 9, 12, 15, 16, 17, 25}) {
            for (int q : {0, 1, 2, 3, m - 1, m, m + 1, m + 4}) {
                for (int extra : {0, 3}) {
                    if (q >= 0) shapes.push_back({m, n, q, extra});
                }
            }
        }
    }
    return shapes;
}

TEST(MatrixKernels, EveryLevelMatchesTheReferenceBitForBit) {
    std::mt19937 rng(20240601);
    for (const MatrixShape& shape : matrix_shapes()) {
        SCOPED_TRACE(describe(shape));
        const Source src = make_source(shape.m, shape.n, rng);
        const int target_len = shape.m + shape.extra;
        const std::vector<double> initial =
            random_values(trapezoid_size(shape.q, target_len), rng);
        const std::vector<double> expected =
            reference_matrix_update(src, shape.q, target_len, initial);
        std::vector<double> level_one;
        for (int l = 0; l < 4; ++l) {
            SCOPED_TRACE("level " + std::to_string(kLevels[l]));
            Guarded<double> target(initial);
            kMatrixKernels[l](&shape.m, &shape.n, &shape.q, src.start.data(), src.vals.data(),
                              target.data(), &target_len);
            EXPECT_TRUE(same_bits(target.values(), expected));
            if (l == 0) level_one = target.values();
            EXPECT_TRUE(same_bits(target.values(), level_one));
            EXPECT_TRUE(target.intact());
            EXPECT_TRUE(src.vals.intact() && src.start.intact());
        }
    }
}

// Shapes around the register tiles of the vectorized paths (4 or 8 target
// columns by 8 or 16 rows, vectors of 4 or 8 rows) and around their cache
// blocks: chunks of 128 source columns and row panels of a multiple of the
// tile rows (512 rows with a 1 MiB cache, at least one tile); and around
// the copied panels of updates of three column blocks or more (12 or 24
// target columns and up): chunks of 32 source columns, panels of at most
// 256 rows, a panel's last rows beyond its last whole vector.
std::vector<MatrixShape> tile_shapes() {
    std::vector<MatrixShape> shapes;
    for (int m : {10, 11, 13, 24, 25, 31, 33, 47, 49, 64, 71}) {
        for (int n : {1, 6, 16, 33}) {
            for (int q : {4, 5, 8, 9, 13, 17, m - 7, m}) {
                if (q > 0) shapes.push_back({m, n, q, q % 2 == 0 ? 0 : 5});
            }
        }
    }
    shapes.push_back({4100, 37, 3, 2});
    shapes.push_back({70000, 17, 2, 0});
    shapes.push_back({600, 130, 21, 1});
    shapes.push_back({530, 257, 530, 0});
    for (int m : {255, 256, 257, 300, 519}) {
        for (int n : {31, 32, 33, 65}) {
            for (int q : {11, 12, 13, 23, 24, 25, 41}) shapes.push_back({m, n, q, q % 3});
        }
    }
    shapes.push_back({263, 40, 263, 4});
    return shapes;
}

TEST(MatrixKernels, EveryPathAndLevelMatchesTheReferenceOnTileShapes) {
    std::vector<std::unique_ptr<vatel_test::LibraryInstance>> copies;
    for (const std::string& path : vatel_test::kernel_paths()) {
        copies.push_back(std::make_unique<vatel_test::LibraryInstance>(path));
    }
    const char* names[] = {"mmpy1_", "mmpy2_", "mmpy4_", "mmpy8_"};
    std::mt19937 rng(4711);
    for (const MatrixShape& shape : tile_shapes()) {
        SCOPED_TRACE(describe(shape));
        const Source src = make_source(shape.m, shape.n, rng);
        const int target_len = shape.m + shape.extra;
        const std::vector<double> initial =
            random_values(trapezoid_size(shape.q, target_len), rng);
        const std::vector<double> expected =
            reference_matrix_update(src, shape.q, target_len, initial);
        for (int l = 0; l < 4; ++l) {
            SCOPED_TRACE(names[l]);
            Guarded<double> target(initial);
            kMatrixKernels[l](&shape.m, &shape.n, &shape.q, src.start.data(), src.vals.data(),
                              target.data(), &target_len);
            EXPECT_TRUE(same_bits(target.values(), expected));
            EXPECT_TRUE(target.intact());
            for (const auto& copy : copies) {
                SCOPED_TRACE("path " + copy->kernels());
                Guarded<double> other(initial);
                copy->routine<vatel_matrix_kernel>(names[l])(&shape.m, &shape.n, &shape.q,
                                                             src.start.data(), src.vals.data(),
                                                             other.data(), &target_len);
                EXPECT_TRUE(same_bits(other.values(), expected));
                EXPECT_TRUE(other.intact());
            }
        }
    }
}

TEST(VectorKernels, EveryPathAndLevelMatchesTheReference) {
    std::vector<std::unique_ptr<vatel_test::LibraryInstance>> copies;
    for (const std::string& path : vatel_test::kernel_paths()) {
        copies.push_back(std::make_unique<vatel_test::LibraryInstance>(path));
    }
    const char* names[] = {"smxpy1_", "smxpy2_", "smxpy4_", "smxpy8_"};
    std::mt19937 rng(99);
    for (int m : {1, 3, 4, 7, 8, 9, 12, 23, 24, 25, 48, 100, 5000}) {
        for (int n : {1, 2, 9, 16, 17, 40}) {
            SCOPED_TRACE("m=" + std::to_string(m) + " n=" + std::to_string(n));
            const Source src = make_source(m, n, rng);
            const std::vector<double> initial = random_values(m, rng);
            const std::vector<double> expected = reference_vector_update(src, initial);
            for (const auto& copy : copies) {
                for (int l = 0; l < 4; ++l) {
                    SCOPED_TRACE("path " + copy->kernels() + " " + names[l]);
                    Guarded<double> y(initial);
                    copy->routine<vatel_vector_kernel>(names[l])(&m, &n, y.data(),
                                                                 src.start.data(),
                                                                 src.vals.data());
                    EXPECT_TRUE(same_bits(y.values(), expected));
                    EXPECT_TRUE(y.intact());
                }
            }
        }
    }
}

TEST(VectorKernels, EveryLevelMatchesTheReferenceBitForBit) {
    std::mt19937 rng(777);
    for (int m : {1, 2, 3, 5, 8, 13, 31}) {
        for (int n : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 15, 16, 17, 24, 29}) {
            SCOPED_TRACE("m=" + std::to_string(m) + " n=" + std::to_string(n));
            const Source src = make_source(m, n, rng);
            const std::vector<double> initial = random_values(m, rng);
            const std::vector<double> expected = reference_vector_update(src, initial);
            for (int l = 0; l < 4; ++l) {
                SCOPED_TRACE("level " + std::to_string(kLevels[l]));
                Guarded<double> y(initial);
                kVectorKernels[l](&m, &n, y.data(), src.start.data(), src.vals.data());
                EXPECT_TRUE(same_bits(y.values(), expected));
                EXPECT_TRUE(y.intact());
            }
        }
    }
}

TEST(VectorKernels, HandComputedUpdate) {
    // Two source columns of length 3 and 4; m = 2 takes their last two rows:
    // x_1 = (2, 3), x_2 = (-1, 5).  y(1) = 10 - 2*2 - (-1)(-1) = 5,
    // y(2) = 20 - 2*3 - (-1)*5 = 19.
    const std::int32_t start[] = {1, 4, 8};
    const double vals[] = {9, 2, 3, 7, 7, -1, 5};
    const std::int32_t m = 2;
    const std::int32_t n = 2;
    for (int l = 0; l < 4; ++l) {
        double y[] = {10, 20};
        kVectorKernels[l](&m, &n, y, start, vals);
        EXPECT_EQ(y[0], 5.0);
        EXPECT_EQ(y[1], 19.0);
    }
}

TEST(MatrixKernels, HandComputedTrapezoid) {
    // One source column with update rows x = (1, 2, 3); q = 2 columns of a
    // trapezoid with target_len 4: column 1 rows 1..3 (+ one untouched
    // entry), column 2 rows 2..3 (+ one untouched entry).
    const std::int32_t start[] = {1, 4};
    const double vals[] = {1, 2, 3};
    const std::int32_t m = 3, n = 1, q = 2, target_len = 4;
    for (int l = 0; l < 4; ++l) {
        double target[] = {10, 10, 10, 99, 10, 10, 99};
        kMatrixKernels[l](&m, &n, &q, start, vals, target, &target_len);
        const double expected[] = {9, 8, 7, 99, 6, 4, 99};
        for (int e = 0; e < 7; ++e) EXPECT_EQ(target[e], expected[e]) << "entry " << e;
    }
}

// Doubles placed so that the last one ends exactly at an inaccessible page:
// reading one past the end faults.
class FencedDoubles {
public:
    explicit FencedDoubles(const std::vector<double>& values) {
        page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        region_ = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        mprotect(static_cast<char*>(region_) + page_, page_, PROT_NONE);
        first_ = reinterpret_cast<double*>(static_cast<char*>(region_) + page_) - values.size();
        for (std::size_t i = 0; i < values.size(); ++i) first_[i] = values[i];
    }
    ~FencedDoubles() { munmap(region_, 2 * page_); }
    FencedDoubles(const FencedDoubles&) = delete;
    FencedDoubles& operator=(const FencedDoubles&) = delete;
    const double* data() const { return first_; }

private:
    std::size_t page_ = 0;
    void* region_ = nullptr;
    double* first_ = nullptr;
};

TEST(VectorKernels, NoRowsTouchesNothing) {
    // With m <= 0 the multiplier position src_start(k+1) - m lies at or past
    // the end of each source column; here the last column ends at a fenced
    // page, so reading it would fault.  The target has no room at all.
    const std::int32_t start[] = {1, 4, 7};
    const FencedDoubles vals({1, 2, 3, 4, 5, 6});
    for (std::int32_t m : {0, -1}) {
        for (std::int32_t n : {1, 2}) {
            for (int l = 0; l < 4; ++l) {
                Guarded<double> y(0);
                kVectorKernels[l](&m, &n, y.data(), start, vals.data());
                EXPECT_TRUE(y.intact());
                std::int32_t q = 2;
                const std::int32_t target_len = 0;
                Guarded<double> target(0);
                kMatrixKernels[l](&m, &n, &q, start, vals.data(), target.data(), &target_len);
                EXPECT_TRUE(target.intact());
            }
        }
    }
}

TEST(VectorKernels, FencedSourceIsReadOnlyWithinItsRows) {
    // The same fence with m = 1: the last value of each column is read, and
    // nothing past it.
    const std::int32_t start[] = {1, 4, 7};
    const FencedDoubles vals({1, 2, 3, 4, 5, 6});
    const std::int32_t m = 1;
    const std::int32_t n = 2;
    for (int l = 0; l < 4; ++l) {
        Guarded<double> y{100.0};
        kVectorKernels[l](&m, &n, y.data(), start, vals.data());
        EXPECT_EQ(y(1), 100.0 - 3.0 * 3.0 - 6.0 * 6.0);
        EXPECT_TRUE(y.intact());
    }
}

}  // namespace
