/*
 * Runs the ANSI open and save dialogs from a TFileDialog's fields and copies the chosen name and
 * filter index back only on confirmation. ShowMessageBox passes straight through to MessageBoxA.
 */
#include "Runtime/Dialogs.h"

#include <commdlg.h>

#include <vector>

#include "Runtime/Window.h"

namespace {

// "A|B|C|D" as the double-null-terminated list the dialog expects.
std::vector<char> FilterList(const std::string& filter) {
    std::vector<char> list(filter.begin(), filter.end());
    for (char& c : list)
        if (c == '|')
            c = '\0';
    // One null ends the last pattern and one ends the list: "Bitmaps|*.bmp" becomes "Bitmaps",
    // null, "*.bmp", null, null.
    list.push_back('\0');
    list.push_back('\0');
    return list;
}

}  // namespace

bool TFileDialog::Run(TWindow* owner, bool save) {
    std::vector<char> filter = FilterList(Filter);
    std::vector<char> file(32768, '\0');
    // The initial name goes into a 32768-byte buffer of zeros, at most 32767 characters, so it
    // stays null-terminated.
    FileName.copy(file.data(), file.size() - 1);

    OPENFILENAMEA ofn{};
    // The 9x line and NT 4 know only the shorter structure.
    ofn.lStructSize = (GetVersion() & 0x80000000u) ? OPENFILENAME_SIZE_VERSION_400A : sizeof ofn;
    ofn.hwndOwner = owner ? owner->Handle() : nullptr;
    ofn.lpstrFilter = Filter.empty() ? nullptr : filter.data();
    ofn.nFilterIndex = static_cast<DWORD>(FilterIndex);
    ofn.lpstrFile = file.data();
    ofn.nMaxFile = static_cast<DWORD>(file.size());
    ofn.lpstrDefExt = DefaultExt.empty() ? nullptr : DefaultExt.c_str();
    ofn.lpstrTitle = Title.empty() ? nullptr : Title.c_str();
    ofn.Flags = Options | OFN_EXPLORER;
    BOOL confirmed = save ? GetSaveFileNameA(&ofn) : GetOpenFileNameA(&ofn);
    if (!confirmed)
        return false;
    // The dialog wrote the chosen path into the buffer.
    FileName = file.data();
    FilterIndex = static_cast<int>(ofn.nFilterIndex);
    return true;
}

bool TOpenDialog::Execute(TWindow* owner) {
    return Run(owner, false);
}

bool TSaveDialog::Execute(TWindow* owner) {
    return Run(owner, true);
}

int ShowMessageBox(TWindow* owner, const std::string& text, const std::string& caption, UINT flags) {
    return MessageBoxA(owner ? owner->Handle() : nullptr, text.c_str(), caption.c_str(), flags);
}
