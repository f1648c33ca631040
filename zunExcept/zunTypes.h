#pragma once
// The library's base exception and small shared types. Nothing here allocates beyond the message text;
// the handle owner is safe to use while the process is failing.
#include <windows.h>

#include <string>
#include <utility>

#include "Runtime/Exceptions.h"

// The library's exception: message and help context of the layer's Exception, so either stands for the other.
class ZunException : public Exception {
  public:
    explicit ZunException(std::string msg) : Exception(std::move(msg)) {}
};

// Three-valued result of the support library (`other`: for example a mail the user cancelled).
enum TExtBool { no = 0, yes = 1, other = 2 };

// One move-only owner for every kind of handle; Traits gives the empty value and the release call.
template <typename Traits>
class TOwnedHandle {
  public:
    using Handle = typename Traits::Handle;
    TOwnedHandle() = default;
    explicit TOwnedHandle(Handle h) : h_(h) {}
    ~TOwnedHandle() { Reset(); }
    TOwnedHandle(TOwnedHandle&& o) noexcept : h_(o.Release()) {}
    TOwnedHandle& operator=(TOwnedHandle&& o) noexcept {
        if (this != &o)
            Reset(o.Release());
        return *this;
    }
    TOwnedHandle(const TOwnedHandle&) = delete;
    TOwnedHandle& operator=(const TOwnedHandle&) = delete;

    Handle Get() const { return h_; }
    bool Valid() const { return h_ != Traits::Empty(); }
    explicit operator bool() const { return Valid(); }
    Handle Release() { return std::exchange(h_, Traits::Empty()); }
    void Reset(Handle h = Traits::Empty()) {
        if (Valid())
            Traits::Close(h_);
        h_ = h;
    }

  private:
    Handle h_ = Traits::Empty();
};

struct TKernelHandleTraits {  // events, mutexes, mappings, threads: empty is 0
    using Handle = HANDLE;
    static Handle Empty() { return nullptr; }
    static void Close(Handle h) { CloseHandle(h); }
};
struct TFileHandleTraits {  // CreateFile: empty is INVALID_HANDLE_VALUE
    using Handle = HANDLE;
    static Handle Empty() { return INVALID_HANDLE_VALUE; }
    static void Close(Handle h) { CloseHandle(h); }
};
struct TFindHandleTraits {
    using Handle = HANDLE;
    static Handle Empty() { return INVALID_HANDLE_VALUE; }
    static void Close(Handle h) { FindClose(h); }
};
struct TModuleHandleTraits {  // LoadLibrary / LoadLibraryEx
    using Handle = HMODULE;
    static Handle Empty() { return nullptr; }
    static void Close(Handle h) { FreeLibrary(h); }
};
struct TViewTraits {  // MapViewOfFile
    using Handle = void*;
    static Handle Empty() { return nullptr; }
    static void Close(Handle h) { UnmapViewOfFile(h); }
};

using TKernelHandle = TOwnedHandle<TKernelHandleTraits>;
using TFileHandle = TOwnedHandle<TFileHandleTraits>;
using TFindHandle = TOwnedHandle<TFindHandleTraits>;
using TModuleHandle = TOwnedHandle<TModuleHandleTraits>;
using TMappedView = TOwnedHandle<TViewTraits>;
