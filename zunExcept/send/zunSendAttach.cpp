/*
 * Turns an attachment list into files ready to send and sets up the progress display for the send.
 * PrepareAttachments copies the list under its lock, makes paths absolute, packs each zip group
 * into one archive, and creates the alert with one area per delivery stage. OpenAttachFiles then
 * opens each prepared file, laying the areas out again with each attachment weighted by its size,
 * and CloseAttachFiles releases the handles, so the three are called in that order. On the 9x line
 * files are reached through the ANSI calls after NoteAnsiPath(apSendFile).
 */
#include "zunExcept/send/zunSendAttach.h"

#include "zunExcept/core/zunExceptTools.h"
#include "zunExcept/support/zunStrings.h"
#include "zunExcept/support/zunZip.h"

namespace {

// Sharing for reading and writing lets a file still open elsewhere be read. Failure gives
// INVALID_HANDLE_VALUE, as CreateFile does.
HANDLE OpenForReading(const std::wstring& file) {
    if (IsWin9x()) {
        NoteAnsiPath(apSendFile);
        return CreateFileA(WideToAnsi(file).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    return CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Only these six ways add the delivery areas to the progress alert.
bool AnyNetworkWay(IZESettings* settings) {
    return settings->GetMailAsSmtpServer() || settings->GetMailAsSmtpClient() || settings->GetUploadToCustomScript() ||
           settings->GetUploadToFogBugz() || settings->GetUploadToBugZilla() || settings->GetUploadToMantis();
}

// One entry copied out of the list: an empty zip means the file is sent as itself, otherwise it
// joins the archive of that name.
struct TAttachItem {
    std::wstring file, sendAs, zip, field;
};

}  // namespace

TIntfPtr<IZEAttachments> NewAttachments() {
    return TIntfPtr<IZEAttachments>(new TIZEAttachments());
}

bool AttachFileExists(const std::wstring& file) {
    if (IsWin9x()) {
        NoteAnsiPath(apSendFile);
        return GetFileAttributesA(WideToAnsi(file).c_str()) != INVALID_FILE_ATTRIBUTES;
    }
    return GetFileAttributesW(file.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The three lists are cleared even when attach is null. A null alert still lets the lists be
// built.
TIntfPtr<IProgressAlert> PrepareAttachments(IZESettings* settings, IZEAttachments* attach,
                                            std::vector<std::wstring>& files, std::vector<std::wstring>& sendAs,
                                            std::vector<std::wstring>& fields, HWND parentWindow, bool hidden,
                                            bool background, const std::wstring& zipFolder) {
    files.clear();
    sendAs.clear();
    fields.clear();
    TIntfPtr<IProgressAlert> pa = NewProgressAlert(settings->GetSendBoxTitle(), settings->Module(), L"ZEISEND32");
    if (pa) {
        pa->AddArea(settings->GetPrepareAttachMsg(), 100);
        if (AnyNetworkWay(settings)) {
            // Every area weighs 100 here. The MX lookup area is added only for SmtpServer, the
            // mail area for either SMTP way, and the attachment area only when the list has items.
            const bool smtp = settings->GetMailAsSmtpServer() || settings->GetMailAsSmtpClient();
            if (settings->GetMailAsSmtpServer())
                pa->AddArea(settings->GetMxLookupMsg(), 100);
            pa->AddArea(settings->GetConnectMsg(), 100);
            if (smtp)
                pa->AddArea(settings->GetSendMailMsg(), 100);
            if (attach && attach->GetItemCount() > 0)
                pa->AddArea(settings->GetSendAttachMsg(), 100);
            pa->AddArea(settings->GetSendFinalizeMsg(), 100);
        }
        if (!hidden || settings->GetAutoSendPrgrBox()) {
            if (background)
                pa->Show(nullptr, false);
            else
                pa->Show(parentWindow, true);
        }
    }
    if (!attach)
        return pa;

    // A snapshot of the list, taken under its lock; the files are reached afterwards.
    std::vector<TAttachItem> items;
    // The items are copied so that checking and zipping the files happens without holding the
    // list's lock; an item GetItem refuses is skipped.
    attach->Lock();
    const int32_t count = attach->GetItemCount();
    for (int32_t i = 0; i < count; ++i) {
        TAttachItem item;
        if (attach->GetItem(i, item.file, item.sendAs, item.zip, item.field))
            items.push_back(std::move(item));
    }
    attach->Unlock();
    for (TAttachItem& item : items)
        item.file = RelativeToAbsolute(item.file);

    std::vector<std::wstring> zipsDone;
    const std::wstring temp = zipFolder.empty() ? GetZunTempPath() : zipFolder;
    // A zip group is handled at its first existing member; earlier members with the same zip name
    // were skipped as missing, so collecting from i on loses nothing. zipsDone, compared ignoring
    // case, then skips the group's later items.
    for (size_t i = 0; i < items.size(); ++i) {
        const TAttachItem& item = items[i];
        if (!AttachFileExists(item.file))
            continue;
        if (item.zip.empty()) {
            files.push_back(item.file);
            sendAs.push_back(item.sendAs);
            fields.push_back(item.field);
            continue;
        }
        bool done = false;
        for (const std::wstring& z : zipsDone)
            done = done || IsTextEqual(z, item.zip);
        if (done)
            continue;
        zipsDone.push_back(item.zip);
        std::vector<std::wstring> members, names;
        for (size_t j = i; j < items.size(); ++j)
            if (IsTextEqual(items[j].zip, item.zip) && AttachFileExists(items[j].file)) {
                members.push_back(items[j].file);
                // Inside the archive each file keeps its send-as name, or else its own file name.
                names.push_back(items[j].sendAs.empty() ? ExtractFileNameW(items[j].file) : items[j].sendAs);
            }
        // With no folder the group is dropped but stays in zipsDone, so it is not tried again.
        if (temp.empty())
            continue;
        // The archive path is the folder joined directly to the zip name, so the folder must end
        // in a separator. The archive is sent under the zip name and also uses it as its field
        // name.
        const std::wstring archive = temp + item.zip;
        if (!Zip(archive, members, names))
            continue;
        files.push_back(archive);
        sendAs.push_back(item.zip);
        fields.push_back(item.zip);
    }
    return pa;
}

bool OpenAttachFiles(IProgressAlert* pa, IZESettings* settings, const std::vector<std::wstring>& files,
                     std::vector<HANDLE>& fileHandles, std::vector<uint32_t>& fileSizes, int& validFileCount,
                     bool mailing, bool mxLookup) {
    // The earlier areas are cleared and laid out again with heavier weights; an upload's connect
    // area weighs 5000.
    if (pa) {
        pa->ClearAreas();
        pa->AddArea(settings->GetPrepareAttachMsg(), 500);
        if (mxLookup)
            pa->AddArea(settings->GetMxLookupMsg(), 500);
        if (mailing) {
            pa->AddArea(settings->GetConnectMsg(), 500);
            pa->AddArea(settings->GetSendMailMsg(), 100);
        } else {
            pa->AddArea(settings->GetConnectMsg(), 5000);
        }
    }
    // Both lists stay parallel to files, so index i of each refers to files[i].
    fileHandles.assign(files.size(), INVALID_HANDLE_VALUE);
    fileSizes.assign(files.size(), 0);
    validFileCount = 0;
    for (size_t i = 0; i < files.size(); ++i) {
        const HANDLE h = OpenForReading(files[i]);
        if (h == INVALID_HANDLE_VALUE)
            continue;
        fileHandles[i] = h;
        ++validFileCount;
        // Only the low 32 bits of the size are read, and INVALID_FILE_SIZE counts as 0. Each
        // attachment's area weighs its size / 16: 160000 bytes weigh 10000.
        const DWORD size = GetFileSize(h, nullptr);
        fileSizes[i] = size == INVALID_FILE_SIZE ? 0 : size;
        if (pa)
            pa->AddArea(settings->GetSendAttachMsg(), fileSizes[i] >> 4);
    }
    if (pa) {
        pa->AddArea(settings->GetSendFinalizeMsg(), 1000);
        pa->AreaDone();
    }
    // False only when every file failed to open, so then no handle is open.
    return validFileCount > 0 || files.empty();
}

// Invalid entries are skipped, and the list is emptied so that a second call closes nothing.
void CloseAttachFiles(std::vector<HANDLE>& fileHandles) {
    for (HANDLE h : fileHandles)
        if (h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
    fileHandles.clear();
}
