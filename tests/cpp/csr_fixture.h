// Small CSR matrices for the sparse-kit tests, written row by row.
#ifndef VATEL_TEST_CSR_FIXTURE_H
#define VATEL_TEST_CSR_FIXTURE_H

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace vatel_test {

using i32 = std::int32_t;
using IntVec = std::vector<i32>;
using RealVec = std::vector<double>;

// Pre-filled into outputs that must stay unwritten.
constexpr double kPoison = 12345.5;
constexpr i32 kIntPoison = -4242;

using Row = std::vector<std::pair<i32, double>>;  // (column, value) in storage order

// A CSR matrix in 1-based arrays.
struct Csr {
    i32 rows = 0;
    i32 cols = 0;
    RealVec val;
    IntVec col;
    IntVec ptr{1};
    i32 nnz() const { return ptr.back() - 1; }
};

inline Csr from_rows(i32 cols, const std::vector<Row>& rows) {
    Csr m;
    m.rows = static_cast<i32>(rows.size());
    m.cols = cols;
    for (const Row& row : rows) {
        for (const auto& [j, v] : row) {
            m.col.push_back(j);
            m.val.push_back(v);
        }
        m.ptr.push_back(static_cast<i32>(m.col.size()) + 1);
    }
    return m;
}

// Column count taken as the largest column index present.
inline Csr from_rows(const std::vector<Row>& rows) {
    i32 cols = 0;
    for (const Row& row : rows)
        for (const auto& entry : row) cols = std::max(cols, entry.first);
    return from_rows(cols, rows);
}

// The rows of a CSR result, for comparing with expected rows.
inline std::vector<Row> rows_of(const IntVec& col, const RealVec& val, const IntVec& ptr,
                                i32 n_rows) {
    std::vector<Row> rows(n_rows);
    for (i32 i = 1; i <= n_rows; ++i) {
        for (i32 k = ptr[i - 1]; k < ptr[i]; ++k) rows[i - 1].emplace_back(col[k - 1], val[k - 1]);
    }
    return rows;
}

}  // namespace vatel_test

#endif
