// Fuzz target: the compressed-sparse-row kit (products, sums, element-wise
// operations, conversions, sorting, permutation, element access, filtering).
//
// The first byte picks a routine; the rest gives its operands (at most 10
// rows and 10 columns, up to 8 entries a row, columns repeated or out of
// order unless the routine asks for sorted rows) and the capacity of its
// result, exact, one short or larger.  The values are small integers and
// sixteenths, so that every sum and product is exact and the result can be
// compared bit for bit with a reference written here from the routine's
// description.  Every array lies between guard zones; inputs must come back
// unchanged (or restored), outputs that the routine must not write must keep
// their poison, and work arrays documented to end all zero must do so.
#include <cmath>
#include <limits>
#include <map>
#include <utility>

#include "boundary/vatel.h"
#include "fuzz_support.h"

namespace {

using namespace vatel_fuzz;

using Entry = std::pair<i32, double>;  // column, value
using Rows = std::vector<std::vector<Entry>>;

// Keeps the stored order and repeated columns, so the references built from it can test order as
// well as content. Rows and positions count from 1 and row_end is one past the last entry, hence
// the subtraction of 1 on indexing a vector.
Rows rows_of(const Csr& a) {
    Rows r(sz(a.rows));
    for (i32 i = 1; i <= a.rows; ++i)
        for (i32 k = a.row_begin(i); k < a.row_end(i); ++k) r[i - 1].emplace_back(a.col[k - 1], a.val[k - 1]);
    return r;
}

// Flattens row lists back to compressed form without sorting or merging; the order in which a
// reference appends its entries is therefore the order the result is held to.
Csr from_rows(const Rows& rows, i32 cols) {
    Csr c;
    c.rows = static_cast<i32>(rows.size());
    c.cols = cols;
    for (const auto& row : rows) {
        for (const auto& [j, v] : row) {
            c.col.push_back(j);
            c.val.push_back(v);
        }
        // Only the end of a row is appended, so a fresh Csr must already hold the first pointer,
        // 1. Rows of 2, 0 and 1 entries append 3, 3 and 4, which gives 1, 3, 3, 4.
        c.ptr.push_back(static_cast<i32>(c.col.size()) + 1);
    }
    return c;
}

// The rows of a result held in guarded room, with or without values.
bool same_result(const CsrRoom& room, const Csr& expected, bool values) {
    // The pointers go first because they fix the entry count. The comparisons below read that many
    // positions from the room, so callers must first have established that the result fitted.
    // Positions past the count are not looked at.
    if (room.ptr.values() != expected.ptr) return false;
    const std::size_t nz = sz(expected.nnz());
    if (!std::equal(expected.col.begin(), expected.col.end(), room.col.data())) return false;
    return !values || same_values(room.val.data(), expected.val.data(), nz);
}

// An empty array counts as untouched, so the callers need no special case for matrices without
// entries.
bool untouched(const Guarded<double>& v) {
    for (std::size_t i = 0; i < v.size(); ++i)
        if (!same_value(v[i], kPoison)) return false;
    return true;
}

// The integer form compares with its own poison value, used for column, row and pointer arrays.
bool untouched(const Guarded<i32>& v) {
    for (std::size_t i = 0; i < v.size(); ++i)
        if (v[i] != kIntPoison) return false;
    return true;
}

// After a capacity stop at row `row`: the pointers of rows 1..row and the
// columns of the first `capacity` positions are those of the full result,
// and so are the values of the rows before `row` (the stopped row may
// still be missing contributions).
bool valid_prefix(const CsrRoom& room, const Csr& full, i32 row, bool values) {
    // The pointer of the stopped row itself is included: it marks where that row starts, which is
    // settled once the rows before it are done.
    for (i32 i = 1; i <= row; ++i)
        if (room.ptr(i) != full.ptr[i - 1]) return false;
    // Bounds the walk by both the room and the full result, so neither array is read past its end.
    // With pointers 1, 4, 6, 9, capacity 4 and a stop at row 2, columns 1 to 4 are compared but
    // values only at 1 to 3, since row 2 starts at 4.
    const i32 filled = std::min(room.capacity, full.nnz());
    for (i32 p = 1; p <= filled; ++p) {
        if (room.col(p) != full.col[p - 1]) return false;
        if (values && p < full.ptr[row - 1] && !same_value(room.val(p), full.val[p - 1])) return false;
    }
    return true;
}

// The first row whose entries do not all fit in `capacity` positions
// (0 when the whole result fits).
i32 overflow_row(const Csr& full, i32 capacity) {
    // Takes row_end(i) - 1 as the last position used by rows 1 to i. With pointers 1, 4, 6, 9, a
    // capacity of 4 gives row 2 (5 > 4), 5 gives row 3 (8 > 5) and 8 gives 0. Leading empty rows
    // pass even with capacity 0.
    for (i32 i = 1; i <= full.rows; ++i)
        if (full.row_end(i) - 1 > capacity) return i;
    return 0;
}

// The range goes beyond 0 and 1 because the checks differ in how they read the flag: some expect
// values for whatever is not 0, others only for exactly 1. The values -1 and 2 tell these two
// rules apart.
i32 pick_job(FuzzedDataProvider& in) { return in.ConsumeIntegralInRange<i32>(-1, 2); }

// ---------------------------------------------------------------------------
// Products and sums (amux_, atmux_, amudia_, amub_, aplb_, amubdg_, aplbdg_)

void fuzz_amux(FuzzedDataProvider& in) {
    // Zero rows are allowed, so the empty matrix with an empty result vector is exercised too.
    i32 rows = in.ConsumeIntegralInRange<i32>(0, 10), cols = in.ConsumeIntegralInRange<i32>(1, 10);
    const bool transposed = in.ConsumeBool();
    // The transposed call passes a single dimension that serves for both vectors, so the matrix
    // has to be square. With zero rows this makes the column count 0 as well.
    if (transposed) cols = rows;
    const Csr a = random_csr(in, rows, cols, 8, RowOrder::any, true);
    RealVec x(sz(std::max(transposed ? rows : cols, 0)));
    for (double& v : x) v = exact_value(in);
    // Starts at zero, so a row (or, when transposed, a column) without entries must come out as
    // 0.0 and not as whatever the result vector held before.
    RealVec expected(sz(rows), 0.0);
    for (i32 i = 1; i <= rows; ++i) {
        for (i32 k = a.row_begin(i); k < a.row_end(i); ++k) {
            const i32 j = a.col[k - 1];
            if (transposed) {
                // Transposed, row i scatters x(i) into the positions named by its columns;
                // otherwise row i gathers from x into its own position. Repeated columns simply
                // contribute more than once in both cases.
                expected[j - 1] = x[i - 1] * a.val[k - 1] + expected[j - 1];
            } else {
                expected[i - 1] = expected[i - 1] + x[j - 1] * a.val[k - 1];
            }
        }
    }
    GuardedCsr ga(a);
    // The result vector starts as poison, so a position that the routine fails to set, or adds to
    // without clearing it first, shows up in the comparison.
    Guarded<double> gx(x), gy(sz(rows), kPoison);
    if (transposed) {
        atmux_(&rows, gx.data(), gy.data(), ga.val.data(), ga.col.data(), ga.ptr.data());
    } else {
        amux_(&rows, gx.data(), gy.data(), ga.val.data(), ga.col.data(), ga.ptr.data());
    }
    FUZZ_CHECK(ga.unchanged(a) && gx.intact() && gy.intact());
    FUZZ_CHECK(same_values(gx.data(), x.data(), x.size()));
    FUZZ_CHECK(same_values(gy.data(), expected.data(), expected.size()));
}

void fuzz_amudia(FuzzedDataProvider& in) {
    i32 rows = in.ConsumeIntegralInRange<i32>(0, 10), cols = in.ConsumeIntegralInRange<i32>(1, 10);
    const Csr a = random_csr(in, rows, cols, 8, RowOrder::any, true);
    // One factor per column: the diagonal matrix stands on the right, so an entry is scaled by the
    // factor of its column, not of its row.
    RealVec diag(sz(cols));
    for (double& v : diag) v = exact_value(in);
    i32 job = pick_job(in);
    const bool in_place = in.ConsumeBool();
    RealVec expected(a.val.size());
    // Repeated columns are scaled separately, so the result has exactly the entries of the operand
    // in the same positions.
    for (std::size_t k = 0; k < a.val.size(); ++k) expected[k] = diag[a.col[k] - 1] * a.val[k];
    GuardedCsr ga(a);
    Guarded<double> gd(diag);
    // The result has the operand's structure, so the room needs exactly its entry count; there is
    // no overflow case here.
    CsrRoom c(a.nnz(), rows);
    // In place means that the scaled values overwrite the operand's own, while the column and
    // pointer outputs still go to the separate room.
    double* c_val = in_place ? ga.val.data() : c.val.data();
    amudia_(&rows, &job, ga.val.data(), ga.col.data(), ga.ptr.data(), gd.data(), c_val,
            c.col.data(), c.ptr.data());
    FUZZ_CHECK(ga.intact() && gd.intact() && c.intact());
    // Columns and pointers are compared on their own because unchanged() would also cover the
    // values, which an in-place call is meant to overwrite.
    FUZZ_CHECK(ga.col.values() == a.col && ga.ptr.values() == a.ptr);
    FUZZ_CHECK(same_values(c_val, expected.data(), expected.size()));
    if (in_place) {
        // The separate value array was not handed over in this case, so it must still hold its
        // poison.
        FUZZ_CHECK(untouched(c.val));
    } else {
        FUZZ_CHECK(same_values(ga.val.data(), a.val.data(), a.val.size()));
    }
    // A nonzero job asks for the structure to be copied too; with 0 only the values may be
    // written.
    if (job != 0) {
        FUZZ_CHECK(c.col.values() == a.col && c.ptr.values() == a.ptr);
    } else {
        FUZZ_CHECK(untouched(c.col) && untouched(c.ptr));
    }
}

// A*B as described: columns in order of first appearance, each value the
// first product plus the later ones in order.
Csr reference_product(const Csr& a, const Csr& b) {
    Rows rows(sz(a.rows));
    for (i32 i = 1; i <= a.rows; ++i) {
        // Maps a column to its index in the row being built. The list keeps the order of first
        // appearance, which the map, being ordered by column, would lose.
        std::map<i32, std::size_t> at;
        auto& row = rows[i - 1];
        for (i32 ka = a.row_begin(i); ka < a.row_end(i); ++ka) {
            const double s = a.val[ka - 1];
            const i32 r = a.col[ka - 1];
            // Row r of B is scaled by the entry of A. If A's row is (1, 2), (2, 3), B's row 1 is
            // (4, 5) and B's row 2 is (2, 1), (4, 7), the first step stores (4, 10), the second
            // appends (2, 3) and raises column 4 to 21 + 10 = 31. The row is (4, 31), (2, 3).
            for (i32 kb = b.row_begin(r); kb < b.row_end(r); ++kb) {
                const i32 j = b.col[kb - 1];
                auto found = at.find(j);
                if (found == at.end()) {
                    at[j] = row.size();
                    row.emplace_back(j, s * b.val[kb - 1]);
                } else {
                    // Also reached when one row of B repeats a column, so the product has distinct
                    // columns within a row whatever the operands hold.
                    row[found->second].second = s * b.val[kb - 1] + row[found->second].second;
                }
            }
        }
    }
    return from_rows(rows, b.cols);
}

// A+B as described: A's row entry for entry, then B's new columns, B's
// values added into the last copy of a column that A holds.
Csr reference_sum(const Csr& a, const Csr& b) {
    Rows rows(sz(a.rows));
    for (i32 i = 1; i <= a.rows; ++i) {
        std::map<i32, std::size_t> at;
        auto& row = rows[i - 1];
        for (i32 k = a.row_begin(i); k < a.row_end(i); ++k) {
            // A repeated column overwrites its index, so the map ends up at the last copy while
            // the earlier copies stay in the row. A's (3, 1), (3, 2) plus B's (3, 5), (6, 1), (6,
            // 4) gives (3, 1), (3, 7), (6, 5).
            at[a.col[k - 1]] = row.size();
            row.emplace_back(a.col[k - 1], a.val[k - 1]);
        }
        for (i32 k = b.row_begin(i); k < b.row_end(i); ++k) {
            const i32 j = b.col[k - 1];
            auto found = at.find(j);
            if (found == at.end()) {
                // The new column is recorded at once, so a second copy of it in B is added to the
                // first and not appended.
                at[j] = row.size();
                row.emplace_back(j, b.val[k - 1]);
            } else {
                row[found->second].second = b.val[k - 1] + row[found->second].second;
            }
        }
    }
    return from_rows(rows, a.cols);
}

// Builds the full reference first, derives the capacity from its entry count, and then checks the
// numeric routine and, where the counts are comparable, the routine that only counts the
// structure.
void fuzz_product_or_sum(FuzzedDataProvider& in) {
    const bool product = in.ConsumeBool();
    i32 rows = in.ConsumeIntegralInRange<i32>(0, 10);
    const i32 inner = in.ConsumeIntegralInRange<i32>(1, 10);
    i32 cols = in.ConsumeIntegralInRange<i32>(1, 10);
    // A's repeated columns stay separate entries in a sum, so the entry counts are compared at the
    // end only for sums whose A was drawn without repeats. B may repeat columns, since the sum
    // merges those.
    const bool distinct = !product && in.ConsumeBool();
    // The inner dimension links the operands of a product: A's columns select rows of B, so they
    // must lie within B's row count. A sum needs two matrices of one shape.
    const Csr a = random_csr(in, rows, product ? inner : cols, 8,
                             distinct ? RowOrder::distinct : RowOrder::any, true);
    const Csr b = random_csr(in, product ? inner : rows, cols, 8, RowOrder::any, true);
    const Csr full = product ? reference_product(a, b) : reference_sum(a, b);
    i32 job = pick_job(in);
    CsrRoom c(capacity_for(full.nnz(), pick_room(in), in), rows);
    // Starting at 0 or at 7 shows whether the routine relies on a cleared work array. After a
    // complete run it must be zero; after a capacity stop only its guard zones are checked.
    Guarded<i32> marker(sz(cols), in.ConsumeBool() ? 0 : 7);
    GuardedCsr ga(a), gb(b);
    // No expected outcome equals -99, so a routine that leaves the status unset is caught.
    i32 info = -99;
    if (product) {
        amub_(&rows, &cols, &job, ga.val.data(), ga.col.data(), ga.ptr.data(), gb.val.data(),
              gb.col.data(), gb.ptr.data(), c.val.data(), c.col.data(), c.ptr.data(), &c.capacity,
              marker.data(), &info);
    } else {
        aplb_(&rows, &cols, &job, ga.val.data(), ga.col.data(), ga.ptr.data(), gb.val.data(),
              gb.col.data(), gb.ptr.data(), c.val.data(), c.col.data(), c.ptr.data(), &c.capacity,
              marker.data(), &info);
    }
    FUZZ_CHECK(ga.unchanged(a) && gb.unchanged(b) && c.intact() && marker.intact());
    // On overflow the status is the number of the first row that does not fit, and 0 otherwise.
    // Everything below relies on this check: it decides whether the full result or only a prefix
    // may be read.
    FUZZ_CHECK(info == overflow_row(full, c.capacity));
    const bool values = job != 0;
    if (info == 0) {
        FUZZ_CHECK(same_result(c, full, values));
        FUZZ_CHECK(all_zero(marker));
    } else {
        FUZZ_CHECK(valid_prefix(c, full, info, values));
    }
    // Without values the value array must stay poison, both after a full run and after a stop.
    if (!values) FUZZ_CHECK(untouched(c.val));

    // The structure counts give the row lengths of the same result.
    if (!product && !distinct) return;
    Guarded<i32> row_nnz(sz(rows), kIntPoison), count_marker(sz(cols), 5);
    i32 total = -1;
    if (product) {
        // A value that is no possible dimension: the count must come out right whatever this
        // argument holds.
        i32 unused_cols = -12345;
        amubdg_(&rows, &unused_cols, &cols, ga.col.data(), ga.ptr.data(), gb.col.data(),
                gb.ptr.data(), row_nnz.data(), &total, count_marker.data());
    } else {
        aplbdg_(&rows, &cols, ga.col.data(), ga.ptr.data(), gb.col.data(), gb.ptr.data(),
                row_nnz.data(), &total, count_marker.data());
    }
    // The counting call reuses the same guarded operands, so they are checked again after it.
    FUZZ_CHECK(ga.unchanged(a) && gb.unchanged(b) && row_nnz.intact() && count_marker.intact());
    FUZZ_CHECK(all_zero(count_marker));
    // The total is compared as well as the row counts, since the routine delivers it through a
    // separate output.
    FUZZ_CHECK(total == full.nnz());
    for (i32 i = 1; i <= rows; ++i) FUZZ_CHECK(row_nnz(i) == full.row_end(i) - full.row_begin(i));
}

// ---------------------------------------------------------------------------
// Sorted merges (aplsb_, aemub_, aedib_, aeexpb_) and the mask (amask_)

enum class Merge { plus_scaled, times, divide, power };

// The merge of one input, step by step: every column of the union of the
// two rows is one step; `fail_row` is the row at whose step the stored
// count first reaches `capacity` (0 if it never does).
struct MergeResult {
    Csr full;
    // Set once and then kept, while the merge goes on, so that the full result is available for
    // checking the prefix that was written before the stop.
    i32 fail_row = 0;
};

// Called twice by fuzz_merge: once with unlimited capacity to learn the size, then with the real
// capacity to learn the row of the stop.
MergeResult reference_merge(const Csr& a, const Csr& b, Merge op, double s, i32 capacity) {
    MergeResult r;
    Rows rows(sz(a.rows));
    i32 stored = 0;
    for (i32 i = 1; i <= a.rows; ++i) {
        // Ordered by column, so walking it visits the union of the two rows in increasing order,
        // as a merge of sorted rows does. A new element starts with two null pointers, and a
        // pointer left null means that this operand has no entry in the column. Rows must not
        // repeat a column, or the later copy would replace the earlier.
        std::map<i32, std::pair<const double*, const double*>> both;
        for (i32 k = a.row_begin(i); k < a.row_end(i); ++k) both[a.col[k - 1]].first = &a.val[k - 1];
        for (i32 k = b.row_begin(i); k < b.row_end(i); ++k) both[b.col[k - 1]].second = &b.val[k - 1];
        for (const auto& [j, pair] : both) {
            const double* av = pair.first;
            const double* bv = pair.second;
            bool store = true;
            double v = 0.0;
            switch (op) {
                // An entry is stored for each column of the union, even when the sum is zero. The
                // missing operand is left out of the arithmetic, not added as zero.
                case Merge::plus_scaled: v = av && bv ? *bv * s + *av : av ? *av : *bv * s; break;
                case Merge::times:
                    store = av && bv;
                    if (store) v = *bv * *av;
                    break;
                case Merge::divide:
                    // Only columns of A are stored. Where B has no entry the divisor is 0.0, so 3
                    // gives infinity and 0 gives NaN; a column that only B holds is a step that
                    // stores nothing.
                    store = av != nullptr;
                    if (store) v = *av / (bv ? *bv : 0.0);
                    break;
                case Merge::power:
                    if (av) {
                        // A missing exponent counts as 0.0, and pow then gives 1, even for a NaN
                        // base.
                        v = std::pow(*av, bv ? *bv : 0.0);
                    } else {
                        // With no base the result is a power of zero, dropped only if the exponent
                        // equals 0. Written as a negated equality, the test keeps a NaN exponent;
                        // a negative one is kept too and gives infinity.
                        store = !(*bv == 0.0);
                        if (store) v = std::pow(0.0, *bv);
                    }
                    break;
            }
            if (store) {
                rows[i - 1].emplace_back(j, v);
                ++stored;
            }
            // Tested after each step, including those that store nothing, and it fires when the
            // room is full, not when it is exceeded. With capacity 2 the row that stores the
            // second entry is reported although both entries fit; with capacity 0 the first step
            // already stops.
            if (r.fail_row == 0 && stored + 1 > capacity) r.fail_row = i;
        }
    }
    r.full = from_rows(rows, a.cols);
    return r;
}

void fuzz_merge(FuzzedDataProvider& in) {
    const Merge op = static_cast<Merge>(in.ConsumeIntegralInRange<int>(0, 3));
    i32 rows = in.ConsumeIntegralInRange<i32>(0, 10), cols = in.ConsumeIntegralInRange<i32>(1, 10);
    // The merges walk both rows by increasing column, so both operands are drawn with sorted rows.
    const Csr a = random_csr(in, rows, cols, 8, RowOrder::sorted, true);
    Csr b = random_csr(in, rows, cols, 8, RowOrder::sorted, true);
    if (op == Merge::divide || op == Merge::power) {
        // Now and then a NaN operand or a zero divisor.
        for (double& v : b.val)
            if (in.ConsumeIntegralInRange<int>(0, 15) == 0) v = std::numeric_limits<double>::quiet_NaN();
    }
    // Drawn for each of the operations, though only the scaled sum uses it, so the bytes that
    // follow have the same meaning for the four of them.
    double scale = exact_value(in);
    // The capacity that the merge needs is one above the result's count.
    const i32 need = reference_merge(a, b, op, scale, std::numeric_limits<i32>::max()).full.nnz() + 1;
    i32 capacity = capacity_for(need, pick_room(in), in);
    // One time in eight a tiny room of 0 to 2 replaces the chosen one, to reach stops in the very
    // first steps even when the result is large.
    if (in.ConsumeIntegralInRange<int>(0, 7) == 0) capacity = in.ConsumeIntegralInRange<i32>(0, 2);
    const MergeResult expected = reference_merge(a, b, op, scale, capacity);
    CsrRoom c(capacity, rows);
    GuardedCsr ga(a), gb(b);
    i32 info = -99;
    switch (op) {
        case Merge::plus_scaled:
            aplsb_(&rows, &cols, ga.val.data(), ga.col.data(), ga.ptr.data(), &scale, gb.val.data(),
                   gb.col.data(), gb.ptr.data(), c.val.data(), c.col.data(), c.ptr.data(),
                   &c.capacity, &info);
            break;
        case Merge::times:
            aemub_(&rows, &cols, ga.val.data(), ga.col.data(), ga.ptr.data(), gb.val.data(),
                   gb.col.data(), gb.ptr.data(), c.val.data(), c.col.data(), c.ptr.data(),
                   &c.capacity, &info);
            break;
        case Merge::divide:
            aedib_(&rows, &cols, ga.val.data(), ga.col.data(), ga.ptr.data(), gb.val.data(),
                   gb.col.data(), gb.ptr.data(), c.val.data(), c.col.data(), c.ptr.data(),
                   &c.capacity, &info);
            break;
        case Merge::power:
            aeexpb_(&rows, &cols, ga.val.data(), ga.col.data(), ga.ptr.data(), gb.val.data(),
                    gb.col.data(), gb.ptr.data(), c.val.data(), c.col.data(), c.ptr.data(),
                    &c.capacity, &info);
            break;
    }
    FUZZ_CHECK(ga.unchanged(a) && gb.unchanged(b) && c.intact());
    // The expected row comes from the stepwise reference and not from overflow_row, which would
    // accept a result that fills the room exactly.
    FUZZ_CHECK(info == expected.fail_row);
    if (info == 0) {
        FUZZ_CHECK(same_result(c, expected.full, true));
    } else {
        FUZZ_CHECK(valid_prefix(c, expected.full, info, true));
    }
}

void fuzz_amask(FuzzedDataProvider& in) {
    i32 rows = in.ConsumeIntegralInRange<i32>(0, 10), cols = in.ConsumeIntegralInRange<i32>(1, 10);
    const Csr a = random_csr(in, rows, cols, 8, RowOrder::any, true);
    const Csr mask = random_csr(in, rows, cols, 8, RowOrder::any, true);
    // An entry of A is kept with its value if its column occurs in the same row of the mask. Order
    // and repeated copies in A are preserved, and the mask's values play no part; they are not
    // even passed.
    Rows kept(sz(rows));
    for (i32 i = 1; i <= rows; ++i) {
        // Rebuilt for each row so that no mark carries over from the row before; the extra element
        // lets it be indexed by the column number counted from 1.
        std::vector<char> in_mask(sz(cols) + 1, 0);
        for (i32 k = mask.row_begin(i); k < mask.row_end(i); ++k) in_mask[mask.col[k - 1]] = 1;
        for (i32 k = a.row_begin(i); k < a.row_end(i); ++k)
            if (in_mask[a.col[k - 1]]) kept[i - 1].emplace_back(a.col[k - 1], a.val[k - 1]);
    }
    const Csr full = from_rows(kept, cols);
    CsrRoom c(capacity_for(full.nnz(), pick_room(in), in), rows);
    // Starts nonzero, so the routine has to clear the work array before using it and must leave it
    // zero after a complete run.
    Guarded<i32> marker(sz(cols), 3);
    GuardedCsr ga(a), gm(mask);
    i32 info = -99;
    amask_(&rows, &cols, ga.val.data(), ga.col.data(), ga.ptr.data(), gm.col.data(), gm.ptr.data(),
           c.val.data(), c.col.data(), c.ptr.data(), marker.data(), &c.capacity, &info);
    FUZZ_CHECK(ga.unchanged(a) && gm.unchanged(mask) && c.intact() && marker.intact());
    FUZZ_CHECK(info == overflow_row(full, c.capacity));
    if (info == 0) {
        FUZZ_CHECK(same_result(c, full, true));
        FUZZ_CHECK(all_zero(marker));
    } else {
        FUZZ_CHECK(valid_prefix(c, full, info, true));
    }
}

// ---------------------------------------------------------------------------
// The diagonal split (csrmsr_, extract_)

void fuzz_msr(FuzzedDataProvider& in) {
    const bool shifted = in.ConsumeBool();  // extract_ rather than csrmsr_
    i32 n = in.ConsumeIntegralInRange<i32>(0, 10);
    const Csr a = random_csr(in, n, std::max(n, 1), 8, RowOrder::any, true);
    // The expected split: diagonal (last copy wins) and off-diagonal entries.
    RealVec diag(sz(n), 0.0);
    // The index array starts with n + 1 pointers, so the first off-diagonal entry lies at n + 2.
    // For n = 2 with row 1 (1, 5), (2, 7) and row 2 (1, 9), the diagonal is 5, 0, the pointers are
    // 4, 5, 6 and the off-diagonal columns at 4 and 5 are 2 and 1.
    IntVec off_col, pointers{n + 2};
    RealVec off_val;
    for (i32 i = 1; i <= n; ++i) {
        for (i32 k = a.row_begin(i); k < a.row_end(i); ++k) {
            if (a.col[k - 1] == i) {
                diag[i - 1] = a.val[k - 1];
            } else {
                off_col.push_back(a.col[k - 1]);
                off_val.push_back(a.val[k - 1]);
            }
        }
        pointers.push_back(n + 2 + static_cast<i32>(off_col.size()));
    }
    // Counts n + 1 leading positions plus the off-diagonal entries: 3 + 2 = 5 in the example
    // above.
    const i32 used = n + 1 + static_cast<i32>(off_col.size());
    // The routines are given one less than the length of the arrays, which are allocated below
    // with capacity + 1 elements. An exact room is therefore used - 1, and the fit test adds the 1
    // back.
    i32 capacity = capacity_for(used - 1, pick_room(in), in);
    // A nonzero status on entry checks that success leaves the status as it came and does not
    // reset it to 0.
    const i32 info_in = in.ConsumeBool() ? 0 : in.ConsumeIntegralInRange<i32>(1, 9);
    i32 info = info_in;
    GuardedCsr ga(a);
    Guarded<double> msr_val(sz(capacity) + 1, kPoison), diag_work(sz(n), kPoison);
    Guarded<i32> msr_index(sz(capacity) + 1, kIntPoison), row_work(sz(n) + 1, kIntPoison);
    if (shifted) {
        // An arbitrary value for an argument that must not influence the result.
        i32 unused = -5;
        extract_(ga.val.data(), ga.col.data(), ga.ptr.data(), msr_val.data(), msr_index.data(), &n,
                 &unused, &capacity, &info);
    } else {
        csrmsr_(&n, ga.val.data(), ga.col.data(), ga.ptr.data(), msr_val.data(), msr_index.data(),
                diag_work.data(), row_work.data(), &capacity, &info);
    }
    FUZZ_CHECK(ga.unchanged(a) && msr_val.intact() && msr_index.intact() && diag_work.intact() &&
               row_work.intact());
    const bool fits = used <= capacity + 1;
    FUZZ_CHECK(info == (fits ? info_in : -1));
    if (!fits) {
        // Only csrmsr_ is required to leave its outputs alone when the room is too small. For
        // extract_ the guard zones and the status are what is checked in that case.
        if (!shifted) FUZZ_CHECK(untouched(msr_val) && untouched(msr_index));
        return;
    }
    // extract_ numbers the off-diagonal part from 1, so its pointers are lower by n + 1: the 4, 5,
    // 6 of the example become 1, 2, 3. The entries themselves lie in the same places for both
    // routines.
    const i32 shift = shifted ? n + 1 : 0;
    for (i32 i = 1; i <= n; ++i) {
        FUZZ_CHECK(same_value(msr_val(i), diag[i - 1]));
        FUZZ_CHECK(msr_index(i) == pointers[i - 1] - shift);
    }
    FUZZ_CHECK(msr_index(n + 1) == pointers[n] - shift);
    // Position n + 1 of the values belongs to neither the diagonal nor the off-diagonal part.
    // csrmsr_ must leave its poison there, while extract_ is free to write it.
    FUZZ_CHECK(same_value(msr_val(n + 1), kPoison) || shifted);
    for (std::size_t t = 0; t < off_col.size(); ++t) {
        FUZZ_CHECK(msr_index(n + 2 + t) == off_col[t]);
        FUZZ_CHECK(same_value(msr_val(n + 2 + t), off_val[t]));
    }
}

// ---------------------------------------------------------------------------
// Conversions

void fuzz_csrcoo(FuzzedDataProvider& in) {
    i32 rows = in.ConsumeIntegralInRange<i32>(0, 10), cols = in.ConsumeIntegralInRange<i32>(1, 10);
    const Csr a = random_csr(in, rows, cols, 8, RowOrder::any, true);
    // Mode 1 delivers rows only, mode 2 rows and columns, and the other modes the values too, as
    // the checks at the end of this function expect.
    i32 mode = in.ConsumeIntegralInRange<i32>(0, 4);
    const Room room = pick_room(in);
    i32 capacity = capacity_for(a.nnz(), room, in);
    // Allowed only with an exact room, because the operand's own arrays then serve as outputs and
    // hold just its entry count; a larger capacity would overstate their length.
    const bool in_place = room == Room::exact && in.ConsumeBool();
    GuardedCsr ga(a);
    Guarded<double> coo_val(sz(capacity), kPoison);
    Guarded<i32> coo_row(sz(capacity), kIntPoison), coo_col(sz(capacity), kIntPoison);
    double* val_out = in_place ? ga.val.data() : coo_val.data();
    i32* col_out = in_place ? ga.col.data() : coo_col.data();
    i32 count = -1, info = -99;
    csrcoo_(&rows, &mode, &capacity, ga.val.data(), ga.col.data(), ga.ptr.data(), &count, val_out,
            coo_row.data(), col_out, &info);
    FUZZ_CHECK(ga.unchanged(a) && coo_val.intact() && coo_row.intact() && coo_col.intact());
    // The count is delivered even if the room is too small, so a caller can learn the size needed.
    FUZZ_CHECK(count == a.nnz());
    // All or nothing: a room that is too small gives status 1, not a row number, and none of the
    // outputs may be touched.
    if (a.nnz() > capacity) {
        FUZZ_CHECK(info == 1 && untouched(coo_val) && untouched(coo_row) && untouched(coo_col));
        return;
    }
    FUZZ_CHECK(info == 0);
    for (i32 i = 1; i <= rows; ++i)
        for (i32 k = a.row_begin(i); k < a.row_end(i); ++k) FUZZ_CHECK(coo_row(k) == i);
    // Positions past the last entry must still be poison, so the routine may not fill up the spare
    // room.
    for (i32 k = a.nnz() + 1; k <= capacity; ++k) FUZZ_CHECK(coo_row(k) == kIntPoison);
    // Here the separate column and value arrays were not passed, and the check that the operand is
    // unchanged has already covered the real outputs.
    if (in_place) return;
    const bool columns = mode != 1, values = mode != 1 && mode != 2;
    for (i32 k = 1; k <= capacity; ++k) {
        const bool entry = k <= a.nnz();
        FUZZ_CHECK(coo_col(k) == (columns && entry ? a.col[k - 1] : kIntPoison));
        FUZZ_CHECK(same_value(coo_val(k), values && entry ? a.val[k - 1] : kPoison));
    }
}

// Coordinate entries with rows in 1..rows; coocsr_ keeps their order
// within each row, coicsr_ places the same entries by its own walk.
void fuzz_coo_to_csr(FuzzedDataProvider& in) {
    // At least one row, since the entries below need a row number from 1 to rows.
    i32 rows = in.ConsumeIntegralInRange<i32>(1, 10);
    i32 count = in.ConsumeIntegralInRange<i32>(0, 40);
    RealVec val;
    IntVec row, col;
    for (i32 k = 0; k < count; ++k) {
        row.push_back(in.ConsumeIntegralInRange<i32>(1, rows));
        col.push_back(in.ConsumeIntegralInRange<i32>(1, 10));
        val.push_back(exact_value(in));
    }
    Rows expected_rows(sz(rows));
    // Appending in input order gives the order that coocsr_ must keep. Repeated pairs of row and
    // column remain separate entries.
    for (i32 k = 0; k < count; ++k) expected_rows[row[k] - 1].emplace_back(col[k], val[k]);
    const Csr expected = from_rows(expected_rows, 10);

    // One branch tests the conversion into separate arrays, where the input must survive; the
    // other tests the conversion that works within the input arrays.
    if (in.ConsumeBool()) {
        Guarded<double> gv(val), c_val(sz(count), kPoison);
        Guarded<i32> gr(row), gc(col), c_col(sz(count), kIntPoison),
            c_ptr(sz(rows) + 1, kIntPoison);
        coocsr_(&rows, &count, gv.data(), gr.data(), gc.data(), c_val.data(), c_col.data(), c_ptr.data());
        FUZZ_CHECK(gv.intact() && gr.intact() && gc.intact() && c_val.intact() && c_col.intact() &&
                   c_ptr.intact());
        FUZZ_CHECK(gr.values() == row && gc.values() == col && same_values(gv.data(), val.data(), val.size()));
        FUZZ_CHECK(c_ptr.values() == expected.ptr && c_col.values() == expected.col);
        FUZZ_CHECK(same_values(c_val.data(), expected.val.data(), expected.val.size()));
        return;
    }
    i32 job = pick_job(in);
    IntVec row_or_ptr = row;
    // The row array is turned into the pointer array, so it needs room for both: with 3 entries
    // and 5 rows it has 6 elements, with 40 entries and 5 rows it has 40.
    row_or_ptr.resize(sz(std::max(count, rows + 1)), kIntPoison);
    Guarded<double> gv(val);
    Guarded<i32> gc(col), gr(row_or_ptr), work(sz(rows) + 1, kIntPoison);
    coicsr_(&rows, &count, &job, gv.data(), gc.data(), gr.data(), work.data());
    FUZZ_CHECK(gv.intact() && gc.intact() && gr.intact() && work.intact());
    for (i32 i = 1; i <= rows + 1; ++i) FUZZ_CHECK(gr(i) == expected.ptr[i - 1]);
    // When there are more entries than pointers, the leftover positions must hold -1; with 40
    // entries and 5 rows these are 7 to 40.
    for (i32 k = rows + 2; k <= count; ++k) FUZZ_CHECK(gr(k) == -1);
    // Each row holds the same entries as coocsr_ gives, in the walk's order.
    for (i32 i = 1; i <= rows; ++i) {
        std::vector<std::pair<i32, double>> got, want;
        for (i32 k = expected.row_begin(i); k < expected.row_end(i); ++k) {
            want.emplace_back(expected.col[k - 1], expected.val[k - 1]);
            // Values move along with the columns only for job 1. Otherwise the expected value is
            // put in as a filler, and the comparison below ignores it.
            got.emplace_back(gc(k), job == 1 ? gv(k) : expected.val[k - 1]);
        }
        if (job == 1) {
            // Sorting whole pairs makes this a comparison of contents regardless of order, and it
            // still ties each value to its column.
            std::sort(got.begin(), got.end());
            std::sort(want.begin(), want.end());
            FUZZ_CHECK(got == want);
        } else {
            IntVec got_cols, want_cols;
            for (auto& e : got) got_cols.push_back(e.first);
            for (auto& e : want) want_cols.push_back(e.first);
            std::sort(got_cols.begin(), got_cols.end());
            std::sort(want_cols.begin(), want_cols.end());
            FUZZ_CHECK(got_cols == want_cols);
        }
    }
    // If the values were not to be moved, they must still stand in the original input order, even
    // though the columns have been rearranged.
    if (job != 1) FUZZ_CHECK(same_values(gv.data(), val.data(), val.size()));
}

void fuzz_csrcsc2(FuzzedDataProvider& in) {
    i32 rows = in.ConsumeIntegralInRange<i32>(0, 10), cols = in.ConsumeIntegralInRange<i32>(1, 10);
    const Csr a = random_csr(in, rows, cols, 8, RowOrder::any, true);
    // The result may begin at a later position than 1; start is that position.
    i32 job = pick_job(in), start = in.ConsumeIntegralInRange<i32>(1, 5);
    Rows t(sz(cols));
    for (i32 i = 1; i <= rows; ++i)
        for (i32 k = a.row_begin(i); k < a.row_end(i); ++k) t[a.col[k - 1] - 1].emplace_back(i, a.val[k - 1]);
    Csr expected = from_rows(t, rows);
    GuardedCsr ga(a);
    // The positions before start are part of the arrays. With start 3 and 4 entries the room is 6,
    // positions 1 and 2 must stay poison, and the pointers are 2 higher than those of a result
    // that begins at 1.
    const std::size_t room = sz(start - 1 + a.nnz());
    Guarded<double> c_val(room, kPoison);
    Guarded<i32> c_col(room, kIntPoison), c_ptr(sz(cols) + 1, kIntPoison);
    csrcsc2_(&rows, &cols, &job, &start, ga.val.data(), ga.col.data(), ga.ptr.data(), c_val.data(),
             c_col.data(), c_ptr.data());
    FUZZ_CHECK(ga.unchanged(a) && c_val.intact() && c_col.intact() && c_ptr.intact());
    for (i32 j = 1; j <= cols + 1; ++j) FUZZ_CHECK(c_ptr(j) == expected.ptr[j - 1] + start - 1);
    for (i32 p = 1; p < start; ++p) FUZZ_CHECK(c_col(p) == kIntPoison && same_value(c_val(p), kPoison));
    for (i32 k = 1; k <= a.nnz(); ++k) {
        FUZZ_CHECK(c_col(start - 1 + k) == expected.col[k - 1]);
        // Only job 1 delivers values; for other jobs the places of the entries must stay poison
        // too.
        FUZZ_CHECK(same_value(c_val(start - 1 + k), job == 1 ? expected.val[k - 1] : kPoison));
    }
}

void fuzz_dense(FuzzedDataProvider& in) {
    i32 rows = in.ConsumeIntegralInRange<i32>(0, 10), cols = in.ConsumeIntegralInRange<i32>(1, 10);
    // Up to three padding rows below the matrix. Storage goes by columns, so element (i, j) lies
    // at (j - 1) * lead + (i - 1): with lead 5, element (2, 3) is at index 11. At least 1 keeps
    // the arrays nonempty for zero rows.
    i32 lead = std::max(rows, 1) + in.ConsumeIntegralInRange<i32>(0, 3);
    const std::size_t size = sz(lead) * sz(cols);
    if (in.ConsumeBool()) {
        // CSR to dense, now and then with a column beyond n_cols.
        Csr a = random_csr(in, rows, cols, 8, RowOrder::any, true);
        if (a.nnz() > 0 && in.ConsumeIntegralInRange<int>(0, 3) == 0)
            a.col[in.ConsumeIntegralInRange<std::size_t>(0, a.col.size() - 1)] = cols + in.ConsumeIntegralInRange<i32>(1, 3);
        i32 bad_row = 0;
        // The padding stays poison while the matrix part is cleared below, so the final comparison
        // also shows writes outside the matrix.
        RealVec dense(size, kPoison);
        for (i32 i = 1; i <= rows; ++i)
            for (i32 j = 1; j <= cols; ++j) dense[sz(j - 1) * lead + (i - 1)] = 0.0;
        for (i32 i = 1; i <= rows && bad_row == 0; ++i) {
            for (i32 k = a.row_begin(i); k < a.row_end(i); ++k) {
                // The walk ends at the first column that is too large, and the status must name
                // its row. The dense contents are compared only if no such column exists.
                if (a.col[k - 1] > cols) {
                    bad_row = i;
                    break;
                }
                // A later copy of a column overwrites an earlier one; copies are not added up.
                dense[sz(a.col[k - 1] - 1) * lead + (i - 1)] = a.val[k - 1];
            }
        }
        GuardedCsr ga(a);
        Guarded<double> gd(size, kPoison);
        i32 info = -99;
        csrdns_(&rows, &cols, ga.val.data(), ga.col.data(), ga.ptr.data(), gd.data(), &lead, &info);
        FUZZ_CHECK(ga.unchanged(a) && gd.intact());
        FUZZ_CHECK(info == bad_row);
        if (info == 0) FUZZ_CHECK(same_values(gd.data(), dense.data(), size));
        return;
    }
    // Padding cells get values too, which the loops below leave out of the reference; reading them
    // as part of the matrix would give extra entries.
    RealVec dense(size);
    for (double& v : dense) {
        v = in.ConsumeBool() ? 0.0 : exact_value(in);
        if (in.ConsumeIntegralInRange<int>(0, 31) == 0) v = std::numeric_limits<double>::quiet_NaN();
    }
    Rows kept(sz(rows));
    for (i32 i = 1; i <= rows; ++i)
        for (i32 j = 1; j <= cols; ++j) {
            const double v = dense[sz(j - 1) * lead + (i - 1)];
            // The negated equality drops zeros of either sign but keeps NaN, which is not equal to
            // anything.
            if (!(v == 0.0)) kept[i - 1].emplace_back(j, v);
        }
    const Csr full = from_rows(kept, cols);
    CsrRoom c(capacity_for(full.nnz(), pick_room(in), in), rows);
    Guarded<double> gd(dense);
    i32 info = -99;
    dnscsr_(&rows, &cols, &c.capacity, gd.data(), &lead, c.val.data(), c.col.data(), c.ptr.data(), &info);
    FUZZ_CHECK(gd.intact() && same_values(gd.data(), dense.data(), size) && c.intact());
    FUZZ_CHECK(info == overflow_row(full, c.capacity));
    if (info == 0) {
        FUZZ_CHECK(same_result(c, full, true));
    } else {
        FUZZ_CHECK(valid_prefix(c, full, info, true));
    }
}

// csrssr_ (lower triangle, diagonal swapped last) and cscssc_ (row >= column).
void fuzz_symmetric_half(FuzzedDataProvider& in) {
    // Read by columns, the index i is a column and the stored numbers are rows, so the entries
    // with row >= column are kept. Read by rows, those with column <= row are kept, and the
    // diagonal entry is moved last.
    const bool by_columns = in.ConsumeBool();
    i32 n = in.ConsumeIntegralInRange<i32>(0, 10);
    const Csr a = random_csr(in, n, std::max(n, 1), 8, RowOrder::any, true);
    Rows kept(sz(n));
    {
        for (i32 i = 1; i <= n; ++i) {
            auto& row = kept[i - 1];
            std::size_t d = 0;
            bool has_diag = false;
            for (i32 k = a.row_begin(i); k < a.row_end(i); ++k) {
                const i32 j = a.col[k - 1];
                if (by_columns ? j >= i : j <= i) {
                    row.emplace_back(j, a.val[k - 1]);
                    if (!by_columns && j == i) {
                        // With a repeated diagonal the index ends at the last copy, and that is
                        // the copy which is moved.
                        d = row.size() - 1;
                        has_diag = true;
                    }
                }
            }
            // A swap, not a shift: in row 3 the columns 3, 1, 2 become 2, 1, 3, so the entry that
            // was last takes the place of the diagonal.
            if (has_diag && d != row.size() - 1) std::swap(row[d], row.back());
        }
    }
    const Csr full = from_rows(kept, std::max(n, 1));
    const i32 capacity = capacity_for(full.nnz(), pick_room(in), in);
    const i32 fail = overflow_row(full, capacity);
    CsrRoom c(capacity, n);
    GuardedCsr ga(a);
    i32 info = -99;
    if (by_columns) {
        cscssc_(&n, ga.val.data(), ga.col.data(), ga.ptr.data(), &c.capacity, c.val.data(), c.col.data(),
                c.ptr.data(), &info);
    } else {
        csrssr_(&n, ga.val.data(), ga.col.data(), ga.ptr.data(), &c.capacity, c.val.data(), c.col.data(),
                c.ptr.data(), &info);
    }
    FUZZ_CHECK(ga.unchanged(a) && c.intact());
    FUZZ_CHECK(info == fail);
    if (info == 0) {
        FUZZ_CHECK(same_result(c, full, true));
    } else {
        // Rows before the stop are complete (the stopped row is not yet
        // rearranged).
        for (i32 i = 1; i < info; ++i) FUZZ_CHECK(c.ptr(i) == full.ptr[i - 1]);
        for (i32 p = 1; p < full.ptr[info - 1]; ++p) FUZZ_CHECK(c.col(p) == full.col[p - 1]);
    }
}

// ssrcsr_: one triangle (or any entries) to full storage with the mirror of
// every off-diagonal entry, then the clean-ups of modes 1 to 3.
void fuzz_ssrcsr(FuzzedDataProvider& in) {
    i32 n = in.ConsumeIntegralInRange<i32>(0, 10);
    const Csr a = random_csr(in, n, std::max(n, 1), 6, RowOrder::any, true);
    i32 mode = in.ConsumeIntegralInRange<i32>(-1, 4), job = pick_job(in);
    // Mode 0: own entries in order, then mirrors by increasing source row.
    Rows expanded = rows_of(a);
    for (i32 i = 1; i <= n; ++i)
        for (i32 k = a.row_begin(i); k < a.row_end(i); ++k)
            if (a.col[k - 1] != i) expanded[a.col[k - 1] - 1].emplace_back(i, a.val[k - 1]);
    const Csr plain = from_rows(expanded, std::max(n, 1));
    // The room is measured by the expanded count before any merging, for the modes that merge
    // repeated entries as well.
    i32 capacity = capacity_for(plain.nnz(), pick_room(in), in);
    CsrRoom c(capacity, n);
    Guarded<i32> split(sz(n), kIntPoison), count(sz(n) + 1, kIntPoison);
    GuardedCsr ga(a);
    i32 info = -99;
    ssrcsr_(&mode, &job, &n, ga.val.data(), ga.col.data(), ga.ptr.data(), &c.capacity, c.val.data(),
            c.col.data(), c.ptr.data(), split.data(), count.data(), &info);
    FUZZ_CHECK(ga.unchanged(a) && c.intact() && split.intact() && count.intact());
    const bool values = job != 0;
    if (plain.nnz() > capacity) {
        // Here the status is the number of positions needed, not a row number, and nothing may
        // have been written.
        FUZZ_CHECK(info == plain.nnz());
        FUZZ_CHECK(untouched(c.val) && untouched(c.col) && untouched(c.ptr));
        return;
    }
    FUZZ_CHECK(info == 0);
    if (!values) FUZZ_CHECK(untouched(c.val));
    if (mode <= 0) {
        FUZZ_CHECK(same_result(c, plain, values));
        return;
    }
    // The pointers are checked before the result is read back, because the loops below walk the
    // rows by them.
    FUZZ_CHECK(valid_pointers(c.ptr.data(), n));
    const Csr got = c.result(n, std::max(n, 1));
    for (i32 i = 1; i <= n; ++i) {
        IntVec seen;
        for (i32 k = got.row_begin(i); k < got.row_end(i); ++k) {
            FUZZ_CHECK(got.col[k - 1] >= 1 && got.col[k - 1] <= n);
            seen.push_back(got.col[k - 1]);
        }
        IntVec unique_cols = seen;
        std::sort(unique_cols.begin(), unique_cols.end());
        // From mode 1 on, a row must not hold a column twice. The check works on a sorted copy,
        // since mode 1 promises no order.
        FUZZ_CHECK(std::adjacent_find(unique_cols.begin(), unique_cols.end()) == unique_cols.end());
        if (mode >= 2) {
            // Columns below i first; split_pos is the first entry at or after i.
            i32 k = got.row_begin(i);
            while (k < got.row_end(i) && got.col[k - 1] < i) ++k;
            // If the columns of row 3 are 1, 2, 4 and the row starts at position 5, the split is
            // 7. A row with only smaller columns must give the position just past its end.
            FUZZ_CHECK(split(i) == k);
            for (; k < got.row_end(i); ++k) FUZZ_CHECK(got.col[k - 1] >= i);
        }
        if (mode >= 3) FUZZ_CHECK(std::is_sorted(seen.begin(), seen.end()));
    }
    if (values) {
        // Merging only adds and drops zeros: the dense matrices agree.
        const Dense want = dense_of(plain), have = dense_of(got);
        for (std::size_t t = 0; t < want.v.size(); ++t) FUZZ_CHECK(want.v[t] == have.v[t]);
    }
}

// ---------------------------------------------------------------------------
// Sorting, permutation, element access, filtering

void fuzz_csort(FuzzedDataProvider& in) {
    i32 rows = in.ConsumeIntegralInRange<i32>(0, 10);
    // Column numbers stay within 1..n_rows, which the sort requires.
    const Csr a = random_csr(in, rows, rows, 8, RowOrder::any, true);
    i32 job = pick_job(in);
    Rows sorted = rows_of(a);
    for (auto& row : sorted)
        std::stable_sort(row.begin(), row.end(), [](const Entry& x, const Entry& y) { return x.first < y.first; });
    const Csr expected = from_rows(sorted, rows);
    GuardedCsr ga(a);
    // The work array needs the larger of two sizes: 10 rows with 3 entries take 11 elements, 10
    // rows with 30 entries take 60.
    Guarded<i32> work(sz(std::max(rows + 1, 2 * a.nnz())), kIntPoison);
    csort_(&rows, ga.val.data(), ga.col.data(), ga.ptr.data(), work.data(), &job);
    FUZZ_CHECK(ga.intact() && work.intact());
    FUZZ_CHECK(ga.ptr.values() == a.ptr && ga.col.values() == expected.col);
    // With job 0 only the columns are sorted, and the values must stay in their original places.
    const RealVec& want = job != 0 ? expected.val : a.val;
    FUZZ_CHECK(same_values(ga.val.data(), want.data(), want.size()));
}

void fuzz_vector_permutation(FuzzedDataProvider& in) {
    i32 n = in.ConsumeIntegralInRange<i32>(0, 40);
    const IntVec dest = random_permutation(in, n);
    Guarded<i32> gdest(dest);
    if (in.ConsumeBool()) {
        IntVec v(sz(n)), want(sz(n));
        for (i32& e : v) e = in.ConsumeIntegral<i32>();
        // Element j moves to position dest[j], counted from 1: with dest 3, 1, 2 the vector (a, b,
        // c) becomes (b, c, a). Taking dest as the source of each element would give the inverse
        // permutation.
        for (i32 j = 0; j < n; ++j) want[dest[j] - 1] = v[j];
        Guarded<i32> gv(v);
        ivperm_(&n, gv.data(), gdest.data());
        FUZZ_CHECK(gv.intact() && gv.values() == want);
    } else {
        RealVec v(sz(n)), want(sz(n));
        // Arbitrary values are fine here, since they are only moved and no arithmetic is done on
        // them.
        for (double& e : v) e = any_value(in);
        for (i32 j = 0; j < n; ++j) want[dest[j] - 1] = v[j];
        Guarded<double> gv(v);
        dvperm_(&n, gv.data(), gdest.data());
        FUZZ_CHECK(gv.intact() && same_values(gv.data(), want.data(), want.size()));
    }
    // The permutation itself must have its original contents when the routine returns, whatever it
    // did with it on the way.
    FUZZ_CHECK(gdest.intact() && gdest.values() == dest);
}

void fuzz_rperm(FuzzedDataProvider& in) {
    i32 rows = in.ConsumeIntegralInRange<i32>(0, 10), cols = in.ConsumeIntegralInRange<i32>(1, 10);
    const Csr a = random_csr(in, rows, cols, 8, RowOrder::any, true);
    const IntVec dest = random_permutation(in, rows);
    i32 job = pick_job(in);
    Rows moved(sz(rows));
    const Rows original = rows_of(a);
    // Row i moves to row dest[i], with its entries in unchanged order; columns are not renumbered.
    for (i32 i = 0; i < rows; ++i) moved[dest[i] - 1] = original[i];
    const Csr expected = from_rows(moved, cols);
    GuardedCsr ga(a);
    Guarded<i32> gdest(dest);
    // Permuting rows keeps the number of entries, so an exact room is enough and there is no
    // overflow status.
    CsrRoom c(a.nnz(), rows);
    rperm_(&rows, ga.val.data(), ga.col.data(), ga.ptr.data(), c.val.data(), c.col.data(), c.ptr.data(),
           gdest.data(), &job);
    FUZZ_CHECK(ga.unchanged(a) && gdest.intact() && gdest.values() == dest && c.intact());
    FUZZ_CHECK(same_result(c, expected, job == 1));
    if (job != 1) FUZZ_CHECK(untouched(c.val));
}

void fuzz_getelm(FuzzedDataProvider& in) {
    i32 rows = in.ConsumeIntegralInRange<i32>(1, 10), cols = in.ConsumeIntegralInRange<i32>(1, 10);
    // Every nonzero flag promises sorted rows, negative ones too, and the matrix below is drawn to
    // match. A zero flag allows rows in any order.
    i32 sorted = in.ConsumeBool() ? 0 : in.ConsumeIntegralInRange<i32>(-2, 3);
    const Csr a = random_csr(in, rows, cols, 8, sorted != 0 ? RowOrder::sorted : RowOrder::any, true);
    // The column may be one past the last, which asks for an element that the matrix cannot hold.
    i32 row = in.ConsumeIntegralInRange<i32>(1, rows), col = in.ConsumeIntegralInRange<i32>(1, cols + 1);
    // Positions count from 1, so 0 is free to mean that the element is absent. In an unsorted row
    // with repeats the first copy is the one expected.
    i32 first = 0;
    for (i32 k = a.row_begin(row); k < a.row_end(row) && first == 0; ++k)
        if (a.col[k - 1] == col) first = k;
    GuardedCsr ga(a);
    // Poison on entry shows whether the routine really writes 0 for an absent element.
    i32 position = kIntPoison;
    const double got = getelm_(&row, &col, ga.val.data(), ga.col.data(), ga.ptr.data(), &position, &sorted);
    FUZZ_CHECK(ga.unchanged(a));
    FUZZ_CHECK(position == first);  // sorted rows hold a column at most once
    FUZZ_CHECK(same_value(got, first != 0 ? a.val[first - 1] : 0.0));
}

// Compares signed values, so -3 does not pass a threshold of 1 in the default mode, which here
// covers 0, 1 and 5. A NaN on either side fails the first, second and default tests but passes
// mode 4, because that one negates an equality.
bool passes(i32 mode, double v, double t) {
    switch (mode) {
        case 2: return v >= t;
        case 3: return v == t;
        case 4: return !(v == t);
        default: return v > t;
    }
}

void fuzz_filter(FuzzedDataProvider& in) {
    i32 rows = in.ConsumeIntegralInRange<i32>(0, 10), cols = in.ConsumeIntegralInRange<i32>(1, 10);
    Csr a = random_csr(in, rows, cols, 8, RowOrder::any, true);
    for (double& v : a.val)
        if (in.ConsumeIntegralInRange<int>(0, 15) == 0) v = std::numeric_limits<double>::quiet_NaN();
    i32 mode = in.ConsumeIntegralInRange<i32>(0, 5);
    double threshold = in.ConsumeIntegralInRange<int>(0, 15) == 0 ? std::numeric_limits<double>::quiet_NaN()
                                                                   : exact_value(in);
    Rows kept(sz(rows));
    for (i32 i = 1; i <= rows; ++i)
        for (i32 k = a.row_begin(i); k < a.row_end(i); ++k)
            if (passes(mode, a.val[k - 1], threshold)) kept[i - 1].emplace_back(a.col[k - 1], a.val[k - 1]);
    const Csr full = from_rows(kept, cols);
    CsrRoom c(capacity_for(full.nnz(), pick_room(in), in), rows);
    // As in the diagonal split, a nonzero status on entry must survive a run that succeeds; only a
    // stop may overwrite it.
    const i32 info_in = in.ConsumeBool() ? 0 : in.ConsumeIntegralInRange<i32>(-3, 9);
    i32 info = info_in;
    GuardedCsr ga(a);
    filter1_(&rows, &mode, &threshold, ga.val.data(), ga.col.data(), ga.ptr.data(), c.val.data(),
             c.col.data(), c.ptr.data(), &c.capacity, &info);
    FUZZ_CHECK(ga.unchanged(a) && c.intact());
    const i32 fail = overflow_row(full, c.capacity);
    FUZZ_CHECK(info == (fail != 0 ? fail : info_in));
    if (fail == 0) {
        FUZZ_CHECK(same_result(c, full, true));
    } else {
        FUZZ_CHECK(valid_prefix(c, full, fail, true));
        // After a stop the final pointer must not have been written, so a caller cannot take the
        // partial result for a complete one.
        FUZZ_CHECK(c.ptr(rows + 1) == kIntPoison);
    }
}

using Case = void (*)(FuzzedDataProvider&);
// The position in this table is what the input selects. Reordering or extending it changes which
// routine a stored input reaches.
const Case kCases[] = {fuzz_amux,  fuzz_amudia,     fuzz_product_or_sum, fuzz_merge,
                       fuzz_amask, fuzz_msr,        fuzz_csrcoo,         fuzz_coo_to_csr,
                       fuzz_csrcsc2, fuzz_dense,    fuzz_symmetric_half, fuzz_ssrcsr,
                       fuzz_csort, fuzz_vector_permutation, fuzz_rperm,  fuzz_getelm,
                       fuzz_filter};

}  // namespace

// Input that runs out is no error: the provider then returns the lower bound of a range, so empty
// input runs the first case with zero rows. The table's size sets the upper bound, so a routine
// added to the table is picked without a change here.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::size_t pick = in.ConsumeIntegralInRange<std::size_t>(0, std::size(kCases) - 1);
    kCases[pick](in);
    return 0;
}
