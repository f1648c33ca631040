#pragma once
// Enumerations of exception handling and one level of an inner exception. Plain data; nothing here raises.
#include <windows.h>

#include <cstdint>
#include <string>

enum TExceptType : uint8_t { etNormal = 0, etFrozen = 1, etHidden = 2 };

enum TExceptSource : uint8_t {
    esManual = 0,
    esAntiFreezeCheck,
    esKpxAbnormalProgramTermination,
    esSysUtilsShowException,
    esApplicationShowException,
    esApplicationHandleException,
    esCGI,
    esISAPI,
    esHttpExtension,
    esIntraweb,
    esTThreadSynchronize,
    esRuntimeError,
    esInitializePackage,
    esExceptProc,
    esSystemExceptionHandler,
    esHidden,
    esThreadFrame,
    esTThreadExecute,
    esUnhandledFilter
};

enum TExceptPhase : uint8_t {
    epNotHandledYet = 0,
    epQuickFiltering,
    epMainPhase,
    epPostProcessing,
    epCompleteReport
};

enum TExceptAction : uint8_t {
    eaSendBugReport = 0,
    eaSaveBugReport,
    eaPrintBugReport,
    eaSendBugReport2,
    eaSaveBugReport2,
    eaPrintBugReport2,
    eaSendBugReport3,
    eaSaveBugReport3,
    eaPrintBugReport3,
    eaShowBugReport,
    eaHelp,
    eaContinueApplication,
    eaRestartApplication,
    eaCloseApplication
};

enum TSyncType : uint8_t { stDontSync = 0, stTrySyncCallOnSuccess, stTrySyncCallAlways };

// One level of the exceptions that were in progress when another one was raised.
struct TInnerException {
    std::string ExceptClass;
    std::string ExceptMessage;
    bool ExtException = false;   // an operating-system exception class ("EExternal" or a descendant)
    bool KpxTermination = false;
    void* ExceptAddr = nullptr;
    CONTEXT Context{};
    std::string PreparedStack;  // the stack prepared at its raise, when it was captured; else empty
    TInnerException* Inner = nullptr;  // next level; used only in the raising thread's chain
};
