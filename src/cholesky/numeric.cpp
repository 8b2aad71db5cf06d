// Numeric block factorization (storage, work space and statuses in
// numeric.h).
//
// Supernodes are completed in increasing order.  Target J first receives
// the updates of every complete supernode on its update list, then its own
// columns are factored block by block.  A complete supernode K stands on the
// list of the supernode that holds the first of its remaining rows; after
// updating J it moves on to the list of the supernode of its next row.
// Lists are last in, first out, so every entry receives its products in one
// fixed order whatever the kernels' unroll level or the cache blocks.
//
// An update of J by K covers K's remaining rows r_1 < ... < r_m, of which
// the first q are columns of J.  It is applied by the first case that fits:
//   A  the rows are J's whole list: matrix kernel straight into J;
//   B  K has one column: products subtracted one by one into J;
//   C  the rows are consecutive in J's list: matrix kernel into J from
//      column r_1 on;
//   D  otherwise: matrix kernel into the zero buffer tmp_vec, which is then
//      added into J through the rows' offsets and cleared.
//
// With the library's own kernels (whose values do not depend on how source
// columns are grouped into calls) the factorization also takes three
// shortcuts that leave every double as it is: a source's columns go to one
// kernel call instead of one per split block (the kernels block for the
// real cache themselves), supernodes are factored left-looking in blocks of
// their own rather than by split_sizes, and a
// one-column source whose rows are consecutive in the target's list goes
// through the matrix kernel (case C) instead of the scattered loop of case
// B, which is itself vectorized where the processor allows.
//
// On the vectorized path, consecutive sources on J's list whose updates go
// by case A or C into the same rows of the same part of J are applied in
// one kernel call over the list of all their columns, and so are
// consecutive one-column sources of case B with the same rows: J's
// register tiles are then loaded and stored once for the whole group
// instead of once per source (this matters for the many one-column
// supernodes of 3D problems and of spline designs), while every entry
// still receives its products in the list order, one rounded product at a
// time, each subtracted from the entry itself.  Updates of at most
// kFewRows rows into the same part of J are grouped on every path of the
// library's own kernels (the arrowhead's sources).  A case D update on the
// vectorized path from a source of at most one kernel chunk of columns
// needs no buffer: each register tile starts from zero as the buffer
// would, receives all the source's products and is then added into J's
// entries, tile value first, as the assembly adds the buffer.
//
// One-column sources of case B whose rows differ from one source to the
// next, but lie in long runs of the target's list, are merged on the
// AVX-512 path when they follow each other on J's list: each tile of J's
// entries is loaded and stored once for up to kMergedMostSources of them
// and receives their products in list order, each lane only those of the
// sources that have its row (the chains of one-column supernodes of spline
// designs, whose rank-one updates of the wide last supernode otherwise
// reload its whole trapezoid source after source).
//
// Small supernodes, on every path of the library's own kernels: a
// one-column supernode that no source updates is factored by its pivot
// alone, without the row offsets of its list; and a run of consecutive
// one-column sources on J's list with the same at most kFewRows rows,
// consecutive in J's list, is applied with the entries it updates held in
// registers (each entry still receives the products in list order, each
// subtracted from it), the sources refiled one by one in list order.  Both
// are what the arrowhead of a fixed-effects design is made of.
#include "cholesky/numeric.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "boundary/one_based.h"
#include "cholesky/column_tiles.h"
#include "cholesky/kernel_dispatch.h"
#include "cholesky/kernels.h"

namespace vatel::cholesky {
namespace {

// A pivot at or below max_diag * kTinyPivotRatio, or one that is not
// finite, is replaced by kReplacementPivot.
constexpr double kTinyPivotRatio = 1e-30;
constexpr double kReplacementPivot = 1e128;

// The last step of factoring one column of h entries, diagonal first, that
// has received all its updates: the pivot (or its replacement) becomes its
// square root and the entries below are multiplied by the reciprocal of
// that root, formed once.
inline void take_pivot(std::int32_t h, double* column, double max_diag,
                       std::int32_t& tiny_count) {
    double d = column[0];
    // Written so that a NaN pivot (or a NaN max_diag) counts as tiny, and
    // so does an infinite one: neither may pass as a factor.
    if (!(d > max_diag * kTinyPivotRatio) || !std::isfinite(d)) {
        d = kReplacementPivot;
        ++tiny_count;
    }
    const double s = std::sqrt(d);
    column[0] = s;
    scale_vector(h - 1, 1.0 / s, column + 1);
}

void call_matrix_kernel(vatel_matrix_kernel kernel, std::int32_t m, std::int32_t n,
                        std::int32_t q, const std::int32_t* src_start, const double* src_vals,
                        double* target, std::int32_t target_len) {
    kernel(&m, &n, &q, src_start, src_vals, target, &target_len);
}

// The matrix kernel of `kernels`, split into column tiles run by the team
// when kernels.tile_threads > 1 and the update is large (column_tiles.h):
// the same doubles as one call.
void tiled_matrix_kernel(const UpdateKernels& kernels, std::int32_t m, std::int32_t n,
                         std::int32_t q, const std::int32_t* src_start, const double* src_vals,
                         double* target, std::int32_t target_len) {
    for_column_tiles(m, n, q, kernels.tile_threads, [&](std::int32_t c0, std::int32_t c1) {
        call_matrix_kernel(kernels.matrix, m - c0 + 1, n, c1 - c0 + 1, src_start, src_vals,
                           target + trapezoid_offset(c0, target_len), target_len - c0 + 1);
    });
}

void call_vector_kernel(vatel_vector_kernel kernel, std::int32_t m, std::int32_t n, double* y,
                        const std::int32_t* src_start, const double* src_vals) {
    kernel(&m, &n, y, src_start, src_vals);
}

// Source columns waiting to update the same m rows of the target one after
// another, as pointers to their first update row: either q columns of a
// packed trapezoid from `target` (cases A and C), or, when `scattered`,
// one-column sources whose rows are all `rows` (case B).
struct SourceGroup {
    static constexpr std::int32_t kCapacity = 128;
    bool scattered = false;
    double* target = nullptr;
    std::int32_t target_len = 0;
    const std::int32_t* rows = nullptr;
    std::int32_t m = 0;
    std::int32_t q = 0;
    std::int32_t count = 0;
    std::array<const double*, kCapacity> columns{};
};

// One-column sources with rows of their own (case B), waiting to update the
// target one after another: applied together by the merged update of
// kernel_dispatch.h, which loads and stores each target entry once for all
// of them.
struct MergedSources {
    std::int32_t count = 0;
    std::array<OneColumnSource, kMergedMostSources> sources{};
};

// listed_update (kernels.h) in column tiles, as above: the columns' pointers
// move on to row c0 with the tile (at most SourceGroup::kCapacity of them).
void tiled_listed_update(const UpdateKernels& kernels, std::int32_t m, std::int32_t n,
                         std::int32_t q, const double* const* columns, double* target,
                         std::int32_t target_len) {
    if (kernels.tile_threads <= 1) {
        listed_update(m, n, q, columns, target, target_len);
        return;
    }
    for_column_tiles(m, n, q, kernels.tile_threads, [&](std::int32_t c0, std::int32_t c1) {
        if (c0 == 1) {
            listed_update(m, n, c1, columns, target, target_len);
            return;
        }
        std::array<const double*, SourceGroup::kCapacity> shifted;
        for (std::int32_t k = 0; k < n; ++k) {
            shifted[static_cast<std::size_t>(k)] = columns[k] + (c0 - 1);
        }
        listed_update(m - c0 + 1, n, c1 - c0 + 1, shifted.data(),
                      target + trapezoid_offset(c0, target_len), target_len - c0 + 1);
    });
}

// One-column sources of case B with rows of their own are merged when they
// have at least this many rows; fewer fill no tile of the merged update.
constexpr std::int32_t kMinMergedRows = 16;
// ... and reach at least this many target columns: each is set up in time
// linear in its rows, which pays only over several columns.
constexpr std::int32_t kMinMergedColumns = 8;

// A scattered group goes through the tile kernels when its rows form runs
// (consecutive in the target's list) of at least this many rows on
// average; shorter runs fill no tile and go source by source.
constexpr std::int32_t kMinRunRows = 8;

// The part of a target that a run of one-column sources updates when
// their m <= kFewRows rows, first_row .. last_row, are consecutive entries
// of its list: q columns of a packed trapezoid from `entries` (the entry
// of first_row in its own column), whose first column holds target_len
// entries.
struct FewRowTarget {
    double* entries = nullptr;
    std::int32_t target_len = 0;
    std::int32_t q = 0;
    std::int32_t first_row = 0;
    std::int32_t last_row = 0;
};

// Supernode J as a target of updates.
struct Target {
    std::int32_t first;       // first column
    std::int32_t width;
    std::int32_t last;        // last column
    std::int32_t list_start;  // position of its list in sub_index
    std::int32_t list_len;
};

// The steps of one target supernode at a time on one thread's scratch
// (row offsets, gathered offsets, the update buffer): the updates of
// complete sources in the order given, then the factorization of the
// target's own columns.  Only the target's columns are written.
class TargetUpdater {
public:
    // In place of a count of updated target columns: no update applied.
    // (A plain int: an optional count returned through a register of two
    // separately stored parts stalls the processor on every update.)
    static constexpr std::int32_t kNone = -1;

    TargetUpdater(const FactorStructure& s, double* fact_values, const TargetWork& w,
                  UpdateKernels kernels)
        : super_first_(s.super_first), split_sizes_(s.split_sizes), sub_start_(s.sub_start),
          sub_index_(s.sub_index), fact_start_(s.fact_start), values_(fact_values),
          row_offset_(w.row_offset),
          gathered_(w.gathered_offset), tmp_size_(w.tmp_size), tmp_vec_(w.tmp_vec),
          kernels_(kernels), neq_(std::int64_t{s.super_first[s.super_count]} - 1) {}

    // Makes J the target: records the row offsets of its list.
    void begin(std::int32_t J) {
        t_ = target(J);
        record_row_offsets(t_.list_len, sub_index_.at(t_.list_start), row_offset_.data());
        merge_room_ = 0;
        if (merge_sources_) {
            // The merged update's scratch is the gathered offsets (neq entries).
            const std::int64_t per_source = merged_one_column_scratch(1, t_.list_len);
            merge_room_ = static_cast<std::int32_t>(
                std::min<std::int64_t>(kMergedMostSources, neq_ / per_source));
        }
    }

    // Applies the update of complete supernode K, whose remaining rows are
    // the last m entries of its list; returns the number of target columns
    // updated, or kNone when a buffered update does not fit into tmp_vec
    // (every earlier update of the target has then been applied).
    std::int32_t apply(std::int32_t K, std::int32_t m) {
        const std::int32_t kp = sub_start_[K + 1] - m;
        std::int32_t q = join_group(K, m, kp, t_);
        if (q == kNone) {
            flush_group();
            q = apply_update(K, m, kp, t_);
        }
        return q;
    }

    // Makes columns lo .. hi (counted from J's first, 1 .. width) of J the
    // target: apply_in_window then applies only the parts of the updates
    // that fall into those columns.
    void begin_window(std::int32_t J, std::int32_t lo, std::int32_t hi) {
        begin(J);
        window_first_ = t_.first + lo - 1;
        t_.last = t_.first + hi - 1;
        t_.width = hi;  // case A, which only a window from column 1 sees
    }

    // The part of K's update in the window: the update of K's remaining
    // rows from the window's first column on, which gives those columns the
    // same products in the same order.  An update that is buffered as a
    // whole stays buffered (the buffer adds the sum of the products to the
    // entry, not each product), whatever rows are left of it.
    std::int32_t apply_in_window(std::int32_t K, std::int32_t m) {
        std::int32_t kp = sub_start_[K + 1] - m;
        const std::int32_t kw = super_first_[K + 1] - super_first_[K];
        const bool buffered = m != t_.list_len && kw > 1 && !rows_consecutive(kp, m);
        std::int32_t skip = 0;
        while (skip < m && sub_index_[kp + skip] < window_first_) ++skip;
        if (skip == m || sub_index_[kp + skip] > t_.last) return 0;
        m -= skip;
        kp += skip;
        std::int32_t q = buffered ? kNone : join_group(K, m, kp, t_);
        if (q == kNone) {
            flush_group();
            q = apply_update(K, m, kp, t_, buffered);
        }
        return q;
    }

    // Applies what waits in the group; call after the target's last source.
    void finish() { flush_group(); }

    // Where the update of m <= kFewRows rows from position kp on goes when
    // those rows are consecutive entries of the target's list (cases A and
    // C): the packed trapezoid of the target's columns from the first row
    // on.  The group waiting is applied first, so that those entries hold
    // every earlier product of the list.  Without such rows, `entries` is
    // null and nothing is done.
    FewRowTarget few_row_target(std::int32_t kp, std::int32_t m) {
        if (!rows_consecutive(kp, m)) return {};
        flush_group();
        FewRowTarget few;
        few.first_row = sub_index_[kp];
        few.last_row = sub_index_[kp + m - 1];
        few.entries = values_.at(fact_start_[few.first_row]);
        few.target_len = fact_start_[few.first_row + 1] - fact_start_[few.first_row];
        few.q = rows_within(kp, m, t_.last);
        return few;
    }

    // Factors the target's own columns.
    void factor(double max_diag, std::int32_t& tiny_count) {
        if (t_.width == 1) {
            // One column, one block of every kind: its pivot and scaling.
            factor_block(t_.list_len, 1, fact_start_.at(t_.first), values_.data(), max_diag,
                         tiny_count, kernels_.vector);
        } else if (kernels_.own) {
            factor_supernode_in_cache_blocks(t_.list_len, t_.width, fact_start_.at(t_.first),
                                             values_.data(), max_diag, tiny_count, kernels_);
        } else {
            factor_supernode(t_.list_len, t_.width, split_sizes_.at(t_.first),
                             fact_start_.at(t_.first), values_.data(), max_diag, tiny_count,
                             kernels_);
        }
    }

private:
    Target target(std::int32_t J) const {
        Target t;
        t.first = super_first_[J];
        t.width = super_first_[J + 1] - t.first;
        t.last = t.first + t.width - 1;
        t.list_start = sub_start_[J];
        t.list_len = sub_start_[J + 1] - t.list_start;
        return t;
    }

    // Cases A, B and C on the vectorized path: K's update waits in group_
    // with those of the sources before it on the list that cover the same
    // rows of the same part of the target (so that the target's register
    // tiles are loaded and stored once for all of them); returns the number
    // of target columns updated, or kNone when K is not grouped.  Each
    // entry still receives the products of the group's sources in list
    // order, each subtracted from it directly as when applied one by one.
    //
    // Updates of at most kFewRows rows into the trapezoid are grouped on
    // every path of the library's own kernels: they are applied entry by
    // entry in list order anyway, and a group saves a call per source (the
    // many one-column sources of an arrowhead all update its last column).
    std::int32_t join_group(std::int32_t K, std::int32_t m, std::int32_t kp,
                                           const Target& t) {
        const bool few_rows = m <= kFewRows;
        if (!(few_rows ? kernels_.own : group_sources_)) return kNone;
        const std::int32_t fk = super_first_[K];
        const std::int32_t kw = super_first_[K + 1] - fk;
        if (kw > SourceGroup::kCapacity) return kNone;
        std::int32_t q = t.width;
        std::int32_t r1 = t.first;
        bool scattered = false;
        if (m != t.list_len) {
            q = rows_within(kp, m, t.last);
            r1 = sub_index_[kp];
            if (!rows_consecutive(kp, m)) {
                if (kw != 1 || few_rows) return kNone;
                scattered = true;
            }
        }
        const std::int32_t* rows = sub_index_.at(kp);
        double* target = scattered ? nullptr : values_.at(fact_start_[r1]);
        if (scattered && merges(rows, m, q)) {
            merged_.sources[static_cast<std::size_t>(merged_.count++)] =
                OneColumnSource{values_.at(fact_start_[fk + 1] - m), rows, m, q};
            return q;
        }
        flush_merged();  // the merged sources come before K on the list
        if (group_.count > 0 && !joins(scattered, target, rows, m, q, kw)) flush_group();
        if (group_.count == 0) {
            group_.scattered = scattered;
            group_.target = target;
            group_.target_len = scattered ? 0 : fact_start_[r1 + 1] - fact_start_[r1];
            group_.rows = rows;
            group_.m = m;
            group_.q = q;
        }
        for (std::int32_t k = fk; k < fk + kw; ++k) {
            group_.columns[group_.count++] = values_.at(fact_start_[k + 1] - m);
        }
        return q;
    }

    // Whether an update of these rows and columns may join the group.
    bool joins(bool scattered, const double* target, const std::int32_t* rows, std::int32_t m,
               std::int32_t q, std::int32_t kw) const {
        if (scattered != group_.scattered || m != group_.m || q != group_.q ||
            group_.count + kw > SourceGroup::kCapacity) {
            return false;
        }
        if (!scattered) return target == group_.target;
        return rows == group_.rows || std::equal(rows, rows + m, group_.rows);
    }

    // Whether a case B update of these rows goes to the merged sources
    // (moving there the one source with other rows that waits in group_):
    // while each source has rows other than those of the one before it.
    // Sources with the same rows go to a group, whose tiles serve several
    // target columns at once.
    bool merges(const std::int32_t* rows, std::int32_t m, std::int32_t q) {
        if (m < kMinMergedRows || q < kMinMergedColumns || merge_room_ < 2 ||
            !in_long_runs(rows, m)) {
            return false;
        }
        if (merged_.count > 0) {
            // A source with the rows of the one before it starts a group of
            // sources with the same rows instead.
            const OneColumnSource& last = merged_.sources[static_cast<std::size_t>(merged_.count - 1)];
            if (last.m == m && last.q == q &&
                (last.rows == rows || std::equal(rows, rows + m, last.rows))) {
                flush_merged();
                return false;
            }
            if (merged_.count == merge_room_) flush_merged();
            return true;
        }
        if (group_.count != 1 || !group_.scattered || group_.m < kMinMergedRows ||
            group_.q < kMinMergedColumns || !in_long_runs(group_.rows, group_.m) ||
            joins(true, nullptr, rows, m, q, 1)) {
            return false;
        }
        merged_.sources[0] = OneColumnSource{group_.columns[0], group_.rows, group_.m, group_.q};
        merged_.count = 1;
        group_.count = 0;
        return true;
    }

    // Whether the m rows lie in runs of consecutive entries of the target's
    // list at least kMinRunRows long on average.
    bool in_long_runs(const std::int32_t* rows, std::int32_t m) const {
        std::int32_t runs = 1;
        for (std::int32_t i = 1; i < m; ++i) {
            runs += row_offset_[rows[i]] != row_offset_[rows[i - 1]] - 1;
        }
        return m >= kMinRunRows * runs;
    }

    void flush_merged() {
        if (merged_.count == 0) return;
        vectorized_merged_one_column_update(merged_.count, merged_.sources.data(),
                                            row_offset_.data(), t_.list_len,
                                            t_.last - t_.first + 1, fact_start_.at(t_.first),
                                            values_.data(), gathered_.data());
        merged_.count = 0;
    }

    void flush_group() {
        flush_merged();
        if (group_.count == 0) return;
        if (!group_.scattered) {
            tiled_listed_update(kernels_, group_.m, group_.count, group_.q,
                                group_.columns.data(), group_.target, group_.target_len);
        } else {
            flush_scattered_group();
        }
        group_.count = 0;
    }

    void flush_scattered_group() {
        const std::int32_t m = group_.m;
        if (group_.count > 1) {
            gather_offsets(m, group_.rows, row_offset_.data(), gathered_.data());
            if (apply_scattered_group(gathered_.data())) return;
        }
        for (std::int32_t k = 0; k < group_.count; ++k) {
            one_column_into(group_.columns[k], m, group_.q, group_.rows);
        }
    }

    // The scattered group through the tile kernels, when its rows form long
    // enough runs and this process has the vectorized path.
    bool apply_scattered_group(const std::int32_t* offsets) {
        const std::int32_t m = group_.m;
        std::int32_t runs = 1;
        for (std::int32_t i = 1; i < m; ++i) runs += offsets[i] != offsets[i - 1] - 1;
        return m >= kMinRunRows * runs &&
               vectorized_scattered_update(m, group_.count, group_.q, group_.columns.data(),
                                           group_.rows, fact_start_.data(), offsets,
                                           values_.data());
    }

    // Number of leading rows of the m from position kp on that are columns
    // of the target (at most `last`).
    std::int32_t rows_within(std::int32_t kp, std::int32_t m, std::int32_t last) const {
        std::int32_t q = 0;
        while (q < m && sub_index_[kp + q] <= last) ++q;
        return q;
    }

    // Update of target t by K's remaining m rows from position kp; returns
    // the number of target columns updated, or kNone when the buffer is
    // too small.
    std::int32_t apply_update(std::int32_t K, std::int32_t m, std::int32_t kp, const Target& t,
                              bool buffered = false) {
        const std::int32_t fk = super_first_[K];
        const std::int32_t kw = super_first_[K + 1] - fk;
        if (m == t.list_len) {
            update_from(K, m, t.width, values_.at(fact_start_[t.first]), t.list_len);
            return t.width;
        }
        const std::int32_t q = rows_within(kp, m, t.last);
        if (kw == 1 && !(kernels_.own && rows_consecutive(kp, m))) {
            one_column_into(values_.at(fact_start_[fk + 1] - m), m, q, sub_index_.at(kp));
            return q;
        }
        // Consecutive rows (a one-column source among them when the kernels
        // are the library's own, which give the doubles of the scalar update).
        const std::int32_t r1 = sub_index_[kp];
        if (!buffered && rows_consecutive(kp, m)) {
            update_from(K, m, q, values_.at(fact_start_[r1]), fact_start_[r1 + 1] - fact_start_[r1]);
            return q;
        }
        const std::int64_t need = std::int64_t{m} * q - std::int64_t{q} * (q - 1) / 2;
        if (need > tmp_size_) return kNone;
        gather_offsets(m, sub_index_.at(kp), row_offset_.data(), gathered_.data());
        if (kernels_.own && vectorized_added_update(m, kw, q, fact_start_.at(fk), values_.data(),
                                                    gathered_.data(), fact_start_.at(t.first),
                                                    values_.data(), t.list_len)) {
            return q;
        }
        update_from(K, m, q, tmp_vec_.data(), m);
        if (!(kernels_.own &&
              vectorized_assemble(m, q, tmp_vec_.data(), gathered_.data(), fact_start_.at(t.first),
                                  values_.data(), t.list_len))) {
            assemble_update(m, q, tmp_vec_.data(), gathered_.data(), fact_start_.at(t.first),
                            values_.data(), t.list_len);
        }
        return q;
    }

    // Whether the m update rows from position kp on are consecutive entries
    // of the target's list.
    bool rows_consecutive(std::int32_t kp, std::int32_t m) const {
        return row_offset_[sub_index_[kp]] - row_offset_[sub_index_[kp + m - 1]] < m;
    }

    // Case B: the m values x of a one-column source, of factor rows `rows`,
    // scattered into the target, vectorized through gathered row offsets
    // when this process has such a path and the kernels are the library's
    // own.
    void one_column_into(const double* x, std::int32_t m, std::int32_t q,
                         const std::int32_t* rows) {
        if (kernels_.own) {
            gather_offsets(m, rows, row_offset_.data(), gathered_.data());
            if (vectorized_one_column_scatter(m, q, x, rows, fact_start_.data(), gathered_.data(),
                                              values_.data())) {
                return;
            }
        }
        one_column_update(m, q, rows, x, fact_start_.data(), values_.data(), row_offset_.data());
    }

    // The matrix kernel over K's cache blocks into a packed trapezoid; the
    // library's own kernels take all of K's columns in one call and block
    // them for the cache themselves.
    void update_from(std::int32_t K, std::int32_t m, std::int32_t q, double* target,
                     std::int32_t target_len) {
        const std::int32_t fk = super_first_[K];
        if (kernels_.own) {
            const std::int32_t kw = super_first_[K + 1] - fk;
            if (m <= kFewRows) {
                few_rows_update(m, kw, q, fact_start_.at(fk), values_.data(), target, target_len);
            } else {
                tiled_matrix_kernel(kernels_, m, kw, q, fact_start_.at(fk), values_.data(),
                                   target, target_len);
            }
            return;
        }
        blocked_update(m, super_first_[K + 1] - fk, q, split_sizes_.at(fk), fact_start_.at(fk),
                       values_.data(), target, target_len, kernels_.matrix);
    }

    OneBased<const std::int32_t> super_first_;
    OneBased<const std::int32_t> split_sizes_;
    OneBased<const std::int32_t> sub_start_;
    OneBased<const std::int32_t> sub_index_;
    OneBased<const std::int32_t> fact_start_;
    OneBased<double> values_;
    OneBased<std::int32_t> row_offset_;
    OneBased<std::int32_t> gathered_;
    std::int32_t tmp_size_;
    OneBased<double> tmp_vec_;
    UpdateKernels kernels_;
    bool group_sources_ = kernels_.own && has_vectorized_update();
    bool merge_sources_ = kernels_.own && has_merged_one_column_update();
    std::int64_t neq_;
    std::int32_t merge_room_ = 0;  // most merged sources for the current target
    SourceGroup group_;
    MergedSources merged_;
    Target t_{};
    std::int32_t window_first_ = 0;
};

// Supernodes completed in increasing order, each receiving the updates of
// the complete supernodes on its update list.
class LeftLookingFactorization {
public:
    LeftLookingFactorization(const FactorStructure& s, double* fact_values, const NumericWork& w,
                             UpdateKernels kernels)
        : structure_(s), values_(fact_values), col_super_(s.col_super),
          sub_start_(s.sub_start), sub_index_(s.sub_index), fact_start_(s.fact_start),
          own_kernels_(kernels.own), update_link_(w.update_link),
          rows_left_(w.rows_left), tmp_size_(w.tmp_size), tmp_vec_(w.tmp_vec),
          updater_(s, fact_values,
                   TargetWork{w.row_offset, w.gathered_offset, w.tmp_size, w.tmp_vec}, kernels) {}

    std::int32_t run() {
        std::int32_t tiny_count = 0;
        clear_work();
        const double max_diag = largest_diagonal(structure_, values_);
        const OneBased<const std::int32_t> super_first(structure_.super_first);
        for (std::int32_t J = 1; J <= structure_.super_count; ++J) {
            const std::int32_t width = super_first[J + 1] - super_first[J];
            const std::int32_t list_len = sub_start_[J + 1] - sub_start_[J];
            if (width == 1 && update_link_[J] == 0 && own_kernels_) {
                // A lone column that no source updates (the many group
                // columns of a fixed-effects design): only its pivot, without
                // the row offsets that an update would need.
                take_pivot(list_len, OneBased<double>(values_).at(fact_start_[super_first[J]]),
                           max_diag, tiny_count);
            } else {
                updater_.begin(J);
                if (!receive_updates(J)) return -2;
                updater_.factor(max_diag, tiny_count);
            }
            file(J, sub_start_[J] + width, list_len - width);
        }
        return tiny_count != 0 ? -1 : 0;
    }

private:
    void clear_work() {
        for (std::int32_t S = 1; S <= structure_.super_count; ++S) update_link_[S] = 0;
        for (std::int32_t i = 1; i <= tmp_size_; ++i) tmp_vec_[i] = 0.0;
    }

    // Applies every supernode on J's list and files each on its next list;
    // false when a buffered update does not fit into tmp_vec.
    bool receive_updates(std::int32_t J) {
        std::int32_t K = update_link_[J];
        while (K > 0) {
            const std::int32_t m = rows_left_[K];
            if (own_kernels_ && m <= kFewRows && width_of(K) == 1) {
                const FewRowTarget few = updater_.few_row_target(sub_start_[K + 1] - m, m);
                if (few.entries != nullptr) {
                    K = receive_few_row_run(K, m, few);
                    continue;
                }
            }
            const std::int32_t next = update_link_[K];
            const std::int32_t q = updater_.apply(K, m);
            if (q == TargetUpdater::kNone) return false;
            file(K, sub_start_[K + 1] - m + q, m - q);
            K = next;
        }
        updater_.finish();
        return true;
    }

    std::int32_t width_of(std::int32_t S) const {
        const OneBased<const std::int32_t> super_first(structure_.super_first);
        return super_first[S + 1] - super_first[S];
    }

    // The run of one-column sources from K on whose remaining rows are
    // those of K (m <= kFewRows rows consecutive in the target's list, the
    // many group columns of a fixed-effects design updating its border):
    // applied with the entries they update held in registers, each entry
    // receiving the products in list order, each product subtracted from
    // it, as the sources applied one by one give.  Returns the source after
    // the run.
    std::int32_t receive_few_row_run(std::int32_t K, std::int32_t m, const FewRowTarget& few) {
        static_assert(kFewRows == 3, "one instance per shape of at most kFewRows rows");
        switch (m * 4 + few.q) {
            case 1 * 4 + 1: return receive_few_row_run<1, 1>(K, few);
            case 2 * 4 + 1: return receive_few_row_run<2, 1>(K, few);
            case 2 * 4 + 2: return receive_few_row_run<2, 2>(K, few);
            case 3 * 4 + 1: return receive_few_row_run<3, 1>(K, few);
            case 3 * 4 + 2: return receive_few_row_run<3, 2>(K, few);
            default: return receive_few_row_run<3, 3>(K, few);
        }
    }

    // The same for M rows into Q target columns.
    template <std::int32_t M, std::int32_t Q>
    std::int32_t receive_few_row_run(std::int32_t K, const FewRowTarget& few) {
        // The entries T(i, c), c = 1 .. Q, i = c .. M, column after column.
        constexpr std::int32_t kEntries = Q * M - Q * (Q - 1) / 2;
        std::array<double*, kEntries> entry{};
        std::array<double, kEntries> sum{};
        for (std::int32_t c = 1, e = 0; c <= Q; ++c) {
            double* column = few.entries + trapezoid_offset(c, few.target_len);
            for (std::int32_t i = c; i <= M; ++i, ++e) {
                entry[e] = column + (i - c);
                sum[e] = *entry[e];
            }
        }
        const OneBased<const std::int32_t> super_first(structure_.super_first);
        const OneBased<const double> values(values_);
        do {
            const std::int32_t next = update_link_[K];
            const OneBased<const double> x(values.at(fact_start_[super_first[K] + 1] - M));
            for (std::int32_t c = 1, e = 0; c <= Q; ++c) {
                for (std::int32_t i = c; i <= M; ++i, ++e) sum[e] = sum[e] - x[c] * x[i];
            }
            file(K, sub_start_[K + 1] - M + Q, M - Q);
            K = next;
        } while (K > 0 && has_rows_of_run(K, M, few));
        for (std::int32_t e = 0; e < kEntries; ++e) *entry[e] = sum[e];
        return K;
    }

    // Whether source K continues a run of one-column sources with m rows
    // from few.first_row to few.last_row.  Rows of a source that the
    // target receives all lie in the target's list, and only one set of m
    // of them runs consecutively from the one to the other.
    bool has_rows_of_run(std::int32_t K, std::int32_t m, const FewRowTarget& few) const {
        const std::int32_t end = sub_start_[K + 1];
        return rows_left_[K] == m && width_of(K) == 1 && sub_index_[end - m] == few.first_row &&
               sub_index_[end - 1] == few.last_row;
    }

    void file(std::int32_t S, std::int32_t pos, std::int32_t count) {
        file_on_update_list(S, pos, count, col_super_.data(), sub_index_.data(),
                            update_link_.data(), rows_left_.data());
    }

    FactorStructure structure_;
    double* values_;
    OneBased<const std::int32_t> col_super_;
    OneBased<const std::int32_t> sub_start_;
    OneBased<const std::int32_t> sub_index_;
    OneBased<const std::int32_t> fact_start_;
    bool own_kernels_;
    OneBased<std::int32_t> update_link_;
    OneBased<std::int32_t> rows_left_;
    std::int32_t tmp_size_;
    OneBased<double> tmp_vec_;
    TargetUpdater updater_;
};

}  // namespace

std::int32_t block_factor(std::int32_t neq, const FactorStructure& structure, double* fact_values,
                          std::int32_t int_work_size, std::int32_t* int_work,
                          std::int32_t tmp_size, double* tmp_vec, UpdateKernels kernels) {
    const std::int64_t sc = structure.super_count;
    if (int_work_size < 2 * std::int64_t{neq} + 2 * sc) return -3;
    NumericWork work;
    work.update_link = int_work;
    work.rows_left = int_work + sc;
    work.row_offset = int_work + 2 * sc;
    work.gathered_offset = int_work + 2 * sc + neq;
    work.tmp_size = tmp_size;
    work.tmp_vec = tmp_vec;
    return factor_supernodes(structure, fact_values, work, kernels);
}

std::int32_t factor_supernodes(const FactorStructure& structure, double* fact_values,
                               const NumericWork& work, UpdateKernels kernels) {
    return LeftLookingFactorization(structure, fact_values, work, kernels).run();
}

void file_on_update_list(std::int32_t S, std::int32_t pos, std::int32_t count,
                         const std::int32_t* col_super, const std::int32_t* sub_index,
                         std::int32_t* update_link, std::int32_t* rows_left) {
    const OneBased<const std::int32_t> super_of(col_super), rows(sub_index);
    const OneBased<std::int32_t> link(update_link), left(rows_left);
    if (count > 0) {
        const std::int32_t N = super_of[rows[pos]];
        link[S] = link[N];
        link[N] = S;
        left[S] = count;
    } else {
        left[S] = 0;
    }
}

double largest_diagonal(const FactorStructure& structure, const double* fact_values) {
    const OneBased<const std::int32_t> super_first(structure.super_first);
    const OneBased<const std::int32_t> fact_start(structure.fact_start);
    const OneBased<const double> values(fact_values);
    const std::int32_t neq = super_first[structure.super_count + 1] - 1;
    // The scan below keeps max_diag unless max_diag >= d holds.  Without a
    // NaN that is the largest entry (or 0), which four running maxima find
    // without one long chain of dependent comparisons; only the sign of a
    // zero result may differ, and the tiny-pivot test treats max_diag = -0
    // and +0 alike.  A NaN restarts the scan, which then runs as written.
    constexpr std::int32_t kLanes = 4;
    double lane_max[kLanes] = {0.0, 0.0, 0.0, 0.0};
    bool has_nan = false;
    std::int32_t j = 1;
    for (; j + kLanes - 1 <= neq; j += kLanes) {
        for (std::int32_t l = 0; l < kLanes; ++l) {
            const double d = values[fact_start[j + l]];
            has_nan |= d != d;
            if (!(lane_max[l] >= d)) lane_max[l] = d;
        }
    }
    for (; j <= neq; ++j) {
        const double d = values[fact_start[j]];
        has_nan |= d != d;
        if (!(lane_max[0] >= d)) lane_max[0] = d;
    }
    double max_diag = 0.0;
    if (!has_nan) {
        for (const double m : lane_max) {
            if (!(max_diag >= m)) max_diag = m;
        }
        return max_diag;
    }
    for (j = 1; j <= neq; ++j) {
        const double d = values[fact_start[j]];
        if (!(max_diag >= d)) max_diag = d;
    }
    return max_diag;
}

bool receive_source_updates(const FactorStructure& structure, double* fact_values,
                            const TargetWork& work, UpdateKernels kernels, std::int32_t J,
                            std::int32_t count, const std::int32_t* sources,
                            const std::int32_t* rows_left) {
    const OneBased<const std::int32_t> source(sources), rows(rows_left);
    TargetUpdater updater(structure, fact_values, work, kernels);
    updater.begin(J);
    for (std::int32_t i = 1; i <= count; ++i) {
        if (updater.apply(source[i], rows[i]) == TargetUpdater::kNone) return false;
    }
    updater.finish();
    return true;
}

bool receive_source_updates_in_columns(const FactorStructure& structure, double* fact_values,
                                       const TargetWork& work, UpdateKernels kernels,
                                       std::int32_t J, std::int32_t lo, std::int32_t hi,
                                       std::int32_t count, const std::int32_t* sources,
                                       const std::int32_t* rows_left) {
    const OneBased<const std::int32_t> source(sources), rows(rows_left);
    TargetUpdater updater(structure, fact_values, work, kernels);
    updater.begin_window(J, lo, hi);
    for (std::int32_t i = 1; i <= count; ++i) {
        if (updater.apply_in_window(source[i], rows[i]) == TargetUpdater::kNone) return false;
    }
    updater.finish();
    return true;
}

void factor_own_columns(const FactorStructure& structure, double* fact_values,
                        const TargetWork& work, UpdateKernels kernels, std::int32_t J,
                        double max_diag, std::int32_t& tiny_count) {
    TargetUpdater updater(structure, fact_values, work, kernels);
    updater.begin(J);
    updater.factor(max_diag, tiny_count);
}

void record_row_offsets(std::int32_t list_len, const std::int32_t* rows, std::int32_t* row_offset) {
    const OneBased<const std::int32_t> row(rows);
    const OneBased<std::int32_t> offset(row_offset);
    for (std::int32_t i = 1; i <= list_len; ++i) offset[row[i]] = list_len - i;
}

void gather_offsets(std::int32_t m, const std::int32_t* rows, const std::int32_t* row_offset,
                    std::int32_t* gathered_offset) {
    const OneBased<const std::int32_t> row(rows);
    const OneBased<const std::int32_t> offset(row_offset);
    const OneBased<std::int32_t> gathered(gathered_offset);
    for (std::int32_t i = 1; i <= m; ++i) gathered[i] = offset[row[i]];
}

void assemble_update(std::int32_t m, std::int32_t q, double* buffer,
                     const std::int32_t* gathered_offset, const std::int32_t* target_fact_start,
                     double* fact_values, std::int32_t list_len) {
    const OneBased<double> buf(buffer);
    const OneBased<const std::int32_t> offset(gathered_offset);
    const OneBased<const std::int32_t> fs(target_fact_start);
    const OneBased<double> values(fact_values);
    std::int32_t b = 0;
    for (std::int32_t c = 1; c <= q; ++c) {
        // Row r_c is entry `col` of the target's list, hence its column col.
        const std::int32_t col = list_len - offset[c];
        const std::int32_t last = fs[col + 1] - 1;
        for (std::int32_t i = c; i <= m; ++i) {
            ++b;
            const std::int32_t pos = last - offset[i];
            values[pos] = buf[b] + values[pos];
            buf[b] = 0.0;
        }
    }
}

void one_column_update(std::int32_t m, std::int32_t q, const std::int32_t* rows,
                       const double* values, const std::int32_t* fact_start, double* fact_values,
                       const std::int32_t* row_offset) {
    const OneBased<const std::int32_t> row(rows);
    const OneBased<const double> x(values);
    const OneBased<const std::int32_t> fs(fact_start);
    const OneBased<double> target(fact_values);
    const OneBased<const std::int32_t> offset(row_offset);
    for (std::int32_t c = 1; c <= q; ++c) {
        const std::int32_t last = fs[row[c] + 1] - 1;
        const double a = x[c];
        for (std::int32_t i = c; i <= m; ++i) {
            const std::int32_t pos = last - offset[row[i]];
            target[pos] = target[pos] - a * x[i];
        }
    }
}

void blocked_update(std::int32_t m, std::int32_t n, std::int32_t q,
                    const std::int32_t* source_blocks, const std::int32_t* src_start,
                    const double* src_vals, double* target, std::int32_t target_len,
                    vatel_matrix_kernel matrix_kernel) {
    const OneBased<const std::int32_t> blocks(source_blocks);
    const OneBased<const std::int32_t> starts(src_start);
    std::int32_t block = 1;
    for (std::int32_t first = 1; first <= n;) {
        const std::int32_t width = blocks[block++];
        call_matrix_kernel(matrix_kernel, m, width, q, starts.at(first), src_vals, target,
                           target_len);
        first += width;
    }
}

void factor_supernode(std::int32_t list_len, std::int32_t width, const std::int32_t* blocks,
                      const std::int32_t* fact_start, double* fact_values, double max_diag,
                      std::int32_t& tiny_count, UpdateKernels kernels) {
    const OneBased<const std::int32_t> block_width(blocks);
    const OneBased<const std::int32_t> fs(fact_start);
    const OneBased<double> values(fact_values);
    std::int32_t rows = list_len;
    std::int32_t block = 1;
    for (std::int32_t first = 1; first <= width;) {
        const std::int32_t bw = block_width[block++];
        factor_block(rows, bw, fs.at(first), fact_values, max_diag, tiny_count, kernels.vector);
        rows -= bw;
        first += bw;
        const std::int32_t rest = width - first + 1;
        if (rest > 0) {
            // The block just factored updates every remaining column.
            call_matrix_kernel(kernels.matrix, rows, bw, rest, fs.at(first - bw), fact_values,
                               values.at(fs[first]), rows);
        }
    }
}

namespace {

// Left-looking dense factorization of `width` columns whose first column
// has list_len entries, in blocks of block_width(rows, remaining) columns:
// each block first receives, in one matrix-kernel call, the products of all
// earlier columns, then is factored by factor_panel.
template <class BlockWidth, class FactorPanel>
void factor_left_looking(std::int32_t list_len, std::int32_t width, const std::int32_t* fact_start,
                         double* fact_values, UpdateKernels kernels, BlockWidth block_width,
                         FactorPanel factor_panel) {
    const OneBased<const std::int32_t> fs(fact_start);
    const OneBased<double> values(fact_values);
    std::int32_t rows = list_len;
    for (std::int32_t first = 1; first <= width;) {
        const std::int32_t bw = block_width(rows, width - first + 1);
        if (first > 1) {
            tiled_matrix_kernel(kernels, rows, first - 1, bw, fs.at(1), fact_values,
                               values.at(fs[first]), rows);
        }
        factor_panel(rows, bw, fs.at(first));
        rows -= bw;
        first += bw;
    }
}

// Blocks of the outer level: wide, so that every source value the kernel
// brings into the cache serves many target columns.  Blocks of the inner
// level: narrow, so that few columns go through the vector kernel.
constexpr std::int32_t kOuterBlockWidth = 128;
constexpr std::int32_t kInnerBlockWidth = 16;

}  // namespace

void factor_supernode_in_cache_blocks(std::int32_t list_len, std::int32_t width,
                                      const std::int32_t* fact_start, double* fact_values,
                                      double max_diag, std::int32_t& tiny_count,
                                      UpdateKernels kernels) {
    // Outer blocks of kOuterBlockWidth columns; each is factored in turn as a
    // supernode of its own, in blocks of kInnerBlockWidth columns that go
    // column by column through the vector kernel.
    auto outer_width = [](std::int32_t, std::int32_t remaining) {
        return std::min(kOuterBlockWidth, remaining);
    };
    auto inner_width = [](std::int32_t, std::int32_t remaining) {
        return std::min(kInnerBlockWidth, remaining);
    };
    auto factor_columns = [&](std::int32_t rows, std::int32_t bw, const std::int32_t* block_start) {
        factor_block(rows, bw, block_start, fact_values, max_diag, tiny_count, kernels.vector);
    };
    auto factor_outer_block = [&](std::int32_t rows, std::int32_t bw,
                                  const std::int32_t* block_start) {
        factor_left_looking(rows, bw, block_start, fact_values, kernels, inner_width,
                            factor_columns);
    };
    factor_left_looking(list_len, width, fact_start, fact_values, kernels, outer_width,
                        factor_outer_block);
}

void factor_block(std::int32_t rows, std::int32_t width, const std::int32_t* fact_start,
                  double* fact_values, double max_diag, std::int32_t& tiny_count,
                  vatel_vector_kernel vector_kernel) {
    const OneBased<double> values(fact_values);
    std::int32_t dpos = OneBased<const std::int32_t>(fact_start)[1];
    std::int32_t h = rows;
    for (std::int32_t t = 1; t <= width; ++t) {
        // Column t first receives the products of the block's earlier columns.
        if (t > 1) {
            call_vector_kernel(vector_kernel, h, t - 1, values.at(dpos), fact_start, fact_values);
        }
        take_pivot(h, values.at(dpos), max_diag, tiny_count);
        dpos += h;
        --h;
    }
}

void scale_vector(std::int32_t count, double factor, double* values) {
    const OneBased<double> v(values);
    for (std::int32_t i = 1; i <= count; ++i) v[i] = factor * v[i];
}

}  // namespace vatel::cholesky

namespace vatel::cholesky {

UpdateKernels update_kernels(vatel_matrix_kernel matrix_kernel,
                             vatel_vector_kernel vector_kernel) {
    UpdateKernels kernels{own_matrix_kernel(matrix_kernel), own_vector_kernel(vector_kernel)};
    kernels.own = kernels.matrix != matrix_kernel && kernels.vector != vector_kernel;
    return kernels;
}

}  // namespace vatel::cholesky

extern "C" {

VATEL_EXPORT void blkfct_(const int32_t* neq, const int32_t* super_count,
                          const int32_t* super_first, const int32_t* col_super,
                          const int32_t* split_sizes, const int32_t* sub_start,
                          const int32_t* sub_index, const int32_t* fact_start,
                          double* fact_values, const int32_t* int_work_size, int32_t* int_work,
                          const int32_t* tmp_size, double* tmp_vec, int32_t* info_flag,
                          vatel_matrix_kernel matrix_kernel, vatel_vector_kernel vector_kernel) {
    const vatel::cholesky::FactorStructure structure{*super_count, super_first, col_super,
                                                     split_sizes, sub_start,   sub_index,
                                                     fact_start};
    *info_flag = vatel::cholesky::block_factor(
        *neq, structure, fact_values, *int_work_size, int_work, *tmp_size, tmp_vec,
        vatel::cholesky::update_kernels(matrix_kernel, vector_kernel));
}

VATEL_EXPORT void blkfc2_(const int32_t* super_count, const int32_t* super_first,
                          const int32_t* col_super, const int32_t* split_sizes,
                          const int32_t* sub_start, const int32_t* sub_index,
                          const int32_t* fact_start, double* fact_values, int32_t* update_link,
                          int32_t* rows_left, int32_t* row_offset, int32_t* gathered_offset,
                          const int32_t* tmp_size, double* tmp_vec, int32_t* info_flag,
                          vatel_matrix_kernel matrix_kernel, vatel_vector_kernel vector_kernel) {
    const vatel::cholesky::FactorStructure structure{*super_count, super_first, col_super,
                                                     split_sizes, sub_start,   sub_index,
                                                     fact_start};
    const vatel::cholesky::NumericWork work{update_link, rows_left, row_offset,
                                            gathered_offset, *tmp_size, tmp_vec};
    *info_flag = vatel::cholesky::factor_supernodes(
        structure, fact_values, work,
        vatel::cholesky::update_kernels(matrix_kernel, vector_kernel));
}

VATEL_EXPORT void assmb_(const int32_t* m, const int32_t* q, double* buffer,
                         const int32_t* gathered_offset, const int32_t* fact_start,
                         double* fact_values, const int32_t* list_len) {
    vatel::cholesky::assemble_update(*m, *q, buffer, gathered_offset, fact_start, fact_values,
                                     *list_len);
}

VATEL_EXPORT void chlsup_(const int32_t* list_len, const int32_t* width,
                          const int32_t* split_sizes, const int32_t* fact_start,
                          double* fact_values, const double* max_diag, int32_t* tiny_count,
                          const int32_t* /*status*/, vatel_matrix_kernel matrix_kernel,
                          vatel_vector_kernel vector_kernel) {
    vatel::cholesky::factor_supernode(*list_len, *width, split_sizes, fact_start, fact_values,
                                      *max_diag, *tiny_count,
                                      vatel::cholesky::update_kernels(matrix_kernel,
                                                                      vector_kernel));
}

VATEL_EXPORT void pchol_(const int32_t* m, const int32_t* width, const int32_t* fact_start,
                         double* fact_values, const double* max_diag, int32_t* tiny_count,
                         const int32_t* /*status*/, vatel_vector_kernel vector_kernel) {
    vatel::cholesky::factor_block(*m, *width, fact_start, fact_values, *max_diag, *tiny_count,
                                  vatel::cholesky::own_vector_kernel(vector_kernel));
}

VATEL_EXPORT void dscal1_(const int32_t* count, const double* factor, double* values) {
    vatel::cholesky::scale_vector(*count, *factor, values);
}

VATEL_EXPORT void igathr_(const int32_t* m, const int32_t* rows, const int32_t* row_offset,
                          int32_t* gathered_offset) {
    vatel::cholesky::gather_offsets(*m, rows, row_offset, gathered_offset);
}

VATEL_EXPORT void ldindx_(const int32_t* list_len, const int32_t* rows, int32_t* row_offset) {
    vatel::cholesky::record_row_offsets(*list_len, rows, row_offset);
}

VATEL_EXPORT void mmpyi_(const int32_t* m, const int32_t* q, const int32_t* rows,
                         const double* values, const int32_t* fact_start, double* fact_values,
                         const int32_t* row_offset) {
    vatel::cholesky::one_column_update(*m, *q, rows, values, fact_start, fact_values, row_offset);
}

VATEL_EXPORT void mmpy_(const int32_t* m, const int32_t* n, const int32_t* q,
                        const int32_t* split_sizes, const int32_t* src_start,
                        const double* src_vals, double* target, const int32_t* target_len,
                        vatel_matrix_kernel matrix_kernel) {
    vatel::cholesky::blocked_update(*m, *n, *q, split_sizes, src_start, src_vals, target,
                                    *target_len, vatel::cholesky::own_matrix_kernel(matrix_kernel));
}

}  // extern "C"
