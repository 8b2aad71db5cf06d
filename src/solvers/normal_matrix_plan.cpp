// Pattern, term map and merge list of the normal matrix formed in place
// (see normal_matrix_plan.h).
#include "solvers/normal_matrix_plan.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>
#include <utility>
#include <vector>

#include "boundary/one_based.h"
#include "platform/cpu_features.h"
#include "solvers/frisch_newton.h"
#include "solvers/normal_matrix_fill.h"

namespace vatel::solvers {

namespace {

// Rows of a result built one after another, each column's position within
// the current row found through a marker indexed by column (0: absent).
class PatternBuilder {
public:
    PatternBuilder(std::int32_t rows, std::int32_t cols, std::int64_t limit)
        : marker_(static_cast<std::size_t>(cols) + 1, 0), limit_(limit) {
        out_.ptr.reserve(static_cast<std::size_t>(rows) + 1);
        out_.ptr.push_back(1);
    }

    // Appends column j to the current row unless it is there already, or
    // always when `always` (the sum copies its first operand's row entry for
    // entry).  False once the result would pass the limit.
    bool add(std::int32_t j, bool always) {
        if (!always && marker_[j] != 0) return true;
        if (static_cast<std::int64_t>(out_.col.size()) >= limit_) return false;
        out_.col.push_back(j);
        marker_[j] = static_cast<std::int32_t>(out_.col.size());
        return true;
    }

    void finish_row() {
        const std::int32_t start = out_.ptr.back();
        for (std::size_t k = static_cast<std::size_t>(start) - 1; k < out_.col.size(); ++k)
            marker_[out_.col[k]] = 0;
        out_.ptr.push_back(static_cast<std::int32_t>(out_.col.size()) + 1);
    }

    OwnedPattern take() { return std::move(out_); }
    static OwnedPattern too_large() { return OwnedPattern{}; }

private:
    OwnedPattern out_;
    std::vector<std::int32_t> marker_;
    std::int64_t limit_;
};

}  // namespace

OwnedPattern sum_pattern(std::int32_t rows, std::int32_t cols, const OwnedPattern& f,
                         const OwnedPattern& g, std::int64_t limit) {
    const OneBased<const std::int32_t> fc(f.col.data()), fp(f.ptr.data()), gc(g.col.data()),
        gp(g.ptr.data());
    PatternBuilder builder(rows, cols, limit);
    for (std::int32_t i = 1; i <= rows; ++i) {
        for (std::int32_t k = fp[i]; k < fp[i + 1]; ++k) {
            if (!builder.add(fc[k], true)) return PatternBuilder::too_large();
        }
        for (std::int32_t k = gp[i]; k < gp[i + 1]; ++k) {
            if (!builder.add(gc[k], false)) return PatternBuilder::too_large();
        }
        builder.finish_row();
    }
    return builder.take();
}

// ---------------------------------------------------------------------------
// Term map

namespace {

bool sorted_by_column(const OneBased<const std::int32_t>& col, std::int32_t first,
                      std::int32_t end) {
    for (std::int32_t k = first + 1; k < end; ++k) {
        if (col[k] < col[k - 1]) return false;
    }
    return true;
}

// Calls task(item, worker) for item = 0..count-1, handed out to at most
// `threads` threads (worker: the number of the thread running the item, for
// its own scratch).  The tasks allocate, and an exception must not leave a
// parallel region: a failed allocation stops the items not yet started and
// is thrown again on the calling thread once every running item is done.
template <class Task>
void for_each_allocating(std::int64_t count, int threads, Task&& task) {
    std::atomic<bool> failed{false};
    platform::for_each_on_team(count, threads, [&](std::int64_t item, int worker) {
        if (failed.load(std::memory_order_relaxed)) return;
        try {
            task(item, worker);
        } catch (const std::exception&) {
            failed.store(true);
        }
    });
    if (failed.load()) throw std::bad_alloc();
}

// Runs of up to chunk_rows consecutive rows of L sorted by column (a row
// out of column order stands alone), and their events: for each chunk its
// entries of L in increasing column order, each as the number of its row
// within the chunk, the entries of each row in storage order.
struct ChunkSchedule {
    std::vector<std::int32_t> first;   // chunks+1: first row of each, then rows+1
    std::vector<std::uint8_t> merged;  // per chunk: its events need the merge
    std::vector<std::uint8_t> events;  // nnz(L), chunk by chunk
    std::vector<std::int32_t> lo, hi;  // per chunk, windowed only: its columns lo..hi
};

// The columns lo..hi that the rows of a chunk need (lo > hi: none).
struct ColumnWindow {
    std::int32_t lo = 1;
    std::int32_t hi = 0;
    bool empty() const { return lo > hi; }
    std::int64_t width() const { return empty() ? 0 : std::int64_t{hi} - lo + 1; }
    ColumnWindow joined(const ColumnWindow& other) const {
        if (empty()) return other;
        if (other.empty()) return *this;
        return {std::min(lo, other.lo), std::max(hi, other.hi)};
    }
};

// A row joins its neighbours' chunk only while the joined window stays
// within kWindowGrowth times the narrower of the row's and the chunk's
// windows plus kWindowSlack columns: a row with a much wider window (a
// column placed early in the ordering) or a much narrower one starts a
// chunk of its own.
constexpr double kWindowGrowth = 1.5;
constexpr std::int64_t kWindowSlack = 64;

bool windows_compatible(const ColumnWindow& chunk, const ColumnWindow& row) {
    if (chunk.empty() || row.empty()) return true;
    const std::int64_t joined = chunk.joined(row).width();
    const std::int64_t narrower = std::min(chunk.width(), row.width());
    return static_cast<double>(joined) <=
           kWindowGrowth * static_cast<double>(narrower) + static_cast<double>(kWindowSlack);
}

// The windows of the rows of a windowed map, by row - 1, and the scratch
// that a chunk's rows may take.
struct RowWindows {
    const std::vector<ColumnWindow>* rows;
    std::int64_t block_bytes;
};

// Groups of consecutive chunks with nearly equal numbers of entries of L,
// about `parts` of them: group g holds chunks bounds[g]..bounds[g+1]-1.  A
// chunk is never split, so a group may hold more than its share (a dense
// intercept row) and fewer groups may result.
std::vector<std::int32_t> chunk_groups(const std::vector<std::int32_t>& first,
                                       const OneBased<const std::int32_t>& lp, int parts) {
    const std::int32_t chunks = static_cast<std::int32_t>(first.size()) - 1;
    std::vector<std::int32_t> bounds{0};
    if (chunks <= 0) return bounds;
    const std::int64_t base = lp[first.front()];
    const std::int64_t entries = std::int64_t{lp[first.back()]} - base;
    for (int g = 1; g < parts; ++g) {
        const std::int64_t target = base + entries * g / parts;
        // The first chunk whose entries begin at or after the target.
        std::int32_t lo = bounds.back(), hi = chunks;
        while (lo < hi) {
            const std::int32_t mid = lo + (hi - lo) / 2;
            if (lp[first[static_cast<std::size_t>(mid)]] < target) {
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        if (lo > bounds.back() && lo < chunks) bounds.push_back(lo);
    }
    bounds.push_back(chunks);
    return bounds;
}

// The chunk boundaries: a chunk closes at chunk_rows rows, before a row out
// of column order, and after such a row; with windows also before a row
// whose window is not compatible with the chunk's or would take the
// chunk's rows past the block (each chunk's window is then recorded).
void chunk_boundaries(std::int32_t rows, const OneBased<const std::int32_t>& lc,
                      const OneBased<const std::int32_t>& lp, std::int32_t chunk_rows,
                      int threads, ChunkSchedule& out, const RowWindows* windows = nullptr) {
    std::vector<std::uint8_t> sorted(static_cast<std::size_t>(rows) + 1, 0);
    for_row_blocks(rows, kit::CsrView(nullptr, lc.data(), lp.data()), threads,
                   [&](std::int32_t first, std::int32_t last) {
                       for (std::int32_t i = first; i <= last; ++i)
                           sorted[static_cast<std::size_t>(i)] =
                               sorted_by_column(lc, lp[i], lp[i + 1]) ? 1 : 0;
                   });
    ColumnWindow current;
    for (std::int32_t i = 1; i <= rows; ++i) {
        const bool row_sorted = sorted[static_cast<std::size_t>(i)] != 0;
        bool open = !out.first.empty() && out.merged.back() != 0 &&
                    i - out.first.back() < chunk_rows;
        ColumnWindow row;
        if (windows != nullptr) {
            row = (*windows->rows)[static_cast<std::size_t>(i) - 1];
            const std::int64_t count = i - (out.first.empty() ? i : out.first.back()) + 1;
            const std::int64_t bytes = count * std::max<std::int64_t>(1, current.joined(row).width()) *
                                       static_cast<std::int64_t>(sizeof(double));
            open = open && windows_compatible(current, row) && bytes <= windows->block_bytes;
        }
        if (!(open && row_sorted)) {
            if (windows != nullptr && !out.first.empty()) {
                out.lo.push_back(current.lo);
                out.hi.push_back(current.hi);
            }
            out.first.push_back(i);
            out.merged.push_back(row_sorted ? 1 : 0);
            current = row;
        } else {
            current = current.joined(row);
        }
    }
    if (windows != nullptr && !out.first.empty()) {
        out.lo.push_back(current.lo);
        out.hi.push_back(current.hi);
    }
    out.first.push_back(rows + 1);
}

// The events of the chunks first_chunk..end_chunk-1: the entries of the
// merged chunks are bucketed by column (rows in increasing order within
// each bucket) and dealt to their chunks in increasing column; the others
// keep storage order (slot 0, as the events are set on entry).  Each
// chunk's events depend on its own entries alone, so groups of chunks may
// be dealt independently, each with buckets of its own.
void deal_events(const OneBased<const std::int32_t>& lc, const OneBased<const std::int32_t>& lp,
                 std::int32_t first_chunk, std::int32_t end_chunk, ChunkSchedule& out) {
    const std::int32_t base = lp[1];
    const std::int32_t first_row = out.first[static_cast<std::size_t>(first_chunk)];
    const std::int32_t end_row = out.first[static_cast<std::size_t>(end_chunk)];
    std::int32_t columns = 0;
    for (std::int32_t ka = lp[first_row]; ka < lp[end_row]; ++ka) columns = std::max(columns, lc[ka]);
    std::vector<std::int32_t> bucket_start(static_cast<std::size_t>(columns) + 2, 0);
    // The chunk of each row of the group (-1: not merged), by row - first_row.
    std::vector<std::int32_t> chunk_of(static_cast<std::size_t>(end_row - first_row), -1);
    for (std::int32_t c = first_chunk; c < end_chunk; ++c) {
        if (out.merged[static_cast<std::size_t>(c)] == 0) continue;
        for (std::int32_t i = out.first[static_cast<std::size_t>(c)];
             i < out.first[static_cast<std::size_t>(c) + 1]; ++i) {
            chunk_of[static_cast<std::size_t>(i - first_row)] = c;
            for (std::int32_t ka = lp[i]; ka < lp[i + 1]; ++ka)
                ++bucket_start[static_cast<std::size_t>(lc[ka]) + 1];
        }
    }
    for (std::size_t o = 1; o < bucket_start.size(); ++o) bucket_start[o] += bucket_start[o - 1];
    std::vector<std::int32_t> bucket_rows(static_cast<std::size_t>(bucket_start.back()));
    for (std::int32_t i = first_row; i < end_row; ++i) {
        if (chunk_of[static_cast<std::size_t>(i - first_row)] < 0) continue;
        for (std::int32_t ka = lp[i]; ka < lp[i + 1]; ++ka) {
            std::int32_t& next_in_bucket = bucket_start[static_cast<std::size_t>(lc[ka])];
            bucket_rows[static_cast<std::size_t>(next_in_bucket++)] = i;
        }
    }
    std::vector<std::int32_t> next_event(static_cast<std::size_t>(end_chunk - first_chunk));
    for (std::int32_t c = first_chunk; c < end_chunk; ++c)
        next_event[static_cast<std::size_t>(c - first_chunk)] =
            lp[out.first[static_cast<std::size_t>(c)]] - base;
    for (const std::int32_t i : bucket_rows) {
        const std::int32_t c = chunk_of[static_cast<std::size_t>(i - first_row)];
        std::int32_t& event = next_event[static_cast<std::size_t>(c - first_chunk)];
        out.events[static_cast<std::size_t>(event++)] =
            static_cast<std::uint8_t>(i - out.first[static_cast<std::size_t>(c)]);
    }
}

// The schedule of L's chunks; on threads, groups of chunks are dealt side
// by side (the same events as one group).
ChunkSchedule chunk_schedule(std::int32_t rows, const OneBased<const std::int32_t>& lc,
                             const OneBased<const std::int32_t>& lp, std::int32_t chunk_rows,
                             int threads, const RowWindows* windows = nullptr) {
    ChunkSchedule out;
    chunk_boundaries(rows, lc, lp, chunk_rows, threads, out, windows);
    out.events.assign(static_cast<std::size_t>(lp[rows + 1] - lp[1]), 0);
    // Each group counts its columns in buckets as long as L has columns:
    // one group per thread.
    const std::vector<std::int32_t> groups = chunk_groups(out.first, lp, threads);
    for_each_allocating(static_cast<std::int64_t>(groups.size()) - 1, threads,
                        [&](std::int64_t g, int) {
                            deal_events(lc, lp, groups[static_cast<std::size_t>(g)],
                                        groups[static_cast<std::size_t>(g) + 1], out);
                        });
    return out;
}

// Rows per chunk when each row takes row_bytes of scratch.
std::int32_t rows_within(std::int64_t block_bytes, std::int64_t row_bytes) {
    return static_cast<std::int32_t>(
        std::clamp<std::int64_t>(block_bytes / row_bytes, 1, TermMap::kMaxChunkRows));
}

// ---------------------------------------------------------------------------
// Chunks walked by their observations
//
// When R is the transpose of L (as patterns) and the rows of both are
// sorted by column, the rows of a chunk that hold an observation j are the
// run of row j of R that falls within the chunk, in increasing order.  A
// chunk then needs no events: it walks its observations in increasing
// order and reads off, from each one's row of R, the slots that hold it;
// that is the order of its events (observations increasing, the rows of
// each in increasing order).  The observations themselves come from a bit
// set of the chunk's entries of L.

// The number of observations of L: its largest column (0 when empty).
std::int32_t largest_column(std::int32_t rows, const OneBased<const std::int32_t>& lc,
                            const OneBased<const std::int32_t>& lp) {
    std::int32_t most = 0;
    for (std::int32_t ka = lp[1]; ka < lp[rows + 1]; ++ka) most = std::max(most, lc[ka]);
    return most;
}

// Whether R (rows 1..r_rows over the columns 1..rows) is the transpose of
// L (rows 1..rows over the columns 1..r_rows) as patterns, with every row
// of both strictly increasing.  R is read once, block of rows by block of
// rows on threads, each block against a cursor in every row of L: block b
// starts row i at the first entry whose column is at least the block's
// first row (by binary search; the row's start for the first block), and
// each entry (j, i) of R must find j at row i's cursor, which then moves
// on, but never into the next block's start (the row's end for the last
// block).  So the blocks match disjoint runs of each row of L, in
// increasing order, whatever the searches returned; and as L and R hold
// as many entries, every entry of L is matched once.
bool sorted_transposes_by_blocks(std::int32_t rows, const OneBased<const std::int32_t>& lc,
                       const OneBased<const std::int32_t>& lp, std::int32_t r_rows,
                       const OneBased<const std::int32_t>& rc,
                       const OneBased<const std::int32_t>& rp, int threads) {
    if (rows < 1 || r_rows < 1) return false;
    const std::int64_t entries = std::int64_t{lp[rows + 1]} - lp[1];
    if (std::int64_t{rp[r_rows + 1]} - rp[1] != entries) return false;
    const kit::CsrView r_rows_view(nullptr, rc.data(), rp.data());
    const int blocks = row_block_count(r_rows, r_rows_view, threads);
    const std::size_t row_count = static_cast<std::size_t>(rows);
    // cursor[b * rows + i - 1]: where block b starts row i of L.
    std::vector<std::int32_t> cursor((static_cast<std::size_t>(blocks) + 1) * row_count);
    std::vector<std::int32_t> block_first(static_cast<std::size_t>(blocks) + 1);
    for (int b = 0; b <= blocks; ++b)
        block_first[static_cast<std::size_t>(b)] = row_block_start(r_rows, r_rows_view, b, blocks);
    for (std::int32_t i = 1; i <= rows; ++i) {
        const std::size_t at = static_cast<std::size_t>(i) - 1;
        cursor[at] = lp[i];
        cursor[static_cast<std::size_t>(blocks) * row_count + at] = lp[i + 1];
        for (int b = 1; b < blocks; ++b) {
            const std::int32_t* const row = lc.at(lp[i]);
            const std::int32_t* const found =
                std::lower_bound(row, lc.at(lp[i + 1]), block_first[static_cast<std::size_t>(b)]);
            cursor[static_cast<std::size_t>(b) * row_count + at] =
                lp[i] + static_cast<std::int32_t>(found - row);
        }
    }
    std::vector<std::uint8_t> block_ok(static_cast<std::size_t>(blocks), 0);
    platform::for_tasks(blocks, threads, [&](int b) {
        const std::int32_t* const start = cursor.data() + static_cast<std::size_t>(b) * row_count;
        // The block's own cursors: the next block's starts stay as found.
        std::vector<std::int32_t> next(start, start + row_count);
        const OneBased<std::int32_t> at(next.data());
        const OneBased<const std::int32_t> stop(start + row_count);
        for (std::int32_t j = block_first[static_cast<std::size_t>(b)];
             j < block_first[static_cast<std::size_t>(b) + 1]; ++j) {
            std::int32_t previous = 0;
            for (std::int32_t kb = rp[j]; kb < rp[j + 1]; ++kb) {
                const std::int32_t i = rc[kb];
                if (i <= previous || i > rows) return;
                previous = i;
                std::int32_t& ka = at[i];
                if (ka >= stop[i] || lc[ka] != j) return;
                ++ka;
            }
        }
        block_ok[static_cast<std::size_t>(b)] = 1;
    });
    return std::find(block_ok.begin(), block_ok.end(), 0) == block_ok.end();
}

// The operands of C = L R as far as known: R the sorted transpose of L,
// with as many rows as L's largest column, or nothing known.
KnownTranspose transposed_operands(std::int32_t rows, const OneBased<const std::int32_t>& lc,
                                   const OneBased<const std::int32_t>& lp,
                                   const OneBased<const std::int32_t>& rc,
                                   const OneBased<const std::int32_t>& rp, int threads) {
    const std::int32_t observations = largest_column(rows, lc, lp);
    if (!sorted_transposes_by_blocks(rows, lc, lp, observations, rc, rp, threads))
        return KnownTranspose{true, 0};
    return KnownTranspose{true, observations};
}

// The lowest set bit of a nonzero word.
int lowest_bit(std::uint64_t word) {
#if defined(__GNUC__)
    return __builtin_ctzll(word);
#else
    int bit = 0;
    while ((word & 1) == 0) {
        word >>= 1;
        ++bit;
    }
    return bit;
#endif
}

// A set of observations, one bit each (bit j % 64 of word j / 64), clear
// between uses.
struct ObservationSet {
    std::vector<std::uint64_t> words;
    explicit ObservationSet(std::int32_t observations)
        : words(static_cast<std::size_t>(observations) / 64 + 1, 0) {}
};

// The observations of the rows first..first+count-1 of L (sorted rows),
// each once and in increasing order, appended to `out`.
void chunk_observations(const OneBased<const std::int32_t>& lc,
                        const OneBased<const std::int32_t>& lp, std::int32_t first,
                        std::int32_t count, ObservationSet& seen,
                        std::vector<std::int32_t>& out) {
    std::uint64_t* const words = seen.words.data();
    std::int32_t lo = 0, hi = 0;
    for (std::int32_t i = first; i < first + count; ++i) {
        if (lp[i] == lp[i + 1]) continue;
        lo = hi == 0 ? lc[lp[i]] : std::min(lo, lc[lp[i]]);
        hi = std::max(hi, lc[lp[i + 1] - 1]);
        for (std::int32_t ka = lp[i]; ka < lp[i + 1]; ++ka)
            words[lc[ka] / 64] |= std::uint64_t{1} << (lc[ka] % 64);
    }
    if (hi == 0) return;
    for (std::int32_t w = lo / 64; w <= hi / 64; ++w) {
        std::uint64_t word = words[w];
        words[w] = 0;
        for (; word != 0; word &= word - 1) out.push_back(w * 64 + lowest_bit(word));
    }
}

// Calls visit(slot, j) for the events of the chunk of rows first..last in
// order, from its observations (chunk_observations): for each j, the
// slots of the chunk's rows in row j of R.  The rows of R of later
// observations are fetched meanwhile.
template <class Visit>
void for_each_observation_event(const OneBased<const std::int32_t>& rc,
                                const OneBased<const std::int32_t>& rp, std::int32_t first,
                                std::int32_t last, const std::vector<std::int32_t>& observations,
                                Visit&& visit) {
    const std::size_t count = observations.size();
    const std::size_t ahead = static_cast<std::size_t>(fill_detail::kLookAhead);
    for (std::size_t t = 0; t < count; ++t) {
        if (t + 2 * ahead < count) fill_detail::prefetch(rp.at(observations[t + 2 * ahead]));
        if (t + ahead < count) {
            const std::int32_t later = observations[t + ahead];
            fill_detail::prefetch_range(rc.at(rp[later]), rc.at(rp[later + 1]));
        }
        const std::int32_t j = observations[t];
        std::int32_t k = rp[j];
        const std::int32_t end = rp[j + 1];
        while (k < end && rc[k] < first) ++k;
        for (; k < end && rc[k] <= last; ++k) visit(rc[k] - first, j);
    }
}

}  // namespace

namespace {

// The columns of C's rows of the chunks first_chunk..end_chunk-1, appended
// to `cols` row after row, and each row's length in row_length (by row - 1).
// seen and lists are the chunk's marks and column lists (most rows by
// `width`, marks clear on entry and on return).  walk(first, count, visit)
// calls visit(slot, j) for the events of the chunk of rows
// first..first+count-1 in order (j: the event's observation).  False, with
// the work abandoned, once `total` (the entries found by every group so
// far) passes the limit.
template <class Walk>
bool pattern_of_chunks(const OneBased<const std::int32_t>& rc,
                       const OneBased<const std::int32_t>& rp,
                       const std::vector<std::int32_t>& chunk_first, std::int32_t first_chunk,
                       std::int32_t end_chunk, std::int64_t width, std::uint8_t* seen,
                       std::int32_t* lists, std::vector<std::int32_t>& cols,
                       std::vector<std::int32_t>& row_length, std::atomic<std::int64_t>& total,
                       std::int64_t limit, Walk&& walk) {
    std::int32_t length[TermMap::kMaxChunkRows];
    for (std::int32_t c = first_chunk; c < end_chunk; ++c) {
        const std::int32_t first = chunk_first[static_cast<std::size_t>(c)];
        const std::int32_t count = chunk_first[static_cast<std::size_t>(c) + 1] - first;
        for (std::int32_t slot = 0; slot < count; ++slot) length[slot] = 0;
        walk(first, count, [&](std::int32_t slot, std::int32_t j) {
            std::uint8_t* const mark = seen + slot * width;
            std::int32_t* const list = lists + slot * width;
            for (std::int32_t kb = rp[j], kb_end = rp[j + 1]; kb < kb_end; ++kb) {
                const std::int32_t col = rc[kb];
                if (mark[col] != 0) continue;
                mark[col] = 1;
                list[length[slot]++] = col;
            }
        });
        std::int64_t entries = 0;
        for (std::int32_t slot = 0; slot < count; ++slot) {
            const std::int32_t* const list = lists + slot * width;
            std::uint8_t* const mark = seen + slot * width;
            for (std::int32_t k = 0; k < length[slot]; ++k) mark[list[k]] = 0;
            entries += length[slot];
        }
        if (total.fetch_add(entries) + entries > limit) return false;
        for (std::int32_t slot = 0; slot < count; ++slot) {
            const std::int32_t* const list = lists + slot * width;
            cols.insert(cols.end(), list, list + length[slot]);
            row_length[static_cast<std::size_t>(first + slot) - 1] = length[slot];
        }
    }
    return true;
}

}  // namespace

bool sorted_transpose(std::int32_t rows, const std::int32_t* l_col, const std::int32_t* l_ptr,
                      std::int32_t observations, const std::int32_t* r_col,
                      const std::int32_t* r_ptr, int threads) {
    const OneBased<const std::int32_t> lc(l_col), lp(l_ptr), rc(r_col), rp(r_ptr);
    return sorted_transposes_by_blocks(rows, lc, lp, observations, rc, rp,
                                       platform::usable_threads(threads));
}

KnownTranspose check_transpose(std::int32_t rows, const std::int32_t* l_col,
                               const std::int32_t* l_ptr, std::int32_t observations,
                               const std::int32_t* r_col, const std::int32_t* r_ptr,
                               int threads) {
    const bool sorted = sorted_transpose(rows, l_col, l_ptr, observations, r_col, r_ptr, threads);
    return KnownTranspose{true, sorted ? observations : 0};
}

OwnedPattern product_pattern(std::int32_t rows, std::int32_t cols, const std::int32_t* l_col,
                             const std::int32_t* l_ptr, const std::int32_t* r_col,
                             const std::int32_t* r_ptr, std::int64_t limit, int threads,
                             KnownTranspose transpose) {
    // Rows of C are built a chunk at a time, like the fill: each row of the
    // chunk gets a column mark and a list of its columns in the order of
    // their first term, which is the order of the general product because
    // each row's entries of L come in storage order.  On threads, groups
    // of chunks are built side by side, each into a list of its own, and
    // the lists are joined in row order.  When R is the sorted transpose
    // of L, the chunks walk their observations instead of dealt events
    // (the same events in the same order).
    threads = platform::usable_threads(threads);
    const OneBased<const std::int32_t> lc(l_col), lp(l_ptr), rc(r_col), rp(r_ptr);
    const std::int64_t width = static_cast<std::int64_t>(cols) + 1;
    const std::int32_t chunk_rows = rows_within(
        platform::l2_cache_bytes() / 2,
        width * static_cast<std::int64_t>(sizeof(std::uint8_t) + sizeof(std::int32_t)));
    if (!transpose.checked) transpose = transposed_operands(rows, lc, lp, rc, rp, threads);
    const bool by_observations = transpose.sorted();
    const std::int32_t observations = transpose.observations;
    ChunkSchedule schedule;
    if (by_observations) {
        chunk_boundaries(rows, lc, lp, chunk_rows, threads, schedule);
    } else {
        schedule = chunk_schedule(rows, lc, lp, chunk_rows, threads);
    }
    std::int32_t most = 1;
    for (std::size_t c = 0; c + 1 < schedule.first.size(); ++c)
        most = std::max(most, schedule.first[c + 1] - schedule.first[c]);
    // Several groups per thread, handed out as threads come free.
    const std::vector<std::int32_t> groups =
        chunk_groups(schedule.first, lp, threads > 1 ? 4 * threads : 1);
    const std::size_t group_count = groups.size() - 1;
    const std::size_t scratch = static_cast<std::size_t>(most * width);
    std::vector<std::uint8_t> seen(static_cast<std::size_t>(threads) * scratch, 0);
    std::vector<std::int32_t> lists(static_cast<std::size_t>(threads) * scratch);
    std::vector<std::vector<std::int32_t>> group_cols(group_count);
    std::vector<std::int32_t> row_length(static_cast<std::size_t>(rows), 0);
    // Each thread's observation set and list of a chunk's observations.
    std::vector<ObservationSet> observed(by_observations ? static_cast<std::size_t>(threads) : 0,
                                         ObservationSet(observations));
    std::vector<std::vector<std::int32_t>> chunk_obs(observed.size());
    std::atomic<std::int64_t> total{0};
    std::atomic<bool> too_large{false};
    const fill_detail::EventOperands in{lc, lp, rc, rp, OneBased<const double>(),
                                        OneBased<const double>()};
    const std::int32_t base = lp[1];
    for_each_allocating(
        static_cast<std::int64_t>(group_count), threads, [&](std::int64_t g, int worker) {
            if (too_large.load(std::memory_order_relaxed)) return;
            const std::size_t w = static_cast<std::size_t>(worker);
            const auto walk_events = [&](std::int32_t first, std::int32_t count, auto&& visit) {
                fill_detail::for_each_event(
                    in, first, count, schedule.events.data() + (lp[first] - base),
                    [&](std::int32_t slot, std::int32_t ka, std::int32_t) { visit(slot, lc[ka]); });
            };
            const auto walk_observations = [&](std::int32_t first, std::int32_t count,
                                               auto&& visit) {
                chunk_obs[w].clear();
                chunk_observations(lc, lp, first, count, observed[w], chunk_obs[w]);
                for_each_observation_event(rc, rp, first, first + count - 1, chunk_obs[w], visit);
            };
            const std::int32_t first_chunk = groups[static_cast<std::size_t>(g)];
            const std::int32_t end_chunk = groups[static_cast<std::size_t>(g) + 1];
            std::vector<std::int32_t>& out_cols = group_cols[static_cast<std::size_t>(g)];
            const bool fits =
                by_observations
                    ? pattern_of_chunks(rc, rp, schedule.first, first_chunk, end_chunk, width,
                                        seen.data() + w * scratch, lists.data() + w * scratch,
                                        out_cols, row_length, total, limit, walk_observations)
                    : pattern_of_chunks(rc, rp, schedule.first, first_chunk, end_chunk, width,
                                        seen.data() + w * scratch, lists.data() + w * scratch,
                                        out_cols, row_length, total, limit, walk_events);
            if (!fits) too_large.store(true);
        });
    if (too_large.load()) return OwnedPattern{};

    OwnedPattern out;
    out.ptr.resize(static_cast<std::size_t>(rows) + 1);
    out.ptr[0] = 1;
    for (std::size_t i = 0; i < static_cast<std::size_t>(rows); ++i)
        out.ptr[i + 1] = out.ptr[i] + row_length[i];
    if (group_count == 1) {
        out.col = std::move(group_cols[0]);
        return out;
    }
    out.col.resize(static_cast<std::size_t>(total.load()));
    platform::for_tasks(static_cast<int>(group_count), threads, [&](int g) {
        // The group's columns start where its first row starts.
        const std::size_t group = static_cast<std::size_t>(g);
        const std::int32_t first_row = schedule.first[static_cast<std::size_t>(groups[group])];
        const std::ptrdiff_t at = out.ptr[static_cast<std::size_t>(first_row) - 1] - 1;
        const std::vector<std::int32_t>& part = group_cols[group];
        std::copy(part.begin(), part.end(), out.col.begin() + at);
    });
    return out;
}

TermMap::TermMap(std::int32_t rows, std::int32_t cols, const std::int32_t* l_col,
                 const std::int32_t* l_ptr, const std::int32_t* r_ptr,
                 std::int64_t block_bytes, int threads)
    : cols_(cols) {
    threads = platform::usable_threads(threads);
    const OneBased<const std::int32_t> lc(l_col), lp(l_ptr);
    ChunkSchedule schedule = chunk_schedule(
        rows, lc, lp, rows_within(block_bytes, sizeof(double) * stride()), threads);
    chunk_first_ = std::move(schedule.first);
    events_ = std::move(schedule.events);
    const std::size_t chunks = chunk_first_.size() - 1;
    chunk_lo_.assign(chunks, 0);
    chunk_stride_.assign(chunks, static_cast<std::int32_t>(stride()));
    std::int32_t most_rows = 1;
    for (std::size_t c = 0; c < chunks; ++c)
        most_rows = std::max(most_rows, chunk_first_[c + 1] - chunk_first_[c]);
    block_doubles_ = most_rows * stride();
    count_terms(l_col, l_ptr, nullptr, r_ptr, threads);
}

namespace {

// The window of each row of `out`: its first to last wanted column.
std::vector<ColumnWindow> wanted_windows(std::int32_t rows, const OwnedPattern& out,
                                         const LowerPermuted& wanted, int threads) {
    const OneBased<const std::int32_t> oc(out.col.data()), op(out.ptr.data());
    std::vector<ColumnWindow> windows(static_cast<std::size_t>(rows));
    platform::for_blocks(1, rows, threads, [&](std::int64_t first, std::int64_t last, int) {
        for (std::int64_t r = first; r <= last; ++r) {
            const std::int32_t i = static_cast<std::int32_t>(r);
            ColumnWindow w;
            for (std::int32_t e = op[i]; e < op[i + 1]; ++e) {
                if (wanted(i, oc[e])) w = w.joined({oc[e], oc[e]});
            }
            windows[static_cast<std::size_t>(i) - 1] = w;
        }
    });
    return windows;
}

bool rows_sorted(std::int32_t rows, const OneBased<const std::int32_t>& col,
                 const OneBased<const std::int32_t>& ptr) {
    for (std::int32_t i = 1; i <= rows; ++i) {
        if (!sorted_by_column(col, ptr[i], ptr[i + 1])) return false;
    }
    return true;
}

}  // namespace

TermMap::TermMap(std::int32_t rows, std::int32_t cols, const std::int32_t* l_col,
                 const std::int32_t* l_ptr, const std::int32_t* r_col, const std::int32_t* r_ptr,
                 const OwnedPattern& out, const LowerPermuted& wanted, std::int64_t block_bytes,
                 int threads, KnownTranspose transpose)
    : cols_(cols) {
    threads = platform::usable_threads(threads);
    const OneBased<const std::int32_t> lc(l_col), lp(l_ptr), rc(r_col), rp(r_ptr);
    if (!transpose.checked) transpose = transposed_operands(rows, lc, lp, rc, rp, threads);
    const bool by_observations = transpose.sorted();
    if (!by_observations && !rows_sorted(largest_column(rows, lc, lp), rc, rp)) {
        *this = TermMap(rows, cols, l_col, l_ptr, r_ptr, block_bytes, threads);
        return;
    }
    const std::vector<ColumnWindow> windows = wanted_windows(rows, out, wanted, threads);
    const RowWindows row_windows{&windows, block_bytes};
    ChunkSchedule schedule;
    if (by_observations) {
        chunk_boundaries(rows, lc, lp, kMaxChunkRows, threads, schedule, &row_windows);
    } else {
        schedule = chunk_schedule(rows, lc, lp, kMaxChunkRows, threads, &row_windows);
    }
    chunk_first_ = std::move(schedule.first);
    events_ = std::move(schedule.events);
    const std::size_t chunks = chunk_first_.size() - 1;
    chunk_lo_.resize(chunks);
    chunk_stride_.resize(chunks);
    block_doubles_ = 1;
    for (std::size_t c = 0; c < chunks; ++c) {
        // A chunk that wants nothing keeps a window of one column.
        const bool none = schedule.lo[c] > schedule.hi[c];
        chunk_lo_[c] = none ? 1 : schedule.lo[c];
        chunk_stride_[c] = none ? 1 : schedule.hi[c] - schedule.lo[c] + 1;
        block_doubles_ = std::max<std::int64_t>(
            block_doubles_, std::int64_t{chunk_first_[c + 1] - chunk_first_[c]} * chunk_stride_[c]);
    }
    if (by_observations) {
        visit_observations(l_col, l_ptr, r_col, r_ptr, transpose.observations, threads);
        return;
    }
    find_visits(l_col, l_ptr, r_col, r_ptr, schedule.merged, threads);
    count_terms(l_col, l_ptr, r_col, r_ptr, threads);
}

namespace {

// The visits of the chunk of rows first..first+rows-1 (its events from
// `events`), appended to `visits`: the chunk's observations in increasing
// order, each once.  False (with `visits` partly written) unless, for
// every observation j, the columns of row j of R that fall in
// first..first+rows-1 are exactly the rows of j's events, in their order:
// then the rows of R give the chunk's events.
bool chunk_visits(const OneBased<const std::int32_t>& lc, const OneBased<const std::int32_t>& lp,
                  const OneBased<const std::int32_t>& rc, const OneBased<const std::int32_t>& rp,
                  std::int32_t first, std::int32_t rows, const std::uint8_t* events,
                  std::vector<std::int32_t>& visits) {
    std::int32_t next[TermMap::kMaxChunkRows];
    for (std::int32_t slot = 0; slot < rows; ++slot) next[slot] = lp[first + slot];
    const std::int32_t last = first + rows - 1;
    const std::int64_t count = lp[first + rows] - lp[first];
    std::int64_t t = 0;
    while (t < count) {
        const std::int32_t j = lc[next[events[t]]];
        std::int32_t kb = rp[j];
        const std::int32_t kb_end = rp[j + 1];
        while (kb < kb_end && rc[kb] < first) ++kb;
        // The events of j, one per row of the chunk that holds it.
        while (t < count && lc[next[events[t]]] == j) {
            const std::int32_t slot = events[t];
            if (kb >= kb_end || rc[kb] != first + slot) return false;
            ++next[slot];
            ++kb;
            ++t;
        }
        if (kb < kb_end && rc[kb] <= last) return false;
        visits.push_back(j);
    }
    return true;
}

}  // namespace

// Groups of chunks find their visits side by side, each into a list of its
// own, joined in chunk order.
void TermMap::find_visits(const std::int32_t* l_col, const std::int32_t* l_ptr,
                          const std::int32_t* r_col, const std::int32_t* r_ptr,
                          const std::vector<std::uint8_t>& merged, int threads) {
    const OneBased<const std::int32_t> lc(l_col), lp(l_ptr), rc(r_col), rp(r_ptr);
    const std::int32_t chunks = chunk_count();
    const std::int32_t base = lp[1];
    std::vector<std::vector<std::int32_t>> lists(static_cast<std::size_t>(chunks));
    std::vector<std::uint8_t> found(static_cast<std::size_t>(chunks), 0);
    for_each_allocating(chunks, threads, [&](std::int64_t item, int) {
        const std::size_t c = static_cast<std::size_t>(item);
        if (merged[c] == 0) return;
        const std::int32_t first = chunk_first_[c];
        const std::int32_t rows = chunk_first_[c + 1] - first;
        const std::uint8_t* const events = events_.data() + (lp[first] - base);
        if (chunk_visits(lc, lp, rc, rp, first, rows, events, lists[c])) {
            found[c] = 1;
        } else {
            std::vector<std::int32_t>().swap(lists[c]);
        }
    });
    keep_visits(lists, std::move(found));
}

// The chunks' visit lists joined in chunk order; found[c] != 0 for the
// chunks walked by their visits.
void TermMap::keep_visits(const std::vector<std::vector<std::int32_t>>& lists,
                          std::vector<std::uint8_t> found) {
    const std::size_t chunks = lists.size();
    visit_start_.assign(chunks + 1, 0);
    std::int64_t total = 0;
    bool all = true;
    for (std::size_t c = 0; c < chunks; ++c) {
        visit_start_[c] = static_cast<std::int32_t>(total);
        total += static_cast<std::int64_t>(lists[c].size());
        all = all && found[c] != 0;
    }
    visit_start_[chunks] = static_cast<std::int32_t>(total);
    visited_ = std::move(found);
    visits_.clear();
    visits_.reserve(static_cast<std::size_t>(total));
    for (const std::vector<std::int32_t>& list : lists) visits_.insert(visits_.end(), list.begin(), list.end());
    // With every chunk walked by its visits, the events are not read again.
    if (all) std::vector<std::uint8_t>().swap(events_);
}

namespace {

// Each visit's terms: its events (the chunk's rows first_row..last_row in
// its row j of R) times the part of that row in the window lo..hi.
std::int64_t visit_terms(const OneBased<const std::int32_t>& rc,
                         const OneBased<const std::int32_t>& rp, std::int32_t j,
                         std::int32_t first_row, std::int32_t last_row, std::int32_t lo,
                         std::int32_t hi) {
    std::int64_t events = 0, window = 0;
    for (std::int32_t kb = rp[j]; kb < rp[j + 1]; ++kb) {
        events += rc[kb] >= first_row && rc[kb] <= last_row;
        window += rc[kb] >= lo && rc[kb] <= hi;
    }
    return events * window;
}

}  // namespace

// Every chunk walked by its observations (R the sorted transpose of L),
// found from the chunk's entries of L, and their terms counted along: the
// visits and the count that find_visits and count_terms give such a map.
// Chunks go to threads, each with an observation set of its own.
void TermMap::visit_observations(const std::int32_t* l_col, const std::int32_t* l_ptr,
                                 const std::int32_t* r_col, const std::int32_t* r_ptr,
                                 std::int32_t observations, int threads) {
    const OneBased<const std::int32_t> lc(l_col), lp(l_ptr), rc(r_col), rp(r_ptr);
    const std::int32_t chunks = chunk_count();
    std::vector<std::vector<std::int32_t>> lists(static_cast<std::size_t>(chunks));
    std::vector<std::int64_t> partial(static_cast<std::size_t>(chunks), 0);
    std::vector<ObservationSet> observed(static_cast<std::size_t>(threads),
                                         ObservationSet(observations));
    for_each_allocating(chunks, threads, [&](std::int64_t item, int worker) {
        const std::size_t c = static_cast<std::size_t>(item);
        const std::int32_t first = chunk_first_[c];
        const std::int32_t last = chunk_first_[c + 1] - 1;
        chunk_observations(lc, lp, first, last - first + 1,
                           observed[static_cast<std::size_t>(worker)], lists[c]);
        const std::int32_t lo = chunk_lo_[c];
        const std::int32_t hi = lo + chunk_stride_[c] - 1;
        // The observations of a chunk of few rows lie apart in R: their
        // rows are fetched ahead.
        const std::vector<std::int32_t>& list = lists[c];
        const std::size_t ahead = static_cast<std::size_t>(fill_detail::kLookAhead);
        std::int64_t sum = 0;
        for (std::size_t t = 0; t < list.size(); ++t) {
            if (t + 2 * ahead < list.size()) fill_detail::prefetch(rp.at(list[t + 2 * ahead]));
            if (t + ahead < list.size()) {
                const std::int32_t later = list[t + ahead];
                fill_detail::prefetch_range(rc.at(rp[later]), rc.at(rp[later + 1]));
            }
            sum += visit_terms(rc, rp, list[t], first, last, lo, hi);
        }
        partial[c] = sum;
    });
    keep_visits(lists, std::vector<std::uint8_t>(static_cast<std::size_t>(chunks), 1));
    terms_ = 0;
    for (const std::int64_t sum : partial) terms_ += sum;
}

std::int32_t TermMap::visited_chunks() const {
    std::int32_t count = 0;
    for (const std::uint8_t v : visited_) count += v;
    return count;
}

// Whole-number partial sums, so any split gives the same count; with
// windows only the terms inside each chunk's window count.
void TermMap::count_terms(const std::int32_t* l_col, const std::int32_t* l_ptr, const std::int32_t* r_col,
                          const std::int32_t* r_ptr, int threads) {
    const OneBased<const std::int32_t> lc(l_col), lp(l_ptr), rc(r_col), rp(r_ptr);
    const std::int32_t chunks = chunk_count();
    std::vector<std::int64_t> partial(static_cast<std::size_t>(std::max(chunks, 1)), 0);
    platform::for_blocks(0, std::int64_t{chunks} - 1, threads,
                         [&](std::int64_t first, std::int64_t last, int) {
                             for (std::int64_t c = first; c <= last; ++c) {
                                 const std::size_t cc = static_cast<std::size_t>(c);
                                 const std::int32_t lo = chunk_lo_[cc];
                                 const std::int32_t hi = lo + chunk_stride_[cc] - 1;
                                 std::int64_t sum = 0;
                                 if (!visited_.empty() && visited_[cc] != 0) {
                                     const std::int32_t first_row = chunk_first_[cc];
                                     const std::int32_t last_row = chunk_first_[cc + 1] - 1;
                                     for (std::int32_t v = visit_start_[cc]; v < visit_start_[cc + 1]; ++v)
                                         sum += visit_terms(rc, rp, visits_[static_cast<std::size_t>(v)],
                                                            first_row, last_row, lo, hi);
                                     partial[cc] = sum;
                                     continue;
                                 }
                                 for (std::int32_t ka = lp[chunk_first_[cc]];
                                      ka < lp[chunk_first_[cc + 1]]; ++ka) {
                                     const std::int32_t j = lc[ka];
                                     std::int32_t kb = rp[j], kb_end = rp[j + 1];
                                     if (lo != 0) fill_detail::narrow_to_window(rc, lo, hi, kb, kb_end);
                                     sum += kb_end - kb;
                                 }
                                 partial[cc] = sum;
                             }
                         });
    terms_ = 0;
    for (const std::int64_t sum : partial) terms_ += sum;
}

bool TermMap::operator==(const TermMap& other) const {
    return cols_ == other.cols_ && block_doubles_ == other.block_doubles_ &&
           chunk_first_ == other.chunk_first_ && chunk_lo_ == other.chunk_lo_ &&
           chunk_stride_ == other.chunk_stride_ && events_ == other.events_ &&
           visit_start_ == other.visit_start_ && visits_ == other.visits_ &&
           visited_ == other.visited_ &&
           terms_ == other.terms_;
}

void TermMap::fill_chunks(const kit::CsrView& l, const kit::CsrView& r, const OwnedPattern& out,
                          const LowerPermuted& wanted, double* out_val, double* block,
                          std::int32_t first_chunk, std::int32_t last_chunk, FillIsa isa,
                          const ScaledRows* scaling) const {
    const std::int32_t base = l.ptr[1];
    for (std::int32_t c = first_chunk; c <= last_chunk; ++c) {
        const std::int32_t first = chunk_first_[static_cast<std::size_t>(c)];
        const std::int32_t count = chunk_first_[static_cast<std::size_t>(c) + 1] - first;
        fill_detail::ChunkWalk walk{nullptr, nullptr, 0};
        const std::size_t cc = static_cast<std::size_t>(c);
        if (!visited_.empty() && visited_[cc] != 0) {
            walk.visits = visits_.data() + visit_start_[cc];
            walk.visit_count = visit_start_[cc + 1] - visit_start_[cc];
        } else {
            walk.events = events_.data() + (l.ptr[first] - base);
        }
        const std::int32_t lo = window_lo(c);
        const std::int64_t row_stride = window_stride(c);
#if defined(__x86_64__) || defined(_M_X64)
        if (isa == FillIsa::avx2) {
            fill_detail::fill_chunk_avx2(l, r, out, wanted, out_val, block, lo, row_stride,
                                         first, count, walk, scaling);
            continue;
        }
#endif
        (void)isa;
        fill_detail::fill_chunk_with<fill_detail::PortableTerms>(
            l, r, out, wanted, out_val, block, lo, row_stride, first, count, walk, scaling);
    }
}

std::int64_t chunk_block_bytes(std::int32_t cols, std::int64_t r_entries, std::int64_t l2_bytes,
                               std::int64_t l3_bytes, int threads) {
    const std::int64_t in_core = l2_bytes / 2;
    const std::int64_t row_bytes = static_cast<std::int64_t>(sizeof(double)) * (cols + std::int64_t{1});
    // An entry of R is a value and a column index.
    const std::int64_t r_bytes =
        r_entries * static_cast<std::int64_t>(sizeof(double) + sizeof(std::int32_t));
    const bool wide_rows = in_core / row_bytes < kWideRows;
    std::int64_t block = in_core;
    if (l3_bytes > 0 && wide_rows && r_bytes > l3_bytes) {
        block = std::max(in_core, l3_bytes / 8);
        // The rows of C (a normal matrix: as many as its columns) in chunks
        // of the L3 share: too few to give each thread several, the L2.
        const std::int64_t rows_per_chunk =
            std::clamp<std::int64_t>(block / row_bytes, 1, TermMap::kMaxChunkRows);
        const std::int64_t chunks = (cols + rows_per_chunk - 1) / rows_per_chunk;
        if (threads > 1 && chunks < kChunksPerThread * threads) block = std::max(in_core, l2_bytes);
    }
    if (threads <= 1) return block;
    // At least two chunks per thread, however few rows C has.
    const std::int64_t share_rows = std::max<std::int64_t>(1, cols / (2 * std::int64_t{threads}));
    return std::min(block, share_rows * row_bytes);
}

FillIsa fill_isa() {
    return platform::kernel_isa() >= platform::VectorIsa::avx2 ? FillIsa::avx2
                                                               : FillIsa::portable;
}

// ---------------------------------------------------------------------------
// Merge list

MergeList::MergeList(std::int32_t rows, const OwnedPattern& second, const OwnedPattern& sum,
                     const LowerPermuted& wanted)
    : rows_(rows) {
    const OneBased<const std::int32_t> gc(second.col.data()), gp(second.ptr.data()),
        sc(sum.col.data()), sp(sum.ptr.data());
    std::int32_t cols = 0;
    for (std::int32_t c : sum.col) cols = c > cols ? c : cols;
    std::vector<std::int32_t> position(static_cast<std::size_t>(cols) + 1, 0);
    row_start_.reserve(static_cast<std::size_t>(rows) + 1);
    row_start_.push_back(0);
    for (std::int32_t i = 1; i <= rows; ++i) {
        for (std::int32_t e = sp[i]; e < sp[i + 1]; ++e) position[sc[e]] = e;
        for (std::int32_t e = gp[i]; e < gp[i + 1]; ++e) {
            const std::int32_t j = gc[e];
            if (!wanted(i, j)) continue;
            source_.push_back(e);
            target_.push_back(position[j]);
        }
        for (std::int32_t e = sp[i]; e < sp[i + 1]; ++e) position[sc[e]] = 0;
        row_start_.push_back(static_cast<std::int32_t>(source_.size()));
    }
}

void MergeList::merge_rows(const double* second_val, double* sum_val, std::int32_t first_row,
                           std::int32_t last_row) const {
    const OneBased<const double> g(second_val);
    const OneBased<double> s(sum_val);
    for (std::int32_t k = row_start_[static_cast<std::size_t>(first_row) - 1];
         k < row_start_[static_cast<std::size_t>(last_row)]; ++k) {
        const std::int32_t d = target_[static_cast<std::size_t>(k)];
        s[d] = g[source_[static_cast<std::size_t>(k)]] + s[d];
    }
}

}  // namespace vatel::solvers
