// Numeric block factorization: factors checked against a dense Cholesky
// written here, on hand-made and on generated supernodal structures.
#include <gtest/gtest.h>

#include <algorithm>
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
const std::int32_t kIntSentinel = -424242;
const double kReplacedDiagonal = std::sqrt(1e128);

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// ---------------------------------------------------------------------------
// Dense reference

struct Square {
    int n = 0;
    std::vector<double> v;
    explicit Square(int order) : n(order), v(order * order, 0.0) {}
    double& operator()(int i, int j) { return v[(i - 1) * n + (j - 1)]; }
    double operator()(int i, int j) const { return v[(i - 1) * n + (j - 1)]; }
};

double largest_diagonal(const Square& B) {
    double m = 0.0;
    for (int j = 1; j <= B.n; ++j) m = std::max(m, B(j, j));
    return m;
}

// Column Cholesky of B; a pivot at or below max_diag * 1e-30 becomes 1e128.
Square dense_cholesky(const Square& B, int* replaced = nullptr) {
    const double threshold = largest_diagonal(B) * 1e-30;
    Square L(B.n);
    int count = 0;
    for (int j = 1; j <= B.n; ++j) {
        double d = B(j, j);
        for (int k = 1; k < j; ++k) d -= L(j, k) * L(j, k);
        if (d <= threshold) {
            d = 1e128;
            ++count;
        }
        L(j, j) = std::sqrt(d);
        for (int i = j + 1; i <= B.n; ++i) {
            double s = B(i, j);
            for (int k = 1; k < j; ++k) s -= L(i, k) * L(j, k);
            L(i, j) = s / L(j, j);
        }
    }
    if (replaced) *replaced = count;
    return L;
}

double max_abs(const std::vector<double>& v) {
    double m = 0.0;
    for (double e : v) m = std::max(m, std::fabs(e));
    return m;
}

// Largest |(L L')(i, j) - B(i, j)|.
double reconstruction_error(const Square& L, const Square& B) {
    double worst = 0.0;
    for (int i = 1; i <= B.n; ++i) {
        for (int j = 1; j <= i; ++j) {
            double s = 0.0;
            for (int k = 1; k <= j; ++k) s += L(i, k) * L(j, k);
            worst = std::max(worst, std::fabs(s - B(i, j)));
        }
    }
    return worst;
}

// ---------------------------------------------------------------------------
// Supernodal storage

struct Storage {
    int neq = 0;
    std::int32_t super_count = 0;
    std::vector<std::int32_t> super_first, col_super, split_sizes, sub_start, sub_index, fact_start;
    std::vector<double> fact_values;  // the input: lower triangle of B in the factor pattern

    int first(int S) const { return super_first[S - 1]; }
    int width(int S) const { return first(S + 1) - first(S); }
    int list_len(int S) const { return sub_start[S] - sub_start[S - 1]; }
    int list(int S, int i) const { return sub_index[sub_start[S - 1] + i - 2]; }
    int work_size() const { return 2 * neq + 2 * super_count; }
};

// The factor held in (any) fact_values of the storage, as a dense matrix.
Square dense_factor(const Storage& s, const std::vector<double>& values) {
    Square L(s.neq);
    for (int S = 1; S <= s.super_count; ++S) {
        for (int j = s.first(S); j < s.first(S + 1); ++j) {
            const int count = s.fact_start[j] - s.fact_start[j - 1];
            for (int t = 0; t < count; ++t) {
                L(s.list(S, j - s.first(S) + 1 + t), j) = values[s.fact_start[j - 1] + t - 1];
            }
        }
    }
    return L;
}

enum class Split { Whole, Unit, Random };

// Cache blocks of every supernode: one block, single columns, or random
// positive widths; they always add up to the supernode's width.
void assign_blocks(Storage& s, Split split, std::mt19937& rng) {
    s.split_sizes.assign(s.neq, 0);
    for (int S = 1; S <= s.super_count; ++S) {
        int left = s.width(S);
        int slot = s.first(S) - 1;
        while (left > 0) {
            int bw = left;
            if (split == Split::Unit) bw = 1;
            if (split == Split::Random) bw = std::uniform_int_distribution<int>(1, left)(rng);
            s.split_sizes[slot++] = bw;
            left -= bw;
        }
    }
}

// Builds the storage of B from its pattern: elimination fill, then runs of
// consecutive columns with one structure below them (each run cut again at
// random with probability cut_chance), one block per supernode.
Storage build_storage(const Square& B, double cut_chance, std::mt19937& rng) {
    const int n = B.n;
    std::vector<std::vector<bool>> nz(n + 1, std::vector<bool>(n + 1, false));
    for (int j = 1; j <= n; ++j)
        for (int i = j; i <= n; ++i) nz[i][j] = (i == j) || B(i, j) != 0.0;
    for (int k = 1; k <= n; ++k)
        for (int i = k + 1; i <= n; ++i)
            if (nz[i][k])
                for (int r = i + 1; r <= n; ++r)
                    if (nz[r][k]) nz[r][i] = true;
    std::vector<int> count(n + 2, 0);
    for (int j = 1; j <= n; ++j)
        for (int i = j; i <= n; ++i) count[j] += nz[i][j];

    std::uniform_real_distribution<double> chance(0.0, 1.0);
    Storage s;
    s.neq = n;
    for (int j = 1; j <= n; ++j) {
        const bool joins = j > 1 && nz[j][j - 1] && count[j] == count[j - 1] - 1 &&
                           !(chance(rng) < cut_chance);
        if (!joins) s.super_first.push_back(j);
        s.col_super.push_back(static_cast<int>(s.super_first.size()));
    }
    s.super_count = static_cast<int>(s.super_first.size());
    s.super_first.push_back(n + 1);

    s.sub_start.push_back(1);
    for (int S = 1; S <= s.super_count; ++S) {
        const int f = s.first(S);
        for (int i = f; i <= n; ++i)
            if (nz[i][f]) s.sub_index.push_back(i);
        s.sub_start.push_back(static_cast<int>(s.sub_index.size()) + 1);
    }
    s.fact_start.push_back(1);
    for (int j = 1; j <= n; ++j) {
        for (int i = j; i <= n; ++i)
            if (nz[i][j]) s.fact_values.push_back(B(i, j));
        s.fact_start.push_back(static_cast<int>(s.fact_values.size()) + 1);
    }

    assign_blocks(s, Split::Whole, rng);
    return s;
}

// Every update (K, J), classified from its definition: K's rows from J's
// first column on are r_1 < ... < r_m, the first q of them columns of J.
// It goes (A) straight into J when the rows are J's whole list, (B) column
// by column when K has one column, (C) straight into J when the rows are
// consecutive in J's list, and (D) through the buffer otherwise, needing
// m*q - q*(q-1)/2 entries.
enum UpdateCase { kWholeList, kOneColumn, kConsecutive, kBuffered };

struct Update {
    int K, J;
    UpdateCase kind;
    int need;
};

std::vector<Update> classify_updates(const Storage& s) {
    std::vector<Update> updates;
    for (int J = 1; J <= s.super_count; ++J) {
        const int f = s.first(J);
        const int l = s.first(J + 1) - 1;
        for (int K = 1; K < J; ++K) {
            std::vector<int> rows;
            for (int i = 1; i <= s.list_len(K); ++i)
                if (s.list(K, i) >= f) rows.push_back(s.list(K, i));
            if (rows.empty() || rows[0] > l) continue;
            const int m = static_cast<int>(rows.size());
            const int q = static_cast<int>(
                std::count_if(rows.begin(), rows.end(), [&](int r) { return r <= l; }));
            int p1 = 0, pm = 0;
            for (int i = 1; i <= s.list_len(J); ++i) {
                if (s.list(J, i) == rows.front()) p1 = i;
                if (s.list(J, i) == rows.back()) pm = i;
            }
            UpdateCase kind = kBuffered;
            if (m == s.list_len(J)) {
                kind = kWholeList;
            } else if (s.width(K) == 1) {
                kind = kOneColumn;
            } else if (pm - p1 == m - 1) {
                kind = kConsecutive;
            }
            updates.push_back({K, J, kind, m * q - q * (q - 1) / 2});
        }
    }
    return updates;
}

// The largest buffered update and the first target that needs that much
// (the updates come by increasing target).
struct BufferNeed {
    int need = 0;
    int first_target = 0;
};

BufferNeed largest_buffered_need(const Storage& s) {
    BufferNeed result;
    for (const Update& u : classify_updates(s)) {
        if (u.kind == kBuffered && u.need > result.need) result = {u.need, u.J};
    }
    return result;
}

// ---------------------------------------------------------------------------
// The library's own ordering, partition, symbolic factorization, scatter and
// blocks

struct Ordered {
    Storage s;
    Square B;  // P B P', the matrix that the factor belongs to
    std::int32_t tmp_size = 0;
};

Ordered through_pipeline(const Square& B, std::int32_t cache_kb) {
    const std::int32_t n = B.n;
    std::vector<std::int32_t> adj_start{1}, adj_index, mat_ptr{1}, mat_index;
    std::vector<double> mat_values;
    for (int i = 1; i <= n; ++i) {
        for (int j = 1; j <= n; ++j) {
            if (B(i, j) == 0.0) continue;
            if (j != i) adj_index.push_back(j);
            mat_index.push_back(j);
            mat_values.push_back(B(i, j));
        }
        adj_start.push_back(static_cast<int>(adj_index.size()) + 1);
        mat_ptr.push_back(static_cast<int>(mat_index.size()) + 1);
    }
    const std::int32_t adj_len = static_cast<int>(adj_index.size());
    std::vector<std::int32_t> perm(n), inv_perm(n), col_count(n), col_super(n), super_first(n + 1),
        sub_start(n + 1), fact_start(n + 1), split_sizes(n), work(7 * n + 3);
    std::int32_t info = 0, sub_estimate = 0, fact_nnz = 0, sub_count = 0, super_count = 0;
    std::int32_t size = 4 * n;
    std::vector<std::int32_t> start_copy = adj_start, index_copy = adj_index;
    index_copy.push_back(0);  // room even for an empty pattern
    ordmmd_(&n, start_copy.data(), index_copy.data(), inv_perm.data(), perm.data(), &size,
            work.data(), &sub_estimate, &info);
    EXPECT_EQ(info, 0);
    size = 7 * n + 3;
    sfinit_(&n, &adj_len, adj_start.data(), adj_index.data(), perm.data(), inv_perm.data(),
            col_count.data(), &fact_nnz, &sub_count, &super_count, col_super.data(),
            super_first.data(), &size, work.data(), &info);
    EXPECT_EQ(info, 0);
    std::vector<std::int32_t> sub_index(sub_count);
    symfct_(&n, &adj_len, adj_start.data(), adj_index.data(), perm.data(), inv_perm.data(),
            col_count.data(), &super_count, super_first.data(), col_super.data(), &sub_count,
            sub_start.data(), sub_index.data(), fact_start.data(), &size, work.data(), &info);
    EXPECT_EQ(info, 0);
    std::vector<double> fact_values(fact_nnz);
    inpnv_(&n, mat_ptr.data(), mat_index.data(), mat_values.data(), perm.data(), inv_perm.data(),
           &super_count, super_first.data(), sub_start.data(), sub_index.data(),
           fact_start.data(), fact_values.data(), work.data());
    Ordered o{Storage{}, Square(n), 0};
    bfinit_(&n, &super_count, super_first.data(), col_super.data(), sub_start.data(),
            sub_index.data(), &cache_kb, &o.tmp_size, split_sizes.data());
    super_first.resize(super_count + 1);
    sub_start.resize(super_count + 1);
    o.s.neq = n;
    o.s.super_count = super_count;
    o.s.super_first = super_first;
    o.s.col_super = col_super;
    o.s.split_sizes = split_sizes;
    o.s.sub_start = sub_start;
    o.s.sub_index = sub_index;
    o.s.fact_start = fact_start;
    o.s.fact_values = fact_values;
    for (int i = 1; i <= n; ++i)
        for (int j = 1; j <= n; ++j) o.B(i, j) = B(perm[i - 1], perm[j - 1]);
    return o;
}

// ---------------------------------------------------------------------------
// Running the factorization

struct Result {
    std::int32_t info = 99;
    std::vector<double> values;
    std::vector<double> tmp;
    std::vector<std::int32_t> work;
    bool intact = false;
};

constexpr double kTmpGarbage = 12345.5;

Result factor(const Storage& s, int level_index, int tmp_size, int work_delta = 0) {
    const int work_size = s.work_size() + work_delta;
    Guarded<std::int32_t> super_first(s.super_first), col_super(s.col_super),
        split_sizes(s.split_sizes), sub_start(s.sub_start), sub_index(s.sub_index),
        fact_start(s.fact_start);
    Guarded<double> values(s.fact_values);
    Guarded<std::int32_t> work(std::max(work_size, 0), kIntSentinel);
    Guarded<double> tmp(std::max(tmp_size, 0), kTmpGarbage);
    Result r;
    blkfct_(&s.neq, &s.super_count, super_first.data(), col_super.data(), split_sizes.data(),
            sub_start.data(), sub_index.data(), fact_start.data(), values.data(), &work_size,
            work.data(), &tmp_size, tmp.data(), &r.info, kMatrixKernels[level_index],
            kVectorKernels[level_index]);
    r.values = values.values();
    r.tmp = tmp.values();
    r.work = work.values();
    r.intact = super_first.intact() && col_super.intact() && split_sizes.intact() &&
               sub_start.intact() && sub_index.intact() && fact_start.intact() &&
               values.intact() && work.intact() && tmp.intact();
    return r;
}

bool all_zero(const std::vector<double>& v) {
    return std::all_of(v.begin(), v.end(), [](double e) { return e == 0.0; });
}

// Factor entries agree with the dense reference, relative to the largest.
void expect_close(const Storage& s, const std::vector<double>& values, const Square& L_ref) {
    const Square L = dense_factor(s, values);
    const double scale = std::max(1.0, max_abs(L_ref.v));
    for (int i = 1; i <= s.neq; ++i)
        for (int j = 1; j <= i; ++j)
            EXPECT_NEAR(L(i, j), L_ref(i, j), 1e-12 * scale) << "L(" << i << "," << j << ")";
}

// Solves B x = b with the factor and returns the largest |B x - b|.
double solve_residual(const Storage& s, const std::vector<double>& values, const Square& B) {
    std::vector<double> b(s.neq);
    for (int i = 0; i < s.neq; ++i) b[i] = std::sin(1.0 + i);
    Guarded<double> x(b);
    blkslv_(&s.super_count, s.super_first.data(), s.sub_start.data(), s.sub_index.data(),
            s.fact_start.data(), values.data(), x.data());
    double worst = 0.0;
    for (int i = 1; i <= s.neq; ++i) {
        double r = -b[i - 1];
        for (int j = 1; j <= s.neq; ++j) r += B(i, j) * x(j);
        worst = std::max(worst, std::fabs(r));
    }
    return worst;
}

// ---------------------------------------------------------------------------
// Matrices

// The six-variable example in its computed order perm = (2, 1, 5, 3, 4, 6):
// pairs {1,2} {1,6} {2,6} {3,4} {3,6} {4,5} {5,6} of the original matrix.
Square six_variable_matrix() {
    const int perm[] = {2, 1, 5, 3, 4, 6};
    Square A(6);
    const int pairs[][2] = {{1, 2}, {1, 6}, {2, 6}, {3, 4}, {3, 6}, {4, 5}, {5, 6}};
    for (int j = 1; j <= 6; ++j) A(j, j) = 4.0 + 0.25 * j;
    double v = -1.0;
    for (const auto& p : pairs) {
        A(p[0], p[1]) = A(p[1], p[0]) = v;
        v += 0.3;
    }
    Square B(6);
    for (int i = 1; i <= 6; ++i)
        for (int j = 1; j <= 6; ++j) B(i, j) = A(perm[i - 1], perm[j - 1]);
    return B;
}

// The example's storage exactly as the symbolic phase states it.
Storage six_variable_storage(const Square& B) {
    Storage s;
    s.neq = 6;
    s.super_count = 3;
    s.super_first = {1, 3, 4, 7};
    s.col_super = {1, 1, 2, 3, 3, 3};
    s.sub_start = {1, 4, 7, 10};
    s.sub_index = {1, 2, 6, 3, 5, 6, 4, 5, 6};
    s.fact_start = {1, 4, 6, 9, 12, 14, 15};
    s.split_sizes = {2, 0, 1, 3, 0, 0};
    const int rows[] = {1, 2, 6, 2, 6, 3, 5, 6, 4, 5, 6, 5, 6, 6};
    const int cols[] = {1, 1, 1, 2, 2, 3, 3, 3, 4, 4, 4, 5, 5, 6};
    for (int e = 0; e < 14; ++e) s.fact_values.push_back(B(rows[e], cols[e]));
    return s;
}

Square symmetric_from_lower(Square M) {
    for (int i = 1; i <= M.n; ++i)
        for (int j = 1; j < i; ++j) M(j, i) = M(i, j);
    return M;
}

// Random sparse, diagonally dominant.
Square random_sparse_spd(int n, double density, std::mt19937& rng) {
    std::uniform_real_distribution<double> u(-1.0, 1.0), c(0.0, 1.0);
    Square B(n);
    for (int i = 1; i <= n; ++i)
        for (int j = 1; j < i; ++j)
            if (c(rng) < density) B(i, j) = u(rng);
    B = symmetric_from_lower(B);
    for (int i = 1; i <= n; ++i) {
        double row = 0.0;
        for (int j = 1; j <= n; ++j)
            if (j != i) row += std::fabs(B(i, j));
        B(i, i) = row + 0.5 + c(rng);
    }
    return B;
}

// Grid Laplacian of nx * ny * nz points (nz = 1: 2D), shifted slightly.
Square grid_laplacian(int nx, int ny, int nz) {
    const int n = nx * ny * nz;
    Square B(n);
    auto id = [&](int x, int y, int z) { return 1 + x + nx * (y + ny * z); };
    for (int z = 0; z < nz; ++z)
        for (int y = 0; y < ny; ++y)
            for (int x = 0; x < nx; ++x) {
                const int i = id(x, y, z);
                B(i, i) = (nz == 1 ? 4.0 : 6.0) + 0.01;
                if (x + 1 < nx) B(i, id(x + 1, y, z)) = B(id(x + 1, y, z), i) = -1.0;
                if (y + 1 < ny) B(i, id(x, y + 1, z)) = B(id(x, y + 1, z), i) = -1.0;
                if (z + 1 < nz) B(i, id(x, y, z + 1)) = B(id(x, y, z + 1), i) = -1.0;
            }
    return B;
}

// A diag(d) A' for a sparse random A of n rows with an identity block.
Square normal_matrix(int n, int extra_columns, std::mt19937& rng) {
    std::uniform_real_distribution<double> u(-1.0, 1.0), w(0.1, 2.0), c(0.0, 1.0);
    const int p = n + extra_columns;
    std::vector<double> A(n * p, 0.0), d(p);
    for (int i = 0; i < n; ++i) A[i * p + i] = 1.0;
    for (int i = 0; i < n; ++i)
        for (int k = n; k < p; ++k)
            if (c(rng) < 0.15) A[i * p + k] = u(rng);
    for (double& e : d) e = w(rng);
    Square B(n);
    for (int i = 1; i <= n; ++i)
        for (int j = 1; j <= n; ++j)
            for (int k = 0; k < p; ++k) B(i, j) += A[(i - 1) * p + k] * d[k] * A[(j - 1) * p + k];
    return B;
}

// B with rows and columns renumbered at random.
Square shuffled(const Square& B, std::mt19937& rng) {
    std::vector<int> perm(B.n);
    for (int i = 0; i < B.n; ++i) perm[i] = i + 1;
    std::shuffle(perm.begin(), perm.end(), rng);
    Square C(B.n);
    for (int i = 1; i <= B.n; ++i)
        for (int j = 1; j <= B.n; ++j) C(i, j) = B(perm[i - 1], perm[j - 1]);
    return C;
}

// ---------------------------------------------------------------------------
// Tests

TEST(NumericFactorization, SixVariableExample) {
    const Square B = six_variable_matrix();
    const Storage s = six_variable_storage(B);
    // The example's pattern is closed under elimination: the dense factor has
    // no entry outside the stored positions.
    const Square L_ref = dense_cholesky(B);
    const Square stored = dense_factor(s, std::vector<double>(14, 1.0));
    for (int i = 1; i <= 6; ++i)
        for (int j = 1; j <= i; ++j)
            if (stored(i, j) == 0.0) {
                EXPECT_EQ(L_ref(i, j), 0.0);
            }

    const Result first = factor(s, 0, 3);
    EXPECT_EQ(first.info, 0);
    EXPECT_TRUE(first.intact);
    EXPECT_TRUE(all_zero(first.tmp));
    expect_close(s, first.values, L_ref);
    EXPECT_LT(solve_residual(s, first.values, B), 1e-13);
    for (int level = 1; level < 4; ++level) {
        const Result r = factor(s, level, 3);
        EXPECT_EQ(r.info, 0);
        EXPECT_TRUE(r.intact);
        EXPECT_TRUE(same_bits(r.values, first.values)) << "level index " << level;
    }
    // Other cache blocks: the same factor to the last bit.
    for (const std::vector<std::int32_t>& blocks :
         {std::vector<std::int32_t>{1, 1, 1, 1, 1, 1}, {2, 0, 1, 1, 2, 0}, {2, 0, 1, 2, 1, 0},
          {1, 1, 1, 1, 1, 1}}) {
        Storage split = s;
        split.split_sizes = blocks;
        for (int level = 0; level < 4; ++level) {
            const Result r = factor(split, level, 3);
            EXPECT_EQ(r.info, 0);
            EXPECT_TRUE(same_bits(r.values, first.values));
        }
    }
}

TEST(NumericFactorization, TestStorageBuilderReproducesTheExample) {
    std::mt19937 rng(1);
    const Square B = six_variable_matrix();
    const Storage built = build_storage(B, 0.0, rng);
    const Storage stated = six_variable_storage(B);
    EXPECT_EQ(built.super_first, stated.super_first);
    EXPECT_EQ(built.col_super, stated.col_super);
    EXPECT_EQ(built.sub_start, stated.sub_start);
    EXPECT_EQ(built.sub_index, stated.sub_index);
    EXPECT_EQ(built.fact_start, stated.fact_start);
    EXPECT_EQ(built.split_sizes, stated.split_sizes);
    EXPECT_TRUE(same_bits(built.fact_values, stated.fact_values));
}

TEST(NumericFactorization, IntegerWorkSpaceExactOrOneShort) {
    const Storage s = six_variable_storage(six_variable_matrix());
    const Result exact = factor(s, 0, 3, 0);
    EXPECT_EQ(exact.info, 0);
    EXPECT_TRUE(exact.intact);
    const Result short_by_one = factor(s, 0, 3, -1);
    EXPECT_EQ(short_by_one.info, -3);
    EXPECT_TRUE(short_by_one.intact);
    EXPECT_TRUE(same_bits(short_by_one.values, s.fact_values));
    EXPECT_TRUE(same_bits(short_by_one.tmp, std::vector<double>(3, kTmpGarbage)));
    EXPECT_EQ(short_by_one.work, std::vector<std::int32_t>(s.work_size() - 1, kIntSentinel));
}

TEST(NumericFactorization, NoSupernodesOnlyClearsTheBuffer) {
    Storage s;
    s.super_first = {1};
    s.sub_start = {1};
    s.fact_start = {1};
    const Result r = factor(s, 0, 4);
    EXPECT_EQ(r.info, 0);
    EXPECT_TRUE(r.intact);
    EXPECT_TRUE(same_bits(r.tmp, std::vector<double>(4, 0.0)));
}

// Five variables: supernode {1, 2} with list (1, 2, 3, 5) updates supernode
// {3, 4, 5} with list (3, 4, 5) through rows 3 and 5, which are not
// consecutive there: a buffered update of 2*2 - 1 = 3 entries.
Square buffered_update_matrix() {
    Square B(5);
    for (int j = 1; j <= 5; ++j) B(j, j) = 5.0 + j;
    B(2, 1) = 1.0;
    B(3, 1) = -1.5;
    B(5, 1) = 0.75;
    B(4, 3) = 1.25;
    B(5, 4) = -0.5;
    return symmetric_from_lower(B);
}

TEST(NumericFactorization, BufferExactOrOneShort) {
    std::mt19937 rng(3);
    const Square B = buffered_update_matrix();
    const Storage s = build_storage(B, 0.0, rng);
    ASSERT_EQ(s.super_first, (std::vector<std::int32_t>{1, 3, 6}));
    ASSERT_EQ(s.sub_index, (std::vector<std::int32_t>{1, 2, 3, 5, 3, 4, 5}));
    ASSERT_EQ(largest_buffered_need(s).need, 3);

    const Result exact = factor(s, 0, 3);
    EXPECT_EQ(exact.info, 0);
    EXPECT_TRUE(all_zero(exact.tmp));
    expect_close(s, exact.values, dense_cholesky(B));
    for (int level = 0; level < 4; ++level) {
        const Result r = factor(s, level, 2);
        EXPECT_EQ(r.info, -2);
        EXPECT_TRUE(r.intact);
        EXPECT_TRUE(all_zero(r.tmp));
        // Supernode 1 (entries 1 .. 7) is complete, supernode 2 untouched.
        for (int e = 0; e < static_cast<int>(r.values.size()); ++e) {
            const double expected = e < s.fact_start[2] - 1 ? exact.values[e] : s.fact_values[e];
            EXPECT_TRUE(same_bits({r.values[e]}, {expected})) << "entry " << e + 1;
        }
    }
}

struct TinyPivotCase {
    const char* name;
    int column;
    double value;  // new diagonal entry of B at that column
};

TEST(NumericFactorization, TinyPivotsAreReplacedAndCounted) {
    const Square base = six_variable_matrix();
    const TinyPivotCase cases[] = {
        {"zero first column", 1, 0.0},       {"negative", 3, -2.0},
        {"1e-40 last column", 6, 1e-40},     {"tiny positive", 4, 4.0 * 1e-31},
        {"zero inside a supernode", 2, 0.0}, {"negative last", 6, -7.0},
    };
    for (const TinyPivotCase& c : cases) {
        SCOPED_TRACE(c.name);
        Square B = base;
        B(c.column, c.column) = c.value;
        const Storage s = six_variable_storage(B);
        int replaced = 0;
        const Square L_ref = dense_cholesky(B, &replaced);
        ASSERT_GE(replaced, 1);
        for (int level = 0; level < 4; ++level) {
            const Result r = factor(s, level, 3);
            EXPECT_EQ(r.info, -1);
            EXPECT_TRUE(r.intact);
            const Square L = dense_factor(s, r.values);
            EXPECT_EQ(L(c.column, c.column), kReplacedDiagonal);
            for (int j = 1; j <= 6; ++j) {
                if (L_ref(j, j) == kReplacedDiagonal) {
                    EXPECT_EQ(L(j, j), kReplacedDiagonal);
                }
            }
            expect_close(s, r.values, L_ref);
        }
    }
}

TEST(NumericFactorization, PivotMadeTinyByUpdates) {
    // B = [4 2; 2 1]: L(1,1) = 2, L(2,1) = 1, and the second pivot
    // 1 - 1*1 = 0 lies below 4 * 1e-30 although its input entry is 1.
    // As one supernode of width 2, and as two supernodes (the one-column
    // source covering the whole target list).
    Storage one;
    one.neq = 2;
    one.super_count = 1;
    one.super_first = {1, 3};
    one.col_super = {1, 1};
    one.sub_start = {1, 3};
    one.sub_index = {1, 2};
    one.fact_start = {1, 3, 4};
    one.split_sizes = {2, 0};
    one.fact_values = {4.0, 2.0, 1.0};
    Storage two = one;
    two.super_count = 2;
    two.super_first = {1, 2, 3};
    two.col_super = {1, 2};
    two.sub_start = {1, 3, 4};
    two.sub_index = {1, 2, 2};
    two.split_sizes = {1, 1};
    for (const Storage* s : {&one, &two}) {
        for (int level = 0; level < 4; ++level) {
            const Result r = factor(*s, level, 0);
            EXPECT_EQ(r.info, -1);
            EXPECT_TRUE(r.intact);
            EXPECT_TRUE(same_bits(r.values, {2.0, 1.0, kReplacedDiagonal}));
        }
    }
}

Storage diagonal_storage(const std::vector<double>& d) {
    Storage s;
    s.neq = static_cast<int>(d.size());
    s.super_count = s.neq;
    for (int j = 1; j <= s.neq + 1; ++j) {
        s.super_first.push_back(j);
        s.sub_start.push_back(j);
        s.fact_start.push_back(j);
        if (j <= s.neq) {
            s.col_super.push_back(j);
            s.sub_index.push_back(j);
            s.split_sizes.push_back(1);
        }
    }
    s.fact_values = d;
    return s;
}

TEST(NumericFactorization, DiagonalMatrices) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const double big = kReplacedDiagonal;
    struct Case {
        const char* name;
        std::vector<double> input, factor;
        std::int32_t info;
    };
    const Case cases[] = {
        {"positive", {4.0, 9.0, 2.25}, {2.0, 3.0, 1.5}, 0},
        // A NaN pivot is replaced and counted like a tiny one, and so is an
        // infinite one: neither may come back as a factor with status 0.
        {"NaN", {nan, 4.0}, {big, 2.0}, -1},
        // An infinite entry is also the largest one, so with it every pivot
        // is at or below the threshold.
        {"infinity", {4.0, inf}, {big, big}, -1},
        // An infinite pivot below a finite largest entry: only the -inf one.
        {"minus infinity", {4.0, -inf}, {2.0, big}, -1},
        // A NaN restarts max_diag at 4 after the infinity: the infinite pivot
        // lies above the threshold and is caught as not finite.
        {"infinity above the threshold", {inf, nan, 4.0}, {big, big, 2.0}, -1},
        // No positive diagonal: max_diag = 0, every pivot <= 0 replaced.
        {"none positive", {-1.0, 0.0, -2.0, -0.0}, {big, big, big, big}, -1},
        {"one zero among positives", {1.0, 0.0, 16.0}, {1.0, big, 4.0}, -1},
        // The scan keeps max_diag unless max_diag >= d holds, so a NaN entry
        // restarts it: max_diag ends as 1e-30 and 1e-30 is no tiny pivot;
        // the NaN pivot itself is.
        {"NaN restarts the largest entry", {16.0, nan, 1e-30}, {4.0, big, std::sqrt(1e-30)}, -1},
        // The same restart among more entries than one pass of the scan
        // takes at once: max_diag ends as 1e-30, not 1, so 1e-31 is no tiny
        // pivot either.
        {"NaN restarts the largest entry of a longer diagonal",
         {1.0, nan, 1e-31, 1e-30, 1e-31, 1e-31},
         {1.0, big, std::sqrt(1e-31), std::sqrt(1e-30), std::sqrt(1e-31), std::sqrt(1e-31)},
         -1},
        // Without a NaN the largest of many entries, wherever it stands.
        {"largest entry among many", {1e-29, 4.0, 1e-29, 9.0, 1e-30, 16.0, 1e-29},
         {big, 2.0, big, 3.0, big, 4.0, big}, -1},
        // A NaN last makes max_diag NaN: no comparison with it holds, so
        // every pivot counts as tiny.
        {"NaN largest entry", {16.0, nan}, {big, big}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Storage s = diagonal_storage(c.input);
        const Result r = factor(s, 3, 0);
        EXPECT_EQ(r.info, c.info);
        EXPECT_TRUE(r.intact);
        for (std::size_t j = 0; j < c.factor.size(); ++j) {
            if (std::isnan(c.factor[j])) {
                EXPECT_TRUE(std::isnan(r.values[j]));
            } else {
                EXPECT_EQ(r.values[j], c.factor[j]) << "column " << j + 1;
            }
        }
    }
}

TEST(NumericFactorization, ExactOperationOrder) {
    // Supernodes {1}, {2}, {3} with lists (1, 3), (2, 3), (3).  Column 1 is
    // scaled by the reciprocal of its pivot 3; supernode 3 receives supernode
    // 2 (filed last) before supernode 1.  The values are chosen so that
    // dividing instead, or the other order, changes the last bit.
    const double x = 1.75, y = 0.841, b = 9.93;
    const double l31 = x * (1.0 / 3.0);
    const double l33 = std::sqrt((b - y * y) - l31 * l31);
    ASSERT_NE(l31, x / 3.0);
    ASSERT_NE(l33, std::sqrt((b - l31 * l31) - y * y));
    ASSERT_NE(l33, std::sqrt((b - y * y) - (x / 3.0) * (x / 3.0)));
    Storage s;
    s.neq = 3;
    s.super_count = 3;
    s.super_first = {1, 2, 3, 4};
    s.col_super = {1, 2, 3};
    s.sub_start = {1, 3, 5, 6};
    s.sub_index = {1, 3, 2, 3, 3};
    s.fact_start = {1, 3, 5, 6};
    s.split_sizes = {1, 1, 1};
    s.fact_values = {9.0, x, 1.0, y, b};
    for (int level = 0; level < 4; ++level) {
        const Result r = factor(s, level, 0);
        EXPECT_EQ(r.info, 0);
        EXPECT_TRUE(same_bits(r.values, {3.0, l31, 1.0, y, l33}));
    }
}

struct Generated {
    std::string name;
    Square B;
};

std::vector<Generated> generated_matrices(std::mt19937& rng) {
    std::vector<Generated> g;
    for (int n : {1, 2, 7, 20, 40})
        for (double density : {0.05, 0.2, 0.6})
            g.push_back({"random sparse n=" + std::to_string(n) + " density=" +
                             std::to_string(density),
                         random_sparse_spd(n, density, rng)});
    g.push_back({"2D grid 6x5", grid_laplacian(6, 5, 1)});
    g.push_back({"2D grid 7x7 shuffled", shuffled(grid_laplacian(7, 7, 1), rng)});
    g.push_back({"3D grid 3x3x4", grid_laplacian(3, 3, 4)});
    g.push_back({"3D grid 3x3x3 shuffled", shuffled(grid_laplacian(3, 3, 3), rng)});
    g.push_back({"normal matrix 25", normal_matrix(25, 20, rng)});
    g.push_back({"normal matrix 40 shuffled", shuffled(normal_matrix(40, 30, rng), rng)});
    return g;
}

TEST(NumericFactorization, GeneratedMatricesAgainstDenseCholesky) {
    std::mt19937 rng(99);
    for (const Generated& m : generated_matrices(rng)) {
        const Square L_ref = dense_cholesky(m.B);
        const double scale = max_abs(m.B.v);
        for (double cut : {0.0, 0.4}) {
            SCOPED_TRACE(m.name + " cut=" + std::to_string(cut));
            const Storage s = build_storage(m.B, cut, rng);
            const int need = largest_buffered_need(s).need;
            const Result base = factor(s, 0, need);
            ASSERT_EQ(base.info, 0);
            EXPECT_TRUE(base.intact);
            EXPECT_TRUE(all_zero(base.tmp));
            expect_close(s, base.values, L_ref);
            EXPECT_LT(reconstruction_error(dense_factor(s, base.values), m.B), 1e-13 * scale);
            EXPECT_LT(solve_residual(s, base.values, m.B), 1e-12 * scale);
            // Every unroll level and every choice of blocks: the same bits.
            for (Split split : {Split::Whole, Split::Unit, Split::Random, Split::Random}) {
                Storage blocked = s;
                assign_blocks(blocked, split, rng);
                for (int level = 0; level < 4; ++level) {
                    const Result r = factor(blocked, level, need);
                    EXPECT_EQ(r.info, 0);
                    EXPECT_TRUE(r.intact);
                    EXPECT_TRUE(same_bits(r.values, base.values)) << "level index " << level;
                }
            }
        }
    }
}

TEST(NumericFactorization, GeneratedBufferOneShort) {
    // With tmp_size one short of the largest buffered update, the first
    // target that needs it stops the factorization: the supernodes before
    // it are complete, the later ones keep their input values.
    std::mt19937 rng(2024);
    int exercised = 0;
    for (const Generated& m : generated_matrices(rng)) {
        SCOPED_TRACE(m.name);
        const Storage s = build_storage(m.B, 0.3, rng);
        const BufferNeed need = largest_buffered_need(s);
        if (need.need == 0) continue;
        ++exercised;
        const Result complete = factor(s, 0, need.need);
        ASSERT_EQ(complete.info, 0);
        const int done = s.fact_start[s.first(need.first_target) - 1] - 1;
        const int untouched = s.fact_start[s.first(need.first_target + 1) - 1] - 1;
        for (int level = 0; level < 4; ++level) {
            const Result r = factor(s, level, need.need - 1);
            EXPECT_EQ(r.info, -2);
            EXPECT_TRUE(r.intact);
            EXPECT_TRUE(all_zero(r.tmp));
            const std::vector<double>& input = s.fact_values;
            EXPECT_TRUE(same_bits({r.values.begin(), r.values.begin() + done},
                                  {complete.values.begin(), complete.values.begin() + done}));
            EXPECT_TRUE(same_bits({r.values.begin() + untouched, r.values.end()},
                                  {input.begin() + untouched, input.end()}));
        }
    }
    EXPECT_GE(exercised, 3);
}

TEST(NumericFactorization, ThroughTheOrderingAndSymbolicPhases) {
    std::mt19937 rng(31);
    int case_count[4] = {0, 0, 0, 0};
    for (const Generated& m : generated_matrices(rng)) {
        SCOPED_TRACE(m.name);
        const Ordered o = through_pipeline(m.B, 0);
        const Square L_ref = dense_cholesky(o.B);
        const double scale = max_abs(m.B.v);
        for (const Update& u : classify_updates(o.s)) ++case_count[u.kind];
        const BufferNeed need = largest_buffered_need(o.s);
        EXPECT_GE(o.tmp_size, need.need);
        const Result base = factor(o.s, 0, o.tmp_size);
        ASSERT_EQ(base.info, 0);
        EXPECT_TRUE(base.intact);
        EXPECT_TRUE(all_zero(base.tmp));
        expect_close(o.s, base.values, L_ref);
        EXPECT_LT(reconstruction_error(dense_factor(o.s, base.values), o.B), 1e-13 * scale);
        EXPECT_LT(solve_residual(o.s, base.values, o.B), 1e-12 * scale);
        // The blocks of every cache size, every level: the same bits.
        for (std::int32_t cache_kb : {0, 1, 2, 3, 8}) {
            const Ordered blocked = through_pipeline(m.B, cache_kb);
            ASSERT_EQ(blocked.s.sub_index, o.s.sub_index);
            for (int level = 0; level < 4; ++level) {
                const Result r = factor(blocked.s, level, need.need);
                EXPECT_EQ(r.info, 0);
                EXPECT_TRUE(r.intact);
                EXPECT_TRUE(same_bits(r.values, base.values))
                    << "cache_kb " << cache_kb << " level index " << level;
            }
        }
        if (need.need > 0) {
            const Result r = factor(o.s, 0, need.need - 1);
            EXPECT_EQ(r.info, -2);
            EXPECT_TRUE(all_zero(r.tmp));
            const int done = o.s.fact_start[o.s.first(need.first_target) - 1] - 1;
            EXPECT_TRUE(same_bits({r.values.begin(), r.values.begin() + done},
                                  {base.values.begin(), base.values.begin() + done}));
        }
    }
    // The structures met every kind of update.
    for (int kind = 0; kind < 4; ++kind) EXPECT_GT(case_count[kind], 0) << "case " << kind;
}

// Helpers, on a target supernode {3, 4, 5} with list (3, 4, 5): its
// columns hold rows (3, 4, 5), (4, 5), (5) at entries 1-3, 4-5, 6.

TEST(NumericHelpers, RowOffsetsAndGather) {
    Guarded<std::int32_t> row_offset(6, -1);
    const std::int32_t list[] = {3, 4, 5};
    const std::int32_t len = 3;
    ldindx_(&len, list, row_offset.data());
    EXPECT_EQ(row_offset.values(), (std::vector<std::int32_t>{-1, -1, 2, 1, 0, -1}));
    Guarded<std::int32_t> gathered(2, -1);
    const std::int32_t rows[] = {3, 5};
    const std::int32_t m = 2;
    igathr_(&m, rows, row_offset.data(), gathered.data());
    EXPECT_EQ(gathered.values(), (std::vector<std::int32_t>{2, 0}));
    EXPECT_TRUE(row_offset.intact() && gathered.intact());
}

TEST(NumericHelpers, AssembleAddsAndClearsTheBuffer) {
    // Update rows (3, 5), q = 2: buffer entries (row 3, col 3), (row 5,
    // col 3), (row 5, col 5) go to entries 1, 3 and 6.
    const std::int32_t fact_start[] = {1, 4, 6, 7};
    const std::int32_t gathered[] = {2, 0};
    Guarded<double> values{10, 20, 30, 40, 50, 60};
    Guarded<double> buffer{1, 2, 3};
    const std::int32_t m = 2, q = 2, len = 3;
    assmb_(&m, &q, buffer.data(), gathered, fact_start, values.data(), &len);
    EXPECT_EQ(values.values(), (std::vector<double>{11, 20, 32, 40, 50, 63}));
    EXPECT_EQ(buffer.values(), (std::vector<double>{0, 0, 0}));
    EXPECT_TRUE(values.intact() && buffer.intact());
}

TEST(NumericHelpers, OneColumnUpdate) {
    // Source rows (3, 5) with values (2, 3): entry 1 loses 2*2, entry 3
    // loses 2*3, entry 6 loses 3*3.  fact_start is indexed by column.
    const std::int32_t fact_start[] = {-9, -9, 1, 4, 6, 7};
    const std::int32_t row_offset[] = {-9, -9, 2, 1, 0};
    const std::int32_t rows[] = {3, 5};
    const double source[] = {2, 3};
    Guarded<double> values{10, 20, 30, 40, 50, 60};
    const std::int32_t m = 2, q = 2;
    mmpyi_(&m, &q, rows, source, fact_start, values.data(), row_offset);
    EXPECT_EQ(values.values(), (std::vector<double>{6, 20, 24, 40, 50, 51}));
    EXPECT_TRUE(values.intact());
}

TEST(NumericHelpers, ScaleVector) {
    Guarded<double> v{2, -4, 6};
    const double half = 0.5;
    std::int32_t count = 3;
    dscal1_(&count, &half, v.data());
    EXPECT_EQ(v.values(), (std::vector<double>{1, -2, 3}));
    count = 0;
    dscal1_(&count, &half, v.data());
    EXPECT_EQ(v.values(), (std::vector<double>{1, -2, 3}));
    EXPECT_TRUE(v.intact());
}

TEST(NumericHelpers, BlockedUpdateEqualsOneKernelCall) {
    // A source of three columns with five values each; m = 4 update rows,
    // q = 3 target columns of a trapezoid with target_len 5.
    std::mt19937 rng(8);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> source(15), target(5 + 4 + 3);
    for (double& e : source) e = u(rng);
    for (double& e : target) e = u(rng);
    const std::int32_t src_start[] = {1, 6, 11, 16};
    const std::int32_t m = 4, n = 3, q = 3, target_len = 5;
    for (int level = 0; level < 4; ++level) {
        Guarded<double> whole(target);
        kMatrixKernels[level](&m, &n, &q, src_start, source.data(), whole.data(), &target_len);
        for (const std::vector<std::int32_t>& blocks :
             {std::vector<std::int32_t>{3, 0, 0}, {1, 2, 0}, {2, 1, 0}, {1, 1, 1}}) {
            Guarded<double> blocked(target);
            mmpy_(&m, &n, &q, blocks.data(), src_start, source.data(), blocked.data(),
                  &target_len, kMatrixKernels[level]);
            EXPECT_TRUE(same_bits(blocked.values(), whole.values()));
            EXPECT_TRUE(blocked.intact());
        }
    }
}

// ---------------------------------------------------------------------------
// Kernel paths through the whole driver

// A normal matrix X'X + I of a random design whose rows each touch a run of
// consecutive columns and a few scattered ones: dense cliques of many sizes,
// so that the supernodes and their updates straddle the vector widths and
// register tiles of the vectorized kernels.  Full symmetric storage.
struct NormalMatrix {
    std::int32_t n = 0;
    std::vector<std::int32_t> ptr, col;
    std::vector<double> val;
    std::vector<std::int32_t> adj;  // adj_start then adj_index
    std::int32_t adj_len = 0;
};

NormalMatrix sparse_from_dense(const Square& B);

NormalMatrix random_normal_matrix(int n, int rows, int widest_run, std::mt19937& rng) {
    Square B(n);
    std::uniform_int_distribution<int> column(1, n);
    std::uniform_int_distribution<int> run(1, widest_run);
    std::uniform_real_distribution<double> entry(-1.0, 1.0);
    for (int r = 0; r < rows; ++r) {
        std::vector<std::pair<int, double>> x;
        const int first = column(rng);
        const int last = std::min(n, first + run(rng) - 1);
        for (int j = first; j <= last; ++j) x.push_back({j, entry(rng)});
        for (int extra = 0; extra < 2; ++extra) {
            const int j = column(rng);
            if (j < first || j > last) x.push_back({j, entry(rng)});
        }
        for (const auto& [i, a] : x) {
            for (const auto& [j, b] : x) B(i, j) += a * b;
        }
    }
    for (int j = 1; j <= n; ++j) B(j, j) += 1.0;
    return sparse_from_dense(B);
}

// A band of `band` columns, each coupled to its neighbour and to two
// random columns of a dense trailing block of `dense` columns: the band
// columns become small supernodes that all update one large trailing
// supernode.  Diagonally dominant, hence positive definite.
NormalMatrix dense_tail_matrix(int band, int dense, std::mt19937& rng) {
    const int n = band + dense;
    Square B(n);
    std::uniform_real_distribution<double> entry(-1.0, 1.0);
    std::uniform_int_distribution<int> tail(band + 1, n);
    for (int i = band + 1; i <= n; ++i) {
        for (int j = band + 1; j < i; ++j) B(i, j) = B(j, i) = entry(rng);
        B(i, i) = dense + 10.0;
    }
    for (int i = 1; i <= band; ++i) {
        B(i, i) = 10.0;
        if (i < band) B(i, i + 1) = B(i + 1, i) = entry(rng);
        for (int c = 0; c < 2; ++c) {
            const int j = tail(rng);
            B(i, j) = B(j, i) = 0.5 * entry(rng);
        }
    }
    return sparse_from_dense(B);
}

NormalMatrix sparse_from_dense(const Square& B) {
    const int n = B.n;
    NormalMatrix A;
    A.n = n;
    A.ptr.push_back(1);
    std::vector<std::int32_t> adj_start{1}, adj_index;
    for (int i = 1; i <= n; ++i) {
        for (int j = 1; j <= n; ++j) {
            if (B(i, j) == 0.0) continue;
            A.col.push_back(j);
            A.val.push_back(B(i, j));
            if (j != i) adj_index.push_back(j);
        }
        A.ptr.push_back(static_cast<std::int32_t>(A.col.size()) + 1);
        adj_start.push_back(static_cast<std::int32_t>(adj_index.size()) + 1);
    }
    A.adj = adj_start;
    A.adj.insert(A.adj.end(), adj_index.begin(), adj_index.end());
    A.adj_len = static_cast<std::int32_t>(adj_index.size());
    return A;
}

// One chlfct_ call with room for a dense factor, and everything it leaves.
struct DriverRun {
    std::int32_t n = 0, dense = 0, super_count = 0, info = -777;
    std::vector<std::int32_t> sub_start, sub_index, inv_perm, perm, int_work, col_count,
        col_super, super_first, fact_start, split_sizes;
    std::vector<double> fact_values, tmp_vec;
    std::int32_t widest = 0;

    std::vector<double> factor() const {
        return {fact_values.begin(), fact_values.begin() + (fact_start[n] - 1)};
    }
};

DriverRun run_driver(const NormalMatrix& A, std::int32_t unroll_level, std::int32_t cache_kb) {
    DriverRun r;
    r.n = A.n;
    const std::int32_t n = A.n;
    r.dense = n * (n + 1) / 2;
    std::int32_t adj_len = A.adj_len;
    r.sub_start.resize(n + 1);
    r.sub_index.resize(std::max(r.dense, adj_len));
    r.inv_perm.resize(n);
    r.perm.resize(n);
    r.int_work.resize(7 * n + 3);
    r.col_count.resize(n);
    r.col_super.resize(n);
    r.super_first.resize(n + 1);
    r.fact_start.resize(n + 1);
    r.split_sizes.resize(n);
    r.fact_values.resize(r.dense);
    r.tmp_vec.resize(r.dense);
    std::vector<std::int32_t> adj = A.adj;
    std::vector<double> timing(7, 0.0);
    std::int32_t call_number = 1;
    chlfct_(&r.n, r.sub_start.data(), r.sub_index.data(), r.inv_perm.data(), r.perm.data(),
            r.int_work.data(), &adj_len, adj.data(), r.col_count.data(), &r.super_count,
            r.col_super.data(), r.super_first.data(), &r.dense, &r.dense, r.fact_start.data(),
            r.fact_values.data(), A.ptr.data(), A.col.data(), A.val.data(), &cache_kb, &r.dense,
            &unroll_level, r.tmp_vec.data(), r.split_sizes.data(), &r.info, &call_number,
            timing.data());
    for (std::int32_t s = 0; s < r.super_count; ++s) {
        r.widest = std::max(r.widest, r.super_first[s + 1] - r.super_first[s]);
    }
    return r;
}

// The numeric phase of a driver run again, by another library copy with its
// own kernels of the same level: the scatter of the values, then blkfct_.
std::vector<double> refactor(const vatel_test::LibraryInstance& copy, DriverRun r,
                             const NormalMatrix& A, int level_index) {
    const char* matrix_names[] = {"mmpy1_", "mmpy2_", "mmpy4_", "mmpy8_"};
    const char* vector_names[] = {"smxpy1_", "smxpy2_", "smxpy4_", "smxpy8_"};
    std::fill(r.fact_values.begin(), r.fact_values.end(), 0.0);
    copy.routine<decltype(&inpnv_)>("inpnv_")(
        &r.n, A.ptr.data(), A.col.data(), A.val.data(), r.perm.data(), r.inv_perm.data(),
        &r.super_count, r.super_first.data(), r.sub_start.data(), r.sub_index.data(),
        r.fact_start.data(), r.fact_values.data(), r.int_work.data());
    std::int32_t work_size = 2 * r.n + 2 * r.super_count;
    std::int32_t info = -777;
    copy.routine<decltype(&blkfct_)>("blkfct_")(
        &r.n, &r.super_count, r.super_first.data(), r.col_super.data(), r.split_sizes.data(),
        r.sub_start.data(), r.sub_index.data(), r.fact_start.data(), r.fact_values.data(),
        &work_size, r.int_work.data(), &r.dense, r.tmp_vec.data(), &info,
        copy.routine<vatel_matrix_kernel>(matrix_names[level_index]),
        copy.routine<vatel_vector_kernel>(vector_names[level_index]));
    if (info != 0) return {};
    return r.factor();
}

// Level 1 kernels behind pointers that the library does not know as its
// own: blkfct_ then runs the plain algorithm, one kernel call per cache
// block and every update applied source by source through the buffer or
// the scalar scatter, with none of the grouping and fusing that its own
// kernels allow.  The reference every faster path must match bit for bit.
void foreign_matrix_kernel(const std::int32_t* m, const std::int32_t* n, const std::int32_t* q,
                           const std::int32_t* src_start, const double* src_vals, double* target,
                           const std::int32_t* target_len) {
    mmpy1_(m, n, q, src_start, src_vals, target, target_len);
}

void foreign_vector_kernel(const std::int32_t* m, const std::int32_t* n, double* y,
                           const std::int32_t* src_start, const double* src_vals) {
    smxpy1_(m, n, y, src_start, src_vals);
}

// The numeric phase of a driver run again through the foreign kernels.
std::vector<double> refactor_by_plain_algorithm(DriverRun r, const NormalMatrix& A) {
    std::fill(r.fact_values.begin(), r.fact_values.end(), 0.0);
    inpnv_(&r.n, A.ptr.data(), A.col.data(), A.val.data(), r.perm.data(), r.inv_perm.data(),
           &r.super_count, r.super_first.data(), r.sub_start.data(), r.sub_index.data(),
           r.fact_start.data(), r.fact_values.data(), r.int_work.data());
    std::int32_t work_size = 2 * r.n + 2 * r.super_count;
    std::int32_t info = -777;
    blkfct_(&r.n, &r.super_count, r.super_first.data(), r.col_super.data(), r.split_sizes.data(),
            r.sub_start.data(), r.sub_index.data(), r.fact_start.data(), r.fact_values.data(),
            &work_size, r.int_work.data(), &r.dense, r.tmp_vec.data(), &info,
            foreign_matrix_kernel, foreign_vector_kernel);
    if (info != 0) return {};
    return r.factor();
}

using LibraryCopies = std::vector<std::unique_ptr<vatel_test::LibraryInstance>>;

LibraryCopies copies_on_every_path() {
    LibraryCopies copies;
    for (const std::string& path : vatel_test::kernel_paths()) {
        copies.push_back(std::make_unique<vatel_test::LibraryInstance>(path));
    }
    return copies;
}

// Factors A at every unroll level and several cache_kb, here and by every
// library copy, expecting the same bits everywhere; returns the widest
// supernode met.
std::int32_t expect_same_factor_on_every_path(const NormalMatrix& A, const LibraryCopies& copies) {
    const std::int32_t levels[] = {1, 2, 4, 8};
    std::int32_t widest = 0;
    for (std::int32_t cache_kb : {0, 1, 3, 64}) {
        for (int l = 0; l < 4; ++l) {
            SCOPED_TRACE("cache_kb " + std::to_string(cache_kb) + " level " +
                         std::to_string(levels[l]));
            const DriverRun here = run_driver(A, levels[l], cache_kb);
            EXPECT_EQ(here.info, 0);
            if (here.info != 0) return widest;
            widest = std::max(widest, here.widest);
            EXPECT_TRUE(same_bits(refactor_by_plain_algorithm(here, A), here.factor()));
            for (const auto& copy : copies) {
                SCOPED_TRACE("path " + copy->kernels());
                EXPECT_TRUE(same_bits(refactor(*copy, here, A, l), here.factor()));
            }
        }
    }
    return widest;
}

TEST(NumericFactorization, EveryKernelPathGivesTheSameFactor) {
    const LibraryCopies copies = copies_on_every_path();
    std::mt19937 rng(2026);
    struct Shape {
        int n, rows, widest_run;
    };
    std::int32_t widest = 0;
    // The last shape (rows 0) is a band of 90 columns before a dense
    // trailing block of 420: one large trailing supernode that many small
    // sources update, and whose own factorization crosses the blocks of the
    // dense factorization.
    for (const Shape& shape : {Shape{40, 30, 6}, Shape{90, 60, 13}, Shape{150, 50, 30},
                               Shape{200, 40, 45}, Shape{120, 200, 4}, Shape{510, 0, 90}}) {
        SCOPED_TRACE("n=" + std::to_string(shape.n) + " run " + std::to_string(shape.widest_run));
        const NormalMatrix A =
            shape.rows > 0 ? random_normal_matrix(shape.n, shape.rows, shape.widest_run, rng)
                           : dense_tail_matrix(shape.widest_run, shape.n - shape.widest_run, rng);
        widest = std::max(widest, expect_same_factor_on_every_path(A, copies));
    }
    // The structures held supernodes wider than the widest register tile
    // and wider than three outer blocks of the dense factorization.
    EXPECT_GT(widest, 24);
    EXPECT_GT(widest, 384);
}

// The normal matrix X'X + 1e-3 I of an additive model with an intercept
// and two cubic B-spline terms of `basis` functions each, at `rows` random
// points: each term a band of width 4, the two terms coupled densely when
// there are many rows.  The first term's columns become one-column
// supernodes whose updates, with the same rows, follow each other on the
// list of the wide final supernode.
NormalMatrix spline_like_matrix(int basis, int rows, std::mt19937& rng) {
    const int n = 1 + 2 * basis;
    Square B(n);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int r = 0; r < rows; ++r) {
        std::vector<std::pair<int, double>> x{{1, 1.0}};
        for (int term = 0; term < 2; ++term) {
            const int cell = std::min(static_cast<int>(unit(rng) * (basis - 3)), basis - 4);
            for (int k = 0; k < 4; ++k) x.push_back({2 + term * basis + cell + k, unit(rng)});
        }
        for (const auto& [i, a] : x) {
            for (const auto& [j, b] : x) B(i, j) += a * b;
        }
    }
    for (int j = 1; j <= n; ++j) B(j, j) += 1e-3;
    return sparse_from_dense(B);
}

// A 3D grid Laplacian with random positive edge weights, diagonally
// dominant: most supernodes of its factor have one column.
NormalMatrix weighted_grid_matrix(int k, std::mt19937& rng) {
    const int n = k * k * k;
    Square B(n);
    std::uniform_real_distribution<double> weight(0.5, 1.5);
    auto id = [&](int x, int y, int z) { return 1 + x + k * (y + k * z); };
    for (int z = 0; z < k; ++z)
        for (int y = 0; y < k; ++y)
            for (int x = 0; x < k; ++x) {
                const int i = id(x, y, z);
                B(i, i) += 0.1;
                const int next[3] = {x + 1 < k ? id(x + 1, y, z) : 0,
                                     y + 1 < k ? id(x, y + 1, z) : 0,
                                     z + 1 < k ? id(x, y, z + 1) : 0};
                for (int j : next) {
                    if (j == 0) continue;
                    const double w = weight(rng);
                    B(i, j) = B(j, i) = -w;
                    B(i, i) += w;
                    B(j, j) += w;
                }
            }
    return sparse_from_dense(B);
}

// The normal matrix of a one-way fixed-effects design with `border` dense
// covariates: a diagonal block of group counts bordered by dense rows.  Every
// group column is a one-column supernode whose update of at most `border`
// rows goes into the border supernode, one source after another.
NormalMatrix arrowhead_matrix(int groups, int border, std::mt19937& rng) {
    const int n = groups + border;
    Square B(n);
    std::uniform_int_distribution<int> group(1, groups);
    std::normal_distribution<double> z(0.0, 1.0);
    for (int r = 0; r < 20 * groups; ++r) {
        std::vector<std::pair<int, double>> x{{group(rng), 1.0}};
        for (int c = 1; c <= border; ++c) x.push_back({groups + c, z(rng)});
        for (const auto& [i, a] : x) {
            for (const auto& [j, b] : x) B(i, j) += a * b;
        }
    }
    for (int j = 1; j <= n; ++j) B(j, j) += 1e-6;
    return sparse_from_dense(B);
}

// A fixed-effects design whose observations each touch a run of one to
// three of `border` covariates, the run chosen at random: the group columns
// are one-column supernodes with two to four rows, and their updates of the
// border reach supernodes of one to three columns, with one to three rows
// of which one to three are the target's own columns.  Sources with the
// same rows follow each other on a list (a run) or alternate with others.
NormalMatrix partly_bordered_matrix(int groups, int border, std::mt19937& rng) {
    const int n = groups + border;
    Square B(n);
    std::uniform_int_distribution<int> first_covariate(1, border);
    std::uniform_int_distribution<int> run(1, 3);
    std::normal_distribution<double> z(0.0, 1.0);
    for (int g = 1; g <= groups; ++g) {
        // Every observation of a group touches the same covariates.
        const int first = first_covariate(rng);
        const int last = std::min(border, first + run(rng) - 1);
        for (int r = 0; r < 5; ++r) {
            std::vector<std::pair<int, double>> x{{g, 1.0}};
            for (int c = first; c <= last; ++c) x.push_back({groups + c, z(rng)});
            for (const auto& [i, a] : x) {
                for (const auto& [j, b] : x) B(i, j) += a * b;
            }
        }
    }
    for (int j = 1; j <= n; ++j) B(j, j) += 1e-6;
    return sparse_from_dense(B);
}

// A dense block of `wide` columns coupled to every other column of a dense
// trailing block of `tail` columns: with tail > 2 wide the wide block is
// eliminated first, as one supernode whose update of the trailing
// supernode is scattered over its list (every other row) and wider than
// one chunk of source columns of the kernels.  Diagonally dominant.
NormalMatrix wide_scattered_source_matrix(int wide, int tail, std::mt19937& rng) {
    const int n = wide + tail;
    Square B(n);
    std::uniform_real_distribution<double> entry(-1.0, 1.0);
    auto couple = [&](int i, int j) { B(i, j) = B(j, i) = entry(rng); };
    for (int i = 1; i <= n; ++i) {
        for (int j = 1; j < i; ++j) {
            if (i <= wide || j > wide || (i - wide) % 2 == 0) couple(i, j);
        }
        B(i, i) = n + 1.0;
    }
    return sparse_from_dense(B);
}

// `leads` columns, uncoupled among themselves, before a dense trailing block
// of `tail` columns: each lead column is coupled to one to three intervals
// of the tail (4 to `longest` columns each, apart from one another), or,
// one time in three, to the intervals of the lead before it.  The lead
// columns are one-column supernodes whose updates of the trailing
// supernode follow each other on its list, their rows scattered over its
// list in runs, mostly each with rows of its own.  Diagonally dominant.
NormalMatrix interval_coupled_matrix(int leads, int tail, int longest, std::mt19937& rng) {
    const int n = leads + tail;
    Square B(n);
    std::uniform_real_distribution<double> entry(-1.0, 1.0);
    std::uniform_int_distribution<int> count(1, 3), length(4, longest), start(1, tail);
    std::uniform_int_distribution<int> repeat(0, 2);
    std::vector<int> rows;
    for (int i = 1; i <= leads; ++i) {
        if (i == 1 || repeat(rng) != 0) {
            rows.clear();
            for (int k = count(rng); k > 0; --k) {
                const int first = start(rng);
                const int last = std::min(tail, first + length(rng) - 1);
                for (int r = first; r <= last; ++r) rows.push_back(leads + r);
            }
        }
        for (int r : rows) B(i, r) = B(r, i) = entry(rng);
    }
    for (int i = leads + 1; i <= n; ++i) {
        for (int j = leads + 1; j < i; ++j) B(i, j) = B(j, i) = entry(rng);
    }
    for (int i = 1; i <= n; ++i) B(i, i) = n + 1.0;
    return sparse_from_dense(B);
}

TEST(NumericFactorization, ManyOneColumnSourcesGiveTheFactorOfEveryPath) {
    // Runs of sources with the same update rows go to the vectorized
    // kernels together, into a trapezoid or scattered through runs of the
    // target's rows, updates of few rows go together on every path, and
    // buffered updates are added into the factor from registers; the
    // portable path applies them one by one and the plain algorithm
    // through the buffer.
    const LibraryCopies copies = copies_on_every_path();
    std::mt19937 rng(1225);
    struct Case {
        std::string name;
        NormalMatrix A;
    };
    const Case cases[] = {
        {"spline-like basis 60, dense coupling", spline_like_matrix(60, 6000, rng)},
        {"spline-like basis 200, nearly dense coupling", spline_like_matrix(200, 40000, rng)},
        {"spline-like basis 300, nearly dense coupling", spline_like_matrix(300, 30000, rng)},
        {"spline-like basis 40, sparse coupling", spline_like_matrix(40, 120, rng)},
        {"a source of 150 columns scattered over its target",
         wide_scattered_source_matrix(150, 320, rng)},
        // Its update covers more rows than one copied panel of the kernels.
        {"a source of 150 columns scattered over a target of 700 columns",
         wide_scattered_source_matrix(150, 700, rng)},
        // Sources of at most one chunk of columns added into the factor
        // from registers, over enough target columns that their rows are
        // copied into slabs first: panels of as many rows as the copy holds
        // of all their columns (64 rows at 128 columns, 80 at 100, ...),
        // one panel or several, and a source narrower than a tile's rows.
        {"a source of 128 columns scattered over a target of 300 columns",
         wide_scattered_source_matrix(128, 300, rng)},
        {"a source of 100 columns scattered over a target of 700 columns",
         wide_scattered_source_matrix(100, 700, rng)},
        {"a source of 37 columns scattered over a target of 260 columns",
         wide_scattered_source_matrix(37, 260, rng)},
        {"a source of 9 columns scattered over a target of 90 columns",
         wide_scattered_source_matrix(9, 90, rng)},
        {"arrowhead, one border column", arrowhead_matrix(300, 1, rng)},
        {"arrowhead, three border columns", arrowhead_matrix(200, 3, rng)},
        {"arrowhead, two border columns", arrowhead_matrix(250, 2, rng)},
        {"groups on runs of 1-3 of 4 covariates", partly_bordered_matrix(300, 4, rng)},
        {"groups on runs of 1-3 of 9 covariates", partly_bordered_matrix(400, 9, rng)},
        {"groups on runs of 1-3 of 30 covariates", partly_bordered_matrix(500, 30, rng)},
        // One-column sources with rows of their own, in runs, merged on
        // the widest path: more of them than one merge takes, a tail so
        // short that the scratch holds only a few at a time, runs shorter
        // and longer than a tile of the merge.
        {"40 one-column sources on intervals of a tail of 200",
         interval_coupled_matrix(40, 200, 40, rng)},
        {"90 one-column sources on intervals of a tail of 150",
         interval_coupled_matrix(90, 150, 100, rng)},
        {"12 one-column sources on intervals of a tail of 30",
         interval_coupled_matrix(12, 30, 12, rng)},
        {"3D grid 7^3", weighted_grid_matrix(7, rng)},
        {"3D grid 10^3", weighted_grid_matrix(10, rng)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_same_factor_on_every_path(c.A, copies);
    }
}

}  // namespace
