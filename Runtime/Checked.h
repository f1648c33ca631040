#pragma once
// Checked arithmetic and index checks: overflow raises EIntOverflow, an index out of range ERangeError.
#include <cstdint>
#include <limits>
#include "Runtime/Exceptions.h"

namespace Checked {

template <typename T>
inline T Add(T a, T b) {
    T r;
    if (__builtin_add_overflow(a, b, &r)) RaiseIntOverflow();
    return r;
}
template <typename T>
inline T Sub(T a, T b) {
    T r;
    if (__builtin_sub_overflow(a, b, &r)) RaiseIntOverflow();
    return r;
}
template <typename T>
inline T Mul(T a, T b) {
    T r;
    if (__builtin_mul_overflow(a, b, &r)) RaiseIntOverflow();
    return r;
}
// Converts with a range check (ERangeError when the value does not fit the target type).
template <typename To, typename From>
inline To Range(From v) {
    To r;
    if (__builtin_add_overflow(v, From{0}, &r)) RaiseRangeError();
    return r;
}
// Index check for [0, count).
template <typename I, typename N>
inline void Index(I index, N count) {
    if (index < 0 || static_cast<uint64_t>(index) >= static_cast<uint64_t>(count)) RaiseRangeError();
}

}  // namespace Checked
