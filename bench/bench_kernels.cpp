// Throughput of the supernodal update kernels, measured in one run against
// level 1 and against the BLAS computing the same update.
//
// Shapes.  A source supernode of n columns whose row list is its own n rows
// followed by m update rows, stored as the numeric factorization stores it:
// column k holds n - k + 1 + m values, diagonal first, and a kernel reads
// only the last m of them, x_k(1 .. m).  The matrix kernels update the packed
// lower trapezoid of q <= m target columns with target_len = m (the layout of
// the update buffer); the vector kernels update one column y(1 .. m).
//
// Useful flops.  Every trapezoid entry (i, c), 1 <= c <= q, c <= i <= m,
// receives n multiply-subtract pairs:
//     matrix update  2 n (q m - q (q - 1) / 2),    vector update  2 m n.
// Every GFLOP/s figure below divides these useful flops by the time, so a
// ratio of two rates is the inverse ratio of their times.
//
// Peers.  The m x n update rows are copied once into a dense column-major
// block X (leading dimension m); the BLAS peers update a dense m x q target
// (leading dimension m), not the packed trapezoid:
//     dsyrk+dgemm  dsyrk on the top q x q triangle, dgemm on the (m - q) x q
//                  block below it: exactly the useful flops;
//     dgemm        the whole m x q rectangle C -= X X(1:q, :)', 2 m q n
//                  flops, the strict upper triangle of the top block included;
//     dgemv        y -= X X(1, :)' for the vector kernels: the useful flops.
// Before timing, every level is checked to give bit-for-bit the doubles of
// level 1 and every peer to agree with them to rounding.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "boundary/vatel.h"

extern "C" {
// The Fortran BLAS: every argument by reference, character lengths last.
void dgemm_(const char* transa, const char* transb, const int* m, const int* n, const int* k,
            const double* alpha, const double* a, const int* lda, const double* b, const int* ldb,
            const double* beta, double* c, const int* ldc, std::size_t, std::size_t);
void dsyrk_(const char* uplo, const char* trans, const int* n, const int* k, const double* alpha,
            const double* a, const int* lda, const double* beta, double* c, const int* ldc,
            std::size_t, std::size_t);
void dgemv_(const char* trans, const int* m, const int* n, const double* alpha, const double* a,
            const int* lda, const double* x, const int* incx, const double* beta, double* y,
            const int* incy, std::size_t);
// OpenBLAS only; null with any other BLAS.
void openblas_set_num_threads(int) __attribute__((weak));
int openblas_get_num_threads(void) __attribute__((weak));
}

#ifndef VATEL_BENCH_FLAGS
#define VATEL_BENCH_FLAGS "unknown"
#endif

namespace {

using i32 = std::int32_t;

constexpr double kMinTime = 0.1;  // seconds of measurement per repetition
constexpr int kRepetitions = 5;   // the fastest of these is reported

const double kOne = 1.0;
const double kMinusOne = -1.0;
const int kUnitStride = 1;

struct Level {
    const char* name;
    vatel_matrix_kernel matrix;
    vatel_vector_kernel vector;
};

const Level kLevels[] = {{"mmpy1_", mmpy1_, smxpy1_},
                         {"mmpy2_", mmpy2_, smxpy2_},
                         {"mmpy4_", mmpy4_, smxpy4_},
                         {"mmpy8_", mmpy8_, smxpy8_}};
constexpr int kLevelCount = 4;

// A source supernode and the dense copy X of its update rows.
struct Source {
    i32 m = 0;
    i32 n = 0;
    std::vector<i32> start;     // src_start(1 .. n+1)
    std::vector<double> vals;   // src_vals
    std::vector<double> dense;  // X(i, k) = x_k(i), column-major, leading dimension m
};

Source make_source(i32 m, i32 n, std::mt19937& gen) {
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    Source s;
    s.m = m;
    s.n = n;
    s.start.push_back(1);
    for (i32 k = 1; k <= n; ++k) s.start.push_back(s.start.back() + (n - k + 1) + m);
    s.vals.resize(static_cast<std::size_t>(s.start.back() - 1));
    for (double& v : s.vals) v = value(gen);
    s.dense.resize(static_cast<std::size_t>(m) * n);
    for (i32 k = 1; k <= n; ++k) {
        // x_k(i) = src_vals(src_start(k+1) - m + i - 1)
        const double* last_m = s.vals.data() + (s.start[k] - 1 - m);
        std::copy(last_m, last_m + m, s.dense.begin() + static_cast<std::size_t>(k - 1) * m);
    }
    return s;
}

// Entries of the packed trapezoid of q columns, target_len = m.
std::size_t trapezoid_entries(i32 m, i32 q) {
    const std::size_t qq = static_cast<std::size_t>(std::min(m, q));
    return qq * static_cast<std::size_t>(m) - qq * (qq - 1) / 2;
}

struct MatrixShape {
    i32 m, n, q;
    double useful_flops() const { return 2.0 * n * static_cast<double>(trapezoid_entries(m, q)); }
    double dgemm_flops() const { return 2.0 * m * static_cast<double>(q) * n; }
    std::string label() const {
        return "m=" + std::to_string(m) + "/n=" + std::to_string(n) + "/q=" + std::to_string(q);
    }
};

struct VectorShape {
    i32 m, n;
    double useful_flops() const { return 2.0 * m * static_cast<double>(n); }
    std::string label() const { return "m=" + std::to_string(m) + "/n=" + std::to_string(n); }
};

// Supernode shapes met when factoring 2D and 3D grid problems: update rows
// up to a few hundred, source blocks of 8 to 128 columns, targets of all of
// the update rows (q = m) or of the few columns of a narrower supernode.
const MatrixShape kMatrixShapes[] = {{64, 8, 64},   {64, 32, 64},  {128, 16, 128}, {128, 64, 128},
                                     {128, 64, 32}, {200, 8, 8},   {256, 32, 256}, {256, 128, 256},
                                     {256, 64, 64}, {400, 16, 16}, {400, 64, 400}, {400, 128, 100}};

const VectorShape kVectorShapes[] = {{64, 8}, {128, 32}, {256, 64}, {400, 16}, {400, 128}};

// ---------------------------------------------------------------------------
// The updates being compared

void run_matrix_kernel(vatel_matrix_kernel kernel, const Source& s, i32 q, double* packed) {
    kernel(&s.m, &s.n, &q, s.start.data(), s.vals.data(), packed, &s.m);
}

void run_vector_kernel(vatel_vector_kernel kernel, const Source& s, double* y) {
    kernel(&s.m, &s.n, y, s.start.data(), s.vals.data());
}

// The lower trapezoid of the dense m x q target: dsyrk on the top q x q
// triangle, dgemm below it.
void blas_trapezoid(const Source& s, i32 q, double* dense_target) {
    const int m = s.m;
    const int n = s.n;
    const int below = m - q;
    dsyrk_("L", "N", &q, &n, &kMinusOne, s.dense.data(), &m, &kOne, dense_target, &m, 1, 1);
    if (below > 0) {
        dgemm_("N", "T", &below, &q, &n, &kMinusOne, s.dense.data() + q, &m, s.dense.data(), &m,
               &kOne, dense_target + q, &m, 1, 1);
    }
}

// The whole dense m x q rectangle.
void blas_rectangle(const Source& s, i32 q, double* dense_target) {
    const int m = s.m;
    const int n = s.n;
    dgemm_("N", "T", &m, &q, &n, &kMinusOne, s.dense.data(), &m, s.dense.data(), &m, &kOne,
           dense_target, &m, 1, 1);
}

// y -= X X(1, :)': the multipliers are row 1 of X, stride m.
void blas_column(const Source& s, double* y) {
    const int m = s.m;
    const int n = s.n;
    dgemv_("N", &m, &n, &kMinusOne, s.dense.data(), &m, s.dense.data(), &m, &kOne, y, &kUnitStride,
           1);
}

// ---------------------------------------------------------------------------
// Checks that the compared routines compute the same update

// Largest difference between the packed trapezoid and the lower trapezoid
// of the dense m x q target.
double trapezoid_difference(const std::vector<double>& packed, const std::vector<double>& dense,
                            i32 m, i32 q) {
    double most = 0.0;
    std::size_t b = 0;
    for (i32 c = 1; c <= std::min(m, q); ++c) {
        for (i32 i = c; i <= m; ++i, ++b) {
            const double d = dense[static_cast<std::size_t>(c - 1) * m + (i - 1)];
            most = std::max(most, std::abs(packed[b] - d));
        }
    }
    return most;
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// Sums of n products of numbers in [-1, 1]: rounding stays far below this.
double tolerance(i32 n) { return 1e-13 * n; }

bool check_matrix_shape(const MatrixShape& shape, const Source& s) {
    const std::size_t packed_size = trapezoid_entries(shape.m, shape.q);
    const std::size_t dense_size = static_cast<std::size_t>(shape.m) * shape.q;
    std::vector<double> reference(packed_size, 0.0);
    run_matrix_kernel(mmpy1_, s, shape.q, reference.data());
    bool ok = true;
    for (const Level& level : kLevels) {
        std::vector<double> packed(packed_size, 0.0);
        run_matrix_kernel(level.matrix, s, shape.q, packed.data());
        if (!same_bits(packed, reference)) {
            std::printf("CHECK FAILED: %s differs from mmpy1_ at %s\n", level.name,
                        shape.label().c_str());
            ok = false;
        }
    }
    std::vector<double> dense(dense_size, 0.0);
    blas_trapezoid(s, shape.q, dense.data());
    const double by_syrk = trapezoid_difference(reference, dense, shape.m, shape.q);
    std::fill(dense.begin(), dense.end(), 0.0);
    blas_rectangle(s, shape.q, dense.data());
    const double by_gemm = trapezoid_difference(reference, dense, shape.m, shape.q);
    if (!(by_syrk <= tolerance(shape.n) && by_gemm <= tolerance(shape.n))) {
        std::printf("CHECK FAILED: BLAS peers differ from mmpy1_ by %.3g / %.3g at %s\n", by_syrk,
                    by_gemm, shape.label().c_str());
        ok = false;
    }
    return ok;
}

bool check_vector_shape(const VectorShape& shape, const Source& s) {
    std::vector<double> reference(static_cast<std::size_t>(shape.m), 0.0);
    run_vector_kernel(smxpy1_, s, reference.data());
    bool ok = true;
    for (const Level& level : kLevels) {
        std::vector<double> y(reference.size(), 0.0);
        run_vector_kernel(level.vector, s, y.data());
        if (!same_bits(y, reference)) {
            std::printf("CHECK FAILED: vector kernel of %s differs from smxpy1_ at %s\n",
                        level.name, shape.label().c_str());
            ok = false;
        }
    }
    std::vector<double> y(reference.size(), 0.0);
    blas_column(s, y.data());
    double most = 0.0;
    for (std::size_t i = 0; i < y.size(); ++i) most = std::max(most, std::abs(y[i] - reference[i]));
    if (!(most <= tolerance(shape.n))) {
        std::printf("CHECK FAILED: dgemv differs from smxpy1_ by %.3g at %s\n", most,
                    shape.label().c_str());
        ok = false;
    }
    return ok;
}

// ---------------------------------------------------------------------------
// Registration

// The statistic reported: on a shared machine the fastest repetition is the
// one least disturbed by other work.
double fastest(const std::vector<double>& times) {
    return *std::min_element(times.begin(), times.end());
}

// Repeats update(target) on a target that stays in place: each repetition
// subtracts the same update again, so the values drift slowly and stay finite.
template <class Update>
void register_case(const std::string& name, std::size_t target_size, Update update) {
    benchmark::RegisterBenchmark(name.c_str(),
                                 [=](benchmark::State& state) {
                                     std::vector<double> target(target_size, 0.0);
                                     for (auto _ : state) {
                                         update(target.data());
                                         benchmark::DoNotOptimize(target.data());
                                         benchmark::ClobberMemory();
                                     }
                                 })
        ->MinTime(kMinTime)
        ->Repetitions(kRepetitions)
        ->ComputeStatistics("min", fastest)
        ->Unit(benchmark::kMicrosecond);
}

void register_matrix_shape(const MatrixShape& shape, const Source* s) {
    const std::size_t packed = trapezoid_entries(shape.m, shape.q);
    const std::size_t dense = static_cast<std::size_t>(shape.m) * shape.q;
    const i32 q = shape.q;
    for (const Level& level : kLevels) {
        const vatel_matrix_kernel kernel = level.matrix;
        register_case(std::string(level.name) + "/" + shape.label(), packed,
                      [=](double* t) { run_matrix_kernel(kernel, *s, q, t); });
    }
    register_case("dsyrk+dgemm/" + shape.label(), dense,
                  [=](double* t) { blas_trapezoid(*s, q, t); });
    register_case("dgemm/" + shape.label(), dense, [=](double* t) { blas_rectangle(*s, q, t); });
}

std::string vector_name(const Level& level) {
    return "smxpy" + std::string(level.name + 4);  // "mmpy4_" -> "smxpy4_"
}

void register_vector_shape(const VectorShape& shape, const Source* s) {
    const std::size_t size = static_cast<std::size_t>(shape.m);
    for (const Level& level : kLevels) {
        const vatel_vector_kernel kernel = level.vector;
        register_case(vector_name(level) + "/" + shape.label(), size,
                      [=](double* y) { run_vector_kernel(kernel, *s, y); });
    }
    register_case("dgemv/" + shape.label(), size, [=](double* y) { blas_column(*s, y); });
}

// ---------------------------------------------------------------------------
// Reporting

// The console output of Google Benchmark reduced to the fastest repetition
// of every benchmark, which the summary uses.
class Recorder : public benchmark::ConsoleReporter {
public:
    // Colours only on a terminal.
    Recorder() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        std::vector<Run> fastest;
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "min" ||
                run.error_occurred || run.iterations <= 0) {
                continue;
            }
            fastest_[run.run_name.function_name] =
                run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            fastest.push_back(run);
        }
        ConsoleReporter::ReportRuns(fastest);
    }

    // Seconds per call of the named benchmark, NaN if it did not run.
    double seconds(const std::string& name) const {
        const auto it = fastest_.find(name);
        return it == fastest_.end() ? std::nan("") : it->second;
    }

private:
    std::map<std::string, double> fastest_;
};

// Geometric mean of the finite positive values.
class GeometricMean {
public:
    void add(double x) {
        if (std::isfinite(x) && x > 0.0) {
            log_sum_ += std::log(x);
            ++count_;
        }
    }
    double value() const { return count_ ? std::exp(log_sum_ / count_) : std::nan(""); }

private:
    double log_sum_ = 0.0;
    int count_ = 0;
};

double gflops(double flops, double seconds) { return flops / seconds * 1e-9; }

void print_matrix_summary(const Recorder& rec) {
    std::printf("\nMatrix update kernels mmpyU_: GFLOP/s on the useful flops 2n(qm - q(q-1)/2)\n");
    std::printf(
        "(dgemm: useful flops over its time; it performs 2mqn flops, its own rate in [])\n");
    std::printf("%5s %4s %4s | %7s %7s %7s %7s | %11s %7s %9s\n", "m", "n", "q", "mmpy1", "mmpy2",
                "mmpy4", "mmpy8", "dsyrk+dgemm", "dgemm", "[dgemm]");
    for (const MatrixShape& shape : kMatrixShapes) {
        const std::string label = shape.label();
        std::printf("%5d %4d %4d |", shape.m, shape.n, shape.q);
        for (const Level& level : kLevels) {
            std::printf(" %7.2f", gflops(shape.useful_flops(),
                                         rec.seconds(std::string(level.name) + "/" + label)));
        }
        const double gemm = rec.seconds("dgemm/" + label);
        std::printf(" | %11.2f %7.2f [%7.2f]\n",
                    gflops(shape.useful_flops(), rec.seconds("dsyrk+dgemm/" + label)),
                    gflops(shape.useful_flops(), gemm), gflops(shape.dgemm_flops(), gemm));
    }

    std::printf(
        "\nRatios of rates on the same useful flops (= reference time / kernel time;\n"
        "> 1: the kernel is faster).  S = dsyrk+dgemm, G = dgemm\n");
    std::printf("%5s %4s %4s | %6s %6s %6s | %6s %6s %6s %6s | %6s %6s %6s %6s\n", "m", "n", "q",
                "2/1", "4/1", "8/1", "1/S", "2/S", "4/S", "8/S", "1/G", "2/G", "4/G", "8/G");
    GeometricMean mean[3][kLevelCount];
    for (const MatrixShape& shape : kMatrixShapes) {
        const std::string label = shape.label();
        double t[kLevelCount];
        for (int l = 0; l < kLevelCount; ++l)
            t[l] = rec.seconds(std::string(kLevels[l].name) + "/" + label);
        const double ref[3] = {t[0], rec.seconds("dsyrk+dgemm/" + label),
                               rec.seconds("dgemm/" + label)};
        std::printf("%5d %4d %4d |", shape.m, shape.n, shape.q);
        for (int r = 0; r < 3; ++r) {
            for (int l = (r == 0 ? 1 : 0); l < kLevelCount; ++l) {
                const double ratio = ref[r] / t[l];
                mean[r][l].add(ratio);
                std::printf(" %6.2f", ratio);
            }
            std::printf(r < 2 ? " |" : "\n");
        }
    }
    std::printf("%-15s |", "geometric mean");
    for (int r = 0; r < 3; ++r) {
        for (int l = (r == 0 ? 1 : 0); l < kLevelCount; ++l)
            std::printf(" %6.2f", mean[r][l].value());
        std::printf(r < 2 ? " |" : "\n");
    }
}

void print_vector_summary(const Recorder& rec) {
    std::printf("\nVector update kernels smxpyU_: GFLOP/s on the useful flops 2mn, peer dgemv\n");
    std::printf("%5s %4s | %7s %7s %7s %7s | %7s | %6s %6s %6s | %6s %6s %6s %6s\n", "m", "n",
                "smxpy1", "smxpy2", "smxpy4", "smxpy8", "dgemv", "2/1", "4/1", "8/1", "1/V", "2/V",
                "4/V", "8/V");
    GeometricMean mean[2][kLevelCount];
    for (const VectorShape& shape : kVectorShapes) {
        const std::string label = shape.label();
        double t[kLevelCount];
        for (int l = 0; l < kLevelCount; ++l)
            t[l] = rec.seconds(vector_name(kLevels[l]) + "/" + label);
        const double gemv = rec.seconds("dgemv/" + label);
        std::printf("%5d %4d |", shape.m, shape.n);
        for (int l = 0; l < kLevelCount; ++l)
            std::printf(" %7.2f", gflops(shape.useful_flops(), t[l]));
        std::printf(" | %7.2f |", gflops(shape.useful_flops(), gemv));
        for (int l = 1; l < kLevelCount; ++l) {
            mean[0][l].add(t[0] / t[l]);
            std::printf(" %6.2f", t[0] / t[l]);
        }
        std::printf(" |");
        for (int l = 0; l < kLevelCount; ++l) {
            mean[1][l].add(gemv / t[l]);
            std::printf(" %6.2f", gemv / t[l]);
        }
        std::printf("\n");
    }
    std::printf("%-10s |%32s |%8s |", "geo. mean", "", "");
    for (int l = 1; l < kLevelCount; ++l) std::printf(" %6.2f", mean[0][l].value());
    std::printf(" |");
    for (int l = 0; l < kLevelCount; ++l) std::printf(" %6.2f", mean[1][l].value());
    std::printf("\n");
}

// ---------------------------------------------------------------------------
// Set-up

// The shared object that provides a symbol, resolved through symlinks.
std::string library_of(const char* symbol) {
    void* address = dlsym(RTLD_DEFAULT, symbol);
    Dl_info info;
    if (address == nullptr || dladdr(address, &info) == 0 || info.dli_fname == nullptr) {
        return "(not found)";
    }
    char* resolved = realpath(info.dli_fname, nullptr);
    std::string path = resolved ? resolved : info.dli_fname;
    std::free(resolved);
    return path;
}

// Half a second of kernel work before the first measurement, so that the
// first benchmark does not pay for the processor leaving an idle state.
void warm_up(const Source& s, i32 q) {
    std::vector<double> target(trapezoid_entries(s.m, q), 0.0);
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(500)) {
        run_matrix_kernel(mmpy1_, s, q, target.data());
        benchmark::DoNotOptimize(target.data());
    }
}

// One BLAS thread, so that both sides of every ratio run on one core.
void print_set_up() {
    const char* env = std::getenv("OPENBLAS_NUM_THREADS");
    if (openblas_set_num_threads != nullptr) openblas_set_num_threads(1);
    std::printf("vatel update-kernel benchmark (single thread)\n");
    std::printf("  OPENBLAS_NUM_THREADS=%s", env ? env : "(unset)");
    if (openblas_get_num_threads != nullptr) {
        std::printf("; OpenBLAS threads in use: %d", openblas_get_num_threads());
    }
    std::printf("\n  vatel kernels: %s\n", library_of("mmpy1_").c_str());
    std::printf("    compiled with: %s (no -march flags, no FMA contraction)\n", VATEL_BENCH_FLAGS);
    std::printf("  BLAS peer: %s (its own SIMD/FMA kernels)\n", library_of("dgemm_").c_str());
    std::printf(
        "  times: wall clock per call, fastest of %d repetitions of >= %.2f s each,\n"
        "  the repetitions of all benchmarks interleaved in random order\n",
        kRepetitions, kMinTime);
    std::printf(
        "  (a \"Library was built as DEBUG\" warning below, if any, is about the Google\n"
        "   Benchmark library as installed, not about vatel)\n\n");
}

// The command line with one default of this benchmark added unless given:
// the repetitions of all benchmarks run interleaved in random order, so that
// a spell of other work on the machine slows some repetitions of many
// benchmarks rather than all repetitions of a few.
std::vector<char*> with_interleaving(int argc, char** argv) {
    static const char flag[] = "--benchmark_enable_random_interleaving";
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    std::vector<char*> args(argv, argv + argc);
    const bool given = std::any_of(args.begin(), args.end(), [](const char* a) {
        return std::strncmp(a, flag, sizeof flag - 1) == 0;
    });
    if (!given) args.insert(args.begin() + 1, interleave);
    args.push_back(nullptr);
    return args;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args = with_interleaving(argc, argv);
    int arg_count = static_cast<int>(args.size()) - 1;
    benchmark::Initialize(&arg_count, args.data());
    argc = arg_count;
    argv = args.data();
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    print_set_up();

    std::mt19937 gen(20240601);
    std::vector<Source> matrix_sources;
    std::vector<Source> vector_sources;
    for (const MatrixShape& shape : kMatrixShapes)
        matrix_sources.push_back(make_source(shape.m, shape.n, gen));
    for (const VectorShape& shape : kVectorShapes)
        vector_sources.push_back(make_source(shape.m, shape.n, gen));

    bool ok = true;
    for (std::size_t i = 0; i < matrix_sources.size(); ++i)
        ok = check_matrix_shape(kMatrixShapes[i], matrix_sources[i]) && ok;
    for (std::size_t i = 0; i < vector_sources.size(); ++i)
        ok = check_vector_shape(kVectorShapes[i], vector_sources[i]) && ok;
    if (!ok) return 1;
    std::printf(
        "checked: every level gives the doubles of level 1; the BLAS peers agree to rounding\n\n");

    for (std::size_t i = 0; i < matrix_sources.size(); ++i)
        register_matrix_shape(kMatrixShapes[i], &matrix_sources[i]);
    for (std::size_t i = 0; i < vector_sources.size(); ++i)
        register_vector_shape(kVectorShapes[i], &vector_sources[i]);

    warm_up(matrix_sources.front(), kMatrixShapes[0].q);
    Recorder recorder;
    benchmark::RunSpecifiedBenchmarks(&recorder);
    print_matrix_summary(recorder);
    print_vector_summary(recorder);
    benchmark::Shutdown();
    return 0;
}
