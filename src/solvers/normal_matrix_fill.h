// The chunk loop of the in-place normal matrix, written once over the
// instruction set of its term loop: normal_matrix_plan.cpp compiles it
// portably, normal_matrix_fill_avx2.cpp includes it (after the headers it
// depends on) inside its AVX2 region, so that the whole loop is compiled
// for AVX2 there.
//
// A chunk's rows live as dense rows of `block` (row `slot` from
// block + slot * stride, column j at element j).  The fill sets every entry
// of the chunk's rows of `out` to -0.0 in the block, adds the events' terms
// and copies the wanted entries to out_val.  An event (slot, the next entry
// ka of that row of L) adds L_val(ka) * R_val(kb) + row(j) for every entry
// kb of row L_col(ka) of R in storage order, j = R_col(kb): each entry of a
// row of C receives its terms in the order of the row's entries of L, and
// for one entry of L in the storage order of R, which is the order of the
// sparse kit's product.  The terms that fall outside the wanted part are
// added too (into entries the copy skips): that keeps the term loop free of
// tests, and the rows of R in their own order.
//
// A chunk with a column window lo..lo+stride-1 holds column j at element
// j - lo of its rows; an event adds only the terms of its row of R inside
// the window (a run of that row, whose columns are sorted then), and only
// the entries of `out` inside the window are set and copied (the wanted
// ones all are).  Without a window lo is 0 and every term falls inside.
//
// Terms::add(s, val, col, count, row, lo) adds s * val[k] + row[col[k] - lo]
// for k = 0 .. count-1 in that order, each product and sum rounded on its
// own.
//
// The entry L_val(ka) of an event is either read from L (StoredEntries) or,
// for the plain solver's L = A diag(q), formed from A's entry as
// q(j) * A_val(ka) when the event comes (ScaledEntries), which also adds
// the entry's terms of the right-hand side: the events of a row come in
// its storage order, so those running sums are the row-by-row ones.  No
// scaled copy of A is kept, and the vectors q, x and r are read in
// increasing observation order within a chunk.
#ifndef VATEL_SOLVERS_NORMAL_MATRIX_FILL_H
#define VATEL_SOLVERS_NORMAL_MATRIX_FILL_H

#include <cstddef>
#include <cstdint>

#include "boundary/one_based.h"
#include "solvers/normal_matrix_plan.h"
#include "sparse_kit/products.h"

// The term loop and the small helpers of the walks are inlined whatever
// the optimization level (R builds packages at -O2, where GCC leaves some
// of them as calls in the innermost loops).
#if defined(__GNUC__)
#define VATEL_FILL_INLINE inline __attribute__((always_inline))
#else
#define VATEL_FILL_INLINE inline
#endif

namespace vatel::solvers::fill_detail {

// How a chunk is walked: by its events, or by its visits when it has them
// (see fill_chunk_by_visits).
struct ChunkWalk {
    const std::uint8_t* events;
    const std::int32_t* visits;  // null: by events
    std::int64_t visit_count;
};

// fill_chunk with the AVX2 term loop (normal_matrix_fill_avx2.cpp); call
// only where the processor has AVX2.
void fill_chunk_avx2(const kit::CsrView& l, const kit::CsrView& r, const OwnedPattern& out,
                     const LowerPermuted& wanted, double* out_val, double* block,
                     std::int32_t lo, std::int64_t stride, std::int32_t first,
                     std::int32_t rows, const ChunkWalk& walk, const ScaledRows* scaling);

// Everything below is compiled anew in each file that includes it (for
// its instruction set), so it has internal linkage.
namespace {

// The plain term loop.
struct PortableTerms {
    static VATEL_FILL_INLINE void add(double s, const double* val, const std::int32_t* col,
                                      std::int32_t count, double* row, std::int32_t lo) {
        for (std::int32_t k = 0; k < count; ++k) {
            double& entry = row[col[k] - lo];
            entry = s * val[k] + entry;
        }
    }
};

// How many events ahead the data of an event are fetched, in three
// stages: its entry of L, then the start of its observation's row of R,
// then that row.  A chunk's rows of L are read by as many cursors as the
// chunk has rows, and its observations lie apart in R, so none of it is
// in cache otherwise.
constexpr std::int64_t kLookAhead = 16;

VATEL_FILL_INLINE void prefetch(const void* at) {
#if defined(__GNUC__)
    __builtin_prefetch(at);
#else
    (void)at;
#endif
}

// Every cache line of first..last-1 (nothing when it is empty).
template <class T>
VATEL_FILL_INLINE void prefetch_range(const T* first, const T* last) {
    const char* const begin = reinterpret_cast<const char*>(first);
    const std::ptrdiff_t bytes = reinterpret_cast<const char*>(last) - begin;
    if (bytes <= 0) return;
    // Offsets stay inside the range, so no pointer passes its end.
    for (std::ptrdiff_t at = 0; at < bytes; at += 64) prefetch(begin + at);
    prefetch(begin + (bytes - 1));
}

// The patterns (and, when given, the values) that a chunk's events read:
// L and R in the sparse kit's views, values left null for a pattern pass.
struct EventOperands {
    OneBased<const std::int32_t> l_col, l_ptr, r_col, r_ptr;
    OneBased<const double> l_val, r_val;
};

// Nothing more to fetch for an observation.
struct NoObservationData {
    void operator()(std::int32_t) const {}
};

// Calls visit(slot, ka, kb) for the events of the chunk of rows
// first..first+rows-1 in order: ka is the event's entry of L, kb the first
// entry of its observation's row of R.  The data of later events are
// fetched meanwhile: the entry of L 3 kLookAhead events ahead, the row
// start of R 2 kLookAhead ahead, the row of R kLookAhead ahead, and
// whatever fetch(observation) fetches of the caller's own data with it.
template <class Visit, class Fetch = NoObservationData>
void for_each_event(const EventOperands& in, std::int32_t first, std::int32_t rows,
                    const std::uint8_t* events, Visit&& visit, Fetch&& fetch = Fetch()) {
    // Cursors of the chunk's rows: the next entry to visit, and the next
    // entries whose row of R, row start and entry of L are fetched.
    std::int32_t next[TermMap::kMaxChunkRows];
    std::int32_t row_ahead[TermMap::kMaxChunkRows];
    std::int32_t start_ahead[TermMap::kMaxChunkRows];
    std::int32_t entry_ahead[TermMap::kMaxChunkRows];
    for (std::int32_t slot = 0; slot < rows; ++slot)
        next[slot] = row_ahead[slot] = start_ahead[slot] = entry_ahead[slot] = in.l_ptr[first + slot];
    const std::int64_t count = in.l_ptr[first + rows] - in.l_ptr[first];
    for (std::int64_t t = 0; t < count && t < 3 * kLookAhead; ++t) {
        const std::int32_t slot = events[t];
        if (t < kLookAhead) ++row_ahead[slot];
        if (t < 2 * kLookAhead) ++start_ahead[slot];
        ++entry_ahead[slot];
    }
    const bool values = in.l_val.data() != nullptr;
    for (std::int64_t t = 0; t < count; ++t) {
        if (t + 3 * kLookAhead < count) {
            const std::int32_t ka = entry_ahead[events[t + 3 * kLookAhead]]++;
            prefetch(in.l_col.at(ka));
            if (values) prefetch(in.l_val.at(ka));
        }
        if (t + 2 * kLookAhead < count) {
            const std::int32_t ka = start_ahead[events[t + 2 * kLookAhead]]++;
            prefetch(in.r_ptr.at(in.l_col[ka]));
        }
        if (t + kLookAhead < count) {
            const std::int32_t obs = in.l_col[row_ahead[events[t + kLookAhead]]++];
            const std::int32_t kb = in.r_ptr[obs], kb_end = in.r_ptr[obs + 1];
            if (values) prefetch_range(in.r_val.at(kb), in.r_val.at(kb_end));
            prefetch_range(in.r_col.at(kb), in.r_col.at(kb_end));
            fetch(obs);
        }
        const std::int32_t slot = events[t];
        const std::int32_t ka = next[slot]++;
        visit(slot, ka, in.r_ptr[in.l_col[ka]]);
    }
}

// The entries of L as stored: L_val(ka).
class StoredEntries {
public:
    explicit StoredEntries(const kit::CsrView& l) : val_(l.val) {}
    void begin(std::int32_t) {}
    void fetch(std::int32_t) const {}
    VATEL_FILL_INLINE double entry(std::int32_t, std::int32_t ka, std::int32_t) { return val_[ka]; }
    void finish(std::int32_t, std::int32_t) {}

private:
    OneBased<const double> val_;
};

// The entries of L = A diag(q) formed from A's, q(j) * A_val(ka) for the
// entry ka in column j, as the scaled copy would hold them; each row's
// sums of ScaledRows run over its entries in storage order, the order in
// which the events visit them.
class ScaledEntries {
public:
    ScaledEntries(const kit::CsrView& a, const ScaledRows& rows)
        : a_val_(a.val), q_(rows.q), x_(rows.x), r_(rows.r), b_(rows.b), product_(rows.product),
          rhs_(rows.rhs) {}
    void begin(std::int32_t rows) {
        for (std::int32_t slot = 0; slot < rows; ++slot) ax_[slot] = aqr_[slot] = 0.0;
    }
    // An observation's q, x and r, which lie apart in memory when the
    // chunk's rows share few observations (fixed effects).
    VATEL_FILL_INLINE void fetch(std::int32_t j) const {
        prefetch(q_.at(j));
        prefetch(x_.at(j));
        prefetch(r_.at(j));
    }
    VATEL_FILL_INLINE double entry(std::int32_t slot, std::int32_t ka, std::int32_t j) {
        const double value = a_val_[ka];
        const double scaled = q_[j] * value;
        ax_[slot] = ax_[slot] + x_[j] * value;
        aqr_[slot] = aqr_[slot] + r_[j] * scaled;
        return scaled;
    }
    void finish(std::int32_t first, std::int32_t rows) {
        for (std::int32_t slot = 0; slot < rows; ++slot) {
            const std::int32_t i = first + slot;
            product_[i] = ax_[slot];
            rhs_[i] = (b_[i] - ax_[slot]) + aqr_[slot];
        }
    }

private:
    OneBased<const double> a_val_, q_, x_, r_, b_;
    OneBased<double> product_, rhs_;
    double ax_[TermMap::kMaxChunkRows];
    double aqr_[TermMap::kMaxChunkRows];
};

// The entries kb..kb_end-1 of a row of R narrowed to the columns
// lo..hi: with the row sorted by column, those form a run.
VATEL_FILL_INLINE void narrow_to_window(const OneBased<const std::int32_t>& col, std::int32_t lo,
                             std::int32_t hi, std::int32_t& kb, std::int32_t& kb_end) {
    while (kb < kb_end && col[kb] < lo) ++kb;
    while (kb_end > kb && col[kb_end - 1] > hi) --kb_end;
}

// Sets the entries of `out` in the rows of a chunk (rows first..first+rows-1,
// columns lo..lo+stride-1 of the block) to -0.0.
inline void clear_chunk_rows(const OwnedPattern& out, double* block, std::int32_t lo,
                             std::int64_t stride, std::int32_t first, std::int32_t rows) {
    const OneBased<const std::int32_t> oc(out.col.data()), op(out.ptr.data());
    const std::int32_t hi = static_cast<std::int32_t>(lo + stride - 1);
    for (std::int32_t slot = 0; slot < rows; ++slot) {
        double* const row = block + slot * stride;
        const std::int32_t i = first + slot;
        for (std::int32_t e = op[i]; e < op[i + 1]; ++e) {
            if (oc[e] >= lo && oc[e] <= hi) row[oc[e] - lo] = -0.0;
        }
    }
}

// Copies the wanted entries of a chunk's rows from the block to out_val.
inline void copy_wanted_entries(const OwnedPattern& out, const LowerPermuted& wanted,
                                double* out_val, const double* block, std::int32_t lo,
                                std::int64_t stride, std::int32_t first, std::int32_t rows) {
    const OneBased<const std::int32_t> oc(out.col.data()), op(out.ptr.data());
    const OneBased<double> c(out_val);
    for (std::int32_t slot = 0; slot < rows; ++slot) {
        const double* const row = block + slot * stride;
        const std::int32_t i = first + slot;
        for (std::int32_t e = op[i]; e < op[i + 1]; ++e) {
            if (wanted(i, oc[e])) c[e] = row[oc[e] - lo];
        }
    }
}

// One chunk: rows first..first+rows-1 of L, its events from `events`, the
// entries of L from `entries` (StoredEntries or ScaledEntries), its rows
// holding columns lo..lo+stride-1 (lo 0: every column, no narrowing).
template <class Terms, class Entries>
void fill_chunk(const kit::CsrView& l, const kit::CsrView& r, const OwnedPattern& out,
                const LowerPermuted& wanted, double* out_val, double* block, std::int32_t lo,
                std::int64_t stride, std::int32_t first, std::int32_t rows,
                const std::uint8_t* events, Entries& entries) {
    const std::int32_t hi = static_cast<std::int32_t>(lo + stride - 1);
    clear_chunk_rows(out, block, lo, stride, first, rows);
    entries.begin(rows);
    const EventOperands in{l.col, l.ptr, r.col, r.ptr, l.val, r.val};
    const bool windowed = lo != 0;
    for_each_event(
        in, first, rows, events,
        [&](std::int32_t slot, std::int32_t ka, std::int32_t kb) {
            const std::int32_t j = l.col[ka];
            std::int32_t kb_end = r.ptr[j + 1];
            const double s = entries.entry(slot, ka, j);
            if (windowed) narrow_to_window(r.col, lo, hi, kb, kb_end);
            Terms::add(s, r.val.at(kb), r.col.at(kb), kb_end - kb, block + slot * stride, lo);
        },
        [&](std::int32_t j) { entries.fetch(j); });
    entries.finish(first, rows);
    copy_wanted_entries(out, wanted, out_val, block, lo, stride, first, rows);
}

// The same chunk driven by its visits instead of its events: `visits`
// lists the chunk's observations in increasing order, and the rows of the
// chunk that hold observation j are the columns first..first+rows-1 of row j
// of R (R's pattern is that of L's transpose, checked when the map was
// built), in increasing order as the events of j come.  So each visit reads
// one row of R, which gives both its events (the entries of L are taken at
// each row's cursor, in storage order) and their terms.  The data of later
// visits are fetched meanwhile: the row start of R 2 kLookAhead visits
// ahead, the row kLookAhead ahead, and the next line of each row of L as its
// cursor moves on.
template <class Terms, class Entries>
void fill_chunk_by_visits(const kit::CsrView& l, const kit::CsrView& r, const OwnedPattern& out,
                          const LowerPermuted& wanted, double* out_val, double* block,
                          std::int32_t lo, std::int64_t stride, std::int32_t first,
                          std::int32_t rows, const std::int32_t* visits, std::int64_t count,
                          Entries& entries) {
    const std::int32_t hi = static_cast<std::int32_t>(lo + stride - 1);
    const std::int32_t last = first + rows - 1;
    clear_chunk_rows(out, block, lo, stride, first, rows);
    entries.begin(rows);
    std::int32_t next[TermMap::kMaxChunkRows];
    for (std::int32_t slot = 0; slot < rows; ++slot) next[slot] = l.ptr[first + slot];
    const bool windowed = lo != 0;
    for (std::int64_t t = 0; t < count; ++t) {
        if (t + 2 * kLookAhead < count) prefetch(r.ptr.at(visits[t + 2 * kLookAhead]));
        if (t + kLookAhead < count) {
            const std::int32_t ahead = visits[t + kLookAhead];
            const std::int32_t kb = r.ptr[ahead], kb_end = r.ptr[ahead + 1];
            prefetch_range(r.val.at(kb), r.val.at(kb_end));
            prefetch_range(r.col.at(kb), r.col.at(kb_end));
            entries.fetch(ahead);
        }
        const std::int32_t j = visits[t];
        const std::int32_t row_end = r.ptr[j + 1];
        // The chunk's rows that hold j (a run of the whole row of R: a row
        // wanting no entry of the window still sums its right-hand side),
        // and the terms inside the window.
        std::int32_t k = r.ptr[j];
        while (k < row_end && r.col[k] < first) ++k;
        std::int32_t kb = r.ptr[j], kb_end = row_end;
        if (windowed) narrow_to_window(r.col, lo, hi, kb, kb_end);
        for (; k < row_end && r.col[k] <= last; ++k) {
            const std::int32_t slot = r.col[k] - first;
            const std::int32_t ka = next[slot]++;
            // One line ahead in the row of L, while the row lasts.
            if (ka + 8 < l.ptr[first + slot + 1]) prefetch(l.val.at(ka + 8));
            Terms::add(entries.entry(slot, ka, j), r.val.at(kb), r.col.at(kb), kb_end - kb,
                       block + slot * stride, lo);
        }
    }
    entries.finish(first, rows);
    copy_wanted_entries(out, wanted, out_val, block, lo, stride, first, rows);
}

template <class Terms, class Entries>
void fill_chunk_walked(const kit::CsrView& l, const kit::CsrView& r, const OwnedPattern& out,
                       const LowerPermuted& wanted, double* out_val, double* block,
                       std::int32_t lo, std::int64_t stride, std::int32_t first,
                       std::int32_t rows, const ChunkWalk& walk, Entries& entries) {
    if (walk.visits != nullptr) {
        fill_chunk_by_visits<Terms>(l, r, out, wanted, out_val, block, lo, stride, first, rows,
                                    walk.visits, walk.visit_count, entries);
    } else {
        fill_chunk<Terms>(l, r, out, wanted, out_val, block, lo, stride, first, rows,
                          walk.events, entries);
    }
}

// The chunk with the entries of L stored, or scaled from A's when
// `scaling` is given.
template <class Terms>
void fill_chunk_with(const kit::CsrView& l, const kit::CsrView& r, const OwnedPattern& out,
                     const LowerPermuted& wanted, double* out_val, double* block,
                     std::int32_t lo, std::int64_t stride, std::int32_t first,
                     std::int32_t rows, const ChunkWalk& walk, const ScaledRows* scaling) {
    if (scaling != nullptr) {
        ScaledEntries entries(l, *scaling);
        fill_chunk_walked<Terms>(l, r, out, wanted, out_val, block, lo, stride, first, rows,
                                 walk, entries);
    } else {
        StoredEntries entries(l);
        fill_chunk_walked<Terms>(l, r, out, wanted, out_val, block, lo, stride, first, rows,
                                 walk, entries);
    }
}

}  // namespace

}  // namespace vatel::solvers::fill_detail

#endif
