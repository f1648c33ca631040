// A library for the walker's tests: two routines that call each other to a given depth, then call back. Their
// names come from the export table, so the walker names them without a symbol map.
#include <windows.h>

using TBottom = int (*)(void* data);

extern "C" __declspec(dllexport) __attribute__((noinline)) int RecB(int depth, TBottom bottom, void* data);

extern "C" __declspec(dllexport) __attribute__((noinline)) int RecA(int depth, TBottom bottom, void* data) {
    if (depth <= 0)
        return bottom(data);
    return RecB(depth - 1, bottom, data) + 1;
}

extern "C" __declspec(dllexport) __attribute__((noinline)) int RecB(int depth, TBottom bottom, void* data) {
    if (depth <= 0)
        return bottom(data);
    return RecA(depth - 1, bottom, data) + 1;
}

// LabelHost(bottom, data) calls a piece of code behind its own return that no symbol names (a sub-routine reached
// by a call to a label); that piece calls bottom(data).
extern "C" int LabelHost(TBottom bottom, void* data);
asm(R"(
        .text
        .globl _LabelHost
        .def _LabelHost; .scl 2; .type 32; .endef
        .p2align 4
_LabelHost:
        pushl %ebp
        movl %esp, %ebp
        call 1f
        popl %ebp
        ret
1:
        pushl %ebp
        movl %esp, %ebp
        movl (%ebp), %eax
        pushl 12(%eax)
        call *8(%eax)
        addl $4, %esp
        popl %ebp
        ret
        .section .drectve
        .ascii " -export:LabelHost"
        .text
)");

// Inlined into InlinedAbove: its call of bottom(data) carries this routine's lines, above InlinedAbove's first.
static inline __attribute__((always_inline)) int CallBottomInlined(TBottom bottom, void* data) {
    return bottom(data) + 1;
}

extern "C" __declspec(dllexport) __attribute__((noinline)) int InlinedAbove(TBottom bottom, void* data) {
    const int r = CallBottomInlined(bottom, data);
    return r * 2;
}
