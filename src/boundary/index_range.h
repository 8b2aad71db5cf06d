// Sizes that must be addressable by the library's 32-bit indices.
//
// Every size the library computes (factor entries, subscripts, the update
// buffer, the entries of a product or a sum) is accumulated in 64 bits and
// only then compared with what an int32 can hold.  An array of `count`
// entries indexed from 1 is addressable when its last index and the
// pointer one past it, count + 1, are both int32 values: that is the form
// in which the factor columns (fact_start), the subscript lists
// (sub_start) and CSR rows (pointer(m+1) = nz+1) record their ends.
#ifndef VATEL_INDEX_RANGE_H
#define VATEL_INDEX_RANGE_H

#include <cstdint>
#include <limits>

namespace vatel {

constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();

// The most entries an array may have when its one-past-the-end pointer is
// an int32: 2^31 - 2.
constexpr std::int64_t kLargestAddressableCount = kInt32Max - 1;

inline bool addressable_count(std::int64_t count) {
    return count <= kLargestAddressableCount;
}

// A non-negative count in an int32 result argument: the count itself when
// it fits, else the int32 maximum, so that every capacity test against it
// fails safely.
inline std::int32_t saturated_count(std::int64_t count) {
    return count > kInt32Max ? static_cast<std::int32_t>(kInt32Max)
                             : static_cast<std::int32_t>(count);
}

}  // namespace vatel

#endif
