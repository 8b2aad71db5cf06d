// The sparse Cholesky driver chlfct_ and the value scatter inpnv_, called
// through the C ABI.
//
// References written here, independent of the library: a boolean symbolic
// elimination of the permuted pattern (the structure of L), a dense
// Cholesky factorization of P A P' (the values of L), Gaussian elimination
// with partial pivoting (solutions), and the update-buffer size evaluated
// without shortcuts over every supernode-to-supernode update.  Every array
// the driver writes is guarded; adj_pattern is compared after every call.
//
// The phase timings are checked against a scripted clock instead of the
// process clock: this program defines gtimer_, which takes the place of the
// library's own through the dynamic linker, and every reading is exactly
// one tick after the one before.  A phase timed by a reading just before it
// and one just after it therefore adds exactly one tick to its element.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "boundary/vatel.h"
#include "guard.h"

namespace {
std::int64_t clock_readings = 0;  // stays far below 2^24: every tick is exact
}  // namespace

extern "C" float gtimer_() { return static_cast<float>(++clock_readings); }

namespace {

using vatel_test::Guarded;
using i32 = std::int32_t;
using IntVec = std::vector<i32>;
using RealVec = std::vector<double>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---------------------------------------------------------------------------
// Symmetric matrices in full CSR (both triangles and the diagonal), 1-based.

struct Edge {
    i32 a;
    i32 b;
    double value;
};

struct SymMatrix {
    i32 n = 0;
    IntVec ptr{1};
    IntVec col;
    RealVec val;
};

// Row i lists its off-diagonal entries in edge order, with the diagonal
// slotted in at a row-dependent place, so no routine can rely on an order.
SymMatrix assemble(i32 n, const std::vector<Edge>& edges, const RealVec& diag) {
    std::vector<std::vector<std::pair<i32, double>>> rows(n + 1);
    for (const Edge& e : edges) {
        rows[e.a].push_back({e.b, e.value});
        rows[e.b].push_back({e.a, e.value});
    }
    SymMatrix m;
    m.n = n;
    for (i32 i = 1; i <= n; ++i) {
        auto& row = rows[i];
        const auto place = row.begin() + static_cast<std::ptrdiff_t>(i % (row.size() + 1));
        row.insert(place, {i, diag[i - 1]});
        for (const auto& [j, v] : row) {
            m.col.push_back(j);
            m.val.push_back(v);
        }
        m.ptr.push_back(static_cast<i32>(m.col.size()) + 1);
    }
    return m;
}

// The off-diagonal pattern in the layout extract_ produces: n+1 row starts
// from 1, then the off-diagonal columns of every row in storage order.
IntVec adjacency_of(const SymMatrix& m) {
    IntVec start{1};
    IntVec index;
    for (i32 i = 1; i <= m.n; ++i) {
        for (i32 e = m.ptr[i - 1]; e < m.ptr[i]; ++e) {
            if (m.col[e - 1] != i) index.push_back(m.col[e - 1]);
        }
        start.push_back(static_cast<i32>(index.size()) + 1);
    }
    start.insert(start.end(), index.begin(), index.end());
    return start;
}

// Diagonally dominant, hence positive definite, with random values.
SymMatrix with_random_values(i32 n, const std::vector<std::pair<i32, i32>>& pairs,
                             std::mt19937& gen) {
    std::uniform_real_distribution<double> off(-1.0, 1.0);
    std::uniform_real_distribution<double> extra(0.5, 1.5);
    std::vector<Edge> edges;
    RealVec diag(n);
    for (i32 i = 0; i < n; ++i) diag[i] = extra(gen);
    for (const auto& [a, b] : pairs) {
        const double v = off(gen);
        edges.push_back({a, b, v});
        diag[a - 1] += std::abs(v);
        diag[b - 1] += std::abs(v);
    }
    return assemble(n, edges, diag);
}

std::vector<std::pair<i32, i32>> random_pairs(i32 n, i32 count, std::mt19937& gen) {
    std::uniform_int_distribution<i32> node(1, std::max(n, 1));
    std::set<std::pair<i32, i32>> seen;
    std::vector<std::pair<i32, i32>> pairs;
    const i32 most = n * (n - 1) / 2;
    while (static_cast<i32>(pairs.size()) < std::min(count, most)) {
        i32 a = node(gen);
        i32 b = node(gen);
        if (a == b) continue;
        if (a > b) std::swap(a, b);
        if (seen.insert({a, b}).second) pairs.push_back({b, a});
    }
    return pairs;
}

SymMatrix random_spd(i32 n, i32 edge_count, std::uint32_t seed) {
    std::mt19937 gen(seed);
    const auto pairs = random_pairs(n, edge_count, gen);
    return with_random_values(n, pairs, gen);
}

// The Dirichlet Laplacian of a 2D or 3D grid (2·dim on the diagonal, -1 to
// each neighbour), numbered with the first coordinate fastest.
SymMatrix grid_laplacian(const IntVec& dims) {
    i32 n = 1;
    for (i32 d : dims) n *= d;
    std::vector<Edge> edges;
    i32 stride = 1;
    for (i32 d : dims) {
        for (i32 v = 0; v < n; ++v) {
            if ((v / stride) % d + 1 < d) edges.push_back({v + 1, v + 1 + stride, -1.0});
        }
        stride *= d;
    }
    return assemble(n, edges, RealVec(n, 2.0 * static_cast<double>(dims.size())));
}

// The six-variable pattern whose factor storage is worked out by hand in
// the description of the supernodal storage.
SymMatrix six_variable_example() {
    const std::vector<std::pair<i32, i32>> pairs{{1, 2}, {1, 6}, {2, 6}, {3, 4},
                                                 {3, 6}, {4, 5}, {5, 6}};
    std::vector<Edge> edges;
    for (const auto& [a, b] : pairs) edges.push_back({a, b, -1.0 - 0.125 * (a + b)});
    return assemble(6, edges, {7.0, 8.0, 9.0, 10.0, 11.0, 12.0});
}

// Rows keep only the entries selected by keep(row, column).
template <class Keep>
SymMatrix filtered(const SymMatrix& m, Keep keep) {
    SymMatrix out;
    out.n = m.n;
    for (i32 i = 1; i <= m.n; ++i) {
        for (i32 e = m.ptr[i - 1]; e < m.ptr[i]; ++e) {
            if (!keep(i, m.col[e - 1])) continue;
            out.col.push_back(m.col[e - 1]);
            out.val.push_back(m.val[e - 1]);
        }
        out.ptr.push_back(static_cast<i32>(out.col.size()) + 1);
    }
    return out;
}

RealVec multiply(const SymMatrix& m, const RealVec& x) {
    RealVec y(m.n, 0.0);
    for (i32 i = 1; i <= m.n; ++i) {
        for (i32 e = m.ptr[i - 1]; e < m.ptr[i]; ++e) y[i - 1] += m.val[e - 1] * x[m.col[e - 1] - 1];
    }
    return y;
}

double max_abs(const RealVec& v) {
    double most = 0.0;
    for (double x : v) most = std::max(most, std::abs(x));
    return most;
}

double max_abs_difference(const RealVec& a, const RealVec& b) {
    double most = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) most = std::max(most, std::abs(a[i] - b[i]));
    return most;
}

bool same_bits(const RealVec& a, const RealVec& b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// ---------------------------------------------------------------------------
// Dense references (row-major n x n, 0-based inside).

struct Dense {
    i32 n;
    RealVec a;
    double& operator()(i32 i, i32 j) { return a[static_cast<std::size_t>(i - 1) * n + (j - 1)]; }
    double operator()(i32 i, i32 j) const {
        return a[static_cast<std::size_t>(i - 1) * n + (j - 1)];
    }
};

IntVec identity_perm(i32 n) {
    IntVec perm(n);
    for (i32 k = 0; k < n; ++k) perm[k] = k + 1;
    return perm;
}

// B(k, l) = A(perm(k), perm(l)); repeated entries add up.
Dense permuted_dense(const SymMatrix& m, const IntVec& perm) {
    IntVec inv(m.n + 1);
    for (i32 k = 1; k <= m.n; ++k) inv[perm[k - 1]] = k;
    Dense b{m.n, RealVec(static_cast<std::size_t>(m.n) * m.n, 0.0)};
    for (i32 i = 1; i <= m.n; ++i) {
        for (i32 e = m.ptr[i - 1]; e < m.ptr[i]; ++e) b(inv[i], inv[m.col[e - 1]]) += m.val[e - 1];
    }
    return b;
}

Dense dense_cholesky(const Dense& b) {
    Dense l{b.n, RealVec(b.a.size(), 0.0)};
    for (i32 j = 1; j <= b.n; ++j) {
        double d = b(j, j);
        for (i32 k = 1; k < j; ++k) d -= l(j, k) * l(j, k);
        l(j, j) = std::sqrt(d);
        for (i32 i = j + 1; i <= b.n; ++i) {
            double s = b(i, j);
            for (i32 k = 1; k < j; ++k) s -= l(i, k) * l(j, k);
            l(i, j) = s / l(j, j);
        }
    }
    return l;
}

RealVec gauss_solve(Dense a, RealVec b) {
    const i32 n = a.n;
    for (i32 c = 1; c <= n; ++c) {
        i32 pivot = c;
        for (i32 r = c + 1; r <= n; ++r) {
            if (std::abs(a(r, c)) > std::abs(a(pivot, c))) pivot = r;
        }
        for (i32 k = 1; k <= n; ++k) std::swap(a(c, k), a(pivot, k));
        std::swap(b[c - 1], b[pivot - 1]);
        for (i32 r = c + 1; r <= n; ++r) {
            const double f = a(r, c) / a(c, c);
            for (i32 k = c; k <= n; ++k) a(r, k) -= f * a(c, k);
            b[r - 1] -= f * b[c - 1];
        }
    }
    RealVec x(n);
    for (i32 r = n; r >= 1; --r) {
        double s = b[r - 1];
        for (i32 k = r + 1; k <= n; ++k) s -= a(r, k) * x[k - 1];
        x[r - 1] = s / a(r, r);
    }
    return x;
}

// Rows of every column of L for the pattern under perm, by boolean
// elimination: column j's rows (diagonal first, increasing).
std::vector<IntVec> symbolic_columns(const SymMatrix& m, const IntVec& perm) {
    const i32 n = m.n;
    IntVec inv(n + 1);
    for (i32 k = 1; k <= n; ++k) inv[perm[k - 1]] = k;
    std::vector<std::vector<char>> nz(n + 1, std::vector<char>(n + 1, 0));
    for (i32 i = 1; i <= n; ++i) {
        for (i32 e = m.ptr[i - 1]; e < m.ptr[i]; ++e) {
            const i32 r = inv[i];
            const i32 c = inv[m.col[e - 1]];
            nz[std::max(r, c)][std::min(r, c)] = 1;
        }
    }
    std::vector<IntVec> cols(n + 1);
    for (i32 j = 1; j <= n; ++j) {
        cols[j].push_back(j);
        for (i32 i = j + 1; i <= n; ++i) {
            if (nz[i][j]) cols[j].push_back(i);
        }
        for (std::size_t x = 1; x < cols[j].size(); ++x) {
            for (std::size_t y = x + 1; y < cols[j].size(); ++y) nz[cols[j][y]][cols[j][x]] = 1;
        }
    }
    return cols;
}

// The factor structure in supernodal form, as plain vectors.
struct Structure {
    IntVec super_first;  // super_count + 1 entries
    IntVec col_super;
    IntVec sub_start;  // super_count + 1 entries
    IntVec sub_index;
};

// Largest update between supernodes whose rows do not cover the target's
// whole list: every row group of every supernode, no early stop.
i32 buffer_size_of(const Structure& s) {
    const i32 super_count = static_cast<i32>(s.super_first.size()) - 1;
    i32 most = 0;
    for (i32 k = 1; k <= super_count; ++k) {
        const i32 width = s.super_first[k] - s.super_first[k - 1];
        const i32 b = s.sub_start[k - 1] + width;
        const i32 e = s.sub_start[k] - 1;
        for (i32 p = b; p <= e;) {
            const i32 target = s.col_super[s.sub_index[p - 1] - 1];
            i32 q = p;
            while (q <= e && s.col_super[s.sub_index[q - 1] - 1] == target) ++q;
            const i32 len = e - p + 1;
            const i32 group = q - p;
            const i32 target_len = s.sub_start[target] - s.sub_start[target - 1];
            if (target_len > len) most = std::max(most, len * group - (group - 1) * group / 2);
            p = q;
        }
    }
    return most;
}

// ---------------------------------------------------------------------------
// The driver's arrays, every one guarded.

struct Capacities {
    i32 fact;
    i32 sub;
    i32 tmp;
};

bool operator==(const Capacities& x, const Capacities& y) {
    return x.fact == y.fact && x.sub == y.sub && x.tmp == y.tmp;
}

std::ostream& operator<<(std::ostream& out, const Capacities& c) {
    return out << "{fact " << c.fact << ", sub " << c.sub << ", tmp " << c.tmp << "}";
}

std::size_t room(i32 capacity) { return static_cast<std::size_t>(std::max(capacity, 0)); }

class Factorization {
public:
    Factorization(const SymMatrix& pattern, Capacities caps)
        : n(pattern.n),
          caps(caps),
          adj_original(adjacency_of(pattern)),
          adj_len(static_cast<i32>(adj_original.size()) - (n + 1)),
          adj(room(n + 1 + adj_len)),
          sub_start(room(n + 1)),
          sub_index(std::max(room(adj_len), room(caps.sub))),
          inv_perm(room(n)),
          perm(room(n)),
          int_work(room(7 * n + 3)),
          col_count(room(n)),
          col_super(room(n)),
          super_first(room(n + 1)),
          fact_start(room(n + 1)),
          fact_values(room(caps.fact)),
          tmp_vec(room(caps.tmp)),
          split_sizes(room(n)),
          timing(7, 0.0) {
        std::copy(adj_original.begin(), adj_original.end(), adj.data());
    }

    i32 run(const SymMatrix& values, i32 call_number, i32 unroll_level = 4, i32 cache_kb = 0) {
        i32 info = -777;
        chlfct_(&n, sub_start.data(), sub_index.data(), inv_perm.data(), perm.data(),
                int_work.data(), &adj_len, adj.data(), col_count.data(), &super_count,
                col_super.data(), super_first.data(), &caps.fact, &caps.sub, fact_start.data(),
                fact_values.data(), values.ptr.data(), values.col.data(), values.val.data(),
                &cache_kb, &caps.tmp, &unroll_level, tmp_vec.data(), split_sizes.data(), &info,
                &call_number, timing.data());
        return info;
    }

    // The ordering and partition that later calls reuse.
    void adopt_ordering(const Factorization& other) {
        copy(other.perm, perm);
        copy(other.inv_perm, inv_perm);
        copy(other.col_count, col_count);
        copy(other.col_super, col_super);
        copy(other.super_first, super_first);
        super_count = other.super_count;
    }

    bool intact() const {
        return adj.values() == adj_original && sub_start.intact() && sub_index.intact() &&
               inv_perm.intact() && perm.intact() && int_work.intact() && adj.intact() &&
               col_count.intact() && col_super.intact() && super_first.intact() &&
               fact_start.intact() && fact_values.intact() && tmp_vec.intact() &&
               split_sizes.intact() && timing.intact();
    }

    i32 fact_nnz() const { return fact_start(n + 1) - 1; }
    IntVec perm_vector() const { return perm.values(); }
    RealVec factor() const {
        const RealVec all = fact_values.values();
        return RealVec(all.begin(), all.begin() + fact_nnz());
    }
    Structure structure() const {
        Structure s;
        s.super_first.assign(super_first.data(), super_first.data() + super_count + 1);
        s.col_super = col_super.values();
        s.sub_start.assign(sub_start.data(), sub_start.data() + super_count + 1);
        s.sub_index.assign(sub_index.data(), sub_index.data() + s.sub_start.back() - 1);
        return s;
    }

    // Solves A x = b with the factor, permuting around blkslv_.
    RealVec solve(const RealVec& b) const {
        Guarded<double> rhs(room(n));
        for (i32 k = 1; k <= n; ++k) rhs(k) = b[perm(k) - 1];
        blkslv_(&super_count, super_first.data(), sub_start.data(), sub_index.data(),
                fact_start.data(), fact_values.data(), rhs.data());
        EXPECT_TRUE(rhs.intact());
        RealVec x(n);
        for (i32 k = 1; k <= n; ++k) x[perm(k) - 1] = rhs(k);
        return x;
    }

    i32 n;
    Capacities caps;
    IntVec adj_original;
    i32 adj_len;
    Guarded<i32> adj;
    Guarded<i32> sub_start;
    Guarded<i32> sub_index;
    Guarded<i32> inv_perm;
    Guarded<i32> perm;
    Guarded<i32> int_work;
    Guarded<i32> col_count;
    i32 super_count = -1;
    Guarded<i32> col_super;
    Guarded<i32> super_first;
    Guarded<i32> fact_start;
    Guarded<double> fact_values;
    Guarded<double> tmp_vec;
    Guarded<i32> split_sizes;
    Guarded<double> timing;

private:
    static void copy(const Guarded<i32>& from, Guarded<i32>& to) {
        std::copy(from.data(), from.data() + from.size(), to.data());
    }
};

// The capacities a matrix needs, found the way a caller would: a first call
// with no room stops with code 5 after the partition; the kept counts give
// the value and subscript counts; a later call then builds the structure,
// from which the update-buffer size is evaluated independently.
Capacities required_capacities(const SymMatrix& m) {
    Factorization probe(m, {0, 0, 0});
    EXPECT_EQ(probe.run(m, 1), 5);
    i32 fact = 0;
    for (i32 k = 1; k <= m.n; ++k) fact += probe.col_count(k);
    i32 sub = 0;
    for (i32 s = 1; s <= probe.super_count; ++s) sub += probe.col_count(probe.super_first(s));
    Factorization shaped(m, {fact, sub, 0});
    shaped.adopt_ordering(probe);
    const i32 code = shaped.run(m, 2);
    EXPECT_TRUE(code == 0 || code == 9) << code;
    EXPECT_TRUE(probe.intact() && shaped.intact());
    return {fact, sub, buffer_size_of(shaped.structure())};
}

// The structure and values of the factor agree with the references: every
// supernode's list is strictly increasing, starts with its own columns and
// gives each column exactly the rows of the symbolic elimination; the
// values agree with the dense Cholesky factor to rounding.
void expect_factor_of(const Factorization& f, const SymMatrix& m) {
    const IntVec perm = f.perm_vector();
    const auto columns = symbolic_columns(m, perm);
    const Dense l = dense_cholesky(permuted_dense(m, perm));
    const double scale = max_abs(l.a);
    ASSERT_EQ(f.super_first(1), 1);
    ASSERT_EQ(f.super_first(f.super_count + 1), f.n + 1);
    ASSERT_EQ(f.sub_start(1), 1);
    ASSERT_EQ(f.fact_start(1), 1);
    for (i32 s = 1; s <= f.super_count; ++s) {
        const i32 first = f.super_first(s);
        const IntVec list(f.sub_index.data() + f.sub_start(s) - 1,
                          f.sub_index.data() + f.sub_start(s + 1) - 1);
        ASSERT_EQ(static_cast<i32>(list.size()), f.col_count(first));
        ASSERT_TRUE(std::is_sorted(list.begin(), list.end()));
        for (i32 j = first; j < f.super_first(s + 1); ++j) {
            ASSERT_EQ(f.col_super(j), s);
            const IntVec rows(list.begin() + (j - first), list.end());
            ASSERT_EQ(rows, columns[j]) << "column " << j;
            ASSERT_EQ(f.col_count(j), static_cast<i32>(rows.size()));
            ASSERT_EQ(f.fact_start(j + 1) - f.fact_start(j), f.col_count(j));
            for (std::size_t t = 0; t < rows.size(); ++t) {
                EXPECT_NEAR(f.fact_values(f.fact_start(j) + t), l(rows[t], j), 1e-12 * scale)
                    << "L(" << rows[t] << ", " << j << ")";
            }
        }
    }
}

// The permuted lower triangle of m laid out in the factor's storage:
// column j's t-th value is A(perm(row), perm(j)), zero at fill positions.
RealVec scattered_values(const Factorization& f, const SymMatrix& m) {
    const Dense b = permuted_dense(m, f.perm_vector());
    RealVec out;
    for (i32 s = 1; s <= f.super_count; ++s) {
        for (i32 j = f.super_first(s); j < f.super_first(s + 1); ++j) {
            const i32 begin = f.sub_start(s) + (j - f.super_first(s));
            for (i32 p = begin; p < f.sub_start(s + 1); ++p) out.push_back(b(f.sub_index(p), j));
        }
    }
    return out;
}

// After one driver call, timing(k) for the elements listed in `frozen` (the
// phases that did not run or did not complete) is exactly as it was, and
// every other element of 1 to 6 has grown by one tick of the scripted clock:
// each phase that completed by its own time, timing(6) by the numeric phase
// or by the phase that failed.  Element 7 is never touched.
void expect_timing(const Factorization& f, const RealVec& before, const IntVec& frozen) {
    for (i32 k = 1; k <= 7; ++k) {
        const bool fixed = k == 7 || std::find(frozen.begin(), frozen.end(), k) != frozen.end();
        EXPECT_EQ(f.timing(k), before[k - 1] + (fixed ? 0.0 : 1.0)) << "timing(" << k << ")";
    }
}

const RealVec kEarlierTimes{1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0};

void preset_timing(Factorization& f) {
    for (i32 k = 1; k <= 7; ++k) f.timing(k) = kEarlierTimes[k - 1];
}

// ---------------------------------------------------------------------------

TEST(CholeskyDriver, SixVariableExampleGivesTheWorkedStorage) {
    const SymMatrix m = six_variable_example();
    EXPECT_EQ(required_capacities(m), (Capacities{14, 9, 3}));
    RealVec unrolled_by_one;
    for (i32 unroll : {1, 2, 4, 8}) {
        SCOPED_TRACE("unroll_level " + std::to_string(unroll));
        Factorization f(m, {14, 9, 3});
        ASSERT_EQ(f.run(m, 1, unroll, 0), 0);
        EXPECT_EQ(f.perm.values(), (IntVec{2, 1, 5, 3, 4, 6}));
        EXPECT_EQ(f.inv_perm.values(), (IntVec{2, 1, 4, 5, 3, 6}));
        EXPECT_EQ(f.col_count.values(), (IntVec{3, 2, 3, 3, 2, 1}));
        EXPECT_EQ(f.super_count, 3);
        EXPECT_EQ(f.col_super.values(), (IntVec{1, 1, 2, 3, 3, 3}));
        EXPECT_EQ(f.structure().super_first, (IntVec{1, 3, 4, 7}));
        EXPECT_EQ(f.structure().sub_start, (IntVec{1, 4, 7, 10}));
        EXPECT_EQ(f.structure().sub_index, (IntVec{1, 2, 6, 3, 5, 6, 4, 5, 6}));
        EXPECT_EQ(f.fact_start.values(), (IntVec{1, 4, 6, 9, 12, 14, 15}));
        EXPECT_EQ(f.split_sizes.values(), (IntVec{2, 0, 1, 3, 0, 0}));
        expect_factor_of(f, m);
        EXPECT_EQ(f.adj.values(), f.adj_original);
        EXPECT_TRUE(f.intact());
        if (unroll == 1) unrolled_by_one = f.factor();
        EXPECT_TRUE(same_bits(f.factor(), unrolled_by_one));
    }
}

TEST(CholeskyDriver, ScatterPlacesThePermutedLowerTriangle) {
    // The six-variable example's storage; column 5 holds the fill entry
    // L(6, 5), which the scatter must set to zero.
    const SymMatrix m = six_variable_example();
    const i32 neq = 6;
    const i32 super_count = 3;
    const Guarded<i32> perm{2, 1, 5, 3, 4, 6};
    const Guarded<i32> inv_perm{2, 1, 4, 5, 3, 6};
    const Guarded<i32> super_first{1, 3, 4, 7};
    const Guarded<i32> sub_start{1, 4, 7, 10};
    const Guarded<i32> sub_index{1, 2, 6, 3, 5, 6, 4, 5, 6};
    const Guarded<i32> fact_start{1, 4, 6, 9, 12, 14, 15};
    Guarded<double> fact_values(14, kNaN);
    Guarded<i32> int_work(6, -5);
    // A(i, j) by old indices: the diagonal is 6 + i and edge {a, b} holds
    // -1 - (a + b) / 8.
    const auto a = [](i32 i, i32 j) { return i == j ? 6.0 + i : -1.0 - 0.125 * (i + j); };
    const RealVec expected{a(2, 2), a(1, 2), a(6, 2), a(1, 1), a(6, 1), a(5, 5), a(4, 5),
                           a(6, 5), a(3, 3), a(4, 3), a(6, 3), a(4, 4), 0.0,     a(6, 6)};
    inpnv_(&neq, m.ptr.data(), m.col.data(), m.val.data(), perm.data(), inv_perm.data(),
           &super_count, super_first.data(), sub_start.data(), sub_index.data(),
           fact_start.data(), fact_values.data(), int_work.data());
    EXPECT_EQ(fact_values.values(), expected);
    EXPECT_TRUE(fact_values.intact());
    EXPECT_TRUE(int_work.intact());
}

// A capacity equal to the requirement succeeds; one less stops with the
// capacity's code before anything is written past it, on a first call and
// on a later call that reuses the ordering.
TEST(CholeskyDriver, CapacitiesExactlyEnoughSucceedAndOneShortFails) {
    struct Case {
        const char* name;
        SymMatrix m;
    };
    const std::vector<Case> cases{
        {"six variables", six_variable_example()},
        {"diagonal", assemble(5, {}, {1.0, 2.0, 3.0, 4.0, 5.0})},
        {"random 60", random_spd(60, 150, 11)},
        {"grid 9 x 9", grid_laplacian({9, 9})},
    };
    enum Which { kFact, kSub, kTmp };
    struct Short {
        Which which;
        i32 code;
        IntVec frozen;  // timing elements of the phases that did not complete
    };
    const std::vector<Short> shorts{{kFact, 5, {2, 3, 4, 5}}, {kSub, 6, {2, 3, 4, 5}},
                                    {kTmp, 9, {5}}};
    for (const Case& c : cases) {
        const Capacities need = required_capacities(c.m);
        Factorization first(c.m, need);
        ASSERT_EQ(first.run(c.m, 1), 0) << c.name;
        for (const Short& s : shorts) {
            for (i32 call_number : {1, 2}) {
                for (i32 missing : {0, 1}) {
                    SCOPED_TRACE(std::string(c.name) + ", capacity " + std::to_string(s.which) +
                                 " short by " + std::to_string(missing) + ", call " +
                                 std::to_string(call_number));
                    Capacities caps = need;
                    (s.which == kFact ? caps.fact : s.which == kSub ? caps.sub : caps.tmp) -=
                        missing;
                    Factorization f(c.m, caps);
                    if (call_number == 2) f.adopt_ordering(first);
                    preset_timing(f);
                    const i32 code = f.run(c.m, call_number);
                    EXPECT_TRUE(f.intact());
                    IntVec frozen = missing ? s.frozen : IntVec{};
                    if (call_number == 2) frozen.insert(frozen.end(), {1, 2});
                    expect_timing(f, kEarlierTimes, frozen);
                    if (missing == 0) {
                        ASSERT_EQ(code, 0);
                        expect_factor_of(f, c.m);
                    } else {
                        EXPECT_EQ(code, s.code);
                    }
                }
            }
        }
    }
    EXPECT_EQ(required_capacities(cases[1].m), (Capacities{5, 5, 0}));
}

TEST(CholeskyDriver, CallNumberZeroOrdersLikeOne) {
    const SymMatrix m = random_spd(45, 120, 5);
    const Capacities need = required_capacities(m);
    Factorization one(m, need);
    ASSERT_EQ(one.run(m, 1), 0);
    Factorization zero(m, need);  // perm arrays start all zero
    ASSERT_EQ(zero.run(m, 0), 0);
    EXPECT_EQ(zero.perm.values(), one.perm.values());
    EXPECT_EQ(zero.inv_perm.values(), one.inv_perm.values());
    EXPECT_EQ(zero.super_count, one.super_count);
    EXPECT_TRUE(same_bits(zero.factor(), one.factor()));
    expect_factor_of(zero, m);
    EXPECT_TRUE(zero.intact() && one.intact());
}

// A later call takes the ordering and partition from the caller's arrays:
// given a random ordering with one column per supernode, which the first
// call would never produce, it factors P A P' for exactly that ordering.
TEST(CholeskyDriver, LaterCallsUseTheKeptOrderingAndPartition) {
    const SymMatrix m = random_spd(30, 70, 21);
    std::mt19937 gen(4);
    IntVec perm = identity_perm(m.n);
    std::shuffle(perm.begin(), perm.end(), gen);
    const auto columns = symbolic_columns(m, perm);
    Structure singletons;
    i32 fact_nnz = 0;
    for (i32 j = 1; j <= m.n; ++j) {
        singletons.super_first.push_back(j);
        singletons.col_super.push_back(j);
        singletons.sub_start.push_back(fact_nnz + 1);
        singletons.sub_index.insert(singletons.sub_index.end(), columns[j].begin(),
                                    columns[j].end());
        fact_nnz += static_cast<i32>(columns[j].size());
    }
    singletons.super_first.push_back(m.n + 1);
    singletons.sub_start.push_back(fact_nnz + 1);
    const i32 tmp = buffer_size_of(singletons);

    for (i32 call_number : {2, 3, 1000}) {
        SCOPED_TRACE("call_number " + std::to_string(call_number));
        Factorization f(m, {fact_nnz, fact_nnz, tmp});
        for (i32 k = 1; k <= m.n; ++k) {
            f.perm(k) = perm[k - 1];
            f.inv_perm(perm[k - 1]) = k;
            f.col_count(k) = static_cast<i32>(columns[k].size());
            f.col_super(k) = k;
            f.super_first(k) = k;
        }
        f.super_first(m.n + 1) = m.n + 1;
        f.super_count = m.n;
        const IntVec kept_inv = f.inv_perm.values();
        const IntVec kept_counts = f.col_count.values();
        preset_timing(f);
        ASSERT_EQ(f.run(m, call_number), 0);
        EXPECT_EQ(f.perm.values(), perm);
        EXPECT_EQ(f.inv_perm.values(), kept_inv);
        EXPECT_EQ(f.col_count.values(), kept_counts);
        EXPECT_EQ(f.super_count, m.n);
        EXPECT_EQ(f.structure().super_first, singletons.super_first);
        EXPECT_EQ(f.structure().sub_start, singletons.sub_start);
        expect_factor_of(f, m);
        expect_timing(f, kEarlierTimes, {1, 2});
        EXPECT_TRUE(f.intact());
    }
}

// Only the entries on or below the diagonal of the permuted matrix are
// read: dropping the others, or poisoning them with NaN, gives the same
// factor bit for bit, on a first call and on a later one.
TEST(CholeskyDriver, UpperTriangleValuesAreIgnored) {
    const SymMatrix m = random_spd(50, 160, 8);
    const Capacities need = required_capacities(m);
    Factorization full(m, need);
    ASSERT_EQ(full.run(m, 1), 0);
    const IntVec inv = full.inv_perm.values();
    const auto lower = [&](i32 i, i32 j) { return inv[j - 1] >= inv[i - 1]; };
    const SymMatrix lower_only = filtered(m, lower);
    SymMatrix poisoned = m;
    for (i32 i = 1; i <= m.n; ++i) {
        for (i32 e = m.ptr[i - 1]; e < m.ptr[i]; ++e) {
            if (!lower(i, m.col[e - 1])) poisoned.val[e - 1] = kNaN;
        }
    }
    ASSERT_LT(lower_only.col.size(), m.col.size());
    struct Case {
        const char* name;
        const SymMatrix* values;
        i32 call_number;
    };
    for (const Case& c : {Case{"lower only, later call", &lower_only, 2},
                          Case{"upper NaN, later call", &poisoned, 2},
                          Case{"lower only, first call", &lower_only, 1},
                          Case{"upper NaN, first call", &poisoned, 1}}) {
        SCOPED_TRACE(c.name);
        Factorization f(m, need);
        if (c.call_number == 2) f.adopt_ordering(full);
        ASSERT_EQ(f.run(*c.values, c.call_number), 0);
        EXPECT_TRUE(same_bits(f.factor(), full.factor()));
        EXPECT_TRUE(f.intact());
    }
}

// The interior-point use: one pattern, new values on every call.  Each
// later call gives bit for bit what a fresh first call gives.
TEST(CholeskyDriver, RefactoringWithNewValuesEqualsAFreshFactorization) {
    std::mt19937 gen(31);
    const i32 n = 80;
    const auto pairs = random_pairs(n, 300, gen);
    const SymMatrix first = with_random_values(n, pairs, gen);
    const Capacities need = required_capacities(first);
    Factorization kept(first, need);
    ASSERT_EQ(kept.run(first, 1, 4, 1), 0);
    for (i32 call_number = 2; call_number <= 5; ++call_number) {
        SCOPED_TRACE("call_number " + std::to_string(call_number));
        const SymMatrix next = with_random_values(n, pairs, gen);
        ASSERT_EQ(kept.run(next, call_number, 4, 1), 0);
        Factorization fresh(next, need);
        ASSERT_EQ(fresh.run(next, 1, 4, 1), 0);
        EXPECT_TRUE(same_bits(kept.fact_values.values(), fresh.fact_values.values()));
        EXPECT_EQ(kept.structure().sub_index, fresh.structure().sub_index);
        EXPECT_EQ(kept.structure().sub_start, fresh.structure().sub_start);
        EXPECT_EQ(kept.fact_start.values(), fresh.fact_start.values());
        EXPECT_EQ(kept.split_sizes.values(), fresh.split_sizes.values());
        EXPECT_TRUE(same_bits(kept.tmp_vec.values(), fresh.tmp_vec.values()));
        expect_factor_of(kept, next);
        EXPECT_TRUE(kept.intact() && fresh.intact());
    }
}

// Random SPD matrices: the factor matches the dense references, is the same
// bits for every unroll level, and solves like Gaussian elimination.
TEST(CholeskyDriver, RandomMatricesFactorAndSolveLikeDenseReferences) {
    struct Case {
        i32 n;
        i32 edges;
        std::uint32_t seed;
    };
    const std::vector<Case> cases{{1, 0, 1},    {2, 1, 2},     {7, 6, 3},    {25, 0, 4},
                                  {40, 80, 5},  {60, 300, 6},  {100, 350, 7}, {120, 2500, 8}};
    for (const Case& c : cases) {
        const SymMatrix m = random_spd(c.n, c.edges, c.seed);
        const Capacities need = required_capacities(m);
        std::mt19937 gen(c.seed);
        std::uniform_real_distribution<double> value(-1.0, 1.0);
        RealVec b(c.n);
        for (double& x : b) x = value(gen);
        const RealVec reference = gauss_solve(permuted_dense(m, identity_perm(c.n)), b);
        for (i32 cache_kb : {0, 1, 5}) {
            RealVec baseline;
            for (i32 unroll : {1, 2, 4, 8}) {
                SCOPED_TRACE("n " + std::to_string(c.n) + ", cache_kb " +
                             std::to_string(cache_kb) + ", unroll " + std::to_string(unroll));
                Factorization f(m, need);
                ASSERT_EQ(f.run(m, 1, unroll, cache_kb), 0);
                expect_factor_of(f, m);
                if (baseline.empty()) baseline = f.factor();
                EXPECT_TRUE(same_bits(f.factor(), baseline));
                const RealVec x = f.solve(b);
                EXPECT_LE(max_abs_difference(x, reference), 1e-11 * std::max(1.0, max_abs(reference)));
                EXPECT_TRUE(f.intact());
            }
        }
    }
}

TEST(CholeskyDriver, UnsupportedUnrollLevelReportsItsCodeAndFactorsNothing) {
    const SymMatrix m = random_spd(40, 100, 9);
    const Capacities need = required_capacities(m);
    for (i32 unroll : {0, 3, 5, 16, -1}) {
        SCOPED_TRACE("unroll_level " + std::to_string(unroll));
        Factorization f(m, need);
        for (std::size_t k = 0; k < f.tmp_vec.size(); ++k) f.tmp_vec[k] = 12345.5;
        preset_timing(f);
        EXPECT_EQ(f.run(m, 1, unroll), 16);
        EXPECT_EQ(f.factor(), scattered_values(f, m));
        EXPECT_EQ(f.tmp_vec.values(), RealVec(f.tmp_vec.size(), 12345.5));
        expect_timing(f, kEarlierTimes, {});
        EXPECT_TRUE(f.intact());
    }
}

// The scatter alone (an unsupported unroll level stops the call after it)
// on storage poisoned with NaN: a later call, whose ordering lends the
// values no room, must clear every fill entry and place every value, in
// supernodes of every width and list length (the short ones are cleared
// in place, the longer ones in one sweep).
TEST(CholeskyDriver, ScatterOverwritesPoisonedStorageOnALaterCall) {
    const std::vector<std::pair<const char*, SymMatrix>> cases = {
        {"six-variable example", six_variable_example()},
        {"sparse random", random_spd(40, 60, 3)},
        {"denser random", random_spd(30, 150, 4)},
        {"nearly dense random", random_spd(25, 250, 5)},
        {"2D grid", grid_laplacian({7, 6})},
        {"3D grid", grid_laplacian({4, 3, 3})},
    };
    for (const auto& [name, m] : cases) {
        SCOPED_TRACE(name);
        const Capacities need = required_capacities(m);
        Factorization f(m, need);
        ASSERT_EQ(f.run(m, 1), 0);
        for (std::size_t k = 0; k < f.fact_values.size(); ++k) f.fact_values[k] = kNaN;
        EXPECT_EQ(f.run(m, 2, 16), 16);
        EXPECT_TRUE(same_bits(f.factor(), scattered_values(f, m)));
        EXPECT_TRUE(f.intact());
    }
}

// A later call for a pattern that is not the one the ordering was built
// for: the symbolic phase finds the mismatch (code 8) and nothing later runs.
TEST(CholeskyDriver, ChangedPatternOnALaterCallGivesCode8) {
    const SymMatrix m = random_spd(30, 60, 13);
    const Capacities need = required_capacities(m);
    Factorization first(m, need);
    ASSERT_EQ(first.run(m, 1), 0);
    // A new edge from the first column to a row outside its structure.
    const IntVec perm = first.perm_vector();
    const IntVec column1 = symbolic_columns(m, perm)[1];
    i32 row = 2;
    while (std::find(column1.begin(), column1.end(), row) != column1.end()) ++row;
    ASSERT_LE(row, m.n);
    std::vector<Edge> edges;
    RealVec diag(m.n);
    for (i32 i = 1; i <= m.n; ++i) {
        for (i32 e = m.ptr[i - 1]; e < m.ptr[i]; ++e) {
            const i32 j = m.col[e - 1];
            if (j == i) diag[i - 1] = m.val[e - 1] + 1.0;
            if (j < i) edges.push_back({i, j, m.val[e - 1]});
        }
    }
    edges.push_back({perm[0], perm[row - 1], 0.5});
    const SymMatrix changed = assemble(m.n, edges, diag);
    Factorization later(changed, need);
    later.adopt_ordering(first);
    for (i32 k = 1; k <= m.n; ++k) later.split_sizes(k) = -3;
    preset_timing(later);
    EXPECT_EQ(later.run(changed, 2), 8);
    EXPECT_EQ(later.split_sizes.values(), IntVec(m.n, -3));
    expect_timing(later, kEarlierTimes, {1, 2, 3, 4, 5});
    EXPECT_TRUE(later.intact());
}

// Errors charge the time of the failing phase to timing(6), and only the
// phases that completed to their own elements; a later call never charges
// elements 1 and 2.
TEST(CholeskyDriver, ErrorExitsChargeTheFailingPhaseToElementSix) {
    const SymMatrix m = grid_laplacian({12, 12});
    const Capacities need = required_capacities(m);
    SymMatrix singular = m;
    for (i32 e = m.ptr[99]; e < m.ptr[100]; ++e) {
        if (m.col[e - 1] == 100) singular.val[e - 1] = 0.0;
    }
    Factorization first(m, need);
    ASSERT_EQ(first.run(m, 1), 0);
    struct Case {
        const char* name;
        Capacities caps;
        const SymMatrix* values;
        i32 call_number;
        i32 code;
        IntVec frozen;
    };
    const std::vector<Case> cases{
        {"success", need, &m, 1, 0, {}},
        {"factor capacity", {need.fact - 1, need.sub, need.tmp}, &m, 1, 5, {2, 3, 4, 5}},
        {"subscript capacity", {need.fact, need.sub - 1, need.tmp}, &m, 1, 6, {2, 3, 4, 5}},
        {"buffer capacity", {need.fact, need.sub, need.tmp - 1}, &m, 1, 9, {5}},
        {"zero pivot", need, &singular, 1, 10, {}},
        {"later success", need, &m, 2, 0, {1, 2}},
        {"later factor capacity", {need.fact - 1, need.sub, need.tmp}, &m, 2, 5, {1, 2, 3, 4, 5}},
        {"later buffer capacity", {need.fact, need.sub, need.tmp - 1}, &m, 2, 9, {1, 2, 5}},
        {"later zero pivot", need, &singular, 2, 10, {1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Factorization f(m, c.caps);
        if (c.call_number == 2) f.adopt_ordering(first);
        preset_timing(f);
        EXPECT_EQ(f.run(*c.values, c.call_number), c.code);
        expect_timing(f, kEarlierTimes, c.frozen);
        EXPECT_TRUE(f.intact());
    }
}

// Large grid Laplacians factor and solve to rounding, and every phase is
// charged to its own element.
TEST(CholeskyDriver, GridLaplaciansFactorAndSolve) {
    struct Case {
        const char* name;
        IntVec dims;
    };
    for (const Case& c : {Case{"2D grid 300 x 300", {300, 300}}, Case{"3D grid 30^3", {30, 30, 30}}}) {
        SCOPED_TRACE(c.name);
        const SymMatrix m = grid_laplacian(c.dims);
        const Capacities need = required_capacities(m);
        Factorization f(m, need);
        ASSERT_EQ(f.run(m, 1, 4, 64), 0);
        std::mt19937 gen(17);
        std::uniform_real_distribution<double> value(-1.0, 1.0);
        RealVec x_true(m.n);
        for (double& x : x_true) x = value(gen);
        const RealVec b = multiply(m, x_true);
        const RealVec x = f.solve(b);
        const RealVec residual = [&] {
            RealVec r = multiply(m, x);
            for (i32 i = 0; i < m.n; ++i) r[i] -= b[i];
            return r;
        }();
        EXPECT_LE(max_abs(residual), 1e-12 * max_abs(b));
        EXPECT_LE(max_abs_difference(x, x_true), 1e-8);
        EXPECT_TRUE(f.intact());
        expect_timing(f, RealVec(7, 0.0), {});
    }
}

// ---------------------------------------------------------------------------
// At the limits: the empty matrix, values that are not finite, sizes past
// the int32 range.

// The report lstats_ writes for a factor without supernodes.
const char* const kEmptyReport =
    "  \n"
    "   NUMBER OF SUPERNODES               =          0\n"
    "   NUMBER OF NONZEROS IN L            =          0\n"
    "   NUMBER OF SUBSCRIPTS IN L          =          0\n"
    "   LARGEST SUPERNODE BY COLUMNS       =          0\n"
    "   LARGEST SUPERNODE BY NONZEROS      =          0\n"
    "   SIZE OF TEMPORARY WORK STORAGE     =          0\n"
    "   FACTORIZATION OPERATION COUNT      =     0.0000000000D+00\n"
    "   TRIANGULAR SOLN OPERATION COUNT    =     0.0000000000D+00\n";

// Order 0 gives a complete empty factor on every call, whatever super_count
// and super_first held before, and lstats_ reports it as empty.  A negative
// order writes super_count alone: its arrays have no entries.  Either way
// the timings of the phases stay and timing(6) grows by the call's time.
TEST(CholeskyDriver, EmptyMatrixGivesACompleteEmptyFactor) {
    for (const i32 neq : {0, -2}) {
        for (const i32 call_number : {1, 2}) {
            SCOPED_TRACE(std::to_string(neq) + ", call " + std::to_string(call_number));
            SymMatrix m;
            m.n = neq;
            m.col.push_back(0);
            m.val.push_back(0.0);
            Factorization f(m, {0, 0, 0});
            f.super_count = 7;
            if (neq == 0) f.super_first(1) = f.sub_start(1) = f.fact_start(1) = -40;
            preset_timing(f);
            EXPECT_EQ(f.run(m, call_number), 0);
            EXPECT_EQ(f.super_count, 0);
            EXPECT_TRUE(f.intact());
            // No phase runs; timing(6) receives the time of the call alone.
            expect_timing(f, kEarlierTimes, {1, 2, 3, 4, 5});
            if (neq < 0) continue;
            EXPECT_EQ(f.super_first(1), 1);
            EXPECT_EQ(f.sub_start(1), 1);
            EXPECT_EQ(f.fact_start(1), 1);
            const i32 tmp_size = 0, unit = 6, unused = 0;
            testing::internal::CaptureStdout();
            lstats_(&f.super_count, f.super_first.data(), f.sub_start.data(), &unused,
                    f.fact_start.data(), &tmp_size, &unit);
            EXPECT_EQ(testing::internal::GetCapturedStdout(), kEmptyReport);
        }
    }
}

// The value of entry (i, j) and of its mirror (j, i).
SymMatrix with_entry(SymMatrix m, i32 i, i32 j, double value) {
    for (i32 row : {i, j}) {
        const i32 col = row == i ? j : i;
        for (i32 e = m.ptr[row - 1]; e < m.ptr[row]; ++e) {
            if (m.col[e - 1] == col) m.val[e - 1] = value;
        }
    }
    return m;
}

// A NaN or an infinity anywhere in the matrix reaches some pivot (every
// entry of a column below the diagonal enters the pivot of its row as a
// square), so the factorization reports the tiny-pivot code 10 and never 0,
// at every unroll level.
TEST(CholeskyDriver, ValuesThatAreNotFiniteFailTheFactorization) {
    const double inf = std::numeric_limits<double>::infinity();
    const SymMatrix m = random_spd(20, 40, 7);
    const Capacities need = required_capacities(m);
    // An off-diagonal entry of the pattern: the first one of row 20.
    i32 other = 0;
    for (i32 e = m.ptr[19]; e < m.ptr[20]; ++e) {
        if (m.col[e - 1] != 20) other = m.col[e - 1];
    }
    ASSERT_GT(other, 0);
    const struct {
        const char* name;
        i32 i, j;
        double value;
    } cases[] = {
        {"NaN off the diagonal", 20, other, kNaN}, {"NaN on the diagonal", 3, 3, kNaN},
        {"infinity off the diagonal", 20, other, inf}, {"infinity on the diagonal", 5, 5, inf},
        {"minus infinity on the diagonal", 5, 5, -inf},
    };
    for (const auto& c : cases) {
        const SymMatrix bad = with_entry(m, c.i, c.j, c.value);
        for (const i32 level : {1, 2, 4, 8}) {
            SCOPED_TRACE(std::string(c.name) + ", level " + std::to_string(level));
            Factorization f(m, need);
            EXPECT_EQ(f.run(bad, 1, level), 10);
            EXPECT_TRUE(f.intact());
        }
    }
}

// The star of order 65,536 with the hub first: its factor would hold
// 2,147,516,416 entries, just past 2^31 - 1.  Given that partition to keep,
// a later call is refused with code 5 even with every capacity at the int32
// maximum, before any value is written (the real arrays hold one entry).
TEST(CholeskyDriver, KeptPartitionOfAFactorPastTheInt32RangeIsRefused) {
    const i32 order = 65536;
    std::vector<Edge> edges;
    for (i32 leaf = 2; leaf <= order; ++leaf) edges.push_back({1, leaf, -1.0});
    RealVec diag(order, 2.0);
    diag[0] = 2.0 * order;
    const SymMatrix star = assemble(order, edges, diag);
    Factorization f(star, {1, 1, 1});
    for (i32 k = 1; k <= order; ++k) f.perm(k) = f.inv_perm(k) = k;
    i32 fact_nnz = 0, sub_count = 0, status = -1;
    const i32 work_size = 7 * order + 3;
    sfinit_(&order, &f.adj_len, f.adj.data(), f.adj.data() + order + 1, f.perm.data(),
            f.inv_perm.data(), f.col_count.data(), &fact_nnz, &sub_count, &f.super_count,
            f.col_super.data(), f.super_first.data(), &work_size, f.int_work.data(), &status);
    ASSERT_EQ(status, -2);
    ASSERT_EQ(fact_nnz, INT32_MAX);
    f.fact_values(1) = 0.5;
    f.caps = {INT32_MAX, INT32_MAX, INT32_MAX};
    EXPECT_EQ(f.run(star, 2), 5);
    EXPECT_EQ(f.fact_values(1), 0.5);
    EXPECT_EQ(f.fact_start(1), 0);  // the symbolic phase did not run
    EXPECT_TRUE(f.intact());
}

// The Laplacian of a 112^3 grid: minimum degree leaves a factor of about
// 2.9e9 entries, which no int32 capacity holds.  With fact_capacity 10^6
// (the real length of fact_values) the first call must stop with code 5
// after the partition, writing nothing outside its arrays.  It orders
// 1.4 million variables, so it is left out of the regular runs; run it
// with --gtest_also_run_disabled_tests.
TEST(CholeskyDriver, DISABLED_Grid112CubedIsRefusedWithoutOverrun) {
    const SymMatrix m = grid_laplacian({112, 112, 112});
    Factorization f(m, {1000000, 1000000, 1000000});
    EXPECT_EQ(f.run(m, 1), 5);
    EXPECT_TRUE(f.intact());
    long long total = 0;
    for (i32 k = 1; k <= m.n; ++k) total += f.col_count(k);
    std::printf("112^3 grid: order %d, factor entries %lld, super_count %d\n", m.n, total,
                f.super_count);
    EXPECT_GT(total, static_cast<long long>(INT32_MAX));
}

}  // namespace
