#include "cholesky/ordering.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

#include "boundary/vatel.h"
#include "cholesky/ordering_words.h"
#include "platform/cpu_features.h"

namespace vatel::cholesky {
namespace {

// The portable word operations of the boundary sets (see ordering_core.h).
struct SetWords : NoBlockPacking {
    // Bits set in w, by adding neighbouring fields (no popcount
    // instruction is assumed).
    static int popcount(std::uint64_t w) {
        w = w - ((w >> 1) & 0x5555555555555555u);
        w = (w & 0x3333333333333333u) + ((w >> 2) & 0x3333333333333333u);
        w = (w + (w >> 4)) & 0x0f0f0f0f0f0f0f0fu;
        return static_cast<int>((w * 0x0101010101010101u) >> 56);
    }

    // Eight words at a time are held in a local copy, which the compiler
    // keeps in registers, while every set ORs into it, so each word of the
    // union is stored once per call.
    static void unite(double* storage, std::int64_t target, const std::int64_t* sets, int count,
                      bool fresh, std::int64_t words) {
        constexpr std::int64_t kBlock = 8;
        std::int64_t i = 0;
        for (; i + kBlock <= words; i += kBlock) {
            std::uint64_t u[kBlock] = {};
            if (!fresh) std::memcpy(u, storage + target + i, sizeof u);
            for (int k = 0; k < count; ++k) {
                std::uint64_t b[kBlock];
                std::memcpy(b, storage + sets[k] + i, sizeof b);
                for (std::int64_t j = 0; j < kBlock; ++j) u[j] |= b[j];
            }
            std::memcpy(storage + target + i, u, sizeof u);
        }
        unite_word_by_word(storage, target, sets, count, fresh, i, words);
    }
};

}  // namespace
}  // namespace vatel::cholesky

#include "cholesky/ordering_core.h"

namespace vatel::cholesky {
namespace {

// The copy of the run this process uses, at most `widest`: the vector
// copies need, besides the vector instructions, the popcount instruction.
platform::VectorIsa ordering_isa(platform::VectorIsa widest) {
    static const platform::VectorIsa usable = platform::has_popcount_instruction()
                                                  ? platform::kernel_isa()
                                                  : platform::VectorIsa::portable;
    return std::min(usable, widest);
}

}  // namespace

// Why this range keeps every tag and marker inside int32 (with degree_delta
// 0, as ordmmd_ runs it):
//  - Before each elimination the tag is below mark_limit, so its increment
//    gives at most mark_limit.
//  - The degree update of one element starts from a tag t with
//    t + base < mark_limit, where base = min_deg >= 1, or restarts at t = 1
//    with top = 1 + base.  min_deg never exceeds neq + 1, and
//    int_work_size >= 4*neq bounds neq by 2^29, so 1 + base <= neq + 2 stays
//    below mark_limit = INT32_MAX - neq.  The tag then grows by one per
//    boundary variable of the element, fewer than neq of them: it stays at
//    most mark_limit - 2 + neq - 1 = INT32_MAX - 3, whether or not the
//    degrees are exact.
//  - Markers only ever receive a tag, a top or mark_limit (and, in a
//    tracked run, for the span of one element's general updates, a value
//    between -1 - neq and -1); degrees, sizes and the running number never
//    exceed 2*neq.
// Degrees also stay below mark_limit, so the -d that marks the first
// variable of list d never reads as the -mark_limit of an outmatched or
// merged variable (with 32767 a list of degree 32767 would break the lists).
// A reset only forgets markers older than the current tag, so any range
// that suffices for a pattern gives the same ordering.
std::int32_t wide_mark_limit(std::int32_t neq) {
    return std::numeric_limits<std::int32_t>::max() - neq;
}

std::int64_t boundary_set_room(std::int32_t neq) {
    return std::min<std::int64_t>(BoundarySets::full_room(neq), std::int64_t{1} << 22);
}

bool pattern_room_qualifies(std::int32_t neq, const std::int32_t* adj_start,
                            const std::int32_t* adj_index) {
    // The plan only reads the pattern through the graph.
    const QuotientGraph graph(adj_start, const_cast<std::int32_t*>(adj_index), nullptr, nullptr,
                              nullptr, nullptr, nullptr, nullptr);
    return PatternRoom(neq, graph, 0, true).active();
}

bool pattern_room_packs(std::int32_t neq, const std::int32_t* adj_start, std::int32_t* adj_index,
                        platform::VectorIsa widest) {
    // Packing only reads and writes the pattern.
    const QuotientGraph graph(adj_start, adj_index, nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr);
    switch (ordering_isa(widest)) {
#if VATEL_X86_ORDERING
        case platform::VectorIsa::avx512:
            return pattern_room_packs_avx512(neq, graph);
        case platform::VectorIsa::avx2:
            return pattern_room_packs_avx2(neq, graph);
#endif
        default:
            return packs_pattern_as_sets(neq, graph);
    }
}

std::int32_t order_minimum_degree(std::int32_t neq, const std::int32_t* adj_start,
                                  std::int32_t* adj_index, std::int32_t* inv_perm,
                                  std::int32_t* perm, std::int32_t int_work_size,
                                  std::int32_t* int_work, std::int32_t& sub_estimate,
                                  const OrderingScratch& scratch) {
    if (int_work_size < 4 * static_cast<std::int64_t>(neq)) return -1;
    if (neq <= 0) return 0;
    const OneBased<std::int32_t> work(int_work);
    const QuotientGraph graph(adj_start, adj_index, work.at(1), inv_perm, perm,
                              work.at(neq + 1), work.at(2 * neq + 1), work.at(3 * neq + 1));
    multiple_minimum_degree(neq, graph, 0, wide_mark_limit(neq), sub_estimate, scratch);
    return 0;
}

void multiple_minimum_degree(std::int32_t neq, const QuotientGraph& graph,
                             std::int32_t degree_delta, std::int32_t mark_limit,
                             std::int32_t& sub_estimate, const OrderingScratch& scratch) {
    switch (ordering_isa(scratch.widest_isa)) {
#if VATEL_X86_ORDERING
        case platform::VectorIsa::avx512:
            multiple_minimum_degree_avx512(neq, graph, degree_delta, mark_limit, sub_estimate,
                                           scratch);
            return;
        case platform::VectorIsa::avx2:
            multiple_minimum_degree_avx2(neq, graph, degree_delta, mark_limit, sub_estimate,
                                         scratch);
            return;
#endif
        default:
            run_minimum_degree(neq, graph, degree_delta, mark_limit, sub_estimate, scratch);
            return;
    }
}

void initial_degree_lists(std::int32_t neq, const QuotientGraph& g) {
    for (std::int32_t v = 1; v <= neq; ++v) {
        g.deg_head[v] = 0;
        g.var_size[v] = 1;
        g.mark[v] = 0;
        g.elim_link[v] = 0;
    }
    for (std::int32_t v = 1; v <= neq; ++v) {
        push_front(g, v, g.adj_start[v + 1] - g.adj_start[v] + 1);
    }
}

void eliminate_variable(std::int32_t m, const QuotientGraph& g, std::int32_t mark_limit,
                        std::int32_t tag) {
    eliminate(m, g, mark_limit, tag, false, nullptr);
}

void update_degrees(std::int32_t elem_head, std::int32_t neq, std::int32_t degree_delta,
                    std::int32_t& min_deg, const QuotientGraph& g,
                    std::int32_t mark_limit, std::int32_t& tag) {
    update(elem_head, neq, degree_delta, min_deg, g, mark_limit, tag, false, nullptr);
}

void number_ordering(std::int32_t neq, std::int32_t* perm_, std::int32_t* inv_perm_,
                     const std::int32_t* var_size_) {
    const OneBased<std::int32_t> perm(perm_);
    const OneBased<std::int32_t> inv_perm(inv_perm_);
    const OneBased<const std::int32_t> var_size(var_size_);
    // perm: a representative's number, or -(the variable it was merged into).
    for (std::int32_t v = 1; v <= neq; ++v) {
        perm[v] = var_size[v] <= 0 ? inv_perm[v] : -inv_perm[v];
    }
    // Each merged variable takes the number after the last one given in its
    // representative's group; the chain to the representative is shortened.
    for (std::int32_t v = 1; v <= neq; ++v) {
        if (perm[v] > 0) continue;
        std::int32_t root = v;
        while (perm[root] <= 0) root = -perm[root];
        const std::int32_t number = perm[root] + 1;
        inv_perm[v] = -number;
        perm[root] = number;
        for (std::int32_t w = v; w != root;) {
            const std::int32_t next = -perm[w];
            perm[w] = -root;
            w = next;
        }
    }
    for (std::int32_t v = 1; v <= neq; ++v) {
        inv_perm[v] = -inv_perm[v];
        perm[inv_perm[v]] = v;
    }
}

}  // namespace vatel::cholesky

using vatel::cholesky::QuotientGraph;

extern "C" VATEL_EXPORT void ordmmd_(const int32_t* neq, const int32_t* adj_start,
                                     int32_t* adj_index, int32_t* inv_perm, int32_t* perm,
                                     const int32_t* int_work_size, int32_t* int_work,
                                     int32_t* sub_estimate, int32_t* info_flag) {
    *info_flag = vatel::cholesky::order_minimum_degree(*neq, adj_start, adj_index, inv_perm,
                                                       perm, *int_work_size, int_work,
                                                       *sub_estimate);
}

extern "C" VATEL_EXPORT void genmmd_(const int32_t* neq, const int32_t* adj_start,
                                     int32_t* adj_index, int32_t* inv_perm, int32_t* perm,
                                     const int32_t* degree_delta, int32_t* deg_head,
                                     int32_t* var_size, int32_t* elim_link, int32_t* mark,
                                     const int32_t* mark_limit, int32_t* sub_estimate) {
    const QuotientGraph graph(adj_start, adj_index, deg_head, inv_perm, perm, var_size,
                              elim_link, mark);
    vatel::cholesky::multiple_minimum_degree(*neq, graph, *degree_delta, *mark_limit,
                                             *sub_estimate);
}

extern "C" VATEL_EXPORT void mmdint_(const int32_t* neq, const int32_t* adj_start,
                                     const int32_t* /*adj_index*/, int32_t* deg_head,
                                     int32_t* deg_next, int32_t* deg_prev, int32_t* var_size,
                                     int32_t* elim_link, int32_t* mark) {
    const QuotientGraph graph(adj_start, nullptr, deg_head, deg_next, deg_prev, var_size,
                              elim_link, mark);
    vatel::cholesky::initial_degree_lists(*neq, graph);
}

extern "C" VATEL_EXPORT void mmdelm_(const int32_t* elim_var, const int32_t* adj_start,
                                     int32_t* adj_index, int32_t* deg_head, int32_t* deg_next,
                                     int32_t* deg_prev, int32_t* var_size, int32_t* elim_link,
                                     int32_t* mark, const int32_t* mark_limit,
                                     const int32_t* tag) {
    const QuotientGraph graph(adj_start, adj_index, deg_head, deg_next, deg_prev, var_size,
                              elim_link, mark);
    vatel::cholesky::eliminate_variable(*elim_var, graph, *mark_limit, *tag);
}

extern "C" VATEL_EXPORT void mmdupd_(const int32_t* elem_head, const int32_t* neq,
                                     const int32_t* adj_start, int32_t* adj_index,
                                     const int32_t* degree_delta, int32_t* min_deg,
                                     int32_t* deg_head, int32_t* deg_next, int32_t* deg_prev,
                                     int32_t* var_size, int32_t* elim_link, int32_t* mark,
                                     const int32_t* mark_limit, int32_t* tag) {
    const QuotientGraph graph(adj_start, adj_index, deg_head, deg_next, deg_prev, var_size,
                              elim_link, mark);
    vatel::cholesky::update_degrees(*elem_head, *neq, *degree_delta, *min_deg, graph,
                                    *mark_limit, *tag);
}

extern "C" VATEL_EXPORT void mmdnum_(const int32_t* neq, int32_t* perm, int32_t* inv_perm,
                                     const int32_t* var_size) {
    vatel::cholesky::number_ordering(*neq, perm, inv_perm, var_size);
}
