#pragma once
// TThread: a thread object whose Execute runs inside the runtime's exception boundary, started through
// the runtime's thread start routine. Synchronize runs a method on the main thread and re-raises in the
// calling thread what the method raised. The main thread must retrieve messages for Synchronize to run.
#include <windows.h>

#include <functional>

class TThread {
public:
    TThread();  // created suspended; call Start() once the object is complete
    virtual ~TThread();  // waits for the thread to end
    TThread(const TThread&) = delete;
    TThread& operator=(const TThread&) = delete;

    // Slot 2 of the virtual table: called by the thread start routine; runs Execute in the boundary.
    virtual void ThreadExecute() noexcept;

    void Start();
    // Waits for the end of the thread; on the main thread, keeps dispatching sent messages meanwhile.
    DWORD WaitFor();
    HANDLE Handle() const { return handle_; }
    DWORD ThreadId() const { return threadId_; }
    bool Finished() const { return finished_ != 0; }
    void Terminate() { terminated_ = 1; }

    // Runs `method` on the main thread (directly when already there).
    static void Synchronize(const std::function<void()>& method);

protected:
    virtual void Execute() = 0;
    bool Terminated() const { return terminated_ != 0; }

private:
    HANDLE handle_ = nullptr;
    DWORD threadId_ = 0;
    volatile LONG finished_ = 0;
    volatile LONG terminated_ = 0;
    DWORD exitCode_ = 0;
};

namespace Runtime {
// Creates the main thread's synchronisation window; call on the main thread (the start-up does).
void InitThreads();
void DoneThreads();
}  // namespace Runtime
