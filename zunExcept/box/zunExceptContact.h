#pragma once
// Handlers of the contact and screenshot pages. They run on the thread that shows the assistant, skip missing
// controls silently and never raise. The screenshot page's edit state lives as the page's data from the first click
// on the picture until the page closes; the editor process is never stopped by the page.
#include <windows.h>

#include <cstdint>
#include <string>

#include "zunExcept/dialogs/zunNVAssistantIntf.h"

// The contact page remembers name and address here, under the current user.
inline constexpr wchar_t CContactFormKey[] = L"Software\\Quenlow\\ContactForm";

// A file's last write as its 64-bit system time and size: a second save within the same two seconds (the grain of
// a DOS time) still changes it. Both 0 when the file is not found.
struct TFileWriteStamp {
    uint64_t writeTime = 0;
    uint64_t size = 0;
    bool operator==(const TFileWriteStamp&) const = default;
};
TFileWriteStamp GetFileWriteStamp(const std::wstring& fileName);

// The work file of the screenshot editor: "screenShot.bmp" in the program's temporary folder; false without one.
bool GetScreenShotFile(std::wstring& fileName);

// The screenshot page's edit state, kept as the page's data.
struct TScreenShotEditRec {
    TFileWriteStamp time;     // the work file's stamp when last saved or loaded
    HANDLE editor = nullptr;  // the editor process, or none
};

void HandleContactForm(INVForm* form, TNVAction action, INVItem* item, IZunInterface* exception);
void HandleScreenshotForm(INVForm* form, TNVAction action, INVItem* item, IZunInterface* exception);

// Start-up of the unit: binds the pages' two handlers and the page window's exception helper; Done unbinds them.
void ZunExceptContactInit();
void ZunExceptContactDone();
