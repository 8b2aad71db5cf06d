// Register-blocked update of a packed trapezoid, written once for any
// vector instruction set.  Included only by the translation units that
// compile it for one instruction set (kernels_avx2.cpp, kernels_avx512.cpp),
// between the pragmas that enable that set; everything it needs must be
// included before those pragmas.
//
// The update is that of kernels.h: every target entry T(i, c), c <= i <= m,
// loses x_1(c) x_1(i), x_2(c) x_2(i), ..., x_n(c) x_n(i), one rounded
// product at a time in increasing source column k.  Entries are
// independent, so the work is cut across them: a tile of C target columns
// by NV vectors of W consecutive rows is held in registers while the source
// columns stream through; for each k the tile's rows of x_k are loaded once
// and every multiplier x_k(c) once.  Vector lanes are separate entries,
// never parts of one sum.
//
// Cache blocking: the source columns are taken in chunks and the rows in
// panels, so that a chunk's values in a panel stay in the second-level
// cache while every column block of the target passes over them.  Between
// chunks a running value is stored and reloaded, which changes nothing in
// it.  When several column blocks pass over a panel, its source rows are
// first copied into contiguous slabs (PackedRows), so that every full tile
// reads them as sequential streams: the columns of a supernode lie far
// apart at distances that shrink by one entry from column to column, which
// defeats the processor's prefetchers and spreads a tile's reads over as
// many pages as it has source columns.
//
// Indexing.  The tile code works with 0-based row offsets r = i - 1 into
// row-indexed column pointers:
//   source column k (1-based):  x_k(r + 1) = xcol[r],  xcol = src_vals + src_start(k+1) - 1 - m
//   target column c (1-based):  T(r + 1, c) = tcol[r], tcol = target + start_c - c
// so both are read and written with unit stride in r.  Only rows r >= c - 1
// of target column c exist; a tile that reaches above that line, or below
// row m, is loaded and stored through lane masks, which neither read nor
// write the lanes they leave out.
#ifndef VATEL_CHOLESKY_KERNEL_TILES_H
#define VATEL_CHOLESKY_KERNEL_TILES_H

namespace vatel::cholesky::tiles {

using Index = std::int64_t;

// Where the update reads and writes: the target trapezoid and the source
// columns, either consecutive columns of one supernode (ColumnRange) or a
// list of column pointers gathered from several supernodes that update the
// same rows of the same target one after another (ColumnList).  The tile
// code below takes either; source_column(k) is x_k as a 0-based row array.
struct TargetView {
    static constexpr bool kAddsInto = false;  // tiles start from the stored entries
    double* target;
    Index target_len;

    double* target_column(Index c) const {
        return target + ((c - 1) * (target_len + 1) - (c - 1) * c / 2) - (c - 1);
    }
};

struct ColumnRange : TargetView {
    Index m;  // update rows
    OneBased<const std::int32_t> src_start;
    const double* src_vals;

    const double* source_column(Index k) const { return src_vals + (src_start[k + 1] - 1 - m); }
};

struct ColumnList : TargetView {
    const double* const* columns;  // columns[k - 1] is x_k

    const double* source_column(Index k) const { return columns[k - 1]; }
};

// One-column sources with the same update rows, scattered into the target
// supernode: update row i (0-based) is factor row rows[i], at offset
// offsets[i] from the end of every target column, and target column c is
// factor column rows[c - 1].  Within a run of rows whose offsets fall by
// one from row to row, a target column is a unit-stride array like that of
// a trapezoid; target_column gives it for the run that starts at
// run_start, and the tiles never cross the end of a run.
struct ScatteredColumns {
    static constexpr bool kAddsInto = false;
    const double* const* columns;    // columns[k - 1] is x_k
    double* fact_values;             // 0-based: the 1-based entry p is fact_values[p - 1]
    OneBased<const std::int32_t> fact_start;
    const std::int32_t* rows;
    const std::int32_t* offsets;
    Index run_start;

    const double* source_column(Index k) const { return columns[k - 1]; }
    double* target_column(Index c) const {
        const Index last = fact_start[rows[c - 1] + 1] - 1;  // 1-based
        return fact_values + (last - 1 - offsets[run_start] - run_start);
    }
};

// A buffered update added into the target supernode as it is computed:
// consecutive source columns as in ColumnRange, whose update rows are
// scattered over the target's list.  Update row r (0-based) lies offsets[r]
// places before the last entry of every target column, and target column c
// is the column of the target at place list_len - offsets[c - 1] of its
// list.  Each tile starts from zero in place of a zero buffer, receives all
// its products, and is then added into the factor entries, tile value
// first: the doubles of the kernel into tmp_vec followed by the assembly,
// provided that one pass takes all source columns (no chunks).
struct AddedIntoFactor {
    static constexpr bool kAddsInto = true;
    Index m;
    OneBased<const std::int32_t> src_start;
    const double* src_vals;
    double* fact_values;                   // 0-based: the 1-based entry p is fact_values[p - 1]
    const std::int32_t* target_fact_start;  // [col] = fact_start(first column of target + col)
    const std::int32_t* offsets;
    Index list_len;

    const double* source_column(Index k) const { return src_vals + (src_start[k + 1] - 1 - m); }
    // The last entry of target column c: update row r goes to base[-offsets[r]].
    double* target_column(Index c) const {
        const Index col = list_len - offsets[c - 1];
        return fact_values + (target_fact_start[col] - 2);
    }
    // Rows r .. r + width - 1 lie in consecutive entries of every target column.
    bool run(Index r, Index width) const { return offsets[r] - offsets[r + width - 1] == width - 1; }
};

// Adds lanes lo .. hi - 1 of a tile vector (update rows r0 .. r0 + W - 1)
// into the factor column whose last entry is base, each tile value first.
template <class L, class V>
inline void add_lanes(const V& v, double* base, Index r0, typename L::Reg value, Index lo,
                      Index hi) {
    double lane[L::kWidth];
    L::store(lane, value);
    for (Index l = lo; l < hi; ++l) {
        double& entry = base[-v.offsets[r0 + l]];
        entry = lane[l] + entry;
    }
}

// Adds a whole tile vector: by plain loads and stores when its rows are
// consecutive in the target's list.
template <class L, class V>
inline void add_vector(const V& v, double* base, Index r0, typename L::Reg value) {
    if (v.run(r0, L::kWidth)) {
        double* at = base - v.offsets[r0];
        L::store(at, L::add(value, L::load(at)));
    } else {
        add_lanes<L>(v, base, r0, value, 0, L::kWidth);
    }
}

// Source columns per chunk: the target is loaded and stored once per chunk.
constexpr Index kChunkColumns = 128;

// The update rows of a panel, copied for the full tiles into one
// contiguous block: slabs of W rows, each holding its rows of every source
// column of the chunk one after another.  Row r (0-based, p_begin <= r <
// p_begin + slab_count W) of source column k lies at
//     slabs[((r - p_begin) / W * columns + (k - k_begin)) * W + (r - p_begin) % W],
// so a tile reads its source rows as a few sequential streams instead of
// a few values from each of many columns far apart.  Copies change no
// value.  slabs == nullptr: the tiles read the source columns themselves.
struct PackedRows {
    const double* slabs = nullptr;
    Index p_begin = 0;
    Index k_begin = 0;
    Index columns = 0;
};

// Copies rows p_begin .. p_begin + slab_count W - 1 of source columns
// k_begin .. k_end - 1 of view v into `slabs` in the layout of PackedRows.
template <class L, class V>
inline PackedRows pack_rows(const V& v, Index p_begin, Index slab_count, Index k_begin,
                            Index k_end, double* slabs) {
    constexpr int W = L::kWidth;
    const Index columns = k_end - k_begin;
    for (Index k = k_begin; k < k_end; ++k) {
        const double* x = v.source_column(k) + p_begin;
        double* to = slabs + (k - k_begin) * W;
        for (Index slab = 0; slab < slab_count; ++slab) {
            L::store(to + slab * columns * W, L::load(x + slab * W));
        }
    }
    return PackedRows{slabs, p_begin, k_begin, columns};
}

// The multipliers of target columns c0 + 1 .. c0 + C for source columns
// k_begin .. k_end - 1, one after another: multipliers[(k - k_begin) C + c]
// = x_k(c0 + c + 1).  Every full tile of the column block then broadcasts
// them from one short array rather than from C rows of every source column.
template <int C, class V>
inline void copy_multipliers(const V& v, Index c0, Index k_begin, Index k_end,
                             double* multipliers) {
    for (Index k = k_begin; k < k_end; ++k) {
        const double* x = v.source_column(k) + c0;
        for (int c = 0; c < C; ++c) multipliers[(k - k_begin) * C + c] = x[c];
    }
}

// Tile rows r0 .. r0 + NV*W - 1 of target columns c0 + 1 .. c0 + C, all
// inside the trapezoid: no masks.  The multipliers come from
// copy_multipliers; with packed.slabs, the tile's source rows come from the
// packed copy (r0 - p_begin a multiple of W).
template <class L, int C, int NV, class V>
inline void full_tile(const V& v, const PackedRows& packed, const double* multipliers,
                      double* const* tcol, Index r0, Index k_begin, Index k_end) {
    constexpr int W = L::kWidth;
    typename L::Reg acc[C][NV];
#pragma GCC unroll 16
    for (int c = 0; c < C; ++c) {
#pragma GCC unroll 8
        for (int j = 0; j < NV; ++j) {
            if constexpr (V::kAddsInto) {
                acc[c][j] = L::zero();
            } else {
                acc[c][j] = L::load(tcol[c] + r0 + j * W);
            }
        }
    }
    if (packed.slabs != nullptr) {
        const Index slab_stride = packed.columns * W;
        const double* rows = packed.slabs + (r0 - packed.p_begin) / W * slab_stride +
                             (k_begin - packed.k_begin) * W;
        const double* a_k = multipliers;
        for (Index k = k_begin; k < k_end; ++k, rows += W, a_k += C) {
            typename L::Reg xr[NV];
#pragma GCC unroll 8
            for (int j = 0; j < NV; ++j) xr[j] = L::load(rows + j * slab_stride);
#pragma GCC unroll 16
            for (int c = 0; c < C; ++c) {
                const typename L::Reg a = L::splat(a_k[c]);
#pragma GCC unroll 8
                for (int j = 0; j < NV; ++j) acc[c][j] = L::minus_product(acc[c][j], a, xr[j]);
            }
        }
    } else {
        const double* a_k = multipliers;
        for (Index k = k_begin; k < k_end; ++k, a_k += C) {
            const double* x = v.source_column(k);
            typename L::Reg xr[NV];
#pragma GCC unroll 8
            for (int j = 0; j < NV; ++j) xr[j] = L::load(x + r0 + j * W);
#pragma GCC unroll 16
            for (int c = 0; c < C; ++c) {
                const typename L::Reg a = L::splat(a_k[c]);
#pragma GCC unroll 8
                for (int j = 0; j < NV; ++j) acc[c][j] = L::minus_product(acc[c][j], a, xr[j]);
            }
        }
    }
#pragma GCC unroll 16
    for (int c = 0; c < C; ++c) {
#pragma GCC unroll 8
        for (int j = 0; j < NV; ++j) {
            if constexpr (V::kAddsInto) {
                add_vector<L>(v, tcol[c], r0 + j * W, acc[c][j]);
            } else {
                L::store(tcol[c] + r0 + j * W, acc[c][j]);
            }
        }
    }
}

// The same tile with lane masks: column c0 + 1 + c keeps rows
// max(r0, c0 + c) .. r_end - 1 (0-based), the others are left alone.
template <class L, int C, int NV, class V>
inline void masked_tile(const V& v, double* const* tcol, Index c0, Index r0,
                        Index r_end, Index k_begin, Index k_end) {
    constexpr int W = L::kWidth;
    typename L::Mask rows[NV];
    typename L::Mask keep[C][NV];
    typename L::Reg acc[C][NV];
    for (int j = 0; j < NV; ++j) rows[j] = L::lanes(0, r_end - (r0 + j * W));
    for (int c = 0; c < C; ++c) {
        for (int j = 0; j < NV; ++j) {
            keep[c][j] = L::lanes(c0 + c - (r0 + j * W), r_end - (r0 + j * W));
            if constexpr (V::kAddsInto) {
                acc[c][j] = L::zero();
            } else {
                acc[c][j] = L::load(tcol[c] + r0 + j * W, keep[c][j]);
            }
        }
    }
    for (Index k = k_begin; k < k_end; ++k) {
        const double* x = v.source_column(k);
        typename L::Reg xr[NV];
        for (int j = 0; j < NV; ++j) xr[j] = L::load(x + r0 + j * W, rows[j]);
        for (int c = 0; c < C; ++c) {
            const typename L::Reg a = L::splat(x[c0 + c]);
            for (int j = 0; j < NV; ++j) acc[c][j] = L::minus_product(acc[c][j], a, xr[j]);
        }
    }
    for (int c = 0; c < C; ++c) {
        for (int j = 0; j < NV; ++j) {
            if constexpr (V::kAddsInto) {
                // The lanes kept: rows max(r0 + j W, c0 + c) .. r_end - 1.
                const Index row0 = r0 + j * W;
                const Index lo = c0 + c > row0 ? c0 + c - row0 : 0;
                const Index hi = r_end - row0 < W ? r_end - row0 : W;
                add_lanes<L>(v, tcol[c], row0, acc[c][j], lo, hi);
            } else {
                L::store(tcol[c] + r0 + j * W, acc[c][j], keep[c][j]);
            }
        }
    }
}

// A masked tile of 1 .. NV vectors, as few as cover rows r0 .. r_end - 1.
template <class L, int C, int NV, class V>
inline void masked_rows(const V& v, double* const* tcol, Index c0, Index r0,
                        Index r_end, Index k_begin, Index k_end) {
    if constexpr (NV > 1) {
        if (r_end - r0 <= (NV - 1) * L::kWidth) {
            masked_rows<L, C, NV - 1>(v, tcol, c0, r0, r_end, k_begin, k_end);
            return;
        }
    }
    masked_tile<L, C, NV>(v, tcol, c0, r0, r_end, k_begin, k_end);
}

// Target columns c0 + 1 .. c0 + C, the rows of the panel p_begin ..
// p_end - 1 (0-based) that they hold, source columns k_begin .. k_end - 1.
template <class L, int C, int NV, class V>
inline void column_block(const V& v, const PackedRows& packed, Index c0, Index p_begin,
                         Index p_end, Index k_begin, Index k_end) {
    constexpr Index kTileRows = NV * L::kWidth;
    static_assert(L::kWidth >= C, "one vector of rows must hold the whole triangle");
    double* tcol[C];
    for (int c = 0; c < C; ++c) tcol[c] = v.target_column(c0 + c + 1);
    Index r0 = p_begin > c0 ? p_begin : c0;
    if (r0 < c0 + C - 1) {
        // Rows above some column's diagonal: one vector of rows through
        // masks holds all of them.
        const Index first_end = r0 + L::kWidth < p_end ? r0 + L::kWidth : p_end;
        masked_tile<L, C, 1>(v, tcol, c0, r0, first_end, k_begin, k_end);
        r0 = first_end;
    }
    if (r0 + kTileRows <= p_end) {
        double multipliers[kChunkColumns * C];
        copy_multipliers<C>(v, c0, k_begin, k_end, multipliers);
        for (; r0 + kTileRows <= p_end; r0 += kTileRows) {
            full_tile<L, C, NV>(v, packed, multipliers, tcol, r0, k_begin, k_end);
        }
    }
    if (r0 < p_end) masked_rows<L, C, NV>(v, tcol, c0, r0, p_end, k_begin, k_end);
}

// A column block of 1 .. C columns.
template <class L, int C, int NV, class V>
inline void narrow_block(Index columns, const V& v, const PackedRows& packed, Index c0,
                         Index p_begin, Index p_end, Index k_begin, Index k_end) {
    if constexpr (C > 1) {
        if (columns < C) {
            narrow_block<L, C - 1, NV>(columns, v, packed, c0, p_begin, p_end, k_begin, k_end);
            return;
        }
    }
    column_block<L, C, NV>(v, packed, c0, p_begin, p_end, k_begin, k_end);
}

// Updates of at least kPackMinColumnBlocks column blocks copy each panel's
// source rows into slabs (PackedRows) once and let every column block read
// them from there; their chunks are of kPackedChunkColumns source columns
// and their panels of at most kPackedPanelRows rows (an update added into
// the factor: one chunk of all its at most kChunkColumns source columns,
// and panels of as many rows as fit), so that the copy fits a buffer on
// the stack.
constexpr Index kPackMinColumnBlocks = 3;
constexpr Index kPackedChunkColumns = 32;
constexpr Index kPackedPanelRows = 256;
constexpr Index pack_buffer_doubles() { return kPackedChunkColumns * kPackedPanelRows; }

// The whole update of m rows and qq = min(m, q) target columns by source
// columns 1 .. n of view v.  The source columns go in chunks of
// kChunkColumns, the rows in panels whose chunk of source values (at most
// chunk_doubles) stays in the cache while every column block of the target
// passes over it.
//
// A view that adds its tiles into the factor (AddedIntoFactor) takes at
// most one chunk of source columns, so that each entry receives all its
// products in one pass; when it packs, its chunk is all n source columns
// and its panels as many rows as the buffer holds of them.
template <class L, class V>
inline void update_view(const V& v, Index m, Index n, Index qq, Index chunk_doubles) {
    constexpr Index kTileRows = L::kRowVectors * L::kWidth;
    const bool pack = qq >= kPackMinColumnBlocks * L::kColumns;
    Index chunk = kChunkColumns;
    if (pack) chunk = V::kAddsInto ? n : kPackedChunkColumns;
    Index panel = chunk_doubles / chunk / kTileRows * kTileRows;
    if (pack) {
        const Index most = pack_buffer_doubles() / chunk / kTileRows * kTileRows;
        if (panel > most) panel = most;
    }
    if (panel < kTileRows) panel = kTileRows;
    alignas(64) double slabs[pack_buffer_doubles()];
    for (Index k_begin = 1; k_begin <= n; k_begin += chunk) {
        const Index k_end = k_begin + chunk <= n + 1 ? k_begin + chunk : n + 1;
        for (Index p_begin = 0; p_begin < m; p_begin += panel) {
            const Index p_end = p_begin + panel < m ? p_begin + panel : m;
            const PackedRows packed =
                pack ? pack_rows<L>(v, p_begin, (p_end - p_begin) / L::kWidth, k_begin, k_end,
                                    slabs)
                     : PackedRows{};
            // Column blocks whose first diagonal lies above the panel's end.
            for (Index c0 = 0; c0 < qq && c0 < p_end; c0 += L::kColumns) {
                const Index columns = qq - c0 < L::kColumns ? qq - c0 : L::kColumns;
                narrow_block<L, L::kColumns, L::kRowVectors>(columns, v, packed, c0, p_begin,
                                                             p_end, k_begin, k_end);
            }
        }
    }
}

// The update of kernels.h: m rows, n consecutive source columns, q target
// columns.
template <class L>
inline void trapezoid_update(std::int32_t m, std::int32_t n, std::int32_t q,
                             const std::int32_t* src_start, const double* src_vals, double* target,
                             std::int32_t target_len, Index chunk_doubles) {
    const Index qq = m < q ? m : q;
    if (qq <= 0 || n <= 0) return;
    const ColumnRange v{{target, target_len}, m, OneBased<const std::int32_t>(src_start), src_vals};
    update_view<L>(v, m, n, qq, chunk_doubles);
}

// The same update with the n source columns given as pointers to their
// first update row: columns[k - 1][i - 1] = x_k(i).
template <class L>
inline void listed_update(std::int32_t m, std::int32_t n, std::int32_t q,
                          const double* const* columns, double* target, std::int32_t target_len,
                          Index chunk_doubles) {
    const Index qq = m < q ? m : q;
    if (qq <= 0 || n <= 0) return;
    update_view<L>(ColumnList{{target, target_len}, columns}, m, n, qq, chunk_doubles);
}

// The update of AddedIntoFactor: m rows, n <= kChunkColumns consecutive
// source columns, q target columns; false (nothing done) for wider sources,
// whose entries receive their products over several chunks and so need
// the buffer between them.  (Taking all their columns in one pass instead
// loses the cache blocking: on 3D grids that doubles the time.)
template <class L>
inline bool added_update(std::int32_t m, std::int32_t n, std::int32_t q,
                         const std::int32_t* src_start, const double* src_vals,
                         const std::int32_t* offsets, const std::int32_t* target_fact_start,
                         double* fact_values, std::int32_t list_len, Index chunk_doubles) {
    if (n > kChunkColumns) return false;
    const Index qq = m < q ? m : q;
    if (qq <= 0 || n <= 0) return true;
    const AddedIntoFactor v{m,           OneBased<const std::int32_t>(src_start),
                            src_vals,    fact_values,
                            target_fact_start, offsets,
                            list_len};
    update_view<L>(v, m, n, qq, chunk_doubles);
    return true;
}

// The update of ScatteredColumns: for every target column c = 0 .. qq-1
// (0-based) and update row i = c .. m-1, the entry of factor row rows[i] in
// factor column rows[c] loses x_1(c) x_1(i), ..., x_n(c) x_n(i) in turn.
// Each run of rows (offsets falling by one) is a panel of its own.
template <class L>
inline void scattered_update(std::int32_t m, std::int32_t n, std::int32_t q,
                             const double* const* columns, const std::int32_t* rows,
                             const std::int32_t* fact_start, const std::int32_t* offsets,
                             double* fact_values, Index chunk_doubles) {
    const Index qq = m < q ? m : q;
    if (qq <= 0 || n <= 0) return;
    ScatteredColumns v{columns, fact_values, OneBased<const std::int32_t>(fact_start), rows,
                       offsets, 0};
    constexpr Index kTileRows = L::kRowVectors * L::kWidth;
    Index panel = chunk_doubles / kChunkColumns / kTileRows * kTileRows;
    if (panel < kTileRows) panel = kTileRows;
    for (Index k_begin = 1; k_begin <= n; k_begin += kChunkColumns) {
        const Index k_end = k_begin + kChunkColumns <= n + 1 ? k_begin + kChunkColumns : n + 1;
        for (Index run_start = 0; run_start < m;) {
            Index run_end = run_start + 1;
            while (run_end < m && offsets[run_end] == offsets[run_end - 1] - 1) ++run_end;
            v.run_start = run_start;
            for (Index p_begin = run_start; p_begin < run_end; p_begin += panel) {
                const Index p_end = p_begin + panel < run_end ? p_begin + panel : run_end;
                for (Index c0 = 0; c0 < qq && c0 < p_end; c0 += L::kColumns) {
                    const Index columns_here = qq - c0 < L::kColumns ? qq - c0 : L::kColumns;
                    narrow_block<L, L::kColumns, L::kRowVectors>(
                        columns_here, v, PackedRows{}, c0, p_begin, p_end, k_begin, k_end);
                }
            }
            run_start = run_end;
        }
    }
}

}  // namespace vatel::cholesky::tiles

#endif
