#pragma once
// A step the demo's raising routine inlines, numbered as lines of a long header: its instructions carry 4-digit
// lines among the routine's 2-digit ones in the disassembly.

#line 1715
__attribute__((always_inline)) inline void DeepStep(volatile int& counter) {
    counter = counter + 1;
}
