// The arrays of one chlfct_ call, every one guarded, and the sizes that
// a pattern needs (shared by the Cholesky and the solver fuzz targets).
#ifndef VATEL_FUZZ_CHOLESKY_CALL_H
#define VATEL_FUZZ_CHOLESKY_CALL_H

#include "boundary/vatel.h"
#include "fuzz_support.h"

namespace vatel_fuzz {

// A symmetric matrix in full storage (both triangles and the diagonal) and
// the off-diagonal pattern handed to the driver, which may hold positions
// that the values do not.
struct SymmetricMatrix {
    i32 n = 0;
    Csr values;        // n x n, both triangles
    IntVec adjacency;  // adj_start (n+1) followed by adj_index
    i32 adj_len() const { return static_cast<i32>(adjacency.size()) - (n + 1); }
};

// Capacities of the factor values, the subscripts and the update buffer.
struct FactorCapacities {
    i32 fact = 0, sub = 0, tmp = 0;
};

inline std::size_t room_of(i32 capacity) { return std::size_t(std::max(capacity, 0)); }

struct CholeskyCall {
    CholeskyCall(const SymmetricMatrix& a, FactorCapacities caps)
        : n(a.n),
          caps(caps),
          adj_len(a.adj_len()),
          adjacency(a.adjacency),
          adj(a.adjacency),
          sub_start(room_of(n + 1)),
          sub_index(std::max(room_of(adj_len), room_of(caps.sub))),
          inv_perm(room_of(n)),
          perm(room_of(n)),
          int_work(room_of(7 * n + 3)),
          col_count(room_of(n)),
          col_super(room_of(n)),
          super_first(room_of(n + 1)),
          fact_start(room_of(n + 1)),
          fact_values(room_of(caps.fact)),
          tmp_vec(room_of(caps.tmp)),
          split_sizes(room_of(n)),
          timing(7, 0.0) {}

    i32 run(const Csr& values, i32 call_number, i32 unroll_level, i32 cache_kb) {
        GuardedCsr mat(values);
        i32 info = -777;
        chlfct_(&n, sub_start.data(), sub_index.data(), inv_perm.data(), perm.data(),
                int_work.data(), &adj_len, adj.data(), col_count.data(), &super_count,
                col_super.data(), super_first.data(), &caps.fact, &caps.sub, fact_start.data(),
                fact_values.data(), mat.ptr.data(), mat.col.data(), mat.val.data(), &cache_kb,
                &caps.tmp, &unroll_level, tmp_vec.data(), split_sizes.data(), &info,
                &call_number, timing.data());
        FUZZ_CHECK(mat.unchanged(values));
        return info;
    }

    // New capacities, with arrays of exactly those lengths (the arrays that
    // every call rewrites; the ordering and partition stay).
    void set_capacities(FactorCapacities new_caps) {
        caps = new_caps;
        sub_index = Guarded<i32>(std::max(room_of(adj_len), room_of(caps.sub)));
        fact_values = Guarded<double>(room_of(caps.fact));
        tmp_vec = Guarded<double>(room_of(caps.tmp));
    }

    bool intact() const {
        return adj.values() == adjacency && adj.intact() && sub_start.intact() &&
               sub_index.intact() && inv_perm.intact() && perm.intact() && int_work.intact() &&
               col_count.intact() && col_super.intact() && super_first.intact() &&
               fact_start.intact() && fact_values.intact() && tmp_vec.intact() &&
               split_sizes.intact() && timing.intact() && timing[6] == 0.0;
    }

    i32 fact_nnz() const { return fact_start(std::size_t(n) + 1) - 1; }
    i32 sub_count() const { return sub_start(std::size_t(super_count) + 1) - 1; }
    RealVec factor() const { return RealVec(fact_values.data(), fact_values.data() + fact_nnz()); }

    // Size of the update buffer of the structure now held, by bfinit_.
    i32 buffer_size(i32 cache_kb) {
        Guarded<i32> splits(room_of(n));
        i32 tmp_size = -1;
        bfinit_(&n, &super_count, super_first.data(), col_super.data(), sub_start.data(),
                sub_index.data(), &cache_kb, &tmp_size, splits.data());
        FUZZ_CHECK(splits.intact());
        return tmp_size;
    }

    // Solves A x = b with the factor, permuting around blkslv_.
    RealVec solve(const RealVec& b) {
        Guarded<double> rhs(room_of(n));
        for (i32 k = 1; k <= n; ++k) rhs(k) = b[std::size_t(perm(k) - 1)];
        blkslv_(&super_count, super_first.data(), sub_start.data(), sub_index.data(),
                fact_start.data(), fact_values.data(), rhs.data());
        FUZZ_CHECK(rhs.intact());
        RealVec x(room_of(n));
        for (i32 k = 1; k <= n; ++k) x[std::size_t(perm(k) - 1)] = rhs(k);
        return x;
    }

    i32 n;
    FactorCapacities caps;
    i32 adj_len;
    IntVec adjacency;
    Guarded<i32> adj, sub_start, sub_index, inv_perm, perm, int_work, col_count, col_super,
        super_first, fact_start;
    Guarded<double> fact_values, tmp_vec;
    Guarded<i32> split_sizes;
    Guarded<double> timing;
    i32 super_count = -1;
};

// What a pattern needs: factor entries, subscripts and update buffer, from a
// first call with ample room.
inline FactorCapacities ample_capacities(i32 n, i32 adj_len) {
    const i32 full = n * (n + 1) / 2 + 1;
    return {full, std::max(full, adj_len), n * n + 1};
}

}  // namespace vatel_fuzz

#endif
