#pragma once
// Bug report header fields and the system-information routines behind them. Every routine answers the
// empty text (0, false) when its value is not available and never raises.
#include <windows.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class IZEException;

using TZEFieldPairs = std::vector<std::pair<std::wstring, std::wstring>>;

bool IsUserAdmin();
std::wstring GetTSClientName();
std::wstring TimeToStr(int64_t seconds);
std::wstring GetOsVersionString();
std::wstring GetOsLanguageString();
std::wstring GetSystemUpTime();
std::wstring GetProgramUpTime();
std::wstring ProgramUpTimeText(int64_t elapsedMs);  // the form of "program up time" for an elapsed time
std::wstring GetCpuName();
int GetCpuCount();
std::wstring GetMemoryStatus();
std::wstring Get9xResourceReport();
std::wstring GetDisplayModeString();
void GetProcessMemInfo(uint32_t& committed, uint32_t& largestFreeBlock);
std::wstring GetAllocatedMemory();
std::wstring GetLargestFreeBlock();
std::wstring GetDiskStr(wchar_t drive);
std::wstring CompiledWithText(HMODULE module);
std::wstring HeaderDateTime(const SYSTEMTIME& time);

constexpr wchar_t CZunExceptVersionString[] = L"4.0.14";

// Collects the header fields of a record in their order; each step is guarded on its own. Pairs with an
// empty value are kept (they are dropped when stored). callstackCrcIndex: position of "callstack crc".
TZEFieldPairs CollectHeaderFields(IZEException* exc, const SYSTEMTIME& time, size_t& callstackCrcIndex);
