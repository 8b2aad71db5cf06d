// The normal matrix of the interior-point solvers formed in place.
//
// The solvers factor N = A diag(q) A' (plus R' diag(q2) R in the
// constrained problem) in every iteration.  Its pattern depends only on the
// patterns of A and R, and the Cholesky driver reads only the entries of N
// that fall on or below the diagonal of the permuted matrix (the scatter of
// the values into the factor).  So the pattern is built once per fit, and
// each iteration computes just those entries, with exactly the terms and the
// summation order of the general product C = L R of the sparse kit:
//
//   C(i, j) = t1 + t2 + ... , added one at a time in the order in which the
//   terms occur when, for row i of L, its entries ka are visited in storage
//   order and for each the entries kb of row L_col(ka) of R in storage
//   order; a term is L_val(ka) * R_val(kb), the first one stored, every later
//   one added as t + C(i, j).
//
// Only the order of the terms within each entry is fixed; entries are
// independent.  A TermMap therefore fills the rows of C a chunk of
// consecutive rows at a time, each row of the chunk held densely in a
// scratch block (one double per column, in cache), and visits the chunk's
// entries of L merged in increasing observation (column of L) order, each
// row's entries still in storage order: the row of R of an observation is
// then read once for all the chunk's rows that hold it, where a row-by-row
// fill would read it again for each of them.  A row of L out of column
// order forms a chunk of its own.  The map stores, per entry of L, only
// the number of its row within the chunk (one byte); R is read in place,
// in its own storage order, and every term of a row of L is added (the
// block has room for all its columns); only the wanted entries are copied
// out.
//
// A map built with the wanted entries (the windowed constructor) gives
// each chunk a column window: the columns from the first to the last that
// a row of the chunk wants.  The chunk's rows then hold only the window
// (column j at element j - lo), and each event adds only the terms of the
// part of its row of R inside the window, which is a run of that row when
// R's rows are sorted by column.  The entries outside a window are not
// wanted, so they need no terms; every wanted entry still receives all its
// terms in the same order.  When the wanted part is (near) one triangle of
// the original order, a chunk of rows i0..i1 needs about the columns from
// i0 on: half the terms and half the scratch on average.  A chunk closes
// where a row's window would widen it much (or is much narrower than it),
// so that a row with an unusually wide window does not widen its
// neighbours' chunk.  Without the wanted entries (or when a row of R is out
// of column order) every window is the whole row.
//
// Each entry of the block is set to -0.0 before its terms are added:
// -0.0 + t is t for every t, so the first term is stored exactly as the
// general product stores it (a first term -0.0 included).
//
// For the constrained problem the sum S = P1 + P2 of the two products is
// what the driver reads.  A row of S is the row of P1 entry for entry,
// followed by the columns of P2 that P1 lacks, and S(i, j) = P2(i, j) +
// P1(i, j) where both exist.  The first product's terms therefore go
// straight to the positions of their columns in S (every wanted entry of S
// starting at -0.0), the second's into P2's own positions, and a merge list
// adds each wanted entry of P2 into S (where P1 has none, -0.0 + P2(i, j)
// stores P2(i, j)).
//
// All positions are 1-based, as everywhere in the library.  Building a plan
// allocates; filling one does not.
#ifndef VATEL_SOLVERS_NORMAL_MATRIX_PLAN_H
#define VATEL_SOLVERS_NORMAL_MATRIX_PLAN_H

#include <cstdint>
#include <vector>

#include "platform/threads.h"
#include "sparse_kit/products.h"

namespace vatel::solvers {

// A CSR pattern that owns its arrays (1-based contents).
struct OwnedPattern {
    std::vector<std::int32_t> col;
    std::vector<std::int32_t> ptr;
    std::int32_t nnz() const { return ptr.empty() ? 0 : ptr.back() - 1; }
    bool operator==(const OwnedPattern& other) const {
        return col == other.col && ptr == other.ptr;
    }
};

// Whether R (`observations` rows over the columns 1..rows) is the
// transpose of L (`rows` rows over the columns 1..observations) as
// patterns, with every row of both strictly increasing.  Then the rows of
// L that hold an observation j are the entries of row j of R, in
// increasing order, and a chunk of rows of L can walk its observations in
// increasing order instead of dealing its entries into events (the same
// events in the same order).  R is read once, by blocks of its rows on up
// to `threads` threads; the answer is the same for every thread count.
bool sorted_transpose(std::int32_t rows, const std::int32_t* l_col, const std::int32_t* l_ptr,
                      std::int32_t observations, const std::int32_t* r_col,
                      const std::int32_t* r_ptr, int threads = 1);

// What the caller already knows of the operands of C = L R: whether it
// ran sorted_transpose() on them (else the callee runs it), and if so
// whether R is the sorted transpose of L (observations > 0: R's rows).
// The design's A and A' are checked once for the pattern and every term
// map of a fit.
struct KnownTranspose {
    bool checked = false;
    std::int32_t observations = 0;
    bool sorted() const { return observations > 0; }
};

// sorted_transpose() of L and R, as a KnownTranspose.
KnownTranspose check_transpose(std::int32_t rows, const std::int32_t* l_col,
                               const std::int32_t* l_ptr, std::int32_t observations,
                               const std::int32_t* r_col, const std::int32_t* r_ptr,
                               int threads = 1);

// The pattern of L R (L with `rows` rows, R with `cols` columns) in the
// entry order of the sparse kit's product, or an empty ptr when it has more
// than `limit` entries.  Up to `threads` threads build groups of rows side
// by side; the pattern is the same for every thread count.
OwnedPattern product_pattern(std::int32_t rows, std::int32_t cols, const std::int32_t* l_col,
                             const std::int32_t* l_ptr, const std::int32_t* r_col,
                             const std::int32_t* r_ptr, std::int64_t limit, int threads = 1,
                             KnownTranspose transpose = {});

// The pattern of F + G (both rows x cols) in the entry order of the sparse
// kit's sum, or an empty ptr when it has more than `limit` entries.
OwnedPattern sum_pattern(std::int32_t rows, std::int32_t cols, const OwnedPattern& f,
                         const OwnedPattern& g, std::int64_t limit);

// Wanted entries: (i, j) is wanted when inv_perm(j) >= inv_perm(i), the
// part on or below the diagonal of the permuted matrix.
class LowerPermuted {
public:
    explicit LowerPermuted(const std::int32_t* inv_perm) : inv_perm_(inv_perm) {}
    bool operator()(std::int32_t i, std::int32_t j) const {
        return inv_perm_[j - 1] >= inv_perm_[i - 1];
    }
    std::int32_t position(std::int32_t j) const { return inv_perm_[j - 1]; }

private:
    const std::int32_t* inv_perm_;
};

// The plain solver's L = A diag(q) formed from A while the fill reads it,
// instead of from a scaled copy, and the right-hand side of its normal
// equations formed along (1-based vectors): product(i) = (A x)(i) and
// rhs(i) = (b(i) - product(i)) + (A diag(q) r)(i), each row's two sums run
// over its entries in storage order, as the row-by-row products run them.
struct ScaledRows {
    const double* q;
    const double* x;
    const double* r;
    const double* b;
    double* product;
    double* rhs;
};

// The instruction sets of the fill's term loop (see normal_matrix_fill.h).
enum class FillIsa { portable, avx2 };

// The fill of the product's rows chunk by chunk.  A chunk is a run of
// consecutive rows of L (at most kMaxChunkRows) whose rows are held as
// dense rows of a scratch block, one double per column of R; its events
// are its entries of L in increasing observation (column of L) order, each
// event the number (slot) of the chunk's row that the entry belongs to,
// the entries of each row taken in storage order.  One pass over a chunk's
// events fetches the row of R of each observation once for all the chunk's
// rows that hold it.  A row of L that is not sorted by column forms a chunk
// of its own, so its events are its entries in storage order.
class TermMap {
public:
    static constexpr std::int32_t kMaxChunkRows = 256;

    TermMap() = default;

    // The chunks and events of C = L R (L with `rows` rows, R with `cols`
    // columns), the rows of a chunk held in at most `block_bytes` of
    // scratch (at least one row per chunk whatever the size).  Up to
    // `threads` threads schedule groups of chunks side by side; the map is
    // the same for every thread count.
    TermMap(std::int32_t rows, std::int32_t cols, const std::int32_t* l_col,
            const std::int32_t* l_ptr, const std::int32_t* r_ptr, std::int64_t block_bytes,
            int threads = 1);

    // The same with column windows (see above): the chunks' rows hold the
    // columns that the wanted entries of `out` (the pattern the fill writes)
    // need, chunks closing where a row's window differs much from its
    // chunk's, each chunk's rows within block_bytes.  r_col is R's
    // pattern: a row of R out of column order gives whole-row windows.
    // With R the sorted transpose of L (checked here unless `transpose`
    // says so), every chunk walks its observations, found from its rows of
    // L without events.
    TermMap(std::int32_t rows, std::int32_t cols, const std::int32_t* l_col,
            const std::int32_t* l_ptr, const std::int32_t* r_col, const std::int32_t* r_ptr,
            const OwnedPattern& out, const LowerPermuted& wanted, std::int64_t block_bytes,
            int threads = 1, KnownTranspose transpose = {});

    // The same chunks, events and sizes.
    bool operator==(const TermMap& other) const;

    // Computes the wanted entries of the chunks first_chunk..last_chunk
    // (from 0) into out_val (positions of `out`, the pattern of C itself or
    // one whose rows contain C's), from L and R with the patterns of the
    // construction.  `block` holds block_doubles() of scratch.  With
    // `scaling`, l holds A and the entries of L are those of A diag(q),
    // and the chunks' rows of the right-hand side are formed as well.
    void fill_chunks(const kit::CsrView& l, const kit::CsrView& r, const OwnedPattern& out,
                     const LowerPermuted& wanted, double* out_val, double* block,
                     std::int32_t first_chunk, std::int32_t last_chunk, FillIsa isa,
                     const ScaledRows* scaling = nullptr) const;

    std::int32_t chunk_count() const {
        return chunk_first_.empty() ? 0 : static_cast<std::int32_t>(chunk_first_.size()) - 1;
    }
    // Scratch of one chunk: the largest chunk's rows by its row stride.
    std::int64_t block_doubles() const { return block_doubles_; }
    // The first row of chunk c (from 0; c = chunk_count() gives rows+1).
    std::int32_t chunk_first_row(std::int32_t c) const {
        return chunk_first_[static_cast<std::size_t>(c)];
    }
    // The row stride of a chunk without a window: columns plus one, so
    // that column j is element j of a dense row.
    std::int64_t stride() const { return static_cast<std::int64_t>(cols_) + 1; }
    // Chunk c's window: columns window_lo(c) .. window_lo(c) + window_stride(c) - 1,
    // column j at element j - window_lo(c) of a row (lo 0 without a window).
    std::int32_t window_lo(std::int32_t c) const { return chunk_lo_[static_cast<std::size_t>(c)]; }
    std::int32_t window_stride(std::int32_t c) const {
        return chunk_stride_[static_cast<std::size_t>(c)];
    }
    // Product terms computed per fill (every term of every row of L that
    // falls in its chunk's window).
    std::int64_t term_count() const { return terms_; }
    std::int64_t bytes() const {
        return static_cast<std::int64_t>(
            (chunk_first_.capacity() + chunk_lo_.capacity() + chunk_stride_.capacity() +
             visit_start_.capacity() + visits_.capacity()) *
                sizeof(std::int32_t) +
            (events_.capacity() + visited_.capacity()) * sizeof(std::uint8_t));
    }
    // Chunks walked by their visits (the rest by their events).
    std::int32_t visited_chunks() const;

private:
    void find_visits(const std::int32_t* l_col, const std::int32_t* l_ptr,
                     const std::int32_t* r_col, const std::int32_t* r_ptr,
                     const std::vector<std::uint8_t>& merged, int threads);
    void count_terms(const std::int32_t* l_col, const std::int32_t* l_ptr,
                     const std::int32_t* r_col, const std::int32_t* r_ptr, int threads);
    void visit_observations(const std::int32_t* l_col, const std::int32_t* l_ptr,
                            const std::int32_t* r_col, const std::int32_t* r_ptr,
                            std::int32_t observations, int threads);
    void keep_visits(const std::vector<std::vector<std::int32_t>>& lists,
                     std::vector<std::uint8_t> found);

    std::int32_t cols_ = 0;
    std::int64_t block_doubles_ = 0;
    std::vector<std::int32_t> chunk_first_;   // chunks+1: first row of each, then rows+1
    std::vector<std::int32_t> chunk_lo_;      // chunks: first column of the window, or 0
    std::vector<std::int32_t> chunk_stride_;  // chunks: columns of the window (row stride)
    std::vector<std::uint8_t> events_;        // nnz(L): slot of each entry, chunk by chunk
    // Windowed maps: each chunk's observations in increasing order, when
    // the rows of R give its events (visited_[c] != 0), else none.
    std::vector<std::uint8_t> visited_;       // chunks (empty: no visits)
    std::vector<std::int32_t> visit_start_;   // chunks+1, 0-based offsets into visits_
    std::vector<std::int32_t> visits_;
    std::int64_t terms_ = 0;
};

// The instruction set of the fill on this processor.
FillIsa fill_isa();

// The scratch block of a chunk of C = L R (R with `cols` columns and
// `r_entries` entries), for caches of l2_bytes per core and l3_bytes
// shared (0 when unknown).  Half the L2 keeps a chunk's rows in the core's
// own cache.  But when rows are so long that few of them fit there (fewer
// than kWideRows) and R is larger than the L3, every chunk boundary costs
// one more fetch of an observation's row from memory; a block of an eighth
// of the L3 then holds a longer run of rows (so the rows of R are fetched
// fewer times), its entries being L3 hits, and up to eight threads' blocks
// still fit in the L3 together.  On threads, when such blocks would give
// fewer than kChunksPerThread chunks per thread (C taken as square, as a
// normal matrix is), the block is the whole L2 instead: each thread then
// works in its own core's cache, and the more, smaller chunks share out
// evenly where a few large ones do not.  And on threads a block never
// holds more than the rows of half a thread's share of C, so that a small
// normal matrix (one chunk on one thread) is shared out as well.
std::int64_t chunk_block_bytes(std::int32_t cols, std::int64_t r_entries, std::int64_t l2_bytes,
                               std::int64_t l3_bytes, int threads = 1);
constexpr std::int64_t kWideRows = 64;
constexpr std::int64_t kChunksPerThread = 4;

// One product formed in place: its term map, the right operand R, the
// pattern that receives its values, the wanted entries and, for each
// thread, `scratch_stride` doubles of scratch (at least the map's
// block_doubles()).
struct InPlaceProduct {
    const TermMap* terms;
    kit::CsrView right;
    const OwnedPattern* out;
    LowerPermuted wanted;
    double* scratch;
    std::int64_t scratch_stride;
    FillIsa isa = fill_isa();

    // Chunks are independent, so runs of chunks go to up to `threads`
    // threads, each with its own scratch block.  With `scaling` (the plain
    // solver's), l is A and L = A diag(q) (see TermMap::fill_chunks).
    void fill(const kit::CsrView& l, double* out_val, int threads,
              const ScaledRows* scaling = nullptr) const {
        platform::for_blocks_balanced(
            0, terms->chunk_count() - 1, threads, 8 * threads,
            [&](std::int64_t first, std::int64_t last, int worker) {
                terms->fill_chunks(l, right, *out, wanted, out_val,
                                   scratch + worker * scratch_stride,
                                   static_cast<std::int32_t>(first),
                                   static_cast<std::int32_t>(last), isa, scaling);
            });
    }
};

// Adds the wanted entries of P2 into S: S(d) = P2(e) + S(d).
class MergeList {
public:
    MergeList() = default;
    MergeList(std::int32_t rows, const OwnedPattern& second, const OwnedPattern& sum,
              const LowerPermuted& wanted);

    void merge_rows(const double* second_val, double* sum_val, std::int32_t first_row,
                    std::int32_t last_row) const;
    void merge(const double* second_val, double* sum_val, int threads) const {
        platform::for_blocks(1, rows_, threads, [&](std::int64_t first, std::int64_t last, int) {
            merge_rows(second_val, sum_val, static_cast<std::int32_t>(first),
                       static_cast<std::int32_t>(last));
        });
    }

    bool operator==(const MergeList& other) const {
        return rows_ == other.rows_ && row_start_ == other.row_start_ &&
               source_ == other.source_ && target_ == other.target_;
    }

    std::int64_t bytes() const {
        return static_cast<std::int64_t>(
            (row_start_.capacity() + source_.capacity() + target_.capacity()) *
            sizeof(std::int32_t));
    }

private:
    std::int32_t rows_ = 0;
    std::vector<std::int32_t> row_start_;  // rows+1, 0-based offsets into the lists
    std::vector<std::int32_t> source_;     // position in P2
    std::vector<std::int32_t> target_;     // position in S
};

}  // namespace vatel::solvers

#endif
