#pragma once
// Redirection of the runtime's application exception entry into HandleException, and the start and stop of the exception road (handler
// thread, handler window, out-of-memory reserve). Runs at start-up and shut-down; nothing here raises.
#include <windows.h>

#include <cstdint>

#include "zunExcept/road/zunExceptPatches.h"


// The interceptor of the application object's handle-exception entry: the exception in flight goes to
// HandleException with the sender as related object.
void InterceptAHandleExcept(void* sender);

// Binds the later stages the record calls (firing, showing, box lookup, automatic actions, close), and
// with valid, enabled settings redirects the entry and starts the handler thread and handler window.
void InitExceptionRoad();
void CloseExceptionRoad();
bool ExceptionRoadArmed();

