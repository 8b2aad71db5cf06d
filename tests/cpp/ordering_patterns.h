// Symmetric test patterns for the ordering suites: adj_start (neq+1, from
// 1) and adj_index, both triangles, no diagonal; small hand-made ones,
// grids, random patterns, and the shuffled multi-component families of the
// differential tests.
#ifndef VATEL_TEST_ORDERING_PATTERNS_H
#define VATEL_TEST_ORDERING_PATTERNS_H

#include <algorithm>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace vatel_test {

using i32 = std::int32_t;
using IntVec = std::vector<i32>;

// Patterns: adj_start (neq+1, from 1) and adj_index, both triangles, no
// diagonal.

struct Pattern {
    i32 neq = 0;
    IntVec start{1};
    IntVec index;

    IntVec neighbours(i32 v) const {
        return IntVec(index.begin() + (start[v - 1] - 1), index.begin() + (start[v] - 1));
    }
};

inline Pattern from_lists(const std::vector<IntVec>& lists) {
    Pattern p;
    p.neq = static_cast<i32>(lists.size());
    for (const IntVec& list : lists) {
        p.index.insert(p.index.end(), list.begin(), list.end());
        p.start.push_back(static_cast<i32>(p.index.size()) + 1);
    }
    return p;
}

// Each neighbour list in increasing order, as extract_ gives it for rows
// sorted by column.
inline Pattern from_pairs(i32 neq, const std::vector<std::pair<i32, i32>>& pairs) {
    std::vector<IntVec> lists(neq);
    for (const auto& [a, b] : pairs) {
        lists[a - 1].push_back(b);
        lists[b - 1].push_back(a);
    }
    for (IntVec& list : lists) std::sort(list.begin(), list.end());
    return from_lists(lists);
}

inline Pattern grid(i32 nx, i32 ny, i32 nz) {
    std::vector<std::pair<i32, i32>> pairs;
    const auto id = [&](i32 x, i32 y, i32 z) { return 1 + x + nx * (y + ny * z); };
    for (i32 z = 0; z < nz; ++z)
        for (i32 y = 0; y < ny; ++y)
            for (i32 x = 0; x < nx; ++x) {
                if (x + 1 < nx) pairs.push_back({id(x, y, z), id(x + 1, y, z)});
                if (y + 1 < ny) pairs.push_back({id(x, y, z), id(x, y + 1, z)});
                if (z + 1 < nz) pairs.push_back({id(x, y, z), id(x, y, z + 1)});
            }
    return from_pairs(nx * ny * nz, pairs);
}

// A random symmetric pattern with about `edges` distinct pairs; with
// `shuffled` every neighbour list comes in random order.
inline Pattern random_pattern(i32 neq, i32 edges, unsigned seed, bool shuffled) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<i32> pick(1, neq);
    std::vector<std::pair<i32, i32>> pairs;
    for (i32 k = 0; k < edges; ++k) {
        i32 a = pick(rng);
        i32 b = pick(rng);
        if (a == b) continue;
        pairs.push_back({std::min(a, b), std::max(a, b)});
    }
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    Pattern p = from_pairs(neq, pairs);
    if (!shuffled) return p;
    std::vector<IntVec> lists(neq);
    for (i32 v = 1; v <= neq; ++v) {
        lists[v - 1] = p.neighbours(v);
        std::shuffle(lists[v - 1].begin(), lists[v - 1].end(), rng);
    }
    return from_lists(lists);
}

// ---------------------------------------------------------------------------
// The families of the differential tests.

// Edge lists of the pattern families, on vertices 1..n.
using Edges = std::vector<std::pair<i32, i32>>;

inline void add_grid(Edges& edges, i32 first, i32 nx, i32 ny, i32 nz) {
    const auto id = [&](i32 x, i32 y, i32 z) { return first + x + nx * (y + ny * z); };
    for (i32 z = 0; z < nz; ++z)
        for (i32 y = 0; y < ny; ++y)
            for (i32 x = 0; x < nx; ++x) {
                if (x + 1 < nx) edges.push_back({id(x, y, z), id(x + 1, y, z)});
                if (y + 1 < ny) edges.push_back({id(x, y, z), id(x, y + 1, z)});
                if (z + 1 < nz) edges.push_back({id(x, y, z), id(x, y, z + 1)});
            }
}

// A block of random pairs on first .. first+n-1 with the given chance each.
inline void add_random(Edges& edges, std::mt19937& rng, i32 first, i32 n, double chance) {
    std::bernoulli_distribution keep(chance);
    for (i32 a = 0; a < n; ++a)
        for (i32 b = a + 1; b < n; ++b)
            if (keep(rng)) edges.push_back({first + a, first + b});
}

// `hubs` variables adjacent to all of first .. first+n-1 (dense rows), the
// rest joined by a band of half-width `band`.
inline void add_arrowhead(Edges& edges, i32 first, i32 n, i32 hubs, i32 band) {
    for (i32 h = 0; h < hubs; ++h)
        for (i32 v = h + 1; v < n; ++v) edges.push_back({first + h, first + v});
    for (i32 v = hubs; v < n; ++v)
        for (i32 w = v + 1; w < std::min(n, v + band + 1); ++w)
            edges.push_back({first + v, first + w});
}

// Normal matrix of a design with `splines` banded columns (half-width 3)
// and groups that each meet a random run of them, plus an intercept when
// asked: the fixed-effects shape.
inline void add_fixed_effects(Edges& edges, std::mt19937& rng, i32 first, i32 splines, i32 groups,
                       bool intercept) {
    for (i32 a = 0; a < splines; ++a)
        for (i32 b = a + 1; b < std::min(splines, a + 4); ++b)
            edges.push_back({first + a, first + b});
    std::uniform_int_distribution<i32> start(0, std::max(0, splines - 1));
    for (i32 k = 0; k < groups; ++k) {
        const i32 from = start(rng);
        const i32 to = std::min(splines, from + 1 + start(rng));
        for (i32 a = from; a < to; ++a) edges.push_back({first + a, first + splines + k});
    }
    if (!intercept) return;
    const i32 hub = first + splines + groups;
    for (i32 v = first; v < hub; ++v) edges.push_back({v, hub});
}

// The complete graph on the block, less each pair with the given chance.
inline void add_nearly_dense(Edges& edges, std::mt19937& rng, i32 first, i32 n, double missing) {
    std::bernoulli_distribution drop(missing);
    for (i32 a = 0; a < n; ++a)
        for (i32 b = a + 1; b < n; ++b)
            if (!drop(rng)) edges.push_back({first + a, first + b});
}

// The pattern of `edges` on n variables with the labels shuffled and every
// neighbour list in random order; repeated pairs are dropped.
inline Pattern shuffled_pattern(i32 n, Edges edges, std::mt19937& rng) {
    IntVec label(n);
    for (i32 v = 0; v < n; ++v) label[v] = v + 1;
    std::shuffle(label.begin(), label.end(), rng);
    for (auto& [a, b] : edges) {
        a = label[a - 1];
        b = label[b - 1];
        if (a > b) std::swap(a, b);
    }
    std::sort(edges.begin(), edges.end());
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
    std::vector<IntVec> lists(n);
    for (const auto& [a, b] : edges) {
        lists[a - 1].push_back(b);
        lists[b - 1].push_back(a);
    }
    for (IntVec& list : lists) std::shuffle(list.begin(), list.end(), rng);
    return from_lists(lists);
}

// Pattern number `seed` of the differential tests: one to three components
// of the families above, sometimes with isolated variables or extra dense
// rows.
inline Pattern differential_pattern(unsigned seed) {
    std::mt19937 rng(seed);
    const auto pick = [&](i32 lo, i32 hi) { return std::uniform_int_distribution<i32>(lo, hi)(rng); };
    Edges edges;
    i32 n = 0;
    const i32 components = pick(1, 3);
    for (i32 c = 0; c < components; ++c) {
        const i32 first = n + 1;
        switch (pick(0, 7)) {
            case 0: {  // random sparse
                const i32 size = pick(2, 120);
                add_random(edges, rng, first, size, pick(1, 40) / (10.0 * size));
                n += size;
                break;
            }
            case 1: {  // 2D or 3D grid
                const i32 nx = pick(1, 9), ny = pick(1, 9), nz = pick(1, 3);
                add_grid(edges, first, nx, ny, nz);
                n += nx * ny * nz;
                break;
            }
            case 2: {  // star
                const i32 size = pick(2, 150);
                add_arrowhead(edges, first, size, 1, 0);
                n += size;
                break;
            }
            case 3: {  // arrowhead: a few dense rows over a band
                const i32 size = pick(3, 120);
                add_arrowhead(edges, first, size, pick(1, 4), pick(0, 3));
                n += size;
                break;
            }
            case 4: {  // fixed effects
                const i32 splines = pick(1, 12), groups = pick(1, 60);
                const bool intercept = pick(0, 1) == 1;
                add_fixed_effects(edges, rng, first, splines, groups, intercept);
                n += splines + groups + (intercept ? 1 : 0);
                break;
            }
            case 5: {  // nearly dense
                const i32 size = pick(2, 40);
                add_nearly_dense(edges, rng, first, size, pick(0, 30) / 100.0);
                n += size;
                break;
            }
            case 6: {  // several stars sharing leaves
                const i32 size = pick(4, 100);
                add_arrowhead(edges, first, size, pick(2, 6), 0);
                add_random(edges, rng, first, size, 0.02);
                n += size;
                break;
            }
            default: {  // isolated variables
                n += pick(1, 5);
                break;
            }
        }
    }
    if (n > 3 && pick(0, 3) == 0) {  // dense rows over the whole pattern
        for (i32 h = 0, rows = pick(1, 3); h < rows; ++h) {
            const i32 hub = pick(1, n);
            for (i32 v = 1; v <= n; ++v)
                if (v != hub) edges.push_back({std::min(v, hub), std::max(v, hub)});
        }
    }
    return shuffled_pattern(std::max(n, 1), edges, rng);
}

}  // namespace vatel_test

#endif
