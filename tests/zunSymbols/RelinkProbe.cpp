// Two builds of this program that differ in one constant of their code: the relink comparer must tell them apart.
#include <cstdio>

#ifndef PROBE_VARIANT
#define PROBE_VARIANT 1
#endif

__attribute__((noinline)) int Probe(int x) {
    return x * 7 + PROBE_VARIANT;
}

int main(int argc, char**) {
    std::printf("%d\n", Probe(argc));
    return 0;
}
