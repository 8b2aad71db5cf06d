// The chunked fill of the normal matrix against the sparse kit's exported
// product and sum.
//
// A term map computes the wanted entries of C = L R chunk by chunk, the
// entries of each chunk's rows of L merged in observation order.  Whatever
// the chunk size, the column windows (or whole rows), the walk (by events
// or by the visits that rows of R give), the ordering that decides what is
// wanted, the instruction set of the term loop and the thread count, every
// wanted entry must equal amub_'s to the last bit (signed zeros included)
// and every other entry must stay untouched.  The fixtures
// hold what could break that: rows of L out of column order, columns
// repeated in rows of L and of R (also inside a run of consecutive
// columns), explicit zeros and -0.0 values, empty rows of both operands,
// and the design classes of the fits (B-spline bands, fixed effects, grid
// penalties).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "boundary/vatel.h"
#include "csr_fixture.h"
#include "platform/cpu_features.h"
#include "solvers/normal_matrix_plan.h"
#include "sparse_kit/products.h"

namespace {

using vatel_test::Csr;
using vatel_test::from_rows;
using vatel_test::i32;
using vatel_test::IntVec;
using vatel_test::kPoison;
using vatel_test::RealVec;
using vatel_test::Row;
namespace sv = vatel::solvers;
namespace kit = vatel::kit;

kit::CsrView view(const Csr& a) { return kit::CsrView(a.val.data(), a.col.data(), a.ptr.data()); }

Csr transpose(const Csr& a) {
    std::vector<Row> rows(a.cols);
    for (i32 i = 1; i <= a.rows; ++i)
        for (i32 k = a.ptr[i - 1]; k < a.ptr[i]; ++k)
            rows[a.col[k - 1] - 1].push_back({i, a.val[k - 1]});
    return from_rows(a.rows, rows);
}

double uniform(std::mt19937& g, double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(g);
}

// One product C = L R: L (m x n), R (n x m).
struct Case {
    std::string name;
    Csr l, r;
};

// L = X' diag(q) for a design X (n x m, by rows), R = X.
Case normal_case(const std::string& name, i32 m, const std::vector<Row>& x_rows, unsigned seed) {
    std::mt19937 g(seed);
    const Csr x = from_rows(m, x_rows);
    Csr l = transpose(x);
    for (i32 i = 1; i <= l.rows; ++i)
        for (i32 k = l.ptr[i - 1]; k < l.ptr[i]; ++k) l.val[k - 1] *= uniform(g, 0.01, 3.0);
    return {name, l, x};
}

// Additive cubic B-spline bands: `vars` runs of four consecutive columns
// among `basis` per variable, observations in random order.
Case spline_case(i32 n, i32 vars, i32 basis, unsigned seed) {
    std::mt19937 g(seed);
    std::vector<Row> rows(n);
    for (Row& row : rows) {
        for (i32 v = 0; v < vars; ++v) {
            const i32 first = 1 + v * basis + static_cast<i32>(g() % (basis - 3));
            for (i32 k = 0; k < 4; ++k) row.push_back({first + k, uniform(g, 0.05, 0.7)});
        }
    }
    return normal_case("spline", vars * basis, rows, seed);
}

// A slope and one group indicator per observation (an arrowhead).
Case fixed_effects_case(i32 n, i32 groups, unsigned seed) {
    std::mt19937 g(seed);
    std::vector<Row> rows(n);
    for (i32 i = 0; i < n; ++i) {
        const i32 group = 2 + (i < groups ? i : static_cast<i32>(g() % groups));
        rows[i] = {{1, uniform(g, -1.0, 1.0)}, {group, 1.0}};
    }
    return normal_case("fixed_effects", groups + 1, rows, seed);
}

// Cells of a k x k grid observed one at a time, plus neighbour differences.
Case grid_case(i32 k, i32 n_obs, unsigned seed) {
    std::mt19937 g(seed);
    std::vector<Row> rows;
    for (i32 i = 0; i < n_obs; ++i) rows.push_back({{1 + static_cast<i32>(g() % (k * k)), 1.0}});
    for (i32 r = 0; r < k; ++r) {
        for (i32 c = 0; c < k; ++c) {
            const i32 cell = 1 + r * k + c;
            if (c + 1 < k) rows.push_back({{cell, 0.5}, {cell + 1, -0.5}});
            if (r + 1 < k) rows.push_back({{cell, 0.5}, {cell + k, -0.5}});
        }
    }
    return normal_case("grid", k * k, rows, seed);
}

// L and R unrelated: L's rows out of column order with repeated columns,
// R's rows with runs of consecutive columns broken by repeats, both with
// explicit zeros, -0.0 values and empty rows.
Case irregular_case(i32 m, i32 n, unsigned seed) {
    std::mt19937 g(seed);
    auto value = [&g]() {
        switch (g() % 6) {
            case 0: return 0.0;
            case 1: return -0.0;
            default: return uniform(g, -2.0, 2.0);
        }
    };
    std::vector<Row> r_rows(n);
    for (i32 o = 0; o < n; ++o) {
        if (o % 7 == 3) continue;  // an observation without entries
        const i32 first = 1 + static_cast<i32>(g() % (m - 5));
        switch (o % 4) {
            case 0:  // a run of four
                for (i32 k = 0; k < 4; ++k) r_rows[o].push_back({first + k, value()});
                break;
            case 1:  // a run with a repeat inside: j, j+1, j+1, j+2
                for (i32 k : {0, 1, 1, 2, 3}) r_rows[o].push_back({first + k, value()});
                break;
            case 2:  // a run, then one of its columns again
                for (i32 k : {0, 1, 2, 3, 1}) r_rows[o].push_back({first + k, value()});
                break;
            default:  // scattered
                for (i32 k = 0; k < 5; ++k)
                    r_rows[o].push_back({1 + static_cast<i32>(g() % m), value()});
        }
    }
    std::vector<Row> l_rows(m);
    for (i32 i = 0; i < m; ++i) {
        if (i % 9 == 5) continue;  // a row of C without entries
        const i32 count = 1 + static_cast<i32>(g() % 12);
        for (i32 k = 0; k < count; ++k) l_rows[i].push_back({1 + static_cast<i32>(g() % n), value()});
        if (i % 3 == 0) {
            l_rows[i].push_back(l_rows[i].front());  // a repeated observation
        }
        if (i % 2 == 0) std::sort(l_rows[i].begin(), l_rows[i].end(),
                                  [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    return {"irregular", from_rows(n, l_rows), from_rows(m, r_rows)};
}

// L and R each with rows sorted by column but unrelated (R's pattern is
// not L's transpose), so that the rows of R cannot stand for the events.
Case unrelated_sorted_case(i32 m, i32 n, unsigned seed) {
    std::mt19937 g(seed);
    auto sorted_row = [&g](i32 count, i32 range) {
        Row row;
        for (i32 k = 0; k < count; ++k) row.push_back({1 + static_cast<i32>(g() % range), uniform(g, -1.0, 1.0)});
        std::sort(row.begin(), row.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        return row;
    };
    std::vector<Row> l_rows(m), r_rows(n);
    for (Row& row : l_rows) row = sorted_row(1 + static_cast<i32>(g() % 10), n);
    for (Row& row : r_rows) row = sorted_row(1 + static_cast<i32>(g() % 6), m);
    return {"unrelated_sorted", from_rows(n, l_rows), from_rows(m, r_rows)};
}

// A spline design with one column of each observation entered twice (a
// repeated column in a sorted row of X, so the same observation twice in
// a row of L = X' diag(q)), and a dense column at the end.
Case repeated_column_case(i32 n, i32 basis, unsigned seed) {
    std::mt19937 g(seed);
    std::vector<Row> rows(n);
    for (Row& row : rows) {
        const i32 first = 1 + static_cast<i32>(g() % (basis - 3));
        for (i32 k = 0; k < 4; ++k) {
            row.push_back({first + k, uniform(g, 0.05, 0.7)});
            if (k == 1) row.push_back({first + k, uniform(g, 0.05, 0.7)});
        }
        row.push_back({basis + 1, 1.0});
    }
    return normal_case("repeated_column", basis + 1, rows, seed);
}

std::vector<Case> cases() {
    // The wide spline case (400 rows) has more rows than a chunk can hold,
    // so the largest block gives chunks at the row limit and a remainder.
    return {spline_case(400, 4, 30, 1), spline_case(300, 2, 12, 2), fixed_effects_case(500, 40, 3),
            grid_case(8, 150, 4),       irregular_case(40, 90, 5), irregular_case(17, 30, 6),
            spline_case(900, 2, 200, 9), unrelated_sorted_case(30, 70, 10),
            repeated_column_case(600, 150, 12)};
}

// amub_ on the case.
struct Product {
    RealVec val;
    IntVec col, ptr;
};

Product exported_product(const Csr& l, const Csr& r, i32 m) {
    Product c;
    i32 capacity = m * m + 1;
    c.val.assign(capacity, 0.0);
    c.col.assign(capacity, 0);
    c.ptr.assign(m + 1, 0);
    IntVec marker(m);
    i32 rows = l.rows, cols = m, job = 1, info = -1;
    amub_(&rows, &cols, &job, l.val.data(), l.col.data(), l.ptr.data(), r.val.data(), r.col.data(),
          r.ptr.data(), c.val.data(), c.col.data(), c.ptr.data(), &capacity, marker.data(), &info);
    EXPECT_EQ(info, 0);
    const i32 nnz = c.ptr[m] - 1;
    c.val.resize(nnz);
    c.col.resize(nnz);
    return c;
}

// A shuffled ordering: the wanted part of each row is scattered.
IntVec shuffled_positions(i32 m, unsigned seed) {
    IntVec inv_perm(m);
    for (i32 i = 0; i < m; ++i) inv_perm[i] = i + 1;
    std::mt19937 g(seed);
    std::shuffle(inv_perm.begin(), inv_perm.end(), g);
    return inv_perm;
}

// The orderings the fills are checked on: shuffled (the wanted part of each
// row scattered), the identity (one triangle: narrow column windows) and a
// near-identity with a few columns moved to the front (the minimum-degree
// orderings of the spline designs look like that: rows with wide windows
// among narrow ones).
std::vector<std::pair<std::string, IntVec>> orderings(i32 m, unsigned seed) {
    IntVec identity(m);
    for (i32 i = 0; i < m; ++i) identity[i] = i + 1;
    // Every seventh column first, the others after them in order.
    IntVec moved(m);
    i32 next = 1;
    for (i32 i = 0; i < m; i += 7) moved[i] = next++;
    for (i32 i = 0; i < m; ++i)
        if (i % 7 != 0) moved[i] = next++;
    return {{"shuffled", shuffled_positions(m, seed)}, {"identity", identity}, {"moved", moved}};
}

// The term maps of a case for one block size: with whole rows, and with
// the column windows of the wanted entries of `out`.
std::vector<std::pair<std::string, sv::TermMap>> term_maps(const Case& c, const sv::OwnedPattern& out,
                                                           const sv::LowerPermuted& wanted,
                                                           std::int64_t bytes, int threads = 1) {
    const i32 m = c.l.rows;
    std::vector<std::pair<std::string, sv::TermMap>> maps;
    maps.emplace_back("whole rows",
                      sv::TermMap(m, m, c.l.col.data(), c.l.ptr.data(), c.r.ptr.data(), bytes, threads));
    maps.emplace_back("windows", sv::TermMap(m, m, c.l.col.data(), c.l.ptr.data(), c.r.col.data(),
                                             c.r.ptr.data(), out, wanted, bytes, threads));
    return maps;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof(double)) == 0; }

std::vector<sv::FillIsa> isas() {
    std::vector<sv::FillIsa> list{sv::FillIsa::portable};
    if (vatel::platform::detected_isa() >= vatel::platform::VectorIsa::avx2)
        list.push_back(sv::FillIsa::avx2);
    return list;
}

// The label of one fill variant in a failure message.
std::string variant_name(const std::string& problem, const std::string& order,
                         const std::string& kind, std::int64_t bytes, sv::FillIsa isa,
                         int threads) {
    return problem + " " + order + " " + kind + " block " + std::to_string(bytes) + " isa " +
           std::to_string(static_cast<int>(isa)) + " threads " + std::to_string(threads);
}

// The fill of `product` into a poisoned array (with `scaling`, of
// L diag(q) and the right-hand side).
RealVec filled(const sv::TermMap& terms, const Csr& l, const Csr& r, const sv::OwnedPattern& out,
               const sv::LowerPermuted& wanted, sv::FillIsa isa, int threads,
               const sv::ScaledRows* scaling = nullptr) {
    RealVec values(out.col.size(), kPoison);
    RealVec scratch(static_cast<std::size_t>(threads * terms.block_doubles()));
    const sv::InPlaceProduct product{&terms,  view(r),        &out,
                                     wanted,  scratch.data(),  terms.block_doubles(),
                                     isa};
    product.fill(view(l), values.data(), threads, scaling);
    return values;
}

// Entries of `got` that differ in any bit from the reference where wanted,
// or from the poison elsewhere.
i32 wanted_mismatches(const sv::OwnedPattern& out, const sv::LowerPermuted& wanted,
                      const RealVec& reference, const RealVec& got) {
    i32 mismatches = 0;
    const i32 m = static_cast<i32>(out.ptr.size()) - 1;
    for (i32 i = 1; i <= m; ++i) {
        for (i32 e = out.ptr[i - 1]; e < out.ptr[i]; ++e) {
            const double expected = wanted(i, out.col[e - 1]) ? reference[e - 1] : kPoison;
            mismatches += !same_bits(got[e - 1], expected);
        }
    }
    return mismatches;
}

// Row sizes of a chunk: one row, three rows, and as many as fit in 1 MiB.
std::vector<std::int64_t> block_sizes(i32 m) {
    const std::int64_t row = 8 * (static_cast<std::int64_t>(m) + 1);
    return {row, 3 * row, 1 << 20};
}

TEST(NormalMatrixFill, WantedEntriesEqualTheExportedProductBitForBit) {
    for (const Case& c : cases()) {
        const i32 m = c.l.rows;
        const Product reference = exported_product(c.l, c.r, m);
        const sv::OwnedPattern out = sv::product_pattern(m, m, c.l.col.data(), c.l.ptr.data(),
                                                         c.r.col.data(), c.r.ptr.data(), 1 << 30);
        ASSERT_EQ(out.col, reference.col) << c.name;
        ASSERT_EQ(out.ptr, reference.ptr) << c.name;
        i32 negative_zeros = 0;
        for (const auto& [order, inv_perm] : orderings(m, 11)) {
            const sv::LowerPermuted wanted(inv_perm.data());
            RealVec first_fill;
            for (const std::int64_t bytes : block_sizes(m)) {
                for (const auto& [kind, terms] : term_maps(c, out, wanted, bytes)) {
                    if (m > sv::TermMap::kMaxChunkRows && bytes == (1 << 20) && kind == "whole rows") {
                        // Chunks at the row limit (the rows are sorted by column).
                        EXPECT_EQ(terms.block_doubles(), sv::TermMap::kMaxChunkRows * terms.stride()) << c.name;
                        EXPECT_EQ(terms.chunk_count(), 2) << c.name;
                    }
                    for (const sv::FillIsa isa : isas()) {
                        for (const int threads : {1, 3}) {
                            const std::string what =
                                variant_name(c.name, order, kind, bytes, isa, threads);
                            const RealVec got = filled(terms, c.l, c.r, out, wanted, isa, threads);
                            EXPECT_EQ(wanted_mismatches(out, wanted, reference.val, got), 0) << what;
                            for (const double v : got) negative_zeros += v == 0.0 && std::signbit(v);
                            // Every variant gives the bits of the first one.
                            if (first_fill.empty()) first_fill = got;
                            EXPECT_EQ(std::memcmp(got.data(), first_fill.data(), got.size() * sizeof(double)),
                                      0)
                                << what;
                        }
                    }
                }
            }
        }
        if (c.name == "irregular") {
            EXPECT_GT(negative_zeros, 0) << "the fixture lost its -0.0 entries";
        }
    }
}

// The plain solver's fill takes A itself and forms L = A diag(q) as it
// goes, with the right-hand side t = A x, rhs = (b - t) + A diag(q) r.  It
// must give what amudia_, amub_ and amux_ give, bit for bit, for every
// chunk size, instruction set and thread count: the wanted entries (the
// rest untouched), t and rhs.
TEST(NormalMatrixFill, ScaledFillEqualsTheExportedScalingProductsAndRightHandSide) {
    for (const Case& c : cases()) {
        const i32 m = c.l.rows;
        const i32 n = c.l.cols;
        std::mt19937 g(17);
        RealVec q(n), x(n), r(n), b(m);
        for (double& v : q) v = uniform(g, 0.01, 3.0);
        for (double& v : x) v = uniform(g, 0.0, 1.0);
        for (double& v : r) v = uniform(g, -1.0, 1.0);
        for (double& v : b) v = uniform(g, -5.0, 5.0);
        // The exported road: A diag(q), its product with R, A x and A diag(q) r.
        Csr a = c.l;  // amudia_ takes its operand's values unqualified
        Csr scaled = c.l;
        i32 rows = m, job = 1;
        amudia_(&rows, &job, a.val.data(), a.col.data(), a.ptr.data(), q.data(),
                scaled.val.data(), scaled.col.data(), scaled.ptr.data());
        const Product reference = exported_product(scaled, c.r, m);
        RealVec t_reference(m), rhs_reference(m);
        amux_(&rows, x.data(), t_reference.data(), c.l.val.data(), c.l.col.data(), c.l.ptr.data());
        amux_(&rows, r.data(), rhs_reference.data(), scaled.val.data(), scaled.col.data(),
              scaled.ptr.data());
        for (i32 i = 0; i < m; ++i) rhs_reference[i] = (b[i] - t_reference[i]) + rhs_reference[i];

        const sv::OwnedPattern out = sv::product_pattern(m, m, c.l.col.data(), c.l.ptr.data(),
                                                         c.r.col.data(), c.r.ptr.data(), 1 << 30);
        for (const auto& [order, inv_perm] : orderings(m, 13)) {
            const sv::LowerPermuted wanted(inv_perm.data());
            for (const std::int64_t bytes : block_sizes(m)) {
                for (const auto& [kind, terms] : term_maps(c, out, wanted, bytes)) {
                    for (const sv::FillIsa isa : isas()) {
                        for (const int threads : {1, 3}) {
                            const std::string what =
                                variant_name(c.name, order, kind, bytes, isa, threads);
                            RealVec t(m, kPoison), rhs(m, kPoison);
                            const sv::ScaledRows scaling{q.data(), x.data(), r.data(),
                                                         b.data(), t.data(), rhs.data()};
                            const RealVec got =
                                filled(terms, c.l, c.r, out, wanted, isa, threads, &scaling);
                            EXPECT_EQ(wanted_mismatches(out, wanted, reference.val, got), 0) << what;
                            i32 vector_mismatches = 0;
                            for (i32 i = 0; i < m; ++i) {
                                vector_mismatches += !same_bits(t[i], t_reference[i]);
                                vector_mismatches += !same_bits(rhs[i], rhs_reference[i]);
                            }
                            EXPECT_EQ(vector_mismatches, 0) << what;
                        }
                    }
                }
            }
        }
    }
}

// The pattern of the product, built chunk by chunk, has amub_'s columns in
// amub_'s order (checked above for every case) and is refused exactly when
// it has more entries than the limit.
TEST(NormalMatrixFill, ProductPatternStopsAtTheLimit) {
    for (const Case& c : cases()) {
        const i32 m = c.l.rows;
        const i32 nnz = exported_product(c.l, c.r, m).ptr[m] - 1;
        for (const auto& [limit, fits] : {std::pair<i32, bool>{nnz, true}, {nnz - 1, false}}) {
            for (const int threads : {1, 3, 8}) {
                const sv::OwnedPattern got =
                    sv::product_pattern(m, m, c.l.col.data(), c.l.ptr.data(), c.r.col.data(),
                                        c.r.ptr.data(), limit, threads);
                EXPECT_EQ(!got.ptr.empty(), fits)
                    << c.name << " limit " << limit << " threads " << threads;
                if (fits) {
                    EXPECT_EQ(got.nnz(), nnz) << c.name << " threads " << threads;
                }
            }
        }
    }
}

// Built on threads, the pattern and the term maps (for every chunk size)
// are those of one thread, array for array.  The irregular cases, whose
// unsorted rows stand alone, and the smallest blocks give many chunks to
// share out.
TEST(NormalMatrixFill, PatternAndTermMapsAreTheSameOnEveryThreadCount) {
    for (const Case& c : cases()) {
        const i32 m = c.l.rows;
        const sv::OwnedPattern one = sv::product_pattern(
            m, m, c.l.col.data(), c.l.ptr.data(), c.r.col.data(), c.r.ptr.data(), 1 << 30, 1);
        for (const int threads : {2, 3, 8}) {
            EXPECT_TRUE(sv::product_pattern(m, m, c.l.col.data(), c.l.ptr.data(), c.r.col.data(),
                                            c.r.ptr.data(), 1 << 30, threads) == one)
                << c.name << " threads " << threads;
        }
        const IntVec inv_perm = orderings(m, 5)[2].second;
        const sv::LowerPermuted wanted(inv_perm.data());
        for (const std::int64_t bytes : block_sizes(m)) {
            const auto maps = term_maps(c, one, wanted, bytes, 1);
            for (const int threads : {2, 3, 8}) {
                const auto threaded = term_maps(c, one, wanted, bytes, threads);
                for (std::size_t k = 0; k < maps.size(); ++k) {
                    EXPECT_TRUE(threaded[k].second == maps[k].second)
                        << c.name << " " << maps[k].first << " block " << bytes << " threads "
                        << threads;
                }
            }
        }
    }
    // The comparison of maps tells chunk sizes apart.
    const Case c = cases().front();
    const i32 m = c.l.rows;
    const std::vector<std::int64_t> sizes = block_sizes(m);
    EXPECT_FALSE(sv::TermMap(m, m, c.l.col.data(), c.l.ptr.data(), c.r.ptr.data(), sizes[0]) ==
                 sv::TermMap(m, m, c.l.col.data(), c.l.ptr.data(), c.r.ptr.data(), sizes[1]));
}

// Chunks hold consecutive rows, at most what the block allows; a row of L
// out of column order stands alone; the terms count every product term.
TEST(NormalMatrixFill, ChunksFollowTheBlockSizeAndTheRowOrder) {
    // Rows 1-2 sorted, row 3 unsorted, rows 4-6 sorted, row 7 empty.
    const Csr l = from_rows(6, {{{1, 1.0}, {4, 1.0}},
                                {{2, 1.0}},
                                {{5, 1.0}, {3, 1.0}},
                                {{1, 1.0}},
                                {{6, 1.0}, {6, 1.0}},
                                {{2, 1.0}, {3, 1.0}},
                                {}});
    const Csr r = from_rows(7, {{{1, 1.0}}, {{2, 1.0}, {3, 1.0}}, {}, {{4, 1.0}}, {{5, 1.0}},
                                {{6, 1.0}, {7, 1.0}, {1, 1.0}}});
    const std::int64_t row = 8 * 8;
    const sv::TermMap large(7, 7, l.col.data(), l.ptr.data(), r.ptr.data(), 100 * row);
    EXPECT_EQ(large.chunk_count(), 3);  // 1-2, 3, 4-7
    EXPECT_EQ(large.block_doubles(), 4 * 8);
    const sv::TermMap pairs(7, 7, l.col.data(), l.ptr.data(), r.ptr.data(), 2 * row + 7);
    EXPECT_EQ(pairs.chunk_count(), 4);  // 1-2, 3, 4-5, 6-7
    EXPECT_EQ(pairs.block_doubles(), 2 * 8);
    const sv::TermMap tiny(7, 7, l.col.data(), l.ptr.data(), r.ptr.data(), 1);
    EXPECT_EQ(tiny.chunk_count(), 7);
    // Terms: rows of R reached, 1+1 + 2 + 1+0 + 1 + 3+3 + 2+0.
    EXPECT_EQ(large.term_count(), 14);
}

// Column windows: every wanted entry of a chunk's rows lies in its chunk's
// window, the terms counted are those inside the windows, a row whose
// window is far wider than its neighbours' (a column placed first by the
// ordering) forms a chunk of its own, and the chunks are walked by their
// visits exactly when the rows of R can stand for their events.
TEST(NormalMatrixFill, ColumnWindowsHoldTheWantedEntriesAndAWideRowStandsAlone) {
    // A band (observations on columns c, c+1) and an arrow column 150 met by
    // every other column; the ordering puts column 150 first.
    const i32 m = 300, arrow = 150;
    std::vector<Row> x_rows;
    for (i32 c = 1; c < m; ++c) x_rows.push_back({{c, 1.0 + c * 0.01}, {c + 1, 0.5}});
    for (i32 k = 1; k <= m; ++k) {
        if (k == arrow) continue;
        x_rows.push_back(k < arrow ? Row{{k, 0.25}, {arrow, 2.0}} : Row{{arrow, 2.0}, {k, 0.25}});
    }
    std::vector<std::pair<Case, bool>> fixtures{
        {normal_case("arrow", m, x_rows, 21), true}, {unrelated_sorted_case(30, 70, 10), false}};
    for (const auto& [c, transposed] : fixtures) {
        const i32 rows = c.l.rows;
        const sv::OwnedPattern out = sv::product_pattern(rows, rows, c.l.col.data(), c.l.ptr.data(),
                                                         c.r.col.data(), c.r.ptr.data(), 1 << 30);
        IntVec inv_perm(rows);
        for (i32 i = 0; i < rows; ++i) inv_perm[i] = i + 2;
        if (c.name == "arrow") {
            for (i32 i = arrow; i < rows; ++i) inv_perm[i] = i + 1;
            inv_perm[arrow - 1] = 1;
        } else {
            inv_perm[rows - 1] = 1;
        }
        const sv::LowerPermuted wanted(inv_perm.data());
        const sv::TermMap whole(rows, rows, c.l.col.data(), c.l.ptr.data(), c.r.ptr.data(), 1 << 20);
        const sv::TermMap windows(rows, rows, c.l.col.data(), c.l.ptr.data(), c.r.col.data(),
                                  c.r.ptr.data(), out, wanted, 1 << 20);
        std::int64_t terms = 0;
        i32 outside = 0;
        for (i32 ch = 0; ch < windows.chunk_count(); ++ch) {
            const i32 lo = windows.window_lo(ch), hi = lo + windows.window_stride(ch) - 1;
            for (i32 i = windows.chunk_first_row(ch); i < windows.chunk_first_row(ch + 1); ++i) {
                for (i32 e = out.ptr[i - 1]; e < out.ptr[i]; ++e) {
                    const i32 j = out.col[e - 1];
                    outside += wanted(i, j) && (j < lo || j > hi);
                }
                for (i32 ka = c.l.ptr[i - 1]; ka < c.l.ptr[i]; ++ka) {
                    const i32 obs = c.l.col[ka - 1];
                    for (i32 kb = c.r.ptr[obs - 1]; kb < c.r.ptr[obs]; ++kb)
                        terms += c.r.col[kb - 1] >= lo && c.r.col[kb - 1] <= hi;
                }
            }
            if (c.name == "arrow" && windows.chunk_first_row(ch) <= arrow &&
                arrow < windows.chunk_first_row(ch + 1)) {
                EXPECT_EQ(windows.chunk_first_row(ch), arrow);
                EXPECT_EQ(windows.chunk_first_row(ch + 1), arrow + 1);
                EXPECT_EQ(lo, 1);
                EXPECT_EQ(hi, m);
            }
        }
        EXPECT_EQ(outside, 0) << c.name;
        EXPECT_EQ(windows.term_count(), terms) << c.name;
        EXPECT_LT(windows.term_count(), whole.term_count()) << c.name;
        EXPECT_LT(windows.block_doubles(), whole.block_doubles()) << c.name;
        EXPECT_EQ(windows.visited_chunks(), transposed ? windows.chunk_count() : 0) << c.name;
        EXPECT_EQ(whole.visited_chunks(), 0) << c.name;
    }
    // A row of R out of column order: whole rows, walked by events.
    const Case irregular = irregular_case(40, 90, 5);
    const sv::OwnedPattern out =
        sv::product_pattern(40, 40, irregular.l.col.data(), irregular.l.ptr.data(),
                            irregular.r.col.data(), irregular.r.ptr.data(), 1 << 30);
    const IntVec inv_perm = shuffled_positions(40, 3);
    const sv::TermMap windows(40, 40, irregular.l.col.data(), irregular.l.ptr.data(),
                              irregular.r.col.data(), irregular.r.ptr.data(), out,
                              sv::LowerPermuted(inv_perm.data()), 1 << 20);
    EXPECT_TRUE(windows == sv::TermMap(40, 40, irregular.l.col.data(), irregular.l.ptr.data(),
                                       irregular.r.ptr.data(), 1 << 20));
}

// The block of a chunk: half the L2, unless rows are long (fewer than
// kWideRows in half the L2) and R is larger than the L3; then an eighth of
// the L3, never less than half the L2, and never for an unknown L3.
TEST(NormalMatrixFill, BlockSizeFollowsTheCachesAndTheOperands) {
    constexpr std::int64_t kib = 1024, mib = 1024 * kib;
    constexpr std::int64_t entry = 12;  // a value and a column index
    struct BlockCase {
        const char* what;
        i32 cols;
        std::int64_t r_entries, l2, l3, expected;
        int threads;
    };
    const std::int64_t wide = 512 * kib / 8 / sv::kWideRows;  // columns at the threshold
    const BlockCase table[] = {
        {"long rows, R beyond the L3", 2001, 17'000'000, 1 * mib, 32 * mib, 4 * mib, 1},
        {"long rows, R within the L3", 2001, 1'700'000, 1 * mib, 32 * mib, 512 * kib, 1},
        {"R exactly the L3", 2001, 32 * mib / entry, 1 * mib, 32 * mib, 512 * kib, 1},
        {"R one entry beyond the L3", 2001, 32 * mib / entry + 1, 1 * mib, 32 * mib, 4 * mib, 1},
        {"short rows, R beyond the L3", 501, 17'000'000, 1 * mib, 32 * mib, 512 * kib, 1},
        {"kWideRows rows fit", static_cast<i32>(wide - 1), 17'000'000, 1 * mib, 32 * mib, 512 * kib, 1},
        {"one row fewer fits", static_cast<i32>(wide), 17'000'000, 1 * mib, 32 * mib, 4 * mib, 1},
        {"unknown L3", 2001, 17'000'000, 1 * mib, 0, 512 * kib, 1},
        {"small L3", 2001, 17'000'000, 1 * mib, 2 * mib, 512 * kib, 1},
        // On threads the L3 share stays while it gives each thread 4 chunks
        // (2001 rows in chunks of 256: 8), else each block takes its own
        // core's L2; short rows keep half the L2 as before.
        {"long rows, R beyond the L3, 2 threads", 2001, 17'000'000, 1 * mib, 32 * mib, 4 * mib, 2},
        {"long rows, R beyond the L3, 3 threads", 2001, 17'000'000, 1 * mib, 32 * mib, 1 * mib, 3},
        {"long rows, R beyond the L3, 8 threads", 2001, 17'000'000, 1 * mib, 32 * mib, 1 * mib, 8},
        {"more rows, R beyond the L3, 4 threads", 4001, 17'000'000, 1 * mib, 32 * mib, 4 * mib, 4},
        // ... but no block holds more than the rows of half a thread's share
        // (501 rows on 8 threads: 31 rows of 502 doubles; 49 rows: 3).
        {"short rows, R beyond the L3, threads", 501, 17'000'000, 1 * mib, 32 * mib, 31 * 8 * 502, 8},
        {"a small matrix on threads", 49, 9'000'000, 1 * mib, 32 * mib, 3 * 8 * 50, 8},
        {"a small matrix on one thread", 49, 9'000'000, 1 * mib, 32 * mib, 512 * kib, 1},
        {"long rows, R within the L3, threads", 2001, 1'700'000, 1 * mib, 32 * mib, 512 * kib, 2},
    };
    for (const BlockCase& c : table) {
        EXPECT_EQ(sv::chunk_block_bytes(c.cols, c.r_entries, c.l2, c.l3, c.threads), c.expected)
            << c.what;
    }
}

// Cache sizes as sysfs writes them.
TEST(NormalMatrixFill, CacheSizesParseAsSysfsWritesThem) {
    const std::pair<const char*, std::int64_t> table[] = {
        {"32768K", 32LL << 20}, {"1024K", 1LL << 20}, {"48k", 48LL << 10}, {"32M", 32LL << 20},
        {"1G", 1LL << 30},      {"512", 512},         {"", 0},             {"K", 0},
        {"12KB", 0},            {"-4K", 0},           {"99999999999999999999K", 0}};
    for (const auto& [text, bytes] : table) {
        EXPECT_EQ(vatel::platform::parse_cache_size(text), bytes) << '"' << text << '"';
    }
    EXPECT_EQ(vatel::platform::parse_cache_size(nullptr), 0);
    EXPECT_GE(vatel::platform::l3_cache_bytes(), 0);
}

// The constrained problem's sum P1 + P2 formed in place (P1's terms into
// the sum's positions, P2's into its own, then the merge) equals aplb_ of
// the two exported products on the wanted entries.
TEST(NormalMatrixFill, SumFormedInPlaceEqualsTheExportedSum) {
    const Case first = spline_case(200, 2, 10, 7);
    const Case second = irregular_case(20, 25, 8);
    const i32 m = 20;
    const Product p1 = exported_product(first.l, first.r, m);
    const Product p2 = exported_product(second.l, second.r, m);
    i32 capacity = m * m + 1, rows = m, cols = m, job = 1, info = -1;
    RealVec s_val(capacity);
    IntVec s_col(capacity), s_ptr(m + 1), marker(m);
    aplb_(&rows, &cols, &job, p1.val.data(), p1.col.data(), p1.ptr.data(), p2.val.data(),
          p2.col.data(), p2.ptr.data(), s_val.data(), s_col.data(), s_ptr.data(), &capacity,
          marker.data(), &info);
    ASSERT_EQ(info, 0);
    const sv::OwnedPattern f = sv::product_pattern(m, m, first.l.col.data(), first.l.ptr.data(),
                                                   first.r.col.data(), first.r.ptr.data(), 1 << 30);
    const sv::OwnedPattern g = sv::product_pattern(m, m, second.l.col.data(), second.l.ptr.data(),
                                                   second.r.col.data(), second.r.ptr.data(), 1 << 30);
    const sv::OwnedPattern sum = sv::sum_pattern(m, m, f, g, 1 << 30);
    ASSERT_EQ(sum.ptr, s_ptr);
    ASSERT_EQ(sum.col, IntVec(s_col.begin(), s_col.begin() + (s_ptr[m] - 1)));
    const IntVec inv_perm = shuffled_positions(m, 13);
    const sv::LowerPermuted wanted(inv_perm.data());
    for (const sv::FillIsa isa : isas()) {
        const sv::TermMap t1(m, m, first.l.col.data(), first.l.ptr.data(), first.r.ptr.data(), 3 * 8 * 21);
        const sv::TermMap t2(m, m, second.l.col.data(), second.l.ptr.data(), second.r.ptr.data(),
                             1 << 20);
        RealVec sum_val = filled(t1, first.l, first.r, sum, wanted, isa, 2);
        const RealVec second_val = filled(t2, second.l, second.r, g, wanted, isa, 2);
        const sv::MergeList merge(m, g, sum, wanted);
        merge.merge(second_val.data(), sum_val.data(), 2);
        i32 mismatches = 0;
        for (i32 i = 1; i <= m; ++i) {
            for (i32 e = s_ptr[i - 1]; e < s_ptr[i]; ++e) {
                const double expected = wanted(i, s_col[e - 1]) ? s_val[e - 1] : kPoison;
                mismatches += !same_bits(sum_val[e - 1], expected);
            }
        }
        EXPECT_EQ(mismatches, 0) << "isa " << static_cast<int>(isa);
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Chunks walked by their observations

namespace {

// A spline design large enough for R to be read in several blocks on
// threads (blocks hold at least platform::kMinimumBlock entries).
Case large_spline_case() { return spline_case(40000, 2, 30, 21); }

// One change to L or R and whether R is still the sorted transpose of L.
struct TransposeChange {
    std::string name;
    void (*apply)(Csr& l, Csr& r, i32& observations);
    bool sorted_transpose;
};

// Entry k (1-based position) of row i of a CSR matrix.
i32& entry_col(Csr& a, i32 i, i32 k) { return a.col[a.ptr[i - 1] + k - 2]; }

std::vector<TransposeChange> transpose_changes() {
    return {
        {"unchanged", [](Csr&, Csr&, i32&) {}, true},
        {"a row of R out of order (first observation)",
         [](Csr&, Csr& r, i32&) { std::swap(entry_col(r, 1, 1), entry_col(r, 1, 2)); }, false},
        {"a row of R out of order (middle)",
         [](Csr&, Csr& r, i32&) { std::swap(entry_col(r, 20000, 3), entry_col(r, 20000, 4)); },
         false},
        {"a row of L out of order",
         [](Csr& l, Csr&, i32&) { std::swap(entry_col(l, 7, 10), entry_col(l, 7, 11)); }, false},
        {"an entry of R moved to another row of L (last observation)",
         [](Csr&, Csr& r, i32&) {
             i32& c = entry_col(r, r.rows, 4);
             c = c == r.cols ? c - 5 : r.cols;
             std::sort(r.col.begin() + r.ptr[r.rows - 1] - 1, r.col.end());
         },
         false},
        {"an entry of L moved to another observation",
         [](Csr& l, Csr&, i32&) {
             i32& c = entry_col(l, 3, 5);
             c = c + 1;
         },
         false},
        {"an entry of R repeated in its row",
         [](Csr&, Csr& r, i32&) { entry_col(r, 777, 2) = entry_col(r, 777, 1); }, false},
        {"L holds observations past R's rows",
         [](Csr&, Csr&, i32& observations) { observations -= 1; }, false},
        {"an entry of R dropped",
         [](Csr&, Csr& r, i32&) {
             r.col.erase(r.col.begin() + 100);
             r.val.erase(r.val.begin() + 100);
             for (std::size_t i = 0; i < r.ptr.size(); ++i)
                 if (r.ptr[i] > 101) --r.ptr[i];
         },
         false},
    };
}

}  // namespace

// The check finds the sorted transpose and nothing else, whichever block
// the change falls in and however many blocks R is read in.
TEST(NormalMatrixFill, SortedTransposeIsFoundExactlyOnEveryThreadCount) {
    for (const TransposeChange& change : transpose_changes()) {
        Case c = large_spline_case();
        i32 observations = c.r.rows;
        change.apply(c.l, c.r, observations);
        for (const int threads : {1, 2, 3, 8}) {
            EXPECT_EQ(sv::sorted_transpose(c.l.rows, c.l.col.data(), c.l.ptr.data(), observations,
                                           c.r.col.data(), c.r.ptr.data(), threads),
                      change.sorted_transpose)
                << change.name << " threads " << threads;
            const sv::KnownTranspose known =
                sv::check_transpose(c.l.rows, c.l.col.data(), c.l.ptr.data(), observations,
                                    c.r.col.data(), c.r.ptr.data(), threads);
            EXPECT_TRUE(known.checked);
            EXPECT_EQ(known.sorted(), change.sorted_transpose) << change.name;
        }
    }
    // The fixtures of the fills: the design classes qualify, the irregular
    // and unrelated operands do not.
    for (const Case& c : cases()) {
        const bool expected = c.name == "spline" || c.name == "fixed_effects" || c.name == "grid";
        EXPECT_EQ(sv::sorted_transpose(c.l.rows, c.l.col.data(), c.l.ptr.data(), c.r.rows,
                                       c.r.col.data(), c.r.ptr.data()),
                  expected)
            << c.name;
    }
}

// Walked by their observations, the chunks give the pattern and the term
// maps that the dealt events give (the walk by events forced by telling
// the callee that R is no sorted transpose), on one thread and several,
// for every block size and ordering.
TEST(NormalMatrixFill, ObservationWalkGivesThePatternAndMapsOfTheEventWalk) {
    std::vector<Case> all = cases();
    all.push_back(large_spline_case());
    const sv::KnownTranspose by_events{true, 0};
    for (const Case& c : all) {
        const i32 m = c.l.rows;
        const sv::KnownTranspose known = sv::check_transpose(
            m, c.l.col.data(), c.l.ptr.data(), c.r.rows, c.r.col.data(), c.r.ptr.data());
        for (const int threads : {1, 3}) {
            const sv::OwnedPattern events = sv::product_pattern(
                m, m, c.l.col.data(), c.l.ptr.data(), c.r.col.data(), c.r.ptr.data(), 1 << 30,
                threads, by_events);
            const sv::OwnedPattern walked = sv::product_pattern(
                m, m, c.l.col.data(), c.l.ptr.data(), c.r.col.data(), c.r.ptr.data(), 1 << 30,
                threads, known);
            ASSERT_TRUE(walked == events) << c.name << " threads " << threads;
            for (const auto& [order, inv_perm] : orderings(m, 13)) {
                const sv::LowerPermuted wanted(inv_perm.data());
                for (const std::int64_t bytes : block_sizes(m)) {
                    const sv::TermMap dealt(m, m, c.l.col.data(), c.l.ptr.data(), c.r.col.data(),
                                            c.r.ptr.data(), events, wanted, bytes, threads,
                                            by_events);
                    const sv::TermMap visited(m, m, c.l.col.data(), c.l.ptr.data(),
                                              c.r.col.data(), c.r.ptr.data(), events, wanted,
                                              bytes, threads, known);
                    EXPECT_TRUE(visited == dealt) << c.name << " " << order << " block " << bytes
                                                  << " threads " << threads;
                    if (known.sorted()) {
                        EXPECT_EQ(visited.visited_chunks(), visited.chunk_count()) << c.name;
                    }
                }
            }
        }
    }
}
