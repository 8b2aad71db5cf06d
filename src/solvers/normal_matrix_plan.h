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
// A TermMap lists, for every entry ka of L, the terms of the entries that
// are wanted: the entry kb of R and the destination position in the output
// values, stored negated for the term that opens its entry (which is
// assigned rather than added, so that a first term -0.0 stays -0.0 as in
// the general product).  Terms of one row of L only reach entries of the
// same row of C, so rows can be filled independently.
//
// For the constrained problem the sum S = P1 + P2 of the two products is
// what the driver reads.  A row of S is the row of P1 entry for entry,
// followed by the columns of P2 that P1 lacks, and S(i, j) = P2(i, j) +
// P1(i, j) where both exist.  The first product's terms therefore go
// straight to their positions in S, the second's into P2's own positions,
// and a merge list adds (or copies) each wanted entry of P2 into S.
//
// All positions are 1-based, as everywhere in the library.  Building a plan
// allocates; filling one does not.
#ifndef VATEL_SOLVERS_NORMAL_MATRIX_PLAN_H
#define VATEL_SOLVERS_NORMAL_MATRIX_PLAN_H

#include <cstdint>
#include <vector>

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

private:
    const std::int32_t* inv_perm_;
};

class TermMap {
public:
    TermMap() = default;

    // The terms of the wanted entries of C = L R, where C has the pattern
    // `product` (as product_pattern builds it).  Entry e of C goes to output
    // position destination[e-1], or to e itself when `destination` is empty.
    TermMap(std::int32_t rows, std::int32_t cols, const std::int32_t* l_col,
            const std::int32_t* l_ptr, const std::int32_t* r_col, const std::int32_t* r_ptr,
            const OwnedPattern& product, const std::vector<std::int32_t>& destination,
            const LowerPermuted& wanted);

    // Computes the wanted entries of the product into out (1-based
    // positions) for the rows first_row..last_row of L.
    void fill_rows(const double* l_val, const double* r_val, double* out,
                   std::int32_t first_row, std::int32_t last_row) const;

    // All rows.
    void fill(const double* l_val, const double* r_val, double* out) const {
        fill_rows(l_val, r_val, out, 1, rows_);
    }

    std::int64_t term_count() const { return static_cast<std::int64_t>(right_entry_.size()); }
    std::int32_t rows() const { return rows_; }

private:
    std::int32_t rows_ = 0;
    std::vector<std::int32_t> l_ptr_;         // rows+1, row starts of L
    std::vector<std::int64_t> term_start_;    // nnz(L)+1, 0-based term offsets
    std::vector<std::int32_t> right_entry_;   // kb of each term
    std::vector<std::int32_t> destination_;   // output position, negated when first
};

// Adds the wanted entries of P2 into S: S(d) = P2(e) + S(d), or S(d) = P2(e)
// where P1 has no entry (i, j).
class MergeList {
public:
    MergeList() = default;
    MergeList(std::int32_t rows, const OwnedPattern& first, const OwnedPattern& second,
              const OwnedPattern& sum, const LowerPermuted& wanted);

    void merge_rows(const double* second_val, double* sum_val, std::int32_t first_row,
                    std::int32_t last_row) const;
    void merge(const double* second_val, double* sum_val) const {
        merge_rows(second_val, sum_val, 1, rows_);
    }

    // Positions in S of the entries of P1 (row by row P1 is a prefix of the
    // row of S).
    static std::vector<std::int32_t> first_in_sum(std::int32_t rows, const OwnedPattern& first,
                                                  const OwnedPattern& sum);

private:
    std::int32_t rows_ = 0;
    std::vector<std::int32_t> row_start_;  // rows+1, 0-based offsets into the lists
    std::vector<std::int32_t> source_;     // position in P2
    std::vector<std::int32_t> target_;     // position in S, negated when P1 lacks the entry
};

}  // namespace vatel::solvers

#endif
