#pragma once
// The library's base exception and small shared types. Nothing here allocates beyond the message text.
#include <windows.h>

#include <string>

#include "Runtime/Exceptions.h"
#include "Runtime/Handle.h"

// The library's exception: message and help context of the layer's Exception, so either stands for the other.
class ZunException : public Exception {
  public:
    explicit ZunException(std::string msg) : Exception(std::move(msg)) {}
};

// Three-valued result of the support library (`other`: for example a mail the user cancelled).
enum class TExtBool { no = 0, yes = 1, other = 2 };

// Handle owners: the layer's one move-only owner, plus mapped views.
struct TViewTraits {  // MapViewOfFile
    using Type = void*;
    static Type Empty() noexcept { return nullptr; }
    static void Close(Type h) noexcept { UnmapViewOfFile(h); }
};

using TKernelHandle = Runtime::UniqueKernelHandle;
using TFileHandle = Runtime::UniqueFile;
using TFindHandle = Runtime::UniqueFind;
using TModuleHandle = Runtime::UniqueModule;
using TMappedView = Runtime::UniqueHandle<TViewTraits>;
