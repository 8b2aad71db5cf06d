/*
 * Builds the four-entry penalty rows for the edges of a triangulation and exports the steps
 * through C entry points taking pointers. For an edge met from its lower-numbered end,
 * build_penalty() lets find_opposite_vertices() complete a quad of vertices, gradient_jump() turn
 * their coordinates into coefficients, and shell_sort_positions() find the ascending column order
 * before the row is stored. These steps share small local arrays in which slot t always means the
 * same vertex: the two edge ends, then the predecessor and the successor.
 */
#include "triangulation/penalty.h"

#include <cmath>
#include <cstdlib>
#include <utility>

#include "boundary/vatel.h"

namespace vatel::triangulation {

namespace {

// Callers compare the result with vertex numbers and index coordinates with it, so a stored minus
// sign has to be dropped here.
std::int32_t neighbour_at(const NeighbourLists& nbrs, std::int32_t node) {
    return std::abs(nbrs.list[node]);
}

// Twice the signed area of the triangle (P0, P1, Pt), in the fixed order of
// terms that the coefficients rely on.
double doubled_area(OneBased<const double> x, OneBased<const double> y, int t) {
    return x[t] * y[1] - x[2] * y[1] + x[1] * y[2] - x[t] * y[2] - x[1] * y[t] + x[2] * y[t];
}

}  // namespace

// Precondition: quad(2) occurs in the list of quad(1); the loop has no other exit.
void find_opposite_vertices(OneBased<std::int32_t> quad, const NeighbourLists& nbrs) {
    const std::int32_t i = quad[1];
    const std::int32_t j = quad[2];
    // Testing begins at the second neighbour, so `previous` is always known. If j is the first
    // neighbour, it is met after a full turn, when `previous` holds the last one, its cyclic
    // predecessor.
    std::int32_t node = nbrs.next[nbrs.last[i]];
    std::int32_t previous = neighbour_at(nbrs, node);
    for (;;) {
        node = nbrs.next[node];
        const std::int32_t current = neighbour_at(nbrs, node);
        if (current == j) {
            quad[3] = previous;
            quad[4] = neighbour_at(nbrs, nbrs.next[node]);
            return;
        }
        previous = current;
    }
}

// The normal (nx, ny) is multiplied by the gradient on the P2 side minus the gradient on the P3
// side. For P0=(0,0), P1=(1,0), P2=(0,1), P3=(0,-1), the areas are 1 and -1 and the coefficients
// 2, 0, -1, -1; they sum to zero, as a constant function has no jump.
bool gradient_jump(OneBased<const double> x, OneBased<const double> y,
                   OneBased<double> coef, double degen_tol) {
    // Points P0..P3 are entries 1..4.
    const double d1 = doubled_area(x, y, 3);
    const double d2 = doubled_area(x, y, 4);
    // The areas keep their signs for the divisions below, since numerators and area change sign
    // together with the orientation; magnitude matters only here. The test is strict, so only a
    // positive degen_tol keeps a zero area out of the divisions.
    if (std::fabs(d1) < degen_tol || std::fabs(d2) < degen_tol) return false;
    const double x0 = x[1], x1 = x[2], x2 = x[3], x3 = x[4];
    const double y0 = y[1], y1 = y[2], y2 = y[3], y3 = y[4];
    const double nx = y1 - y0;
    const double ny = x0 - x1;
    coef[1] = nx * ((y1 - y2) / d1 - (y1 - y3) / d2) + ny * ((x2 - x1) / d1 - (x3 - x1) / d2);
    coef[2] = nx * ((y2 - y0) / d1 - (y3 - y0) / d2) + ny * ((x0 - x2) / d1 - (x0 - x3) / d2);
    coef[3] = nx * (y0 - y1) / d1 + ny * (x1 - x0) / d1;
    coef[4] = nx * (y1 - y0) / d2 + ny * (x0 - x1) / d2;
    return true;
}

// Runs h through 13, 40, 121, ... (times unit) until it reaches count*unit, then goes two steps
// back: (h - 4*unit)/9. With unit 1, count 13 stops at 13 and gives gap 1, while count 14 stops at
// 40 and gives 4.
std::int32_t shell_start_gap(std::int32_t unit, std::int32_t count) {
    if (count < 2) return 0;
    const std::int64_t c = unit;
    // Formed in 64 bits because the product, and h growing past it, can exceed the 32-bit range.
    const std::int64_t reach = static_cast<std::int64_t>(count) * c;
    std::int64_t h = 4 * c;
    do {
        h = 3 * h + c;
    } while (h < reach);
    return static_cast<std::int32_t>((h - 4 * c) / 9);
}

void shell_sort_positions(const std::int32_t* keys, std::int32_t key_stride,
                          std::int32_t* perm, std::int32_t perm_stride,
                          std::int32_t count) {
    // Key k sits at keys(1 + (k-1)*key_stride), entry k at perm(1 + (k-1)*perm_stride).
    const OneBased<const std::int32_t> key_array(keys);
    const OneBased<std::int32_t> perm_array(perm);
    const auto key = [&](std::int32_t k) {
        return key_array[1 + static_cast<std::int64_t>(k - 1) * key_stride];
    };
    const auto entry = [&](std::int32_t k) -> std::int32_t& {
        return perm_array[1 + static_cast<std::int64_t>(k - 1) * perm_stride];
    };
    // Sorting starts from the identity, so whatever perm held before is irrelevant.
    for (std::int32_t k = 1; k <= count; ++k) entry(k) = k;
    for (std::int32_t gap = shell_start_gap(1, count); gap > 0; gap = (gap - 1) / 3) {
        for (std::int32_t t = 1; t <= count - gap; ++t) {
            // Entry t+gap sinks through its chain until a pair is in order; what lies below is
            // already sorted. Equal keys are not exchanged, but gaps above 1 can still reorder
            // them.
            for (std::int32_t u = t; u > 0 && key(entry(u)) > key(entry(u + gap)); u -= gap) {
                std::swap(entry(u), entry(u + gap));
            }
        }
    }
}

// Rows come out by ascending i and, within i, in list order. Every vertex from 1 to n_vert needs a
// non-empty circular list, since the walk reads a node before testing for its end.
PenaltyStatus build_penalty(std::int32_t n_vert, std::int32_t capacity,
                            OneBased<const double> vert_x, OneBased<const double> vert_y,
                            OneBased<const std::int32_t> vert_flag, const NeighbourLists& nbrs,
                            OneBased<double> values, OneBased<std::int32_t> cols,
                            double degen_tol) {
    PenaltyStatus status;
    std::int32_t quad_store[4];
    double x_store[4], y_store[4], coef_store[4];
    std::int32_t order_store[4];
    OneBased<std::int32_t> quad(quad_store), order(order_store);
    OneBased<double> qx(x_store), qy(y_store), coef(coef_store);

    for (std::int32_t i = 1; i <= n_vert; ++i) {
        const std::int32_t first_node = nbrs.last[i];
        std::int32_t node = first_node;
        do {
            node = nbrs.next[node];
            const std::int32_t j = neighbour_at(nbrs, node);
            // Each edge appears in the lists of both ends; this keeps the visit from the lower
            // one. In a do-while, `continue` still evaluates the closing condition, so the walk
            // ends properly even when the last neighbour is skipped.
            if (j <= i) continue;
            quad[1] = i;
            quad[2] = j;
            find_opposite_vertices(quad, nbrs);
            if (vert_flag[i] != 0 && vert_flag[j] != 0) continue;  // both ends marked
            // Counted before the checks that may stop the build, so a caller can recognise lack of
            // room by 4*rows exceeding the capacity.
            const std::int32_t row = ++status.rows;
            for (int t = 1; t <= 4; ++t) {
                qx[t] = vert_x[quad[t]];
                qy[t] = vert_y[quad[t]];
            }
            if (!gradient_jump(OneBased<const double>(x_store), OneBased<const double>(y_store),
                               coef, degen_tol)) {
                status.degenerate = true;
                return status;
            }
            // For quad 2, 7, 5, 4 the order is 1, 4, 3, 2, giving columns 2, 4, 5, 7 with
            // coefficients 1, 4, 3, 2 beside them.
            shell_sort_positions(quad_store, 1, order_store, 1, 4);
            const std::int64_t row_end = 4 * static_cast<std::int64_t>(row);
            // With capacity 10, rows 1 and 2 fill positions 1 to 8; row 3 would end at 12, so
            // nothing of it is written and rows is returned as 3.
            if (row_end > capacity) return status;
            for (int t = 1; t <= 4; ++t) {
                cols[row_end - 4 + t] = quad[order[t]];
                values[row_end - 4 + t] = coef[order[t]];
            }
        } while (node != first_node);
    }
    return status;
}

}  // namespace vatel::triangulation

namespace tri = vatel::triangulation;
using vatel::OneBased;

extern "C" {

// Running out of room is not reported in info_flag, which is then 0; it shows only in pen_rows.
// The unnamed pointer is not read.
VATEL_EXPORT void penalty_(const int32_t* n_vert, const int32_t* pen_capacity, const void*,
                           const double* vert_x, const double* vert_y, const int32_t* vert_flag,
                           const int32_t* nbr_list, const int32_t* nbr_next,
                           const int32_t* nbr_last, double* pen_values, int32_t* pen_cols,
                           int32_t* pen_rows, const double* degen_tol, int32_t* info_flag) {
    *pen_rows = 0;
    const tri::NeighbourLists nbrs{OneBased<const int32_t>(nbr_list),
                                   OneBased<const int32_t>(nbr_next),
                                   OneBased<const int32_t>(nbr_last)};
    const tri::PenaltyStatus status = tri::build_penalty(
        *n_vert, *pen_capacity, OneBased<const double>(vert_x), OneBased<const double>(vert_y),
        OneBased<const int32_t>(vert_flag), nbrs, OneBased<double>(pen_values),
        OneBased<int32_t>(pen_cols), *degen_tol);
    *pen_rows = status.rows;
    // The status reflects the last coefficient computation; without any row
    // the caller's value stays.
    if (status.rows > 0) *info_flag = status.degenerate ? 1 : 0;
}

// Entries 1 and 2 of edge_quad are input, 3 and 4 output. The unnamed arguments are not read.
VATEL_EXPORT void fadjs_(int32_t* edge_quad, const int32_t*, const void*, const int32_t* nbr_list,
                         const int32_t* nbr_next, const int32_t* nbr_last) {
    const tri::NeighbourLists nbrs{OneBased<const int32_t>(nbr_list),
                                   OneBased<const int32_t>(nbr_next),
                                   OneBased<const int32_t>(nbr_last)};
    tri::find_opposite_vertices(OneBased<int32_t>(edge_quad), nbrs);
}

// When info_flag comes back as 1, quad_coef keeps its previous contents.
VATEL_EXPORT void ggap_(const double* quad_x, const double* quad_y, double* quad_coef,
                        const double* degen_tol, int32_t* info_flag) {
    const bool ok = tri::gradient_jump(OneBased<const double>(quad_x),
                                       OneBased<const double>(quad_y),
                                       OneBased<double>(quad_coef), *degen_tol);
    *info_flag = ok ? 0 : 1;
}

VATEL_EXPORT void srtpai_(const int32_t* sort_keys, const int32_t* key_stride, int32_t* sort_perm,
                          const int32_t* perm_stride, const int32_t* sort_count) {
    const int32_t unit = 1;
    int32_t gap = 0;
    // With unit 1 the returned product is the count itself, so a count of zero or less leaves
    // sort_perm untouched. The gap obtained here is not used; the sort derives its own.
    if (i0srt_(&unit, sort_count, &gap) <= 0) return;
    tri::shell_sort_positions(sort_keys, *key_stride, sort_perm, *perm_stride, *sort_count);
}

// Returns count*unit, and leaves start_gap at 0 for fewer than two items.
VATEL_EXPORT int32_t i0srt_(const int32_t* unit, const int32_t* sort_count, int32_t* start_gap) {
    *start_gap = tri::shell_start_gap(*unit, *sort_count);
    // Multiplied in 64 bits, then narrowed, so the result is meaningful only while the product
    // fits 32 bits.
    return static_cast<int32_t>(static_cast<int64_t>(*sort_count) * *unit);
}

VATEL_EXPORT void i1srt_(const int32_t*, const int32_t*, const int32_t*) {}

}  // extern "C"
