// Guarded test arrays.
//
// A Guarded<T> holds `size` usable elements surrounded on both sides by
// `kGuardLength` sentinel elements.  A test passes data() to the routine
// under test and afterwards checks intact(): any write outside the stated
// length of the array changes a sentinel and fails the check.  Unused
// interior elements can be pre-filled with a poison value to detect reads
// of unwritten output.
#ifndef VATEL_TEST_GUARD_H
#define VATEL_TEST_GUARD_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

namespace vatel_test {

template <class T>
T guard_value();
template <>
inline double guard_value<double>() { return -7.25e300; }
template <>
inline std::int32_t guard_value<std::int32_t>() { return -987654321; }
template <>
inline float guard_value<float>() { return -7.25e30f; }
template <>
inline char guard_value<char>() { return '\x7f'; }

template <class T>
class Guarded {
public:
    static constexpr std::size_t kGuardLength = 16;

    explicit Guarded(std::size_t size, T fill = T())
        : store_(checked_size(size) + 2 * kGuardLength, guard_value<T>()), size_(size) {
        std::fill(store_.begin() + kGuardLength, store_.end() - kGuardLength, fill);
    }
    Guarded(std::initializer_list<T> values) : Guarded(values.size()) {
        std::size_t i = 0;
        for (const T& v : values) data()[i++] = v;
    }
    explicit Guarded(const std::vector<T>& values) : Guarded(values.size()) {
        std::copy(values.begin(), values.end(), store_.begin() + kGuardLength);
    }

    T* data() { return store_.data() + kGuardLength; }
    const T* data() const { return store_.data() + kGuardLength; }
    std::size_t size() const { return size_; }

    // 1-based access, matching the library's numbering.
    T& operator()(std::size_t k) { return data()[k - 1]; }
    const T& operator()(std::size_t k) const { return data()[k - 1]; }
    T& operator[](std::size_t i) { return data()[i]; }
    const T& operator[](std::size_t i) const { return data()[i]; }

    std::vector<T> values() const { return std::vector<T>(data(), data() + size_); }

    // True when every sentinel before and after the usable range is unchanged
    // (compared bitwise, so NaN or -0.0 written into a guard is caught).
    bool intact() const {
        const T g = guard_value<T>();
        for (std::size_t i = 0; i < kGuardLength; ++i) {
            if (!same_bits(store_[i], g)) return false;
            if (!same_bits(store_[kGuardLength + size_ + i], g)) return false;
        }
        return true;
    }

private:
    // Test arrays are small; a huge size is a negative length gone unsigned.
    static std::size_t checked_size(std::size_t size) {
        if (size > (std::size_t{1} << 36)) throw std::length_error("Guarded: negative or huge size");
        return size;
    }
    static bool same_bits(const T& a, const T& b) { return std::memcmp(&a, &b, sizeof(T)) == 0; }

    std::vector<T> store_;
    std::size_t size_;
};

}  // namespace vatel_test

#endif
