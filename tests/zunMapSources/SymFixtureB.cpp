// Second unit of the fixture DLL: routines called across units, a template and a name with blanks.
#include "tests/zunMapSources/SymFixture.h"

template <typename T>
static T Accumulate(T start, int count) {
    T total = start;
    for (int i = 0; i < count; ++i)
        total = total + static_cast<T>(i);
    return total;
}

int fixture::Twice(int v) {
    return v * 2 + static_cast<int>(Accumulate<long long>(v, 2));
}

int FixtureBeta(int v) {
    if (v > 100)
        return fixture::Twice(v) - Accumulate<int>(v, 3);
    return fixture::Twice(v + 1) + Accumulate<short>(static_cast<short>(v), 4);
}

const char* fixtureTitle = "symbol fixture";
