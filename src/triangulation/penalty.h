// Total-variation penalty of a piecewise-linear function on a triangulation.
//
// The triangulation is a set of vertices with coordinates (x, y) and, per
// vertex, a circular list of its neighbours held in three arrays:
//   nbr_list(p)  the neighbour stored at list node p (its sign is ignored),
//   nbr_next(p)  the next node of the same circular list,
//   nbr_last(v)  the node of vertex v's last neighbour; a walk around v
//                starts at the node after it.
// Consecutive neighbours of a list span a triangle with the vertex.
//
// The penalty has one row per admitted edge (i, j) with four entries, for
// the end vertices i < j and the two opposite vertices k (before j around
// i) and l (after j).  Applied to the vertex values of a function, the row
// gives the jump of its gradient across the edge, projected on the edge's
// normal and scaled by the edge length.  Rows are stored back to back,
// four positions each, with their vertex numbers ascending.
#ifndef VATEL_TRIANGULATION_PENALTY_H
#define VATEL_TRIANGULATION_PENALTY_H

#include <cstdint>

#include "boundary/one_based.h"

namespace vatel::triangulation {

// The circular neighbour lists of a triangulation (1-based views).
struct NeighbourLists {
    OneBased<const std::int32_t> list;
    OneBased<const std::int32_t> next;
    OneBased<const std::int32_t> last;
};

// Fills quad(3) and quad(4) with the cyclic predecessor and successor of
// quad(2) in the neighbour list of quad(1).
void find_opposite_vertices(OneBased<std::int32_t> quad, const NeighbourLists& nbrs);

// The four coefficients of the gradient jump across edge P0-P1 between the
// triangles (P0, P1, P2) and (P0, P1, P3).  Returns false, writing nothing,
// when either triangle's doubled area is below degen_tol in magnitude.
bool gradient_jump(OneBased<const double> x, OneBased<const double> y,
                   OneBased<double> coef, double degen_tol);

// Start gap of the Shell sort of n = count*unit items (0 when n < 2).
std::int32_t shell_start_gap(std::int32_t unit, std::int32_t count);

// Writes into perm the positions 1..count of the strided keys in ascending
// key order (Shell sort with gaps 1, 4, 13, ...); the keys are not moved.
void shell_sort_positions(const std::int32_t* keys, std::int32_t key_stride,
                          std::int32_t* perm, std::int32_t perm_stride,
                          std::int32_t count);

// Result of building the penalty rows.
struct PenaltyStatus {
    std::int32_t rows = 0;   // rows met, the failing or unwritten one included
    bool degenerate = false; // stopped at a degenerate triangle
};

// Builds the penalty rows of all edges not joining two flagged vertices,
// stopping at a degenerate triangle or when the next row does not fit.
PenaltyStatus build_penalty(std::int32_t n_vert, std::int32_t capacity,
                            OneBased<const double> vert_x, OneBased<const double> vert_y,
                            OneBased<const std::int32_t> vert_flag, const NeighbourLists& nbrs,
                            OneBased<double> values, OneBased<std::int32_t> cols,
                            double degen_tol);

}  // namespace vatel::triangulation

#endif
