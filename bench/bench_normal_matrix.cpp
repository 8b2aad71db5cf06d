// The normal matrix A diag(q) A' of the interior-point solvers, formed three
// ways on the design classes of the fits (additive B-spline designs, fixed
// effects, a penalized 2D grid) at n = 1e5 and, unless VATEL_BENCH_SMALL is
// set, 1e6:
//   general   what srqfn_ does every iteration: scale, product, split;
//   rows      the previous in-place fill, kept here for comparison: row by
//             row of the normal matrix, each row's terms read from a copy
//             of A' sorted by permuted position (wanted terms only);
//   chunks    the fill of the fit workspace: chunks of rows merged in
//             observation order, with the portable and (where the
//             processor has it) the AVX2 term loop, with the workspace's
//             block size (half the L2, or an eighth of the L3 for long
//             rows and an R beyond the L3), the chunk times including the
//             scaling pass A diag(q); and the plain solver's fill, which
//             scales A where it reads it and forms the right-hand side
//             along (no scaled copy of A).
// With VATEL_BENCH_SWEEP set, each case also times the AVX2 fill over
// block sizes from half the L2 to the whole matrix, at 1 and 4 threads.
// All give the same values to the last bit on every entry the
// factorization reads (checked here).  Times are best of several
// repetitions, one thread; ns/term is per wanted term (the terms the
// factorization needs), so the columns compare directly.  The last columns
// give the fit workspace's memory after a run's allocations against
// 2 (normal matrix + factor) + 20 doubles per observation, and the peak
// resident size of the process so far.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include <sys/resource.h>

#include "boundary/one_based.h"
#include "platform/cpu_features.h"
#include "solvers/fit_workspace.h"
#include "solvers/normal_matrix_plan.h"
#include "sparse_kit/products.h"

namespace {

using i32 = std::int32_t;

struct Csr {
    i32 rows = 0, cols = 0;
    std::vector<double> val;
    std::vector<i32> col, ptr{1};
};

Csr grid(i32 n, i32 k, unsigned seed);

// X (n x p) by rows: an intercept and `vars` bands of four consecutive
// columns among `basis` per variable; or one slope and one of `basis`
// groups when vars is 0; the grid below when vars is negative.
Csr design(i32 n, i32 vars, i32 basis, unsigned seed) {
    if (vars < 0) return grid(n, basis, seed);
    std::mt19937 g(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    Csr x;
    x.rows = n;
    x.cols = vars == 0 ? basis + 1 : 1 + vars * basis;
    for (i32 i = 0; i < n; ++i) {
        x.col.push_back(1);
        x.val.push_back(vars == 0 ? u(g) - 0.5 : 1.0);
        if (vars == 0) {
            x.col.push_back(2 + static_cast<i32>(g() % basis));
            x.val.push_back(1.0);
        }
        for (i32 v = 0; v < vars; ++v) {
            const i32 first = 2 + v * basis + static_cast<i32>(u(g) * (basis - 3));
            for (i32 k = 0; k < 4; ++k) {
                x.col.push_back(first + k);
                x.val.push_back(0.05 + u(g));
            }
        }
        x.ptr.push_back(static_cast<i32>(x.col.size()) + 1);
    }
    return x;
}

// A penalized k x k grid: each observation interpolates the four nodes of
// a random cell (bilinear weights), then one difference row per pair of
// neighbouring nodes.
Csr grid(i32 n, i32 k, unsigned seed) {
    std::mt19937 g(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    Csr x;
    x.rows = n;
    x.cols = k * k;
    auto add = [&x](i32 j, double v) {
        x.col.push_back(j);
        x.val.push_back(v);
    };
    for (i32 i = 0; i < n; ++i) {
        const i32 r = static_cast<i32>(g() % (k - 1)), c = static_cast<i32>(g() % (k - 1));
        const double a = u(g), b = u(g);
        const i32 node = 1 + r * k + c;
        add(node, (1 - a) * (1 - b));
        add(node + 1, a * (1 - b));
        add(node + k, (1 - a) * b);
        add(node + k + 1, a * b);
        x.ptr.push_back(static_cast<i32>(x.col.size()) + 1);
    }
    for (i32 r = 0; r < k; ++r) {
        for (i32 c = 0; c < k; ++c) {
            const i32 node = 1 + r * k + c;
            for (const i32 other : {c + 1 < k ? node + 1 : 0, r + 1 < k ? node + k : 0}) {
                if (other == 0) continue;
                add(node, 0.5);
                add(other, -0.5);
                x.ptr.push_back(static_cast<i32>(x.col.size()) + 1);
                ++x.rows;
            }
        }
    }
    return x;
}

Csr transpose(const Csr& a) {
    Csr t;
    t.rows = a.cols;
    t.cols = a.rows;
    std::vector<i32> count(a.cols + 2, 0);
    for (i32 c : a.col) ++count[c];
    t.ptr.assign(a.cols + 1, 1);
    for (i32 j = 1; j <= a.cols; ++j) t.ptr[j] = t.ptr[j - 1] + count[j];
    t.col.resize(a.col.size());
    t.val.resize(a.val.size());
    std::vector<i32> next(t.ptr.begin(), t.ptr.end() - 1);
    for (i32 i = 1; i <= a.rows; ++i) {
        for (i32 k = a.ptr[i - 1]; k < a.ptr[i]; ++k) {
            const i32 j = a.col[k - 1];
            t.col[next[j - 1] - 1] = i;
            t.val[next[j - 1] - 1] = a.val[k - 1];
            ++next[j - 1];
        }
    }
    return t;
}

// The previous in-place fill: for each row i of the normal matrix, the
// entries ka of row i of L in storage order, each adding the suffix of its
// observation's row of R (sorted by permuted position, copied with its
// values) whose positions are not before i's.
class RowFill {
public:
    RowFill(i32 rows, const Csr& l, const Csr& r, const vatel::solvers::LowerPermuted& wanted)
        : sorted_(r.col.size()), suffix_(l.col.size()), suffix_end_(l.col.size()) {
        std::vector<i32> order(r.col.size());
        for (i32 o = 1; o <= r.rows; ++o) {
            const i32 first = r.ptr[o - 1] - 1, last = r.ptr[o] - 1;
            for (i32 k = first; k < last; ++k) order[k] = k;
            std::stable_sort(order.begin() + first, order.begin() + last, [&](i32 a, i32 b) {
                return wanted.position(r.col[a]) < wanted.position(r.col[b]);
            });
            for (i32 k = first; k < last; ++k) sorted_[k] = {r.val[order[k]], r.col[order[k]]};
        }
        for (i32 i = 1; i <= rows; ++i) {
            for (i32 ka = l.ptr[i - 1]; ka < l.ptr[i]; ++ka) {
                const i32 o = l.col[ka - 1];
                i32 t = r.ptr[o - 1];
                while (t < r.ptr[o] && wanted.position(sorted_[t - 1].col) < wanted.position(i)) ++t;
                suffix_[ka - 1] = t;
                suffix_end_[ka - 1] = r.ptr[o];
                terms_ += r.ptr[o] - t;
            }
        }
    }

    void fill(const vatel::solvers::OwnedPattern& out, const vatel::solvers::LowerPermuted& wanted,
              const std::vector<double>& l_val, const std::vector<i32>& l_ptr, double* c,
              std::vector<i32>& position) const {
        const i32 rows = static_cast<i32>(out.ptr.size()) - 1;
        for (i32 i = 1; i <= rows; ++i) {
            for (i32 e = out.ptr[i - 1]; e < out.ptr[i]; ++e) {
                position[out.col[e - 1]] = e;
                if (wanted(i, out.col[e - 1])) c[e - 1] = -0.0;
            }
            for (i32 ka = l_ptr[i - 1]; ka < l_ptr[i]; ++ka) {
                const std::size_t ahead = static_cast<std::size_t>(ka - 1 + 16);
                if (ahead < suffix_.size()) {
                    const char* first = reinterpret_cast<const char*>(&sorted_[suffix_[ahead] - 1]);
                    const char* last = reinterpret_cast<const char*>(&sorted_[suffix_end_[ahead] - 1]);
                    for (const char* line = first; line < last; line += 64) __builtin_prefetch(line);
                }
                const double s = l_val[ka - 1];
                for (i32 t = suffix_[ka - 1]; t < suffix_end_[ka - 1]; ++t) {
                    const Entry& b = sorted_[t - 1];
                    const i32 e = position[b.col];
                    c[e - 1] = s * b.val + c[e - 1];
                }
            }
        }
    }

    long long terms() const { return terms_; }
    long long bytes() const {
        return static_cast<long long>(sorted_.size() * sizeof(Entry) +
                                      (suffix_.size() + suffix_end_.size() + sorted_.size()) * 4);
    }

private:
    struct Entry {
        double val;
        i32 col;
    };
    std::vector<Entry> sorted_;
    std::vector<i32> suffix_, suffix_end_;
    long long terms_ = 0;
};

template <class F>
double best_seconds(int repetitions, F&& f) {
    double best = 1e300;
    for (int r = 0; r < repetitions; ++r) {
        const auto start = std::chrono::steady_clock::now();
        f();
        const std::chrono::duration<double> d = std::chrono::steady_clock::now() - start;
        best = std::min(best, d.count());
    }
    return best;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double peak_rss_mb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Entries of `a` and `b` that differ in any bit among the wanted ones.
i32 mismatches(const std::vector<i32>& c_ptr, const std::vector<i32>& c_col,
               const vatel::solvers::LowerPermuted& wanted, const std::vector<double>& a,
               const std::vector<double>& b) {
    i32 count = 0;
    const i32 m = static_cast<i32>(c_ptr.size()) - 1;
    for (i32 i = 1; i <= m; ++i)
        for (i32 e = c_ptr[i - 1]; e < c_ptr[i]; ++e)
            if (wanted(i, c_col[e - 1]) && std::memcmp(&a[e - 1], &b[e - 1], sizeof(double)) != 0)
                ++count;
    return count;
}

// VATEL_BENCH_SWEEP: the AVX2 chunked fill over a range of block sizes
// (multiples of the L2 up to the whole matrix) at 1 and 4 threads, the
// repetitions of the sizes interleaved so that the machine's noise falls
// on all of them alike; best of the repetitions for each.
void sweep_blocks(i32 m, const Csr& a, const Csr& a_t, const vatel::kit::CsrView& a_view,
                  const vatel::kit::CsrView& at_view, const std::vector<double>& q,
                  const vatel::solvers::OwnedPattern& pattern,
                  const vatel::solvers::LowerPermuted& wanted, const std::vector<i32>& c_ptr,
                  const std::vector<i32>& c_col, const std::vector<double>& general,
                  int repetitions) {
    namespace kit = vatel::kit;
    namespace sv = vatel::solvers;
    const std::int64_t l2 = vatel::platform::l2_cache_bytes();
    const std::int64_t whole = 8LL * (m + 1) * m + 1;
    std::vector<std::int64_t> sizes;
    for (const double f : {0.5, 1.0, 2.0, 3.0, 4.0, 8.0, 16.0})
        if (f * l2 < whole) sizes.push_back(static_cast<std::int64_t>(f * l2));
    sizes.push_back(whole);
    // Each size with whole rows and with the column windows of the wanted
    // entries.
    std::vector<sv::TermMap> maps;
    for (const std::int64_t b : sizes) maps.emplace_back(m, m, a.col.data(), a.ptr.data(), a_t.ptr.data(), b);
    for (const std::int64_t b : sizes)
        maps.emplace_back(m, m, a.col.data(), a.ptr.data(), a_t.col.data(), a_t.ptr.data(), pattern,
                          wanted, b);
    const std::size_t kinds = 2;
    std::vector<double> scaled(a.val.size()), out(general.size());
    for (const int threads : {1, 4}) {
        std::vector<double> best(maps.size(), 1e300);
        i32 bad = 0;
        for (int rep = 0; rep < repetitions + 2; ++rep) {
            for (std::size_t s = 0; s < maps.size(); ++s) {
                std::vector<double> scratch(static_cast<std::size_t>(maps[s].block_doubles() * threads));
                const sv::InPlaceProduct product{&maps[s], at_view, &pattern, wanted, scratch.data(),
                                                 maps[s].block_doubles(), sv::fill_isa()};
                best[s] = std::min(best[s], best_seconds(1, [&] {
                    kit::scale_columns(m, a_view, q.data(), scaled.data(), nullptr, nullptr, false);
                    product.fill(kit::CsrView(scaled.data(), a.col.data(), a.ptr.data()), out.data(),
                                 threads);
                }));
                if (rep == 0) bad += mismatches(c_ptr, c_col, wanted, general, out);
            }
        }
        for (std::size_t kind = 0; kind < kinds; ++kind) {
            std::printf("    sweep, %d thread%s, %s:", threads, threads == 1 ? " " : "s",
                        kind == 0 ? "whole rows" : "windows   ");
            for (std::size_t s = 0; s < sizes.size(); ++s) {
                const sv::TermMap& map = maps[kind * sizes.size() + s];
                std::printf("  %6.0f KB (%4d chunks, %5.1f M terms) %7.4f s", sizes[s] / 1024.0,
                            static_cast<int>(map.chunk_count()), map.term_count() / 1e6,
                            best[kind * sizes.size() + s]);
            }
            std::printf("\n");
        }
        std::printf("    mismatches %d\n", bad);
        std::fflush(stdout);
    }
}

void run_case(const char* name, i32 n, i32 vars, i32 basis) {
    // VATEL_BENCH_CASE: run only the cases whose name contains it.
    const char* only = std::getenv("VATEL_BENCH_CASE");
    if (only != nullptr && std::strstr(name, only) == nullptr) return;
    namespace kit = vatel::kit;
    namespace sv = vatel::solvers;
    const int repetitions = n > 200000 ? 3 : 5;
    const Csr a_t = design(n, vars, basis, 7);
    const Csr a = transpose(a_t);
    const i32 m = a.rows;
    const i32 n_obs = a_t.rows;
    sv::DesignPattern d;
    d.n_obs = n_obs;
    d.n_par = m;
    d.a_col = a.col.data();
    d.a_ptr = a.ptr.data();
    d.a_t_col = a_t.col.data();
    d.a_t_ptr = a_t.ptr.data();
    const auto analysis_start = std::chrono::steady_clock::now();
    sv::FitWorkspace ws(d, 64);
    const double analysis = seconds_since(analysis_start);
    if (ws.status() != 0) {
        std::printf("%s: analysis status %d\n", name, ws.status());
        return;
    }
    const i32 nnz = ws.sizes().normal_nnz;
    std::mt19937 g(3);
    std::vector<double> q(n_obs);
    for (double& v : q) v = std::uniform_real_distribution<double>(0.01, 2.0)(g);
    std::vector<double> scaled(a.val.size()), general(nnz);
    std::vector<i32> aq_col(a.col.size()), aq_ptr(m + 1), c_col(nnz), c_ptr(m + 1), marker(m),
        msr_index(nnz + 1);
    std::vector<double> msr_val(nnz + 1);
    const kit::CsrView a_view(a.val.data(), a.col.data(), a.ptr.data());
    const kit::CsrView at_view(a_t.val.data(), a_t.col.data(), a_t.ptr.data());

    // What srqfn_ does each iteration to form the normal matrix.
    // VATEL_BENCH_QUICK: one repetition of the general product and of the
    // row fill (for trying out the chunked fill).
    const int reference_repetitions = std::getenv("VATEL_BENCH_QUICK") != nullptr ? 1 : repetitions;
    const double t_general = best_seconds(reference_repetitions, [&] {
        kit::scale_columns(m, a_view, q.data(), scaled.data(), aq_col.data(), aq_ptr.data(), true);
        kit::multiply_matrices(m, m, true, kit::CsrView(scaled.data(), aq_col.data(), aq_ptr.data()),
                               at_view, kit::CsrResult(general.data(), c_col.data(), c_ptr.data(), nnz),
                               marker.data());
        kit::split_diagonal(m, kit::CsrView(general.data(), c_col.data(), c_ptr.data()),
                            msr_val.data(), msr_index.data(), nnz);
    });

    // The in-place fills on a shuffled ordering, after the same scaling.
    const auto pattern_start = std::chrono::steady_clock::now();
    const sv::OwnedPattern pattern = sv::product_pattern(m, m, a.col.data(), a.ptr.data(),
                                                         a_t.col.data(), a_t.ptr.data(), 1LL << 31);
    const double t_pattern = seconds_since(pattern_start);
    // VATEL_BENCH_ORDER=identity: the wanted entries of the original order
    // (the fits' minimum-degree orderings of these designs are close to it).
    std::vector<i32> inv_perm(m);
    for (i32 i = 0; i < m; ++i) inv_perm[i] = i + 1;
    const char* order = std::getenv("VATEL_BENCH_ORDER");
    if (order == nullptr || std::strcmp(order, "identity") != 0)
        std::shuffle(inv_perm.begin(), inv_perm.end(), g);
    const sv::LowerPermuted wanted(inv_perm.data());

    const auto rows_start = std::chrono::steady_clock::now();
    const RowFill rows(m, a, a_t, wanted);
    const double t_rows_plan = seconds_since(rows_start);
    std::vector<double> by_rows(nnz, 0.0);
    std::vector<i32> position(m + 1);
    const double t_rows = best_seconds(reference_repetitions, [&] {
        kit::scale_columns(m, a_view, q.data(), scaled.data(), nullptr, nullptr, false);
        rows.fill(pattern, wanted, scaled, a.ptr, by_rows.data(), position);
    });

    const auto chunks_start = std::chrono::steady_clock::now();
    // VATEL_BENCH_BLOCK_KB: the chunk's block size (default the fit
    // workspace's choice).
    const char* block_kb = std::getenv("VATEL_BENCH_BLOCK_KB");
    const std::int64_t block_bytes =
        block_kb != nullptr ? 1024 * std::atoll(block_kb)
                            : sv::chunk_block_bytes(m, a_t.ptr.back() - 1, vatel::platform::l2_cache_bytes(),
                                                    vatel::platform::l3_cache_bytes());
    const sv::TermMap chunks(m, m, a.col.data(), a.ptr.data(), a_t.ptr.data(), block_bytes);
    const double t_chunks_plan = seconds_since(chunks_start);
    std::vector<double> scratch(chunks.block_doubles());
    double t_chunks[2] = {0.0, 0.0};
    i32 chunk_mismatches = 0;
    for (const sv::FillIsa isa : {sv::FillIsa::portable, sv::FillIsa::avx2}) {
        if (isa == sv::FillIsa::avx2 && sv::fill_isa() != sv::FillIsa::avx2) continue;
        std::vector<double> by_chunks(nnz, 0.0);
        const sv::InPlaceProduct product{&chunks, at_view,        &pattern,
                                         wanted,  scratch.data(), chunks.block_doubles(),
                                         isa};
        t_chunks[static_cast<int>(isa)] = best_seconds(repetitions, [&] {
            kit::scale_columns(m, a_view, q.data(), scaled.data(), nullptr, nullptr, false);
            product.fill(kit::CsrView(scaled.data(), a.col.data(), a.ptr.data()), by_chunks.data(), 1);
        });
        chunk_mismatches += mismatches(c_ptr, c_col, wanted, general, by_chunks);
    }
    // The plain solver's fill: A diag(q) formed where the fill reads it,
    // and the right-hand side along with it, at the processor's term loop.
    std::vector<double> x(n_obs, 0.5), r(n_obs, 0.25), b(m, 1.0), t(m), rhs(m),
        by_scaling(nnz, 0.0);
    const sv::InPlaceProduct fused{&chunks, at_view, &pattern, wanted, scratch.data(),
                                   chunks.block_doubles()};
    const sv::ScaledRows scaling{q.data(), x.data(), r.data(), b.data(), t.data(), rhs.data()};
    const double t_scaled =
        best_seconds(repetitions, [&] { fused.fill(a_view, by_scaling.data(), 1, &scaling); });
    chunk_mismatches += mismatches(c_ptr, c_col, wanted, general, by_scaling);
    const i32 row_mismatches = mismatches(c_ptr, c_col, wanted, general, by_rows);
    if (std::getenv("VATEL_BENCH_SWEEP") != nullptr)
        sweep_blocks(m, a, a_t, a_view, at_view, q, pattern, wanted, c_ptr, c_col, general, repetitions);

    // The workspace's memory once a run has allocated its vectors: the
    // least-squares start allocates what a run does.
    std::vector<double> y(n_obs, 1.0), beta(m);
    const sv::PlainProblem problem{n_obs, m, at_view, a_view, nullptr};
    ws.least_squares(problem, y.data(), beta.data(), 4);
    const double budget_mb = (2.0 * 8.0 * (static_cast<double>(nnz) + ws.sizes().fact_nnz) +
                              20.0 * 8.0 * n_obs) / 1e6;
    const double ns = 1e9 / static_cast<double>(rows.terms());
    std::printf("%-26s n %8d p %5d nnz(N) %8d terms %10lld (all %10lld)  general %7.4f s"
                "  rows %7.4f s (%5.2f ns/term)  chunks %7.4f s (%5.2f ns/term)"
                "  portable %7.4f s  scaled in the fill, with the right-hand side %7.4f s"
                "  rows/chunks %5.2f  general/chunks %6.2f  mismatches %d %d\n"
                "%-26s analysis %6.3f s (ordering %.3f s)  pattern %6.3f s  plan: rows %6.3f s"
                " chunks %6.3f s (block %.0f KB)  plan bytes: rows %7.1f MB  chunks %7.1f MB"
                "  workspace %7.1f MB  budget %7.1f MB  peak RSS %7.1f MB\n",
                name, n, m, nnz, rows.terms(), static_cast<long long>(chunks.term_count()), t_general,
                t_rows, t_rows * ns, t_chunks[1], t_chunks[1] * ns, t_chunks[0], t_scaled,
                t_rows / t_chunks[1],
                t_general / t_chunks[1], row_mismatches, chunk_mismatches, "", analysis,
                ws.ordering_time(), t_pattern, t_rows_plan, t_chunks_plan, block_bytes / 1024.0, rows.bytes() / 1e6,
                chunks.bytes() / 1e6, ws.bytes() / 1e6, budget_mb, peak_rss_mb());
    std::fflush(stdout);
}

}  // namespace

int main() {
    std::printf("Normal matrix A diag(q) A': the general product against the previous (rows) and\n"
                "the current (chunks) in-place fill; best of 5 (3 at n = 1e6), one thread.\n");
    std::vector<i32> sizes{100000};
    if (std::getenv("VATEL_BENCH_SMALL") == nullptr) sizes.push_back(1000000);
    for (const i32 n : sizes) {
        run_case("splines p=49 (2 x 24)", n, 2, 24);
        run_case("splines p=501 (4 x 125)", n, 4, 125);
        run_case("splines p=2001 (4 x 500)", n, 4, 500);
        run_case("fixed effects p=2001", n, 0, 2000);
        run_case("2D grid p=2025 (45 x 45)", n, -1, 45);
    }
    return 0;
}
