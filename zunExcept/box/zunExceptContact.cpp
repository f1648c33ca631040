/*
 * Serves two assistant pages, each through one entry point that switches on the action: creation,
 * an item event and closing. The contact page fills its edits from the registry, checks the
 * address as it is typed, and on OK stores or deletes the remembered values and passes the sender
 * to the exception. The screenshot page opens the screenshot in an external editor. For this it
 * keeps a TScreenShotEditRec as the form's data, with a work file in the temporary folder, and
 * polls that file's stamp to pull edits back in. The record is created on the first successful
 * click and freed at close, together with the work file.
 */
#include "zunExcept/box/zunExceptContact.h"

#include <shellapi.h>

#include "zunExcept/box/zunExceptMailCheck.h"
#include "zunExcept/core/zunExceptIntf.h"
#include "zunExcept/core/zunExceptTools.h"
#include "zunExcept/dialogs/zunNVAssistant.h"
#include "zunExcept/dialogs/zunNVBitmap.h"
#include "zunExcept/road/zunExceptHandle.h"
#include "zunExcept/support/zunStrings.h"

namespace {

// Value names under CContactFormKey, read at creation and written or deleted at close.
const wchar_t CRememberName[] = L"RememberName";
const wchar_t CRememberEmail[] = L"RememberEmail";

// The shell's start call, bound on first use from the system folder: only an edited screenshot needs shell32.
struct TShellExecuteApi {
    BOOL(WINAPI* executeA)(SHELLEXECUTEINFOA*) = nullptr;
    BOOL(WINAPI* executeW)(SHELLEXECUTEINFOW*) = nullptr;

    // The library is looked up once per process; a missing export leaves its pointer null, and
    // ShellEditWith then returns false.
    TShellExecuteApi() {
        if (HMODULE lib = LoadSystemLibrary("shell32.dll")) {
            executeA =
                reinterpret_cast<decltype(executeA)>(reinterpret_cast<void*>(::GetProcAddress(lib, "ShellExecuteExA")));
            executeW =
                reinterpret_cast<decltype(executeW)>(reinterpret_cast<void*>(::GetProcAddress(lib, "ShellExecuteExW")));
        }
    }
};

const TShellExecuteApi& ShellExecuteApi() {
    static const TShellExecuteApi api;  // the library stays loaded for the process
    return api;
}

// Opens a file with the shell's "edit" verb, maximised; the started process's handle (may be none) or false.
template <typename TInfo, typename TChar>
bool ShellEditWith(BOOL(WINAPI* execute)(TInfo*), const TChar* verb, const TChar* file, HANDLE& process) {
    if (!execute)
        return false;
    TInfo info{};
    info.cbSize = sizeof info;
    // Asks the shell to return the started process's handle in hProcess; closing it falls to the
    // caller, in this file the screenshot record.
    info.fMask = SEE_MASK_NOCLOSEPROCESS;
    info.lpVerb = verb;
    info.lpFile = file;
    info.nShow = SW_SHOWMAXIMIZED;
    if (!execute(&info))
        return false;
    process = info.hProcess;
    return true;
}

bool ShellEdit(const std::wstring& file, HANDLE& process) {
    process = nullptr;
    const TShellExecuteApi& api = ShellExecuteApi();
    // Windows 9x takes the ANSI call with the path converted to the system code page; every other
    // system takes the wide call.
    if (!IsWin9x())
        return ShellEditWith(api.executeW, L"edit", file.c_str(), process);
    NoteAnsiPath(apScreenShotEdit);
    return ShellEditWith(api.executeA, "edit", WideToAnsi(file).c_str(), process);
}

void DeleteWorkFile(const std::wstring& file) {
    if (IsWin9x())
        ::DeleteFileA(WideToAnsi(file).c_str());
    else
        ::DeleteFileW(file.c_str());
}

// A missing edit reads as empty text, so the close handler treats it like an empty field.
std::wstring EditText(INVForm* form, const wchar_t* name) {
    TIntfPtr<INVEdit> edit = form->nvEdit(name);
    return edit ? edit->GetText() : std::wstring();
}

void ContactFormCreate(INVForm* form) {
    const std::wstring name = RegReadStr(HKEY_CURRENT_USER, CContactFormKey, CRememberName);
    const std::wstring email = RegReadStr(HKEY_CURRENT_USER, CContactFormKey, CRememberEmail);
    // With nothing remembered the page is left as designed, and the remember box stays as it was.
    if (name.empty() && email.empty())
        return;
    if (TIntfPtr<INVEdit> edit = form->nvEdit(L"NameEdit"))
        edit->SetText(name);
    if (TIntfPtr<INVEdit> edit = form->nvEdit(L"EmailEdit"))
        edit->SetText(email);
    if (TIntfPtr<INVCheckBox> check = form->nvCheckBox(L"MemCheck"))
        check->SetChecked(true);
    // Focus goes to the continue button only when it is enabled, so a prefilled page can be passed
    // at once.
    TIntfPtr<INVButton> next = form->GetContinueButton();
    if (next && next->GetEnabled())
        form->SetActiveControl(next->GetName());
}

void ContactFormClose(INVForm* form, IZunInterface* exception) {
    // Cancel or any result other than OK leaves both the registry and the exception untouched.
    if (form->GetModalResult() != nvmOk)
        return;
    const std::wstring name = EditText(form, L"NameEdit");
    const std::wstring email = EditText(form, L"EmailEdit");
    // Without the checkbox the registry is left alone. Unticking it deletes both values, even when
    // only one was stored.
    if (TIntfPtr<INVCheckBox> check = form->nvCheckBox(L"MemCheck")) {
        if (check->GetChecked()) {
            RegWriteStr(HKEY_CURRENT_USER, CContactFormKey, CRememberName, name);
            RegWriteStr(HKEY_CURRENT_USER, CContactFormKey, CRememberEmail, email);
        } else {
            RegDelVal(HKEY_CURRENT_USER, CContactFormKey, CRememberName);
            RegDelVal(HKEY_CURRENT_USER, CContactFormKey, CRememberEmail);
        }
    }
    TIntfPtr<IZEException> exc = QueryIntf<IZEException>(exception, IID_IZEException);
    if (exc && !email.empty())
        exc->SetMailFrom(name.empty() ? email : name + L" <" + email + L">");
}

TScreenShotEditRec* EditRec(INVForm* form) {
    // In this file the form's data is set only to a TScreenShotEditRec or to null.
    return static_cast<TScreenShotEditRec*>(form->GetData());
}

// A click on the picture: the work file is written once, then each click with no editor running opens one.
void ScreenShotClick(INVForm* form, IZEException* exc) {
    std::wstring file;
    // Without a temporary folder the click is ignored and no record is made.
    if (!GetScreenShotFile(file))
        return;
    TScreenShotEditRec* rec = EditRec(form);
    // The screenshot is written only on the first click. Later clicks reopen the same file, so
    // earlier edits survive. If the save fails, no record is made and the next click tries again.
    if (!rec) {
        TIntfPtr<INVBitmap> shot = exc->GetScreenShot();
        if (!shot || !shot->SaveBmp(file))
            return;
        rec = new TScreenShotEditRec;
        // The stamp is taken after writing, so the poll does not mistake this save for an edit.
        rec->time = GetFileWriteStamp(file);
        form->SetData(rec);
    }
    // A zero timeout only tests the handle: a signalled handle means the editor has exited, so it
    // is closed and another may be started.
    if (rec->editor && ::WaitForSingleObject(rec->editor, 0) == WAIT_OBJECT_0) {
        ::CloseHandle(rec->editor);
        rec->editor = nullptr;
    }
    if (rec->editor)
        return;  // one editor at a time
    // When the shell starts no process, the record holds no handle and the next click starts
    // another editor.
    if (!ShellEdit(file, rec->editor))
        ::Beep(60, 60);
}

// A tick: an edited work file replaces the record's screenshot and the picture shown.
void ScreenShotPoll(INVForm* form, IZEException* exc) {
    TScreenShotEditRec* rec = EditRec(form);
    std::wstring file;
    if (!rec || !GetScreenShotFile(file))
        return;
    const TFileWriteStamp stamp = GetFileWriteStamp(file);
    // An unchanged stamp is the usual tick and costs one file lookup. A save by the editor changes
    // the time, the size or both.
    if (stamp == rec->time)
        return;
    TIntfPtr<INVBitmap> edited = LoadBitmap(file);
    if (!edited)
        return;  // perhaps still being written: the next tick tries again
    // The stamp moves on only after a successful load, so a failed read is retried rather than
    // skipped.
    rec->time = stamp;
    exc->SetScreenShot(edited);
    if (TIntfPtr<INVImage> image = form->nvImage(L"ScrShotImg"))
        image->SetBitmap(edited);
}

void ScreenShotClose(INVForm* form, IZEException* exc) {
    if (TScreenShotEditRec* rec = EditRec(form)) {
        // The data is cleared before the record is freed, so no later event on the form can reach
        // it.
        form->SetData(nullptr);
        if (rec->editor)
            ::CloseHandle(rec->editor);  // the editor itself goes on
        delete rec;
        std::wstring file;
        if (GetScreenShotFile(file))
            DeleteWorkFile(file);
    }
    // The attach choice is copied whatever the modal result, even when no record exists.
    if (TIntfPtr<INVCheckBox> check = form->nvCheckBox(L"AttachCheck"))
        exc->SetAppendScreenShot(check->GetChecked());
}

}  // namespace

// FindFirstFile reads the write time and size from the directory without opening the file, so it
// works while the editor holds the file.
TFileWriteStamp GetFileWriteStamp(const std::wstring& fileName) {
    TFileWriteStamp stamp;
    FILETIME write{};
    DWORD sizeHigh = 0, sizeLow = 0;
    HANDLE find;
    if (IsWin9x()) {
        WIN32_FIND_DATAA data;
        find = ::FindFirstFileA(WideToAnsi(fileName).c_str(), &data);
        write = data.ftLastWriteTime;
        sizeHigh = data.nFileSizeHigh;
        sizeLow = data.nFileSizeLow;
    } else {
        WIN32_FIND_DATAW data;
        find = ::FindFirstFileW(fileName.c_str(), &data);
        write = data.ftLastWriteTime;
        sizeHigh = data.nFileSizeHigh;
        sizeLow = data.nFileSizeLow;
    }
    if (find == INVALID_HANDLE_VALUE)
        return {};
    ::FindClose(find);
    // The two 32-bit halves are joined high first. For example, high 1 and low 2 give 4294967298.
    stamp.writeTime = (static_cast<uint64_t>(write.dwHighDateTime) << 32) | write.dwLowDateTime;
    stamp.size = (static_cast<uint64_t>(sizeHigh) << 32) | sizeLow;
    return stamp;
}

bool GetScreenShotFile(std::wstring& fileName) {
    const std::wstring dir = GetZunTempPath();
    if (dir.empty())
        return false;
    // No separator is added here, so the folder name is used exactly as returned.
    fileName = dir + L"screenShot.bmp";
    return true;
}

void HandleContactForm(INVForm* form, TNVAction action, INVItem* item, IZunInterface* exception) {
    if (!form)
        return;
    try {
        switch (action) {
            case nvaFormCreate:
                ContactFormCreate(form);
                break;
            case nvaItemEvent:
                // Every event from the address edit refreshes its valid state, so the mark follows
                // each keystroke.
                if (item && item->GetName() == L"EmailEdit")
                    if (TIntfPtr<INVEdit> edit = form->nvEdit(L"EmailEdit"))
                        edit->SetValid(CheckEMailAddress(edit->GetText()));
                break;
            case nvaFormClose:
                ContactFormClose(form, exception);
                break;
            default:
                break;
        }
    } catch (...) {
    }
}

void HandleScreenshotForm(INVForm* form, TNVAction action, INVItem* item, IZunInterface* exception) {
    TIntfPtr<IZEException> exc = QueryIntf<IZEException>(exception, IID_IZEException);
    // Both pages need the exception's interface; without it no action is handled.
    if (!form || !exc)
        return;
    try {
        switch (action) {
            case nvaFormCreate:
                if (TIntfPtr<INVImage> image = form->nvImage(L"ScrShotImg"))
                    image->SetBitmap(exc->GetScreenShot());
                if (TIntfPtr<INVCheckBox> check = form->nvCheckBox(L"AttachCheck"))
                    check->SetChecked(exc->GetAppendScreenShot());
                break;
            case nvaItemEvent:
                // An item event with no item is treated as the timer tick.
                if (!item) {
                    ScreenShotPoll(form, exc.Get());
                } else {
                    // Any image item holding a bitmap counts as a click on the picture, not only
                    // ScrShotImg.
                    TIntfPtr<INVImage> image = QueryIntf<INVImage>(item, IID_INVImage);
                    if (image && image->GetBitmap())
                        ScreenShotClick(form, exc.Get());
                }
                break;
            case nvaFormClose:
                ScreenShotClose(form, exc.Get());
                break;
            default:
                break;
        }
    } catch (...) {
    }
}

void ZunExceptContactInit() {
    HandleContactFormProc = &HandleContactForm;
    HandleScreenshotFormProc = &HandleScreenshotForm;
    NVHandleExceptionHelper = &HandleExceptionHelper;
}

void ZunExceptContactDone() {
    // Clearing the hooks means nothing outside calls into this unit after it is finished.
    HandleContactFormProc = nullptr;
    HandleScreenshotFormProc = nullptr;
    NVHandleExceptionHelper = nullptr;
}
