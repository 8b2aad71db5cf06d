// Everything a quantile-regression fit needs besides its data, allocated
// once per design and reused by every fit on it (every tau).
//
// The exported solvers take all their work arrays from the caller and form
// the normal matrix with the general sparse product in every iteration.  A
// FitWorkspace instead analyses the pattern once: the pattern of the normal
// matrix (A diag(q) A', or its sum with R' diag(q2) R), its off-diagonal
// adjacency, the ordering and supernode partition of the Cholesky driver's
// first call, the exact factor, subscript and update-buffer sizes, and the
// term maps of normal_matrix_plan.h.  Its runs then iterate exactly as
// srqfn_ and srqfnc_ do on the same data and start (the same iterates to
// the last bit, the same iteration counts and status codes), while each
// iteration computes only the entries of the normal matrix that the
// factorization reads and never orders or splits again.
//
// Runs make the BLAS single-threaded while they last (platform/
// blas_threads.h): a threaded BLAS would split the dot products by its
// thread count and spin between the short calls.
//
// The workspace keeps no pointer to the caller's matrices: the analysis
// reads their patterns, and each run is handed the matrices again (same
// patterns, any values) together with the start, which it overwrites with
// the last iterate.
#ifndef VATEL_SOLVERS_FIT_WORKSPACE_H
#define VATEL_SOLVERS_FIT_WORKSPACE_H

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "solvers/frisch_newton.h"
#include "solvers/frisch_newton_constrained.h"
#include "solvers/normal_matrix_plan.h"

namespace vatel::cholesky {
class NumericSchedule;
class ParallelFactorization;
}  // namespace vatel::cholesky

namespace vatel::solvers {

// The patterns of a design: A (m rows over n observations) and A' (n
// rows); for the constrained problem also R (p rows over m) and R' (m rows).
struct DesignPattern {
    std::int32_t n_obs = 0;
    std::int32_t n_par = 0;
    const std::int32_t* a_col = nullptr;
    const std::int32_t* a_ptr = nullptr;
    const std::int32_t* a_t_col = nullptr;
    const std::int32_t* a_t_ptr = nullptr;
    bool constrained = false;
    std::int32_t n_ineq = 0;
    const std::int32_t* r_col = nullptr;
    const std::int32_t* r_ptr = nullptr;
    const std::int32_t* r_t_col = nullptr;
    const std::int32_t* r_t_ptr = nullptr;
};

// Sizes found by the analysis.
struct FitSizes {
    std::int32_t normal_nnz = 0;   // entries of the normal matrix, both triangles
    std::int32_t adj_len = 0;      // off-diagonal entries
    std::int32_t fact_nnz = 0;     // entries of the factor
    std::int32_t sub_count = 0;    // factor subscripts
    std::int32_t tmp_size = 0;     // update buffer
    std::int32_t super_count = 0;  // supernodes
    std::int64_t terms = 0;        // product terms computed per iteration
};

// An allocator whose vectors leave new elements uninitialized (resize),
// for the n-vectors of a run, which the run then zeroes on its threads
// (one thread would spend tens of milliseconds on the page faults of a
// fit with a million observations).
template <class T>
struct UninitializedAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitializedAllocator<U>;
    };
    UninitializedAllocator() = default;
    template <class U>
    explicit UninitializedAllocator(const UninitializedAllocator<U>&) {}
    template <class U>
    void construct(U* at) {
        ::new (static_cast<void*>(at)) U;
    }
    template <class U, class... Args>
    void construct(U* at, Args&&... args) {
        ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
    }
};
using RunVector = std::vector<double, UninitializedAllocator<double>>;

class FitWorkspace {
public:
    // Analyses the design; see status() for the outcome.  The patterns and
    // term maps are built on up to `threads` threads, the same for every
    // thread count.
    FitWorkspace(const DesignPattern& design, std::int32_t cache_kb, int threads = 1);
    ~FitWorkspace();
    FitWorkspace(const FitWorkspace&) = delete;
    FitWorkspace& operator=(const FitWorkspace&) = delete;

    // 0 when the analysis succeeded, else the code a solver would stop
    // with in its first iteration: 2 (plain) or 15 (constrained) when the
    // normal matrix has more entries than a 32-bit index can address, 1
    // when a row of it lacks its diagonal, 3, 4 or 7 when the ordering,
    // the partition or the symbolic factorization failed, 5 when the
    // factor or its subscripts pass the 32-bit range.
    std::int32_t status() const { return status_; }
    const FitSizes& sizes() const { return sizes_; }
    // Processor time of the ordering and of the partition, in seconds.
    double ordering_time() const { return ordering_time_; }
    double partition_time() const { return partition_time_; }
    bool constrained() const { return constrained_; }
    // 0 when the integer work of the ordering (4 m) and of the partition
    // and symbolic factorization (7 m + 3) can be sized in 32 bits for m
    // parameters, else the code of the phase whose size cannot: 3 or 4.
    static std::int32_t work_size_status(std::int64_t m);
    // The memory the workspace holds, in bytes.
    std::int64_t bytes() const;

    // The plain iteration from the start in `iterate` (overwritten with the
    // last iterate); as srqfn_ with iter_count the limit on entry.  The
    // problem must have the analysed patterns; timing(1) and timing(2) stay
    // 0, since the ordering and partition belong to the analysis.
    // `threads` threads share the normal matrix (by rows), the sparse
    // products with vectors (by rows), the component-wise vector work and
    // the numeric factorization (subtrees and column tiles of large
    // updates, cholesky/numeric_parallel.h); the result is the same for
    // every thread count.  timing(6) is processor time, so it then adds up
    // the time of all threads.
    void run_plain(const PlainProblem& problem, const PlainIterate& iterate, double gap_tol,
                   std::int32_t unroll_level, std::int32_t& info_flag,
                   std::int32_t& iter_count, double* timing, int threads = 1);

    // The constrained iteration, as srqfnc_.
    void run_constrained(const ConstrainedProblem& problem, const ConstrainedIterate& iterate,
                         double gap_tol, std::int32_t unroll_level, std::int32_t& info_flag,
                         std::int32_t& iter_count, double* timing, int threads = 1);

    // The least-squares coefficients beta (m) of A' beta ~ y (y: n), from
    // the normal equations A A' beta = A y factored on the analysed pattern
    // (the normal matrix with unit weights; with constraints, the entries
    // that only R' R has are zero).  Returns 0, or the Cholesky
    // driver's status (10 when pivots were tiny: A' is rank deficient).
    std::int32_t least_squares(const PlainProblem& problem, const double* y, double* beta,
                               std::int32_t unroll_level, int threads = 1);

    // Whether `problem` has the dimensions and entry counts of the analysed
    // design (a cheap guard for callers that keep a workspace).
    bool matches(const PlainProblem& problem) const;
    bool matches(const ConstrainedProblem& problem) const;
    // The same for A and A' alone, with or without constraints.
    bool matches_first_block(const PlainProblem& problem) const;

    // Whether `other` holds the same analysis, array for array: status,
    // sizes, patterns, adjacency, ordering, partition, factor structure,
    // term maps and merge list (the analyses of one design on different
    // thread counts must agree).
    bool same_analysis(const FitWorkspace& other) const;

private:
    void analyse(const DesignPattern& design, int threads);
    bool order_and_partition();
    cholesky::FactorCall factor_call(std::int32_t unroll_level, double* timing, int threads);
    cholesky::ParallelFactorization* parallel_factorization(int threads);
    void allocate_vectors(int threads);
    double* scratch_for(int threads, std::int64_t stride);
    const TermMap& first_terms(const kit::CsrView& a, const kit::CsrView& a_t, int threads);
    std::int64_t scratch_stride(const TermMap& terms) const;

    std::int32_t n_ = 0;
    std::int32_t m_ = 0;
    std::int32_t p_ = 0;
    bool constrained_ = false;
    std::int32_t cache_kb_ = 0;
    std::int32_t status_ = 0;
    FitSizes sizes_;
    double ordering_time_ = 0.0;
    double partition_time_ = 0.0;
    std::int32_t a_nnz_ = 0;
    std::int32_t r_nnz_ = 0;
    // Whether A' is the sorted transpose of A (and R of R'): the maps then
    // walk observations (normal_matrix_plan.h).
    KnownTranspose a_transpose_;
    KnownTranspose r_transpose_;

    // Patterns: the normal matrix (the sum when constrained) and the second
    // product of the constrained problem.
    OwnedPattern normal_;
    OwnedPattern second_;
    std::vector<std::int32_t> adjacency_;  // adj_start then adj_index
    TermMap first_terms_;
    // The first product's map for runs on more than one thread, when their
    // chunks are smaller (chunk_block_bytes), made at the first such run.
    TermMap threaded_terms_;
    bool threaded_terms_made_ = false;
    TermMap second_terms_;
    MergeList merge_;

    // Factor storage, kept between runs: the ordering and partition are
    // the analysis's, the rest is rewritten by every factorization.
    std::vector<std::int32_t> inv_perm_, perm_, col_count_, col_super_, split_sizes_;
    std::vector<std::int32_t> super_first_, sub_start_, sub_index_, fact_start_, int_work_;
    std::vector<double> fact_values_, tmp_vec_;
    // The numeric factorization on more than one thread: the schedule of
    // the analysed structure, made at the first such run, and the tasks and
    // per-thread scratch of the last thread count.
    std::unique_ptr<cholesky::NumericSchedule> schedule_;
    std::unique_ptr<cholesky::ParallelFactorization> parallel_;

    // Values and vectors of the iteration.
    std::vector<double> normal_val_, second_val_, scaled_val_;
    std::vector<std::int32_t> scaled_col_, scaled_ptr_;
    RunVector obs_vectors_;
    std::vector<double> par_vectors_, ineq_vectors_, corr_work_;
    std::vector<double> fill_scratch_;  // a chunk's rows of a product, one block per thread
};

}  // namespace vatel::solvers

#endif
