// The analysed workspace of a fit and its runs (see fit_workspace.h).
#include "solvers/fit_workspace.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "boundary/one_based.h"
#include "boundary/vatel.h"
#include "cholesky/driver.h"
#include "cholesky/numeric_parallel.h"
#include "cholesky/ordering.h"
#include "platform/blas_threads.h"
#include "platform/cpu_features.h"
#include "platform/threads.h"

namespace vatel::solvers {

namespace {

// One below the 32-bit maximum, because a pattern of nnz entries ends with the 1-based row start
// nnz + 1: 2147483646 entries give the start 2147483647, which still fits.
constexpr std::int64_t kIndexLimit = std::numeric_limits<std::int32_t>::max() - 1;

// At least one element even for a count of zero, so data() of an empty problem's array is still a
// valid pointer and empty() can tell an array not yet allocated from one of length zero.
std::size_t length(std::int64_t n) { return static_cast<std::size_t>(std::max<std::int64_t>(n, 1)); }

// The off-diagonal pattern of a square pattern of order m, as the split of
// the sparse kit leaves it: m+1 row starts from 1, then every row's
// off-diagonal columns in storage order.  Also counts the diagonal entries.
// Blocks of rows go to up to `threads` threads: each row's off-diagonal
// entries are counted, the starts summed, and then each row copied to its
// place.
std::vector<std::int32_t> adjacency_of(std::int32_t m, const OwnedPattern& a,
                                       std::int64_t& diagonal_entries, int threads) {
    const OneBased<const std::int32_t> col(a.col.data()), ptr(a.ptr.data());
    // The values pointer is null because only the row starts and columns are used here.
    const kit::CsrView rows(nullptr, a.col.data(), a.ptr.data());
    // diagonal(i): the diagonal entries of row i, by i - 1.
    std::vector<std::int32_t> diagonal(static_cast<std::size_t>(m), 0);
    // A row writes only its own slot of `diagonal`, so the blocks need no locking.
    for_row_blocks(m, rows, threads, [&](std::int32_t first, std::int32_t last) {
        for (std::int32_t i = first; i <= last; ++i) {
            std::int32_t count = 0;
            for (std::int32_t k = ptr[i]; k < ptr[i + 1]; ++k) count += col[k] == i;
            diagonal[static_cast<std::size_t>(i) - 1] = count;
        }
    });
    const std::size_t mm = static_cast<std::size_t>(m);
    std::vector<std::int32_t> adj(mm + 1);
    diagonal_entries = 0;
    // The starts are 1-based, and adj[i] is where row i + 1 begins. With m = 2 and rows of 3 and 2
    // entries, one diagonal in each, the starts become 1, 3, 4.
    adj[0] = 1;
    for (std::int32_t i = 1; i <= m; ++i) {
        const std::int32_t off = ptr[i + 1] - ptr[i] - diagonal[static_cast<std::size_t>(i) - 1];
        diagonal_entries += diagonal[static_cast<std::size_t>(i) - 1];
        adj[static_cast<std::size_t>(i)] = adj[static_cast<std::size_t>(i) - 1] + off;
    }
    // The last start less one is the number of off-diagonal entries (4 - 1 = 3 in the example).
    // The array must reach its full length before the second pass, since the threads write
    // straight into it and a resize would move it.
    adj.resize(mm + 1 + static_cast<std::size_t>(adj[mm] - 1));
    for_row_blocks(m, rows, threads, [&](std::int32_t first, std::int32_t last) {
        for (std::int32_t i = first; i <= last; ++i) {
            // The columns begin at index m + 1, after the starts, so the 1-based start s lies at
            // index m + s: with m = 2, the start 3 is index 5. The ranges of different rows do not
            // overlap, so the blocks can copy at the same time.
            std::size_t at = mm + static_cast<std::size_t>(adj[static_cast<std::size_t>(i) - 1]);
            for (std::int32_t k = ptr[i]; k < ptr[i + 1]; ++k) {
                if (col[k] != i) adj[at++] = col[k];
            }
        }
    });
    return adj;
}

}  // namespace

// Runs the whole analysis at once and reports failure through status_ rather than by throwing for
// a size that does not fit. The runs below use arrays that only a completed analysis fills, so
// status_ has to be 0 before one of them is called. Without constraints p_ is forced to 0,
// whatever the design says.
FitWorkspace::FitWorkspace(const DesignPattern& design, std::int32_t cache_kb, int threads)
    : n_(design.n_obs),
      m_(design.n_par),
      p_(design.constrained ? design.n_ineq : 0),
      constrained_(design.constrained),
      cache_kb_(cache_kb) {
    analyse(design, platform::usable_threads(threads));
}

// Defined here, where the types owned by schedule_ and parallel_ are complete, as deleting them
// requires.
FitWorkspace::~FitWorkspace() = default;

// Goes from the patterns of A and A' to the pattern of the normal matrix, then to its adjacency,
// the ordering and factor structure, and last the term maps that the numeric fills follow. A
// failing step sets status_ and returns, leaving the members of the later steps unbuilt.
void FitWorkspace::analyse(const DesignPattern& d, int threads) {
    const std::int32_t too_large =
        constrained_ ? solver_code::kSumDoesNotFit : solver_code::kNormalMatrixDoesNotFit;
    // The 1-based start after the last row, less one, is the entry count: starts 1, 3, 6 for two
    // rows mean 5 entries.
    a_nnz_ = OneBased<const std::int32_t>(d.a_ptr)[m_ + 1] - 1;
    // Whether A' is the sorted transpose of A, found once for the pattern
    // and every term map of the first product.
    a_transpose_ = check_transpose(m_, d.a_col, d.a_ptr, n_, d.a_t_col, d.a_t_ptr, threads);
    OwnedPattern first = product_pattern(m_, m_, d.a_col, d.a_ptr, d.a_t_col, d.a_t_ptr,
                                         kIndexLimit, threads, a_transpose_);
    // An empty ptr is how a product reports more than kIndexLimit entries; a pattern that fits has
    // its row starts even when it holds no entry.
    if (first.ptr.empty()) {
        status_ = too_large;
        return;
    }
    if (constrained_) {
        r_nnz_ = OneBased<const std::int32_t>(d.r_t_ptr)[m_ + 1] - 1;
        r_transpose_ = check_transpose(m_, d.r_t_col, d.r_t_ptr, p_, d.r_col, d.r_ptr, threads);
        // Kept as a pattern of its own, because its values are computed separately in a run and
        // then merged into the normal matrix.
        second_ = product_pattern(m_, m_, d.r_t_col, d.r_t_ptr, d.r_col, d.r_ptr, kIndexLimit,
                                  threads, r_transpose_);
        if (second_.ptr.empty()) {
            status_ = solver_code::kSecondProductDoesNotFit;
            return;
        }
        // The sum can pass the limit although both products fit, so it has its own check. `first`
        // is not kept: the first product's terms are later mapped straight to entries of the sum.
        normal_ = sum_pattern(m_, m_, first, second_, kIndexLimit);
        if (normal_.ptr.empty()) {
            status_ = too_large;
            return;
        }
    } else {
        // Without constraints the first product is the normal matrix, and its arrays are taken
        // over without a copy.
        normal_ = std::move(first);
    }
    sizes_.normal_nnz = normal_.nnz();

    std::int64_t diagonal_entries = 0;
    adjacency_ = adjacency_of(m_, normal_, diagonal_entries, threads);
    sizes_.adj_len = sizes_.normal_nnz - m_;
    // The solvers hand the driver nnz - m off-diagonal entries, which is
    // the true count only when every row stores its diagonal.
    if (diagonal_entries != m_) {
        // With m = 3 and 7 entries of which only 2 are diagonal, the adjacency would hold 5
        // entries while adj_len says 4, so the analysis stops here.
        status_ = solver_code::kSplitDoesNotFit;
        return;
    }
    // Has to come before the term maps and the merge list, which select entries by the inverse
    // permutation found here.
    if (!order_and_partition()) return;

    // The scratch of a chunk's rows of the normal matrix, by the caches and
    // the size of the right operand of each product.
    const auto block_bytes = [&](std::int64_t right_entries) {
        return chunk_block_bytes(m_, right_entries, platform::l2_cache_bytes(),
                                 platform::l3_cache_bytes());
    };
    const LowerPermuted wanted(inv_perm_.data());
    // Last start minus first start counts the entries of A' whatever base the starts use. The
    // terms are aimed at normal_, which in the constrained case is the pattern of the sum.
    first_terms_ = TermMap(m_, m_, d.a_col, d.a_ptr, d.a_t_col, d.a_t_ptr, normal_, wanted,
                           block_bytes(d.a_t_ptr[d.n_obs] - d.a_t_ptr[0]), threads, a_transpose_);
    if (constrained_) {
        second_terms_ = TermMap(m_, m_, d.r_t_col, d.r_t_ptr, d.r_col, d.r_ptr, second_, wanted,
                                block_bytes(d.r_ptr[d.n_ineq] - d.r_ptr[0]), threads,
                                r_transpose_);
        // Ties the entries of the second product to their places in the sum, so a run can add them
        // without searching the pattern.
        merge_ = MergeList(m_, second_, normal_, LowerPermuted(inv_perm_.data()));
    }

    sizes_.terms = first_terms_.term_count() + second_terms_.term_count();
}

// Checks that the two integer work lengths, 4 m for the ordering and 7 m + 3 for the partition,
// fit in 32 bits. The 64-bit argument keeps the products themselves from wrapping. The second
// bound is the tighter one: m = 306783377 passes, one more gives kPartitionWorkShort, and from
// 536870912 on the ordering's code comes first.
std::int32_t FitWorkspace::work_size_status(std::int64_t m) {
    constexpr std::int64_t most = std::numeric_limits<std::int32_t>::max();
    if (4 * m > most) return cholesky::driver_code::kOrderingWorkShort;
    if (7 * m + 3 > most) return cholesky::driver_code::kPartitionWorkShort;
    return 0;
}

// The ordering and partition that the driver's first call computes, then
// the symbolic factorization and work-storage set-up for the sizes.
bool FitWorkspace::order_and_partition() {
    const std::int32_t m = m_;
    const std::size_t mm = static_cast<std::size_t>(m);
    inv_perm_.assign(length(m), 0);
    perm_.assign(length(m), 0);
    col_count_.assign(length(m), 0);
    col_super_.assign(length(m), 0);
    split_sizes_.assign(length(m), 0);
    // The arrays of starts get m + 1 places, enough even if every column is a supernode by itself.
    super_first_.assign(mm + 1, 0);
    sub_start_.assign(mm + 1, 0);
    fact_start_.assign(mm + 1, 0);
    // Settled before int_work_ is allocated and before 4 m and 7 m + 3 are narrowed to 32 bits
    // below.
    status_ = work_size_status(m);
    if (status_ != 0) return false;
    // One array serves the ordering, the partition and the symbolic step in turn, and is then
    // handed to the factorizations, so it stays a member.
    int_work_.assign(7 * mm + 3, 0);
    const std::int32_t* const adj_start = adjacency_.data();
    // The columns follow the m + 1 row starts in the same array.
    const std::int32_t* const adj_index = adjacency_.data() + mm + 1;
    std::int32_t adj_len = sizes_.adj_len;

    // The ordering destroys a copy of the pattern.
    std::vector<std::int32_t> copy_start(adjacency_.begin(), adjacency_.begin() + mm + 1);
    std::vector<std::int32_t> copy_index(adjacency_.begin() + mm + 1, adjacency_.end());
    // A diagonal normal matrix has no off-diagonal entries; the copy still gets one element so
    // that its pointer is valid.
    copy_index.resize(length(adj_len));
    const float ordering_start = gtimer_();
    const std::int32_t order_work = static_cast<std::int32_t>(4 * std::int64_t{m});
    std::int32_t estimate = 0;
    std::vector<double> set_room(static_cast<std::size_t>(cholesky::boundary_set_room(m)));
    cholesky::OrderingScratch scratch;
    scratch.storage = set_room.data();
    scratch.doubles = static_cast<std::int64_t>(set_room.size());
    std::int32_t status =
        cholesky::order_minimum_degree(m, copy_start.data(), copy_index.data(), inv_perm_.data(),
                                       perm_.data(), order_work, int_work_.data(), estimate,
                                       scratch);
    ordering_time_ = gtimer_() - ordering_start;
    if (status != 0) {
        status_ = cholesky::driver_code::kOrderingWorkShort;
        return false;
    }
    // Swapping with an empty vector releases the memory now, before the partition and the
    // subscripts need theirs; clear() would keep the capacity.
    std::vector<std::int32_t>().swap(copy_start);
    std::vector<std::int32_t>().swap(copy_index);

    const float partition_start = gtimer_();
    const std::int32_t work = static_cast<std::int32_t>(7 * std::int64_t{m} + 3);
    std::int32_t fact_nnz = 0;
    std::int32_t sub_count = 0;
    std::int32_t super_count = 0;
    // Reads the untouched adjacency_, not the copy that the ordering used up.
    sfinit_(&m, &adj_len, adj_start, adj_index, perm_.data(), inv_perm_.data(),
            col_count_.data(), &fact_nnz, &sub_count, &super_count, col_super_.data(),
            super_first_.data(), &work, int_work_.data(), &status);
    partition_time_ = gtimer_() - partition_start;
    if (status != 0) {
        status_ = cholesky::driver_code::kPartitionWorkShort;
        return false;
    }
    // Totals counted in 64 bits: a count past the 32-bit range (or one that
    // wrapped) cannot be stored.
    std::int64_t fact_total = 0;
    for (std::size_t k = 0; k < mm; ++k) fact_total += col_count_[k];
    std::int64_t sub_total = 0;
    // The columns of a supernode share one list of row subscripts, so only its first column's
    // count is added. A supernode with column counts 5, 4, 3 adds 12 to fact_total but 5 to
    // sub_total. super_first_ holds 1-based columns, hence the second subtraction.
    for (std::int32_t s = 1; s <= super_count; ++s)
        sub_total += col_count_[static_cast<std::size_t>(super_first_[s - 1]) - 1];
    if (fact_total > kIndexLimit || sub_total > kIndexLimit || fact_nnz < 0 || sub_count < 0) {
        status_ = cholesky::driver_code::kFactorCapacityShort;
        return false;
    }
    // The 64-bit sums are stored rather than the 32-bit counts of sfinit_; the check above has
    // made the narrowing exact.
    sizes_.fact_nnz = static_cast<std::int32_t>(fact_total);
    sizes_.sub_count = static_cast<std::int32_t>(sub_total);
    sizes_.super_count = super_count;

    // Only the factor's subscripts: every factorization keeps this structure
    // and never copies the pattern in (FactorCall::structure_kept).
    sub_index_.assign(length(sizes_.sub_count), 0);
    // The subscript array was sized to the exact count, so the capacity passed on leaves no slack.
    std::int32_t sub_capacity = sizes_.sub_count;
    symfct_(&m, &adj_len, adj_start, adj_index, perm_.data(), inv_perm_.data(),
            col_count_.data(), &super_count, super_first_.data(), col_super_.data(),
            &sub_capacity, sub_start_.data(), sub_index_.data(), fact_start_.data(), &work,
            int_work_.data(), &status);
    if (status != 0) {
        status_ = cholesky::driver_code::kSymbolicWorkShort;
        return false;
    }
    std::int32_t tmp_size = 0;
    // Needs the supernodes and their subscripts, so it follows symfct_. From the cache size it
    // sets the splitting of the supernodes and the length of the temporary vector that factor_call
    // allocates.
    bfinit_(&m, &super_count, super_first_.data(), col_super_.data(), sub_start_.data(),
            sub_index_.data(), &cache_kb_, &tmp_size, split_sizes_.data());
    sizes_.tmp_size = tmp_size;
    return true;
}

// Gathers pointers to the workspace's own arrays into the form the driver takes. The call owns
// none of them, so it is valid only while the workspace lives and these arrays keep their storage.
cholesky::FactorCall FitWorkspace::factor_call(std::int32_t unroll_level, double* timing,
                                               int threads) {
    // The factor's storage is made on the first run, so an analysis that is never run does not pay
    // for it. Both lengths are at least 1, which makes this test true just once.
    if (fact_values_.empty()) {
        fact_values_.assign(length(sizes_.fact_nnz), 0.0);
        tmp_vec_.assign(length(sizes_.tmp_size), 0.0);
    }
    cholesky::FactorCall call =
        factor_storage(m_, sub_start_.data(), sub_index_.data(), sizes_.sub_count,
                       fact_start_.data(), fact_values_.data(), sizes_.fact_nnz, inv_perm_.data(),
                       perm_.data(), col_count_.data(), col_super_.data(), super_first_.data(),
                       split_sizes_.data(), int_work_.data(), tmp_vec_.data(),
                       std::max(sizes_.tmp_size, 1), cache_kb_, unroll_level, timing);
    call.parallel = parallel_factorization(threads);
    // The analysis wrote the factor's structure for the kept ordering and
    // partition, and nothing rewrites it: every iteration's call is a later
    // one that goes straight to the scatter.
    call.structure_kept = true;
    return call;
}

// Gives the threaded factorization for this thread count, or null for one thread, which leaves the
// call serial. The object stays owned by the workspace; a later call with another thread count
// above one destroys it.
cholesky::ParallelFactorization* FitWorkspace::parallel_factorization(int threads) {
    if (threads <= 1) return nullptr;
    const cholesky::FactorStructure structure{
        sizes_.super_count, super_first_.data(), col_super_.data(), split_sizes_.data(),
        sub_start_.data(),  sub_index_.data(),   fact_start_.data()};
    // The schedule depends on the factor's structure and not on the thread count, so it is built
    // once and outlives changes of parallel_.
    if (!schedule_) schedule_ = std::make_unique<cholesky::NumericSchedule>(m_, structure);
    if (!parallel_ || parallel_->threads() != threads) {
        // The old object goes first, so that two sets of its resources are not held at the same
        // time.
        parallel_.reset();
        parallel_ = std::make_unique<cholesky::ParallelFactorization>(*schedule_, structure, m_,
                                                                      threads);
    }
    return parallel_.get();
}

namespace {

// Resizes `v` to `count` zeros, the zeros written by blocks on the threads.
void zero_on_threads(RunVector& v, std::int64_t count, int threads) {
    v.resize(length(count));
    double* const at = v.data();
    // The block bounds are 1-based and inclusive: first = 1, last = 4 fills indexes 0 to 3.
    platform::for_blocks(1, static_cast<std::int64_t>(v.size()), threads,
                         [&](std::int64_t first, std::int64_t last, int) {
                             std::fill(at + (first - 1), at + last, 0.0);
                         });
}

}  // namespace

// Allocates the value and work arrays on the first run and does nothing afterwards. Their lengths
// depend only on the analysis, so a different thread count changes nothing here. A later run finds
// the numbers the previous one left, not zeros.
void FitWorkspace::allocate_vectors(int threads) {
    if (!normal_val_.empty()) return;
    const std::size_t n = static_cast<std::size_t>(n_);
    const std::size_t m = static_cast<std::size_t>(m_);
    const std::size_t p = static_cast<std::size_t>(p_);
    normal_val_.assign(length(sizes_.normal_nnz), 0.0);
    if (constrained_) {
        // The plain iteration scales A where the fill reads it; only the
        // constrained one keeps scaled copies of A and R'.
        scaled_val_.assign(length(std::max(a_nnz_, r_nnz_)), 0.0);
        second_val_.assign(length(second_.nnz()), 0.0);
        // The factors 8, 5 and 6 here, and 12 and 4 in the plain case, are the numbers of blocks
        // that the run methods cut from these arrays; the two places have to change together.
        zero_on_threads(obs_vectors_, 8 * static_cast<std::int64_t>(n), threads);
        par_vectors_.assign(length(5 * static_cast<std::int64_t>(m)), 0.0);
        ineq_vectors_.assign(length(6 * static_cast<std::int64_t>(p)), 0.0);
        // One array serves vectors of length n and of length p, so it takes the longer of the two.
        corr_work_.assign(length(std::max(n, p)), 0.0);
    } else {
        zero_on_threads(obs_vectors_, 12 * static_cast<std::int64_t>(n), threads);
        par_vectors_.assign(length(4 * static_cast<std::int64_t>(m)), 0.0);
    }
}

template <class T, class Allocator>
std::int64_t bytes_of(const std::vector<T, Allocator>& v) {
    // Counts the capacity, the memory really held, which can exceed the size.
    return static_cast<std::int64_t>(v.capacity() * sizeof(T));
}

// Sums the storage behind the members, without the workspace object itself. The result grows after
// the first run, when the value arrays, the scratch and any threaded parts come into being.
std::int64_t FitWorkspace::bytes() const {
    return bytes_of(normal_.col) + bytes_of(normal_.ptr) + bytes_of(second_.col) +
           bytes_of(second_.ptr) + bytes_of(adjacency_) + first_terms_.bytes() +
           threaded_terms_.bytes() +
           second_terms_.bytes() + merge_.bytes() + bytes_of(inv_perm_) + bytes_of(perm_) +
           bytes_of(col_count_) + bytes_of(col_super_) + bytes_of(split_sizes_) +
           bytes_of(super_first_) + bytes_of(sub_start_) + bytes_of(sub_index_) +
           bytes_of(fact_start_) + bytes_of(int_work_) + bytes_of(fact_values_) +
           bytes_of(tmp_vec_) + bytes_of(normal_val_) + bytes_of(second_val_) +
           bytes_of(scaled_val_) + bytes_of(obs_vectors_) + bytes_of(par_vectors_) +
           bytes_of(ineq_vectors_) + bytes_of(corr_work_) + bytes_of(fill_scratch_) +
           (schedule_ ? schedule_->bytes() : 0) + (parallel_ ? parallel_->bytes() : 0);
}

// A thread's scratch for a run whose first product uses `terms`: the
// larger chunk block of its two products (the other map's blocks, larger
// ones of the analysis among them, are not used by the run).
std::int64_t FitWorkspace::scratch_stride(const TermMap& terms) const {
    // Counted in doubles, and at least 1 so that the scratch array is not empty.
    return std::max<std::int64_t>(
        1, std::max(terms.block_doubles(), second_terms_.block_doubles()));
}

// The chunks of the analysis, or smaller ones for a run on threads where
// the cache sizes call for them (the same entries either way).
const TermMap& FitWorkspace::first_terms(const kit::CsrView& a, const kit::CsrView& a_t,
                                         int threads) {
    if (threads <= 1) return first_terms_;
    const std::int64_t l2 = platform::l2_cache_bytes(), l3 = platform::l3_cache_bytes();
    const std::int64_t bytes = chunk_block_bytes(m_, a_nnz_, l2, l3, threads);
    // Compares the block size for this thread count with the one the analysis used; if they agree,
    // a second map would only repeat the first.
    if (bytes == chunk_block_bytes(m_, a_nnz_, l2, l3)) return first_terms_;
    // Made at most once and then kept for later threaded runs. It is built from the matrices of
    // the current run with the transpose check of the analysis, so these must have the pattern
    // that was analysed.
    if (!threaded_terms_made_) {
        threaded_terms_ = TermMap(m_, m_, a.col.data(), a.ptr.data(), a_t.col.data(),
                                  a_t.ptr.data(), normal_, LowerPermuted(inv_perm_.data()),
                                  bytes, threads, a_transpose_);
        threaded_terms_made_ = true;
    }
    return threaded_terms_;
}

// Returns room for `threads` pieces of `stride` doubles, so 4 threads with a stride of 1000 need
// 4000. The array grows but does not shrink, and growing it makes an earlier returned pointer
// invalid.
double* FitWorkspace::scratch_for(int threads, std::int64_t stride) {
    const std::size_t needed = static_cast<std::size_t>(threads * stride);
    if (fill_scratch_.size() < needed) fill_scratch_.assign(needed, 0.0);
    return fill_scratch_.data();
}

// Compares the dimensions and entry counts only, which costs nothing per entry. Two patterns with
// equal counts but different positions also match, so passing the analysed pattern remains the
// caller's duty.
bool FitWorkspace::matches_first_block(const PlainProblem& problem) const {
    return problem.n_obs == n_ && problem.n_par == m_ && problem.a.ptr[m_ + 1] - 1 == a_nnz_ &&
           problem.a_t.ptr[n_ + 1] - 1 == a_nnz_;
}

// Compares what the analysis produced, the few sizes before the long arrays. Timings, run values,
// the threaded term map and the cache size are left out, so two analyses can be equal although
// they took different times or one has already been run.
bool FitWorkspace::same_analysis(const FitWorkspace& other) const {
    const FitSizes& a = sizes_;
    const FitSizes& b = other.sizes_;
    const bool same_sizes = a.normal_nnz == b.normal_nnz && a.adj_len == b.adj_len &&
                            a.fact_nnz == b.fact_nnz && a.sub_count == b.sub_count &&
                            a.tmp_size == b.tmp_size && a.super_count == b.super_count &&
                            a.terms == b.terms;
    return same_sizes && status_ == other.status_ && n_ == other.n_ && m_ == other.m_ &&
           p_ == other.p_ && constrained_ == other.constrained_ && normal_ == other.normal_ &&
           second_ == other.second_ && adjacency_ == other.adjacency_ &&
           first_terms_ == other.first_terms_ && second_terms_ == other.second_terms_ &&
           merge_ == other.merge_ && inv_perm_ == other.inv_perm_ && perm_ == other.perm_ &&
           col_count_ == other.col_count_ && col_super_ == other.col_super_ &&
           split_sizes_ == other.split_sizes_ && super_first_ == other.super_first_ &&
           sub_start_ == other.sub_start_ && sub_index_ == other.sub_index_ &&
           fact_start_ == other.fact_start_;
}

bool FitWorkspace::matches(const PlainProblem& problem) const {
    return !constrained_ && matches_first_block(problem);
}

// Adds the entry counts of R and R' to the comparison. The test of constrained_ comes first, so a
// workspace analysed without constraints is refused at once.
bool FitWorkspace::matches(const ConstrainedProblem& problem) const {
    return constrained_ && problem.n_obs == n_ && problem.n_par == m_ &&
           problem.n_ineq == p_ && problem.a.ptr[m_ + 1] - 1 == a_nnz_ &&
           problem.a_t.ptr[n_ + 1] - 1 == a_nnz_ && problem.r_t.ptr[m_ + 1] - 1 == r_nnz_ &&
           problem.r.ptr[p_ + 1] - 1 == r_nnz_;
}

// Prepares the storage, picks the term map and its scratch, wires them into the views the solver
// takes, and hands over to solve_plain. What lasts between runs belongs to the workspace; the
// views are rebuilt for each call.
void FitWorkspace::run_plain(const PlainProblem& problem, const PlainIterate& iterate,
                             double gap_tol, std::int32_t unroll_level,
                             std::int32_t& info_flag, std::int32_t& iter_count,
                             double* timing, int threads) {
    // A named object, so it lives until the solve has returned.
    const platform::SingleThreadedBlas one_blas_thread;
    threads = platform::usable_threads(threads);
    allocate_vectors(threads);
    const TermMap& terms = first_terms(problem.a, problem.a_t, threads);
    const std::int64_t stride = scratch_stride(terms);
    double* const scratch = scratch_for(threads, stride);
    const std::int32_t n = n_;
    const std::int32_t m = m_;
    double* const obs = obs_vectors_.data();
    double* const par = par_vectors_.data();
    // Blocks 1 to 12 of `obs` use up its 12 n doubles. Blocks 1 to 3 of `par` go here and the
    // fourth to the equations below, so no two vectors share room.
    const PlainVectors vectors{{work_block(obs, n, 1), work_block(obs, n, 2),
                                work_block(obs, n, 3), work_block(obs, n, 4),
                                work_block(obs, n, 5), work_block(obs, n, 6),
                                work_block(obs, n, 7), work_block(obs, n, 8)},
                               work_block(obs, n, 9),
                               work_block(obs, n, 10),
                               work_block(obs, n, 11),
                               work_block(obs, n, 12),
                               work_block(par, m, 1),
                               work_block(par, m, 2),
                               work_block(par, m, 3)};
    NormalEquations equations(factor_call(unroll_level, timing, threads), work_block(par, m, 4),
                              adjacency_.data(), sizes_.adj_len, sizes_.super_count);
    // Pairs the value array with the analysed pattern, which stays fixed while the values are
    // refilled.
    const ProductRoom normal{sizes_.normal_nnz, normal_val_.data(), normal_.col.data(),
                             normal_.ptr.data()};
    const InPlaceProduct in_place{&terms, problem.a_t, &normal_,
                                  LowerPermuted(inv_perm_.data()), scratch, stride};
    // With the BLAS's thread control found, its calls run on the calling
    // thread alone, so independent ones may run side by side.
    solve_plain(problem, iterate, vectors, ScaledMatrix{nullptr, nullptr, nullptr},
                normal, int_work_.data(), equations, gap_tol, info_flag, iter_count, timing,
                &in_place, threads, one_blas_thread.previous_threads() != 0);
}

// Solves the normal equations A A' beta = A y by a single factorization, with the same term map
// and factor storage as a full run. A factorization status other than 0 or kTinyPivots is returned
// before anything is written to beta.
std::int32_t FitWorkspace::least_squares(const PlainProblem& problem, const double* y,
                                         double* beta, std::int32_t unroll_level,
                                         int threads) {
    const platform::SingleThreadedBlas one_blas_thread;
    threads = platform::usable_threads(threads);
    allocate_vectors(threads);
    const TermMap& terms = first_terms(problem.a, problem.a_t, threads);
    const std::int64_t stride = scratch_stride(terms);
    double* const scratch = scratch_for(threads, stride);
    double* const par = par_vectors_.data();
    double* const rhs = work_block(par, m_, 1);
    // The factor call takes a timing array; the figures collected here are dropped on return.
    double timing[7] = {0, 0, 0, 0, 0, 0, 0};
    NormalEquations equations(factor_call(unroll_level, timing, threads), work_block(par, m_, 2),
                              adjacency_.data(), sizes_.adj_len, sizes_.super_count);
    // With unit weights A diag(q) is A itself.
    const InPlaceProduct gram{&terms, problem.a_t, &normal_,
                              LowerPermuted(inv_perm_.data()), scratch, stride};
    // The matrix has to be filled before factor() reads normal_val_.
    gram.fill(problem.a, normal_val_.data(), threads);
    multiply_by_rows(m_, problem.a, y, rhs, threads);
    const std::int32_t status =
        equations.factor(normal_val_.data(), normal_.col.data(), normal_.ptr.data(), 1);
    // Tiny pivots still leave a factor to solve with, so beta is computed and the code is passed
    // back for the caller to judge.
    if (status != 0 && status != cholesky::driver_code::kTinyPivots) return status;
    equations.solve(rhs, beta);
    return status;
}

// Follows the same steps as run_plain, with a second product for the constraints and vectors of
// length p beside those of length n and m.
void FitWorkspace::run_constrained(const ConstrainedProblem& problem,
                                   const ConstrainedIterate& iterate, double gap_tol,
                                   std::int32_t unroll_level, std::int32_t& info_flag,
                                   std::int32_t& iter_count, double* timing, int threads) {
    const platform::SingleThreadedBlas one_blas_thread;
    threads = platform::usable_threads(threads);
    allocate_vectors(threads);
    const TermMap& terms = first_terms(problem.a, problem.a_t, threads);
    const std::int64_t stride = scratch_stride(terms);
    double* const scratch = scratch_for(threads, stride);
    const std::int32_t n = n_;
    const std::int32_t m = m_;
    const std::int32_t p = p_;
    double* const obs = obs_vectors_.data();
    double* const par = par_vectors_.data();
    double* const ineq = ineq_vectors_.data();
    // Uses 8 blocks of `obs`, 6 of `ineq` and 4 of `par`; the fifth block of `par` goes to the
    // equations.
    const ConstrainedVectors vectors{{work_block(obs, n, 1), work_block(obs, n, 2),
                                      work_block(obs, n, 3), work_block(obs, n, 4),
                                      work_block(obs, n, 5), work_block(obs, n, 6),
                                      work_block(obs, n, 7), work_block(obs, n, 8)},
                                     work_block(ineq, p, 1),
                                     work_block(ineq, p, 2),
                                     work_block(ineq, p, 3),
                                     work_block(ineq, p, 4),
                                     work_block(ineq, p, 5),
                                     work_block(ineq, p, 6),
                                     work_block(par, m, 1),
                                     work_block(par, m, 2),
                                     work_block(par, m, 3),
                                     work_block(par, m, 4),
                                     corr_work_.data()};
    NormalEquations equations(factor_call(unroll_level, timing, threads), work_block(par, m, 5),
                              adjacency_.data(), sizes_.adj_len, sizes_.super_count);
    // Only the sum's pattern and the second product's values are read.
    const ConstrainedProducts products{
        ProductRoom{0, nullptr, nullptr, nullptr},
        ProductRoom{second_.nnz(), second_val_.data(), second_.col.data(), second_.ptr.data()},
        ProductRoom{sizes_.normal_nnz, normal_val_.data(), normal_.col.data(),
                    normal_.ptr.data()}};
    const LowerPermuted wanted(inv_perm_.data());
    // The first product is aimed at the pattern of the sum, the second at its own, and merge_
    // links the two. Both use the same scratch, which is why scratch_stride takes the larger block
    // of the two maps.
    const InPlaceSum in_place{
        InPlaceProduct{&terms, problem.a_t, &normal_, wanted, scratch, stride},
        InPlaceProduct{&second_terms_, problem.r, &second_, wanted, scratch, stride},
        &merge_};
    solve_constrained(problem, iterate, vectors,
                      ScaledMatrix{scaled_val_.data(), nullptr, nullptr}, products,
                      int_work_.data(), equations, gap_tol, info_flag, iter_count, timing,
                      &in_place, threads);
}

}  // namespace vatel::solvers
