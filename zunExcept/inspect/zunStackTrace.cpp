#include "zunExcept/inspect/zunStackTrace.h"

#include <algorithm>

#include "Runtime/AppExceptions.h"
#include "zunExcept/inspect/zunMapFile.h"
#include "zunExcept/inspect/zunStackTraceInternal.h"
#include "zunExcept/support/zunZip.h"

using namespace zun::stacktrace;

extern "C" IMAGE_DOS_HEADER __ImageBase;  // this module's image, from the linker

namespace {

// ---- the walker's lock: a mutex, so that a walk whose thread was killed is noticed -----------------------

HANDLE g_lock = nullptr;

HANDLE Lock() {
    if (!g_lock) {
        HANDLE m = ::CreateMutexW(nullptr, FALSE, nullptr);
        if (m && ::InterlockedCompareExchangePointer(&g_lock, m, nullptr) != nullptr)
            ::CloseHandle(m);
    }
    return g_lock;
}

// Abandoned registries (a walk killed or faulted midway) are left as they are: freeing them half-built could fault.
void AbandonRegistries() {
    Registries = nullptr;
}

class TWalkLock {
  public:
    TWalkLock() {
        HANDLE m = Lock();
        if (!m)
            return;
        const DWORD r = ::WaitForSingleObject(m, INFINITE);
        held_ = r == WAIT_OBJECT_0 || r == WAIT_ABANDONED;
        if (r == WAIT_ABANDONED)
            AbandonRegistries();
    }
    ~TWalkLock() {
        if (held_)
            ::ReleaseMutex(g_lock);
    }
    bool Held() const { return held_; }

  private:
    bool held_ = false;
};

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

// Where a forced item's call or instruction is: the code address shown for it.
void* FirstLinkCode(const TInternalStackItem& it) {
    for (const TStackLink& l : it.Links[0].Items)
        if (l.CodeAddr)
            return l.CodeAddr;
    return nullptr;
}

// ---- phase 1: candidates ---------------------------------------------------------------------------------

void* CallAndTargetBefore(uint32_t value, bool& hasTarget, void*& target) {
    hasTarget = false;
    target = nullptr;
    MEMORY_BASIC_INFORMATION mbi;
    uint32_t from = value >= 7 ? value - 7 : 0;
    if (::VirtualQuery(reinterpret_cast<void*>(value - 1), &mbi, sizeof mbi) == sizeof mbi)
        from = std::max(from, Addr(mbi.BaseAddress));
    for (uint32_t at = from; at + 2 <= value; ++at) {
        const TCodeInfo ci = ParseCode(reinterpret_cast<void*>(at));
        if (ci.IsValid && Addr(ci.Next) == value && ci.Call) {
            hasTarget = ci.Target != nullptr;
            target = ci.Target;
            return reinterpret_cast<void*>(at);
        }
    }
    return nullptr;
}

bool IsFrameSlot(const TWalk& w, uint32_t slot) {
    return std::binary_search(w.frameSlots.begin(), w.frameSlots.end(), slot, std::greater<uint32_t>());
}

// AddStackItem: true when the candidate was stored.
bool AddStackItem(TWalk& w, uint32_t value, bool forced, bool dontKill) {
    if (w.items.size() >= CMaxItems)
        return false;
    if (value == Addr(GetTryFinallyExitRetAddr()) && value)
        return false;
    // The exception's own address is forced only as the walk's last item: the same value further out on the stack is
    // a copy (an argument, a saved location) or a return address, and has to pass the call checks like any other.
    if (w.items.empty() && w.creator && reinterpret_cast<void*>(value) == w.creator)
        forced = true;
    if (value <= 7)
        return false;
    uint32_t afterInstr = value, codeAddr = value - 1;
    if (forced) {
        const TCodeInfo ci = ParseCode(reinterpret_cast<void*>(value));
        if (ci.IsValid) {
            afterInstr = Addr(ci.Next);
            codeAddr = value;
        }
    }
    MEMORY_BASIC_INFORMATION mbi;
    if (::VirtualQuery(reinterpret_cast<void*>(codeAddr), &mbi, sizeof mbi) != sizeof mbi || mbi.State != MEM_COMMIT ||
        !mbi.AllocationBase)
        return false;
    if (!forced && !CouldBeAfterCall(value))
        return false;
    int module = -1;
    AddModule(static_cast<HMODULE>(mbi.AllocationBase), module);
    if (module >= 0 && !forced) {
        const TModuleRec& m = Reg().modules[module];
        if (!(m.codeBegin < value && value <= m.codeEnd))
            return false;
    }
    TInternalStackItem it;
    it.AfterInstr = reinterpret_cast<void*>(afterInstr);
    it.DontKill = forced || dontKill;
    it.TopItem = forced;
    it.Module = module;
    const int func = FindRoutineFor(codeAddr, afterInstr, module, nullptr);
    TStackLink link;
    link.Func = func;
    link.CodeAddr = reinterpret_cast<void*>(codeAddr);
    if (!forced) {
        void* after = it.AfterInstr;
        void* code = nullptr;
        bool hasTarget = false;
        void* target = nullptr;
        if (func >= 0 && CheckFunctionAreas(func, after)) {
            // The routine's own decoding decides: no call ending here, no return address.
            if (FindCodeAddrAndTarget(func, nullptr, after, false, hasTarget, code, target, nullptr)) {
                link.CodeAddr = code;
                it.CallFound = true;
            } else if (!dontKill) {
                return false;
            }
        } else if ((code = CallAndTargetBefore(value, hasTarget, target)) != nullptr) {
            link.CodeAddr = code;
            it.CallFound = true;
        }
        it.HasTarget = hasTarget;
        it.Target = target;
    } else if (w.isException && reinterpret_cast<void*>(value) == w.currentAddr) {
        // A raise: the item moves to the call of the raise routine.
        void* after = it.AfterInstr;
        void* code = nullptr;
        bool hasTarget = false;
        void* target = nullptr;
        if (func >= 0 &&
            FindCodeAddrAndTarget(func, reinterpret_cast<void*>(value), after, true, hasTarget, code, target,
                                  nullptr) &&
            code && Addr(after) == value) {
            link.CodeAddr = code;
            it.AfterInstr = after;
        } else if ((code = CallAndTargetBefore(value, hasTarget, target)) != nullptr && hasTarget) {
            // The raise call may end its routine: the address behind it can be the next routine's.
            const int t = AddFunction(target, L"", -1, false, false, nullptr);
            if (IsRaiseRoutine(target) || (t >= 0 && IsRaiseName(Reg().routines[t].name))) {
                link.CodeAddr = code;
                it.AfterInstr = reinterpret_cast<void*>(value);
                const int own = FindRoutineFor(Addr(code), value, module, nullptr);
                if (own >= 0)
                    link.Func = own;
            }
        }
    }
    it.Links[0].Items.push_back(link);
    w.items.push_back(std::move(it));
    return true;
}

// Keeps forced, frame-pointer and confirmed items: the call of a kept item must reach one of the next inner
// items up to the next DontKill item. Approves the routines so confirmed.
void ConfirmItems(TWalk& w) {
    std::vector<TInternalStackItem> kept;
    kept.reserve(w.items.size());
    // Innermost first.
    for (size_t n = w.items.size(); n-- > 0;) {
        TInternalStackItem& it = w.items[n];
        bool keep = it.DontKill || it.TopItem || (kept.empty() && it.CallFound);
        int reached = -1;
        if (!it.TopItem && it.HasTarget && it.Target) {
            const int t = AddFunction(it.Target, L"", -1, false, false, nullptr);
            // The inner items this call can reach: up to and including the next DontKill one.
            for (size_t k = kept.size(), seen = 0; k-- > 0 && seen < 16; ++seen) {
                const uint32_t x = Addr(FirstLinkCode(kept[k]));
                if (t >= 0 && FunctionReaches(t, x)) {
                    reached = t;
                    break;
                }
                if (kept[k].DontKill)
                    break;
            }
            if (t < 0)
                keep = true;  // a target that cannot be analysed cannot refute
            if (reached >= 0)
                keep = true;
        } else if (!it.TopItem && it.CallFound) {
            keep = true;  // an indirect call: its target is unknown
        }
        if (!keep)
            continue;
        if (reached >= 0)
            ApproveFunction(reached);
        if (!it.TopItem && it.CallFound && it.DontKill && it.Links[0].Items[0].Func >= 0)
            ApproveFunction(it.Links[0].Items[0].Func);
        kept.push_back(std::move(it));
    }
    std::reverse(kept.begin(), kept.end());
    w.items = std::move(kept);
}

void CollectPossibleStackItems(TWalk& w) {
    // The frame-pointer chain.
    w.frameSlots.reserve(64);
    for (uint32_t fp = w.ebp, prev = 0; fp && fp >= w.stackBottom && fp < w.stackTop - 4 && fp > prev;) {
        w.frameSlots.push_back(fp + 4);
        if (w.frameSlots.size() >= CMaxItems)
            break;
        uint32_t next;
        if (!TryRead(reinterpret_cast<void*>(fp), &next, 4, nullptr))
            break;
        prev = fp;
        if (next <= fp || next >= w.stackTop - 4)
            break;
        fp = next;
    }
    std::sort(w.frameSlots.begin(), w.frameSlots.end(), std::greater<uint32_t>());
    const bool creatorItem = w.creator && AddStackItem(w, Addr(w.creator), true, true);
    if (w.preparedStack) {
        const TPreparedStack& p = *w.preparedStack;
        const uint32_t count = PreparedStackCount(p.data(), static_cast<uint32_t>(p.size()));
        for (uint32_t i = 0; i < count; ++i) {
            TPreparedStackItem item;
            memcpy(&item, p.data() + 4 + i * 5, 5);
            AddStackItem(w, item.afterInstr, false, item.dontKill != 0);
            if ((i & 255) == 0) {
                w.Progress(static_cast<int>(25ull * i / count));
                if (w.Aborted())
                    return;
            }
        }
    } else if (w.stackTop > w.stackBottom + 4) {
        const uint32_t total = w.stackTop - w.stackBottom;
        uint32_t page[1024];
        uint32_t pageBase = 0;
        bool pageOk = false;
        bool skipNext = false;
        for (uint32_t slot = (w.stackTop - 4) & ~3u; slot >= w.stackBottom && slot >= 4; slot -= 4) {
            const uint32_t base = slot & ~4095u;
            if (!pageOk || base != pageBase) {
                pageBase = base;
                const uint32_t from = std::max(base, w.stackBottom & ~3u);
                const uint32_t to = std::min(base + 4096, w.stackTop);
                pageOk =
                    to > from && TryRead(reinterpret_cast<void*>(from), page + (from - base) / 4, to - from, nullptr);
                w.Progress(static_cast<int>(25ull * (w.stackTop - slot) / total));
                if (w.Aborted())
                    return;
            }
            if (skipNext) {
                skipNext = false;
                continue;
            }
            if (!pageOk)
                continue;
            const uint32_t value = page[(slot - base) / 4];
            if (value >= w.stackBottom && value < w.stackTop)
                continue;  // a frame or data pointer into the stack itself
            const bool fpSlot = IsFrameSlot(w, slot);
            if (AddStackItem(w, value, false, fpSlot) && fpSlot)
                skipNext = true;
        }
    }
    // The current position, unless the scan ended with it; the creator's item (first, forced) does not stand for it:
    // a thread that never ran has nothing on its stack but still has a position.
    const bool endsWithTop = !w.items.empty() && w.items.back().TopItem && !(w.items.size() == 1 && creatorItem);
    if (!w.dontAddTopItem && !endsWithTop && w.currentAddr)
        AddStackItem(w, Addr(w.currentAddr), true, true);
    ConfirmItems(w);
}

// ---- phases 2 and 5: recursion ---------------------------------------------------------------------------

void DeleteLinksTo(TWalk& w, int index) {
    for (TInternalStackItem& it : w.items)
        for (TLinkList& list : it.Links) {
            auto& v = list.Items;
            for (auto& l : v)
                if (l.Link == index)
                    l.Link = -1;
            list.Chosen = -1;
        }
    for (TLinkList& list : w.items[index].Links) {
        for (auto& l : list.Items)
            l.Link = -1;
        list.Chosen = -1;
    }
}

void RemoveRecursiveAreas(TWalk& w, bool removeLinks) {
    for (bool changed = true; changed;) {
        changed = false;
        std::vector<int> valid;
        for (size_t i = 0; i < w.items.size(); ++i)
            if (!w.items[i].Invalid && !w.items[i].TopItem)
                valid.push_back(static_cast<int>(i));
        // positions in `valid`, from the innermost outwards
        for (int p = static_cast<int>(valid.size()) - 1; p > 0 && !changed; --p) {
            const void* a = w.items[valid[p]].AfterInstr;
            int q = p - 1;
            while (q >= 0 && w.items[valid[q]].AfterInstr != a)
                --q;
            if (q < 0)
                continue;
            const int n = p - q;  // block length, the later copy is valid[q+1 .. p]
            if (q + 1 < n)
                continue;
            bool same = true;
            for (int k = 0; k < n && same; ++k)
                same = w.items[valid[q + 1 + k]].AfterInstr == w.items[valid[q + 1 - n + k]].AfterInstr;
            if (!same)
                continue;
            for (int k = q + 1; k <= p; ++k) {
                TInternalStackItem& it = w.items[valid[k]];
                it.DontKill = false;
                it.Invalid = true;
                if (removeLinks)
                    DeleteLinksTo(w, valid[k]);
            }
            changed = true;
        }
    }
}

// ---- phase 3: in-depth checks ----------------------------------------------------------------------------

void AddLink(TWalk& w, int outer, int inner, int func, void* outerCode, bool hasTarget, void* target) {
    for (const TStackLink& l : w.items[outer].Links[1].Items)
        if (l.Link == inner)
            return;
    TStackLink down;
    down.Link = inner;
    down.CodeAddr = outerCode;
    down.HasTarget = hasTarget;
    down.Target = target;
    down.Func = func;
    w.items[outer].Links[1].Items.push_back(down);
    TStackLink up;
    up.Link = outer;
    up.CodeAddr = FirstLinkCode(w.items[inner]);
    if (!up.CodeAddr)
        up.CodeAddr = w.items[inner].AfterInstr;
    up.Func = func;
    w.items[inner].Links[0].Items.push_back(up);
}

// Links the items that the call at item i reaches: the inner ones up to and including the next DontKill one.
void FillUpLink(TWalk& w, int i, bool hasTarget, void* target) {
    const int t = hasTarget && target ? AddFunction(target, L"", -1, false, false, nullptr) : -1;
    void* code = FirstLinkCode(w.items[i]);
    for (size_t k = i + 1; k < w.items.size() && k <= i + 64u; ++k) {
        TInternalStackItem& inner = w.items[k];
        if (!inner.Invalid) {
            if (!hasTarget)
                AddLink(w, i, static_cast<int>(k), -1, code, false, nullptr);
            else if (t < 0)
                break;  // a known target that cannot be analysed confirms nothing
            else if (FunctionReaches(t, Addr(FirstLinkCode(inner) ? FirstLinkCode(inner) : inner.AfterInstr)))
                AddLink(w, i, static_cast<int>(k), t, code, true, target);
        }
        if (inner.DontKill)
            break;
    }
}

void InDeepCheck(TWalk& w, int i) {
    TInternalStackItem& it = w.items[i];
    if (it.Invalid)
        return;
    const bool innermost = i + 1 == static_cast<int>(w.items.size());
    TRegistries& r = Reg();
    int approved = -1;
    for (size_t k = 0; k < it.Links[0].Items.size(); ++k)
        if (FunctionApproved(it.Links[0].Items[k].Func)) {
            approved = static_cast<int>(k);
            break;
        }
    if (approved < 0 && !it.TopItem) {
        for (size_t f = 0; f < r.routines.size(); ++f) {
            if (!r.routines[f].approved || r.routines[f].module != it.Module ||
                !CheckFunctionAreas(static_cast<int>(f), it.AfterInstr))
                continue;
            void* after = it.AfterInstr;
            void* code = nullptr;
            bool hasTarget = false;
            void* target = nullptr;
            if (FindCodeAddrAndTarget(static_cast<int>(f), nullptr, after, false, hasTarget, code, target, nullptr)) {
                TStackLink l;
                l.CodeAddr = code;
                l.Func = static_cast<int>(f);
                it.Links[0].Items.insert(it.Links[0].Items.begin(), l);
                it.HasTarget = hasTarget;
                it.Target = target;
                approved = 0;
            } else if (!it.DontKill) {
                it.Invalid = true;
                DeleteLinksTo(w, i);
                return;
            }
            break;
        }
    }
    if (innermost)
        return;
    if (approved >= 0) {
        const TStackLink keep = it.Links[0].Items[approved];
        // Other routines claimed for this item at another code address are wrong everywhere.
        for (const TStackLink& l : std::vector<TStackLink>(it.Links[0].Items))
            if (l.Func >= 0 && l.Func != keep.Func && l.CodeAddr != keep.CodeAddr && !r.routines[l.Func].approved) {
                r.routines[l.Func].invalid = true;
                for (TInternalStackItem& other : w.items)
                    for (TLinkList& list : other.Links) {
                        std::erase_if(list.Items, [&](const TStackLink& x) { return x.Func == l.Func; });
                        list.Chosen = -1;
                    }
            }
        void* after = it.AfterInstr;
        void* code = nullptr;
        bool hasTarget = it.HasTarget;
        void* target = it.Target;
        if (keep.Func >= 0 &&
            FindCodeAddrAndTarget(keep.Func, nullptr, after, false, hasTarget, code, target, nullptr)) {
            FillUpLink(w, i, hasTarget, target);
        } else {
            FillUpLink(w, i, it.HasTarget, it.Target);
        }
        return;
    }
    bool hasTarget = false;
    void* target = nullptr;
    if (it.TopItem) {
        FillUpLink(w, i, false, nullptr);
        return;
    }
    if (CallAndTargetBefore(Addr(it.AfterInstr), hasTarget, target))
        FillUpLink(w, i, hasTarget, target);
}

void InDeepChecks(TWalk& w) {
    const int n = static_cast<int>(w.items.size());
    for (int i = 0; i < n; ++i) {
        if (w.Aborted())
            return;
        if (i == 0 && w.creator)
            continue;
        InDeepCheck(w, i);
        w.Progress(25 + static_cast<int>(625ll * i / n));
    }
}

// ---- phase 4: chains -------------------------------------------------------------------------------------

bool HasLines(int module, void* address) {
    TRegistries& r = Reg();
    if (module < 0 || !r.modules[module].mapFile)
        return false;
    return r.modules[module].mapFile->FindLine(reinterpret_cast<char*>(address) - 1) > 0;
}

int64_t EvaluateLinks(TWalk& w, bool allFuncs, int from, int to, int depth) {
    if (w.Aborted())
        return QNone;
    const int dir = to > from ? 1 : 0;
    TLinkList& list = w.items[from].Links[dir];
    int64_t best = QNone;
    int chosen = -1;
    for (size_t k = 0; k < list.Items.size(); ++k) {
        TStackLink& l = list.Items[k];
        if (l.Link < 0 || (dir == 1 ? (l.Link > to || l.Link <= from) : (l.Link < to || l.Link >= from)) ||
            w.items[l.Link].Invalid)
            continue;
        if (l.Quality == 0) {
            int64_t q;
            if (l.Link == to)
                q = l.Func >= 0 ? QReachFunc : QReachNoFunc;
            else if (depth > 4096)
                q = QNone;
            else
                q = EvaluateLinks(w, allFuncs && l.Func >= 0, l.Link, to, depth + 1);
            int e;
            if (l.Func < 0) {
                q &= ~QAllFuncs;
                e = 0;
            } else {
                e = allFuncs ? 28 : ((q & QAllFuncs) ? 28 : 14);
                if (FunctionApproved(l.Func))
                    e += 14;
            }
            const TInternalStackItem& a = w.items[from];
            const TInternalStackItem& b = w.items[l.Link];
            TRegistries& r = Reg();
            if (a.Module >= 0 && b.Module >= 0 && r.modules[a.Module].mapFile) {
                const bool here = HasLines(a.Module, a.AfterInstr);
                const bool there = HasLines(b.Module, b.AfterInstr);
                e += here && there ? 9 : here ? 6 : 3;
            }
            q += int64_t(1) << e;
            l.Quality = q;
        }
        if (l.Quality > best) {
            best = l.Quality;
            chosen = static_cast<int>(k);
        }
    }
    list.Chosen = chosen;
    return best;
}

void RealizeOptimalLinkChain(TWalk& w, int a, int b) {
    if (b - a < 2)
        return;
    const int64_t forward = a < 0 ? 0 : EvaluateLinks(w, true, a, b, 0);
    const int64_t backward = (forward & QStopBackward) ? 0 : EvaluateLinks(w, true, b, a, 0);
    for (int k = a + 1; k < b; ++k)
        w.items[k].Invalid = true;
    if (forward > backward && a >= 0) {
        for (int at = a, steps = 0; at >= 0 && at < b && steps < b - a; ++steps) {
            const TLinkList& l = w.items[at].Links[1];
            if (l.Chosen < 0)
                break;
            at = l.Items[l.Chosen].Link;
            if (at <= a || at >= b)
                break;
            w.items[at].Invalid = false;
        }
    } else {
        for (int at = b, steps = 0; at > a && steps <= b - a; ++steps) {
            const TLinkList& l = w.items[at].Links[0];
            if (l.Chosen < 0)
                break;
            at = l.Items[l.Chosen].Link;
            if (at <= a || at >= b)
                break;
            w.items[at].Invalid = false;
        }
    }
}

void RealizeOptimalLinkChains(TWalk& w) {
    const int n = static_cast<int>(w.items.size());
    int b = -1;
    for (int i = n - 1; i >= 0; --i) {
        if (w.Aborted())
            return;
        if (!w.items[i].DontKill || w.items[i].Invalid)
            continue;
        if (b >= 0)
            RealizeOptimalLinkChain(w, i, b);
        b = i;
        w.Progress(650 + static_cast<int>(350ll * (n - i) / std::max(n, 1)));
    }
    if (b >= 0)
        RealizeOptimalLinkChain(w, -1, b);
}

// ---- final output ----------------------------------------------------------------------------------------

bool RoutineNamed(const std::wstring& name, const wchar_t* what) {
    return name == what ||
           (name.size() > wcslen(what) && name.ends_with(what) &&
            (name[name.size() - wcslen(what) - 1] == L'.' || name[name.size() - wcslen(what) - 1] == L'_'));
}

// The system's routine that starts every thread: nothing called it, so values further out on the stack are left
// from the thread's set-up (Wine: the frames of its internal start helpers).
bool IsThreadStartItem(const TFinal& f) {
    static const wchar_t* const kModules[] = {L"ntdll.dll", L"kernel32.dll"};
    static const wchar_t* const kNames[] = {L"RtlUserThreadStart", L"BaseThreadStart", L"BaseProcessStart"};
    bool system = false;
    for (const wchar_t* m : kModules)
        system = system || ::lstrcmpiW(f.Item.ModuleName.c_str(), m) == 0;
    if (!system)
        return false;
    for (const wchar_t* name : kNames)
        if (RoutineNamed(f.Item.FunctionName, name))
            return true;
    return false;
}

// Hides every item outside the innermost thread-start item, but the creator's.
void HideBelowThreadStart(TWalk& w) {
    const int n = static_cast<int>(w.items.size());
    for (int k = n - 1; k >= 0; --k) {
        if (w.items[k].Invalid || w.items[k].FinalOutput.Hidden || !IsThreadStartItem(w.items[k].FinalOutput))
            continue;
        for (int o = k - 1; o >= 0; --o)
            if (!(o == 0 && w.creator && w.items[0].TopItem))
                w.items[o].FinalOutput.Hidden = true;
        return;
    }
}

void FillFinalOutput(TWalk& w) {
    TRegistries& r = Reg();
    std::vector<const TMapFile*> reported;
    for (int i = static_cast<int>(w.items.size()) - 1; i >= 0; --i) {
        TInternalStackItem& it = w.items[i];
        if (it.Invalid)
            continue;
        TFinal& f = it.FinalOutput;
        const TStackLink* use = nullptr;
        for (const TStackLink& l : it.Links[0].Items)
            if (FunctionApproved(l.Func) && l.CodeAddr) {
                use = &l;
                break;
            }
        if (!use)
            for (const TStackLink& l : it.Links[0].Items)
                if (l.CodeAddr) {
                    use = &l;
                    break;
                }
        if (!use && it.Links[0].Chosen >= 0)
            use = &it.Links[0].Items[it.Links[0].Chosen];
        f.Item.Addr = use && use->CodeAddr ? use->CodeAddr : it.AfterInstr;
        int func = use ? use->Func : -1;
        if (func < 0)
            for (const TStackLink& l : it.Links[0].Items)
                if (l.Func >= 0 && CheckFunctionAreas(l.Func, reinterpret_cast<char*>(f.Item.Addr) + 1)) {
                    func = l.Func;
                    break;
                }
        if (func >= 0 && func < static_cast<int>(r.routines.size())) {
            f.Item.FunctionName = r.routines[func].name;
            f.FuncStart = r.routines[func].info.EntryPoint;
        }
        const int module = it.Module >= 0 ? it.Module : ModuleOfAddress(Addr(f.Item.Addr));
        if (module < 0) {
            f.Item.ModuleName = L"???";
        } else {
            f.Item.ModuleName = r.modules[module].fileName;
            if (const TMapFile* map = r.modules[module].mapFile) {
                const TMfPublic p = map->FindPublic(f.Item.Addr);
                if (p.IsValid && (f.Item.FunctionName.empty() || !f.FuncStart || f.FuncStart != p.Address)) {
                    if (f.Item.FunctionName.empty() || f.Item.FunctionName.find(L".@label") == std::wstring::npos) {
                        f.Item.FunctionName = p.Name;
                        f.FuncStart = p.Address;
                    }
                }
                const TMfSegment s = map->FindSegment(true, f.Item.Addr);
                if (s.IsValid)
                    f.Item.UnitName = s.Unit_;
                const int line = map->FindLine(f.Item.Addr);
                f.AbsLine = line > 0 ? line : 0;
                int startLine = 0;
                if (w.showRelativeLines && f.FuncStart && f.AbsLine > 0)
                    startLine = map->FindLine(f.FuncStart);
                if (startLine > 0) {
                    f.Item.relLine = f.AbsLine - startLine;
                    f.Item.Line = f.AbsLine;
                } else {
                    f.Item.relLine = f.AbsLine;
                    f.Item.Line = 0;
                }
                if (w.pMinDebugInfos && !map->MinDebugInfo().empty() &&
                    std::find(reported.begin(), reported.end(), map) == reported.end()) {
                    reported.push_back(map);
                    w.pMinDebugInfos->push_back(map->MinDebugInfo() + L"|" + r.modules[module].fileName);
                }
            } else if (f.Item.FunctionName.empty() && f.FuncStart) {
                f.Item.FunctionName = GetFunctionName(module, f.FuncStart);
            }
            // Where neither the map nor the checks name it, outside the program the nearest export (or the entry
            // point) below stands for the routine, as when the candidate was taken.
            if (f.Item.FunctionName.empty() && r.modules[module].module != ::GetModuleHandleW(nullptr)) {
                if (void* start = NearestExportBelow(r.modules[module], Addr(f.Item.Addr))) {
                    f.FuncStart = start;
                    f.Item.FunctionName = GetFunctionName(module, start);
                }
            }
        }
        if (f.FuncStart && Addr(f.FuncStart) <= Addr(f.Item.Addr))
            f.Item.relAddr = Addr(f.Item.Addr) - Addr(f.FuncStart);
        else
            f.FuncStart = nullptr;
    }
    // The raise machinery's own levels.
    const int n = static_cast<int>(w.items.size());
    auto hideFrom = [&](int at, bool keepInnermost) {
        int innermost = -1;
        for (int k = n - 1; k >= 0; --k)
            if (!w.items[k].Invalid) {
                innermost = k;
                break;
            }
        for (int k = at; k < n; ++k)
            if (!w.items[k].Invalid && !(keepInnermost && k == innermost))
                w.items[k].FinalOutput.Hidden = true;
    };
    if (w.kpxTermination)
        for (int k = n - 1; k >= 0; --k) {
            const std::wstring& name = w.items[k].FinalOutput.Item.FunctionName;
            if (!w.items[k].Invalid && (name == L"_ThrowExceptionLDTC" || name == L"_ReThrowException")) {
                hideFrom(k, false);
                break;
            }
        }
    if (w.preparedStack)
        for (int k = n - 1; k >= 0; --k) {
            if (w.items[k].Invalid || !RoutineNamed(w.items[k].FinalOutput.Item.FunctionName, L"Rt_ExceptionHandler"))
                continue;
            hideFrom(k, true);
            for (int o = k - 1; o >= 0; --o)
                if (!w.items[o].Invalid) {
                    if (RoutineNamed(w.items[o].FinalOutput.Item.FunctionName, L"KiUserExceptionDispatcher"))
                        w.items[o].FinalOutput.Hidden = true;
                    break;
                }
            break;
        }
    HideBelowThreadStart(w);
    for (int k = n - 1; k >= 0; --k)
        if (!w.items[k].Invalid && !w.items[k].FinalOutput.Hidden) {
            w.exceptAddr = w.items[k].FinalOutput.Item.Addr;
            break;
        }
}

std::wstring PadRight(const std::wstring& s, size_t width) {
    return s.size() >= width ? s : s + std::wstring(width - s.size(), L' ');
}

std::wstring PadLeft(const std::wstring& s, size_t width) {
    return s.size() >= width ? s : std::wstring(width - s.size(), L' ') + s;
}

// Lower-case hex, zero-padded to at least digits.
std::wstring Hex(uint32_t v, int digits) {
    std::wstring s;
    do {
        s.insert(s.begin(), L"0123456789abcdef"[v & 15]);
        v >>= 4;
    } while (v);
    if (static_cast<int>(s.size()) < digits)
        s.insert(0, digits - s.size(), L'0');
    return s;
}

void ComposeResult(TWalk& w) {
    w.shown.clear();
    void* last = nullptr;
    for (int i = static_cast<int>(w.items.size()) - 1; i >= 0; --i) {
        const TInternalStackItem& it = w.items[i];
        if (it.Invalid || it.FinalOutput.Hidden)
            continue;
        const TStackItem& s = it.FinalOutput.Item;
        const bool show =
            it.TopItem || (i == 0 && w.creator) || (!s.FunctionName.empty() && (s.relLine > 0 || !w.hideUglyItems));
        if (!show)
            continue;
        if (!w.shown.empty() && s.Addr == last)
            continue;
        last = s.Addr;
        w.shown.push_back(i);
    }
    int relDigits = 0;
    size_t moduleW = 0, unitW = 0, lineW = 0, relW = 0;
    bool relColumn = false, unitColumn = false, lineColumn = false, relLineColumn = false;
    auto relText = [&](const TInternalStackItem& it) {
        const TStackItem& s = it.FinalOutput.Item;
        if (s.relLine == 0 && s.Line == 0)
            return std::wstring();
        return w.showRelativeLines && s.Line > 0 ? RelativeLineText(s.relLine) : std::to_wstring(s.relLine);
    };
    for (int i : w.shown) {
        const TFinal& f = w.items[i].FinalOutput;
        if (w.showRelativeAddrs && f.FuncStart && Addr(f.FuncStart) < Addr(f.Item.Addr)) {
            relColumn = true;
            relDigits = std::max(relDigits, static_cast<int>(Hex(f.Item.relAddr, 1).size()));
        }
        moduleW = std::max(moduleW, f.Item.ModuleName.size());
        if (!f.Item.UnitName.empty()) {
            unitColumn = true;
            unitW = std::max(unitW, f.Item.UnitName.size());
        }
        if (f.Item.Line > 0) {
            lineColumn = true;
            lineW = std::max(lineW, std::to_wstring(f.Item.Line).size());
        }
        const std::wstring rt = relText(w.items[i]);
        if (!rt.empty()) {
            relLineColumn = true;
            relW = std::max(relW, rt.size());
        }
    }
    std::wstring out;
    for (size_t n = 0; n < w.shown.size(); ++n) {
        const TFinal& f = w.items[w.shown[n]].FinalOutput;
        std::wstring line = Hex(Addr(f.Item.Addr), 8) + L" ";
        if (relColumn)
            line += L"+" + Hex(f.FuncStart ? f.Item.relAddr : 0, relDigits) + L" ";
        line += PadRight(f.Item.ModuleName, moduleW) + L" ";
        if (unitColumn)
            line += PadRight(f.Item.UnitName, unitW) + L" ";
        if (lineColumn)
            line += (f.Item.Line > 0 ? PadLeft(std::to_wstring(f.Item.Line), lineW) : std::wstring(lineW, L' ')) + L" ";
        if (relLineColumn)
            line += PadLeft(relText(w.items[w.shown[n]]), relW) + L" ";
        line += f.Item.FunctionName;
        while (!line.empty() && line.back() == L' ')
            line.pop_back();
        if (n)
            out += L"\r\n";
        out += line;
    }
    w.result = std::move(out);
    // The innermost routine with a start and a line, else the first shown one with a start.
    for (int i : w.shown) {
        const TFinal& f = w.items[i].FinalOutput;
        if (f.FuncStart && f.AbsLine > 0) {
            w.exceptFunc = f.FuncStart;
            w.exceptFuncAddr = f.Item.Addr;
            return;
        }
    }
    for (int i : w.shown) {
        const TFinal& f = w.items[i].FinalOutput;
        if (f.FuncStart) {
            w.exceptFunc = f.FuncStart;
            w.exceptFuncAddr = f.Item.Addr;
            return;
        }
    }
}

uint32_t LowerCrc(uint32_t crc, const std::wstring& s) {
    std::wstring lower = s;
    if (!lower.empty())
        ::CharLowerBuffW(lower.data(), static_cast<DWORD>(lower.size()));
    return UpdateCrc32(crc, lower.data(), static_cast<uint32_t>(lower.size() * 2));
}

// ---- phases under the quiet boundary ---------------------------------------------------------------------

struct TPhaseCall {
    TWalk* walk;
    void (*phase)(TWalk&);
};

void RunPhaseCall(void* p) {
    auto* c = static_cast<TPhaseCall*>(p);
    c->phase(*c->walk);
}

void Phase2(TWalk& w) {
    RemoveRecursiveAreas(w, true);
}
void Phase5(TWalk& w) {
    RemoveRecursiveAreas(w, false);
}

}  // namespace

uint32_t PreparedStackCount(const void* data, uint32_t length) {
    if (!data || length < 4)
        return 0;
    int32_t count;
    memcpy(&count, data, 4);
    if (count <= 0)
        return 0;
    return std::min<uint32_t>(static_cast<uint32_t>(count), (length - 4) / 5);
}

bool CouldBeAfterCall(uint32_t value) {
    if (value <= 7)
        return false;
    uint8_t b[8];
    if (!TryRead(reinterpret_cast<const void*>(value - 8), b, 8, nullptr))
        return false;
    auto reg23 = [](uint8_t m) { return (m & 0x30) == 0x10; };
    return b[3] == 0xE8 || (b[6] == 0xFF && reg23(b[7])) || (b[5] == 0xFF && reg23(b[6])) ||
           (b[4] == 0xFF && reg23(b[5])) || (b[2] == 0xFF && reg23(b[3])) || (b[1] == 0xFF && reg23(b[2])) ||
           b[1] == 0x9A;
}

void* CallBefore(void* afterCall) {
    bool hasTarget;
    void* target;
    return CallAndTargetBefore(Addr(afterCall), hasTarget, target);
}

__attribute__((noinline)) std::wstring StackTrace(bool hideUglyItems,
                                                  bool showRelativeAddrs,
                                                  bool showRelativeLines,
                                                  TStackTrace* stackTrace,
                                                  const CONTEXT* context,
                                                  void* currentAddr,
                                                  bool isException,
                                                  bool extException,
                                                  uint32_t stackBottom,
                                                  uint32_t stackTop,
                                                  void* creator,
                                                  void** exceptAddr,
                                                  void** exceptFunc,
                                                  void** exceptFuncAddr,
                                                  IStackTraceProgress* progressAlert,
                                                  uint32_t ebp,
                                                  bool dumbTrace,
                                                  bool kpxTermination,
                                                  const TPreparedStack* preparedStack,
                                                  const bool* pAbort,
                                                  uint32_t* pCrc1,
                                                  uint32_t* pCrc2,
                                                  bool* pOwnCodeHasLines,
                                                  std::vector<std::wstring>* pMinDebugInfos,
                                                  bool dontAddTopItem) {
    if (stackTrace)
        stackTrace->clear();
    try {
        void** frame = static_cast<void**>(__builtin_frame_address(0));
        if (!isException && !currentAddr) {
            currentAddr = CallBefore(frame[1]);
            if (!currentAddr)
                currentAddr = frame[1];
        }
        if (!stackBottom)
            stackBottom = context && !preparedStack ? context->Esp : Addr(frame + 2);
        if (!stackTop)
            stackTop = GetStackTop();
        if (!ebp)
            ebp = context ? context->Ebp : Addr(frame[0]);
        if (stackTop - stackBottom > CMaxStackBytes && !preparedStack)
            stackBottom = stackTop - CMaxStackBytes;
        TWalkLock lock;
        if (!lock.Held())
            return {};
        Reg().jumpDepth = 0;  // no registration is under way while the lock is free
        TWalk w{};
        w.hideUglyItems = hideUglyItems;
        w.showRelativeAddrs = showRelativeAddrs;
        w.showRelativeLines = showRelativeLines;
        w.currentAddr = currentAddr;
        w.isException = isException;
        w.stackBottom = stackBottom;
        w.stackTop = stackTop;
        w.ebp = ebp;
        w.creator = creator;
        w.progress = progressAlert;
        w.dumbTrace = dumbTrace;
        w.kpxTermination = kpxTermination;
        w.preparedStack = preparedStack && preparedStack->size() >= 4 ? preparedStack : nullptr;
        w.pAbort = pAbort;
        w.pMinDebugInfos = pMinDebugInfos;
        w.dontAddTopItem = dontAddTopItem;
        struct TPhase {
            const wchar_t* name;
            void (*fn)(TWalk&);
        };
        const TPhase phases[] = {
            {L"CollectPossibleStackItems", &CollectPossibleStackItems},
            {L"RemoveRecursiveStackAreas", &Phase2},
            {L"InDeepChecks", &InDeepChecks},
            {L"RealizeOptimalLinkChains", &RealizeOptimalLinkChains},
            {L"RemoveRecursiveAreas", &Phase5},
            {L"FillFinalOutput", &FillFinalOutput},
            {L"ComposeResult", &ComposeResult},
        };
        for (const TPhase& phase : phases) {
            if (w.Aborted())
                break;  // the text is composed last: an aborted walk answers it empty
            if (phase.fn == &RealizeOptimalLinkChains && dumbTrace)
                continue;
            TPhaseCall call{&w, phase.fn};
            void* faultAddr = nullptr;
            if (!Runtime::RunQuiet(&RunPhaseCall, &call, &faultAddr)) {
                // The registries may be half-updated: start afresh next time.
                AbandonRegistries();
                std::wstring text = std::wstring(L">> internal error in ") + phase.name;
                if (faultAddr && faultAddr != reinterpret_cast<void*>(1))
                    text += L":\r\n" + StackAddrToStr(faultAddr, showRelativeAddrs, showRelativeLines);
                if (isException && currentAddr)
                    text += L"\r\n>> original exception location: \r\n" +
                            StackAddrToStr(currentAddr, showRelativeAddrs, showRelativeLines);
                return text;
            }
        }
        w.Progress(1000);
        if (exceptAddr)
            *exceptAddr = w.exceptAddr;
        if (exceptFunc)
            *exceptFunc = w.exceptFunc;
        if (exceptFuncAddr)
            *exceptFuncAddr = w.exceptFuncAddr;
        if (stackTrace) {
            stackTrace->reserve(w.shown.size());
            for (int i : w.shown)
                stackTrace->push_back(w.items[i].FinalOutput.Item);
        }
        if (pCrc1 && pCrc2 && pOwnCodeHasLines) {
            *pCrc1 = *pCrc2 = 0;
            *pOwnCodeHasLines = false;
            bool first = true;
            for (int i : w.shown) {
                const TFinal& f = w.items[i].FinalOutput;
                uint32_t v;
                if (f.FuncStart && !f.Item.ModuleName.empty() && !f.Item.FunctionName.empty()) {
                    v = Addr(f.Item.Addr) - Addr(f.FuncStart);
                    v = LowerCrc(v, f.Item.ModuleName);
                    if (!f.Item.UnitName.empty())
                        v = LowerCrc(v, f.Item.UnitName);
                    v = LowerCrc(v, f.Item.FunctionName);
                } else {
                    v = Addr(f.Item.Addr);
                }
                if (first) {
                    *pCrc1 = *pCrc2 = v;
                    first = false;
                } else {
                    *pCrc2 = UpdateCrc32(*pCrc2, &v, 4);
                }
                if (f.Item.relLine > 0)
                    *pOwnCodeHasLines = true;
            }
        }
        return std::move(w.result);
    } catch (...) {
        return {};
    }
}

// ---- lock and lifetime -----------------------------------------------------------------------------------

void WithStackTraceLock(void (*fn)(void* data), void* data) {
    TWalkLock lock;
    if (lock.Held())
        fn(data);
}

void ClearStackTraceCaches() {
    TWalkLock lock;
    if (!lock.Held())
        return;
    delete Registries;
    Registries = nullptr;
}

void InitializeZunStackTrace() {
    StackTraceWin9x = (::GetVersion() & 0x80000000u) != 0;
    Lock();
}

void FinalizeZunStackTrace() {
    ClearStackTraceCaches();
    // A DLL copy gives its lock back at each free; the program's lasts as long as the process (a late walk may
    // still take it).
    if (reinterpret_cast<HMODULE>(&__ImageBase) != ::GetModuleHandleW(nullptr))
        if (HANDLE m = ::InterlockedExchangePointer(&g_lock, nullptr))
            ::CloseHandle(m);
}
