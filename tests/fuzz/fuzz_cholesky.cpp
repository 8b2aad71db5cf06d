// Fuzz target: the Cholesky chain, ordering to solve.
//
// One input gives a symmetric positive definite matrix (strictly
// diagonally dominant with a positive diagonal) of order 1..48 (now and
// then up to 160), its
// off-diagonal pattern in both triangles (possibly with positions that hold
// no value), an unroll level, a cache size and the capacities of the
// factor, the subscripts and the update buffer, each exact, one short or
// larger than what the pattern needs.  The chain runs as a caller runs it:
// chlfct_ on a first call, blkslv_ with the factor, then a later call
// (reusing the ordering) with new values of the same pattern and capacities
// chosen again; and the matrix of order 0, which gives the empty factor.
//
// Now and then the later call's values hold a NaN or an infinity (at a
// diagonal position, or at an off-diagonal one and its mirror), which must
// be reported as the tiny-pivot code 10.
//
// Checked: the documented status for every choice of capacities; the
// structure (permutations, supernodes, column starts, cache blocks) is
// consistent; the factor is bit for bit that of unroll level 1 on the same
// values and cache size, and a later call gives bit for bit what a first
// call gives; the solution has a small residual; no array is written
// outside its length, and the pattern is left unchanged.
#include <cmath>
#include <limits>

#include "cholesky_call.h"

namespace {

using namespace vatel_fuzz;

const i32 kUnrollLevels[] = {1, 2, 4, 8};

// A random symmetric pattern of order n and values for it.
struct Pattern {
    i32 n = 0;
    std::vector<IntVec> neighbours;    // per row, in the order handed over
    std::vector<IntVec> valued;        // per row: neighbours that carry a value
};

Pattern random_pattern(FuzzedDataProvider& in, i32 n) {
    Pattern p;
    p.n = n;
    p.neighbours.resize(std::size_t(n));
    p.valued.resize(std::size_t(n));
    const i32 density = in.ConsumeIntegralInRange<i32>(0, 6);
    const i32 edges = in.ConsumeIntegralInRange<i32>(0, density * n);
    std::vector<std::vector<char>> seen(std::size_t(n), std::vector<char>(std::size_t(n), 0));
    const bool band = in.ConsumeBool();
    for (i32 e = 0; e < edges; ++e) {
        const i32 i = in.ConsumeIntegralInRange<i32>(1, n);
        const i32 span = band ? std::min(n - 1, 3) : n - 1;
        const i32 j = span > 0 ? std::min(n, std::max(1, i + in.ConsumeIntegralInRange<i32>(-span, span))) : i;
        if (i == j || seen[i - 1][j - 1]) continue;
        seen[i - 1][j - 1] = seen[j - 1][i - 1] = 1;
        p.neighbours[i - 1].push_back(j);
        p.neighbours[j - 1].push_back(i);
        // Now and then a pattern position without a value.
        if (in.ConsumeIntegralInRange<int>(0, 7) != 0) {
            p.valued[i - 1].push_back(j);
            p.valued[j - 1].push_back(i);
        }
    }
    // The order of each adjacency list is free.
    for (IntVec& row : p.neighbours) {
        if (row.size() > 1 && in.ConsumeBool()) std::sort(row.begin(), row.end());
    }
    return p;
}

IntVec adjacency_of(const Pattern& p) {
    IntVec adj(std::size_t(p.n) + 1);
    adj[0] = 1;
    for (i32 i = 0; i < p.n; ++i) adj[i + 1] = adj[i] + static_cast<i32>(p.neighbours[i].size());
    for (const IntVec& row : p.neighbours) adj.insert(adj.end(), row.begin(), row.end());
    return adj;
}

// Symmetric values on the valued positions and a dominant diagonal; each
// row lists its diagonal at a chosen place among its off-diagonal entries.
Csr random_values(FuzzedDataProvider& in, const Pattern& p) {
    const i32 n = p.n;
    std::vector<std::vector<double>> off(std::size_t(n), std::vector<double>(std::size_t(n), 0.0));
    for (i32 i = 1; i <= n; ++i)
        for (i32 j : p.valued[i - 1])
            if (j > i) off[i - 1][j - 1] = off[j - 1][i - 1] = any_value(in);
    Csr a;
    a.rows = a.cols = n;
    for (i32 i = 1; i <= n; ++i) {
        double row_sum = 0.0;
        for (i32 j : p.valued[i - 1]) row_sum += std::fabs(off[i - 1][j - 1]);
        const double margin = std::ldexp(1.0 + in.ConsumeIntegralInRange<int>(0, 15), in.ConsumeIntegralInRange<int>(-4, 4));
        const double diagonal = row_sum * (1.0 + in.ConsumeIntegralInRange<int>(1, 16) / 16.0) + margin;
        const std::size_t at = in.ConsumeIntegralInRange<std::size_t>(0, p.valued[i - 1].size());
        for (std::size_t t = 0; t <= p.valued[i - 1].size(); ++t) {
            if (t == at) {
                a.col.push_back(i);
                a.val.push_back(diagonal);
            }
            if (t < p.valued[i - 1].size()) {
                const i32 j = p.valued[i - 1][t];
                a.col.push_back(j);
                a.val.push_back(off[i - 1][j - 1]);
            }
        }
        a.ptr.push_back(static_cast<i32>(a.col.size()) + 1);
    }
    return a;
}

// A NaN or an infinity at a diagonal position, or at an off-diagonal one
// and its mirror (so that the copy the factorization reads holds it too).
bool put_not_finite(Csr& a, FuzzedDataProvider& in) {
    const double kinds[] = {std::numeric_limits<double>::quiet_NaN(),
                            std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity()};
    const double bad = kinds[in.ConsumeIntegralInRange<int>(0, 2)];
    const std::size_t k = in.ConsumeIntegralInRange<std::size_t>(0, a.val.size() - 1);
    i32 row = 1;
    while (a.row_end(row) <= static_cast<i32>(k) + 1) ++row;
    const i32 col = a.col[k];
    for (i32 t = a.row_begin(col); t < a.row_end(col); ++t)
        if (a.col[t - 1] == row) a.val[t - 1] = bad;
    a.val[k] = bad;
    return true;
}

bool is_permutation_pair(const Guarded<i32>& perm, const Guarded<i32>& inv_perm, i32 n) {
    for (i32 k = 1; k <= n; ++k) {
        if (perm(k) < 1 || perm(k) > n) return false;
        if (inv_perm(perm(k)) != k) return false;
    }
    return true;
}

// Supernodes, column starts and cache blocks of a successful call.
void check_structure(const CholeskyCall& c) {
    const i32 n = c.n;
    FUZZ_CHECK(is_permutation_pair(c.perm, c.inv_perm, n));
    FUZZ_CHECK(c.super_count >= 1 && c.super_count <= n);
    FUZZ_CHECK(c.super_first(1) == 1 && c.super_first(c.super_count + 1) == n + 1);
    FUZZ_CHECK(c.fact_start(1) == 1);
    long long nnz = 0;
    for (i32 j = 1; j <= n; ++j) {
        FUZZ_CHECK(c.fact_start(j + 1) - c.fact_start(j) == c.col_count(j));
        nnz += c.col_count(j);
    }
    FUZZ_CHECK(nnz == c.fact_nnz());
    for (i32 s = 1; s <= c.super_count; ++s) {
        const i32 first = c.super_first(s), last = c.super_first(s + 1) - 1;
        FUZZ_CHECK(first <= last);
        for (i32 j = first; j <= last; ++j) FUZZ_CHECK(c.col_super(j) == s);
        // The subscripts: strictly increasing, the supernode's own columns first.
        const i32 b = c.sub_start(s), e = c.sub_start(s + 1) - 1;
        FUZZ_CHECK(e - b + 1 == c.col_count(first));
        for (i32 t = 0; t <= last - first; ++t) FUZZ_CHECK(c.sub_index(b + t) == first + t);
        for (i32 t = b + 1; t <= e; ++t) FUZZ_CHECK(c.sub_index(t) > c.sub_index(t - 1));
        FUZZ_CHECK(c.sub_index(e) <= n);
        // Cache blocks cover the supernode exactly.
        i32 covered = 0;
        while (covered < last - first + 1) {
            const i32 width = c.split_sizes(first + covered);
            FUZZ_CHECK(width >= 1);
            covered += width;
        }
        FUZZ_CHECK(covered == last - first + 1);
    }
}

// |A x - b| small against |A| |x| + |b|, row by row.
void check_residual(const Csr& a, const RealVec& x, const RealVec& b) {
    for (i32 i = 1; i <= a.rows; ++i) {
        long double ax = 0.0L, scale = std::fabs(b[i - 1]);
        for (i32 k = a.row_begin(i); k < a.row_end(i); ++k) {
            const long double term = static_cast<long double>(a.val[k - 1]) * x[a.col[k - 1] - 1];
            ax += term;
            scale += std::fabs(term);
        }
        FUZZ_CHECK(std::isfinite(static_cast<double>(ax)));
        FUZZ_CHECK(std::fabs(static_cast<double>(ax - b[i - 1])) <= 1e-10 * static_cast<double>(scale) + 1e-300);
    }
}

i32 expected_first_status(FactorCapacities need, FactorCapacities caps) {
    if (caps.fact < need.fact) return 5;
    if (caps.sub < need.sub) return 6;
    if (caps.tmp < need.tmp) return 9;
    return 0;
}

i32 pick_cache_kb(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
        case 0: return 0;
        case 1: return in.ConsumeIntegralInRange<i32>(-4, 2);
        case 2: return in.ConsumeIntegralInRange<i32>(1, 16);
        default: return 1 << in.ConsumeIntegralInRange<int>(4, 12);
    }
}

// The matrix of order 0: an empty factor whatever the capacities, on a
// first call and on a later one.
void check_empty_matrix(const SymmetricMatrix& a, FuzzedDataProvider& in, i32 cache_kb) {
    FactorCapacities caps;
    caps.fact = in.ConsumeIntegralInRange<i32>(0, 3);
    caps.sub = in.ConsumeIntegralInRange<i32>(0, 3);
    caps.tmp = in.ConsumeIntegralInRange<i32>(0, 3);
    CholeskyCall c(a, caps);
    for (i32 call : {in.ConsumeIntegralInRange<i32>(-1, 1), in.ConsumeIntegralInRange<i32>(2, 9)}) {
        c.super_count = 7;
        const i32 unroll = kUnrollLevels[in.ConsumeIntegralInRange<int>(0, 3)];
        FUZZ_CHECK(c.run(a.values, call, unroll, cache_kb) == 0);
        FUZZ_CHECK(c.intact());
        FUZZ_CHECK(c.super_count == 0 && c.super_first(1) == 1 && c.sub_start(1) == 1 &&
                   c.fact_start(1) == 1);
    }
}

// The factor of a first call at unroll level 1, for comparing with.
struct Reference {
    IntVec perm, fact_start, sub_index;
    RealVec factor;
};

// With `need`, also what the pattern needs: factor entries, subscripts and
// update buffer.
Reference reference_factor(const SymmetricMatrix& a, FactorCapacities caps, i32 cache_kb,
                           FactorCapacities* need = nullptr) {
    CholeskyCall c(a, caps);
    FUZZ_CHECK(c.run(a.values, 1, 1, cache_kb) == 0);
    FUZZ_CHECK(c.intact());
    if (need) {
        need->fact = c.fact_nnz();
        need->sub = c.sub_count();
        need->tmp = c.buffer_size(cache_kb);
        FUZZ_CHECK(need->tmp >= 0 && need->tmp <= caps.tmp);
    }
    Reference r;
    r.perm = c.perm.values();
    r.fact_start = c.fact_start.values();
    r.sub_index.assign(c.sub_index.data(), c.sub_index.data() + c.sub_count());
    r.factor = c.factor();
    return r;
}

void check_against(const CholeskyCall& c, const Reference& r) {
    FUZZ_CHECK(c.perm.values() == r.perm);
    FUZZ_CHECK(c.fact_start.values() == r.fact_start);
    FUZZ_CHECK(IntVec(c.sub_index.data(), c.sub_index.data() + c.sub_count()) == r.sub_index);
    FUZZ_CHECK(r.factor.size() == std::size_t(c.fact_nnz()));
    FUZZ_CHECK(same_values(c.fact_values.data(), r.factor.data(), r.factor.size()));
}

RealVec random_rhs(FuzzedDataProvider& in, i32 n) {
    RealVec b(static_cast<std::size_t>(n));
    for (double& v : b) v = any_value(in);
    return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const i32 n = in.ConsumeIntegralInRange<int>(0, 15) == 0 ? in.ConsumeIntegralInRange<i32>(49, 160)
                                                             : in.ConsumeIntegralInRange<i32>(0, 48);
    const Pattern pattern = random_pattern(in, n);
    SymmetricMatrix a;
    a.n = n;
    a.adjacency = adjacency_of(pattern);
    a.values = random_values(in, pattern);
    const i32 cache_kb = pick_cache_kb(in);
    if (n == 0) {
        check_empty_matrix(a, in, cache_kb);
        return 0;
    }

    // What the pattern needs, from a first call with ample room.
    const FactorCapacities ample = ample_capacities(n, a.adj_len());
    FactorCapacities need;
    const Reference first_reference = reference_factor(a, ample, cache_kb, &need);

    // The first call with the chosen capacities and unroll level.
    FactorCapacities caps;
    caps.fact = capacity_for(need.fact, pick_room(in), in);
    caps.sub = capacity_for(need.sub, pick_room(in), in);
    caps.tmp = capacity_for(need.tmp, pick_room(in), in);
    const i32 unroll = kUnrollLevels[in.ConsumeIntegralInRange<int>(0, 3)];
    const i32 first_call = in.ConsumeIntegralInRange<i32>(-2, 1);
    CholeskyCall chain(a, caps);
    const i32 status = chain.run(a.values, first_call, unroll, cache_kb);
    FUZZ_CHECK(chain.intact());
    FUZZ_CHECK(status == expected_first_status(need, caps));
    if (status != 0) return 0;
    check_structure(chain);
    check_against(chain, first_reference);
    const RealVec b = random_rhs(in, n);
    check_residual(a.values, chain.solve(b), b);

    // A later call: new values on the same pattern, the ordering reused.
    SymmetricMatrix later = a;
    later.values = random_values(in, pattern);
    const bool not_finite = in.ConsumeIntegralInRange<int>(0, 7) == 0 && put_not_finite(later.values, in);
    const i32 later_unroll = kUnrollLevels[in.ConsumeIntegralInRange<int>(0, 3)];
    const i32 later_call = in.ConsumeIntegralInRange<i32>(2, 60);
    FactorCapacities later_caps;
    later_caps.fact = capacity_for(need.fact, pick_room(in), in);
    later_caps.sub = capacity_for(need.sub, pick_room(in), in);
    later_caps.tmp = capacity_for(need.tmp, pick_room(in), in);
    chain.set_capacities(later_caps);
    const i32 later_status = chain.run(later.values, later_call, later_unroll, cache_kb);
    FUZZ_CHECK(chain.intact());
    const i32 capacity_status = expected_first_status(need, later_caps);
    FUZZ_CHECK(later_status == (capacity_status == 0 && not_finite ? 10 : capacity_status));
    if (later_status != 0) return 0;
    check_structure(chain);
    check_against(chain, reference_factor(later, ample, cache_kb));
    const RealVec b2 = random_rhs(in, n);
    check_residual(later.values, chain.solve(b2), b2);
    return 0;
}
