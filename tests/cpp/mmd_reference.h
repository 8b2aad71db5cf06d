// A literal, deliberately plain transcription of the multiple-minimum-degree
// ordering as the library first implemented it: every purge rescans the
// whole list and every degree is recomputed by walking every element.  It
// is the test-side twin of src/cholesky/ordering.cpp; the differential
// tests require the library to give exactly its permutations, subscript
// estimate and sizes on every pattern, degree_delta and marker range.
// Header-only, for the tests alone; nothing here is part of the library.
#ifndef VATEL_TEST_MMD_REFERENCE_H
#define VATEL_TEST_MMD_REFERENCE_H

#include <algorithm>
#include <cstdint>
#include <limits>

#include "boundary/one_based.h"

namespace mmd_reference {

using vatel::OneBased;

struct QuotientGraph {
    QuotientGraph(const std::int32_t* adj_start_, std::int32_t* adj_index_,
                  std::int32_t* deg_head_, std::int32_t* deg_next_, std::int32_t* deg_prev_,
                  std::int32_t* var_size_, std::int32_t* elim_link_, std::int32_t* mark_)
        : adj_start(adj_start_), adj_index(adj_index_), deg_head(deg_head_),
          deg_next(deg_next_), deg_prev(deg_prev_), var_size(var_size_),
          elim_link(elim_link_), mark(mark_) {}

    OneBased<const std::int32_t> adj_start;
    OneBased<std::int32_t> adj_index;
    OneBased<std::int32_t> deg_head;
    OneBased<std::int32_t> deg_next;
    OneBased<std::int32_t> deg_prev;
    OneBased<std::int32_t> var_size;
    OneBased<std::int32_t> elim_link;
    OneBased<std::int32_t> mark;
};

void initial_degree_lists(std::int32_t neq, const QuotientGraph& g);
void eliminate_variable(std::int32_t m, const QuotientGraph& g, std::int32_t mark_limit,
                        std::int32_t tag);
void update_degrees(std::int32_t elem_head, std::int32_t neq, std::int32_t degree_delta,
                    std::int32_t& min_deg, const QuotientGraph& g,
                    std::int32_t mark_limit, std::int32_t& tag);
void number_ordering(std::int32_t neq, std::int32_t* perm, std::int32_t* inv_perm,
                     const std::int32_t* var_size);

namespace detail {

// Calls visit(a) for every entry of the list that starts in v's region,
// following links to further regions, up to a 0 entry or a region end.
// Entries are read one at a time, so visit may overwrite entries already
// read.
template <class Visit>
inline void for_each_in_list(const QuotientGraph& g, std::int32_t v, Visit visit) {
    std::int32_t i = g.adj_start[v];
    std::int32_t end = g.adj_start[v + 1];
    while (i < end) {
        const std::int32_t a = g.adj_index[i];
        if (a == 0) return;
        if (a < 0) {
            i = g.adj_start[-a];
            end = g.adj_start[-a + 1];
            continue;
        }
        visit(a);
        ++i;
    }
}

inline bool in_degree_list(const QuotientGraph& g, std::int32_t v, std::int32_t mark_limit) {
    return g.deg_prev[v] != 0 && g.deg_prev[v] != -mark_limit;
}

// Puts v at the front of degree list d.
inline void push_front(const QuotientGraph& g, std::int32_t v, std::int32_t d) {
    const std::int32_t first = g.deg_head[d];
    g.deg_next[v] = first;
    g.deg_prev[v] = -d;
    if (first > 0) g.deg_prev[first] = v;
    g.deg_head[d] = v;
}

// Takes v out of its degree list.
inline void unlink(const QuotientGraph& g, std::int32_t v) {
    const std::int32_t prev = g.deg_prev[v];
    const std::int32_t next = g.deg_next[v];
    if (next > 0) g.deg_prev[next] = prev;
    if (prev > 0) g.deg_next[prev] = next;
    if (prev < 0) g.deg_head[-prev] = next;
}

// y becomes part of its indistinguishable representative r.
inline void merge_into(const QuotientGraph& g, std::int32_t y, std::int32_t r, std::int32_t mark_limit) {
    g.var_size[r] += g.var_size[y];
    g.var_size[y] = 0;
    g.mark[y] = mark_limit;
    g.deg_next[y] = -r;
    g.deg_prev[y] = -mark_limit;
}

// Every marker that is not final goes back to 0, for a tag restarting at 1.
inline void reset_marks(std::int32_t neq, OneBased<std::int32_t> mark, std::int32_t mark_limit) {
    for (std::int32_t v = 1; v <= neq; ++v) {
        if (mark[v] < mark_limit) mark[v] = 0;
    }
}

// Writes the boundary of an eliminated variable m into the storage chain
// that starts with m's own region and goes on through the regions of the
// elements m absorbs, in the order they are absorbed.  The last slot of
// each region of the chain holds the link to the next one.
class BoundaryWriter {
public:
    BoundaryWriter(const QuotientGraph& g, std::int32_t m)
        : g_(g), pos_(g.adj_start[m]), last_(g.adj_start[m + 1] - 1) {}

    // An uneliminated neighbour of m, compacted into m's own region.
    void keep(std::int32_t a) { g_.adj_index[pos_++] = a; }

    // The chain goes on with the region of the element e once the current
    // region is full.
    void link(std::int32_t e) { g_.adj_index[last_] = -e; }

    // A variable of an absorbed element's boundary.
    void append(std::int32_t x) {
        while (pos_ >= last_) {
            const std::int32_t next = -g_.adj_index[last_];
            pos_ = g_.adj_start[next];
            last_ = g_.adj_start[next + 1] - 1;
        }
        g_.adj_index[pos_++] = x;
    }

    // Ends the list with a 0 unless it fills its last region.
    void close() {
        if (pos_ <= last_) g_.adj_index[pos_] = 0;
    }

private:
    const QuotientGraph& g_;
    std::int32_t pos_;
    std::int32_t last_;
};

// Keeps, compacted to the front of r's region and in their order, the
// entries of r's list not marked with tag; returns how many were kept.
inline std::int32_t purge_list(const QuotientGraph& g, std::int32_t r, std::int32_t tag) {
    const std::int32_t start = g.adj_start[r];
    std::int32_t kept = 0;
    for_each_in_list(g, r, [&](std::int32_t a) {
        if (g.mark[a] < tag) g.adj_index[start + kept++] = a;
    });
    return kept;
}

// A variable r reached by the elimination of m: out of its degree list,
// list purged, then merged into m or left awaiting an update with m as its
// newest list entry.
inline void settle_reached(const QuotientGraph& g, std::int32_t r, std::int32_t m,
                    std::int32_t mark_limit, std::int32_t tag) {
    if (in_degree_list(g, r, mark_limit)) unlink(g, r);
    const std::int32_t kept = purge_list(g, r, tag);
    if (kept == 0) {
        merge_into(g, r, m, mark_limit);
        return;
    }
    g.deg_next[r] = kept + 1;
    g.deg_prev[r] = 0;
    const std::int32_t slot = g.adj_start[r] + kept;
    g.adj_index[slot] = m;
    if (slot + 1 < g.adj_start[r + 1]) g.adj_index[slot + 1] = 0;
}

// The degree update for one element e, whose boundary has been marked with
// the element's top and weighs `weight`.  Every variable it updates gets a
// fresh tag.
struct ElementUpdate {
    const QuotientGraph& g;
    std::int32_t e;
    std::int32_t weight;  // total size of e's boundary
    std::int32_t mark_limit;
    std::int32_t& tag;
    std::int32_t& min_deg;

    // Puts x, of degree deg (its own size included), back in the lists.
    void insert(std::int32_t x, std::int32_t deg) const {
        deg = deg - g.var_size[x] + 1;
        push_front(g, x, deg);
        if (deg < min_deg) min_deg = deg;
    }

    // x's list is e and one other entry u.  If u is an element, the
    // variables of u's boundary that lie on e's boundary too and await an
    // update are merged into x (when their lists are also exactly e and u)
    // or outmatched by x.
    std::int32_t two_entry_degree(std::int32_t x) const {
        const std::int32_t first = g.adj_index[g.adj_start[x]];
        const std::int32_t u = first != e ? first : g.adj_index[g.adj_start[x] + 1];
        if (g.deg_next[u] >= 0) return weight + g.var_size[u];
        std::int32_t deg = weight;
        for_each_in_list(g, u, [&](std::int32_t y) {
            if (y == x || g.var_size[y] <= 0) return;
            if (g.mark[y] < tag) {
                g.mark[y] = tag;
                deg += g.var_size[y];
            } else if (g.deg_prev[y] == 0) {
                if (g.deg_next[y] == 2) {
                    merge_into(g, y, x, mark_limit);
                } else {
                    g.deg_prev[y] = -mark_limit;
                }
            }
        });
        return deg;
    }

    // The boundary weight plus the size of everything x reaches through an
    // edge or an element that is not on e's boundary.
    std::int32_t general_degree(std::int32_t x) const {
        std::int32_t deg = weight;
        const auto count = [&](std::int32_t y) {
            if (g.mark[y] >= tag) return;
            g.mark[y] = tag;
            deg += g.var_size[y];
        };
        for_each_in_list(g, x, [&](std::int32_t a) {
            if (g.mark[a] >= tag) return;
            if (g.deg_next[a] >= 0) {
                count(a);
            } else {
                g.mark[a] = tag;
                for_each_in_list(g, a, count);
            }
        });
        return deg;
    }

    // Walks one update stack from its top; Degree is two_entry_degree or
    // general_degree.
    template <class Degree>
    void update_stack(std::int32_t top_of_stack, Degree degree) const {
        for (std::int32_t x = top_of_stack; x > 0; x = g.elim_link[x]) {
            if (g.deg_prev[x] != 0) continue;
            ++tag;
            insert(x, degree(x));
        }
    }
};

// One run of the ordering loop.
class OrderingRun {
public:
    OrderingRun(std::int32_t neq, const QuotientGraph& g, std::int32_t degree_delta,
                std::int32_t mark_limit)
        : neq_(neq), g_(g), degree_delta_(degree_delta), mark_limit_(mark_limit) {}

    // Orders all variables and returns the subscript estimate (the sum over
    // the representatives of their degree + size - 2 when numbered).
    std::int64_t run() {
        initial_degree_lists(neq_, g_);
        number_isolated();
        if (num_ <= neq_) {
            tag_ = 1;
            g_.deg_head[1] = 0;
            min_deg_ = 2;
            while (eliminate_stage() && num_ <= neq_) {
                update_degrees(elem_head_, neq_, degree_delta_, min_deg_, g_, mark_limit_, tag_);
            }
        }
        number_ordering(neq_, g_.deg_prev.data(), g_.deg_next.data(), g_.var_size.data());
        return estimate_;
    }

private:
    // The variables without neighbours (list 1) take the first numbers, in
    // list order.
    void number_isolated() {
        for (std::int32_t v = g_.deg_head[1]; v > 0;) {
            const std::int32_t next = g_.deg_next[v];
            g_.mark[v] = mark_limit_;
            g_.deg_next[v] = -num_;
            ++num_;
            v = next;
        }
    }

    // Takes v, the first variable of list min_deg_, off the front of that
    // list.  Only the list head is followed, not v's predecessor link: with
    // a marker range no wider than the degrees, the first of list
    // mark_limit reads as outside the lists, can stay recorded there after
    // moving on, and then has its predecessor link rewritten by a later
    // insertion into that list.
    void take_first(std::int32_t v) {
        const std::int32_t next = g_.deg_next[v];
        g_.deg_head[min_deg_] = next;
        if (next > 0) g_.deg_prev[next] = -min_deg_;
    }

    // First variable of degree list d; lists beyond neq are empty.
    std::int32_t list_head(std::int32_t d) const { return d <= neq_ ? g_.deg_head[d] : 0; }

    // One stage: takes variables from the front of the lists min_deg up to
    // min_deg + degree_delta (only one when degree_delta < 0) and
    // eliminates them, chaining them from elem_head_.  Returns false when
    // the last variable taken covers all that remain: it is numbered but
    // not eliminated.
    bool eliminate_stage() {
        while (g_.deg_head[min_deg_] <= 0) ++min_deg_;
        const std::int64_t limit = static_cast<std::int64_t>(min_deg_) + degree_delta_;
        elem_head_ = 0;
        for (;;) {
            const std::int32_t v = list_head(min_deg_);
            if (v <= 0) {
                ++min_deg_;
                if (min_deg_ > limit) return true;
                continue;
            }
            take_first(v);
            g_.deg_next[v] = -num_;
            estimate_ += static_cast<std::int64_t>(min_deg_) + g_.var_size[v] - 2;
            if (num_ + g_.var_size[v] > neq_) return false;
            next_tag();
            eliminate_variable(v, g_, mark_limit_, tag_);
            num_ += g_.var_size[v];
            g_.elim_link[v] = elem_head_;
            elem_head_ = v;
            if (degree_delta_ < 0) return true;
        }
    }

    void next_tag() {
        ++tag_;
        if (tag_ >= mark_limit_) {
            tag_ = 1;
            reset_marks(neq_, g_.mark, mark_limit_);
        }
    }

    std::int32_t neq_;
    const QuotientGraph& g_;
    std::int32_t degree_delta_;
    std::int32_t mark_limit_;
    std::int32_t num_ = 1;
    std::int32_t tag_ = 1;
    std::int32_t min_deg_ = 2;
    std::int32_t elem_head_ = 0;
    std::int64_t estimate_ = 0;
};

}  // namespace detail

using namespace detail;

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
//  - Markers only ever receive a tag, a top or mark_limit; degrees, sizes
//    and the running number never exceed 2*neq.
// Degrees also stay below mark_limit, so the -d that marks the first
// variable of list d never reads as the -mark_limit of an outmatched or
// merged variable (with 32767 a list of degree 32767 would break the lists).
// A reset only forgets markers older than the current tag, so any range
// that suffices for a pattern gives the same ordering.
inline std::int32_t wide_mark_limit(std::int32_t neq) {
    return std::numeric_limits<std::int32_t>::max() - neq;
}

inline void multiple_minimum_degree(std::int32_t neq, const QuotientGraph& graph,
                             std::int32_t degree_delta, std::int32_t mark_limit,
                             std::int32_t& sub_estimate) {
    if (neq <= 0) return;
    OrderingRun run(neq, graph, degree_delta, mark_limit);
    sub_estimate = static_cast<std::int32_t>(run.run());
}

inline void initial_degree_lists(std::int32_t neq, const QuotientGraph& g) {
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

inline void eliminate_variable(std::int32_t m, const QuotientGraph& g, std::int32_t mark_limit,
                        std::int32_t tag) {
    g.mark[m] = tag;
    BoundaryWriter boundary(g, m);
    std::int32_t absorbed = 0;  // stack of adjacent elements through elim_link
    for_each_in_list(g, m, [&](std::int32_t a) {
        if (g.mark[a] >= tag) return;
        g.mark[a] = tag;
        if (g.deg_next[a] < 0) {
            g.elim_link[a] = absorbed;
            absorbed = a;
        } else {
            boundary.keep(a);
        }
    });
    for (std::int32_t e = absorbed; e > 0; e = g.elim_link[e]) {
        boundary.link(e);
        for_each_in_list(g, e, [&](std::int32_t x) {
            if (g.deg_next[x] < 0 || g.mark[x] >= tag) return;
            g.mark[x] = tag;
            boundary.append(x);
        });
    }
    boundary.close();
    for_each_in_list(g, m, [&](std::int32_t r) { settle_reached(g, r, m, mark_limit, tag); });
}

// Each element's boundary is marked with top = tag + base, and every variable
// updated for the element advances the tag by one, so top must not fall below
// the tags handed out meanwhile.  With single elimination (degree_delta < 0)
// the element's boundary holds at most min_deg - 1 variables, hence a
// degree_delta below -1 counts as -1 here: with a smaller base the last of
// those tags would pass the boundary marks, the element's boundary would be
// counted again, and the degree would come out too large (even beyond neq).
inline void update_degrees(std::int32_t elem_head, std::int32_t neq, std::int32_t degree_delta,
                    std::int32_t& min_deg, const QuotientGraph& g,
                    std::int32_t mark_limit, std::int32_t& tag) {
    const std::int64_t base = static_cast<std::int64_t>(min_deg) + std::max(degree_delta, -1);
    for (std::int32_t e = elem_head; e > 0; e = g.elim_link[e]) {
        std::int64_t top = tag + base;
        if (top >= mark_limit) {
            tag = 1;
            reset_marks(neq, g.mark, mark_limit);
            top = 1 + base;
        }
        const auto boundary_mark = static_cast<std::int32_t>(top);
        std::int32_t weight = 0;
        std::int32_t two_entry = 0;
        std::int32_t general = 0;
        for_each_in_list(g, e, [&](std::int32_t x) {
            if (g.var_size[x] <= 0) return;
            weight += g.var_size[x];
            g.mark[x] = boundary_mark;
            if (g.deg_prev[x] != 0) return;
            std::int32_t& stack = g.deg_next[x] == 2 ? two_entry : general;
            g.elim_link[x] = stack;
            stack = x;
        });
        const ElementUpdate update{g, e, weight, mark_limit, tag, min_deg};
        update.update_stack(two_entry, [&](std::int32_t x) { return update.two_entry_degree(x); });
        update.update_stack(general, [&](std::int32_t x) { return update.general_degree(x); });
        tag = boundary_mark;
    }
}

inline void number_ordering(std::int32_t neq, std::int32_t* perm_, std::int32_t* inv_perm_,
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


// genmmd_: deg_next = inv_perm, deg_prev = perm.
inline void genmmd(std::int32_t neq, const std::int32_t* adj_start, std::int32_t* adj_index,
                   std::int32_t* inv_perm, std::int32_t* perm, std::int32_t degree_delta,
                   std::int32_t* deg_head, std::int32_t* var_size, std::int32_t* elim_link,
                   std::int32_t* mark, std::int32_t mark_limit, std::int32_t& sub_estimate) {
    const QuotientGraph graph(adj_start, adj_index, deg_head, inv_perm, perm, var_size,
                              elim_link, mark);
    multiple_minimum_degree(neq, graph, degree_delta, mark_limit, sub_estimate);
}

}  // namespace mmd_reference

#endif
