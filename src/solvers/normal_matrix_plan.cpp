// Pattern, term map and merge list of the normal matrix formed in place
// (see normal_matrix_plan.h).
#include "solvers/normal_matrix_plan.h"

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "boundary/one_based.h"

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

OwnedPattern product_pattern(std::int32_t rows, std::int32_t cols, const std::int32_t* l_col,
                             const std::int32_t* l_ptr, const std::int32_t* r_col,
                             const std::int32_t* r_ptr, std::int64_t limit) {
    const OneBased<const std::int32_t> lc(l_col), lp(l_ptr), rc(r_col), rp(r_ptr);
    PatternBuilder builder(rows, cols, limit);
    for (std::int32_t i = 1; i <= rows; ++i) {
        for (std::int32_t ka = lp[i]; ka < lp[i + 1]; ++ka) {
            const std::int32_t r = lc[ka];
            for (std::int32_t kb = rp[r]; kb < rp[r + 1]; ++kb) {
                if (!builder.add(rc[kb], false)) return PatternBuilder::too_large();
            }
        }
        builder.finish_row();
    }
    return builder.take();
}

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

TermMap::TermMap(std::int32_t rows, std::int32_t cols, const std::int32_t* l_col,
                 const std::int32_t* l_ptr, const std::int32_t* r_col,
                 const std::int32_t* r_ptr, const OwnedPattern& product,
                 const std::vector<std::int32_t>& destination, const LowerPermuted& wanted)
    : rows_(rows), l_ptr_(l_ptr, l_ptr + rows + 1) {
    const OneBased<const std::int32_t> lc(l_col), lp(l_ptr), rc(r_col), rp(r_ptr);
    const OneBased<const std::int32_t> pc(product.col.data()), pp(product.ptr.data());
    const std::int32_t l_nnz = lp[rows + 1] - lp[1];
    term_start_.assign(static_cast<std::size_t>(l_nnz) + 1, 0);
    // position(j): the entry of column j in the current row of C; opened(e):
    // whether entry e has received its first term.
    std::vector<std::int32_t> position(static_cast<std::size_t>(cols) + 1, 0);
    std::vector<char> opened(static_cast<std::size_t>(product.nnz()) + 1, 0);
    std::size_t term = 0;
    for (std::int32_t i = 1; i <= rows; ++i) {
        for (std::int32_t e = pp[i]; e < pp[i + 1]; ++e) position[pc[e]] = e;
        for (std::int32_t ka = lp[i]; ka < lp[i + 1]; ++ka) {
            const std::int32_t r = lc[ka];
            for (std::int32_t kb = rp[r]; kb < rp[r + 1]; ++kb) {
                const std::int32_t j = rc[kb];
                if (!wanted(i, j)) continue;
                const std::int32_t e = position[j];
                const std::int32_t d = destination.empty() ? e : destination[e - 1];
                right_entry_.push_back(kb);
                destination_.push_back(opened[e] ? d : -d);
                opened[e] = 1;
                ++term;
            }
            term_start_[static_cast<std::size_t>(ka - lp[1]) + 1] =
                static_cast<std::int64_t>(term);
        }
        for (std::int32_t e = pp[i]; e < pp[i + 1]; ++e) position[pc[e]] = 0;
    }
}

void TermMap::fill_rows(const double* l_val, const double* r_val, double* out,
                        std::int32_t first_row, std::int32_t last_row) const {
    const OneBased<const double> lv(l_val), rv(r_val);
    const OneBased<double> c(out);
    const std::int32_t base = l_ptr_[0];
    const std::int32_t* const right = right_entry_.data();
    const std::int32_t* const dest = destination_.data();
    for (std::int32_t i = first_row; i <= last_row; ++i) {
        const std::int32_t row_end = l_ptr_[static_cast<std::size_t>(i)];
        for (std::int32_t ka = l_ptr_[static_cast<std::size_t>(i) - 1]; ka < row_end; ++ka) {
            const double s = lv[ka];
            const std::int64_t t_end = term_start_[static_cast<std::size_t>(ka - base) + 1];
            for (std::int64_t t = term_start_[static_cast<std::size_t>(ka - base)]; t < t_end;
                 ++t) {
                const double v = s * rv[right[t]];
                const std::int32_t d = dest[t];
                if (d < 0) {
                    c[-d] = v;
                } else {
                    c[d] = v + c[d];
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Merge list

std::vector<std::int32_t> MergeList::first_in_sum(std::int32_t rows, const OwnedPattern& first,
                                                  const OwnedPattern& sum) {
    std::vector<std::int32_t> at(static_cast<std::size_t>(first.nnz()));
    const OneBased<const std::int32_t> fp(first.ptr.data()), sp(sum.ptr.data());
    for (std::int32_t i = 1; i <= rows; ++i) {
        for (std::int32_t e = fp[i]; e < fp[i + 1]; ++e) at[e - 1] = sp[i] + (e - fp[i]);
    }
    return at;
}

MergeList::MergeList(std::int32_t rows, const OwnedPattern& first, const OwnedPattern& second,
                     const OwnedPattern& sum, const LowerPermuted& wanted)
    : rows_(rows) {
    const OneBased<const std::int32_t> fp(first.ptr.data()), gc(second.col.data()),
        gp(second.ptr.data()), sc(sum.col.data()), sp(sum.ptr.data());
    std::int32_t cols = 0;
    for (std::int32_t c : sum.col) cols = c > cols ? c : cols;
    std::vector<std::int32_t> position(static_cast<std::size_t>(cols) + 1, 0);
    row_start_.reserve(static_cast<std::size_t>(rows) + 1);
    row_start_.push_back(0);
    for (std::int32_t i = 1; i <= rows; ++i) {
        // Columns held by P1 occupy the first fp(i+1)-fp(i) entries of the
        // row of S.
        const std::int32_t first_end = sp[i] + (fp[i + 1] - fp[i]);
        for (std::int32_t e = sp[i]; e < sp[i + 1]; ++e) position[sc[e]] = e;
        for (std::int32_t e = gp[i]; e < gp[i + 1]; ++e) {
            const std::int32_t j = gc[e];
            if (!wanted(i, j)) continue;
            const std::int32_t d = position[j];
            source_.push_back(e);
            target_.push_back(d < first_end ? d : -d);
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
        const double v = g[source_[static_cast<std::size_t>(k)]];
        if (d < 0) {
            s[-d] = v;
        } else {
            s[d] = v + s[d];
        }
    }
}

}  // namespace vatel::solvers
