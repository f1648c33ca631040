#pragma once
// The application's exception handling: the boundary every entry from Windows into our code goes
// through. Both routines never let an exception escape.
#include <windows.h>

namespace Runtime {

// Call only inside a catch (...) block: hands the exception in flight to the application's exception
// handling (by default a message box with its text; the crash-report library redirects it).
// `sender` is the object whose handler raised (may be null).
void HandleAppException(void* sender) noexcept;

// Runs fn(arg) under a hand-built SEH frame and a catch (...): a hardware fault (access violation,
// division by zero, ...) or an escaped C++ exception goes to the application's exception handling and
// the call returns false. Used around message dispatch, window procedures and thread routines.
// `sender` is passed on to the exception handling.
bool RunProtected(void (*fn)(void* arg), void* arg, void* sender = nullptr) noexcept;

// Runs fn(arg) under a hand-built SEH frame and a catch (...) without handing anything on: false after a
// hardware fault (its address in *faultAddr, nil for a C++ exception). Raises inside leave the thread's
// recorded raise alone. For code that must survive its own faults quietly (the stack walker's phases).
bool RunQuiet(void (*fn)(void* arg), void* arg, void** faultAddr) noexcept;

// After a stack overflow left the boundary: guards the lowest page of the calling thread's stack in use, so that
// the next overflow raises again instead of running into the stack's end. False when a guard page is still
// there or no page may take it. The boundaries call it themselves.
bool RestoreStackGuard() noexcept;

}  // namespace Runtime
