// The runtime's entry points: raise recording, the exception boundary, byte forms that get patched,
// threads, synchronisation and halt.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "Runtime/AppExceptions.h"
#include "Runtime/Exceptions.h"
#include "Runtime/System.h"
#include "Runtime/Threads.h"

extern "C" void Rt_AppHandleException(void* sender);
extern "C" void __wrap___cxa_throw(void*, std::type_info*, void (*)(void*));
extern "C" void __wrap___cxa_end_catch();

namespace {

struct Seen {
    int Count = 0;
    std::string ClassName, Message;
    void* Address = nullptr;
    bool FromFault = false;
    DWORD Code = 0;
    DWORD Eip = 0;
};
Seen g_seen;

void RecordingHandler(void*) {
    ++g_seen.Count;
    const std::type_info* type = nullptr;
    void* object = Runtime::CurrentExceptionObject(&type);
    g_seen.ClassName = type ? ClassNameOf(*type) : "";
    g_seen.Message = type ? ExceptionMessageOf(*type, object) : "";
    Runtime::TRaiseInfo* info = Runtime::GetRaiseInfo();
    g_seen.Address = info->Address;
    g_seen.FromFault = info->FromFault;
    g_seen.Code = info->Record.ExceptionCode;
    g_seen.Eip = info->Context.Eip;
}

// Redirects a routine's entry with a 5-byte jump, as the crash-report library does; undone on destruction.
class EntryPatch {
public:
    EntryPatch(void* routine, void* target) : at_(static_cast<unsigned char*>(routine)) {
        std::memcpy(old_, at_, 5);
        unsigned char jump[5] = {0xE9};
        int32_t rel = static_cast<int32_t>(reinterpret_cast<intptr_t>(target) - reinterpret_cast<intptr_t>(at_ + 5));
        std::memcpy(jump + 1, &rel, 4);
        Write(jump);
    }
    ~EntryPatch() { Write(old_); }

private:
    void Write(const unsigned char* bytes) {
        DWORD old;
        VirtualProtect(at_, 5, PAGE_EXECUTE_READWRITE, &old);
        std::memcpy(at_, bytes, 5);
        VirtualProtect(at_, 5, old, &old);
        FlushInstructionCache(GetCurrentProcess(), at_, 5);
    }
    unsigned char* at_;
    unsigned char old_[5];
};

class Boundary : public ::testing::Test {
protected:
    void SetUp() override { g_seen = Seen{}; }
    EntryPatch patch_{reinterpret_cast<void*>(&Rt_AppHandleException), reinterpret_cast<void*>(&RecordingHandler)};
};

int* volatile g_null = nullptr;
__attribute__((noinline)) void WriteToNull(void*) {
    *g_null = 1;
}
__attribute__((noinline)) void DivideByZero(void* p) {
    volatile int zero = *static_cast<int*>(p);
    volatile int r = 10 / zero;
    (void)r;
}
__attribute__((noinline)) void ThrowRange(void*) {
    throw ERangeError("Range check error");
}
__attribute__((noinline)) void ThrowFromLibrary(void*) {
    std::vector<int> v;
    (void)v.at(3);
}

TEST_F(Boundary, AccessViolationIsCaughtWithItsContextAgainAndAgain) {
    for (int i = 1; i <= 3; ++i) {
        EXPECT_FALSE(Runtime::RunProtected(&WriteToNull, nullptr));
        EXPECT_EQ(g_seen.Count, i);
    }
    EXPECT_EQ(g_seen.ClassName, "EAccessViolation");
    // The library's form: the module's file name, "Write", "$" and lower-case hexadecimal without padding.
    char path[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    const char* file = std::strrchr(path, '\\') ? std::strrchr(path, '\\') + 1 : path;
    char expected[2 * MAX_PATH];
    std::snprintf(expected, sizeof expected, "Access violation at address $%lx in module '%s'. Write of address $0",
                  static_cast<unsigned long>(reinterpret_cast<uintptr_t>(g_seen.Address)), file);
    EXPECT_EQ(g_seen.Message, expected);
    EXPECT_TRUE(g_seen.FromFault);
    EXPECT_EQ(g_seen.Code, static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION));
    // The fault address and the recorded context's eip lie inside WriteToNull.
    auto start = reinterpret_cast<uintptr_t>(&WriteToNull);
    EXPECT_GE(reinterpret_cast<uintptr_t>(g_seen.Address), start);
    EXPECT_LT(reinterpret_cast<uintptr_t>(g_seen.Address), start + 64);
    EXPECT_EQ(g_seen.Eip, reinterpret_cast<uintptr_t>(g_seen.Address));
}

TEST(AccessViolationText, TemplateFilledInOrder) {
    const struct {
        uintptr_t address;
        const char* module;
        bool write;
        ULONG_PTR target;
        const char* expect;
    } cases[] = {
        {0x12345678, "Velmora.exe", true, 0,
         "Access violation at address $12345678 in module 'Velmora.exe'. Write of "
         "address $0"},
        {0x4036A1, "zlib1.dll", false, 0xABC,
         "Access violation at address $4036a1 in module 'zlib1.dll'. Read of "
         "address $abc"},
        {0, "", true, 0x2C, "Access violation at address $0. Write of address $2c"},
        {0xFFFFFFFF, "", false, 0xFFFFFFFF, "Access violation at address $ffffffff. Read of address $ffffffff"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Runtime::FormatAccessViolation(reinterpret_cast<void*>(c.address), c.module, c.write, c.target),
                  c.expect);
}

TEST_F(Boundary, DivisionByZeroBecomesEDivByZero) {
    int zero = 0;
    EXPECT_FALSE(Runtime::RunProtected(&DivideByZero, &zero));
    EXPECT_EQ(g_seen.ClassName, "EDivByZero");
    EXPECT_EQ(g_seen.Message, "Division by zero");
}

TEST_F(Boundary, CxxExceptionReachesTheHandlerWithRaiseAddress) {
    EXPECT_FALSE(Runtime::RunProtected(&ThrowRange, nullptr));
    EXPECT_EQ(g_seen.Count, 1);
    EXPECT_EQ(g_seen.ClassName, "ERangeError");
    EXPECT_EQ(g_seen.Message, "Range check error");
    EXPECT_FALSE(g_seen.FromFault);
    auto start = reinterpret_cast<uintptr_t>(&ThrowRange);
    EXPECT_GE(reinterpret_cast<uintptr_t>(g_seen.Address), start);
    EXPECT_LT(reinterpret_cast<uintptr_t>(g_seen.Address), start + 128);
}

TEST_F(Boundary, ThrowsFromInsideTheStandardLibraryAreRecorded) {
    EXPECT_FALSE(Runtime::RunProtected(&ThrowFromLibrary, nullptr));
    EXPECT_EQ(g_seen.ClassName, "out_of_range");
    EXPECT_NE(g_seen.Message.find("vector"), std::string::npos);
    EXPECT_NE(g_seen.Address, nullptr);
}

TEST_F(Boundary, NormalCallReturnsTrue) {
    EXPECT_TRUE(Runtime::RunProtected([](void* p) { *static_cast<int*>(p) = 7; }, &g_seen.Count));
    EXPECT_EQ(g_seen.Count, 7);
}

TEST_F(Boundary, AbortIsSilentByDefault) {
    // With the default handling restored, EAbort shows nothing (a message box would block the test).
    EXPECT_FALSE(Runtime::RunProtected([](void*) { throw EAbort("Operation aborted"); }, nullptr));
}

TEST(RaiseRecorder, RedirectedThroughItsPointerCell) {
    static int calls = 0;
    TRaiseProc old = Rt_RaiseExceptProc;
    Rt_RaiseExceptProc = [](void* o, std::type_info* t, void (*d)(void*)) {
        ++calls;
        Rt_RecordRaise(o, t, d);
    };
    try {
        throw EIntOverflow("Integer overflow");
    } catch (const EIntOverflow& e) {
        EXPECT_EQ(e.Message(), "Integer overflow");
    }
    Rt_RaiseExceptProc = old;
    EXPECT_EQ(calls, 1);
    Runtime::TRaiseInfo* info = Runtime::GetRaiseInfo();
    EXPECT_GT(info->StackCount, 1);
    EXPECT_NE(info->Context.Ebp, 0u);
}

// ---- the raise's context capture ------------------------------------------------------------------

// The registers RtlCaptureContext gives: the ones the layer's own capture must give the same. Without
// `statusFlags`, the arithmetic flags (CF, PF, AF, ZF, SF, OF) are left out of the comparison.
void ExpectSameCapture(const CONTEXT& system, const CONTEXT& own, bool statusFlags = true) {
    EXPECT_EQ(own.ContextFlags, system.ContextFlags);
    const struct {
        const char* name;
        DWORD CONTEXT::*field;
    } fields[] = {{"Ebx", &CONTEXT::Ebx},       {"Esi", &CONTEXT::Esi},     {"Edi", &CONTEXT::Edi},
                  {"Ebp", &CONTEXT::Ebp},       {"Esp", &CONTEXT::Esp},     {"Eip", &CONTEXT::Eip},
                  {"EFlags", &CONTEXT::EFlags}, {"SegCs", &CONTEXT::SegCs}, {"SegDs", &CONTEXT::SegDs},
                  {"SegEs", &CONTEXT::SegEs},   {"SegFs", &CONTEXT::SegFs}, {"SegGs", &CONTEXT::SegGs},
                  {"SegSs", &CONTEXT::SegSs}};
    const DWORD status = 0x8d5;
    for (const auto& f : fields) {
        if (f.field == &CONTEXT::EFlags && !statusFlags)
            EXPECT_EQ(own.EFlags & ~status, system.EFlags & ~status) << f.name;
        else
            EXPECT_EQ(own.*f.field, system.*f.field) << f.name;
    }
}

}  // namespace

// CaptureBoth(system, own, again): EBX, ESI and EDI loaded with markers and CF, PF, AF, ZF, SF and OF set, then the
// system's RtlCaptureContext and the layer's capture, twice, called one after the other from the same frame.
extern "C" void CaptureBoth(CONTEXT* system, CONTEXT* own, CONTEXT* again);
asm(R"(
        .text
        .globl _CaptureBoth
        .def _CaptureBoth; .scl 2; .type 32; .endef
        .p2align 4
_CaptureBoth:
        pushl %ebp
        movl %esp, %ebp
        pushl %ebx
        pushl %esi
        pushl %edi
        movl $0x11223344, %ebx
        movl $0x55667788, %esi
        movl $0x99aabbcc, %edi
        pushfl
        orl $0x8d5, (%esp)
        popfl
        pushl 8(%ebp)
        call *__imp__RtlCaptureContext@4
        pushl 12(%ebp)
        call _Rt_CaptureContext@4
        pushl 16(%ebp)
        call _Rt_CaptureContext@4
        popl %edi
        popl %esi
        popl %ebx
        popl %ebp
        ret
)");

namespace {

TEST(CaptureContext, TheLayersCaptureGivesTheSystemsRegisters) {
    CONTEXT system{}, own{}, again{};
    CaptureBoth(&system, &own, &again);
    ExpectSameCapture(system, own);
    EXPECT_EQ(own.ContextFlags, static_cast<DWORD>(CONTEXT_FULL));
    EXPECT_EQ(own.Ebx, 0x11223344u);
    EXPECT_EQ(own.Esi, 0x55667788u);
    EXPECT_EQ(own.Edi, 0x99aabbccu);
    EXPECT_EQ(own.EFlags & 0x8d5, 0x8d5u);
    EXPECT_EQ(own.Ebp, reinterpret_cast<DWORD>(__builtin_frame_address(0))) << "the frame CaptureBoth returns to";
    // The layer's capture changes no register and no flag: the second finds what the first found.
    ExpectSameCapture(own, again);
    EXPECT_EQ(again.Ecx, own.Ecx);
    EXPECT_EQ(again.Edx, own.Edx);
    EXPECT_EQ(again.Eax, own.Eax);
}

__attribute__((noinline)) void RaiseAndCatch() {
    try {
        throw ERangeError("captured");
    } catch (const ERangeError&) {
    }
}

TEST(CaptureContext, SameContextAtTheSameRaise) {
    ASSERT_EQ(Rt_RaiseExceptProc, &Rt_RecordRaise);
    const TCaptureContextProc saved = Rt_CaptureContextProc;
    const auto system = reinterpret_cast<TCaptureContextProc>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "RtlCaptureContext")));
    ASSERT_NE(system, nullptr);
    const TCaptureContextProc procs[] = {system, &Rt_CaptureContext};
    CONTEXT contexts[2];
    Runtime::TRaiseInfo* info = Runtime::GetRaiseInfo();
    for (int i = 0; i < 2; ++i) {
        Rt_CaptureContextProc = procs[i];
        std::memset(&info->Context, 0, sizeof info->Context);
        RaiseAndCatch();
        contexts[i] = info->Context;
    }
    Rt_CaptureContextProc = saved;
    // Two raises: the arithmetic flags at each follow the data of its own (the exception object's address among
    // them); that the capture keeps them exactly is the test above.
    ExpectSameCapture(contexts[0], contexts[1], false);
}

TEST(CaptureContext, LookedUpOnTheFirstRaise) {
    const TCaptureContextProc saved = Rt_CaptureContextProc;
    Rt_CaptureContextProc = nullptr;
    RaiseAndCatch();
    EXPECT_EQ(reinterpret_cast<void*>(Rt_CaptureContextProc),
              reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "RtlCaptureContext")));
    Rt_CaptureContextProc = saved;
    // A kernel without it (Windows 2000 and older): the layer's own.
    EXPECT_EQ(Runtime::FindCaptureContext(GetModuleHandleW(nullptr)), &Rt_CaptureContext);
    EXPECT_EQ(Runtime::FindCaptureContext(nullptr), &Rt_CaptureContext);
}

// ---- thread-key destructors -------------------------------------------------------------------------

std::vector<void*> g_destroyed;
void RecordDestroyed(void* value) {
    g_destroyed.push_back(value);
}

DWORD WINAPI SetKeyAndEnd(void* key) {
    TlsSetValue(*static_cast<DWORD*>(key), &g_destroyed);
    return 0;
}

// What the callback ran for a thread's value of a key, by reason: the callback is called by hand on a new thread,
// which holds no value of the C runtime's own keys (calling it on a running thread would free their data under it).
struct TCallbackRun {
    DWORD key = 0;
    std::vector<void*> afterProcessDetach, afterThreadDetach;
    void* valueAfterProcessDetach = nullptr;
};
DWORD WINAPI CallCallbackByHand(void* p) {
    auto* run = static_cast<TCallbackRun*>(p);
    TlsSetValue(run->key, &run->key);
    Rt_KeyDtorCallback(nullptr, DLL_PROCESS_DETACH, nullptr);
    run->afterProcessDetach = g_destroyed;
    run->valueAfterProcessDetach = TlsGetValue(run->key);
    Rt_KeyDtorCallback(nullptr, DLL_THREAD_DETACH, nullptr);
    run->afterThreadDetach = g_destroyed;
    TlsSetValue(run->key, nullptr);  // the thread's own end runs the callback once more
    return 0;
}
void RunOnNewThread(LPTHREAD_START_ROUTINE routine, void* arg) {
    HANDLE thread = CreateThread(nullptr, 0, routine, arg, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
}

TEST(ThreadKeys, DestructorsRunWhenAThreadEndsAndNotAtAModulesDetach) {
    DWORD key = TlsAlloc();
    ASSERT_NE(key, TLS_OUT_OF_INDEXES);
    g_destroyed.clear();
    ASSERT_EQ(__mingwthr_key_dtor(key, &RecordDestroyed), 0);
    HANDLE thread = CreateThread(nullptr, 0, &SetKeyAndEnd, &key, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    EXPECT_EQ(g_destroyed, std::vector<void*>{&g_destroyed}) << "once, with the ended thread's value";

    // A DLL's PROCESS_DETACH, before its entry point: the thread's value stays; its THREAD_DETACH runs it.
    g_destroyed.clear();
    TCallbackRun run;
    run.key = key;
    RunOnNewThread(&CallCallbackByHand, &run);
    EXPECT_TRUE(run.afterProcessDetach.empty());
    EXPECT_EQ(run.valueAfterProcessDetach, &run.key);
    EXPECT_EQ(run.afterThreadDetach, std::vector<void*>{&run.key});

    EXPECT_EQ(__mingwthr_remove_key_dtor(key), 0);
    g_destroyed.clear();
    TCallbackRun removed;
    removed.key = key;
    RunOnNewThread(&CallCallbackByHand, &removed);
    EXPECT_TRUE(removed.afterThreadDetach.empty()) << "removed";
    TlsFree(key);
}

}  // namespace

// The C runtime's TLS callback (mingw-w64's tlsthrd), cdecl.
extern "C" BOOL __mingw_TLScallback(HANDLE module, DWORD reason, void* reserved);

namespace {

// What the C runtime's callback does at a DLL's PROCESS_DETACH, before the DLL's entry point, leaves this thread's
// exception data (libgcc's emulated TLS) alone: a DllMain may still throw, catch and ask std::uncaught_exceptions.
TEST(ThreadKeys, ExceptionDataOutlivesTheRuntimesDetachCallback) {
    try {
        throw ERangeError("before");
    } catch (const ERangeError&) {
    }
    ASSERT_EQ(std::uncaught_exceptions(), 0);
    __mingw_TLScallback(GetModuleHandleW(nullptr), DLL_PROCESS_DETACH, nullptr);
    std::vector<void*> reuse;  // what a freed block would be filled with next
    for (int i = 0; i < 64; ++i) {
        reuse.push_back(std::malloc(64));
        std::memset(reuse.back(), 0x5a, 64);
    }
    EXPECT_EQ(std::uncaught_exceptions(), 0);
    bool caught = false;
    try {
        throw ERangeError("after");
    } catch (const ERangeError&) {
        caught = std::uncaught_exceptions() == 0;
    }
    EXPECT_TRUE(caught);
    for (void* block : reuse)
        std::free(block);
}

// ---- the byte forms the crash-report library relies on --------------------------------------------

const unsigned char* Code(const void* routine) {
    return static_cast<const unsigned char*>(routine);
}
// Finds `bytes` followed by the 32-bit address `operand` before the routine's first ret.
bool HasOperandSite(const void* routine, std::initializer_list<unsigned char> bytes, const void* operand) {
    const unsigned char* p = Code(routine);
    for (int i = 0; i < 64 && p[i] != 0xC3; ++i) {
        if (std::memcmp(p + i, bytes.begin(), bytes.size()) == 0) {
            uint32_t value;
            std::memcpy(&value, p + i + bytes.size(), 4);
            if (value == reinterpret_cast<uintptr_t>(operand)) return true;
        }
    }
    return false;
}
// Targets of the direct calls (E8) of a routine up to its first ret, decoded for the forms used there.
std::vector<const void*> CallTargets(const void* routine) {
    std::vector<const void*> targets;
    const unsigned char* p = Code(routine);
    for (int i = 0; i < 96 && p[i] != 0xC3 && p[i] != 0xC2; ++i) {
        if (p[i] == 0xE8) {
            int32_t rel;
            std::memcpy(&rel, p + i + 1, 4);
            targets.push_back(p + i + 5 + rel);
            i += 4;
        }
    }
    return targets;
}

TEST(ByteForms, PatchSitesHaveTheirFixedForms) {
    EXPECT_EQ(Code(reinterpret_cast<void*>(&__wrap___cxa_throw))[0], 0xFF);
    EXPECT_TRUE(HasOperandSite(reinterpret_cast<void*>(&__wrap___cxa_throw), {0xFF, 0x25}, &Rt_RaiseExceptProc));
    EXPECT_TRUE(HasOperandSite(reinterpret_cast<void*>(&Rt_HandleAnyException), {0x8B, 0x15}, &Rt_ExceptObjProc));
    EXPECT_TRUE(HasOperandSite(reinterpret_cast<void*>(&Rt_HandleOnException), {0xFF, 0x15}, &Rt_ExceptObjProc));

    auto halt = CallTargets(reinterpret_cast<void*>(&Rt_Halt));
    ASSERT_GE(halt.size(), 3u);
    EXPECT_EQ(halt[1], reinterpret_cast<void*>(&Rt_WriteErrorMessage));
    EXPECT_EQ(halt[2], reinterpret_cast<void*>(&Rt_FinalizeUnits));
    auto init = CallTargets(reinterpret_cast<void*>(&Rt_InitUnits));
    ASSERT_GE(init.size(), 2u);
    EXPECT_EQ(init[1], reinterpret_cast<void*>(&Rt_FinalizeUnits));
    EXPECT_EQ(CallTargets(reinterpret_cast<void*>(&Rt_DoneUnits)).at(0), reinterpret_cast<void*>(&Rt_FinalizeUnits));
    auto sync = CallTargets(reinterpret_cast<void*>(&Rt_SyncCheck));
    ASSERT_EQ(sync.size(), 2u);
    EXPECT_EQ(sync[1], reinterpret_cast<void*>(&Rt_AcquireExceptionObject));
    EXPECT_EQ(CallTargets(reinterpret_cast<void*>(&__wrap___cxa_end_catch)).at(0),
              reinterpret_cast<void*>(&Rt_DoneExcept));

    // The thread start routine calls a thread object's execute through slot 2.
    bool slot2 = false;
    for (const char* p = BeginThread_Begin; p + 3 <= BeginThread_End; ++p)
        slot2 |= std::memcmp(p, "\xFF\x52\x08", 3) == 0;
    EXPECT_TRUE(slot2);
}

// ---- threads and synchronisation ---------------------------------------------------------------

class Worker : public TThread {
public:
    std::function<void()> Body;
    bool Ran = false;

protected:
    void Execute() override {
        Ran = true;
        Body();
    }
};

TEST_F(Boundary, ExceptionInAThreadObjectIsHandledInsideTheThread) {
    Worker w;
    w.Body = [] { throw EInvalidOperation("worker failed"); };
    w.Start();
    w.WaitFor();
    EXPECT_TRUE(w.Ran);
    EXPECT_TRUE(w.Finished());
    EXPECT_EQ(g_seen.Count, 1);
    EXPECT_EQ(g_seen.Message, "worker failed");
}

DWORD __stdcall FaultingThread(void*) {
    WriteToNull(nullptr);
    return 5;
}

TEST_F(Boundary, FaultInAPlainThreadIsHandled) {
    DWORD id = 0;
    HANDLE h = Rt_BeginThread(nullptr, 0, &FaultingThread, nullptr, 0, &id);
    ASSERT_NE(h, nullptr);
    WaitForSingleObject(h, 10000);
    CloseHandle(h);
    EXPECT_EQ(g_seen.Count, 1);
    EXPECT_EQ(g_seen.ClassName, "EAccessViolation");
}

TEST(Synchronize, RunsOnTheMainThreadAndReRaisesInTheCaller) {
    Runtime::InitThreads();
    Worker w;
    DWORD ranOn = 0;
    std::string caught;
    w.Body = [&] {
        TThread::Synchronize([&] { ranOn = GetCurrentThreadId(); });
        try {
            TThread::Synchronize([] { throw EConvertError("bad number"); });
        } catch (const EConvertError& e) {
            caught = e.Message();
        }
    };
    w.Start();
    w.WaitFor();
    EXPECT_EQ(ranOn, GetCurrentThreadId());
    EXPECT_EQ(caught, "bad number");
}

// ---- halt and units -------------------------------------------------------------------------------

TEST(Halt, FinalisesUnitsInReverseAndExitsWithTheCode) {
    static const TUnitEntry units[] = {
        {"First", [] { fputs("init1 ", stderr); }, [] { fputs("final1\n", stderr); }},
        {"Second", [] { fputs("init2 ", stderr); }, [] { fputs("final2 ", stderr); }},
    };
    EXPECT_EXIT(
        {
            Rt_SetUnits(units, 2);
            Rt_InitUnits();
            Rt_Halt(3);
        },
        ::testing::ExitedWithCode(3), "init1 init2 final2 final1");
}

TEST(ClassNames, FromRttiWithoutNamespaces) {
    EXPECT_EQ(ClassNameOf(typeid(EAccessViolation)), "EAccessViolation");
    EXPECT_EQ(ClassNameOf(typeid(std::out_of_range)), "out_of_range");
    EXPECT_TRUE(InheritsFrom(typeid(EAccessViolation), "EExternal"));
    EXPECT_TRUE(InheritsFrom(typeid(ERangeError), "Exception"));
    EXPECT_FALSE(InheritsFrom(typeid(ERangeError), "EExternal"));
    EOSError os("x");
    EXPECT_EQ(ExceptionMessageOf(typeid(EOSError), &os), "x");
    std::runtime_error re("what");
    EXPECT_EQ(ExceptionMessageOf(typeid(std::runtime_error), &re), "what");
}

}  // namespace
namespace {
TEST(Factory, ObjectFromRecordIsThrowable) {
    EXCEPTION_RECORD r{};
    r.ExceptionCode = EXCEPTION_INT_DIVIDE_BY_ZERO;
    Exception* e = Rt_DefaultExceptObjProc(&r, nullptr);
    try {
        Rt_RaiseObject(e);
    } catch (const EDivByZero& x) {
        EXPECT_EQ(x.Message(), "Division by zero");
        EXPECT_EQ(x.ExceptionRecord.ExceptionCode, static_cast<DWORD>(EXCEPTION_INT_DIVIDE_BY_ZERO));
    }
}
}  // namespace
