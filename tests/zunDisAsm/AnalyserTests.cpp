// Function analysis over synthetic routines assembled with nasm (synthetic.asm), and listings against goldens.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <typeinfo>

#include "GoldenFile.h"
#include "TestCode.h"
#include "zunExcept/inspect/zunDisAsm.h"

extern "C" {
// Each name is an entry label in synthetic.asm; declaring them as char arrays lets the tests reach
// operands at byte offsets, such as synth_seh + 4 or synth_finally + 8.
extern char synth_ret[], synth_shortjmp[], synth_case[], synth_seh[], synth_noreturn[], synth_custom_noreturn[];
extern char synth_calls_custom[], synth_loop[], synth_regcall[], synth_unknownjmp[], synth_onexcept[];
extern char synth_onexcept_big[], synth_handle_on[], synth_handle_any[], synth_anyexcept[], synth_far[];
extern char synth_interceptable[], synth_finally[], synth_handle_finally[], synth_invalid[], synth_farjmp[];
// A data cell in synthetic.asm; only its address is used, to replace that address with the word
// "cell" in the far call listing.
extern void* synth_cell;
}

namespace {

// Addresses are compared as 32-bit integers, so A(x) - A(y) is a plain byte distance between two
// code addresses.
uint32_t A(const void* p) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

// Only the third, fourth and sixth slots get routines (synth_handle_any, synth_handle_on,
// synth_handle_finally); the handler-table and finally tests depend on these three, and the other
// slots stay null.
TFunctionInfo Parse(const void* f) {
    return ParseFunction_(f, nullptr, synth_handle_any, synth_handle_on, nullptr, synth_handle_finally, nullptr);
}

// Matches only an area that starts exactly at begin; an area that merely contains begin does not
// count.
bool HasArea(const TFunctionInfo& fi, const void* begin) {
    return std::any_of(fi.CodeAreas.begin(), fi.CodeAreas.end(),
                       [&](const TCodeArea& a) { return a.AreaBegin == begin; });
}

// AreaEnd is the last byte, inclusive, so a one-byte ret gives AreaBegin == AreaEnd == entry and
// CodeLen 1.
TEST(Analyser, SingleRet) {
    TFunctionInfo fi = Parse(synth_ret);
    EXPECT_TRUE(fi.IsValid);
    ASSERT_EQ(fi.CodeAreas.size(), 1u);
    EXPECT_EQ(fi.CodeAreas[0].AreaBegin, synth_ret);
    EXPECT_EQ(fi.CodeAreas[0].AreaEnd, synth_ret);
    EXPECT_EQ(fi.CodeLen, 1);
    EXPECT_EQ(fi.CodeBegin, synth_ret);
    EXPECT_FALSE(fi.Interceptable);
    EXPECT_TRUE(fi.Copy.IsValid);
    EXPECT_EQ(fi.Copy.BufferLen, 5);
}

TEST(Analyser, Interceptable) {
    // A routine that opens with a short jump is not interceptable, while the 13-byte
    // synth_interceptable is.
    EXPECT_FALSE(Parse(synth_shortjmp).Interceptable);
    TFunctionInfo fi = Parse(synth_interceptable);
    EXPECT_TRUE(fi.IsValid);
    EXPECT_TRUE(fi.Interceptable);
    EXPECT_EQ(fi.CodeLen, 13);
}

TEST(Analyser, JumpTableRightBehindTheJump) {
    TFunctionInfo fi = Parse(synth_case);
    ASSERT_TRUE(fi.IsValid);
    int caseBlocks = 0;
    const TCodeArea* table = nullptr;
    for (const TCodeArea& a : fi.CodeAreas) {
        if (a.CaseBlock) {
            ++caseBlocks;
            table = &a;
        }
    }
    ASSERT_EQ(caseBlocks, 1);
    // The table spans 24 bytes, which is 6 entries of 4 bytes; the loop below checks those 6.
    EXPECT_EQ(A(table->AreaEnd) - A(table->AreaBegin) + 1, 24u);
    const auto* entries = reinterpret_cast<void* const*>(table->AreaBegin);
    // The table sits right behind a 7-byte indirect jump, so that jump starts 7 bytes before the
    // table, and every case target must name it as CalledFrom.
    const uint32_t jump = A(table->AreaBegin) - 7;
    for (int i = 0; i < 6; ++i) {
        auto it = std::find_if(fi.CodeAreas.begin(), fi.CodeAreas.end(),
                               [&](const TCodeArea& a) { return a.AreaBegin == entries[i]; });
        ASSERT_NE(it, fi.CodeAreas.end()) << i;
        EXPECT_EQ(A(it->CalledFrom), jump) << i;
    }
    // Each table entry resolved to an area, so no target is left unknown.
    EXPECT_TRUE(fi.UnknownTargets.empty());
}

TEST(Analyser, ExceptionFrameHandler) {
    TFunctionInfo fi = Parse(synth_seh);
    ASSERT_TRUE(fi.IsValid);
    // push ebp; mov ebp, esp; push imm32 -> handler operand at +4
    void* handler = *reinterpret_cast<void**>(synth_seh + 4);
    EXPECT_TRUE(HasArea(fi, handler));
    // The handler area is the last code: CodeBegin + CodeLen lands 6 bytes past the handler's
    // first byte.
    EXPECT_EQ(A(fi.CodeBegin) + static_cast<uint32_t>(fi.CodeLen), A(handler) + 6);
}

TEST(Analyser, NoReturnCallEndsTheArea) {
    TFunctionInfo fi = Parse(synth_noreturn);
    EXPECT_TRUE(fi.IsValid) << fi.LastErrorNo;
    EXPECT_EQ(fi.CodeLen, 8);  // push, mov, call
    // A routine registered at run time.
    EXPECT_FALSE(Parse(synth_calls_custom).IsValid);
    AddNoReturnRoutine(synth_custom_noreturn);
    EXPECT_TRUE(IsNoReturnRoutine(synth_custom_noreturn));
    fi = Parse(synth_calls_custom);
    EXPECT_TRUE(fi.IsValid);
    EXPECT_EQ(fi.CodeLen, 8);
}

TEST(Analyser, NoReturnRoutinesOfTheRuntime) {
    // Runtime routines that never return are recognised without any registration.
    EXPECT_TRUE(IsNoReturnRoutine(reinterpret_cast<void*>(&abort)));
    EXPECT_TRUE(IsNoReturnRoutine(reinterpret_cast<void*>(&ExitProcess)));
    EXPECT_TRUE(IsNoReturnRoutine(reinterpret_cast<void*>(&std::terminate)));
    EXPECT_FALSE(IsNoReturnRoutine(synth_ret));
}

TEST(Analyser, BackwardBranchSplitsTheArea) {
    TFunctionInfo fi = Parse(synth_loop);
    ASSERT_TRUE(fi.IsValid);
    // xor eax, eax (2 bytes), then the loop head
    ASSERT_EQ(fi.CodeAreas.size(), 2u);
    // Area 0 holds only the 2-byte xor (bytes 0 and 1, inclusive end); the backward jb targets
    // offset 2, which starts a second area.
    EXPECT_EQ(A(fi.CodeAreas[0].AreaEnd), A(synth_loop) + 1);
    EXPECT_EQ(A(fi.CodeAreas[1].AreaBegin), A(synth_loop) + 2);
    EXPECT_NE(fi.CodeAreas[1].AreaEnd, nullptr);
    // By the offsets listed above LoopLines, the ret sits at 8, so the code runs 0..8 and CodeLen
    // is 9.
    EXPECT_EQ(fi.CodeLen, 9);
}

// A call through a register that was loaded from a cell resolves to synth_ret, is recorded as a
// far call and leaves no unknown target.
TEST(Analyser, RegisterLoadedCellGivesFarCall) {
    TFunctionInfo fi = Parse(synth_regcall);
    ASSERT_TRUE(fi.IsValid);
    ASSERT_EQ(fi.FarCalls.size(), 1u);
    EXPECT_TRUE(fi.FarCalls[0].Call);
    EXPECT_EQ(fi.FarCalls[0].Target, synth_ret);
    EXPECT_TRUE(fi.UnknownTargets.empty());
}

TEST(Analyser, UnknownJumpAndGap) {
    TFunctionInfo fi = Parse(synth_unknownjmp);
    ASSERT_TRUE(fi.IsValid);
    ASSERT_EQ(fi.UnknownTargets.size(), 1u);
    // A jump through a register with no known value is listed as an unknown target, not as a call.
    EXPECT_FALSE(fi.UnknownTargets[0].Call);
    EXPECT_EQ(fi.CodeLen, 23);
    EXPECT_TRUE(HasArea(fi, synth_unknownjmp + 12));  // the hole after jmp eax, parsed as a gap
}

TEST(Analyser, HandleOnExceptionTable) {
    TFunctionInfo fi = Parse(synth_onexcept);
    ASSERT_TRUE(fi.IsValid);
    const TCodeArea* table = nullptr;
    for (const TCodeArea& a : fi.CodeAreas) {
        if (a.OnExceptBlock)
            table = &a;
    }
    ASSERT_NE(table, nullptr);
    // 20 bytes: a 4-byte count followed by two 8-byte entries; words[1..2] and words[3..4] are the
    // entries, so words[2] and words[4] are the second word of each, the handler addresses.
    EXPECT_EQ(A(table->AreaEnd) - A(table->AreaBegin) + 1, 2u * 8 + 4);
    const auto* words = reinterpret_cast<void* const*>(table->AreaBegin);
    EXPECT_TRUE(HasArea(fi, words[2]));
    EXPECT_TRUE(HasArea(fi, words[4]));
    // A count of 256 is no table.
    fi = Parse(synth_onexcept_big);
    for (const TCodeArea& a : fi.CodeAreas)
        EXPECT_FALSE(a.OnExceptBlock);
}

TEST(Analyser, HandleAnyAndFinally) {
    TFunctionInfo fi = Parse(synth_anyexcept);
    ASSERT_TRUE(fi.IsValid);
    // The code 8 bytes into synth_anyexcept must be analysed as an area of its own.
    EXPECT_TRUE(HasArea(fi, synth_anyexcept + 8));
    fi = Parse(synth_finally);
    ASSERT_TRUE(fi.IsValid);
    // the continuation pushed before the finally part
    void* after = *reinterpret_cast<void**>(synth_finally + 8);
    EXPECT_TRUE(HasArea(fi, after));
}

TEST(Analyser, FarCalls) {
    TFunctionInfo fi = Parse(synth_far);
    ASSERT_TRUE(fi.IsValid);
    // synth_far yields three far calls: the first goes through a cell (PPTarget set), the second
    // is relative.
    ASSERT_EQ(fi.FarCalls.size(), 3u);
    EXPECT_EQ(fi.FarCalls[0].Target, synth_ret);
    EXPECT_NE(fi.FarCalls[0].PPTarget, nullptr);
    EXPECT_TRUE(fi.FarCalls[1].RelTarget);
    // The copy buffer is 8 bytes larger than the code itself.
    EXPECT_EQ(fi.Copy.BufferLen, fi.CodeLen + 4 + 4);
}

TEST(Analyser, InvalidCodeAndUncommittedEntry) {
    TFunctionInfo fi = Parse(synth_invalid);
    EXPECT_FALSE(fi.IsValid);
    // An invalid byte stops analysis with this error number, pointing at the byte after the entry,
    // while the areas parsed so far are kept.
    EXPECT_EQ(fi.LastErrorNo, 0x770001u);
    EXPECT_EQ(fi.LastErrorAddr, synth_invalid + 1);
    EXPECT_EQ(fi.LastErrorStr, L"Invalid code!");
    EXPECT_FALSE(fi.CodeAreas.empty());

    // The page is only reserved, never committed, so reading its first byte fails and analysis
    // reports an error number and a message.
    void* reserved = VirtualAlloc(nullptr, 0x1000, MEM_RESERVE, PAGE_NOACCESS);
    ASSERT_NE(reserved, nullptr);
    fi = Parse(reserved);
    EXPECT_FALSE(fi.IsValid);
    EXPECT_EQ(fi.LastErrorNo, 87u);
    EXPECT_FALSE(fi.LastErrorStr.empty());
    VirtualFree(reserved, 0, MEM_RELEASE);
}

// ud2 and ud1 always raise: like a return they end the area, and the routine is valid up to them.
TEST(Analyser, UndefinedInstructionEndsTheArea) {
    struct Case {
        const char* bytes;  // test eax, eax; jz +1; ret; then the trap and filler
        int codeLen;
    };
    // Each case is 5 bytes of test/jz/ret plus a trap: ud2 (0f 0b) gives 5+2 = 7, ud1 with a
    // register operand (0f b9 c0) gives 5+3 = 8, and ud1 with [esp+4] (0f b9 44 24 04) gives 5+5 =
    // 10; jz skips the ret, so ret ends one area and the trap ends the other, giving 2 areas.
    const Case cases[] = {
        {"85 c0 74 01 c3 0f 0b cc cc", 7},
        {"85 c0 74 01 c3 0f b9 c0 cc", 8},
        {"85 c0 74 01 c3 0f b9 44 24 04 cc", 10},
    };
    TestCode code;
    ASSERT_TRUE(code.Ok());
    for (const Case& c : cases) {
        // The bytes are placed by TestCode and analysed from their first byte, so CodeBegin must
        // equal f.
        uint8_t* f = code.Put(HexBytes(c.bytes));
        TFunctionInfo fi = Parse(f);
        EXPECT_TRUE(fi.IsValid) << c.bytes;
        EXPECT_EQ(fi.CodeBegin, f) << c.bytes;
        EXPECT_EQ(fi.CodeLen, c.codeLen) << c.bytes;
        EXPECT_EQ(fi.CodeAreas.size(), 2u) << c.bytes;
    }
}

// ---- listings ----------------------------------------------------------------------------------------------

// Addresses inside [base, base + 0x400) become "@" and the offset so that goldens do not depend on the link.
std::string Normalise(const std::wstring& text, const void* base) {
    // Each wide character is narrowed to one char, so the listing only survives unchanged if it is
    // ASCII.
    std::string s(text.begin(), text.end());
    std::string out;
    // Runs of 6 to 8 lowercase hex digits are taken as addresses.
    std::regex hex("[0-9a-f]{6,8}");
    auto begin = std::sregex_iterator(s.begin(), s.end(), hex);
    size_t last = 0;
    for (auto it = begin; it != std::sregex_iterator(); ++it) {
        const uint32_t v = static_cast<uint32_t>(std::stoul(it->str(), nullptr, 16));
        out += s.substr(last, static_cast<size_t>(it->position()) - last);
        // For example, with base 0x401000 the value 0x401054 becomes "@0054"; values outside the
        // 0x400-byte window are copied as they stand.
        if (v >= A(base) && v < A(base) + 0x400) {
            char buf[16];
            snprintf(buf, sizeof buf, "@%04x", v - A(base));
            out += buf;
        } else {
            out += it->str();
        }
        // last moves past the match, so the text between two matches is copied exactly once.
        last = static_cast<size_t>(it->position() + it->length());
    }
    out += s.substr(last);
    // Carriage returns are dropped so the golden compares the same whatever line endings the
    // listing uses.
    std::string noCr;
    for (char c : out) {
        if (c != '\r')
            noCr += c;
    }
    return noCr;
}

int FakeLine(const void* address, void**, int*) {
    return static_cast<int>((A(address) - A(synth_ret)) / 4 + 1);
}

TEST(Listing, Golden) {
    std::ostringstream all;
    struct Case {
        const char* name;
        const void* func;
        // A negative exceptOffset passes no address; otherwise func + exceptOffset is passed as
        // the third argument of ParseFunctionEx.
        int exceptOffset;
        int maxLines;
        bool delimiters;
        bool lines;
    };
    const Case cases[] = {
        {"synth_case, delimiters", synth_case, 14, 0, true, false},
        {"synth_case, no delimiters", synth_case, -1, 0, false, false},
        {"synth_case, window of 3 lines around the default branch", synth_case, 0x54, 3, true, false},
        {"synth_loop, line column", synth_loop, 3, 0, true, true},
        {"synth_seh", synth_seh, -1, 0, true, false},
        {"synth_invalid", synth_invalid, -1, 0, true, false},
    };
    for (const Case& c : cases) {
        std::wstring text;
        // LineCallback is global; it is set only for the case that wants a line column and reset
        // afterwards, so no later listing picks it up.
        LineCallback = c.lines ? FakeLine : nullptr;
        ParseFunctionEx(c.func, text, c.exceptOffset >= 0 ? static_cast<const char*>(c.func) + c.exceptOffset : nullptr,
                        c.maxLines, c.delimiters);
        LineCallback = nullptr;
        // Every case is normalised against synth_ret, so only addresses within 0x400 bytes of it
        // turn into offsets.
        all << "== " << c.name << "\n" << Normalise(text, synth_ret) << "\n";
    }
    CheckGolden("listing.txt", all.str());
}

// Lines of synth_loop by byte offset: xor at 0, inc at 2, cmp at 3, jb at 6, ret at 8.
const int* LoopLines = nullptr;

// Offsets 0..8 index LoopLines, which must be set before the listing runs; any other address gets
// 0.
int LoopLine(const void* address, void**, int*) {
    const uint32_t at = A(address) - A(synth_loop);
    return at < 9 ? LoopLines[at] : 0;
}

// Splits the listing on newlines and strips one trailing carriage return from each line.
std::vector<std::string> ListingLines(const std::wstring& text) {
    std::vector<std::string> lines;
    std::istringstream in(std::string(text.begin(), text.end()));
    for (std::string l; std::getline(in, l);)
        lines.push_back(l.empty() || l.back() != '\r' ? l : l.substr(0, l.size() - 1));
    return lines;
}

// The line column is as wide as the widest line number of the listing, wherever that line stands (an inlined
// header's line among the routine's own), and every number in it is whole and the callback's.
TEST(Listing, LineColumnFitsTheWidestLine) {
    // lines gives the line number for each of the 9 bytes of synth_loop; width is the expected
    // column width, e.g. 1715 at offset 2 forces 4 digits.
    const struct {
        const char* name;
        int lines[9];
        size_t width;
    } cases[] = {
        {"two digits throughout", {41, 41, 42, 42, 42, 42, 43, 43, 43}, 2},
        {"a 4-digit line among 2-digit ones, the last of 2", {41, 41, 1715, 42, 42, 42, 43, 43, 76}, 4},
        {"the widest line first", {100, 100, 7, 7, 7, 7, 8, 8, 9}, 3},
        {"the last line unknown", {41, 41, 42, 42, 42, 42, 43, 43, 0}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopLines = c.lines;
        std::wstring text;
        LineCallback = LoopLine;
        // synth_loop + 3, the cmp, is passed as the third argument.
        ParseFunctionEx(synth_loop, text, synth_loop + 3, 0, true);
        LineCallback = nullptr;
        const std::vector<std::string> lines = ListingLines(text);
        ASSERT_GE(lines.size(), 5u);
        size_t numbers = 0, codeColumn = 0;
        for (const std::string& l : lines) {
            SCOPED_TRACE(l);
            // Every row starts with an 8-digit hex address, which is fed back to LoopLine to get
            // the number expected there.
            ASSERT_GE(l.size(), 8u);
            const int want =
                LoopLine(reinterpret_cast<const void*>(std::stoul(l.substr(0, 8), nullptr, 16)), nullptr, nullptr);
            if (l.size() == 8)
                continue;  // an address-only line of an unchanged line
            // The line column starts at index 9, after the address and one space, and is c.width
            // characters wide.
            ASSERT_GE(l.size(), 9 + c.width);
            const std::string cell = l.substr(9, c.width);
            // The column must be followed by a space or the line's end, so no number overflows
            // into the code.
            EXPECT_TRUE(l.size() == 9 + c.width || l[9 + c.width] == ' ');
            // Behind the column the instructions keep one column.
            if (l.size() > 9 + c.width + 1 && l.find(':') == std::string::npos) {
                // Skips the padding and any '>' marker to find where the instruction text begins;
                // the first row found sets the column every other row must match.
                const size_t code = l.find_first_not_of(" >", 9 + c.width + 1);
                codeColumn = codeColumn ? codeColumn : code;
                EXPECT_EQ(code, codeColumn);
            }
            if (cell.find_first_not_of(' ') == std::string::npos)
                continue;  // the line of the row above
            ASSERT_EQ(cell.find_first_not_of("0123456789"), std::string::npos);
            EXPECT_EQ(std::stoi(cell), want);
            ++numbers;
        }
        // At least three rows must carry a number of their own.
        EXPECT_GE(numbers, 3u);
    }
}

// Calls and jumps that leave the routine: the listing, then each far call record. The pointer cell lies in
// .data, outside the normalised range: it is written as "cell".
TEST(Listing, FarCallsGolden) {
    std::ostringstream all;
    // The cell's address printed in lowercase hex, unpadded, to be searched for in the listing.
    char cell[16];
    snprintf(cell, sizeof cell, "%x", A(&synth_cell));
    for (const auto& c : {std::make_pair("synth_far", static_cast<const void*>(synth_far)),
                          std::make_pair("synth_farjmp", static_cast<const void*>(synth_farjmp))}) {
        std::wstring text;
        TFunctionInfo fi = ParseFunctionEx(c.second, text, nullptr, 0, true);
        std::string listing = Normalise(text, synth_ret);
        // Every occurrence is replaced; the search restarts from the front each time.
        for (size_t at; (at = listing.find(cell)) != std::string::npos;)
            listing.replace(at, strlen(cell), "cell");
        all << "== " << c.first << "\n" << listing << "\n";
        for (const TFarCall& f : fi.FarCalls) {
            char line[200];
            // One row per far call: kind, first and end address, target, and whether it is
            // relative or goes through a cell.
            snprintf(line, sizeof line, "%s %08x .. %08x -> %08x%s%s\n", f.Call ? "call" : "jmp ", A(f.CodeAddr1),
                     A(f.CodeAddr2), A(f.Target), f.RelTarget ? " relative" : "", f.PPTarget != nullptr ? " cell" : "");
            // Far call rows are normalised like the listing, so their addresses near synth_ret
            // turn into offsets too.
            all << Normalise(std::wstring(line, line + strlen(line)), synth_ret);
        }
        all << "copy buffer " << fi.Copy.BufferLen << ", code length " << fi.CodeLen << "\n";
    }
    CheckGolden("farcalls.txt", all.str());
}

}  // namespace

#include "zunExcept/inspect/zunLinkDisAsm.h"

namespace {

TEST(LinkDisAsm, InstallsTheListingHook) {
    // Cleared first, so the assertion shows that the initialiser itself installs the hook.
    DisAsmFunc = nullptr;
    InitializeZunLinkDisAsm();
    ASSERT_EQ(DisAsmFunc, &ParseFunctionEx);
    std::wstring text;
    TFunctionInfo fi = DisAsmFunc(synth_ret, text, nullptr, 0, true);
    EXPECT_TRUE(fi.IsValid);
    EXPECT_NE(text.find(L"ret"), std::wstring::npos);
    FinalizeZunLinkDisAsm();
    // Finalising leaves the hook pointing at ParseFunctionEx.
    EXPECT_EQ(DisAsmFunc, &ParseFunctionEx);
}

}  // namespace

namespace {

// noinline and noreturn keep this as a separate routine whose code ends in the throw's call.
[[noreturn]] __attribute__((noinline)) void ThrowsAlways(int v) {
    throw std::runtime_error(std::to_string(v));
}

// gcc's throw: the area ends at the call to the raise entry; nothing of the next routine is taken in.
TEST(Analyser, GccThrowEndsTheArea) {
    TFunctionInfo fi = ParseFunction(reinterpret_cast<void*>(&ThrowsAlways));
    ASSERT_TRUE(fi.IsValid);
    // end is one past the last byte; CodeAddr2 of a call is the address right after that call, so
    // a match means the code ends with it.
    const uint32_t end = A(fi.CodeBegin) + static_cast<uint32_t>(fi.CodeLen);
    bool endsInThrow = false;
    for (const TFarCall& f : fi.FarCalls) {
        if (A(f.CodeAddr2) == end && IsNoReturnRoutine(f.Target))
            endsInThrow = true;
    }
    // The last area ends with a no-return call (a landing pad may follow it, ending in _Unwind_Resume).
    EXPECT_TRUE(endsInThrow);
    EXPECT_TRUE(fi.Interceptable);  // push ebp; mov ebp, esp; push ...; sub esp, n
}

// The virtual destructor makes typeid(*p) look up the dynamic type at run time.
struct Polymorphic {
    virtual ~Polymorphic() = default;
    int value = 0;
};

// typeid of *p: a null p calls __cxa_bad_typeid, which never returns.
__attribute__((noinline)) const char* DynamicTypeName(const Polymorphic* p) {
    return typeid(*p).name();
}

// gcc calls the ABI's bad-typeid routine directly; the area ends at that call instead of running on into
// whatever follows it (the next routine).
TEST(Analyser, BadTypeidEndsTheArea) {
    Polymorphic object;
    // Called once with a real object, which also keeps the routine in use.
    ASSERT_NE(DynamicTypeName(&object), nullptr);
    TFunctionInfo fi = ParseFunction(reinterpret_cast<void*>(&DynamicTypeName));
    ASSERT_TRUE(fi.IsValid);
    int calls = 0;
    for (const TFarCall& f : fi.FarCalls) {
        if (!f.Call || !IsNoReturnRoutine(f.Target))
            continue;
        ++calls;
        // AreaEnd is inclusive, so an area ending at the call has AreaEnd + 1 equal to the address
        // after the call.
        const bool endsThere = std::any_of(fi.CodeAreas.begin(), fi.CodeAreas.end(), [&](const TCodeArea& a) {
            return A(a.AreaEnd) + 1 == A(f.CodeAddr2);
        });
        EXPECT_TRUE(endsThere) << std::hex << A(f.CodeAddr1);
    }
    EXPECT_GE(calls, 1);
    // Nothing of the routine lies beyond its last no-return call or ret.
    const uint32_t end = A(fi.CodeBegin) + static_cast<uint32_t>(fi.CodeLen);
    bool lastIsEnd = false;
    for (const TFarCall& f : fi.FarCalls) {
        lastIsEnd = lastIsEnd || (A(f.CodeAddr2) == end && IsNoReturnRoutine(f.Target));
    }
    // The last byte of the analysed code; 0xC3 is ret.
    const uint8_t last = *reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(end - 1));
    EXPECT_TRUE(lastIsEnd || last == 0xC3) << std::hex << end;
}

// Every exported routine of a few system DLLs: analysed without a fault, most of them valid.
TEST(Analyser, SystemExports) {
    // Each DLL's export directory is walked straight from its loaded 32-bit PE headers.
    for (const wchar_t* dll : {L"kernel32.dll", L"user32.dll", L"msvcrt.dll", L"gdi32.dll"}) {
        HMODULE m = LoadLibraryW(dll);
        ASSERT_NE(m, nullptr);
        auto* base = reinterpret_cast<uint8_t*>(m);
        auto* nt = reinterpret_cast<IMAGE_NT_HEADERS32*>(base + reinterpret_cast<IMAGE_DOS_HEADER*>(base)->e_lfanew);
        const auto& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
        auto* ed = reinterpret_cast<IMAGE_EXPORT_DIRECTORY*>(base + dir.VirtualAddress);
        auto* funcs = reinterpret_cast<uint32_t*>(base + ed->AddressOfFunctions);
        int total = 0, valid = 0;
        for (uint32_t i = 0; i < ed->NumberOfFunctions; ++i) {
            // An address of 0 is an empty slot; an address inside the export directory is a
            // forwarder string, not code.
            if (funcs[i] == 0 || (funcs[i] >= dir.VirtualAddress && funcs[i] < dir.VirtualAddress + dir.Size)) {
                continue;  // forwarders
            }
            std::wstring text;
            // The listing is capped at 20 lines per routine.
            TFunctionInfo fi = ParseFunctionEx(base + funcs[i], text, nullptr, 20, true);
            ++total;
            valid += fi.IsValid;
            if (fi.IsValid) {
                EXPECT_FALSE(text.empty());
            }
        }
        printf("%ls: %d of %d exported routines analysed as valid\n", dll, valid, total);
        // Requires more than 95% valid: 951 of 1000 passes, 950 of 1000 fails.
        EXPECT_GT(valid * 100, total * 95) << dll << " " << valid << "/" << total;
    }
}

}  // namespace
