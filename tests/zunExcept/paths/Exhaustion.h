#pragma once
// Exhausting resources on purpose, for the tests of the hard exception kinds: the stack by unbounded recursion,
// the address space by reserving every free region.
#include <windows.h>

#include <vector>

namespace Exhaustion {

inline volatile int RecursionLimit = 0x7FFFFFFF;  // never reached: the stack ends first

// Recurses until the stack ends; each level keeps a buffer the compiler cannot drop.
__attribute__((noinline)) inline int Recurse(int depth) {
    volatile char buffer[256];
    buffer[depth & 255] = static_cast<char>(depth);
    if (depth >= RecursionLimit)
        return 0;
    return Recurse(depth + 1) + buffer[(depth + 1) & 255];
}

// Every free region of the address space reserved (largest pieces first) down to pieces of smallest bytes;
// released by the destructor.
class TAddressSpace {
  public:
    explicit TAddressSpace(SIZE_T smallest = 64u << 10) {
        blocks_.reserve(65536);
        for (SIZE_T size = 1u << 30; size >= smallest;) {
            void* block = VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_NOACCESS);
            if (block && blocks_.size() < blocks_.capacity())
                blocks_.push_back(block);
            else
                size /= 2;
        }
    }
    ~TAddressSpace() {
        for (void* block : blocks_)
            VirtualFree(block, 0, MEM_RELEASE);
    }
    TAddressSpace(const TAddressSpace&) = delete;
    TAddressSpace& operator=(const TAddressSpace&) = delete;

  private:
    std::vector<void*> blocks_;
};

}  // namespace Exhaustion
