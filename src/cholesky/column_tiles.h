// Tiles of a large matrix update: disjoint blocks of target columns.
//
// A matrix update (kernels.h) of m rows into the packed trapezoid of q
// target columns gives each entry its products in increasing source column,
// whatever else the same call updates.  Columns c0 .. c1 of the trapezoid
// are therefore updated, to the last bit, by the call on the smaller
// trapezoid that starts at column c0:
//     m' = m - c0 + 1 rows,  q' = c1 - c0 + 1 columns,
//     target' = target + trapezoid_offset(c0, target_len),
//     target_len' = target_len - c0 + 1,
// with the same source columns (the kernels read the last m' values of
// each, which are rows c0 .. m).  The blocks of one update are disjoint, so
// they may run on different threads at once.
#ifndef VATEL_CHOLESKY_COLUMN_TILES_H
#define VATEL_CHOLESKY_COLUMN_TILES_H

#include <algorithm>
#include <cstdint>
#include <utility>

#include "platform/threads.h"

namespace vatel::cholesky {

// Products below which an update is not split: a tile of fewer would cost
// more to hand to another thread than to compute.
constexpr std::int64_t kMinTileProducts = std::int64_t{1} << 17;

// The 0-based position of column c (from 1) in a packed trapezoid whose
// first column holds target_len entries.
inline std::int64_t trapezoid_offset(std::int32_t c, std::int32_t target_len) {
    const std::int64_t before = c - 1;
    return before * target_len - before * (before - 1) / 2;
}

// The products of columns 1 .. c of an update of m rows from n source
// columns.
inline std::int64_t trapezoid_products(std::int32_t m, std::int32_t n, std::int32_t c) {
    const std::int64_t cols = c;
    return std::int64_t{n} * (cols * m - cols * (cols - 1) / 2);
}

// The number of column blocks for_column_blocks makes of the columns
// 1 .. min(q, m) of a packed trapezoid of m rows that stand for `products`
// products, asked for at most `parts`: 1 when blocks would hold fewer than
// kMinTileProducts products.
inline int column_block_count(std::int32_t m, std::int32_t q, std::int64_t products, int parts) {
    const std::int32_t columns = std::min(q, m);
    const std::int64_t by_size = products / kMinTileProducts;
    const std::int64_t most = std::min<std::int64_t>({parts, by_size, (columns + 1) / 2});
    return static_cast<int>(std::max<std::int64_t>(most, 1));
}

// The first column of block b (from 0; b = blocks gives min(q, m) + 1) of
// `blocks` blocks of nearly equal shares of the trapezoid: the first
// column whose earlier columns hold at least b / blocks of it, rounded up
// to an odd column, so that each block but the last has an even number of
// columns (the kernels' column pairs).
inline std::int32_t column_block_first(std::int32_t m, std::int32_t q, int blocks, int b) {
    const std::int32_t columns = std::min(q, m);
    if (b == 0) return 1;
    if (b >= blocks) return columns + 1;
    const std::int64_t wanted = trapezoid_products(m, 1, columns) * b / blocks;
    std::int32_t lo = 0, hi = columns;  // products(lo) < wanted <= products(hi)
    while (hi - lo > 1) {
        const std::int32_t mid = lo + (hi - lo) / 2;
        if (trapezoid_products(m, 1, mid) < wanted) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    const std::int32_t c = hi + 1;
    return std::min(columns + 1, c + ((c - 1) & 1));
}

// Calls body(c0, c1) for the column blocks of the trapezoid above: a
// single block (1, q) when there is one block or the caller is not in a
// team, else the blocks, run as tasks of the team.
template <class Body>
void for_column_blocks(std::int32_t m, std::int32_t q, std::int64_t products, int parts,
                       Body&& body) {
    const int blocks = column_block_count(m, q, products, parts);
    if (blocks <= 1 || !platform::in_team()) {
        body(1, q);
        return;
    }
    platform::run_as_tasks(blocks, [&](int b) {
        const std::int32_t c0 = column_block_first(m, q, blocks, b);
        const std::int32_t c1 = column_block_first(m, q, blocks, b + 1) - 1;
        if (c0 <= c1) body(c0, c1);
    });
}

// The column blocks of a matrix update of m rows from n source columns
// into q target columns, at most `threads` of them.
template <class Body>
void for_column_tiles(std::int32_t m, std::int32_t n, std::int32_t q, int threads, Body&& body) {
    const std::int32_t columns = std::min(q, m);
    const std::int64_t products = columns > 0 ? trapezoid_products(m, n, columns) : 0;
    for_column_blocks(m, q, products, threads, std::forward<Body>(body));
}

}  // namespace vatel::cholesky

#endif
