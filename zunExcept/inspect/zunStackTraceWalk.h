// One walk of the stack walker: its items, links and phases, shared by the walk's sources only.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "zunExcept/inspect/zunStackTrace.h"
#include "zunExcept/inspect/zunStackTraceInternal.h"

namespace zun::stacktrace {

// ---- one walk --------------------------------------------------------------------------------------------

constexpr int64_t QNone = 0x1000000000000000LL;
constexpr int64_t QReachFunc = 0x7000000000000000LL;
constexpr int64_t QReachNoFunc = 0x5000000000000000LL;
constexpr int64_t QAllFuncs = 0x2000000000000000LL;
constexpr int64_t QStopBackward = 0x4000000000000000LL;
constexpr size_t CMaxItems = 1u << 16;

struct TStackLink {
    int Link = -1;
    void* CodeAddr = nullptr;
    bool HasTarget = false;
    void* Target = nullptr;
    int Func = -1;
    int64_t Quality = 0;
};

struct TLinkList {
    std::vector<TStackLink> Items;
    int Chosen = -1;
};

struct TFinal {
    TStackItem Item;
    void* FuncStart = nullptr;
    int AbsLine = 0;
    bool Hidden = false;
};

struct TInternalStackItem {
    void* AfterInstr = nullptr;
    bool DontKill = false;
    bool TopItem = false;
    int Module = -1;
    TLinkList Links[2];  // 0 towards outer callers, 1 towards inner callees
    bool Invalid = false;
    // The call at this item: found, and its target when known.
    bool CallFound = false;
    bool HasTarget = false;
    void* Target = nullptr;
    TFinal FinalOutput;
};

struct TWalk {
    // parameters
    bool hideUglyItems, showRelativeAddrs, showRelativeLines;
    void* currentAddr;
    bool isException;
    uint32_t stackBottom, stackTop, ebp;
    void* creator;
    IStackTraceProgress* progress;
    bool dumbTrace, kpxTermination;
    const TPreparedStack* preparedStack;
    const bool* pAbort;
    std::vector<std::wstring>* pMinDebugInfos;
    bool dontAddTopItem;
    // state
    std::vector<TInternalStackItem> items;
    std::vector<uint32_t> frameSlots;  // return-address slots of the frame-pointer chain, descending
    std::vector<int> shown;
    std::wstring result;
    void* exceptAddr = nullptr;
    void* exceptFunc = nullptr;
    void* exceptFuncAddr = nullptr;

    bool Aborted() const { return pAbort && *pAbort; }
    void Progress(int v) {
        if (progress)
            progress->SetPosition(v);
    }
};

// The call before a return address, and its target when known; nil when none is found.
void* CallAndTargetBefore(uint32_t value, bool& hasTarget, void*& target);

// The phases, in their order.
void CollectPossibleStackItems(TWalk& w);
void RemoveRecursiveAreas(TWalk& w, bool removeLinks);
void InDeepChecks(TWalk& w);
void RealizeOptimalLinkChains(TWalk& w);
void FillFinalOutput(TWalk& w);
void ComposeResult(TWalk& w);

}  // namespace zun::stacktrace
