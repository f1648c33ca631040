#pragma once
// Handler lists and their firing: exception handlers per phase, action handlers and hidden-exception
// handlers, each as plain routines and as methods. Synchronised handlers run on the main thread through
// a message to its hidden handler window. Firing never lets a handler's exception escape.
#include <windows.h>

#include <atomic>

#include "zunExcept/record/zunExceptRecord.h"
#include "zunExcept/core/zunExceptTypes.h"

using TExceptHandler = void (*)(IZEException* exc, bool& handled);
using TExceptActionHandler = void (*)(TExceptAction action, IZEException* exc, bool& handled);
struct TExceptHandlerOO {
    void (*code)(void* object, IZEException* exc, bool& handled) = nullptr;
    void* object = nullptr;
};
struct TExceptActionHandlerOO {
    void (*code)(void* object, TExceptAction action, IZEException* exc, bool& handled) = nullptr;
    void* object = nullptr;
};

struct TFireHandlersParams {
    TZEHandlerEvent eventType;
    TExceptAction action;
    IZEException* exc;
    bool handled;
    bool callSync;    // this pass runs the synchronised handlers
    bool syncFailed;  // the synchronised pass could not reach the main thread
    TExceptPhase phase;  // the record's phase when the firing began: one firing never mixes two phases
};

// True while the main thread runs handlers for the pipeline (HandleException then ignores its exceptions).
extern std::atomic<bool> AmSyncingHandlers;
extern HWND FireHandlersWnd;
extern UINT FireHandlersMsg;

// The pausing of threads, bound by its first pause (null until then: nobody is held). The main thread parks
// on the synchronisation message's poke; a synchronised call lets it go for the call.
extern void (*PauseMeEventuallyProc)();
extern bool (*ResumeMainThreadProc)();
extern void (*SuspendMainThreadProc)();

// Binds the synchronisation message to the calling (main) thread's handler window; undone by Close.
void InitFireHandlers();
void CloseFireHandlers();

bool FireHandlers(TFireHandlersParams& params);
bool DoFireHandlers(HWND window, TZEHandlerEvent eventType, TExceptAction action, bool& handled, IZEException* exc);
bool CompletePhaseHandlerExists();
// The inputs of the assistant's accepted pages into the record's report: an item with an output name and a value
// adds a header field (check boxes "yes"/"no"), an edit of its own section a section; items without one add nothing.
void PutAssisIntoBugReport(INVAssistant* assistant, IZEException* exc);
bool HiddenHandlersExist();

// Registration. The program registers nothing; tests use these to observe the pipeline.
void AddExceptHandler(TExceptHandler handler, TSyncType sync, TExceptPhase phase);
void AddExceptHandlerOO(TExceptHandlerOO handler, TSyncType sync, TExceptPhase phase);
void AddActionHandler(TExceptActionHandler handler, TSyncType sync);
void AddActionHandlerOO(TExceptActionHandlerOO handler, TSyncType sync);
void AddHiddenHandler(TExceptHandler handler, TSyncType sync);
void ClearAllHandlers();
