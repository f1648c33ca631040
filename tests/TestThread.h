#pragma once
// TTestThread: runs a callable on a thread of its own, made with plain CreateThread (no boundary of the runtime
// layer around it), where a test would use std::thread, which the toolchain's win32 thread model lacks. Join waits
// for the end; the destructor joins a thread still running. An exception escaping the callable ends the process.
#include <windows.h>

#include <functional>
#include <utility>

#include "Runtime/Handle.h"

class TTestThread {
  public:
    template <typename F>
    explicit TTestThread(F&& f) : routine_(new std::function<void()>(std::forward<F>(f))) {
        thread_.Reset(::CreateThread(nullptr, 0, &Run, routine_, 0, nullptr));
        if (!thread_) {
            delete routine_;
            routine_ = nullptr;
        }
    }
    TTestThread(TTestThread&& other) noexcept
        : thread_(std::move(other.thread_)), routine_(std::exchange(other.routine_, nullptr)) {}
    TTestThread& operator=(TTestThread&&) = delete;
    TTestThread(const TTestThread&) = delete;
    ~TTestThread() { Join(); }

    void Join() {
        if (thread_)
            ::WaitForSingleObject(thread_.Get(), INFINITE);
        thread_.Reset();
        delete routine_;
        routine_ = nullptr;
    }

  private:
    static DWORD WINAPI Run(void* routine) {
        (*static_cast<std::function<void()>*>(routine))();
        return 0;
    }

    Runtime::UniqueKernelHandle thread_;
    std::function<void()>* routine_ = nullptr;
};
