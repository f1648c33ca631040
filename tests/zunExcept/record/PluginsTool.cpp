// Prints which system family the plug-ins see and their process, module and hardware lists, for a run of a copy
// with Windows 98 selected (the 9x paths: tool-help process snapshot, ANSI module names, the dynamic-data key).
#include <windows.h>

#include <cstdio>
#include <string>

#include "zunExcept/record/zunListHardware.h"
#include "zunExcept/record/zunListModules.h"
#include "zunExcept/record/zunListProcesses.h"
#include "zunExcept/support/zunStrings.h"
#include "zunExcept/support/zunTools.h"

int main() {
    std::printf("SYSTEM %s\n", OS().win9x ? "9x" : "nt");
    std::printf("PID %lx\n", ::GetCurrentProcessId());
    std::printf("[processes]\n%s\n", EncodeUtf8(ZunListProcesses::GetProcessList()).c_str());
    std::printf("[modules]\n%s\n", EncodeUtf8(ZunListModules::GetModuleList()).c_str());
    std::printf("[hardware]\n%s\n[end]\n", EncodeUtf8(ZunListHardware::GetHardwareList()).c_str());
    return 0;
}
