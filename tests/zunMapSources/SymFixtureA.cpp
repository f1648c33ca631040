// A DLL without a symbol resource of its own: the symbol files beside it are written from its true symbols.
#include "tests/zunMapSources/SymFixture.h"

namespace fixture {

int Gamma::Run(int value, char tag) {
    int sum = value;
    for (int i = 0; i < tag % 7; ++i)
        sum += Twice(i);
    return sum;
}

}  // namespace fixture

static int Hidden(int v) {
    return fixture::Gamma().Run(v, 'x') + FixtureBeta(v);
}

int fixtureCounter = 3;

extern "C" __declspec(dllexport) int FixtureAlpha(int v) {
    fixtureCounter += v;
    return Hidden(v) + FixtureBeta(v + 1);
}

extern "C" __declspec(dllexport) void* FixtureAddress(int which) {
    switch (which) {
        case 0:
            return reinterpret_cast<void*>(&FixtureAlpha);
        case 1:
            return reinterpret_cast<void*>(&FixtureBeta);
        default:
            return reinterpret_cast<void*>(&fixtureCounter);
    }
}
