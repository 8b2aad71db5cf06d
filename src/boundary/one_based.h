// One-based views of caller-owned arrays.
//
// Every array that crosses the library boundary is indexed from 1, and so
// is every index stored in an index array.  Internally the routines keep
// that numbering: a OneBased<T> wraps the caller's pointer and maps
// element k to offset k-1, so the algorithms read exactly like their
// 1-based descriptions without any hand-written "-1" in the loops.
#ifndef VATEL_ONE_BASED_H
#define VATEL_ONE_BASED_H

#include <cstddef>
#include <cstdint>

namespace vatel {

template <class T>
class OneBased {
public:
    OneBased() = default;
    explicit OneBased(T* first) : first_(first) {}

    T& operator[](std::int64_t k) const { return first_[k - 1]; }

    // Pointer to element k, for handing a slice to another routine.
    T* at(std::int64_t k) const { return first_ + (k - 1); }
    T* data() const { return first_; }

private:
    T* first_ = nullptr;
};

template <class T>
OneBased<T> one_based(T* first) { return OneBased<T>(first); }

}  // namespace vatel

#endif
