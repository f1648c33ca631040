// The listing of an analysed routine: labels, case tables, exception-handler tables and line numbers.
#include "zunExcept/inspect/zunDisAsm.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>

#include "zunExcept/inspect/zunDisAsmDecoded.h"

using namespace zun::disasm;

// ---- listing -------------------------------------------------------------------------------------------------

namespace {

// Converts UTF-8 to UTF-16 in two passes, the first asking MultiByteToWideChar for the length and
// the second filling a buffer of exactly that size; an empty input skips both calls, and a failed
// conversion yields n = 0 and so an empty result.
std::wstring Widen(const std::string& s) {
    std::wstring w;
    if (!s.empty()) {
        const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
        w.resize(static_cast<size_t>(n));
        MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    }
    return w;
}

// Name of a class in an exception-handler table (a type_info pointer), read fault-free; "EUnknown" when unreadable.
std::string ClassNameAt(uint32_t typeInfo) {
    // Reads the name pointer stored 4 bytes into the type_info object, then copies the name one
    // byte at a time.
    uint32_t namePtr = 0;
    if (!TryRead(Ptr<void>(typeInfo + 4), &namePtr, 4, nullptr) || namePtr == 0) {
        return "EUnknown";
    }
    std::string name;
    char c = 0;
    // At most 200 characters are taken, so a name with no terminator within that span, or a read
    // that fails part-way, leaves c non-zero and is rejected below.
    while (name.size() < 200 && TryRead(Ptr<void>(namePtr + name.size()), &c, 1, nullptr) && c != 0) {
        name += c;
    }
    if (name.empty() || c != 0) {
        return "EUnknown";
    }
    // A leading '*' is removed so that the demangler gets a plain mangled name; for example
    // "St9exception" becomes "std::exception". When demangling fails it returns null and the
    // mangled name is kept.
    if (name[0] == '*')
        name.erase(0, 1);
    int status = 0;
    char* demangled = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    if (demangled != nullptr) {
        name = demangled;
        free(demangled);
    }
    return name;
}

// One output row. Rows made here start with an 8-digit address and a blank, so text from index 9
// onward is the content that Text shifts right to make room for line numbers.
struct ListLine {
    std::string text;
    uint32_t address;
    bool exceptLine;
    int line = 0;  // from the line callback, once the listing is composed
};

// Compose fills lines_ in address order and Text renders them. fi_ is a reference, so the
// TFunctionInfo must outlive the Listing.
class Listing {
  public:
    Listing(const TFunctionInfo& fi, const void* exceptAddr, bool autoDelimiters)
        : fi_(fi), except_(Addr(exceptAddr)), auto_(autoDelimiters) {}

    bool Compose();
    std::wstring Text(int maxLines) const;

  private:
    void Header();
    void LineWidth();
    void CaseTable(const TCodeArea& area);
    void ExceptTable(const TCodeArea& area);
    // lastEnd: the end of the last area, after which no delimiter is added.
    void Code(const TCodeArea& area, uint32_t lastEnd);
    std::string Label(const TCodeArea& a) const {
        return Addr(a.AreaBegin) == Addr(fi_.EntryPoint) ? header_ : "loc_" + CodeToHex(a.AreaBegin, false);
    }
    // Only plain code areas count as branch targets; case tables and handler tables never take a
    // label.
    const TCodeArea* AreaAt(uint32_t a) const {
        for (const TCodeArea& ar : fi_.CodeAreas) {
            if (Addr(ar.AreaBegin) == a && !ar.CaseBlock && !ar.OnExceptBlock)
                return &ar;
        }
        return nullptr;
    }
    void Add(uint32_t address, std::string text, bool exceptLine = false) {
        addressOnlyLast_ = false;
        lines_.push_back({std::move(text), address, exceptLine});
    }
    // A row holding only the address acts as a visual gap. Consecutive calls produce a single row
    // until Add resets the flag.
    void AddressOnly(uint32_t address) {
        if (!addressOnlyLast_) {
            lines_.push_back({Hex(address, 8), address, false});
            addressOnlyLast_ = true;
        }
    }
    // delimiterLast_ is set after Add because Add does not clear it; callers use it to avoid
    // stacking two delimiters.
    void Delimiter(uint32_t address) {
        AddressOnly(address);
        Add(address, Hex(address, 8) + " ; ---------------------------------------------------------");
        delimiterLast_ = true;
        AddressOnly(address);
    }

    const TFunctionInfo& fi_;
    // 0 means no exception address was given, so no row is marked.
    uint32_t except_;
    bool auto_;
    std::string header_;
    int width_ = 0;
    std::vector<ListLine> lines_;
    bool addressOnlyLast_ = false;
    bool delimiterLast_ = false;
    uint32_t lastInstruction_ = 0;
    bool haveInstruction_ = false;
    bool lastWasCode_ = false;
};

// The routine's name for the entry label.
void Listing::Header() {
    ModuleImage image;
    const bool inImage = ImageOf(fi_.EntryPoint, image);
    // Passes the image base as the module handle when the entry point lies inside an image;
    // otherwise it passes null. An unnamed routine gets "sub_" plus its address.
    const std::string name = FindProcName(inImage ? Ptr<HINSTANCE__>(image.base) : nullptr, fi_.EntryPoint);
    header_ = name.empty() ? "sub_" + CodeToHex(fi_.EntryPoint, false) : "public " + name;
}

// The width of the line column: the widest line number of the listing (an inlined header's lines may be longer
// than the routine's own); 0 when no line is known.
void Listing::LineWidth() {
    width_ = 0;
    if (LineCallback == nullptr)
        return;
    for (ListLine& l : lines_) {
        l.line = LineCallback(Ptr<void>(l.address), nullptr, nullptr);
        if (l.line > 0)
            width_ = std::max(width_, static_cast<int>(std::to_string(l.line).size()));
    }
}

void Listing::CaseTable(const TCodeArea& area) {
    const uint32_t begin = Addr(area.AreaBegin);
    const uint32_t end = Addr(area.AreaEnd);
    // A table that directly follows code is set off by a delimiter, or by a gap row when a
    // delimiter already ends the code.
    if (auto_) {
        if (lastWasCode_ && !delimiterLast_) {
            Delimiter(lastInstruction_);
        } else if (haveInstruction_) {
            AddressOnly(lastInstruction_);
        }
    }
    // AreaEnd is the address of the last byte, so an entry fits while e + 3 <= end. For example,
    // begin 0x1000 and end 0x100B give entries at 0x1000, 0x1004 and 0x1008. An unreadable entry
    // prints as loc_0.
    for (uint32_t e = begin; e + 3 <= end; e += 4) {
        uint32_t target = 0;
        TryRead(Ptr<void>(e), &target, 4, nullptr);
        std::string text = "  dd loc_" + Hex(target, 1);
        if (e == begin) {
            PadTo(text, 31);
            text += "  ; case jump table";
        }
        Add(e, Hex(e, 8) + " " + text);
    }
    delimiterLast_ = false;
    lastWasCode_ = false;
}

void Listing::ExceptTable(const TCodeArea& area) {
    const uint32_t begin = Addr(area.AreaBegin);
    uint32_t count = 0;
    // The table is a 4-byte count followed by 8-byte pairs of type_info pointer and handler
    // address. The count is capped at 256 entries.
    TryRead(Ptr<void>(begin), &count, 4, nullptr);
    std::vector<std::pair<std::string, uint32_t>> pairs;
    // Starts at 4, the length of "else". With "Exception" the width is 9, so "  on Exception do"
    // is 17 characters and the else row is padded to the same 17.
    size_t longest = 4;
    for (uint32_t i = 0; i < count && i < 256; ++i) {
        uint32_t cls = 0, handler = 0;
        TryRead(Ptr<void>(begin + 4 + 8 * i), &cls, 4, nullptr);
        TryRead(Ptr<void>(begin + 8 + 8 * i), &handler, 4, nullptr);
        std::string n = cls == 0 ? std::string() : ClassNameAt(cls);
        longest = std::max(longest, n.size());
        pairs.emplace_back(n, handler);
    }
    for (uint32_t i = 0; i < pairs.size(); ++i) {
        std::string text;
        if (pairs[i].first.empty()) {
            text = "  else";
            PadTo(text, 2 + 3 + longest + 3);
        } else {
            text = "  on " + pairs[i].first;
            PadTo(text, 5 + longest);
            text += " do";
        }
        text += " loc_" + Hex(pairs[i].second, 1);
        Add(begin + 4 + 8 * i, Hex(begin + 4 + 8 * i, 8) + " " + text);
    }
    delimiterLast_ = false;
    lastWasCode_ = false;
}

void Listing::Code(const TCodeArea& area, uint32_t lastEnd) {
    const uint32_t begin = Addr(area.AreaBegin);
    const uint32_t end = Addr(area.AreaEnd);
    const bool isEntry = begin == Addr(fi_.EntryPoint);
    // A label is printed for the entry area, and, with auto delimiters, for any area that
    // something jumps to.
    if (isEntry || (auto_ && area.CalledFrom != nullptr)) {
        if (haveInstruction_)
            AddressOnly(lastInstruction_);
        std::string label = Label(area) + ":";
        if (isEntry) {
            PadTo(label, 31);
            label += "  ; function entry point";
        }
        Add(begin, Hex(begin, 8) + " " + label);
    }
    // A copy of the area's register state is advanced through each instruction, so ParseCode can
    // resolve indirect targets.
    TRegState regs = area.Registers;
    for (uint32_t p = begin; p <= end;) {
        std::string text;
        TCodeInfo info = ParseCode(Ptr<void>(p), text, &regs, true);
        const uint32_t next = Addr(info.Next);
        // The loop ends when the decoder makes no progress, for example on bytes that cannot be
        // read.
        if (next <= p)
            break;
        const TCodeArea* targetArea = info.Target != nullptr ? AreaAt(Addr(info.Target)) : nullptr;
        // A target that begins a known code area replaces the operand. The text is cut at the
        // first blank from index 11 onward, padded to column 19, and given the area's label.
        if (targetArea != nullptr && text.size() > 11) {
            const size_t blank = text.find(' ', 11);
            if (blank != std::string::npos)
                text.resize(blank);
            PadTo(text, 19);
            if (text.back() != ' ')
                text += ' ';
            text += Label(*targetArea);
        }
        const bool isExcept = except_ != 0 && p == except_;
        // Index 9 is the first character after the address, so '>' marks the instruction at the
        // exception address.
        if (isExcept && text.size() > 9)
            text[9] = '>';
        Add(p, text, isExcept);
        delimiterLast_ = false;
        lastInstruction_ = p;
        haveInstruction_ = true;
        lastWasCode_ = true;
        // No separator is added after the final instruction of the last area.
        const bool more = next <= lastEnd;
        if (auto_ && more) {
            const uint16_t op = info.Opcode;
            // These opcodes cover the ret, retf, iret and jmp forms; 0xFF counts only when decoded
            // as an indirect jmp. A jump into the exception helpers gets no delimiter.
            const bool uncond = op == 0xC2 || op == 0xC3 || op == 0xCA || op == 0xCB || op == 0xCF || op == 0xE9 ||
                                op == 0xEA || op == 0xEB || (op == 0xFF && info.Jmp);
            const bool handler = info.Target != nullptr &&
                                 (info.Target == GetHandleAnyExceptionAddr() ||
                                  info.Target == GetHandleOnExceptionAddr() || info.Target == GetHandleFinallyAddr());
            if (uncond && !handler) {
                Delimiter(p);
            } else if (info.Call || info.Jmp) {
                AddressOnly(p);
            }
        }
        p = next;
    }
}

bool Listing::Compose() {
    Header();
    std::vector<const TCodeArea*> order;
    for (const TCodeArea& a : fi_.CodeAreas) {
        if (a.AreaEnd != nullptr)
            order.push_back(&a);
    }
    std::sort(order.begin(), order.end(),
              [](const TCodeArea* a, const TCodeArea* b) { return Addr(a->AreaBegin) < Addr(b->AreaBegin); });
    for (size_t i = 1; i < order.size(); ++i) {
        // Ends are inclusive, so areas that touch as well as areas that overlap abort the listing
        // before any row is added.
        if (Addr(order[i]->AreaBegin) <= Addr(order[i - 1]->AreaEnd))
            return false;
    }
    for (const TCodeArea* area : order) {
        if (area->CaseBlock) {
            CaseTable(*area);
        } else if (area->OnExceptBlock) {
            ExceptTable(*area);
        } else {
            Code(*area, Addr(order.back()->AreaEnd));
        }
    }
    // Runs last, because the width depends on every row.
    LineWidth();
    return true;
}

std::wstring Listing::Text(int maxLines) const {
    std::vector<std::string> out;
    int previous = -1;
    for (const ListLine& l : lines_) {
        std::string t = l.text;
        if (width_ > 0) {
            const int line = l.line;
            std::string number = std::to_string(line);
            if (number.size() < static_cast<size_t>(width_))
                number.insert(0, width_ - number.size(), '0');
            // Rows of at most 9 characters are gap rows and get the number appended, but only when
            // it changes. Longer rows get the number at index 9, or blanks of the same width when
            // the line repeats, to keep the columns aligned.
            if (t.size() <= 9) {
                if (line != previous)
                    t += " " + number;
            } else if (line != previous) {
                t.insert(9, number + " ");
            } else {
                t.insert(9, std::string(static_cast<size_t>(width_) + 1, ' '));
            }
            previous = line;
        }
        out.push_back(t);
    }
    if (maxLines > 0) {
        size_t at = out.size();
        for (size_t i = 0; i < lines_.size(); ++i) {
            if (lines_[i].exceptLine) {
                at = i;
                break;
            }
        }
        std::vector<std::string> cut;
        size_t from = 0;
        // Leading rows are dropped only when the exception row lies beyond maxLines * 12 / 10.
        // With maxLines 10 and the exception at row 30, rows 20 to 40 are kept, with "[...]"
        // marking each cut.
        if (at != out.size() && at > static_cast<size_t>(maxLines) * 12 / 10) {
            cut.push_back("[...]");
            from = at - static_cast<size_t>(maxLines);
        }
        // With no exception row the window starts at the top and keeps maxLines + 1 rows.
        const size_t pivot = at == out.size() ? 0 : at;
        size_t to = out.size();
        if (to > pivot + 1 + static_cast<size_t>(maxLines))
            to = pivot + 1 + static_cast<size_t>(maxLines);
        for (size_t i = from; i < to; ++i)
            cut.push_back(out[i]);
        if (to < out.size())
            cut.push_back("[...]");
        out.swap(cut);
    }
    std::string all;
    for (size_t i = 0; i < out.size(); ++i) {
        if (i > 0)
            all += "\r\n";
        all += out[i];
    }
    return Widen(all);
}

}  // namespace

TFunctionInfo ParseFunctionEx(const void* func,
                              std::wstring& disAsm,
                              const void* exceptAddr,
                              int maxLines,
                              bool autoDelimiters) {
    // fi is returned in every case. The text stays empty when no area was found, and holds a fixed
    // message when the areas overlap.
    TFunctionInfo fi = ParseFunction(func);
    disAsm.clear();
    if (fi.CodeAreas.empty()) {
        return fi;
    }
    Listing listing(fi, exceptAddr, autoDelimiters);
    if (!listing.Compose()) {
        disAsm = L"Internal error in ParseFunction while composing the disassembling string...  :-(";
        return fi;
    }
    disAsm = listing.Text(maxLines);
    return fi;
}
