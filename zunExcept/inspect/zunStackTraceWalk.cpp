/*
 * Finds the return addresses on a thread's stack and decides which of them form the call chain.
 * Phase 1 collects candidates from a raw stack scan or a prepared list, guided by the
 * frame-pointer chain, plus the creator and the current position. It keeps those whose calls can
 * reach an inner item. The recursion phases drop repeated blocks, and the in-depth checks link
 * each item to the inner items its call reaches. StackTrace sets the defaults, runs every phase on
 * one TWalk under a lock and a fault boundary, and hands out the text, items and CRCs.
 */
#include "zunExcept/inspect/zunStackTraceWalk.h"

#include <algorithm>

#include "Runtime/AppExceptions.h"
#include "zunExcept/inspect/zunMapFile.h"
#include "zunExcept/support/zunZip.h"

namespace zun::stacktrace {

// Where a forced item's call or instruction is: the code address shown for it.
void* FirstLinkCode(const TInternalStackItem& it) {
    for (const TStackLink& l : it.Links[0].Items)
        if (l.CodeAddr)
            return l.CodeAddr;
    return nullptr;
}

// ---- phase 1: candidates ---------------------------------------------------------------------------------

void* CallAndTargetBefore(uint32_t value, bool& hasTarget, void*& target) {
    // Scans the up to 7 bytes before value, farthest start first, for an instruction of at least 2
    // bytes that decodes as a call ending exactly at value. With value 0x401005 the scan begins at
    // 0x400FFE, and a 5-byte call at 0x401000 ends there and is returned. target is filled only
    // when the call's target is known.
    hasTarget = false;
    target = nullptr;
    MEMORY_BASIC_INFORMATION mbi;
    uint32_t from = value >= 7 ? value - 7 : 0;
    // The start never drops below the base of the memory region that holds value-1.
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
    // frameSlots is sorted in descending order, so the search needs the same greater-than
    // ordering.
    return std::binary_search(w.frameSlots.begin(), w.frameSlots.end(), slot, std::greater<uint32_t>());
}

// AddStackItem: true when the candidate was stored.
bool AddStackItem(TWalk& w, uint32_t value, bool forced, bool dontKill) {
    // Candidates beyond CMaxItems are refused, as is the return address of the try-finally exit
    // helper.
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
    // An unforced value is a return address, so its code is taken at value-1, inside the call. A
    // forced value is an instruction address; when it decodes, the after-address becomes the next
    // instruction.
    uint32_t afterInstr = value, codeAddr = value - 1;
    if (forced) {
        const TCodeInfo ci = ParseCode(reinterpret_cast<void*>(value));
        if (ci.IsValid) {
            afterInstr = Addr(ci.Next);
            codeAddr = value;
        }
    }
    MEMORY_BASIC_INFORMATION mbi;
    // The code byte must lie in committed memory that belongs to an allocation. That allocation's
    // base is then registered as the module.
    if (::VirtualQuery(reinterpret_cast<void*>(codeAddr), &mbi, sizeof mbi) != sizeof mbi || mbi.State != MEM_COMMIT ||
        !mbi.AllocationBase)
        return false;
    if (!forced && !CouldBeAfterCall(value))
        return false;
    int module = -1;
    AddModule(static_cast<HMODULE>(mbi.AllocationBase), module);
    // Unforced values must satisfy codeBegin < value <= codeEnd for their module.
    if (module >= 0 && !forced) {
        const TModuleRec& m = Reg().modules[module];
        if (!(m.codeBegin < value && value <= m.codeEnd))
            return false;
    }
    TInternalStackItem it;
    it.AfterInstr = reinterpret_cast<void*>(afterInstr);
    // Forced items are always TopItem and DontKill, so neither ConfirmItems nor the recursion
    // passes drop them.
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
        // A routine that covers the address decides alone: its decoding must find the call, or the
        // item is refused unless dontKill. Without such a routine, the raw byte scan may find a
        // call, and an item with no call found is still stored.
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
        // The routine's decoding is accepted only when it yields a code address and leaves the
        // after-address at value.
        if (func >= 0 &&
            FindCodeAddrAndTarget(func, reinterpret_cast<void*>(value), after, true, hasTarget, code, target,
                                  nullptr) &&
            code && Addr(after) == value) {
            link.CodeAddr = code;
            it.AfterInstr = after;
        } else if ((code = CallAndTargetBefore(value, hasTarget, target)) != nullptr && hasTarget) {
            // The raise call may end its routine: the address behind it can be the next routine's.
            const int t = AddFunction(target, L"", -1, false, false, nullptr);
            // The direct target counts as a raise when it is a known raise routine or its
            // registered name is a raise name. The item then sits on that call, and its routine is
            // looked up again from the call's address.
            if (IsRaiseRoutine(target) || (t >= 0 && IsRaiseName(Reg().routines[t].name))) {
                link.CodeAddr = code;
                it.AfterInstr = reinterpret_cast<void*>(value);
                const int own = FindRoutineFor(Addr(code), value, module, nullptr);
                if (own >= 0)
                    link.Func = own;
            }
        }
    }
    // Each stored item begins with exactly one up link, in Links[0].
    it.Links[0].Items.push_back(link);
    w.items.push_back(std::move(it));
    return true;
}

// Keeps forced, frame-pointer and confirmed items: the call of a kept item must reach one of the next inner
// items up to the next DontKill item. Approves the routines so confirmed.
void ConfirmItems(TWalk& w) {
    // Walks innermost first and builds kept in that order, so kept.back() is the nearest kept item
    // inward of the one being tested; the result is then reversed to outermost first. The
    // innermost item with a call found is kept without any target check.
    std::vector<TInternalStackItem> kept;
    kept.reserve(w.items.size());
    // Innermost first.
    for (size_t n = w.items.size(); n-- > 0;) {
        TInternalStackItem& it = w.items[n];
        bool keep = it.DontKill || it.TopItem || (kept.empty() && it.CallFound);
        int reached = -1;
        // A direct call is tested against up to 16 kept items, nearest first, stopping after a
        // DontKill one. An item whose target reaches none of them, and that is neither DontKill
        // nor TopItem, is dropped.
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
        // The reached target routine is approved for later phases. A DontKill item with a call
        // found also approves its own routine.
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
    // Follows saved frame pointers while each lies inside [stackBottom, stackTop-4) and above the
    // previous one; the slot at fp+4 of each frame holds its return address. The chain ends on an
    // unreadable word, a next pointer not above fp, or CMaxItems slots.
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
    // The creator goes in first, as a forced DontKill item, so when it is stored it is item 0.
    const bool creatorItem = w.creator && AddStackItem(w, Addr(w.creator), true, true);
    if (w.preparedStack) {
        const TPreparedStack& p = *w.preparedStack;
        // A prepared stack is a 4-byte header followed by 5-byte records, each giving an
        // after-address and a DontKill flag. Progress is reported every 256 records, on the 0 to
        // 25 scale of phase 1.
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
        // Scans from the highest 4-aligned slot down to stackBottom, reading each 4 KiB page of
        // the stack once into page, clamped to the stack's ends. The slot >= 4 test keeps the
        // unsigned counter from wrapping.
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
            // A frame slot at fp+4 that gave an item has the saved frame pointer just below it, at
            // fp. skipNext passes over that word.
            if (skipNext) {
                skipNext = false;
                continue;
            }
            if (!pageOk)
                continue;
            const uint32_t value = page[(slot - base) / 4];
            // Skips pointers into the stack itself.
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
    // ConfirmItems then drops the candidates whose calls cannot be confirmed.
    ConfirmItems(w);
}

// ---- phases 2 and 5: recursion ---------------------------------------------------------------------------

void DeleteLinksTo(TWalk& w, int index) {
    // Clears every link that points at index and resets Chosen on every list of every item. It
    // also clears the item's own link targets, so chains must be chosen afresh.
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

// Repeats until a pass changes nothing, restarting after each removal. A block is removed when the
// items just outside it repeat it by AfterInstr. For example, outer-to-inner A B A B gives p=3,
// q=1, n=2; the copies match, so the inner A B is marked invalid. Forced and invalid items take no
// part.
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
            // There must be room outside the block for a whole earlier copy of it.
            if (q + 1 < n)
                continue;
            bool same = true;
            for (int k = 0; k < n && same; ++k)
                same = w.items[valid[q + 1 + k]].AfterInstr == w.items[valid[q + 1 - n + k]].AfterInstr;
            if (!same)
                continue;
            for (int k = q + 1; k <= p; ++k) {
                TInternalStackItem& it = w.items[valid[k]];
                // DontKill is cleared so that the invalid item no longer stops FillUpLink's inward
                // search.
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
    // The outer item's down link goes into Links[1] and the inner item's matching up link into
    // Links[0]; a second link between the same pair is ignored. The up link's code is the inner
    // item's first code address, or its AfterInstr when it has none.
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
    // Checks at most 64 items inward of i, stopping after the first DontKill one. Without a direct
    // target every valid item is linked; with a target that cannot be registered, none is;
    // otherwise only the items the routine reaches are linked.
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

// Approves or refutes one item, then links it inward. An item with an approved routine among its
// links keeps that link. Otherwise the first approved routine of the same module that covers
// AfterInstr decides: a call found by its decoding becomes the first link, and no call invalidates
// a non-DontKill item.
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
    // The innermost item has nothing inward to link.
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
        // The target comes from the kept routine's decoding where that succeeds, otherwise from
        // the target stored for the item.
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
    // A forced item without an approved routine links inward the way an indirect call would.
    if (it.TopItem) {
        FillUpLink(w, i, false, nullptr);
        return;
    }
    // Otherwise the raw call scan supplies the target. An item with no call before it gets no
    // links.
    if (CallAndTargetBefore(Addr(it.AfterInstr), hasTarget, target))
        FillUpLink(w, i, hasTarget, target);
}

// Skips the creator's item 0 and reports progress on a 25 to 650 scale. For example, with n = 100,
// item 50 reports 25 + 312 = 337.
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

}  // namespace zun::stacktrace

using namespace zun::stacktrace;

namespace {

// Lower-cases a copy so that names differing only in case give the same CRC, then feeds its UTF-16
// bytes, two per character.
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

// Adapter that gives Runtime::RunQuiet a plain callback taking one pointer.
void RunPhaseCall(void* p) {
    auto* c = static_cast<TPhaseCall*>(p);
    c->phase(*c->walk);
}

// Phase 2 also deletes links to the removed items; phase 5, which runs after the chains are
// chosen, keeps them.
void Phase2(TWalk& w) {
    RemoveRecursiveAreas(w, true);
}
void Phase5(TWalk& w) {
    RemoveRecursiveAreas(w, false);
}

}  // namespace

// Returns the start of the call that returns to afterCall, or null when none decodes.
void* CallBefore(void* afterCall) {
    bool hasTarget;
    void* target;
    return CallAndTargetBefore(Addr(afterCall), hasTarget, target);
}

// noinline keeps this function's own frame, so frame[0] is its saved frame pointer and frame[1]
// the return address into the caller. The text comes back empty when the lock is not held, the
// walk aborts or an exception is thrown.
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
    // Cleared first, so every early return leaves an empty list.
    if (stackTrace)
        stackTrace->clear();
    try {
        void** frame = static_cast<void**>(__builtin_frame_address(0));
        // For a plain trace with no position, the position is the caller's call instruction, or
        // the return address when no call decodes before it.
        if (!isException && !currentAddr) {
            currentAddr = CallBefore(frame[1]);
            if (!currentAddr)
                currentAddr = frame[1];
        }
        // The bottom defaults to the context's stack pointer when there is no prepared stack,
        // otherwise to the caller's stack just above the return address. The frame chain starts at
        // the context's Ebp or at this function's saved frame pointer.
        if (!stackBottom)
            stackBottom = context && !preparedStack ? context->Esp : Addr(frame + 2);
        if (!stackTop)
            stackTop = GetStackTop();
        if (!ebp)
            ebp = context ? context->Ebp : Addr(frame[0]);
        // Without a prepared stack, the scan is capped at CMaxStackBytes below the top.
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
        // A prepared stack shorter than its 4-byte header is ignored.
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
        // The phases run in this fixed order on the same walk; dumbTrace skips the chain choice.
        for (const TPhase& phase : phases) {
            if (w.Aborted())
                break;  // the text is composed last: an aborted walk answers it empty
            if (phase.fn == &RealizeOptimalLinkChains && dumbTrace)
                continue;
            TPhaseCall call{&w, phase.fn};
            void* faultAddr = nullptr;
            // Each phase runs under RunQuiet. A failure abandons the registries and returns a text
            // naming the phase, with the fault location and the exception's own location when
            // these are known.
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
        // Items are copied in shown order, innermost first.
        if (stackTrace) {
            stackTrace->reserve(w.shown.size());
            for (int i : w.shown)
                stackTrace->push_back(w.items[i].FinalOutput.Item);
        }
        // All three pointers are required. Each shown item gives a value: its offset in the
        // routine folded with the lower-cased module, unit and routine names when these are known,
        // otherwise its raw address. pCrc1 is the innermost item's value; pCrc2 starts from it and
        // folds in the 4 bytes of each further value.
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
                // Set when any shown item has a positive relLine.
                if (f.Item.relLine > 0)
                    *pOwnCodeHasLines = true;
            }
        }
        return std::move(w.result);
    } catch (...) {
        return {};
    }
}
