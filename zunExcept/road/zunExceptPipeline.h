#pragma once
// The handling pipeline: one request of the entry becomes an exception record, filtered by the module's
// filter groups, passed through the phases and their handlers, given its automatic actions, shown, and
// ended (continue, restart or close). Runs on the handler thread, or on the raising thread when the
// process is blocked. Every exception raised inside is swallowed.
#include <windows.h>

#include <cstdint>
#include <string>

#include "zunExcept/road/zunExceptHandle.h"
#include "zunExcept/record/zunExceptRecord.h"

// Times of the last 10 exceptions in GetSeconds units, newest first; 0 = empty. It is the history that
// CheckAutoBtn counts (and that a restart hands over).
extern uint64_t (&Last10Exceptions)[10];
// Web-server and console output modes (set by start-up; neither applies to a windowed program).
extern bool AmHttpServer;
extern bool DetectConsole;

// A record for the facts, with the module's filter group applied; empty on any failure. Unset settings are
// the program's own; the address is corrected as CheckExceptAddr does.
TIntfPtr<IZEException> NewException(TZEExceptFacts facts);
// Whether the comma-separated class list names the object's class or one of its ancestors.
bool FindClass(void* exceptObject, const std::wstring& classes);
// The filter group that applies: 1, 2, or 0 for the general group.
int CheckFilters(void* exceptObject, IZEModuleSettings* settings);

void ReceiveHandleException(const THandleExceptionParams& request);
void CheckAutoSave(IZEException* exc, bool final);
void DoExceptionAutoStuff(bool complete, const std::wstring& bugReport, IZEException* exc);
void CheckAutoStuff(IZEException* exc, bool waitForSend);
// The exception address corrected with the symbol map's routine: when the address is no valid point of the
// routine but the address + 4 is, the latter (not for EAbort; unchanged without a routine).
void* CheckExceptAddr(void* exceptObject, void* exceptAddr);
// A valid point of the analysed routine: right after a far call or jump or a call to an unknown target, or an
// instruction boundary (counted from the area's start) within a code area up to one byte past its end.
bool IsCorrectExceptAddr(const struct TFunctionInfo& fi, const void* address);

// Ends the process at once with exit code CloseAppExitCode (1), without finalisation.
extern const UINT CloseAppExitCode;
bool CloseApplication();
// Whether the program is a console program (its image's subsystem).
bool IsConsoleProgram();
// Whether exceptions are written to the console instead of shown (DetectConsole and a console program).
bool ConsoleMode();
