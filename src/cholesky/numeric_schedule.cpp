// The simulation of the update lists (see numeric_schedule.h).
#include "cholesky/numeric_schedule.h"

#include <algorithm>
#include <cstddef>

#include "boundary/one_based.h"

namespace vatel::cholesky {

namespace {

// The update lists of numeric.cpp without the values: heads and links,
// the rows each complete supernode has left, and the row offsets of the
// current target's list.
class ListSimulation {
public:
    ListSimulation(std::int32_t neq, const FactorStructure& s)
        : super_count_(s.super_count), super_first_(s.super_first), col_super_(s.col_super),
          sub_start_(s.sub_start), sub_index_(s.sub_index),
          storage_(2 * static_cast<std::size_t>(s.super_count) +
                       static_cast<std::size_t>(std::max(neq, 0)),
                   0),
          link_(storage_.data()), left_(storage_.data() + s.super_count),
          row_offset_(storage_.data() + 2 * static_cast<std::size_t>(s.super_count)) {}

    // Calls visit(J, K, m, q, need) for every update in the sequential
    // order (need: the buffer entries of a buffered update, else 0), then
    // own(J, list_len, width) before J is filed.
    template <class Visit, class Own>
    void run(Visit&& visit, Own&& own) {
        for (std::int32_t J = 1; J <= super_count_; ++J) {
            const std::int32_t first = super_first_[J];
            const std::int32_t width = super_first_[J + 1] - first;
            const std::int32_t last = first + width - 1;
            const std::int32_t list_start = sub_start_[J];
            const std::int32_t list_len = sub_start_[J + 1] - list_start;
            record_row_offsets(list_len, sub_index_.at(list_start), row_offset_.data());
            for (std::int32_t K = link_[J]; K > 0;) {
                const std::int32_t next = link_[K];
                const std::int32_t m = left_[K];
                const std::int32_t kp = sub_start_[K + 1] - m;
                std::int32_t q = width;
                std::int64_t need = 0;
                if (m != list_len) {
                    q = 0;
                    while (q < m && sub_index_[kp + q] <= last) ++q;
                    const std::int32_t kw = super_first_[K + 1] - super_first_[K];
                    if (kw > 1 && !consecutive(kp, m)) {
                        need = std::int64_t{m} * q - std::int64_t{q} * (q - 1) / 2;
                    }
                }
                visit(J, K, m, q, need);
                file(K, kp + q, m - q);
                K = next;
            }
            own(J, list_len, width);
            file(J, list_start + width, list_len - width);
        }
    }

private:
    // Whether the m rows from position kp on are consecutive in the
    // target's list.
    bool consecutive(std::int32_t kp, std::int32_t m) const {
        return row_offset_[sub_index_[kp]] - row_offset_[sub_index_[kp + m - 1]] < m;
    }

    void file(std::int32_t S, std::int32_t pos, std::int32_t count) {
        file_on_update_list(S, pos, count, col_super_.data(), sub_index_.data(), link_.data(),
                            left_.data());
    }

    std::int32_t super_count_;
    OneBased<const std::int32_t> super_first_;
    OneBased<const std::int32_t> col_super_;
    OneBased<const std::int32_t> sub_start_;
    OneBased<const std::int32_t> sub_index_;
    std::vector<std::int32_t> storage_;
    OneBased<std::int32_t> link_;        // heads and links, by supernode
    OneBased<std::int32_t> left_;        // rows left, by supernode
    OneBased<std::int32_t> row_offset_;  // by row
};

// Products of the dense factorization of `width` columns whose first holds
// list_len entries: column t receives t - 1 products per row.
double own_products(std::int32_t list_len, std::int32_t width) {
    double products = 0.0;
    for (std::int32_t t = 1; t <= width; ++t) {
        products += static_cast<double>(t - 1) * (list_len - t + 1) + (list_len - t + 1);
    }
    return products;
}

}  // namespace

NumericSchedule::NumericSchedule(std::int32_t neq, const FactorStructure& structure)
    : super_count_(std::max(structure.super_count, 0)) {
    const std::size_t count = static_cast<std::size_t>(super_count_);
    source_start_.assign(count + 1, 0);
    parent_.assign(count, 0);
    work_.assign(count, 0.0);
    received_.assign(count, 0.0);
    if (super_count_ == 0) return;
    const OneBased<const std::int32_t> super_first(structure.super_first);
    const OneBased<const std::int32_t> col_super(structure.col_super);
    const OneBased<const std::int32_t> sub_start(structure.sub_start);
    const OneBased<const std::int32_t> sub_index(structure.sub_index);
    ListSimulation lists(neq, structure);
    lists.run(
        [&](std::int32_t J, std::int32_t K, std::int32_t m, std::int32_t q, std::int64_t need) {
            source_.push_back(K);
            rows_left_.push_back(m);
            const std::int32_t kw = super_first[K + 1] - super_first[K];
            received_[static_cast<std::size_t>(J) - 1] +=
                static_cast<double>(kw) * (static_cast<double>(m) * q - 0.5 * q * (q - 1));
            buffer_need_ = std::max(buffer_need_, need);
        },
        [&](std::int32_t J, std::int32_t list_len, std::int32_t width) {
            const std::size_t j = static_cast<std::size_t>(J);
            source_start_[j] = static_cast<std::int32_t>(source_.size());
            work_[j - 1] = received_[j - 1] + own_products(list_len, width);
            if (list_len > width) parent_[j - 1] = col_super[sub_index[sub_start[J] + width]];
        });
}

std::int64_t NumericSchedule::bytes() const {
    return static_cast<std::int64_t>(
        (source_start_.capacity() + source_.capacity() + rows_left_.capacity() +
         parent_.capacity()) * sizeof(std::int32_t) +
        (work_.capacity() + received_.capacity()) * sizeof(double));
}

}  // namespace vatel::cholesky
