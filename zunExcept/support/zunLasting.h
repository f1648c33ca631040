#pragma once
// A static object that is never destroyed. The library closes last, from the start-up object's finalisation, after
// the program's other static objects are gone, and its threads and hooks run until then: what they use must outlive
// that. Declare it `constinit` so that it is ready before any start-up code runs.

template <typename T>
union TLasting {
    T value;
    constexpr TLasting() : value() {}
    ~TLasting() {}
};
