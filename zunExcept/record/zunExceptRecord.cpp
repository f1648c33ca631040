/*
 * Implements the exception record. It captures the facts of one exception when created, answers
 * interface queries and settings lookups, and builds the bug report text on demand from a header
 * field list and a section list. Header fields are collected once, on first request. Sections are
 * laid out once per record by a stage that may register a completion, which later
 * GetBugReport(true) calls either run or wait for. Each content change goes through SetModified,
 * which bumps the counters, drops the cached text and, outside an update bracket, fires the change
 * callbacks kept in lists guarded by one process-wide critical section. User actions go through
 * the ZEExceptStages table, and the action handlers may take each one over first.
 */
#include "zunExcept/record/zunExceptRecord.h"

#include <cstring>

#include "Runtime/AppExceptions.h"
#include "zunExcept/record/zunExceptHeader.h"
#include "zunExcept/record/zunExceptReport.h"
#include "zunExcept/core/zunExceptTools.h"
#include "zunExcept/inspect/zunStackTrace.h"
#include "zunExcept/support/zunTools.h"

// Identifiers QueryInterface answers with the record's own faces.
const GUID IID_IZEException = {0x5EE7E49B, 0x571F, 0x4504, {0xB9, 0xE6, 0x1E, 0xEF, 0x65, 0x87, 0xC5, 0x1F}};
const GUID IID_IZEExceptionEx = {0x0BCABCF1, 0xB70F, 0x4952, {0xB9, 0x07, 0xA1, 0x29, 0xA9, 0xBD, 0x19, 0xFD}};


namespace {

// QueryInterface answers this identifier with the same IZEException pointer as IID_IZEException,
// so both give one identity.
const GUID CIIDUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// Private window messages: ShowBugReport posts the first one to the action window, and continue,
// restart and close send the second.
constexpr UINT CShowBugReportMsg = WM_USER + 778;
constexpr UINT CCloseBoxMsg = WM_USER + 779;

// Guards both callback lists of every record. HandlerSection(true) creates it lazily and
// FreeHandlerSection swaps it out.
CRITICAL_SECTION* volatile g_handlerSection = nullptr;
// Records constructed and not yet destroyed; the constructor and destructor keep it in step.
std::atomic<int> g_liveRecords{0};


// Method callbacks are equal only when both the code pointer and the object pointer match.
bool SameMethod(const TBugReportCallbackOO& a, const TBugReportCallbackOO& b) {
    return a.code == b.code && a.object == b.object;
}

}  // namespace

// Made once for the process: a loser of the creation race frees its own copy.
CRITICAL_SECTION* HandlerSection(bool create) {
    // An existing section is returned as is. With create false a missing one gives nullptr, so
    // readers such as FireChangeEvent and the unregister calls never create it.
    CRITICAL_SECTION* cs = g_handlerSection;
    if (cs || !create) return cs;
    // If the allocation fails the result is nullptr, and the register calls then do nothing.
    auto* mine = static_cast<CRITICAL_SECTION*>(::LocalAlloc(LMEM_FIXED, sizeof(CRITICAL_SECTION)));
    if (!mine) return nullptr;
    ::InitializeCriticalSection(mine);
    // Publishes the new section only if the slot is still empty and returns the slot's previous
    // value: nullptr means this thread's copy won.
    cs = static_cast<CRITICAL_SECTION*>(
        ::InterlockedCompareExchangePointer(reinterpret_cast<void* volatile*>(&g_handlerSection), mine, nullptr));
    if (!cs) return mine;
    ::DeleteCriticalSection(mine);
    ::LocalFree(mine);
    return cs;
}

void FreeHandlerSection() {
    // Detaches the section atomically, so two frees cannot delete the same one. A later
    // HandlerSection(true) makes a fresh one.
    auto* cs = static_cast<CRITICAL_SECTION*>(
        ::InterlockedExchangePointer(reinterpret_cast<void* volatile*>(&g_handlerSection), nullptr));
    if (!cs) return;
    ::DeleteCriticalSection(cs);
    ::LocalFree(cs);
}

int LiveExceptionRecords() {
    return g_liveRecords;
}

TIZEException::TIZEException(HMODULE module) : TIZESettings(module, false) {
    ++g_liveRecords;
    ::InitializeCriticalSection(&FSection);
    // Manual-reset and unsignalled at first, so once it is set every waiter wakes and stays
    // released.
    FCompletionEnded.Reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ::GetLocalTime(&FTime);
    BindOwnList(module, nullptr);
}

void TIZEException::Fill(const TZEExceptFacts& f) {
    // From here on FindProp's own list is FSettingsBuf.
    BindOwnList(Module(), &FSettingsBuf);
    FModuleSettings = f.moduleSettings;
    FExceptType = f.exceptType;
    FExceptObject = f.exceptObject;
    FExceptAddr = f.exceptAddr;
    // FCanContinue2 keeps the permission from the facts, so SetCanContinue can restore true only
    // when it was granted at the start.
    FCanContinue = FCanContinue2 = f.canContinue;
    // A zero thread id, Esp or Ebp in the facts stands for the current thread and frame.
    FCrashedThreadId = f.crashedThreadId ? f.crashedThreadId : ::GetCurrentThreadId();
    FCurrentEsp = f.currentEsp ? f.currentEsp : reinterpret_cast<DWORD>(__builtin_frame_address(0));
    FCurrentEbp = f.currentEbp ? f.currentEbp : reinterpret_cast<DWORD>(__builtin_frame_address(0));
    // Without a context FPContext stays null, and the stack dump match below then skips its Esp
    // check.
    if (f.context) {
        FContext = *f.context;
        FPContext = f.context;
    }
    if (f.exceptionRecord)
        FExceptionRecord = *f.exceptionRecord;
    else
        std::memset(&FExceptionRecord, 0, sizeof FExceptionRecord);
    FSource = f.source;
    FRelatedObject = f.relatedObject;
    FPackage = f.package;
    FPreparedStack = f.preparedStack;
    // The stack at Esp is reused by the time the report completes: keep what the raising thread's capture saw, when
    // it belongs to this exception (the same object, the same stack position).
    TStackCapture copy;
    const TStackCapture* cap = nullptr;
    // The raising thread itself reads its live capture. For another thread a copy is taken, and
    // only when there is an exception object to match it against.
    if (FCrashedThreadId == ::GetCurrentThreadId())
        cap = CurrentStackCapture();
    else if (f.exceptObject && CopyThreadStackCapture(FCrashedThreadId, copy))
        cap = &copy;
    // Example: a capture of object X with DumpLen 512 and DumpAddr equal to the context's Esp is
    // copied if FStackDump holds at least 512 bytes. A capture of another object, an empty one, or
    // one longer than the buffer is ignored.
    if (cap && f.exceptObject && cap->Object == f.exceptObject && cap->DumpLen > 0 &&
        cap->DumpLen <= sizeof FStackDump && (!FPContext || cap->DumpAddr == FContext.Esp)) {
        FStackDumpAddr = cap->DumpAddr;
        FStackDumpLen = cap->DumpLen;
        std::memcpy(FStackDump, cap->Dump, cap->DumpLen);
    }
}

TIntfPtr<TIZEException> NewExceptionRecord(const TZEExceptFacts& facts) {
    try {
        // Without module settings the record binds to the process's main module. Any throw from
        // allocation or Fill gives an empty pointer.
        HMODULE module = facts.moduleSettings ? facts.moduleSettings->Module() : ::GetModuleHandleW(nullptr);
        TIntfPtr<TIZEException> r(new TIZEException(module));
        r->Fill(facts);
        return r;
    } catch (...) {
        return {};
    }
}

TIZEException::~TIZEException() {
    // Set before any wait, so a completion that checks the flag can stop early.
    FAbortCompleteThread = true;
    // A completion thread with a reference of its own is past every use of the record by now: it gave the reference
    // up, or was killed by the one who took it over. Only a thread registered without one is waited for.
    if (FCompleteTh && FCompletionOwnsRef) {
        FCompleteTh.Reset();
        FCompleteTid = 0;
    } else if (FCompleteTh) {
        // A blocked process (checked with a 250 ms bound) cannot wait for the thread. The thread
        // is terminated instead, and the stack capture registered for it as FTls is freed.
        if (IsProcessBlocked(250)) {
            ::TerminateThread(FCompleteTh.Get(), 1);
            if (FTls) FreeKilledThreadCapture(static_cast<TStackCapture*>(FTls));
            FTls = nullptr;
        } else if (FCompleteTid != ::GetCurrentThreadId()) {
            // The completion thread itself may drop the last reference: it never waits for itself.
            ::WaitForSingleObject(FCompleteTh.Get(), INFINITE);
        }
        FCompleteTh.Reset();
        FCompleteTid = 0;
    }
    // The lists can outlive the record through their own references; clearing the parent stops
    // them from reaching back into a destroyed record.
    if (FBugReportHeader) FBugReportHeader->ClearExcParent();
    if (FBugReportSections) FBugReportSections->ClearExcParent();
    ::DeleteCriticalSection(&FSection);
    // Unbinds FSettingsBuf before its property array is freed on the next line.
    BindOwnList(Module(), nullptr);
    FreePropList(FSettingsBuf.propCap, FSettingsBuf.propCount, FSettingsBuf.props);
    // Takes whatever send-thread handle is left in the slot and closes it.
    Runtime::UniqueKernelHandle(ExchangeSendThread(nullptr)).Reset();
    --g_liveRecords;
}

ULONG TIZEException::Release() {
    // While a completion holds references, a nonzero count from ReleaseAbove(2) is returned as it
    // is. A zero leads to LastOutsideRelease, which stops the completion, before DoRelease drops
    // the count.
    if (FCompletionHold.load()) {
        if (const LONG left = ReleaseAbove(2))
            return static_cast<ULONG>(left);
        LastOutsideRelease();  // the caller's reference still keeps the record meanwhile
    }
    return DoRelease();
}

void TIZEException::LastOutsideRelease() {
    // The stop routine is read into a local once, so the call and the check use the same pointer.
    FAbortCompleteThread = true;
    if (auto stop = FStopCompletion)
        stop(this);
}

HRESULT TIZEException::QueryInterface(const GUID& iid, void** out) {
    // A null out gives E_POINTER. An unknown identifier is passed on to the settings base.
    if (!out) return E_POINTER;
    *out = nullptr;
    if (IsEqualGUID(iid, IID_IZEException))
        *out = static_cast<IZEException*>(this);
    else if (IsEqualGUID(iid, IID_IZEExceptionEx))
        *out = static_cast<IZEExceptionEx*>(this);
    else if (IsEqualGUID(iid, CIIDUnknown))
        *out = static_cast<IZEException*>(this);
    else
        return TIZESettings::QueryInterface(iid, out);
    // Each face handed out carries one added reference, which the caller releases.
    AddRef();
    return S_OK;
}

std::wstring TIZEException::VersionVar() {
    // Delegates to the module's settings when the record has them.
    return FModuleSettings ? FModuleSettings->VersionVar() : TIZESettings::VersionVar();
}

// Own list first (created there when writing), then the module's own list, then the default table.
TZEPropRef TIZEException::FindProp(const char* name, bool, TPropertyType createTyp, bool write) {
    TZEPropRef ref;
    TZESettingsModule& own = FSettingsBuf;
    int i = FindZEProperty(own.propCount, own.props, name);
    // Writes never leave the own list. If adding the name fails, the reference comes back empty
    // instead of pointing into the module list or the default table.
    if (i < 0 && write) {
        // AddZEProperty works on local copies of capacity and count, which are written back after
        // the call.
        int cap = own.propCap, count = own.propCount;
        i = AddZEProperty(cap, count, own.props, name, static_cast<int>(std::strlen(name)), createTyp, false, 0,
                          nullptr, L"");
        own.propCap = cap;
        own.propCount = count;
    }
    if (i >= 0) {
        ref.prop = &own.props[i];
        return ref;
    }
    if (write) return ref;
    if (FModuleSettings) {
        void* p = nullptr;
        // The module's own property list is reached through the extended settings interface. The
        // reference taken here is released once the lookup is done.
        if (SUCCEEDED(FModuleSettings->QueryInterface(IID_IZESettingsEx, &p)) && p) {
            auto* ex = static_cast<IZESettingsEx*>(p);
            if (TZESettingsModule* rec = ex->GetSelf()->SettingsRecord()) {
                const int j = FindZEProperty(rec->propCount, rec->props, name);
                if (j >= 0) ref.prop = &rec->props[j];
            }
            ex->Release();
        }
    }
    // The default table is consulted only when neither list has the name.
    if (!ref) ref.row = FindZEDefault(name);
    return ref;
}

void TIZEException::SetCanContinue(bool value) {
    // False is always taken; true only when the facts allowed continuing. Example: with facts
    // false, SetCanContinue(true) leaves FCanContinue false.
    if (!value || FCanContinue2) FCanContinue = value;
}

std::wstring TIZEException::GetExceptClass() {
    // Worked out once under the record lock and cached. A frozen record reports EFrozen without
    // looking at the exception object. A throw leaves the cache empty, so the next call tries
    // again.
    TScopedLock g(&FSection);
    try {
        if (FExceptClass.empty())
            FExceptClass = FExceptType == etFrozen ? std::wstring(L"EFrozen") : GetExceptClass_(FExceptObject);
        return FExceptClass;
    } catch (...) {
        return {};
    }
}

std::wstring TIZEException::GetExceptMessage() {
    {
        TScopedLock g(&FSection);
        if (!FExceptMessage.empty()) return FExceptMessage;
    }
    // The message is formatted outside the lock. Two threads may both format it, but only the
    // first one stored is kept, so every caller sees one text.
    try {
        std::wstring m = FExceptType == etFrozen ? GetFrozenMsg() : FormatExceptMessage(GetExceptMessage_(FExceptObject));
        TScopedLock g(&FSection);
        if (FExceptMessage.empty()) FExceptMessage = m;
        return FExceptMessage;
    } catch (...) {
        return {};
    }
}

void TIZEException::SetExceptMessage(const std::wstring& value) {
    TScopedLock g(&FSection);
    // An allocation failure while copying is swallowed.
    try {
        FExceptMessage = value;
    } catch (...) {
    }
}

DWORD TIZEException::GetThreadId(int32_t index) {
    TScopedLock g(&FSection);  // the layout may grow the list meanwhile
    // Any index outside the list, negatives included, gives thread id 0.
    return index >= 0 && static_cast<size_t>(index) < FThreadStacks.size() ? FThreadStacks[index].tid : 0;
}

TStackTrace TIZEException::GetCallstack(int32_t index) {
    // Returns a copy made under the lock. An index outside the list, or a copy that throws, gives
    // an empty trace.
    TScopedLock g(&FSection);
    try {
        if (index >= 0 && static_cast<size_t>(index) < FThreadStacks.size())
            return FThreadStacks[index].callstack;
    } catch (...) {
    }
    return {};
}

// Only indices 0 to 2 hold a CRC; any other index gives 0.
uint32_t TIZEException::GetCallstackCrc(int32_t index) { return index >= 0 && index < 3 ? FCallstackCrc[index] : 0; }

std::wstring TIZEException::GetShowAssistant() {
    TScopedLock g(&FSection);
    return FShowAssis;
}

void TIZEException::SetShowAssistant(const std::wstring& value) {
    TScopedLock g(&FSection);
    FShowAssis = value;
}

void TIZEException::SetInner(const std::vector<TInnerException>& inner) {
    try {
        FInner = inner;
        // The record's copies keep no Inner link from the caller's entries.
        for (TInnerException& e : FInner) e.Inner = nullptr;
    } catch (...) {
    }
}

// ---- header, sections, report text ------------------------------------------------------------------

TIntfPtr<IZEFields> TIZEException::GetBugReportHeader() {
    // The list is created and referenced under the record lock, then filled outside it under the
    // list's own lock, so a slow header collection does not hold up the record's other getters.
    TIntfPtr<TIZEFields> list;
    {
        TScopedLock g(&FSection);
        try {
            if (!FBugReportHeader) {
                FBugReportHeader = TIntfPtr<TIZEFields>(new TIZEFields);
                FBugReportHeader->FExcParent = this;
            }
        } catch (...) {
            // If the allocation fails, the result is an empty pointer.
            return {};
        }
        list = FBugReportHeader;
    }
    // Filled once: the first caller collects, others find it filled (or being filled under the list lock).
    if (FCreateBugReport) {
        list->Lock();
        try {
            if (list->GetItemCount() == 0) {
                list->AcceptData();
                size_t crcIndex = 0;
                const TZEFieldPairs pairs = CollectHeaderFields(this, FTime, crcIndex);
                int32_t storedBefore = 0;
                for (size_t i = 0; i < pairs.size(); ++i) {
                    const int32_t before = list->GetItemCount();
                    list->SetContent(pairs[i].first, pairs[i].second);
                    // Example: with crcIndex 5 and pairs 1 and 3 empty, so not stored,
                    // storedBefore ends at 3 and later fields are inserted at index 3.
                    if (i < crcIndex && list->GetItemCount() > before) ++storedBefore;
                }
                // Later fields go right before "callstack crc", however many values were empty.
                list->SetAddIndex(storedBefore);
            }
        } catch (...) {
        }
        list->Unlock();
    }
    // Returned even when the filling threw. A list left with no stored item is filled again by the
    // next caller.
    return TIntfPtr<IZEFields>(list.Get());
}

TIntfPtr<IZEFields> TIZEException::GetBugReportSections() {
    TIntfPtr<TIZEFields> list;
    {
        TScopedLock g(&FSection);
        try {
            if (!FBugReportSections) {
                FBugReportSections = TIntfPtr<TIZEFields>(new TIZEFields);
                FBugReportSections->FExcParent = this;
            }
        } catch (...) {
            return {};
        }
        list = FBugReportSections;
    }
    if (FCreateBugReport && ZEExceptStages.layOutSections && FLayout != lsLaidOut) {
        LONG state = lsNone;
        // FLayout goes from lsNone through lsLayingOut to lsLaidOut, and the compare-exchange lets
        // exactly one thread run the layout stage.
        if (FLayout.compare_exchange_strong(state, lsLayingOut)) {
            // Once per record, also when the layout stored nothing: it starts the one completion.
            FLayoutTid = ::GetCurrentThreadId();
            if (list->GetItemCount() == 0) {
                // A fault ends the layout as an exception does: the state below is reached either way.
                struct TLayOut {
                    TIZEException* record;
                    TIZEFields* list;
                } layOut{this, list.Get()};
                void* faultAddr = nullptr;
                Runtime::RunQuiet(
                    [](void* arg) {
                        auto* l = static_cast<TLayOut*>(arg);
                        ZEExceptStages.layOutSections(l->record, l->list);
                    },
                    &layOut, &faultAddr);
            }
            // Published by the layout once its completion is registered; here also when it faulted or stored nothing.
            FLayout = lsLaidOut;
            if (FCompletingTid == ::GetCurrentThreadId()) {
                FCompletingTid = 0;  // a completion on this thread that faulted: it ended all the same
                SignalCompletionEnded();
            }
        } else if (FLayoutTid != ::GetCurrentThreadId()) {
            // Another thread lays out: its sections are there, and its completion registered, once it is done.
            while (FLayout == lsLayingOut) ::Sleep(1);
        }
    }
    return TIntfPtr<IZEFields>(list.Get());
}

// Stores the text without bumping either counter. The callbacks receive exactly this text, because
// GetBugReport(false) returns a non-empty stored text unchanged.
void TIZEException::SetBugReport(const std::wstring& value) {
    {
        TScopedLock g(&FSection);
        try {
            FBugReport = value;
        } catch (...) {
        }
    }
    FireChangeEvent();
}

int64_t TIZEException::ChangeCounter() {
    TScopedLock g(&FSection);
    // Counts only the changes that fired, that is SetModified outside an update bracket.
    // FContentNo counts every change.
    return FCorrectBugReportNo;
}

void TIZEException::RunCompletionHere() {
    // Marks this thread as the one running the completion, so WaitForCompletion called on it
    // returns at once. The end is signalled even if the stage throws.
    FCompletingTid = ::GetCurrentThreadId();
    if (ZEExceptStages.completeBugReport) {
        if (FProgressAlert && GetShowPleaseWaitBox())
            FProgressAlert->Show(nullptr, true);
        try {
            ZEExceptStages.completeBugReport(this);
        } catch (...) {
        }
    }
    FCompletingTid = 0;
    SignalCompletionEnded();
}

void TIZEException::SignalCompletionEnded() {
    // The flag also serves waiters when the event could not be created.
    FCompletionEndedFlag = true;
    if (FCompletionEnded)
        ::SetEvent(FCompletionEnded.Get());
}

// One bound shared by all waits of a record, and changeable at run time.
DWORD CompletionWaitMs = CCompletionWaitMs;

// Until the registered completion ends: its end event, or its thread's end for a thread registered from outside.
// Never on the thread that runs it (a change event there asks for the text too) nor in a blocked process. One bound
// for all the record's waits, counted from the first: a completion that hangs (in a call that waits for a parked
// thread, say) holds each later caller no longer; after it, the report is used as it stands.
void TIZEException::WaitForCompletion() {
    const DWORD self = ::GetCurrentThreadId();
    if (FCompletionEndedFlag || FCompleteTid == self || FCompletingTid == self || IsProcessBlocked(250))
        return;
    HANDLE th = FCompleteTh.Get();
    HANDLE handles[2];
    DWORD count = 0;
    if (FCompletionEnded)
        handles[count++] = FCompletionEnded.Get();
    if (th)
        handles[count++] = th;
    const DWORD now = ::GetTickCount();
    DWORD from = 0;
    FCompletionWaitFrom.compare_exchange_strong(from, now ? now : ~0u);  // 0 means no wait yet: a tick earlier
    from = FCompletionWaitFrom;
    // Unsigned subtraction keeps the count right across a tick wrap. Example: with
    // CompletionWaitMs at 30000 and the first wait at tick 1000, a call at tick 21000 waits at
    // most 10000 ms, and one after tick 31000 does not wait.
    auto left = [from]() -> DWORD {
        const DWORD spent = ::GetTickCount() - from;
        return spent < CompletionWaitMs ? CompletionWaitMs - spent : 0;
    };
    // With nothing to wait on, it polls the flag in sleeps of at most 10 ms.
    auto ended = [&](DWORD ms) {
        if (count)
            return ::WaitForMultipleObjects(count, handles, FALSE, ms) != WAIT_TIMEOUT;
        if (!FCompletionEndedFlag)
            ::Sleep(ms < 10 ? ms : 10);
        return FCompletionEndedFlag.load();
    };
    // While the please-wait box is up, it waits in slices of at most 50 ms and pumps the box's
    // messages in between, with the completion thread raised to the highest priority.
    if (GetShowPleaseWaitBox() && FProgressAlert && FProgressAlert->Show(nullptr, true)) {
        if (th)
            ::SetThreadPriority(th, THREAD_PRIORITY_HIGHEST);
        for (DWORD ms = left(); ms && !ended(ms < 50 ? ms : 50); ms = left())
            FProgressAlert->ProcessMessages();
        FProgressAlert->Close();
        FProgressAlert->ProcessMessages();
    } else {
        for (DWORD ms = left(); ms && !ended(ms); ms = left()) {
        }
    }
}

// The counter and the stored text are read together. A built text is stored back only if
// FContentNo is unchanged, so an older build never replaces a newer state.
std::wstring TIZEException::GetBugReport(bool mustBeComplete) {
    try {
        int64_t counter;
        std::wstring result;
        {
            TScopedLock g(&FSection);
            counter = FContentNo;
            result = FBugReport;
        }
        // The stored text, even an empty one, is returned when reports are off. Otherwise it is
        // returned when it is non-empty and either completeness is not required or the report is
        // already complete.
        if (!FCreateBugReport || (!result.empty() && (!mustBeComplete || FComplete))) return result;
        result.clear();
        TIntfPtr<IZEFields> header = GetBugReportHeader();
        TIntfPtr<IZEFields> sections = GetBugReportSections();
        // The exchange lets exactly one caller run a deferred completion; every other caller waits
        // for it.
        if (mustBeComplete && !FComplete) {
            // Left to the first caller that needs it, the completion runs here; later callers wait for its end, as
            // they do for one that the layout registered. Without a registered completion nothing would end it.
            if (FDontCompleteYet && !FCompletionRegistered.exchange(true))
                RunCompletionHere();
            else if (FCompletionRegistered)
                WaitForCompletion();
            // The text changed while waiting: take the fresh counter.
            TScopedLock g(&FSection);
            counter = FContentNo;
        }
        AppendHeaderText(result, FBugReportHeader.Get());
        AppendSectionsText(result, FBugReportSections.Get());
        TScopedLock g(&FSection);
        // A text built from a state that has changed since is returned but not stored.
        if (counter == FContentNo) FBugReport = result;
        return result;
    } catch (...) {
        return {};
    }
}

void TIZEException::SetComplete() {
    // The phase move and the change both happen inside a bracket, so a single change event fires
    // at EndUpdate, unless an outer bracket is still open.
    BeginUpdate();
    FComplete = true;
    MoveToCompletePhase();
    SetModified();
    EndUpdate();
}

void TIZEException::SetCompleteThread(HANDLE thread, DWORD tid, void* tls) {
    // Takes ownership of the thread handle and marks a completion as registered, so
    // GetBugReport(true) waits for it instead of running one.
    FTls = tls;
    FCompleteTid = tid;
    FCompleteTh.Reset(thread);
    FCompletionRegistered = true;
}

// ---- update bracket, change counter, callbacks -------------------------------------------------------

void TIZEException::BeginUpdate() { ++FUpdating; }

void TIZEException::EndUpdate() {
    // Only the outermost end fires, and only when a change came in during the bracket.
    if (--FUpdating == 0 && FDirty) SetModified();
}

void TIZEException::SetModified() {
    // The text is out of date from this change on, even while the counter and the event wait for the end of an
    // update bracket that another thread may hold.
    {
        TScopedLock g(&FSection);
        ++FContentNo;
        FBugReport.clear();
    }
    // Inside a bracket only FDirty is set, and EndUpdate replays the call.
    if (FUpdating > 0) {
        FDirty = true;
        return;
    }
    FDirty = false;
    {
        TScopedLock g(&FSection);
        ++FCorrectBugReportNo;
        FBugReport.clear();
    }
    FireChangeEvent();
}

void TIZEException::FireChangeEvent() {
    // Without a section none is created here, and the change goes unreported.
    CRITICAL_SECTION* cs = HandlerSection(false);
    if (!cs) return;
    try {
        // The lists are copied under the lock and called outside it, so a callback can register or
        // unregister without deadlock. Each callback's exception is swallowed on its own.
        std::vector<std::pair<TBugReportCallback, bool>> procs;
        std::vector<std::pair<TBugReportCallbackOO, bool>> methods;
        {
            TScopedLock g(cs);
            procs = FBugReportCallbacks;
            methods = FBugReportCallbacksOO;
        }
        if (procs.empty() && methods.empty()) return;
        // The text is built once and given to every callback.
        const std::wstring text = GetBugReport(false);
        const bool complete = FComplete;
        for (const auto& p : procs) try {
                p.first(complete, text, this);
            } catch (...) {
            }
        for (const auto& m : methods) try {
                m.first.code(m.first.object, complete, text, this);
            } catch (...) {
            }
    } catch (...) {
    }
}

void TIZEException::CallNewCallback(TBugReportCallback proc, TBugReportCallbackOO method) {
    // A newly added callback is called once at once with the current text and completeness.
    FMultiThreadedComplete = true;
    try {
        const std::wstring text = GetBugReport(false);
        if (proc)
            proc(FComplete, text, this);
        else
            method.code(method.object, FComplete, text, this);
    } catch (...) {
    }
}

// Registering the same routine again only updates its critical flag and does not call it a second
// time. A null routine is ignored.
void TIZEException::RegisterBugReportCallback(TBugReportCallback callback, bool critical) {
    CRITICAL_SECTION* cs = HandlerSection(true);
    if (!cs || !callback) return;
    bool added = false;
    {
        TScopedLock g(cs);
        try {
            bool found = false;
            for (auto& e : FBugReportCallbacks)
                if (e.first == callback) {
                    e.second = critical;
                    found = true;
                    break;
                }
            if (!found) {
                FBugReportCallbacks.emplace_back(callback, critical);
                added = true;
            }
        } catch (...) {
        }
    }
    if (added) CallNewCallback(callback, {});
}

void TIZEException::RegisterBugReportCallback(TBugReportCallbackOO callback, bool critical) {
    CRITICAL_SECTION* cs = HandlerSection(true);
    if (!cs || !callback.code) return;
    bool added = false;
    {
        TScopedLock g(cs);
        try {
            bool found = false;
            // Method callbacks match on code and object together, so one method on two objects
            // gives two entries.
            for (auto& e : FBugReportCallbacksOO)
                if (SameMethod(e.first, callback)) {
                    e.second = critical;
                    found = true;
                    break;
                }
            if (!found) {
                FBugReportCallbacksOO.emplace_back(callback, critical);
                added = true;
            }
        } catch (...) {
        }
    }
    if (added) CallNewCallback(nullptr, callback);
}

void TIZEException::UnregisterBugReportCallback(TBugReportCallback callback) {
    CRITICAL_SECTION* cs = HandlerSection(false);
    if (!cs) return;
    TScopedLock g(cs);
    // Removes the first match only; an unknown callback changes nothing.
    for (auto it = FBugReportCallbacks.begin(); it != FBugReportCallbacks.end(); ++it)
        if (it->first == callback) {
            FBugReportCallbacks.erase(it);
            break;
        }
}

void TIZEException::UnregisterBugReportCallback(TBugReportCallbackOO callback) {
    CRITICAL_SECTION* cs = HandlerSection(false);
    if (!cs) return;
    TScopedLock g(cs);
    for (auto it = FBugReportCallbacksOO.begin(); it != FBugReportCallbacksOO.end(); ++it)
        if (SameMethod(it->first, callback)) {
            FBugReportCallbacksOO.erase(it);
            break;
        }
}

// True when any routine or method was registered as critical.
bool TIZEException::CriticalBugReportCallbackExists() {
    CRITICAL_SECTION* cs = HandlerSection(false);
    if (!cs) return false;
    TScopedLock g(cs);
    for (const auto& e : FBugReportCallbacks)
        if (e.second) return true;
    for (const auto& e : FBugReportCallbacksOO)
        if (e.second) return true;
    return false;
}

void TIZEException::SetPhase(TExceptPhase value) {
    NoteHandlingProgress();
    // Post-processing on a record that is already complete goes straight to the complete-report
    // phase.
    if (value == epPostProcessing && FComplete) {
        FPhase = epCompleteReport;
        return;
    }
    // If SetComplete's compare-exchange ran before this store, it found another phase and did
    // nothing. The check after the store makes the move instead.
    FPhase = value;
    // SetComplete on another thread may have looked at the phase before this store.
    if (value == epPostProcessing && FComplete) MoveToCompletePhase();
}

void TIZEException::MoveToCompletePhase() {
    // Only post-processing moves on; any other phase is left as it is.
    TExceptPhase phase = epPostProcessing;
    FPhase.compare_exchange_strong(phase, epCompleteReport);
}

// ---- screenshot and actions -------------------------------------------------------------------------

TIntfPtr<INVBitmap> TIZEException::GetScreenShot() {
    // The screen shot stage runs outside the lock. A failed or empty shot clears
    // FCreateScreenShot, so later calls do not try again.
    TIntfPtr<INVBitmap> shot;
    {
        TScopedLock g(&FSection);
        shot = FScreenShot;
    }
    if (shot || !FCreateScreenShot || !ZEExceptStages.screenShot) return shot;
    try {
        shot = ZEExceptStages.screenShot(GetScreenShotAppOnly());
    } catch (...) {
        shot.Reset();
    }
    if (!shot) {
        FCreateScreenShot = false;
        return shot;
    }
    TScopedLock g(&FSection);
    FScreenShot = shot;
    return shot;
}

void TIZEException::SetScreenShot(const TIntfPtr<INVBitmap>& value) {
    TScopedLock g(&FSection);
    FScreenShot = value;
}

bool TIZEException::FireHandlers(TExceptPhase phase, bool& handled) {
    // The phase is set first, even when no handler stage is bound.
    SetPhase(phase);
    if (!ZEExceptStages.fireHandlers) return false;
    try {
        return ZEExceptStages.fireHandlers(nullptr, heException, TExceptAction(0), handled, this);
    } catch (...) {
        return false;
    }
}

bool TIZEException::FireAction(HWND window, TExceptAction action, bool& handled) {
    // Starts false, so a missing or throwing stage reports the action as not handled.
    handled = false;
    try {
        return ZEExceptStages.fireHandlers && ZEExceptStages.fireHandlers(window, heAction, action, handled, this);
    } catch (...) {
        return false;
    }
}

HWND TIZEException::ActionWindow(HWND window) {
    // An explicit window wins; otherwise the exception box's window is used, when that stage is
    // bound.
    if (window) return window;
    try {
        return ZEExceptStages.exceptBoxHandle ? ZEExceptStages.exceptBoxHandle() : nullptr;
    } catch (...) {
        return nullptr;
    }
}

bool TIZEException::Show() {
    try {
        return ZEExceptStages.showException && ZEExceptStages.showException(this);
    } catch (...) {
        return false;
    }
}

bool TIZEException::ShowBugReport(HWND parentWindow) {
    const HWND w = ActionWindow(parentWindow);
    // Posted, so the window's message loop shows the report later. True means only that the post
    // succeeded.
    return w && ::PostMessageW(w, CShowBugReportMsg, 0, 0);
}

// Send, save and print: the action handlers may take the action over; otherwise `deliver` runs with the window,
// and the third stage is announced. The arrow cursor comes back either way.
bool TIZEException::DeliverReport(HWND parentWindow, TExceptAction action, TExceptAction done, bool available,
                                  TReportDelivery deliver) {
    // Without handlers or the delivery stage, nothing is announced and false is returned.
    if (!ZEExceptStages.fireHandlers || !available) return false;
    const HWND w = ActionWindow(parentWindow);
    bool handled = false, ok = true;
    FireAction(w, action, handled);
    if (!handled) {
        try {
            ok = deliver(this, w);
        } catch (...) {
            ok = false;
        }
        // The done action is announced only after this code delivered the report itself, even when
        // the delivery failed.
        FireAction(w, done, handled);
    }
    ::SetCursor(::LoadCursorW(nullptr, MAKEINTRESOURCEW(32512)));
    return ok;
}

bool TIZEException::SendBugReport(HWND parentWindow) {
    return DeliverReport(parentWindow, eaSendBugReport, eaSendBugReport3, ZEExceptStages.sendBugReportEx,
                         [](TIZEException* self, HWND w) {
                             TIntfPtr<INVBitmap> shot;
                             if (self->FAppendScreenShot) shot = self->GetScreenShot();
                             // The slot is only ever exchanged: another send (the automatic one) may use it meanwhile.
                             Runtime::UniqueKernelHandle(self->ExchangeSendThread(nullptr)).Reset();
                             HANDLE thread = nullptr;
                             // GetBugReport(true) first runs or waits for the completion, so the
                             // complete text is sent. Only TExtBool::yes counts as success.
                             const bool ok = ZEExceptStages.sendBugReportEx(self->GetBugReport(true), shot.Get(), w,
                                                                            false, self->GetSendInBackground(),
                                                                            static_cast<IZEException*>(self), false,
                                                                            &thread) == TExtBool::yes;
                             // The new send thread's handle, if any, is parked in the slot. A
                             // handle placed there meanwhile is taken out and closed.
                             Runtime::UniqueKernelHandle(self->ExchangeSendThread(thread)).Reset();
                             return ok;
                         });
}

bool TIZEException::SaveBugReport(HWND parentWindow) {
    return DeliverReport(parentWindow, eaSaveBugReport, eaSaveBugReport3, ZEExceptStages.saveBugReportEx,
                         [](TIZEException* self, HWND w) {
                             // Save and print also ask for the complete text.
                             return ZEExceptStages.saveBugReportEx(L"", self->GetBugReport(true), w, false, static_cast<IZEException*>(self));
                         });
}

bool TIZEException::PrintBugReport(HWND parentWindow) {
    return DeliverReport(parentWindow, eaPrintBugReport, eaPrintBugReport3, ZEExceptStages.printBugReport,
                         [](TIZEException* self, HWND w) {
                             return ZEExceptStages.printBugReport(self->GetBugReport(true), w, static_cast<IZEException*>(self));
                         });
}

bool TIZEException::ContinueApplication(HWND parentWindow) {
    if (!ZEExceptStages.fireHandlers) return false;
    const HWND w = ActionWindow(parentWindow);
    bool handled = false;
    FireAction(w, eaContinueApplication, handled);
    // Continue does not look at handled: the box is closed either way and true is returned.
    if (w) ::SendMessageW(w, CCloseBoxMsg, 0, 0);
    return true;
}

bool TIZEException::RestartApplication(HWND parentWindow) {
    if (!ZEExceptStages.fireHandlers || !ZEExceptStages.checkAutoStuff || !ZEExceptStages.restartApplication)
        return false;
    const HWND w = ActionWindow(parentWindow);
    bool handled = false;
    FireAction(w, eaRestartApplication, handled);
    // A handler that takes the action over ends it here. Otherwise the box is closed, the auto
    // stage runs, and the application is restarted.
    if (handled) return true;
    if (w) ::SendMessageW(w, CCloseBoxMsg, 0, 0);
    ZEExceptStages.checkAutoStuff(this, true);
    ZEExceptStages.restartApplication(L"", true);
    return true;
}

bool TIZEException::CloseApplication(HWND parentWindow) {
    if (!ZEExceptStages.fireHandlers || !ZEExceptStages.checkAutoStuff || !ZEExceptStages.closeApplication)
        return false;
    const HWND w = ActionWindow(parentWindow);
    bool handled = false;
    FireAction(w, eaCloseApplication, handled);
    if (handled) return true;
    if (w) ::SendMessageW(w, CCloseBoxMsg, 0, 0);
    ZEExceptStages.checkAutoStuff(this, true);
    // Same order as restart; the result is the close stage's own.
    return ZEExceptStages.closeApplication();
}
