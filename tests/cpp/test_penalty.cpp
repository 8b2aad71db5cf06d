// Total-variation penalty of a triangulation: the edge walk, the row
// coefficients, the sort, and the capacity and degeneracy stops.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "boundary/vatel.h"
#include "guard.h"

using vatel_test::Guarded;

namespace {

// A triangulation with its circular neighbour lists, built from a triangle
// list: each vertex's neighbours run counterclockwise (or clockwise when
// `reverse` is set); a boundary vertex's list starts and ends at its two
// boundary neighbours.
struct Mesh {
    // Vertices are numbered from 1 everywhere in the lists, so vertex v sits at x[v - 1], y[v -
    // 1].
    std::vector<double> x, y;
    std::vector<std::array<int, 3>> triangles;
    // flag and nbr_last have one entry per vertex. nbr_list and nbr_next run in parallel over all
    // list nodes, and the links in nbr_next and nbr_last are positions counted from 1.
    std::vector<int32_t> flag, nbr_list, nbr_next, nbr_last;
    int32_t n() const { return static_cast<int32_t>(x.size()); }
};

// Each triangle tells each of its corners which neighbour follows which, and chaining these pairs
// gives the ordered list. Every vertex must belong to at least one triangle. Flags and lists are
// rebuilt from scratch, so a second call on the same mesh is fine.
void build_lists(Mesh& mesh, bool reverse = false) {
    const int n = mesh.n();
    std::vector<std::map<int, int>> wedge(n + 1);  // around v: a -> b counterclockwise
    for (auto t : mesh.triangles) {
        // Twice the signed area: positive when the corners run counterclockwise.
        const double area = (mesh.x[t[1] - 1] - mesh.x[t[0] - 1]) * (mesh.y[t[2] - 1] - mesh.y[t[0] - 1]) -
                            (mesh.x[t[2] - 1] - mesh.x[t[0] - 1]) * (mesh.y[t[1] - 1] - mesh.y[t[0] - 1]);
        // The loop variable is a copy, so the reordering does not reach mesh.triangles.
        if (area < 0) std::swap(t[1], t[2]);
        // Triangle (1, 2, 3) gives wedge[1][2] = 3, wedge[2][3] = 1 and wedge[3][1] = 2.
        for (int c = 0; c < 3; ++c) wedge[t[c]][t[(c + 1) % 3]] = t[(c + 2) % 3];
    }
    mesh.flag.assign(n, 0);
    mesh.nbr_list.clear();
    mesh.nbr_next.clear();
    mesh.nbr_last.assign(n, 0);
    for (int v = 1; v <= n; ++v) {
        // A neighbour that no triangle leads to has no predecessor, so the fan around v is open
        // there: v is on the boundary and its list must start at that neighbour.
        std::set<int> targets;
        for (auto& [a, b] : wedge[v]) targets.insert(b);
        // An interior vertex has a closed ring and can start anywhere; the lowest-numbered
        // neighbour is taken. With no triangle at v the map would be empty and this dereference
        // invalid.
        int start = wedge[v].begin()->first;
        for (auto& [a, b] : wedge[v])
            if (!targets.count(a)) {
                start = a;
                mesh.flag[v - 1] = 1;
            }
        std::vector<int> order{start};
        // An open fan ends at the neighbour without a successor, a closed ring on coming back to
        // start. Without the second test the walk around an interior vertex would not end.
        for (int a = start; wedge[v].count(a);) {
            a = wedge[v][a];
            if (a == start) break;
            order.push_back(a);
        }
        if (reverse) std::reverse(order.begin(), order.end());
        const int first = static_cast<int>(mesh.nbr_list.size()) + 1;
        for (size_t k = 0; k < order.size(); ++k) {
            mesh.nbr_list.push_back(order[k]);
            // The last node links back to the first, closing the circle. Three neighbours with
            // first = 5 get the links 6, 7, 5, and nbr_last becomes 7.
            mesh.nbr_next.push_back(k + 1 < order.size() ? first + static_cast<int>(k) + 1 : first);
        }
        mesh.nbr_last[v - 1] = first + static_cast<int>(order.size()) - 1;
    }
}

// (k+1) x (k+1) grid of unit-spaced points, each square cut along a
// diagonal; `jitter` moves interior points by up to that amount.
Mesh grid_mesh(int k, double jitter = 0.0, unsigned seed = 1) {
    Mesh mesh;
    std::mt19937 rng(seed);
    // With jitter 0 the range collapses to a single point, so interior vertices stay on the
    // integer grid.
    std::uniform_real_distribution<double> u(-jitter, jitter);
    std::bernoulli_distribution flip(0.5);
    for (int r = 0; r <= k; ++r)
        for (int c = 0; c <= k; ++c) {
            // Only interior points move, so the outline stays an exact square and the boundary
            // edges stay straight.
            const bool interior = r > 0 && r < k && c > 0 && c < k;
            mesh.x.push_back(c + (interior ? u(rng) : 0.0));
            mesh.y.push_back(r + (interior ? u(rng) : 0.0));
        }
    // Row by row from 1: for k = 3, row 2 and column 2 give 2 * 4 + 2 + 1 = 11.
    auto id = [k](int r, int c) { return r * (k + 1) + c + 1; };
    for (int r = 0; r < k; ++r)
        for (int c = 0; c < k; ++c) {
            const int a = id(r, c), b = id(r, c + 1), d = id(r + 1, c), e = id(r + 1, c + 1);
            // The diagonal is drawn at random only on jittered meshes. Without jitter each square
            // is cut from a to e, which the tests with fixed counts or vertex numbers depend on.
            if (jitter > 0 && flip(rng)) {
                mesh.triangles.push_back({a, b, d});
                mesh.triangles.push_back({b, e, d});
            } else {
                mesh.triangles.push_back({a, b, e});
                mesh.triangles.push_back({a, e, d});
            }
        }
    build_lists(mesh);
    return mesh;
}

// info starts at a value that is neither of the statuses 0 and 1 expected below, so a test can
// tell whether the routine wrote it.
struct PenaltyResult {
    int32_t rows = 0, info = -5;
    std::vector<double> values;
    std::vector<int32_t> cols;
};

// capacity counts positions in values and cols, four to a row, not rows. The returned arrays have
// the full capacity, so positions past the last written row can be inspected too.
PenaltyResult run_penalty(const Mesh& mesh, int32_t capacity, double tol = 0.0) {
    Guarded<double> values(std::max(capacity, 0));
    Guarded<int32_t> cols(std::max(capacity, 0));
    PenaltyResult out;
    const int32_t n = mesh.n();
    // The third argument is passed as null, so the routine has to work without it.
    penalty_(&n, &capacity, nullptr, mesh.x.data(), mesh.y.data(), mesh.flag.data(),
             mesh.nbr_list.data(), mesh.nbr_next.data(), mesh.nbr_last.data(), values.data(),
             cols.data(), &out.rows, &tol, &out.info);
    // Checked here so that each test using this helper also covers writes outside the two arrays.
    EXPECT_TRUE(values.intact());
    EXPECT_TRUE(cols.intact());
    out.values = values.values();
    out.cols = cols.values();
    return out;
}

// Storing the smaller number first makes the two triangles on an interior edge yield the same
// pair, which the set keeps once.
std::set<std::pair<int, int>> mesh_edges(const Mesh& mesh) {
    std::set<std::pair<int, int>> edges;
    for (auto t : mesh.triangles)
        for (int c = 0; c < 3; ++c)
            edges.insert({std::min(t[c], t[(c + 1) % 3]), std::max(t[c], t[(c + 1) % 3])});
    return edges;
}

// The admitted edges in the order the rows must come: from each vertex's
// lower-numbered end, around its list from the node after the last.
std::vector<std::pair<int, int>> admitted_edges_in_order(const Mesh& mesh) {
    std::vector<std::pair<int, int>> edges;
    for (int i = 1; i <= mesh.n(); ++i) {
        // The walk advances before it reads, so starting from the last node visits the first node
        // first and the last node last.
        int p = mesh.nbr_last[i - 1];
        const int p0 = p;
        do {
            p = mesh.nbr_next[p - 1];
            // A list entry may carry a minus sign, as in the Fadjs test, so only its magnitude
            // names the neighbour.
            const int j = std::abs(mesh.nbr_list[p - 1]);
            // Each edge appears in the lists of both ends; j > i keeps one of the two. An edge is
            // dropped only when both ends are flagged.
            if (j > i && !(mesh.flag[i - 1] && mesh.flag[j - 1])) edges.push_back({i, j});
        } while (p != p0);
    }
    return edges;
}

// row counts from 0, while v is a vertex number from 1.
bool row_holds(const PenaltyResult& r, int row, int v) {
    return std::count(r.cols.begin() + 4 * row, r.cols.begin() + 4 * row + 4, v) == 1;
}

// The product of one sparse row with the vertex values f; the stored columns count from 1, hence
// the - 1.
double row_apply(const PenaltyResult& r, int row, const std::vector<double>& f) {
    double s = 0;
    for (int t = 0; t < 4; ++t) s += r.values[4 * row + t] * f[r.cols[4 * row + t] - 1];
    return s;
}

}  // namespace

TEST(Penalty, FlaggedSingleTriangleGivesNoRowAndKeepsStatus) {
    Mesh mesh;
    mesh.x = {0, 1, 0};
    mesh.y = {0, 0, 1};
    mesh.triangles = {{1, 2, 3}};
    build_lists(mesh);
    ASSERT_EQ(mesh.flag, (std::vector<int32_t>{1, 1, 1}));
    // Room for three rows, one per edge, so a count of zero comes from the flags and not from the
    // capacity.
    const PenaltyResult r = run_penalty(mesh, 12);
    EXPECT_EQ(r.rows, 0);
    EXPECT_EQ(r.info, -5);  // never written without a row
}

TEST(Penalty, OneRowPerEdgeWithAnInteriorEndAscendingColumns) {
    const Mesh mesh = grid_mesh(4, 0.2, 7);
    const auto edges = mesh_edges(mesh);
    // Counting all edges, boundary ones included, gives an upper bound on the rows, so capacity
    // cannot stop this run.
    const PenaltyResult r = run_penalty(mesh, 4 * static_cast<int32_t>(edges.size()));
    EXPECT_EQ(r.info, 0);
    std::set<std::pair<int, int>> expected;
    for (auto e : edges)
        if (!(mesh.flag[e.first - 1] && mesh.flag[e.second - 1])) expected.insert(e);
    // The list walk and the triangle list give the admitted edges independently. They must agree
    // before the walk's order can serve as the reference for the row order.
    const auto order = admitted_edges_in_order(mesh);
    const std::set<std::pair<int, int>> met(order.begin(), order.end());
    ASSERT_EQ(met, expected);
    ASSERT_EQ(order.size(), expected.size());  // each edge met once
    ASSERT_EQ(r.rows, static_cast<int32_t>(expected.size()));
    for (int row = 0; row < r.rows; ++row) {
        const int32_t* c = &r.cols[4 * row];
        EXPECT_TRUE(c[0] < c[1] && c[1] < c[2] && c[2] < c[3]) << "row " << row;
        EXPECT_TRUE(row_holds(r, row, order[row].first) && row_holds(r, row, order[row].second))
            << "row " << row;
    }
}

TEST(Penalty, LinearFunctionsGiveZeroRowsAndKinkGivesEdgeLength) {
    for (double jitter : {0.0, 0.3}) {
        // Column 2 of vertices keeps x = 2 exactly so that the kink follows edges.
        Mesh mesh = grid_mesh(5, jitter, 3);
        for (int v = 0; v < mesh.n(); ++v)
            if (std::fabs(mesh.x[v] - 2.0) < 0.5) mesh.x[v] = 2.0;
        // The lists depend on orientation, which is read from the coordinates, so they are rebuilt
        // after the points move.
        build_lists(mesh);
        // The 5 x 5 grid has 30 + 30 + 25 = 85 edges, well under the 200 rows allowed.
        const PenaltyResult r = run_penalty(mesh, 4 * 200);
        ASSERT_EQ(r.info, 0);
        std::vector<double> linear(mesh.n()), kink(mesh.n());
        for (int v = 0; v < mesh.n(); ++v) {
            // A linear function has the same gradient on both sides of each edge, so a row
            // measuring the jump must vanish on it.
            linear[v] = 1.5 - 2.0 * mesh.x[v] + 0.75 * mesh.y[v];
            kink[v] = std::max(0.0, mesh.x[v] - 2.0) * 3.0;
        }
        const auto order = admitted_edges_in_order(mesh);
        ASSERT_EQ(r.rows, static_cast<int32_t>(order.size()));
        int kinked = 0;
        for (int row = 0; row < r.rows; ++row) {
            EXPECT_NEAR(row_apply(r, row, linear), 0.0, 1e-12);
            // The kink is nonzero exactly on rows whose edge lies on x = 2, where it
            // is the slope jump 3 times the edge length.
            const int i = order[row].first - 1, j = order[row].second - 1;
            const double jump = row_apply(r, row, kink);
            // Exact comparison works because the column was set to 2.0 above, not computed.
            if (mesh.x[i] == 2.0 && mesh.x[j] == 2.0) {
                ++kinked;
                // The sign depends on which side of the edge comes first, so only the size is
                // compared.
                EXPECT_NEAR(std::fabs(jump), 3.0 * std::fabs(mesh.y[j] - mesh.y[i]), 1e-12) << "row " << row;
            } else {
                EXPECT_NEAR(jump, 0.0, 1e-12) << "row " << row;
            }
        }
        EXPECT_EQ(kinked, 5);  // the interior edges along x = 2
    }
}

// Reversing a list swaps a neighbour's predecessor and successor, so the two triangles at an edge
// change roles and the jump changes sign.
TEST(Penalty, ReversedListsNegateEveryRow) {
    Mesh forward = grid_mesh(3, 0.25, 11);
    Mesh backward = forward;
    build_lists(backward, true);
    const PenaltyResult a = run_penalty(forward, 400);
    const PenaltyResult b = run_penalty(backward, 400);
    ASSERT_GT(a.rows, 0);
    ASSERT_EQ(a.rows, b.rows);
    // The rows come in another edge order; match them by their columns.
    std::map<std::vector<int32_t>, std::vector<double>> by_cols;
    for (int row = 0; row < a.rows; ++row)
        by_cols[{a.cols.begin() + 4 * row, a.cols.begin() + 4 * row + 4}] = {a.values.begin() + 4 * row,
                                                                            a.values.begin() + 4 * row + 4};
    for (int row = 0; row < b.rows; ++row) {
        const std::vector<int32_t> cols(b.cols.begin() + 4 * row, b.cols.begin() + 4 * row + 4);
        // This must stop the test before the lookup below, since operator[] would insert an empty
        // vector and indexing it would read out of bounds.
        ASSERT_TRUE(by_cols.count(cols));
        for (int t = 0; t < 4; ++t) EXPECT_DOUBLE_EQ(b.values[4 * row + t], -by_cols[cols][t]);
    }
}

TEST(Penalty, AnyPairOfNonzeroFlagsSkipsTheEdge) {
    // Only zero versus nonzero counts: flags whose product does not fit in
    // 32 bits (65536 * 65536) or is negative give the same rows as flags 1.
    const Mesh mesh = grid_mesh(3);
    const PenaltyResult reference = run_penalty(mesh, 400);
    // 33 edges less the 12 on the boundary and the 2 corner diagonals that
    // join boundary vertices.
    ASSERT_EQ(reference.rows, 19);
    for (int32_t mark : {-1, 65536, 1 << 30}) {
        Mesh marked = mesh;
        // Multiplying leaves interior flags at 0 and turns each 1 into the mark. For 65536 the
        // product of two flags is 2^32, whose low 32 bits are all zero.
        for (auto& f : marked.flag) f *= mark;
        const PenaltyResult r = run_penalty(marked, 400);
        EXPECT_EQ(r.rows, reference.rows) << mark;
        EXPECT_EQ(r.cols, reference.cols) << mark;
        EXPECT_EQ(r.values, reference.values) << mark;
    }
}

TEST(Penalty, CapacityOneRowShortStopsWithRowsCountingTheMissingRow) {
    const Mesh mesh = grid_mesh(3);
    const PenaltyResult full = run_penalty(mesh, 400);
    ASSERT_GT(full.rows, 1);
    const int32_t capacity = 4 * (full.rows - 1);
    // With 19 rows, capacity is 72 and the run gets 75 positions: the three left over cannot hold
    // a row, and a partial one must not be written.
    const PenaltyResult short_run = run_penalty(mesh, capacity + 3);
    EXPECT_EQ(short_run.rows, full.rows);
    // info stays 0 on this stop, so a caller detects the shortage by comparing 4 * rows with the
    // capacity: 76 against 75.
    EXPECT_GT(4 * short_run.rows, capacity + 3);
    EXPECT_EQ(short_run.info, 0);
    for (int32_t p = 0; p < capacity; ++p) {
        EXPECT_EQ(short_run.cols[p], full.cols[p]);
        EXPECT_EQ(short_run.values[p], full.values[p]);
    }
    for (int32_t p = capacity; p < capacity + 3; ++p) EXPECT_EQ(short_run.cols[p], 0);
}

TEST(Penalty, DegenerateTriangleStopsWithRowsCountingTheFailingEdge) {
    Mesh mesh = grid_mesh(3);
    // Move interior vertex 11 onto the line x = 3 through its neighbours 12
    // and 16, keeping the lists: triangle (11, 12, 16) becomes degenerate.
    mesh.x[10] = 3.0;
    mesh.y[10] = 1.5;
    const auto order = admitted_edges_in_order(mesh);
    // Twice the signed area again. The coordinates here are whole or half numbers, so the result
    // is exact and comparing it with 0.0 is reliable.
    auto area = [&](int a, int b, int c) {
        return (mesh.x[b - 1] - mesh.x[a - 1]) * (mesh.y[c - 1] - mesh.y[a - 1]) -
               (mesh.x[c - 1] - mesh.x[a - 1]) * (mesh.y[b - 1] - mesh.y[a - 1]);
    };
    int expected_rows = 0;
    // Counts edges up to and including the first one with a flat triangle on either side; fadjs_
    // fills the last two places of quad with the vertices opposite the edge.
    for (auto [i, j] : order) {
        ++expected_rows;
        int32_t quad[4] = {i, j, 0, 0};
        const int32_t n = mesh.n();
        fadjs_(quad, &n, nullptr, mesh.nbr_list.data(), mesh.nbr_next.data(), mesh.nbr_last.data());
        if (area(i, j, quad[2]) == 0.0 || area(i, j, quad[3]) == 0.0) break;
    }
    ASSERT_GT(expected_rows, 1);
    // Edges must remain after the failing one, or the test could not show that the routine stopped
    // early.
    ASSERT_LT(expected_rows, static_cast<int>(order.size()));
    // A determinant equal to the tolerance passes, as the Ggap test shows, so rejecting a zero
    // determinant takes a tolerance above zero.
    const PenaltyResult bad = run_penalty(mesh, 400, 1e-9);
    EXPECT_EQ(bad.info, 1);
    EXPECT_EQ(bad.rows, expected_rows);
    // The rows before are complete, the failing one is not written.
    for (int t = 0; t < 4 * (expected_rows - 1); ++t) EXPECT_GT(bad.cols[t], 0);
    for (int t = 0; t < 4; ++t) EXPECT_EQ(bad.cols[4 * (expected_rows - 1) + t], 0);
}

TEST(Ggap, CoefficientsOfTwoUnitTriangles) {
    // Edge (0,0)-(1,0); k above at (0,1), l below at (0,-1).
    const double x[4] = {0, 1, 0, 0}, y[4] = {0, 0, 1, -1};
    double coef[4];
    int32_t info = 7;
    const double tol = 0.0;
    ggap_(x, y, coef, &tol, &info);
    EXPECT_EQ(info, 0);
    // D1 = 1 (counterclockwise), D2 = -1; |P1-P0|^2 = 1.
    EXPECT_DOUBLE_EQ(coef[2], -1.0);
    EXPECT_DOUBLE_EQ(coef[3], -1.0);
    // A constant function has no jump, so the coefficients cancel: with the outer two at -1 each,
    // the edge's own two must add up to 2.
    EXPECT_DOUBLE_EQ(coef[0] + coef[1] + coef[2] + coef[3], 0.0);
    // Equality with the tolerance passes; below it fails without writing.
    const double exact = 1.0, above = 1.0000001;
    ggap_(x, y, coef, &exact, &info);
    EXPECT_EQ(info, 0);
    double untouched[4] = {9, 9, 9, 9};
    ggap_(x, y, untouched, &above, &info);
    EXPECT_EQ(info, 1);
    for (double v : untouched) EXPECT_EQ(v, 9);
}

TEST(Fadjs, PredecessorAndSuccessorAroundTheVertex) {
    // Vertex 1 with neighbours 2, 3, 4, 5 in a circular list; last node is 4.
    const int32_t list[] = {2, -3, 4, 5}, next[] = {2, 3, 4, 1}, last[] = {4, 0, 0, 0, 0};
    struct Case { int32_t j, k, l; };
    // The cases cover the wrap at both ends of the ring: 2 is preceded by 5, and 5 is followed by
    // 2. Neighbour 3 is stored as -3 and must still be found.
    for (Case c : {Case{2, 5, 3}, Case{3, 2, 4}, Case{5, 4, 2}}) {
        Guarded<int32_t> quad{1, c.j, 0, 0};
        fadjs_(quad.data(), nullptr, nullptr, list, next, last);
        EXPECT_EQ(quad(3), c.k) << "j=" << c.j;
        EXPECT_EQ(quad(4), c.l) << "j=" << c.j;
        EXPECT_TRUE(quad.intact());
    }
}

TEST(Srtpai, ShellSortOfStridedKeys) {
    // order lists key positions from 1, smallest key first: for 7, 3, 9, 1 the smallest is at
    // position 4, then 2, 1 and 3.
    struct Case { std::vector<int32_t> keys; int32_t stride; std::vector<int32_t> order; };
    const std::vector<Case> cases = {
        {{7, 3, 9, 1}, 1, {4, 2, 1, 3}},
        {{5, 5, 2, 5}, 1, {3, 1, 2, 4}},           // equal keys keep their order
        {{8, 0, 6, 0, 4, 0, 2, 0}, 2, {4, 3, 2, 1}},  // every second entry is a key
    };
    for (const Case& c : cases) {
        // The count is taken from order because with stride 2 the key array has eight entries but
        // only four keys.
        const int32_t count = static_cast<int32_t>(c.order.size()), one = 1;
        Guarded<int32_t> perm(c.order.size());
        srtpai_(c.keys.data(), &c.stride, perm.data(), &one, &count);
        EXPECT_EQ(perm.values(), c.order);
        EXPECT_TRUE(perm.intact());
    }
    // A long run against std::stable_sort (gaps 13, 4, 1 are all used).
    std::mt19937 rng(5);
    std::vector<int32_t> keys(200);
    // Only 50 distinct values for 200 keys, so ties are certain.
    for (auto& k : keys) k = static_cast<int32_t>(rng() % 50);
    std::vector<int32_t> perm(200), expected(200);
    const int32_t count = 200, one = 1;
    srtpai_(keys.data(), &one, perm.data(), &one, &count);
    for (int32_t k = 0; k < 200; ++k) expected[k] = k + 1;
    std::stable_sort(expected.begin(), expected.end(),
                     [&](int32_t a, int32_t b) { return keys[a - 1] < keys[b - 1]; });
    // Keys are compared rather than positions, so the order chosen among equal keys is left open.
    std::vector<int32_t> sorted_keys(200), expected_keys(200);
    for (int k = 0; k < 200; ++k) {
        sorted_keys[k] = keys[perm[k] - 1];
        expected_keys[k] = keys[expected[k] - 1];
    }
    EXPECT_EQ(sorted_keys, expected_keys);
    // Equal keys could hide a position used twice; 200 distinct entries rule that out.
    EXPECT_EQ(std::set<int32_t>(perm.begin(), perm.end()).size(), 200u);
}

TEST(Srtpai, CountOneGivesIdentityAndNonPositiveCountWritesNothing) {
    const int32_t keys[] = {4}, one = 1;
    for (int32_t count : {1, 0, -3}) {
        Guarded<int32_t> perm(1, 77);
        srtpai_(keys, &one, perm.data(), &one, &count);
        // 77 is the fill value, so finding it again shows that nothing was written.
        EXPECT_EQ(perm(1), count == 1 ? 1 : 77) << count;
        EXPECT_TRUE(perm.intact());
    }
}

TEST(I0srt, StartGapAndScaledCount) {
    struct Case { int32_t unit, count, gap, result; };
    // Result and gap are both scaled by unit: 14 items give gap 4 and result 14, and with unit 2
    // they give 8 and 28. The gap goes from 1 to 4 between counts 13 and 14.
    for (Case c : {Case{1, 1, 0, 1}, Case{1, 4, 1, 4}, Case{1, 13, 1, 13}, Case{1, 14, 4, 14},
                   Case{1, 41, 13, 41}, Case{2, 14, 8, 28}, Case{1, 0, 0, 0}}) {
        int32_t gap = -1;
        EXPECT_EQ(i0srt_(&c.unit, &c.count, &gap), c.result);
        EXPECT_EQ(gap, c.gap) << c.unit << " " << c.count;
    }
    // At the largest 32-bit count, growing the gap by a step such as 3 * gap + 1 could pass the
    // integer range, so the gap must still come out positive.
    int32_t big = 2147483647, one = 1, gap = -1;
    i0srt_(&one, &big, &gap);
    EXPECT_GT(gap, 0);  // computed without overflow
    const int32_t a = 1, b = 1, c = 1;
    i1srt_(&a, &b, &c);  // an entry with no effect
}
