#include "cholesky/symbolic.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>

#include "boundary/index_range.h"
#include "boundary/one_based.h"
#include "boundary/vatel.h"

namespace vatel::cholesky {
namespace {

using ConstArray = OneBased<const std::int32_t>;

// start(1) = 1 and start(i+1) = start(i) + size(i) for i = 1 .. n.
template <class Size>
void running_starts(std::int32_t n, Size size, OneBased<std::int32_t> start) {
    std::int32_t next = 1;
    for (std::int32_t i = 1; i <= n; ++i) {
        start[i] = next;
        next += size(i);
    }
    start[n + 1] = next;
}

// The sorted row list of the supernode being built, singly linked through
// row_link (indexed from 0): row_link[0] is the first row, row_link[r] the
// row after r, and `end` (neq+1, larger than every row) closes the list.
class SortedRowList {
public:
    SortedRowList(std::int32_t* row_link, std::int32_t end) : link_(row_link), end_(end) {}

    void clear() { link_[0] = end_; }
    std::int32_t first() const { return link_[0]; }
    std::int32_t end() const { return end_; }
    std::int32_t after(std::int32_t r) const { return link_[r]; }

    void push_front(std::int32_t r) {
        link_[r] = link_[0];
        link_[0] = r;
    }

    // Links r after `last` (0, the head, or the list's last row so far)
    // when the list is built in increasing order; close(last) ends it.
    void link_after(std::int32_t last, std::int32_t r) { link_[last] = r; }
    void close(std::int32_t last) { link_[last] = end_; }

    // Searches for the place of r from `place` on (0, the head, or a row of
    // the list smaller than r) and links r in there unless the list holds it
    // already.  `place` is left at r, where the search for a larger row may
    // go on.  Returns whether r was linked in.
    bool insert_from(std::int32_t& place, std::int32_t r) {
        std::int32_t next = link_[place];
        while (next < r) {
            place = next;
            next = link_[place];
        }
        const bool linked = next != r;
        if (linked) {
            link_[place] = r;
            link_[r] = next;
        }
        place = r;
        return linked;
    }

private:
    std::int32_t* link_;
    std::int32_t end_;
};

// Builds the row lists of the supernodes in increasing order.
class SubscriptBuilder {
public:
    SubscriptBuilder(std::int32_t neq, const OrderedPattern& pattern, const std::int32_t* col_count,
                     std::int32_t super_count, const std::int32_t* super_first,
                     const std::int32_t* col_super, std::int32_t* sub_start,
                     std::int32_t* sub_index, std::int32_t* fact_start, const SymbolicWork& work)
        : neq_(neq),
          pattern_(pattern),
          col_count_(col_count),
          super_count_(super_count),
          super_first_(super_first),
          col_super_(col_super),
          sub_start_(sub_start),
          sub_index_(sub_index),
          fact_start_(fact_start),
          merge_link_(work.merge_link),
          row_mark_(work.row_mark),
          list_(work.row_link, neq + 1) {}

    // Clears the marks and the merge lists and lays out fact_start and
    // sub_start from the counts.
    void prepare() {
        for (std::int32_t k = 1; k <= neq_; ++k) row_mark_[k] = 0;
        running_starts(
            neq_, [this](std::int32_t k) { return col_count_[k]; }, fact_start_);
        for (std::int32_t s = 1; s <= super_count_; ++s) merge_link_[s] = 0;
        running_starts(
            super_count_, [this](std::int32_t s) { return col_count_[super_first_[s]]; },
            sub_start_);
    }

    // Builds, checks and stores the list of supernode s, then files s with
    // its parent.  Returns false when the list's length disagrees with the
    // count; nothing of s is stored then.
    bool build(std::int32_t s) {
        const std::int32_t f = super_first_[s];
        const std::int32_t length = col_count_[f];
        if (merge_link_[s] == 0 && length <= kShortLeaf) return build_short_leaf(s, f, length);
        list_.clear();
        count_ = 0;
        deferred_ = false;
        budget_ = std::int64_t{neq_} - f + 1;
        const std::int32_t newest_child = merge_link_[s];
        if (newest_child != 0) {
            copy_rows_below(newest_child, s);
            for (std::int32_t c = merge_link_[newest_child]; c != 0 && count_ < length;
                 c = merge_link_[c]) {
                merge_rows_below(c, s);
            }
        }
        if (count_ < length) add_pattern_rows(f, s);
        if (deferred_) relink_from_marks(f, s);
        if (list_.first() != f) {
            list_.push_front(f);
            ++count_;
        }
        if (sub_start_[s] + count_ != sub_start_[s + 1]) return false;
        store_list(s);
        file_with_parent(s);
        return true;
    }

private:
    // Lists of a leaf (a supernode that no child feeds) up to this long are
    // sorted in a small array instead of the linked list.
    static constexpr std::int32_t kShortLeaf = 8;

    // The list of leaf s: its first column f, then the rows below f of
    // column f of A, each once, in increasing order.  The rows are marked
    // s and linked as the linked list leaves them (f in front, unmarked),
    // and the list is stored and s filed with its parent, when it has
    // `length` rows; otherwise nothing of s is stored.
    bool build_short_leaf(std::int32_t s, std::int32_t f, std::int32_t length) {
        std::array<std::int32_t, kShortLeaf> rows;
        rows[0] = f;
        std::int32_t count = 1;
        pattern_.for_each_neighbour(f, [&](std::int32_t r) {
            if (r <= f || row_mark_[r] == s) return;
            row_mark_[r] = s;
            if (count++ >= length) return;  // too many rows: refused below
            // Insertion into rows[1 .. count-1]; rows[0] = f < r stops it.
            std::int32_t i = count - 1;
            for (; rows[i - 1] > r; --i) rows[i] = rows[i - 1];
            rows[i] = r;
        });
        if (count != length) return false;
        std::int32_t last = 0;
        for (std::int32_t i = 0; i < count; ++i) {
            list_.link_after(last, rows[i]);
            last = rows[i];
            sub_index_[sub_start_[s] + i] = rows[i];
        }
        list_.close(last);
        file_with_parent(s);
        return true;
    }

    std::int32_t width(std::int32_t s) const { return super_first_[s + 1] - super_first_[s]; }

    // Positions in sub_index of the rows of child c below its own columns.
    std::int32_t below_begin(std::int32_t c) const { return sub_start_[c] + width(c); }
    std::int32_t below_end(std::int32_t c) const { return sub_start_[c + 1]; }

    void take(std::int32_t r, std::int32_t s) {
        row_mark_[r] = s;
        ++count_;
    }

    // The list is empty: take the child's rows whole, in their order.
    void copy_rows_below(std::int32_t c, std::int32_t s) {
        for (std::int32_t i = below_end(c) - 1; i >= below_begin(c); --i) {
            list_.push_front(sub_index_[i]);
            take(sub_index_[i], s);
        }
    }

    // Linking rows in costs steps along the list; once the steps would pass
    // the budget of one pass over the rows from f on, the rows still to come
    // are only marked -s and counted, and the whole list is linked anew from
    // the marks at the end (relink_from_marks).  The list, and every link
    // and mark left behind, is the same either way.
    bool spend(std::int64_t steps) {
        if (!deferred_ && steps <= budget_) {
            budget_ -= steps;
        } else {
            deferred_ = true;
        }
        return !deferred_;
    }

    // A row of s's list not linked in yet.
    void defer(std::int32_t r, std::int32_t s) {
        if (row_mark_[r] == s || row_mark_[r] == -s) return;
        row_mark_[r] = -s;
        ++count_;
    }

    // One forward pass: both lists are increasing.
    void merge_rows_below(std::int32_t c, std::int32_t s) {
        if (!spend(std::int64_t{count_} + below_end(c) - below_begin(c))) {
            for (std::int32_t i = below_begin(c); i < below_end(c); ++i) defer(sub_index_[i], s);
            return;
        }
        std::int32_t place = 0;
        for (std::int32_t i = below_begin(c); i < below_end(c); ++i) {
            if (list_.insert_from(place, sub_index_[i])) take(sub_index_[i], s);
        }
    }

    // The rows below f of column f of A that the children did not bring.
    // They are marked -s first and counted; then each is linked in by a
    // search from the head unless that passes the budget.  The searches
    // walk the list as it grows: the k-th fresh row (from 0) may pass the
    // count_ rows already there and the k fresh ones linked before it.
    void add_pattern_rows(std::int32_t f, std::int32_t s) {
        std::int64_t fresh = 0;
        pattern_.for_each_neighbour(f, [&](std::int32_t r) {
            if (r <= f || row_mark_[r] == s || row_mark_[r] == -s) return;
            row_mark_[r] = -s;
            ++fresh;
        });
        if (fresh == 0) return;
        if (spend(fresh * count_ + fresh * (fresh - 1) / 2)) {
            pattern_.for_each_neighbour(f, [&](std::int32_t r) {
                if (row_mark_[r] != -s) return;
                std::int32_t place = 0;
                list_.insert_from(place, r);
                row_mark_[r] = s;
            });
        }
        count_ += static_cast<std::int32_t>(fresh);
    }

    // Links every row from f on that s has taken (marked s or -s), in
    // increasing order, and marks them all s.
    void relink_from_marks(std::int32_t f, std::int32_t s) {
        std::int32_t last = 0;
        for (std::int32_t r = f; r <= neq_; ++r) {
            if (row_mark_[r] != s && row_mark_[r] != -s) continue;
            row_mark_[r] = s;
            list_.link_after(last, r);
            last = r;
        }
        list_.close(last);
    }

    void store_list(std::int32_t s) {
        std::int32_t i = sub_start_[s];
        for (std::int32_t r = list_.first(); r != list_.end(); r = list_.after(r)) {
            sub_index_[i] = r;
            ++i;
        }
    }

    // A supernode with rows below itself joins, at the front, the merge list
    // of the supernode that holds the first of them.
    void file_with_parent(std::int32_t s) {
        if (col_count_[super_first_[s]] <= width(s)) return;
        const std::int32_t parent = col_super_[sub_index_[sub_start_[s] + width(s)]];
        merge_link_[s] = merge_link_[parent];
        merge_link_[parent] = s;
    }

    std::int32_t neq_;
    const OrderedPattern& pattern_;
    ConstArray col_count_;
    std::int32_t super_count_;
    ConstArray super_first_;
    ConstArray col_super_;
    OneBased<std::int32_t> sub_start_;
    OneBased<std::int32_t> sub_index_;
    OneBased<std::int32_t> fact_start_;
    OneBased<std::int32_t> merge_link_;
    OneBased<std::int32_t> row_mark_;
    SortedRowList list_;
    std::int32_t count_ = 0;
    bool deferred_ = false;     // rows are being marked, not linked
    std::int64_t budget_ = 0;   // steps left before linking is deferred
};

// Entries of the packed lower trapezoid that `width` columns contribute to
// `len` rows, the first column holding all of them and each next one fewer.
std::int64_t trapezoid(std::int64_t len, std::int64_t width) {
    return len * width - (width - 1) * width / 2;
}

std::int64_t triangle(std::int64_t len) { return len * (len + 1) / 2; }

// Walks the rows below supernode s in groups of rows of one target
// supernode and raises `largest` to the size of every update whose rows
// (from the group's first row to the end of s's list) are not the whole
// list of its target.  Stops once no remaining group can exceed `largest`.
void raise_by_updates_of(std::int32_t s, ConstArray super_first, ConstArray col_super,
                         ConstArray sub_start, ConstArray sub_index, std::int64_t& largest) {
    const auto list_length = [&](std::int32_t t) { return sub_start[t + 1] - sub_start[t]; };
    const std::int32_t begin = sub_start[s] + super_first[s + 1] - super_first[s];
    const std::int32_t last = sub_start[s + 1] - 1;
    std::int64_t len = last - begin + 1;
    if (len <= 0 || triangle(len) <= largest) return;
    std::int32_t target = col_super[sub_index[begin]];
    std::int64_t target_len = list_length(target);
    std::int64_t width = 0;
    for (std::int32_t i = begin; i <= last; ++i) {
        const std::int32_t next = col_super[sub_index[i]];
        if (next == target) {
            ++width;
            if (i == last && target_len > len) largest = std::max(largest, trapezoid(len, width));
            continue;
        }
        if (target_len > len) largest = std::max(largest, trapezoid(len, width));
        len -= width;
        if (triangle(len) <= largest) return;
        width = 1;
        target = next;
        target_len = list_length(target);
    }
}

// The next block of a supernode: from column `cur`+1 on, of which the first
// has `h` rows, with `last` its last column.  Advances cur and h past the
// block and returns its width.  `used` counts the doubles the block takes:
// its entries and two more columns as long as its first.
std::int32_t next_block(std::int32_t& cur, std::int64_t& h, std::int32_t last, std::int64_t cap) {
    ++cur;
    std::int32_t n;
    std::int64_t used;
    if (cur < last) {
        ++cur;
        n = 2;
        used = 4 * h - 1;
        h -= 2;
    } else {
        n = 1;
        used = 3 * h;
        h -= 1;
    }
    while (used + h < cap && cur < last) {
        ++cur;
        ++n;
        used += h;
        --h;
    }
    return n;
}

}  // namespace

std::int64_t symbolic_work_size(std::int32_t neq, std::int32_t super_count) {
    return static_cast<std::int64_t>(super_count) + 2 * static_cast<std::int64_t>(neq) + 1;
}

SymbolicWork slice_symbolic_work(std::int32_t neq, std::int32_t super_count,
                                 std::int32_t* int_work) {
    std::int32_t* const merge_link = int_work;
    std::int32_t* const row_link = merge_link + super_count;
    std::int32_t* const row_mark = row_link + (neq + 1);
    return SymbolicWork{merge_link, row_link, row_mark};
}

std::int32_t symbolic_factorization(std::int32_t neq, const OrderedPattern& pattern,
                                    const std::int32_t* col_count, std::int32_t super_count,
                                    const std::int32_t* super_first, const std::int32_t* col_super,
                                    std::int32_t* sub_start, std::int32_t* sub_index,
                                    std::int32_t* fact_start, const SymbolicWork& work) {
    if (neq <= 0) return 0;
    if (!factor_layout_fits(neq, col_count, super_count, super_first)) return -3;
    SubscriptBuilder builder(neq, pattern, col_count, super_count, super_first, col_super,
                             sub_start, sub_index, fact_start, work);
    builder.prepare();
    for (std::int32_t s = 1; s <= super_count; ++s) {
        if (!builder.build(s)) return -2;
    }
    return 0;
}

FactorTotals factor_totals(std::int32_t neq, const std::int32_t* col_count,
                           std::int32_t super_count, const std::int32_t* super_first) {
    const ConstArray count(col_count);
    const ConstArray first(super_first);
    FactorTotals totals{0, 0};
    for (std::int32_t k = 1; k <= neq; ++k) totals.fact_nnz += count[k];
    for (std::int32_t s = 1; s <= super_count; ++s) totals.sub_count += count[first[s]];
    return totals;
}

bool factor_layout_fits(std::int32_t neq, const std::int32_t* col_count,
                        std::int32_t super_count, const std::int32_t* super_first) {
    const FactorTotals totals = factor_totals(neq, col_count, super_count, super_first);
    return addressable_count(totals.fact_nnz) && addressable_count(totals.sub_count);
}

std::int64_t update_buffer_size(std::int32_t super_count, const std::int32_t* super_first,
                                const std::int32_t* col_super, const std::int32_t* sub_start,
                                const std::int32_t* sub_index) {
    // Every product on the way is formed in 64 bits.  For a factor laid out
    // by symfct_ the result is below fact_nnz (an update covers entries of
    // its target's columns), so it fits in int32 there.
    std::int64_t largest = 0;
    for (std::int32_t s = super_count; s >= 1; --s) {
        raise_by_updates_of(s, ConstArray(super_first), ConstArray(col_super),
                            ConstArray(sub_start), ConstArray(sub_index), largest);
    }
    return largest;
}

std::int32_t cache_capacity(std::int32_t cache_kb) {
    constexpr std::int32_t kNoLimit = 2000000000;
    constexpr std::int32_t kLargest = std::numeric_limits<std::int32_t>::max();
    if (cache_kb <= 0) return kNoLimit;
    // Exact in double for every cache_kb whose capacity fits in int32: a
    // 25-bit count times the 24-bit single-precision 0.9.
    const double doubles =
        static_cast<double>(cache_kb) * 1024.0 * 0.125 * static_cast<double>(0.9f);
    if (doubles >= static_cast<double>(kLargest)) return kLargest;
    return static_cast<std::int32_t>(doubles);
}

void split_supernodes(std::int32_t neq, std::int32_t super_count, const std::int32_t* super_first,
                      const std::int32_t* sub_start, std::int32_t cache_kb,
                      std::int32_t* split_sizes) {
    const std::int64_t cap = cache_capacity(cache_kb);
    OneBased<const std::int32_t> first_of(super_first);
    OneBased<const std::int32_t> start(sub_start);
    OneBased<std::int32_t> blocks(split_sizes);
    for (std::int32_t k = 1; k <= neq; ++k) blocks[k] = 0;
    for (std::int32_t s = 1; s <= super_count; ++s) {
        std::int64_t h = start[s + 1] - start[s];
        const std::int32_t last = first_of[s + 1] - 1;
        std::int32_t cur = first_of[s] - 1;
        std::int32_t slot = first_of[s];
        do {
            blocks[slot] = next_block(cur, h, last, cap);
            ++slot;
        } while (cur < last);
    }
}

}  // namespace vatel::cholesky

extern "C" {

VATEL_EXPORT void symfct_(const int32_t* neq, const int32_t* /*adj_len*/, const int32_t* adj_start,
                          const int32_t* adj_index, const int32_t* perm, const int32_t* inv_perm,
                          const int32_t* col_count, const int32_t* super_count,
                          const int32_t* super_first, const int32_t* col_super,
                          const int32_t* /*sub_count*/, int32_t* sub_start, int32_t* sub_index,
                          int32_t* fact_start, const int32_t* int_work_size, int32_t* int_work,
                          int32_t* info_flag) {
    *info_flag = 0;
    if (*int_work_size < vatel::cholesky::symbolic_work_size(*neq, *super_count)) {
        *info_flag = -1;
        return;
    }
    const vatel::cholesky::OrderedPattern pattern(adj_start, adj_index, perm, inv_perm);
    *info_flag = vatel::cholesky::symbolic_factorization(
        *neq, pattern, col_count, *super_count, super_first, col_super, sub_start, sub_index,
        fact_start, vatel::cholesky::slice_symbolic_work(*neq, *super_count, int_work));
}

VATEL_EXPORT void symfc2_(const int32_t* neq, const int32_t* /*adj_len*/, const int32_t* adj_start,
                          const int32_t* adj_index, const int32_t* perm, const int32_t* inv_perm,
                          const int32_t* col_count, const int32_t* super_count,
                          const int32_t* super_first, const int32_t* col_super,
                          const int32_t* /*sub_count*/, int32_t* sub_start, int32_t* sub_index,
                          int32_t* fact_start, int32_t* merge_link, int32_t* row_link,
                          int32_t* row_mark, int32_t* info_flag) {
    const vatel::cholesky::OrderedPattern pattern(adj_start, adj_index, perm, inv_perm);
    *info_flag = vatel::cholesky::symbolic_factorization(
        *neq, pattern, col_count, *super_count, super_first, col_super, sub_start, sub_index,
        fact_start, vatel::cholesky::SymbolicWork{merge_link, row_link, row_mark});
}

VATEL_EXPORT void bfinit_(const int32_t* neq, const int32_t* super_count,
                          const int32_t* super_first, const int32_t* col_super,
                          const int32_t* sub_start, const int32_t* sub_index,
                          const int32_t* cache_kb, int32_t* tmp_size, int32_t* split_sizes) {
    *tmp_size = vatel::saturated_count(vatel::cholesky::update_buffer_size(
        *super_count, super_first, col_super, sub_start, sub_index));
    vatel::cholesky::split_supernodes(*neq, *super_count, super_first, sub_start, *cache_kb,
                                      split_sizes);
}

VATEL_EXPORT void fntsiz_(const int32_t* super_count, const int32_t* super_first,
                          const int32_t* col_super, const int32_t* sub_start,
                          const int32_t* sub_index, int32_t* tmp_size) {
    *tmp_size = vatel::saturated_count(vatel::cholesky::update_buffer_size(
        *super_count, super_first, col_super, sub_start, sub_index));
}

VATEL_EXPORT void fnsplt_(const int32_t* neq, const int32_t* super_count,
                          const int32_t* super_first, const int32_t* sub_start,
                          const int32_t* cache_kb, int32_t* split_sizes) {
    vatel::cholesky::split_supernodes(*neq, *super_count, super_first, sub_start, *cache_kb,
                                      split_sizes);
}

}  // extern "C"
