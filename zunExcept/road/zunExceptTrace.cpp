/*
 * Builds a report of the whole process, with every thread listed, by creating a manual exception
 * of the frozen type and asking it for its bug report. The report then goes to the clipboard, or
 * as UTF-8 into the named mapping the requesting tool made. zunTraceProcess names its own thread
 * for the run and clears the name at the end. It sets AmInTraceProcess only while the report is
 * built and clears it on every path, including failures.
 */
#include "zunExcept/road/zunExceptTrace.h"

#include <cstring>

#include "zunExcept/core/zunExceptThreadNames.h"
#include "zunExcept/core/zunExceptTools.h"
#include "zunExcept/record/zunExceptRecord.h"
#include "zunExcept/record/zunExceptSections.h"
#include "zunExcept/road/zunExceptPipeline.h"
#include "zunExcept/support/zunStrings.h"
#include "zunExcept/support/zunTypes.h"

std::string CutUtf8(const std::string& text, size_t limit) {
    if (limit < 1)
        return {};
    // Shorter than limit means the text and its zero byte both fit, so nothing is cut.
    if (text.size() < limit)
        return text;
    // The result is at most limit - 1 bytes, leaving room for the zero byte. Example: "abc" plus a
    // three-byte sequence E2 82 AC (6 bytes) with limit 6 gives cut 5, then steps back to 4 and to
    // 3, where E2 is a lead byte, so the result is "abc".
    size_t cut = limit - 1;
    // Back to the first byte of the sequence that would be split (at most three continuation bytes).
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80 && limit - 1 - cut < 3)
        --cut;
    // Three steps back still on a continuation byte, for example four or more in a row, means
    // there is no lead byte to keep whole.
    if ((static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        cut = limit - 1;  // no lead byte within reach: not UTF-8 there, cut where the limit says
    return text.substr(0, cut);
}

bool WriteTraceBlock(const std::string& utf8, int maxLen) {
    if (maxLen < 1)
        return false;
    TKernelHandle mapping;
    if (IsWin9x()) {  // no "Global\\" namespace there, and only the ANSI call
        NoteAnsiPath(apTraceMap);
        mapping = TKernelHandle(::OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, "zunTraceProcessMap"));
    } else {
        mapping = TKernelHandle(::OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, L"Global\\zunTraceProcessMap"));
        if (!mapping)
            mapping = TKernelHandle(::OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, L"zunTraceProcessMap"));
    }
    if (!mapping)
        return false;
    // A size of 0 maps the whole mapping; its real extent is learned from VirtualQuery below.
    TMappedView view(::MapViewOfFile(mapping.Get(), FILE_MAP_WRITE, 0, 0, 0));
    if (!view)
        return false;
    MEMORY_BASIC_INFORMATION mbi{};
    if (!::VirtualQuery(view.Get(), &mbi, sizeof mbi) || mbi.RegionSize == 0)
        return false;
    // The smaller of maxLen and the region size bounds the write. Because CutUtf8 keeps at most
    // limit - 1 bytes, the zero byte at block[text.size()] stays inside the limit.
    const size_t limit = static_cast<size_t>(maxLen) < mbi.RegionSize ? static_cast<size_t>(maxLen) : mbi.RegionSize;
    const std::string text = CutUtf8(utf8, limit);
    char* block = static_cast<char*>(view.Get());
    std::memcpy(block, text.data(), text.size());
    block[text.size()] = 0;
    return true;
}

extern "C" DWORD WINAPI zunTraceProcess(int maxLen) {
    const DWORD tid = ::GetCurrentThreadId();
    try {
        NameThread(tid, L"zunExcept - TraceProcessThread");
        AmInTraceProcess = true;
        std::wstring report;
        // A failure while building the report leaves it empty, so nothing is written or copied.
        try {
            TZEExceptFacts facts;
            facts.exceptType = etFrozen;
            facts.canContinue = true;
            facts.source = esManual;
            TIntfPtr<IZEException> exc = NewException(facts);
            if (exc) {
                exc->SetShowPleaseWaitBox(false);
                exc->SetListThreads(true);
                report = exc->GetBugReport(true);
            }
        } catch (...) {
            report.clear();
        }
        // Cleared before the output step, so delivering the report runs outside the flag.
        AmInTraceProcess = false;
        if (!report.empty()) {
            // A size below 1 means the caller gave no block, so the report goes to the clipboard.
            if (maxLen < 1)
                FillClipboard(report);
            else
                WriteTraceBlock(EncodeUtf8(report), maxLen);
        }
    } catch (...) {
        AmInTraceProcess = false;
    }
    // Clearing the name has its own try, so it runs after either outer path and a failure here
    // cannot escape the thread.
    try {
        NameThread(tid, L"");
    } catch (...) {
    }
    return 0;
}
