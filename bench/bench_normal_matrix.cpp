// The normal matrix A diag(q) A' of the interior-point solvers, formed by the
// general sparse product (what srqfn_ does every iteration: scale, product,
// split) and in place from the term map of a fit workspace (only the entries
// the factorization reads), on additive B-spline designs and a fixed-effects
// design.  Both give the same values to the last bit on every entry the
// factorization reads (checked here); the ratio is general / in place,
// best of several repetitions, one thread.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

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

// X (n x p) by rows: an intercept and `vars` bands of four consecutive
// columns among `basis` per variable; or one slope and one of `basis`
// groups when vars is 0.
Csr design(i32 n, i32 vars, i32 basis, unsigned seed) {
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

void run_case(const char* name, i32 n, i32 vars, i32 basis) {
    namespace kit = vatel::kit;
    namespace sv = vatel::solvers;
    const Csr a_t = design(n, vars, basis, 7);
    const Csr a = transpose(a_t);
    const i32 m = a.rows;
    sv::DesignPattern d;
    d.n_obs = n;
    d.n_par = m;
    d.a_col = a.col.data();
    d.a_ptr = a.ptr.data();
    d.a_t_col = a_t.col.data();
    d.a_t_ptr = a_t.ptr.data();
    const auto analysis_start = std::chrono::steady_clock::now();
    sv::FitWorkspace ws(d, 64);
    const std::chrono::duration<double> analysis = std::chrono::steady_clock::now() - analysis_start;
    if (ws.status() != 0) {
        std::printf("%s: analysis status %d\n", name, ws.status());
        return;
    }
    const i32 nnz = ws.sizes().normal_nnz;
    std::mt19937 g(3);
    std::vector<double> q(n);
    for (double& v : q) v = std::uniform_real_distribution<double>(0.01, 2.0)(g);
    std::vector<double> scaled(a.val.size()), general(nnz), in_place(nnz, 0.0);
    std::vector<i32> aq_col(a.col.size()), aq_ptr(m + 1), c_col(nnz), c_ptr(m + 1),
        marker(m), msr_index(nnz + 1);
    std::vector<double> msr_val(nnz + 1);
    const kit::CsrView a_view(a.val.data(), a.col.data(), a.ptr.data());
    const kit::CsrView at_view(a_t.val.data(), a_t.col.data(), a_t.ptr.data());

    // What srqfn_ does each iteration to form the normal matrix.
    const double t_general = best_seconds(5, [&] {
        kit::scale_columns(m, a_view, q.data(), scaled.data(), aq_col.data(), aq_ptr.data(), true);
        kit::multiply_matrices(m, m, true, kit::CsrView(scaled.data(), aq_col.data(), aq_ptr.data()),
                               at_view, kit::CsrResult(general.data(), c_col.data(), c_ptr.data(), nnz),
                               marker.data());
        kit::split_diagonal(m, kit::CsrView(general.data(), c_col.data(), c_ptr.data()),
                            msr_val.data(), msr_index.data(), nnz);
    });

    // The in-place formation: scale, then only the wanted entries.
    sv::OwnedPattern pattern = sv::product_pattern(m, m, a.col.data(), a.ptr.data(),
                                                   a_t.col.data(), a_t.ptr.data(), 1LL << 31);
    std::vector<i32> inv_perm(m);
    for (i32 i = 0; i < m; ++i) inv_perm[i] = i + 1;
    std::shuffle(inv_perm.begin(), inv_perm.end(), g);
    const sv::LowerPermuted wanted(inv_perm.data());
    const sv::TermMap terms(m, a.col.data(), a.ptr.data(), a_t.col.data(), a_t.ptr.data(), wanted);
    std::vector<sv::SortedEntry> sorted(terms.sorted_length());
    terms.sort_entries(at_view, sorted.data());
    std::vector<i32> scratch(m + 1);
    const sv::InPlaceProduct product{&terms, sorted.data(), &pattern, wanted, scratch.data(),
                                     m + 1};
    const double t_in_place = best_seconds(5, [&] {
        kit::scale_columns(m, a_view, q.data(), scaled.data(), nullptr, nullptr, false);
        product.fill(kit::CsrView(scaled.data(), a.col.data(), a.ptr.data()), in_place.data(), 1);
    });
    i32 mismatches = 0;
    for (i32 i = 1; i <= m; ++i)
        for (i32 e = c_ptr[i - 1]; e < c_ptr[i]; ++e)
            if (wanted(i, c_col[e - 1]) &&
                std::memcmp(&general[e - 1], &in_place[e - 1], sizeof(double)) != 0)
                ++mismatches;
    std::printf("%-28s n %8d  p %5d  nnz(N) %9d  terms %11lld  general %8.4f s  in place %8.4f s"
                "  ratio %5.2f  mismatches %d  (analysis of the fit workspace %.3f s, ordering %.3f s)\n",
                name, n, m, nnz, static_cast<long long>(terms.term_count()), t_general, t_in_place,
                t_general / t_in_place, mismatches, analysis.count(), ws.ordering_time());
}

}  // namespace

int main() {
    std::printf("Normal matrix A diag(q) A': general product (scale, product, split) against the\n"
                "in-place term map (scale, wanted entries only); best of 5, one thread.\n");
    run_case("splines p=49 (2 x 24)", 100000, 2, 24);
    run_case("splines p=501 (4 x 125)", 100000, 4, 125);
    run_case("splines p=2001 (4 x 500)", 100000, 4, 500);
    run_case("fixed effects p=2001", 100000, 0, 2000);
    return 0;
}
