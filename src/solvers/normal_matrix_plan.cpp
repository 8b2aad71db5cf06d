// Pattern, term map and merge list of the normal matrix formed in place
// (see normal_matrix_plan.h).
#include "solvers/normal_matrix_plan.h"

#include <algorithm>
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

TermMap::TermMap(std::int32_t rows, const std::int32_t* l_col, const std::int32_t* l_ptr,
                 const std::int32_t* r_col, const std::int32_t* r_ptr,
                 const LowerPermuted& wanted) {
    const OneBased<const std::int32_t> lc(l_col), lp(l_ptr), rc(r_col), rp(r_ptr);
    std::int32_t r_rows = 0;
    for (std::int32_t ka = lp[1]; ka < lp[rows + 1]; ++ka) r_rows = std::max(r_rows, lc[ka]);
    // Each row of R, stably sorted by the permuted position of its columns.
    const std::int32_t r_nnz = r_rows > 0 ? rp[r_rows + 1] - 1 : 0;
    by_position_.resize(static_cast<std::size_t>(r_nnz));
    for (std::int32_t r = 1; r <= r_rows; ++r) {
        std::int32_t* const first = by_position_.data() + (rp[r] - 1);
        std::int32_t* const last = by_position_.data() + (rp[r + 1] - 1);
        for (std::int32_t kb = rp[r]; kb < rp[r + 1]; ++kb) first[kb - rp[r]] = kb;
        // Rows of R are short (the entries of one observation): an insertion
        // sort, stable and without allocation.
        for (std::int32_t* at = first + 1; at < last; ++at) {
            const std::int32_t kb = *at;
            const std::int32_t key = wanted.position(rc[kb]);
            std::int32_t* hole = at;
            while (hole > first && wanted.position(rc[*(hole - 1)]) > key) {
                *hole = *(hole - 1);
                --hole;
            }
            *hole = kb;
        }
    }
    // The wanted terms of entry ka (row i, observation r): the columns of
    // row r of R whose position is not before i's.
    suffix_.resize(static_cast<std::size_t>(lp[rows + 1] - lp[1]));
    suffix_end_.resize(suffix_.size());
    for (std::int32_t i = 1; i <= rows; ++i) {
        const std::int32_t own = wanted.position(i);
        for (std::int32_t ka = lp[i]; ka < lp[i + 1]; ++ka) {
            const std::int32_t r = lc[ka];
            std::int32_t t = rp[r];
            while (t < rp[r + 1] && wanted.position(rc[by_position_[t - 1]]) < own) ++t;
            suffix_[static_cast<std::size_t>(ka - lp[1])] = t;
            suffix_end_[static_cast<std::size_t>(ka - lp[1])] = rp[r + 1];
            terms_ += rp[r + 1] - t;
        }
    }
}

void TermMap::sort_entries(const kit::CsrView& r, SortedEntry* sorted) const {
    for (std::size_t t = 0; t < by_position_.size(); ++t) {
        const std::int32_t kb = by_position_[t];
        sorted[t] = SortedEntry{r.val[kb], r.col[kb]};
    }
}

void TermMap::fill_rows(const kit::CsrView& l, const SortedEntry* sorted,
                        const OwnedPattern& out, const LowerPermuted& wanted, double* out_val,
                        std::int32_t* position_scratch, std::int32_t first_row,
                        std::int32_t last_row) const {
    // How many entries of L ahead the terms are fetched: the rows of R that
    // successive entries reach lie far apart.
    constexpr std::int32_t kLookAhead = 16;
    const OneBased<const std::int32_t> oc(out.col.data()), op(out.ptr.data());
    const OneBased<const SortedEntry> entries(sorted);
    const OneBased<std::int32_t> position(position_scratch);
    const OneBased<double> c(out_val);
    const std::int32_t base = l.ptr[1];
    const std::int32_t l_end = l.ptr[last_row + 1];
    for (std::int32_t i = first_row; i <= last_row; ++i) {
        // Every wanted entry of the row starts at -0.0, the one value z for
        // which t + z is t for every t (+0.0 and -0.0 included): adding the
        // first term stores it, exactly as the general product does.
        for (std::int32_t e = op[i]; e < op[i + 1]; ++e) {
            position[oc[e]] = e;
            if (wanted(i, oc[e])) c[e] = -0.0;
        }
        for (std::int32_t ka = l.ptr[i]; ka < l.ptr[i + 1]; ++ka) {
#if defined(__GNUC__)
            if (ka + kLookAhead < l_end) {
                const std::size_t ahead = static_cast<std::size_t>(ka + kLookAhead - base);
                const char* first = reinterpret_cast<const char*>(entries.at(suffix_[ahead]));
                const char* last = reinterpret_cast<const char*>(entries.at(suffix_end_[ahead]));
                for (const char* line = first; line < last; line += 64) __builtin_prefetch(line);
            }
#endif
            const double s = l.val[ka];
            const std::size_t k = static_cast<std::size_t>(ka - base);
            for (std::int32_t t = suffix_[k]; t < suffix_end_[k]; ++t) {
                const SortedEntry& b = entries[t];
                const std::int32_t e = position[b.col];
                c[e] = s * b.val + c[e];
            }
        }
    }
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
