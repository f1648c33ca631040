// A console program on our layer and the crash-report library that raises one exception and lets the library
// show it. Arguments: the mode and a file for the report. Modes: "text" (the console text), "nothing" (show
// setting ssNothing), "cgi" (the program taken as a CGI application: the HTML page). The exception message and
// the box text hold markup, the box text also non-ASCII letters; an exception handler writes the complete report as
// UTF-8 to the file, for the checker to compare with what appeared on standard output.
#include <windows.h>

#include <cstdio>
#include <string>

#include "Runtime/Exceptions.h"
#include "Runtime/System.h"
#include "zunExcept/box/zunExceptShow.h"
#include "zunExcept/road/zunExceptHandle.h"
#include "zunExcept/road/zunExceptHandlers.h"
#include "zunExcept/settings/zunExceptSettings.h"
#include "zunExcept/support/zunStrings.h"

namespace {

std::string ReportFile;

void SaveReport(IZEException* exc, bool&) {
    const std::string report = EncodeUtf8(exc->GetBugReport(true));
    if (FILE* f = std::fopen(ReportFile.c_str(), "wb")) {
        std::fwrite(report.data(), 1, report.size(), f);
        std::fclose(f);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || !mySettings)
        return 2;
    const std::string mode = argv[1];
    ReportFile = argv[2];
    IZEModuleSettings* s = mySettings.Get();
    s->SetExceptMsg(L"Gr\u00fc\u00dfe </textarea><script>alert(1)</script> & more.%LF%%exceptMsg%");
    s->SetShowBtnVisible(true);
    if (mode == "nothing")
        s->SetGeneralShowSetting(ssNothing);
    else if (mode == "cgi")
        CgiProgram = true;
    else if (mode != "text")
        return 2;
    AddExceptHandler(&SaveReport, stDontSync, epMainPhase);
    try {
        throw ERangeError("Range </textarea><script>alert(2)</script> error");
    } catch (...) {
        const std::type_info* type = nullptr;
        HandleException(etNormal, Runtime::CurrentExceptionObject(&type));
    }
    return 0;
}
