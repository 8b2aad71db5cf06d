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
// Within one entry ka of L the terms reach distinct entries of C (or, where
// a row of R repeats a column, the same entry in R's storage order), so the
// entries kb of each row of R may be visited in any order that keeps
// repeated columns in their storage order.  A TermMap visits them sorted by
// the permuted position inv_perm of their column (a stable sort): the
// wanted terms of an entry ka of row i are then a suffix of its row of R,
// from the first column whose position is not before i's.  The map holds
// that order (one index per entry of R) and where each suffix starts (one
// per entry of L).  Before a run the values and columns of R are copied in
// that order into one array of SortedEntry (R does not change during a
// run), so that the terms of an entry of L are read from consecutive
// memory; the position of column j within row i of the output is looked up
// in a scratch array indexed by column.
//
// Each wanted entry is set to -0.0 before its terms are added: -0.0 + t is
// t for every t, so the first term is stored exactly as the general product
// stores it (a first term -0.0 included).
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
};

// The pattern of L R (L with `rows` rows, R with `cols` columns) in the
// entry order of the sparse kit's product, or an empty ptr when it has more
// than `limit` entries.
OwnedPattern product_pattern(std::int32_t rows, std::int32_t cols, const std::int32_t* l_col,
                             const std::int32_t* l_ptr, const std::int32_t* r_col,
                             const std::int32_t* r_ptr, std::int64_t limit);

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

// An entry of R in the order of a TermMap.
struct SortedEntry {
    double val;
    std::int32_t col;
};

class TermMap {
public:
    TermMap() = default;

    // The terms of the wanted entries of C = L R (L with `rows` rows, R
    // with `cols` columns), whose values go to the entries of the same
    // columns in the rows of `out` (the pattern of C itself, or one whose
    // rows contain C's).
    TermMap(std::int32_t rows, const std::int32_t* l_col, const std::int32_t* l_ptr,
            const std::int32_t* r_col, const std::int32_t* r_ptr, const LowerPermuted& wanted);

    // The entries of R (with the pattern of the construction) in the
    // map's order: nnz(R) of them into `sorted`.
    void sort_entries(const kit::CsrView& r, SortedEntry* sorted) const;
    std::size_t sorted_length() const { return by_position_.size(); }

    // Computes the wanted entries of rows first_row..last_row into out_val
    // (positions of `out`), from L (with the pattern of the construction)
    // and R as sort_entries() left it.  position_scratch: one entry per
    // column of R, plus one.
    void fill_rows(const kit::CsrView& l, const SortedEntry* sorted, const OwnedPattern& out,
                   const LowerPermuted& wanted, double* out_val,
                   std::int32_t* position_scratch, std::int32_t first_row,
                   std::int32_t last_row) const;

    std::int64_t term_count() const { return terms_; }
    std::int64_t bytes() const {
        return static_cast<std::int64_t>(
            (by_position_.capacity() + suffix_.capacity() + suffix_end_.capacity()) *
            sizeof(std::int32_t));
    }

private:
    std::vector<std::int32_t> by_position_;  // nnz(R): each row's entries, sorted
    std::vector<std::int32_t> suffix_;       // nnz(L): where its wanted terms start
    std::vector<std::int32_t> suffix_end_;   // nnz(L): and end (its row of R's end)
    std::int64_t terms_ = 0;
};

// One product formed in place: its term map, the right operand sorted for
// it, the pattern that receives its values, the wanted entries and scratch
// space of `scratch_stride` entries (one per column, plus one) for each
// thread.
struct InPlaceProduct {
    const TermMap* terms;
    const SortedEntry* sorted;
    const OwnedPattern* out;
    LowerPermuted wanted;
    std::int32_t* scratch;
    std::int64_t scratch_stride;

    // Rows are independent, so blocks of rows run on up to `threads`
    // threads (at most as many as the scratch space allows).
    void fill(const kit::CsrView& l, double* out_val, int threads) const {
        const std::int32_t rows = static_cast<std::int32_t>(out->ptr.size()) - 1;
        platform::for_blocks_balanced(
            1, rows, threads, 8 * threads, [&](std::int64_t first, std::int64_t last, int worker) {
                terms->fill_rows(l, sorted, *out, wanted, out_val, scratch + worker * scratch_stride,
                                 static_cast<std::int32_t>(first), static_cast<std::int32_t>(last));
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
