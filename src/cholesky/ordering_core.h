// The run of the multiple-minimum-degree ordering, compiled once per
// instruction set.
//
// ordering.cpp (the portable copy), ordering_avx2.cpp and
// ordering_avx512.cpp each include this header once, after defining, in an
// anonymous namespace inside vatel::cholesky, the word operations of the
// boundary sets:
//
//   struct SetWords {
//       // Number of bits set in w.
//       static int popcount(std::uint64_t w);
//       // The `words` 64-bit words at storage + target become their OR
//       // (none when `fresh`) with the words at storage + sets[k],
//       // k = 0 .. count-1.  Every word is read and written unaligned.
//       static void unite(double* storage, std::int64_t target,
//                         const std::int64_t* sets, int count, bool fresh,
//                         std::int64_t words);
//       // Checks and packs a leading part of the `count` entries of one
//       // list (variable `self`) into the cleared set `words`: every entry
//       // must exceed the one before (`previous` before the first, updated
//       // to the last entry packed) and lie in 1 .. neq other than self.
//       // Returns how many entries it packed (0 for a copy that leaves them
//       // all to the run's own loop), or -1 when one of them breaks the
//       // rule (the set then means nothing).
//       static std::int64_t pack_sorted_blocks(const std::int32_t* entries,
//                                              std::int64_t count,
//                                              std::int32_t self, std::int32_t neq,
//                                              std::uint64_t* words,
//                                              std::int32_t& previous);
//   };
//
// Everything below lies in an anonymous namespace too, so every includer
// holds its own copy of the run, compiled for its own instruction set.  The
// copies differ only in how they compute these integer operations, which
// have one result, so every copy gives the same ordering (the layout of the
// lists and sets is described in ordering.h and with the classes below).
#ifndef VATEL_CHOLESKY_ORDERING_CORE_H
#define VATEL_CHOLESKY_ORDERING_CORE_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

#include "boundary/one_based.h"
#include "cholesky/ordering.h"

#if (defined(__x86_64__) || defined(_M_X64)) && (defined(__GNUC__) || defined(__clang__))
#define VATEL_X86_ORDERING 1
#else
#define VATEL_X86_ORDERING 0
#endif

namespace vatel::cholesky {
#if VATEL_X86_ORDERING
// multiple_minimum_degree in the copies compiled for AVX2 and for AVX-512,
// each with the popcount instruction: to be called only on a processor
// that has them.
void multiple_minimum_degree_avx2(std::int32_t neq, const QuotientGraph& graph,
                                  std::int32_t degree_delta, std::int32_t mark_limit,
                                  std::int32_t& sub_estimate, const OrderingScratch& scratch);
void multiple_minimum_degree_avx512(std::int32_t neq, const QuotientGraph& graph,
                                    std::int32_t degree_delta, std::int32_t mark_limit,
                                    std::int32_t& sub_estimate, const OrderingScratch& scratch);
// pattern_room_packs in the same copies.
bool pattern_room_packs_avx2(std::int32_t neq, const QuotientGraph& graph);
bool pattern_room_packs_avx512(std::int32_t neq, const QuotientGraph& graph);
#endif
}  // namespace vatel::cholesky

namespace vatel::cholesky {
namespace {

// Calls visit(a) for every entry of the list that starts in v's region,
// following links to further regions, up to a 0 entry or a region end.
// Entries are read one at a time, so visit may overwrite entries already
// read.  Always written out at the call, so that the scans of long lists
// (a star's hub) run without a call per entry.
template <class Visit>
[[gnu::always_inline]] inline void for_each_in_list(const QuotientGraph& g, std::int32_t v,
                                                    Visit visit) {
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

bool in_degree_list(const QuotientGraph& g, std::int32_t v, std::int32_t mark_limit) {
    return g.deg_prev[v] != 0 && g.deg_prev[v] != -mark_limit;
}

// Puts v at the front of degree list d.
void push_front(const QuotientGraph& g, std::int32_t v, std::int32_t d) {
    const std::int32_t first = g.deg_head[d];
    g.deg_next[v] = first;
    g.deg_prev[v] = -d;
    if (first > 0) g.deg_prev[first] = v;
    g.deg_head[d] = v;
}

// Takes v out of its degree list.
void unlink(const QuotientGraph& g, std::int32_t v) {
    const std::int32_t prev = g.deg_prev[v];
    const std::int32_t next = g.deg_next[v];
    if (next > 0) g.deg_prev[next] = prev;
    if (prev > 0) g.deg_next[prev] = next;
    if (prev < 0) g.deg_head[-prev] = next;
}

// Room inside the pattern.  A tracked run that is lent no room for the
// variable lists as sets (the exported entries) can find it in adj_index
// itself when the pattern is nearly dense and every region is sorted.
// With the lists kept as sets, an uneliminated variable's region is read
// only at its elimination, to take its neighbours in their order; a sorted
// region gives them in increasing order, which is the order of the bits of
// its set, so the region's entries carry nothing the sets do not.  The
// regions are then given up as a whole: the run keeps every element's
// boundary in an arena of its own, and the room the sets need comes out of
// adj_index.  Only where a list is stored changes, not what it holds or in
// which order, so every count and every choice stays the same.
//
// Layout of adj_index, from adj_start(1) on (int32 positions):
//  - the input lists as sets, variable v's `words_` 64-bit words (two
//    positions each) at 2*words_*(v-1) from the start, never written during
//    the run: a run that runs out of arena puts the pattern back from them
//    (restore) and starts again without sets;
//  - the arena position of each element's boundary block (neq + 1
//    positions, indexed by the element; 0 = none);
//  - the doubles lent to the boundary sets, 8-byte aligned;
//  - the arena: blocks [element, length, entries...] appended at the tail
//    and squeezed together (dropping the blocks of absorbed elements) when
//    the tail lacks room for one more boundary of neq entries.
// The input sets are written while the regions are read, set v after
// region v has been read in full (through a fixed buffer of kMaxWords
// words); the pattern qualifies only when every set ends before the next
// region begins, so no set overwrites a region still to be read.
// Sets wider than this (patterns of more than 2^17 variables) would cost
// more to clear and OR than the lists they stand for.
constexpr std::int64_t kMaxSetWords = 2048;

class PatternRoom {
public:
    static constexpr std::int64_t kMaxWords = kMaxSetWords;

    // Plans the layout; active() is false when the pattern does not
    // qualify by its sizes, or, with check_order, by the order of its
    // lists (which pack checks anyway).  arena_cap > 0 limits the arena to
    // that many positions.
    PatternRoom(std::int32_t neq, const QuotientGraph& g, std::int64_t arena_cap,
                bool check_order);

    bool active() const { return doubles_ > 0; }

    // Replaces the regions by the input sets and clears the block
    // positions; false, with the pattern as it was, when a list is not
    // sorted (or holds an entry that is not another variable).
    bool pack() const {
        std::uint64_t set[kMaxWords];
        for (std::int32_t v = 1; v <= neq_; ++v) {
            std::fill(set, set + words_, std::uint64_t{0});
            const std::int32_t end = g_.adj_start[v + 1];
            std::int32_t i = g_.adj_start[v];
            std::int32_t previous = 0;
            bool sorted = end >= i;
            if (sorted) {
                // Whole blocks of entries first where the copy has a vector
                // way of checking and packing them.
                const std::int64_t done = SetWords::pack_sorted_blocks(
                    g_.adj_index.at(i), end - i, v, neq_, set, previous);
                sorted = done >= 0;
                if (sorted) i += static_cast<std::int32_t>(done);
            }
            // The bits of one word gather in a register while the entries
            // stay in it (a sorted list fills each word in one go).
            std::int32_t word = 0;
            std::uint64_t bits = 0;
            for (; sorted && i < end; ++i) {
                const std::int32_t a = g_.adj_index[i];
                sorted = a > previous && a <= neq_ && a != v;
                if (!sorted) break;
                if (a / 64 != word) {
                    set[word] |= bits;
                    word = a / 64;
                    bits = 0;
                }
                bits |= std::uint64_t{1} << (a % 64);
                previous = a;
            }
            set[word] |= bits;
            if (!sorted) {
                restore_first(v - 1);
                return false;
            }
            std::memcpy(g_.adj_index.at(input_set(v)), set,
                        static_cast<std::size_t>(words_) * sizeof(std::uint64_t));
        }
        for (std::int32_t e = 0; e <= neq_; ++e) position(e) = 0;
        return true;
    }

    // Word i of variable v's input list as a set.
    std::uint64_t input_word(std::int32_t v, std::int64_t i) const {
        std::uint64_t w;
        std::memcpy(&w, g_.adj_index.at(input_set(v) + 2 * i), sizeof w);
        return w;
    }

    // The room for the boundary sets.
    OrderingScratch scratch() const {
        OrderingScratch room;
        room.storage =
            reinterpret_cast<double*>(g_.adj_index.at(storage_));
        room.doubles = doubles_;
        return room;
    }

    // Writes the input pattern back.
    void restore() const { restore_first(neq_); }

    // Starts the boundary block of the element m at the tail, squeezing
    // the arena first if needed; false when even then a boundary of neq
    // entries might not fit.
    bool open(std::int32_t m) {
        const std::int64_t need = 2 + static_cast<std::int64_t>(neq_);
        if (tail_ + need > arena_end_) squeeze();
        if (tail_ + need > arena_end_) return false;
        block_ = static_cast<std::int32_t>(tail_);
        g_.adj_index[block_] = m;
        length_ = 0;
        return true;
    }
    void append(std::int32_t x) { g_.adj_index[block_ + 2 + length_++] = x; }
    void close() {
        g_.adj_index[block_ + 1] = length_;
        position(g_.adj_index[block_]) = block_;
        tail_ = block_ + 2 + length_;
    }

    // The absorbed element e gives back its block.
    void release(std::int32_t e) const { position(e) = 0; }

    // Calls visit(x) for every entry of element e's boundary, in order.
    template <class Visit>
    void for_each(std::int32_t e, Visit visit) const {
        const std::int32_t block = position(e);
        if (block == 0) return;
        const std::int32_t length = g_.adj_index[block + 1];
        for (std::int32_t i = block + 2; i < block + 2 + length; ++i) visit(g_.adj_index[i]);
    }

    // Positions of the arena used now (for tests of the squeeze).
    std::int64_t arena_used() const { return tail_ - arena_start_; }

private:
    // Every region strictly increasing, with entries in 1..neq other than
    // its own variable, and the regions in order.
    bool sorted_regions() const {
        for (std::int32_t v = 1; v <= neq_; ++v) {
            if (!sorted_region(v)) return false;
        }
        return true;
    }
    bool sorted_region(std::int32_t v) const {
        const std::int32_t begin = g_.adj_start[v];
        const std::int32_t end = g_.adj_start[v + 1];
        if (end < begin) return false;
        std::int32_t previous = 0;
        for (std::int32_t i = begin; i < end; ++i) {
            const std::int32_t a = g_.adj_index[i];
            if (a <= previous || a > neq_ || a == v) return false;
            previous = a;
        }
        return true;
    }

    // Writes the regions of variables 1 .. count back from their input
    // sets, last region first: region v covers only the sets of v and of
    // later variables, which are read by then.
    void restore_first(std::int32_t count) const {
        std::uint64_t set[kMaxWords];
        for (std::int32_t v = count; v >= 1; --v) {
            std::memcpy(set, g_.adj_index.at(input_set(v)),
                        static_cast<std::size_t>(words_) * sizeof(std::uint64_t));
            std::int32_t at = g_.adj_start[v];
            for (std::int64_t i = 0; i < words_; ++i) {
                for (std::uint64_t w = set[i]; w != 0; w &= w - 1) {
                    g_.adj_index[at++] = static_cast<std::int32_t>(64 * i + __builtin_ctzll(w));
                }
            }
        }
    }

    std::int64_t input_set(std::int32_t v) const {
        return base_ + 2 * words_ * (static_cast<std::int64_t>(v) - 1);
    }
    std::int32_t& position(std::int32_t e) const {
        return g_.adj_index[positions_ + e];
    }

    // Moves the blocks of live elements to the front of the arena, in
    // their order.
    void squeeze() {
        std::int64_t to = arena_start_;
        for (std::int64_t at = arena_start_; at < tail_;) {
            const std::int32_t e = g_.adj_index[at];
            const std::int64_t size = 2 + g_.adj_index[at + 1];
            if (position(e) == at) {
                if (to != at) {
                    std::memmove(g_.adj_index.at(to),
                                 g_.adj_index.at(at),
                                 static_cast<std::size_t>(size) * sizeof(std::int32_t));
                }
                position(e) = static_cast<std::int32_t>(to);
                to += size;
            }
            at += size;
        }
        tail_ = to;
    }

    std::int32_t neq_;
    std::int64_t words_;
    const QuotientGraph& g_;
    std::int64_t base_ = 0;
    std::int64_t positions_ = 0;
    std::int64_t storage_ = 0;
    std::int64_t doubles_ = 0;  // 0: the pattern does not qualify
    std::int64_t arena_start_ = 0;
    std::int64_t arena_end_ = 0;
    std::int64_t tail_ = 0;
    std::int32_t block_ = 0;
    std::int32_t length_ = 0;
};

// Boundary sets.  On nearly dense patterns the degree updates spend their
// time counting unions of long element boundaries.  A tracked run lent
// some room keeps, for the elements with heavy boundaries, the boundary as
// a set of variable numbers, one bit each (bit v of word v / 64), and
// counts such unions by OR and popcount.  Only how a degree is counted
// changes; every list and every choice stays as it is.
//
// A live element's boundary loses a variable only by a merge into another
// variable on it or by the variable's elimination, which absorbs the
// element; so the set, taken from the element's list once, keeps its
// meaning while the element lives, provided the union is weighed with the
// current sizes: `unit` holds the uneliminated representatives of size 1,
// `heavy` those of larger size, and a merged or eliminated variable is in
// neither.
//
// Variable lists.  When the room also holds one set per variable, every
// uneliminated variable's list is kept as a set of the variables and
// elements on it (variables and elements share one numbering), with its
// length.  The reached variables' purges are then an AND with the set of
// the entries that the elimination marked, and the degree update weighs
// neighbours by popcount and finds a variable's elements among its set's
// bits.  The entries stay in the variable's region untouched (those off
// the list standing as stale entries); only the variable's own elimination
// reads them, to take its neighbours in their order, the entries of the
// region still on the list as uneliminated variables: a neighbour once
// off a list never comes back as a neighbour.  Elements need no place in
// the region, since their order on a list carries no meaning (the
// elimination absorbs them newest first).  The lists as sets are the lists
// of the rules entry for entry, so every count, and every choice, is
// theirs.
//
// Layout of the lent doubles, each read and written as a 64-bit word
// through memcpy: unit, heavy, the union being counted and the boundary of
// the element being updated (words_ words each); the slot of each variable
// (neq + 1 words, 0 = none); with variable lists, the set of the reached
// entries and its summary, then one block per variable: its list's length,
// the total size of the neighbours on it, the summary of its words, the
// summary of the words that hold elements, and its set (words_ words), so
// that a variable's counts and summaries share a cache line with the
// start of its set; then the slots, words_ words each.
// A slot freed by an absorbed element starts a free chain through its
// first word.  Variable lists are kept only when the room holds them and
// at least one slot.
class BoundarySets {
public:
    BoundarySets(std::int32_t neq, const OrderingScratch& scratch)
        : neq_(neq), words_(neq / 64 + 1), summary_words_(summary_size(words_)),
          storage_(scratch.storage) {
        const std::int64_t fixed = fixed_room(neq, words_);
        if (storage_ == nullptr || words_ > kMaxWords || scratch.doubles < fixed + words_) {
            return;
        }
        const std::int64_t lists = list_room(neq, words_);
        if (scratch.doubles >= fixed + lists + words_) lists_base_ = fixed;
        slot_base_ = fixed + (lists_base_ > 0 ? lists : 0);
        slot_count_ = (scratch.doubles - slot_base_) / words_;
        align_slots(scratch.doubles);
        min_weight_ = scratch.min_set_weight > 0 ? scratch.min_set_weight
                                                  : std::max<std::int64_t>(64, 2 * words_);
        for (std::int64_t i = 0; i < fixed; ++i) store(i, 0);
        for (std::int32_t v = 1; v <= neq; ++v) set_bit_at(kUnit * words_, v);
    }

    bool active() const { return slot_count_ > 0; }

    // The run keeps its element boundaries in `room` (see "Room inside
    // the pattern").
    void keep_boundaries_in(PatternRoom* room) { room_ = room; }
    PatternRoom* room() const { return room_; }

    // Calls visit(x) for every entry of element e's boundary, in order,
    // wherever the run keeps it.  Written out at each call, like a direct
    // for_each_in_list.
    template <class Visit>
    [[gnu::always_inline]] inline void for_each_in_boundary(const QuotientGraph& g,
                                                            std::int32_t e, Visit visit) const {
        if (room_ != nullptr) {
            room_->for_each(e, visit);
        } else {
            for_each_in_list(g, e, visit);
        }
    }

    // Room for every variable's list set and every element's set, in
    // doubles (uncapped), or 0 when the sets of neq variables are too wide.
    static std::int64_t full_room(std::int32_t neq) {
        const std::int64_t words = neq / 64 + 1;
        if (neq <= 0 || words > kMaxWords) return 0;
        return room_with_lists(neq) + static_cast<std::int64_t>(neq) * words;
    }

    // Room for every variable's list as a set, without element slots.
    static std::int64_t room_with_lists(std::int32_t neq) {
        const std::int64_t words = neq / 64 + 1;
        return fixed_room(neq, words) + list_room(neq, words);
    }

    // y is merged into r.  An eliminated r (y merged into the element
    // being formed) stays out of both sets.
    void merge(std::int32_t y, std::int32_t r) {
        forget(y);
        if (!has_bit(kUnit * words_, r) && !has_bit(kHeavy * words_, r)) return;
        clear_bit(kUnit * words_, r);
        set_bit_at(kHeavy * words_, r);
    }

    // v is eliminated (or merged into an eliminated variable).
    void forget(std::int32_t v) {
        clear_bit(kUnit * words_, v);
        clear_bit(kHeavy * words_, v);
    }

    // The absorbed element a gives back its slot.
    void release(std::int32_t a) {
        const std::int64_t slot = load(slot_index(a));
        if (slot == 0) return;
        store(slot_index(a), 0);
        store(slot_start(slot), free_head_);
        free_head_ = slot;
    }

    // Start of the set of element a (whose boundary weighs `weight`), taken
    // from its list now if it has none yet; -1 when a is too light or no
    // slot is left.
    std::int64_t set_of(const QuotientGraph& g, std::int32_t a, std::int32_t weight) {
        const std::int64_t slot = load(slot_index(a));
        if (slot > 0) return slot_start(slot);
        if (weight < min_weight_) return -1;
        std::int64_t taken = 0;
        if (free_head_ > 0) {
            taken = free_head_;
            free_head_ = load(slot_start(taken));
        } else if (slots_used_ < slot_count_) {
            taken = ++slots_used_;
        } else {
            return -1;
        }
        store(slot_index(a), taken);
        const std::int64_t start = slot_start(taken);
        take_list(g, a, start);
        return start;
    }

    // The boundary of the element e being updated, in its slot or in the
    // words kept for it.
    std::int64_t boundary_of(const QuotientGraph& g, std::int32_t e, std::int32_t weight) {
        const std::int64_t start = set_of(g, e, weight);
        if (start >= 0) return start;
        take_list(g, e, kBoundary * words_);
        return kBoundary * words_;
    }

    // Sets united at a time by add_to_union.
    static constexpr int kUnionBatch = 32;

    // The union grows by the sets starting at sets[0 .. count) (at most
    // kUnionBatch); `fresh` starts it empty.
    void add_to_union(const std::int64_t* sets, int count, bool fresh) {
        SetWords::unite(storage_, kUnion * words_, sets, count, fresh, words_);
    }

    bool has_set(std::int32_t a) const { return load(slot_index(a)) > 0; }

    bool in_union(std::int32_t v) const {
        return (load(kUnion * words_ + v / 64) >> (v % 64)) & 1u;
    }

    // Total size of the variables in the union and not in `excluded`.
    std::int32_t union_weight_outside(const QuotientGraph& g, std::int64_t excluded) const {
        return weight_outside(g, kUnion * words_, excluded);
    }

    // Variable lists (when the room holds them): each uneliminated
    // variable's list as a set, and its length.  The variables of the
    // current elimination's reach (every entry marked with its tag) form
    // one more set, so that a purge is an AND with it.  Each of these sets
    // has a summary, one bit per word, that holds at least the words that
    // are not 0 (a list's, cleared when found 0), and a list has a second
    // one for the words that hold elements: the purges and the scans for
    // elements read only the words the summaries name.
    bool lists_active() const { return lists_base_ > 0; }

    // Every variable's list is its neighbour list now; nothing is reached.
    void take_variable_lists(const QuotientGraph& g) const {
        for (std::int64_t i = 0; i < words_ + summary_words_; ++i) store(reached_start() + i, 0);
        for (std::int32_t v = 1; v <= neq_; ++v) {
            const std::int64_t start = list_start(v);
            for (std::int64_t i = 0; i < 2 * summary_words_; ++i) store(summary_of(v) + i, 0);
            for (std::int64_t i = 0; i < words_; ++i) store(start + i, 0);
            // Bits of one word gather in a register while the entries stay
            // in it (a sorted list fills each word in one go) and are
            // stored, with the word's summary bit, when the word changes.
            std::int32_t length = 0;
            std::int64_t word = -1;
            std::uint64_t bits = 0;
            const auto flush = [&] {
                if (word < 0) return;
                store(start + word, load(start + word) | bits);
                set_bit_at(summary_of(v), static_cast<std::int32_t>(word));
            };
            for_each_in_list(g, v, [&](std::int32_t a) {
                if (a / 64 != word) {
                    flush();
                    word = a / 64;
                    bits = 0;
                }
                bits |= std::uint64_t{1} << (a % 64);
                ++length;
            });
            flush();
            store(count_index(v), static_cast<std::uint64_t>(length));
            store(weight_index(v), static_cast<std::uint64_t>(length));
        }
    }

    // Every variable's list is its input list, taken from the input sets
    // of `room`; nothing is reached.
    void take_variable_lists(const PatternRoom& room) const {
        for (std::int64_t i = 0; i < words_ + summary_words_; ++i) store(reached_start() + i, 0);
        for (std::int32_t v = 1; v <= neq_; ++v) {
            const std::int64_t start = list_start(v);
            for (std::int64_t i = 0; i < 2 * summary_words_; ++i) store(summary_of(v) + i, 0);
            std::int64_t length = 0;
            for (std::int64_t i = 0; i < words_; ++i) {
                const std::uint64_t w = room.input_word(v, i);
                store(start + i, w);
                if (w == 0) continue;
                set_bit_at(summary_of(v), static_cast<std::int32_t>(i));
                length += popcount(w);
            }
            store(count_index(v), static_cast<std::uint64_t>(length));
            store(weight_index(v), static_cast<std::uint64_t>(length));
        }
    }

    // Calls visit(a) for every entry a of x's list, in increasing order.
    template <class Visit>
    void for_each_on_list(std::int32_t x, Visit visit) const {
        const std::int64_t start = list_start(x);
        for_each_summarized_word(summary_of(x), [&](std::int64_t i) {
            for (std::uint64_t w = load(start + i); w != 0; w &= w - 1) {
                visit(static_cast<std::int32_t>(64 * i + lowest_bit(w)));
            }
        });
    }

    void clear_reached() const {
        for_each_summarized_word(reached_summary(), [&](std::int64_t i) {
            store(reached_start() + i, 0);
        });
        for (std::int64_t j = 0; j < summary_words_; ++j) store(reached_summary() + j, 0);
    }
    void add_reached(std::int32_t v) const {
        set_bit_at(reached_start(), v);
        set_bit_at(reached_summary(), v / 64);
    }

    // The purge of r's list after the elimination of m: every reached entry
    // leaves it and m joins it; returns how many entries were kept (the
    // list's new length less m's entry).  The sizes of the neighbours that
    // leave are those before any variable merges into m.  m is out of
    // `unit` and `heavy` by now, and so is every element, so the leaving
    // neighbours other than m are weighed word by word through the two
    // sets, as weight_outside weighs a union.
    std::int32_t purge_list_set(const QuotientGraph& g, std::int32_t r, std::int32_t m) const {
        const std::int64_t start = list_start(r);
        const std::int64_t summary = summary_of(r);
        std::int64_t removed = 0;
        std::int64_t weight = static_cast<std::int64_t>(load(weight_index(r)));
        // m is always reached, so it leaves with the hits of its word if it
        // was on the list.
        const std::int64_t m_word = m / 64;
        const std::uint64_t m_bit = std::uint64_t{1} << (m % 64);
        bool m_leaves = false;
        for (std::int64_t j = 0; j < summary_words_; ++j) {
            std::uint64_t both = load(summary + j) & load(reached_summary() + j);
            for (; both != 0; both &= both - 1) {
                const std::int64_t i = 64 * j + lowest_bit(both);
                const std::uint64_t w = load(start + i);
                const std::uint64_t hit = w & load(reached_start() + i);
                if (hit == 0) continue;
                m_leaves |= i == m_word && (hit & m_bit) != 0;
                store(start + i, w & ~hit);
                if (w == hit) clear_bit(summary, static_cast<std::int32_t>(i));
                removed += popcount(hit);
                weight -= popcount(hit & load(kUnit * words_ + i));
                for (std::uint64_t h = hit & load(kHeavy * words_ + i); h != 0; h &= h - 1) {
                    weight -= g.var_size[static_cast<std::int32_t>(64 * i + lowest_bit(h))];
                }
            }
        }
        if (m_leaves) weight -= g.var_size[m];
        const auto kept = static_cast<std::int32_t>(load(count_index(r)) - removed);
        set_bit_at(start, m);
        set_bit_at(summary, m / 64);
        set_bit_at(element_summary_of(r), m / 64);
        store(count_index(r), static_cast<std::uint64_t>(kept + 1));
        store(weight_index(r), static_cast<std::uint64_t>(weight));
        return kept;
    }

    bool on_list(std::int32_t v, std::int32_t a) const {
        return (load(list_start(v) + a / 64) >> (a % 64)) & 1u;
    }

    // The entry of x's list other than e (x's list holds two entries).
    std::int32_t other_entry(std::int32_t x, std::int32_t e) const {
        const std::int64_t start = list_start(x);
        std::int32_t other = 0;
        for_each_summarized_word(summary_of(x), [&](std::int64_t i) {
            for (std::uint64_t w = load(start + i); w != 0 && other == 0; w &= w - 1) {
                const auto a = static_cast<std::int32_t>(64 * i + lowest_bit(w));
                if (a != e) other = a;
            }
        });
        return other;
    }

    // Total size of the uneliminated variables on x's list.
    std::int32_t neighbour_weight(std::int32_t x) const {
        return static_cast<std::int32_t>(load(weight_index(x)));
    }

    // Calls visit(a) for every element a on x's list, in increasing order
    // of a.
    template <class Visit>
    void for_each_element(std::int32_t x, Visit visit) const {
        const std::int64_t start = list_start(x);
        const std::int64_t summary = element_summary_of(x);
        for_each_summarized_word(summary, [&](std::int64_t i) {
            std::uint64_t w =
                load(start + i) & ~load(kUnit * words_ + i) & ~load(kHeavy * words_ + i);
            if (w == 0) clear_bit(summary, static_cast<std::int32_t>(i));
            for (; w != 0; w &= w - 1) visit(static_cast<std::int32_t>(64 * i + lowest_bit(w)));
        });
    }

private:
    static constexpr std::int64_t kUnit = 0;
    static constexpr std::int64_t kHeavy = 1;
    static constexpr std::int64_t kUnion = 2;
    static constexpr std::int64_t kBoundary = 3;
    static constexpr std::int64_t kMaxWords = kMaxSetWords;

    // Calls visit(i) for every word index i named in the summary at
    // `summary`, in increasing order; visit may clear bits of the summary.
    template <class Visit>
    void for_each_summarized_word(std::int64_t summary, Visit visit) const {
        for (std::int64_t j = 0; j < summary_words_; ++j) {
            for (std::uint64_t bits = load(summary + j); bits != 0; bits &= bits - 1) {
                visit(64 * j + lowest_bit(bits));
            }
        }
    }

    // Total size of the uneliminated variables in the set at `set` and not
    // in the one at `excluded`.
    std::int32_t weight_outside(const QuotientGraph& g, std::int64_t set,
                                std::int64_t excluded) const {
        std::int64_t total = 0;
        for (std::int64_t i = 0; i < words_; ++i) {
            const std::uint64_t outside = load(set + i) & ~load(excluded + i);
            if (outside == 0) continue;
            total += popcount(outside & load(kUnit * words_ + i));
            for (std::uint64_t h = outside & load(kHeavy * words_ + i); h != 0; h &= h - 1) {
                total += g.var_size[static_cast<std::int32_t>(64 * i + lowest_bit(h))];
            }
        }
        return static_cast<std::int32_t>(total);
    }

    // The fixed part: unit, heavy, the union and the boundary (words
    // words each) and the slot of each variable (neq + 1 words).
    static std::int64_t fixed_room(std::int32_t neq, std::int64_t words) {
        return 4 * words + neq + 1;
    }

    // The variable lists take, after the fixed part: the reached set and
    // its summary, and for each variable its set, its two summaries, its
    // list's length and its neighbours' total size (two words more are
    // counted, which the blocks leave unused).
    static std::int64_t list_room(std::int32_t neq, std::int64_t words) {
        const std::int64_t summary = summary_size(words);
        return words + summary + 2 * (static_cast<std::int64_t>(neq) + 1) +
               static_cast<std::int64_t>(neq) * (words + 2 * summary);
    }
    static std::int64_t summary_size(std::int64_t words) { return words / 64 + 1; }
    std::int64_t reached_start() const { return lists_base_; }
    std::int64_t reached_summary() const { return lists_base_ + words_; }
    // The block of variable v: length, weight, two summaries, set.
    std::int64_t variable_block(std::int32_t v) const {
        return lists_base_ + words_ + summary_words_ +
               static_cast<std::int64_t>(v - 1) * (2 + 2 * summary_words_ + words_);
    }
    std::int64_t count_index(std::int32_t v) const { return variable_block(v); }
    std::int64_t weight_index(std::int32_t v) const { return variable_block(v) + 1; }
    std::int64_t summary_of(std::int32_t v) const { return variable_block(v) + 2; }
    std::int64_t element_summary_of(std::int32_t v) const {
        return summary_of(v) + summary_words_;
    }
    std::int64_t list_start(std::int32_t v) const {
        return summary_of(v) + 2 * summary_words_;
    }

    std::uint64_t load(std::int64_t i) const {
        std::uint64_t w;
        std::memcpy(&w, storage_ + i, sizeof w);
        return w;
    }
    void store(std::int64_t i, std::uint64_t w) const { std::memcpy(storage_ + i, &w, sizeof w); }

    static int popcount(std::uint64_t w) { return SetWords::popcount(w); }
    static int lowest_bit(std::uint64_t w) { return __builtin_ctzll(w); }

    void set_bit_at(std::int64_t start, std::int32_t v) const {
        const std::int64_t i = start + v / 64;
        store(i, load(i) | (std::uint64_t{1} << (v % 64)));
    }
    bool has_bit(std::int64_t start, std::int32_t v) const {
        return (load(start + v / 64) >> (v % 64)) & 1u;
    }
    void clear_bit(std::int64_t start, std::int32_t v) const {
        const std::int64_t i = start + v / 64;
        store(i, load(i) & ~(std::uint64_t{1} << (v % 64)));
    }

    std::int64_t slot_index(std::int32_t v) const { return 4 * words_ + v; }
    std::int64_t slot_start(std::int64_t slot) const {
        return slot_base_ + (slot - 1) * slot_stride_;
    }

    // Puts the slots on 64-byte boundaries, a whole number of cache lines
    // apart, so that the vector unions read whole lines, when the room
    // then still holds many slots and at most one fewer.
    void align_slots(std::int64_t doubles) {
        constexpr std::int64_t kLine = 64 / sizeof(double);
        constexpr std::int64_t kManySlots = 16;
        std::int64_t base = slot_base_;
        while (base < slot_base_ + kLine &&
               reinterpret_cast<std::uintptr_t>(storage_ + base) % 64 != 0) {
            ++base;
        }
        if (reinterpret_cast<std::uintptr_t>(storage_ + base) % 64 != 0) return;
        const std::int64_t stride = (words_ + kLine - 1) / kLine * kLine;
        const std::int64_t count = (doubles - base) / stride;
        if (count < kManySlots || count < slot_count_ - 1) return;
        slot_base_ = base;
        slot_stride_ = stride;
        slot_count_ = count;
    }

    // The variables of a's list that still represent something.
    void take_list(const QuotientGraph& g, std::int32_t a, std::int64_t start) const {
        for (std::int64_t i = 0; i < words_; ++i) store(start + i, 0);
        for_each_in_boundary(g, a, [&](std::int32_t y) {
            if (g.var_size[y] > 0) set_bit_at(start, y);
        });
    }

    std::int32_t neq_;
    std::int64_t words_;
    std::int64_t summary_words_;
    double* storage_;
    std::int64_t lists_base_ = 0;  // 0: no variable lists
    std::int64_t slot_base_ = 0;
    std::int64_t slot_count_ = 0;
    std::int64_t slot_stride_ = words_;
    std::int64_t slots_used_ = 0;
    std::int64_t free_head_ = 0;
    std::int64_t min_weight_ = 0;
    PatternRoom* room_ = nullptr;
};

// Plans the layout of the pattern's room (see the class).
PatternRoom::PatternRoom(std::int32_t neq, const QuotientGraph& g, std::int64_t arena_cap,
                         bool check_order)
    : neq_(neq), words_(neq / 64 + 1), g_(g) {
    if (neq <= 0 || words_ > kMaxWords) return;
    base_ = g.adj_start[1];
    const std::int64_t end = g.adj_start[neq + 1];
    // The density first (it fails at once on sparse patterns), the
    // order of every list last.
    for (std::int32_t v = 1; v <= neq; ++v) {
        if (input_set(v) + 2 * words_ > g.adj_start[v + 1]) return;
    }
    positions_ = input_set(neq + 1);
    std::int64_t storage = positions_ + neq + 1;
    // Too little left even to align the doubles: no pointer is formed
    // past the end of adj_index.
    if (storage + 1 >= end) return;
    if (reinterpret_cast<std::uintptr_t>(g.adj_index.at(storage)) %
            alignof(double) != 0) {
        ++storage;
    }
    if (reinterpret_cast<std::uintptr_t>(g.adj_index.at(storage)) %
            alignof(double) != 0) {
        return;
    }
    const std::int64_t sets_without_slots = BoundarySets::room_with_lists(neq);
    // Half of the pattern's room at least stays for the arena; the
    // element sets take what is left, up to one per variable.
    const std::int64_t arena_min =
        std::max<std::int64_t>((end - base_) / 2, 4 * (static_cast<std::int64_t>(neq) + 2));
    const std::int64_t spare = end - storage - 2 * sets_without_slots - arena_min;
    const std::int64_t slots = std::min<std::int64_t>(neq, spare / (2 * words_));
    if (slots < 1 || (check_order && !sorted_regions())) return;
    storage_ = storage;
    doubles_ = sets_without_slots + slots * words_;
    // A capped arena ends with adj_index, so that a block written past
    // its end would leave the array.
    arena_start_ = storage_ + 2 * doubles_;
    if (arena_cap > 0) arena_start_ = std::max(arena_start_, end - arena_cap);
    arena_end_ = end;
    tail_ = arena_start_;
}

// Calls visit(x) for every entry of element e's boundary, in order.
// Written out at each call, like a direct for_each_in_list, which the
// degree update of a star's hub needs to stay fast.
template <class Visit>
[[gnu::always_inline]] inline void for_each_in_element(const QuotientGraph& g,
                                                       const BoundarySets* sets, std::int32_t e,
                                                       Visit visit) {
    if (sets != nullptr) {
        sets->for_each_in_boundary(g, e, visit);
    } else {
        for_each_in_list(g, e, visit);
    }
}

// y becomes part of its indistinguishable representative r.
void merge_into(const QuotientGraph& g, std::int32_t y, std::int32_t r, std::int32_t mark_limit,
                BoundarySets* sets = nullptr) {
    if (sets != nullptr) sets->merge(y, r);
    g.var_size[r] += g.var_size[y];
    g.var_size[y] = 0;
    g.mark[y] = mark_limit;
    g.deg_next[y] = -r;
    g.deg_prev[y] = -mark_limit;
}

// Every marker that is not final goes back to 0, for a tag restarting at 1.
void reset_marks(std::int32_t neq, OneBased<std::int32_t> mark, std::int32_t mark_limit) {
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

// Bookkeeping of a tracked run (see "Tracked runs" in ordering.h), kept in
// elim_link of an uneliminated variable while it is not on a stack.
constexpr std::int32_t kClean = 0;     // awaiting; no awaiting neighbour when last read
constexpr std::int32_t kDirty = 1;     // awaiting; its next purge must read its list
constexpr std::int32_t kFull = 2;      // reached now: purged by reading its list
constexpr std::int32_t kQuick = -1;    // reached now: its purge only renames m
constexpr std::int32_t kRevoked = -2;  // was kQuick, but lies on an edge the purge removes

// Keeps, compacted to the front of r's region and in their order, the
// entries of r's list not marked with tag; returns how many were kept.
// When tracked, it also reports whether a kept entry is a variable awaiting
// its update, and revokes the quick purge of every removed variable that
// expected one (the edge to r is removed, so that variable's list changes).
std::int32_t purge_list(const QuotientGraph& g, std::int32_t r, std::int32_t tag, bool tracked,
                        bool& awaiting_neighbour) {
    const std::int32_t start = g.adj_start[r];
    std::int32_t kept = 0;
    for_each_in_list(g, r, [&](std::int32_t a) {
        if (g.mark[a] < tag) {
            g.adj_index[start + kept++] = a;
            if (tracked && g.deg_prev[a] == 0 && g.deg_next[a] >= 0) awaiting_neighbour = true;
        } else if (tracked && g.elim_link[a] == kQuick) {  // only variables carry kQuick
            g.elim_link[a] = kRevoked;
        }
    });
    return kept;
}

// A variable r reached by the elimination of m: out of its degree list,
// list purged, then merged into m or left awaiting an update with m as its
// newest list entry.
void settle_reached(const QuotientGraph& g, std::int32_t r, std::int32_t m,
                    std::int32_t mark_limit, std::int32_t tag, bool tracked,
                    BoundarySets* sets) {
    if (in_degree_list(g, r, mark_limit)) unlink(g, r);
    bool awaiting_neighbour = false;
    const std::int32_t kept = purge_list(g, r, tag, tracked, awaiting_neighbour);
    if (kept == 0) {
        merge_into(g, r, m, mark_limit, sets);
        return;
    }
    g.deg_next[r] = kept + 1;
    g.deg_prev[r] = 0;
    const std::int32_t slot = g.adj_start[r] + kept;
    g.adj_index[slot] = m;
    if (slot + 1 < g.adj_start[r + 1]) g.adj_index[slot + 1] = 0;
    if (tracked) g.elim_link[r] = awaiting_neighbour ? kDirty : kClean;
}

// Number given to the element e.
std::int32_t element_number(const QuotientGraph& g, std::int32_t e) { return -g.deg_next[e]; }

// Cuts the stack linked through elim_link after its first `count` entries
// and returns the rest.
std::int32_t cut_after(const QuotientGraph& g, std::int32_t head, std::int32_t count) {
    for (std::int32_t i = 1; i < count && head > 0; ++i) head = g.elim_link[head];
    if (head <= 0) return 0;
    const std::int32_t rest = g.elim_link[head];
    g.elim_link[head] = 0;
    return rest;
}

// Sorts a stack of elements linked through elim_link so that their
// numbers decrease from the top, by bottom-up merging in place; returns the
// new top.
std::int32_t sort_newest_first(const QuotientGraph& g, std::int32_t head) {
    std::int32_t length = 0;
    for (std::int32_t e = head; e > 0; e = g.elim_link[e]) ++length;
    for (std::int32_t width = 1; width < length; width *= 2) {
        std::int32_t rest = head;
        std::int32_t tail = 0;
        head = 0;
        while (rest > 0) {
            std::int32_t left = rest;
            std::int32_t right = cut_after(g, left, width);
            rest = cut_after(g, right, width);
            while (left > 0 || right > 0) {
                std::int32_t next;
                if (right <= 0 ||
                    (left > 0 && element_number(g, left) > element_number(g, right))) {
                    next = left;
                    left = g.elim_link[left];
                } else {
                    next = right;
                    right = g.elim_link[right];
                }
                if (tail > 0) {
                    g.elim_link[tail] = next;
                } else {
                    head = next;
                }
                tail = next;
            }
            g.elim_link[tail] = 0;
        }
    }
    return head;
}

// Mark of an element whose whole boundary lies among the variables of the
// general stack (see ElementUpdate::prepare_skips).
constexpr std::int32_t kCoveredElement = -1;

// The degree update for one element e, whose boundary has been marked with
// the element's top and weighs `weight`.  Every variable it updates gets a
// fresh tag.
struct ElementUpdate {
    const QuotientGraph& g;
    std::int32_t e;
    std::int32_t weight;  // total size of e's boundary
    std::int32_t top;     // the mark of e's boundary
    std::int32_t mark_limit;
    std::int32_t& tag;
    std::int32_t& min_deg;
    BoundarySets* sets;
    std::int64_t* boundary_set;  // e's boundary set once taken, else -1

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
        const std::int32_t u = other_entry(x);
        if (g.deg_next[u] >= 0) return weight + g.var_size[u];
        std::int32_t deg = weight;
        for_each_in_element(g, sets, u, [&](std::int32_t y) {
            if (y == x || g.var_size[y] <= 0) return;
            if (g.mark[y] < tag) {
                g.mark[y] = tag;
                deg += g.var_size[y];
            } else if (g.deg_prev[y] == 0) {
                if (g.deg_next[y] == 2) {
                    merge_into(g, y, x, mark_limit, sets);
                } else {
                    g.deg_prev[y] = -mark_limit;
                }
            }
        });
        return deg;
    }

    // The entry of x's two-entry list other than e.
    std::int32_t other_entry(std::int32_t x) const {
        if (sets != nullptr && sets->lists_active()) return sets->other_entry(x, e);
        const std::int32_t first = g.adj_index[g.adj_start[x]];
        return first != e ? first : g.adj_index[g.adj_start[x] + 1];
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
            } else if (g.mark[a] == kCoveredElement) {
                g.mark[a] = top;
            } else {
                g.mark[a] = tag;
                for_each_in_list(g, a, count);
            }
        });
        return deg;
    }

    // Tracked runs: general_degree by another route to the same value.  The
    // degree splits into weight + (sizes of x's uneliminated neighbours) +
    // (size of the union of the boundaries of x's elements, less e's
    // boundary): no neighbour lies on one of x's elements (the edge would be
    // gone), nor on e.  The union depends only on the set of x's elements
    // that must be read (not kCoveredElement, not e), so when the variables
    // of the general stack come one after another with the same such set,
    // as the rows of a nearly dense pattern do, the union is read once.
    // The chain remembers the tag at which its union was read (the elements
    // read then carry it), how many elements it took, and the union's size.
    // An element still carrying the chain's tag is left aside on the pass
    // over x's list while no other element has been read; if one must be
    // read, the ones left aside are read too, and x starts a new chain.
    struct Chain {
        std::int32_t tag = 0;  // 0: no chain
        std::int32_t elements = 0;
        std::int32_t union_size = 0;
    };

    std::int32_t chained_general_degree(std::int32_t x, Chain& chain) const {
        std::int32_t neighbours = 0;
        std::int32_t union_size = 0;
        std::int32_t read = 0;
        std::int32_t set_aside = 0;
        const auto count = [&](std::int32_t y) {
            if (g.mark[y] >= tag) return;
            g.mark[y] = tag;
            union_size += g.var_size[y];
        };
        const auto read_element = [&](std::int32_t a) {
            g.mark[a] = tag;
            ++read;
            for_each_in_list(g, a, count);
        };
        // x's list lies in its own region (a variable's list holds no
        // links); elements are set aside only until the first one read.
        const std::int32_t start = g.adj_start[x];
        const std::int32_t end = g.adj_start[x + 1];
        std::int32_t first_read = end;
        for (std::int32_t i = start; i < end; ++i) {
            const std::int32_t a = g.adj_index[i];
            if (a == 0) break;
            if (g.mark[a] >= tag) continue;
            if (g.deg_next[a] >= 0) {
                g.mark[a] = tag;
                neighbours += g.var_size[a];
            } else if (g.mark[a] == kCoveredElement) {
                g.mark[a] = top;
            } else if (chain.tag > 0 && read == 0 && g.mark[a] == chain.tag) {
                ++set_aside;
            } else {
                if (read == 0) first_read = i;
                read_element(a);
            }
        }
        if (chain.tag > 0 && read == 0 && set_aside == chain.elements) {
            return weight + neighbours + chain.union_size;
        }
        for (std::int32_t i = start; set_aside > 0 && i < first_read; ++i) {
            const std::int32_t a = g.adj_index[i];
            if (a == 0) break;
            if (g.deg_next[a] < 0 && g.mark[a] == chain.tag) {
                read_element(a);
                --set_aside;
            }
        }
        chain = Chain{tag, read, union_size};
        return weight + neighbours + union_size;
    }

    // Tracked runs lent boundary sets: general_degree by another route to
    // the same value.  As in chained_general_degree, the degree is weight +
    // (sizes of x's neighbours) + (size of the union of the boundaries of
    // x's elements other than e, less e's boundary), and the last part
    // depends only on that set of elements.  It is taken over from the
    // previous variable of the stack when x has the same elements (all of
    // them, and only they, carry the previous tag); else the boundaries of
    // the elements with sets are united by OR and the union weighed
    // outside e's boundary, and the other elements are read as usual,
    // skipping what the union holds.  e itself adds nothing (its whole
    // boundary carries top) and is not read.  Every element met gets the
    // tag, so none keeps a negative mark of prepare_skips.
    static constexpr std::int32_t kFoundElements = 1024;

    struct SetChain {
        std::int32_t tag = 0;  // 0: no previous variable
        std::int32_t elements = 0;
        std::int32_t outside = 0;
    };

    std::int32_t set_general_degree(std::int32_t x, SetChain& chain) const {
        if (sets->lists_active()) {
            // x's purge in e's elimination took every variable of e's
            // boundary off x's list: all of x's neighbours lie outside it.
            const std::int32_t deg = weight + sets->neighbour_weight(x);
            return deg + outside_weight(chain, [&](auto visit) {
                       sets->for_each_element(x, visit);
                   });
        }
        std::int32_t deg = weight;
        const std::int32_t start = g.adj_start[x];
        const std::int32_t end = g.adj_start[x + 1];
        for (std::int32_t i = start; i < end; ++i) {
            const std::int32_t a = g.adj_index[i];
            if (a == 0) break;
            if (g.deg_next[a] < 0 || g.mark[a] >= tag) continue;
            deg += g.var_size[a];
            g.mark[a] = tag;
        }
        return deg + outside_weight(chain, [&](auto visit) {
                   for (std::int32_t i = start; i < end; ++i) {
                       const std::int32_t a = g.adj_index[i];
                       if (a == 0) break;
                       if (g.deg_next[a] < 0) visit(a);
                   }
               });
    }

    // The size of the union of the boundaries of x's elements other than
    // e, less e's boundary; for_each_element(visit) calls visit on each of
    // x's elements.
    template <class ForEachElement>
    std::int32_t outside_weight(SetChain& chain, ForEachElement for_each_element) const {
        std::int32_t elements = 0;
        std::int32_t carried = 0;  // elements that carry the previous tag
        // x's elements other than e, kept from the first pass for the
        // others while there is room (the passes find the same ones).
        std::int32_t found[kFoundElements];
        std::int32_t found_count = 0;
        for_each_element([&](std::int32_t a) {
            if (a == e) return;
            if (found_count < kFoundElements) found[found_count] = a;
            ++found_count;
            if (g.mark[a] >= tag) return;
            ++elements;
            if (chain.tag > 0 && g.mark[a] == chain.tag) ++carried;
            g.mark[a] = tag;
        });
        if (chain.tag > 0 && carried == elements && elements == chain.elements) {
            chain.tag = tag;
            return chain.outside;
        }
        const auto for_each_other_element = [&](auto visit) {
            if (found_count <= kFoundElements) {
                for (std::int32_t k = 0; k < found_count; ++k) visit(found[k]);
            } else {
                for_each_element([&](std::int32_t a) {
                    if (a != e) visit(a);
                });
            }
        };
        bool any_set = false;
        bool lists_left = false;
        std::int64_t batch[BoundarySets::kUnionBatch];
        int batched = 0;
        const auto unite_batch = [&] {
            sets->add_to_union(batch, batched, !any_set);
            any_set = true;
            batched = 0;
        };
        for_each_other_element([&](std::int32_t a) {
            const std::int64_t set = sets->set_of(g, a, boundary_weight(a));
            if (set < 0) {
                lists_left = true;
                return;
            }
            batch[batched++] = set;
            if (batched == BoundarySets::kUnionBatch) unite_batch();
        });
        if (batched > 0) unite_batch();
        std::int32_t outside = 0;
        if (lists_left) {
            for_each_other_element([&](std::int32_t a) {
                if (sets->has_set(a)) return;
                for_each_in_element(g, sets, a, [&](std::int32_t y) {
                    if (g.mark[y] >= tag || (any_set && sets->in_union(y))) return;
                    g.mark[y] = tag;
                    outside += g.var_size[y];
                });
            });
        }
        if (any_set) {
            if (*boundary_set < 0) *boundary_set = sets->boundary_of(g, e, weight);
            outside += sets->union_weight_outside(g, *boundary_set);
        }
        chain = SetChain{tag, elements, outside};
        return outside;
    }

    // Tracked runs only, before the general stack is walked.  Every element
    // a other than e on the list of a variable about to be updated gets
    // mark(a) = -1 - (the weight of its boundary outside those variables).
    // When that comes to kCoveredElement, a's whole boundary carries e's
    // top, so reading it would count and mark nothing: general_degree marks
    // it with top instead.  Every element prepared here is met again by
    // general_degree, which leaves no negative mark.  e's own boundary is
    // covered by definition.
    void prepare_skips(std::int32_t top_of_stack) const {
        g.mark[e] = top;
        for (std::int32_t x = top_of_stack; x > 0; x = g.elim_link[x]) {
            if (g.deg_prev[x] != 0) continue;
            for_each_in_list(g, x, [&](std::int32_t a) {
                if (a == e || g.deg_next[a] >= 0) return;
                if (g.mark[a] >= 0) g.mark[a] = -1 - boundary_weight(a);
                g.mark[a] += g.var_size[x];
            });
        }
    }

    // The weight of element a's boundary, kept in deg_prev(a) once known.
    // Only an element of the current stage whose update has not come yet
    // (deg_prev -1) has its boundary read for it.
    std::int32_t boundary_weight(std::int32_t a) const {
        if (g.deg_prev[a] < 0) {
            std::int32_t w = 0;
            for_each_in_element(g, sets, a, [&](std::int32_t y) {
                if (g.var_size[y] > 0) w += g.var_size[y];
            });
            g.deg_prev[a] = w;
        }
        return g.deg_prev[a];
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

// Eliminates m in a run that keeps the variable lists as sets (see
// "Variable lists" in BoundarySets): the same steps, with m's elements and
// the kept entries of the reached variables' lists taken from the sets, and
// m's boundary written to its chain of regions or, when the run keeps the
// boundaries in the pattern's room, to the arena there.  False when the
// arena has no room for it.
bool eliminate_with_list_sets(std::int32_t m, const QuotientGraph& g, std::int32_t mark_limit,
                              std::int32_t tag, BoundarySets& sets) {
    PatternRoom* room = sets.room();
    if (room != nullptr && !room->open(m)) return false;
    sets.forget(m);
    sets.clear_reached();
    g.mark[m] = tag;
    sets.add_reached(m);
    BoundaryWriter boundary(g, m);
    const auto reach = [&](std::int32_t a) {
        g.mark[a] = tag;
        sets.add_reached(a);
    };
    const auto write = [&](std::int32_t a, bool first_region) {
        if (room != nullptr) {
            room->append(a);
        } else if (first_region) {
            boundary.keep(a);
        } else {
            boundary.append(a);
        }
    };
    // m's neighbours, in their order: the entries of its region that are
    // still on its list as uneliminated variables, or, when the regions
    // were given up (they were sorted), the uneliminated variables of its
    // list in increasing order.
    const auto take_neighbour = [&](std::int32_t a) {
        if (g.deg_next[a] < 0 || g.mark[a] >= tag) return;
        reach(a);
        write(a, true);
    };
    if (room != nullptr) {
        sets.for_each_on_list(m, take_neighbour);
    } else {
        const std::int32_t end = g.adj_start[m + 1];
        for (std::int32_t i = g.adj_start[m]; i < end; ++i) {
            const std::int32_t a = g.adj_index[i];
            if (a == 0) break;
            if (sets.on_list(m, a)) take_neighbour(a);
        }
    }
    std::int32_t absorbed = 0;
    sets.for_each_element(m, [&](std::int32_t a) {
        if (g.deg_next[a] >= 0 || g.mark[a] >= tag) return;
        reach(a);
        g.elim_link[a] = absorbed;
        absorbed = a;
    });
    for (std::int32_t e = sort_newest_first(g, absorbed); e > 0; e = g.elim_link[e]) {
        sets.release(e);
        if (room == nullptr) boundary.link(e);
        sets.for_each_in_boundary(g, e, [&](std::int32_t x) {
            if (g.deg_next[x] < 0 || g.mark[x] >= tag) return;
            reach(x);
            write(x, false);
        });
        if (room != nullptr) room->release(e);
    }
    if (room != nullptr) {
        room->close();
    } else {
        boundary.close();
    }
    // Every purge first (they weigh the leaving neighbours with their sizes
    // before the merges), then the merges of the variables left with m
    // alone, which wait on a stack through elim_link (free until the degree
    // update; each merge touches only its own variable and m's size).
    // The variables that stay make up the weight of m's boundary, which it
    // keeps while it lives (see "Tracked runs" in ordering.h); it is kept
    // in deg_prev(m) from now on.
    std::int32_t alone = 0;
    std::int32_t weight = 0;
    sets.for_each_in_boundary(g, m, [&](std::int32_t r) {
        if (in_degree_list(g, r, mark_limit)) unlink(g, r);
        const std::int32_t kept = sets.purge_list_set(g, r, m);
        g.deg_next[r] = kept + 1;
        g.deg_prev[r] = 0;
        if (kept == 0) {
            g.elim_link[r] = alone;
            alone = r;
        } else {
            weight += g.var_size[r];
        }
    });
    while (alone > 0) {
        const std::int32_t r = alone;
        alone = g.elim_link[r];
        merge_into(g, r, m, mark_limit, &sets);
    }
    g.deg_prev[m] = weight;
    return true;
}

// Eliminates m with the fresh tag (steps described with eliminate_variable
// in ordering.h).  A tracked run purges the reached variables in two
// passes: first those whose lists must be read, then those eligible for
// the quick purge (see "Tracked runs" in ordering.h) unless the first
// pass revoked it.  The order in which reached variables are settled
// changes nothing: each settles only its own state, and the marks it reads
// were all set before.  False only when a run that keeps its element
// boundaries in the pattern's room finds no room for m's (nothing is then
// worth keeping: the run starts again without sets).
bool eliminate(std::int32_t m, const QuotientGraph& g, std::int32_t mark_limit, std::int32_t tag,
               bool tracked, BoundarySets* sets) {
    if (sets != nullptr && sets->lists_active()) {
        return eliminate_with_list_sets(m, g, mark_limit, tag, *sets);
    }
    if (sets != nullptr) sets->forget(m);
    g.mark[m] = tag;
    BoundaryWriter boundary(g, m);
    std::int32_t absorbed = 0;  // stack of adjacent elements through elim_link
    bool newest_on_top = true;
    std::int32_t quick = 0;     // reached variables marked kQuick
    for_each_in_list(g, m, [&](std::int32_t a) {
        if (g.mark[a] >= tag) return;
        g.mark[a] = tag;
        if (g.deg_next[a] < 0) {
            if (absorbed > 0 && element_number(g, a) < element_number(g, absorbed)) {
                newest_on_top = false;
            }
            g.elim_link[a] = absorbed;
            absorbed = a;
            return;
        }
        boundary.keep(a);
        if (!tracked) return;
        // Only a neighbour of m already awaiting, with no awaiting
        // neighbour when its list was last read, may skip its purge.
        if (g.deg_prev[a] == 0 && g.elim_link[a] == kClean) {
            g.elim_link[a] = kQuick;
            ++quick;
        } else {
            g.elim_link[a] = kFull;
        }
    });
    // A list's elements stand in the order of their numbers, except in a
    // tracked run, where a neighbour that was renamed in place keeps its
    // old position.
    if (!newest_on_top) absorbed = sort_newest_first(g, absorbed);
    for (std::int32_t e = absorbed; e > 0; e = g.elim_link[e]) {
        if (sets != nullptr) sets->release(e);
        boundary.link(e);
        for_each_in_list(g, e, [&](std::int32_t x) {
            if (g.deg_next[x] < 0) return;
            if (g.mark[x] >= tag) return;
            g.mark[x] = tag;
            boundary.append(x);
            if (tracked) g.elim_link[x] = kFull;
        });
    }
    boundary.close();
    for_each_in_list(g, m, [&](std::int32_t r) {
        if (!tracked || g.elim_link[r] == kFull) {
            settle_reached(g, r, m, mark_limit, tag, tracked, sets);
        }
    });
    if (quick == 0) return true;
    for_each_in_list(g, m, [&](std::int32_t r) {
        if (g.elim_link[r] == kQuick) {
            g.elim_link[r] = kClean;
        } else if (g.elim_link[r] == kRevoked) {
            settle_reached(g, r, m, mark_limit, tag, true, sets);
        }
    });
    return true;
}

// Each element's boundary is marked with top = tag + base, and every variable
// updated for the element advances the tag by one, so top must not fall below
// the tags handed out meanwhile.  With single elimination (degree_delta < 0)
// the element's boundary holds at most min_deg - 1 variables, hence a
// degree_delta below -1 counts as -1 here: with a smaller base the last of
// those tags would pass the boundary marks, the element's boundary would be
// counted again, and the degree would come out too large (even beyond neq).
void update(std::int32_t elem_head, std::int32_t neq, std::int32_t degree_delta,
            std::int32_t& min_deg, const QuotientGraph& g, std::int32_t mark_limit,
            std::int32_t& tag, bool tracked, BoundarySets* sets) {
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
        for_each_in_element(g, sets, e, [&](std::int32_t x) {
            if (g.var_size[x] <= 0) return;
            weight += g.var_size[x];
            g.mark[x] = boundary_mark;
            if (g.deg_prev[x] != 0) return;
            std::int32_t& stack = g.deg_next[x] == 2 ? two_entry : general;
            g.elim_link[x] = stack;
            stack = x;
        });
        if (tracked) g.deg_prev[e] = weight;
        std::int64_t boundary_set = -1;
        const ElementUpdate update{g,   e,       weight, boundary_mark, mark_limit,
                                   tag, min_deg, sets,   &boundary_set};
        update.update_stack(two_entry, [&](std::int32_t x) { return update.two_entry_degree(x); });
        if (sets != nullptr) {
            ElementUpdate::SetChain chain;
            update.update_stack(general, [&](std::int32_t x) {
                return update.set_general_degree(x, chain);
            });
        } else if (tracked) {
            update.prepare_skips(general);
            ElementUpdate::Chain chain;
            update.update_stack(general, [&](std::int32_t x) {
                return update.chained_general_degree(x, chain);
            });
        } else {
            update.update_stack(general, [&](std::int32_t x) { return update.general_degree(x); });
        }
        tag = boundary_mark;
    }
}

// One run of the ordering loop.
class OrderingRun {
public:
    OrderingRun(std::int32_t neq, const QuotientGraph& g, std::int32_t degree_delta,
                std::int32_t mark_limit, bool tracked, BoundarySets* sets)
        : neq_(neq), g_(g), degree_delta_(degree_delta), mark_limit_(mark_limit),
          tracked_(tracked), sets_(sets) {}

    // Orders all variables and sets the subscript estimate (the sum over
    // the representatives of their degree + size - 2 when numbered).
    // False only when a run keeping its element boundaries in the pattern's
    // room runs out of it; nothing it wrote is then of use.
    bool run(std::int64_t& estimate) {
        initial_degree_lists(neq_, g_);
        if (sets_ != nullptr && sets_->lists_active()) {
            if (sets_->room() != nullptr) {
                sets_->take_variable_lists(*sets_->room());
            } else {
                sets_->take_variable_lists(g_);
            }
        }
        number_isolated();
        if (num_ <= neq_) {
            tag_ = 1;
            g_.deg_head[1] = 0;
            min_deg_ = 2;
            while (eliminate_stage() && num_ <= neq_) {
                update(elem_head_, neq_, degree_delta_, min_deg_, g_, mark_limit_, tag_, tracked_,
                       sets_);
            }
            if (out_of_room_) return false;
        }
        number_ordering(neq_, g_.deg_prev.data(), g_.deg_next.data(), g_.var_size.data());
        estimate = estimate_;
        return true;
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
            if (tracked_) g_.deg_prev[v] = -1;  // boundary weight not known yet
            estimate_ += static_cast<std::int64_t>(min_deg_) + g_.var_size[v] - 2;
            if (num_ + g_.var_size[v] > neq_) return false;
            next_tag();
            if (!eliminate(v, g_, mark_limit_, tag_, tracked_, sets_)) {
                out_of_room_ = true;
                return false;
            }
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
    bool tracked_;
    BoundarySets* sets_;  // only in a tracked run lent enough room
    std::int32_t num_ = 1;
    std::int32_t tag_ = 1;
    std::int32_t min_deg_ = 2;
    std::int32_t elem_head_ = 0;
    std::int64_t estimate_ = 0;
    bool out_of_room_ = false;
};

// A tracked run that keeps the variable lists as sets in room found inside
// adj_index (see "Room inside the pattern").  False when the pattern does
// not qualify or the arena ran out, with adj_index as it came in.
bool order_in_pattern_room(std::int32_t neq, const QuotientGraph& graph,
                           std::int32_t degree_delta, std::int32_t mark_limit,
                           std::int64_t arena_cap, std::int64_t& estimate) {
    PatternRoom room(neq, graph, arena_cap, false);
    if (!room.active() || !room.pack()) return false;
    BoundarySets sets(neq, room.scratch());
    if (sets.active() && sets.lists_active()) {
        sets.keep_boundaries_in(&room);
        OrderingRun run(neq, graph, degree_delta, mark_limit, true, &sets);
        if (run.run(estimate)) return true;
    }
    room.restore();
    return false;
}

// Whether this copy packs the pattern's lists as sets in its room
// (pattern_room_packs of ordering.h); adj_index comes back as it was.
bool packs_pattern_as_sets(std::int32_t neq, const QuotientGraph& graph) {
    PatternRoom room(neq, graph, 0, false);
    if (!room.active() || !room.pack()) return false;
    room.restore();
    return true;
}

// The whole ordering loop (multiple_minimum_degree of ordering.h) in this
// copy of the code.
void run_minimum_degree(std::int32_t neq, const QuotientGraph& graph, std::int32_t degree_delta,
                        std::int32_t mark_limit, std::int32_t& sub_estimate,
                        const OrderingScratch& scratch) {
    if (neq <= 0) return;
    // Below this marker range the rules themselves can break the degree
    // lists (a list number reads as -mark_limit); the run then follows them
    // step by step, without the tracked shortcuts.
    const bool tracked = mark_limit > static_cast<std::int64_t>(neq) + 2 +
                                          2 * static_cast<std::int64_t>(std::max(degree_delta, 0));
    BoundarySets sets(neq, tracked ? scratch : OrderingScratch{});
    std::int64_t estimate = 0;
    if (tracked && !(sets.active() && sets.lists_active()) && scratch.use_pattern_room &&
        order_in_pattern_room(neq, graph, degree_delta, mark_limit, scratch.arena_cap,
                              estimate)) {
        sub_estimate = static_cast<std::int32_t>(estimate);
        return;
    }
    OrderingRun run(neq, graph, degree_delta, mark_limit, tracked,
                    sets.active() ? &sets : nullptr);
    run.run(estimate);
    sub_estimate = static_cast<std::int32_t>(estimate);
}

}  // namespace
}  // namespace vatel::cholesky

#endif
