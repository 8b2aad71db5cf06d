// Symmetric positive definite test matrices for the Cholesky benchmarks,
// generated here, and the caller-owned storage of one chlfct_ factorization.
//
// A Problem holds the matrix as chlfct_ takes it: the values in full
// symmetric CSR (both triangles and the diagonal, 1-based, columns
// increasing in each row) and the off-diagonal pattern as adj_pattern
// (adj_start followed by adj_index).
#ifndef VATEL_BENCH_SPARSE_PROBLEMS_H
#define VATEL_BENCH_SPARSE_PROBLEMS_H

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "boundary/vatel.h"

namespace vatel_bench {

using i32 = std::int32_t;
using IntVec = std::vector<i32>;
using RealVec = std::vector<double>;

struct Problem {
    std::string name;
    i32 n = 0;
    IntVec ptr{1};
    IntVec col;
    RealVec val;
    i32 adj_len = 0;
    IntVec adj;  // adj_start (n+1) followed by adj_index (adj_len)
};

// Appends row `row` (0-based) given as sorted (column, value) pairs with
// 1-based columns, the diagonal among them.
inline void append_row(Problem& p, IntVec& adj_start, IntVec& adj_index, i32 row,
                       const std::vector<std::pair<i32, double>>& entries) {
    for (const auto& [c, v] : entries) {
        p.col.push_back(c);
        p.val.push_back(v);
        if (c != row + 1) adj_index.push_back(c);
    }
    p.ptr.push_back(static_cast<i32>(p.col.size()) + 1);
    adj_start.push_back(static_cast<i32>(adj_index.size()) + 1);
}

inline void finish_pattern(Problem& p, IntVec adj_start, const IntVec& adj_index) {
    p.adj_len = static_cast<i32>(adj_index.size());
    p.adj = std::move(adj_start);
    p.adj.insert(p.adj.end(), adj_index.begin(), adj_index.end());
}

// The Dirichlet Laplacian of a grid (2 dim on the diagonal, -1 to each
// neighbour), points numbered with the first coordinate fastest.
inline Problem grid_laplacian(const IntVec& dims) {
    Problem p;
    p.n = 1;
    for (i32 d : dims) p.n *= d;
    p.name = std::to_string(dims.size()) + "D grid";
    for (std::size_t k = 0; k < dims.size(); ++k)
        p.name += (k ? " x " : " ") + std::to_string(dims[k]);
    IntVec adj_start{1};
    IntVec adj_index;
    for (i32 v = 0; v < p.n; ++v) {
        std::vector<std::pair<i32, double>> row{{v + 1, 2.0 * static_cast<double>(dims.size())}};
        i32 stride = 1;
        for (i32 d : dims) {
            const i32 at = (v / stride) % d;
            if (at > 0) row.push_back({v - stride + 1, -1.0});
            if (at + 1 < d) row.push_back({v + stride + 1, -1.0});
            stride *= d;
        }
        std::sort(row.begin(), row.end());
        append_row(p, adj_start, adj_index, v, row);
    }
    finish_pattern(p, std::move(adj_start), adj_index);
    return p;
}

// One row of a design matrix: sorted 1-based columns and their values.
using DesignRow = std::vector<std::pair<i32, double>>;

// The normal matrix X' W X + ridge * I of a design given row by row by
// next_row(r, rng) for r = 0 .. rows-1, with weights w_r uniform in
// (0.5, 1.5) as an interior-point iteration gives them.  Formed densely for
// p <= 5000 columns, else from sorted triplets.
template <class NextRow>
Problem normal_matrix(std::string name, i32 p_cols, long rows, double ridge, NextRow next_row,
                      std::mt19937_64& rng) {
    std::uniform_real_distribution<double> weight(0.5, 1.5);
    std::vector<std::vector<std::pair<i32, double>>> by_row(p_cols);
    if (p_cols <= 5000) {
        std::vector<double> dense(static_cast<std::size_t>(p_cols) * p_cols, 0.0);
        std::vector<char> seen(dense.size(), 0);
        for (long r = 0; r < rows; ++r) {
            const DesignRow x = next_row(r, rng);
            const double w = weight(rng);
            for (const auto& [i, a] : x) {
                for (const auto& [j, b] : x) {
                    const std::size_t at = static_cast<std::size_t>(i - 1) * p_cols + (j - 1);
                    dense[at] += w * a * b;
                    seen[at] = 1;
                }
            }
        }
        for (i32 i = 0; i < p_cols; ++i) {
            for (i32 j = 0; j < p_cols; ++j) {
                const std::size_t at = static_cast<std::size_t>(i) * p_cols + j;
                if (seen[at] || i == j) by_row[i].push_back({j + 1, dense[at] + (i == j ? ridge : 0.0)});
            }
        }
    } else {
        std::vector<std::pair<std::int64_t, double>> triplets;
        for (long r = 0; r < rows; ++r) {
            const DesignRow x = next_row(r, rng);
            const double w = weight(rng);
            for (const auto& [i, a] : x) {
                for (const auto& [j, b] : x) {
                    triplets.push_back({std::int64_t{i - 1} * p_cols + (j - 1), w * a * b});
                }
            }
        }
        for (i32 i = 0; i < p_cols; ++i) triplets.push_back({std::int64_t{i} * p_cols + i, ridge});
        std::sort(triplets.begin(), triplets.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        for (std::size_t t = 0; t < triplets.size();) {
            std::size_t u = t;
            double sum = 0.0;
            for (; u < triplets.size() && triplets[u].first == triplets[t].first; ++u) sum += triplets[u].second;
            by_row[triplets[t].first / p_cols].push_back(
                {static_cast<i32>(triplets[t].first % p_cols) + 1, sum});
            t = u;
        }
    }
    Problem p;
    p.name = std::move(name);
    p.n = p_cols;
    IntVec adj_start{1};
    IntVec adj_index;
    for (i32 i = 0; i < p_cols; ++i) append_row(p, adj_start, adj_index, i, by_row[i]);
    finish_pattern(p, std::move(adj_start), adj_index);
    return p;
}

// Additive cubic-spline design: an intercept and `terms` covariates, each
// uniform on (0, 1) and expanded in `basis` uniform cubic B-splines, so a
// row has 1 + 4 * terms nonzeros; p = 1 + terms * basis.
inline Problem spline_normal_matrix(i32 terms, i32 basis, long rows, std::mt19937_64& rng) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    auto next_row = [&](long, std::mt19937_64& g) {
        DesignRow x{{1, 1.0}};
        for (i32 t = 0; t < terms; ++t) {
            const double s = unit(g) * (basis - 3);
            const i32 cell = std::min(static_cast<i32>(s), basis - 4);
            const double u = s - cell;
            const double v = 1.0 - u;
            const double b[4] = {v * v * v / 6.0, (3 * u * u * u - 6 * u * u + 4) / 6.0,
                                 (-3 * u * u * u + 3 * u * u + 3 * u + 1) / 6.0, u * u * u / 6.0};
            for (int k = 0; k < 4; ++k) x.push_back({2 + t * basis + cell + k, b[k]});
        }
        return x;
    };
    const i32 p = 1 + terms * basis;
    return normal_matrix("spline normal p=" + std::to_string(p) + " n=" + std::to_string(rows), p,
                         rows, 1e-6, next_row, rng);
}

// One-way fixed effects: `groups` group dummies and `covariates` dense
// covariates; the normal matrix is a diagonal block with a dense border.
inline Problem fixed_effects_normal_matrix(i32 groups, i32 covariates, long rows,
                                           std::mt19937_64& rng) {
    std::uniform_int_distribution<i32> group(1, groups);
    std::normal_distribution<double> z(0.0, 1.0);
    auto next_row = [&](long, std::mt19937_64& g) {
        DesignRow x{{group(g), 1.0}};
        for (i32 c = 1; c <= covariates; ++c) x.push_back({groups + c, z(g)});
        return x;
    };
    const i32 p = groups + covariates;
    return normal_matrix("fixed effects (arrowhead) p=" + std::to_string(p) +
                             " n=" + std::to_string(rows),
                         p, rows, 1e-6, next_row, rng);
}

// Observations at random points of a k x k grid, each row the 3 x 3
// neighbourhood of its point (a 9-point stencil); the normal matrix couples
// points up to two apart.
inline Problem stencil_normal_matrix(i32 k, long rows, std::mt19937_64& rng) {
    std::uniform_int_distribution<i32> coord(0, k - 1);
    std::uniform_real_distribution<double> entry(0.5, 1.5);
    auto next_row = [&](long, std::mt19937_64& g) {
        const i32 x0 = coord(g), y0 = coord(g);
        DesignRow x;
        for (i32 dy = -1; dy <= 1; ++dy) {
            for (i32 dx = -1; dx <= 1; ++dx) {
                const i32 xx = x0 + dx, yy = y0 + dy;
                if (xx >= 0 && xx < k && yy >= 0 && yy < k) x.push_back({yy * k + xx + 1, entry(g)});
            }
        }
        return x;
    };
    return normal_matrix("9-point stencil normal " + std::to_string(k) + "^2 n=" + std::to_string(rows),
                         k * k, rows, 1e-3, next_row, rng);
}

inline RealVec multiply(const Problem& p, const RealVec& x) {
    RealVec y(p.n, 0.0);
    for (i32 i = 0; i < p.n; ++i) {
        for (i32 e = p.ptr[i] - 1; e < p.ptr[i + 1] - 1; ++e) y[i] += p.val[e] * x[p.col[e] - 1];
    }
    return y;
}

inline double wall_seconds() {
    using clock = std::chrono::steady_clock;
    return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

struct Capacities {
    i32 fact = 0;
    i32 sub = 0;
    i32 tmp = 0;
};

// The caller-owned storage of one factorization.
struct Factor {
    i32 n;
    Capacities cap;
    i32 cache_kb;
    IntVec sub_start, sub_index, inv_perm, perm, int_work, col_count, col_super, super_first;
    IntVec fact_start, split_sizes;
    RealVec fact_values, tmp_vec;
    i32 super_count = 0;

    Factor(const Problem& p, Capacities c, i32 cache)
        : n(p.n),
          cap(c),
          cache_kb(cache),
          sub_start(p.n + 1),
          sub_index(std::max({p.adj_len, c.sub, 1})),
          inv_perm(p.n),
          perm(p.n),
          int_work(7 * p.n + 3),
          col_count(p.n),
          col_super(p.n),
          super_first(p.n + 1),
          fact_start(p.n + 1),
          split_sizes(p.n),
          fact_values(std::max(c.fact, 1)),
          tmp_vec(std::max(c.tmp, 1)) {}

    // The ordering and partition of an earlier first call.
    void adopt_ordering(const Factor& f) {
        inv_perm = f.inv_perm;
        perm = f.perm;
        col_count = f.col_count;
        col_super = f.col_super;
        super_first = f.super_first;
        super_count = f.super_count;
    }

    i32 factor(const Problem& p, i32 call_number, i32 unroll, double* timing) {
        i32 info = -1;
        chlfct_(&n, sub_start.data(), sub_index.data(), inv_perm.data(), perm.data(),
                int_work.data(), &p.adj_len, p.adj.data(), col_count.data(), &super_count,
                col_super.data(), super_first.data(), &cap.fact, &cap.sub, fact_start.data(),
                fact_values.data(), p.ptr.data(), p.col.data(), p.val.data(), &cache_kb, &cap.tmp,
                &unroll, tmp_vec.data(), split_sizes.data(), &info, &call_number, timing);
        return info;
    }

    // x with A x = b: b permuted, blkslv_ in place, the solution permuted back.
    void permute_in(const RealVec& b, RealVec& rhs) const {
        for (i32 k = 0; k < n; ++k) rhs[k] = b[perm[k] - 1];
    }
    void solve_in_place(RealVec& rhs) const {
        blkslv_(&super_count, super_first.data(), sub_start.data(), sub_index.data(),
                fact_start.data(), fact_values.data(), rhs.data());
    }
    RealVec permute_out(const RealVec& rhs) const {
        RealVec x(n);
        for (i32 k = 0; k < n; ++k) x[perm[k] - 1] = rhs[k];
        return x;
    }

    double nnz() const { return std::accumulate(col_count.begin(), col_count.end(), 0.0); }
    // Flops of a column Cholesky: sum over j of c_j^2, c_j the entries of column j.
    double flops() const {
        double sum = 0.0;
        for (i32 c : col_count) sum += static_cast<double>(c) * c;
        return sum;
    }
};

// Exact capacities from two calls that stop on purpose at a capacity check:
// a first call with no room stops after the partition (code 5) with
// col_count and the supernodes written; a later call with no room for the
// update buffer stops after the set-up (code 9), and bfinit_ on the
// structure it built gives the buffer size.
inline Capacities required_capacities(const Problem& p, i32 cache_kb, i32 unroll) {
    double timing[7] = {0};
    Factor probe(p, {0, 0, 0}, cache_kb);
    if (probe.factor(p, 1, unroll, timing) != 5) return {-1, -1, -1};
    Capacities need;
    std::int64_t fact = 0, sub = 0;
    for (i32 c : probe.col_count) fact += c;
    for (i32 s = 1; s <= probe.super_count; ++s) sub += probe.col_count[probe.super_first[s - 1] - 1];
    if (fact > INT32_MAX || sub > INT32_MAX) return {-1, -1, -1};
    need.fact = static_cast<i32>(fact);
    need.sub = static_cast<i32>(sub);
    Factor shaped(p, need, cache_kb);
    shaped.adopt_ordering(probe);
    const i32 code = shaped.factor(p, 2, unroll, timing);
    if (code != 0 && code != 9) return {-1, -1, -1};
    bfinit_(&shaped.n, &shaped.super_count, shaped.super_first.data(), shaped.col_super.data(),
            shaped.sub_start.data(), shaped.sub_index.data(), &cache_kb, &need.tmp,
            shaped.split_sizes.data());
    return need;
}

}  // namespace vatel_bench

#endif
