/*
 * Turns the walked items into the final trace. FillFinalOutput runs first: for each valid item it
 * picks a link, code address, routine name and module, and takes public names, unit and line
 * numbers from the module's map file where there is one. It then hides the raise machinery's
 * levels and everything outside the innermost thread start, and records the innermost visible
 * address. ComposeResult then picks the shown items, sizes the optional columns and writes one
 * line per item into w.result. Items run outermost first, so both walk from the last index to
 * reach the innermost item first.
 */
#include "zunExcept/inspect/zunStackTraceWalk.h"

#include <algorithm>

#include "zunExcept/inspect/zunMapFile.h"

namespace zun::stacktrace {

// ---- final output ----------------------------------------------------------------------------------------

bool RoutineNamed(const std::wstring& name, const wchar_t* what) {
    // Matches the exact name, or a name that ends in what right after a '.' or '_'. With what
    // "Foo", both "Unit.Foo" and "_Foo" match, but "Unit.xFoo" does not, because the character
    // before the suffix is 'x'.
    return name == what ||
           (name.size() > wcslen(what) && name.ends_with(what) &&
            (name[name.size() - wcslen(what) - 1] == L'.' || name[name.size() - wcslen(what) - 1] == L'_'));
}

// The system's routine that starts every thread: nothing called it, so values further out on the stack are left
// from the thread's set-up (Wine: the frames of its internal start helpers).
bool IsThreadStartItem(const TFinal& f) {
    // Module names are compared case-insensitively through lstrcmpiW. Only items in one of these
    // two modules are tested against the routine names.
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
        // Only the innermost qualifying item counts, since the function returns after it. Every
        // item outward of it is hidden, except item 0 when there is a creator and item 0 is a
        // forced item.
        for (int o = k - 1; o >= 0; --o)
            if (!(o == 0 && w.creator && w.items[0].TopItem))
                w.items[o].FinalOutput.Hidden = true;
        return;
    }
}

// Fills FinalOutput for every valid item, then applies the hiding rules in this order: raise
// machinery, prepared-stack handler, thread start. exceptAddr is read only after all of them.
void FillFinalOutput(TWalk& w) {
    TRegistries& r = Reg();
    // Map files whose MinDebugInfo has already been appended, so each map is reported only once.
    std::vector<const TMapFile*> reported;
    for (int i = static_cast<int>(w.items.size()) - 1; i >= 0; --i) {
        TInternalStackItem& it = w.items[i];
        if (it.Invalid)
            continue;
        TFinal& f = it.FinalOutput;
        const TStackLink* use = nullptr;
        // Link preference: the first approved routine with a code address, then any link with a
        // code address, then the link marked Chosen, which may be negative.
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
        // When no link carries a code address, the shown address falls back to AfterInstr.
        f.Item.Addr = use && use->CodeAddr ? use->CodeAddr : it.AfterInstr;
        int func = use ? use->Func : -1;
        // Without a routine from the chosen link, the first link whose routine's areas cover the
        // byte after the shown address is used.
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
                // A map public replaces the name when there is no name, no start, or a start that
                // differs from the public's address. A name containing ".@label" is kept as it is.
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
                // Each map's MinDebugInfo is appended once, as the info, then '|', then the
                // module's file name.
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
        // A start above the address is cleared, so the columns and CRCs treat the routine start as
        // unknown. For example, start 0x401000 and address 0x401034 give relAddr 0x34.
        if (f.FuncStart && Addr(f.FuncStart) <= Addr(f.Item.Addr))
            f.Item.relAddr = Addr(f.Item.Addr) - Addr(f.FuncStart);
        else
            f.FuncStart = nullptr;
    }
    // The raise machinery's own levels.
    const int n = static_cast<int>(w.items.size());
    // Hides every valid item from index at inwards. With keepInnermost, the innermost valid item
    // stays visible.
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
    // The innermost item named _ThrowExceptionLDTC or _ReThrowException is hidden, together with
    // every item inside it.
    if (w.kpxTermination)
        for (int k = n - 1; k >= 0; --k) {
            const std::wstring& name = w.items[k].FinalOutput.Item.FunctionName;
            if (!w.items[k].Invalid && (name == L"_ThrowExceptionLDTC" || name == L"_ReThrowException")) {
                hideFrom(k, false);
                break;
            }
        }
    // The innermost Rt_ExceptionHandler and the items inside it are hidden, except the innermost
    // valid one. The next valid item outward is also hidden when it is KiUserExceptionDispatcher.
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
    // The innermost item still visible gives exceptAddr. When every item is hidden, exceptAddr
    // stays untouched.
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
    // The do-while loop makes 0 still give one digit. Hex(0x1a, 4) gives "001a", and a value wider
    // than digits is never cut.
    do {
        s.insert(s.begin(), L"0123456789abcdef"[v & 15]);
        v >>= 4;
    } while (v);
    if (static_cast<int>(s.size()) < digits)
        s.insert(0, digits - s.size(), L'0');
    return s;
}

// Needs FillFinalOutput to have run first. w.shown lists item indices innermost first, and
// w.result gets lines joined by CRLF with none after the last line.
void ComposeResult(TWalk& w) {
    w.shown.clear();
    void* last = nullptr;
    for (int i = static_cast<int>(w.items.size()) - 1; i >= 0; --i) {
        const TInternalStackItem& it = w.items[i];
        if (it.Invalid || it.FinalOutput.Hidden)
            continue;
        const TStackItem& s = it.FinalOutput.Item;
        // Forced items and the creator's item are always shown. Other items need a routine name,
        // and when hideUglyItems is set they also need a positive relLine.
        const bool show =
            it.TopItem || (i == 0 && w.creator) || (!s.FunctionName.empty() && (s.relLine > 0 || !w.hideUglyItems));
        if (!show)
            continue;
        // An item whose address equals the one shown just before it is dropped, so adjacent
        // repeats appear once.
        if (!w.shown.empty() && s.Addr == last)
            continue;
        last = s.Addr;
        w.shown.push_back(i);
    }
    int relDigits = 0;
    size_t moduleW = 0, unitW = 0, lineW = 0, relW = 0;
    bool relColumn = false, unitColumn = false, lineColumn = false, relLineColumn = false;
    // Returns empty when the item has no line. With relative lines and an absolute line it goes
    // through RelativeLineText, otherwise it is the plain number.
    auto relText = [&](const TInternalStackItem& it) {
        const TStackItem& s = it.FinalOutput.Item;
        if (s.relLine == 0 && s.Line == 0)
            return std::wstring();
        return w.showRelativeLines && s.Line > 0 ? RelativeLineText(s.relLine) : std::to_wstring(s.relLine);
    };
    // First pass: each optional column exists only when some shown item has data for it, and its
    // width is that of the widest entry.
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
        // Each line is the address as 8 hex digits, then the optional offset, module, unit,
        // right-aligned line and relative-line columns, then the name. Trailing spaces left by
        // empty columns are trimmed.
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
        // AbsLine is set only from a map line, so routines with map data are preferred. When
        // neither loop finds a start, exceptFunc and exceptFuncAddr stay untouched.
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
}  // namespace zun::stacktrace
