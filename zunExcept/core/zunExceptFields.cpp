/*
 * Holds the extra report fields (name and content pairs) and the attachment list as
 * reference-counted objects reached through query-by-GUID interfaces, each guarded by a reentrant
 * critical section. The lists are stored in a settings object as escaped text under "AddFields"
 * and "AddAttachs". TZESettingsLists builds each list once from that text and only then links it
 * to the owner, so loading writes nothing back. A field change only marks a write, and the
 * outermost Unlock saves the snapshot. An attachment change saves at once, under a separate write
 * lock that keeps snapshots from two threads one after the other.
 */
#include "zunExcept/core/zunExceptFields.h"

#include "zunExcept/core/zunExceptIntf.h"
#include "zunExcept/support/zunStrings.h"
#include "zunExcept/support/zunTools.h"

const GUID IID_IZEFields = {0xAF0EA7A7, 0x2B36, 0x46FD, {0xBF, 0x2E, 0x24, 0x5A, 0xBA, 0x27, 0x40, 0xE2}};
const GUID IID_IZEFieldsEx = {0xD9EED670, 0xC965, 0x403D, {0x92, 0xE0, 0xBF, 0x11, 0xD8, 0x54, 0x91, 0x1D}};
const GUID IID_IZEAttachments = {0x7DE1DA9C, 0x28D7, 0x4527, {0x95, 0x4F, 0xF9, 0x51, 0xB8, 0x8B, 0xEE, 0x41}};
const GUID IID_IZEAttachmentsEx = {0x1E8B96CB, 0x8314, 0x4C9E, {0xA3, 0x27, 0x7C, 0xDA, 0x83, 0xA5, 0x59, 0x82}};

namespace {

const GUID CIIDUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// Capacity after growth: 16 first, then count * 3 / 2 more.
size_t GrownCapacity(size_t cap) { return cap == 0 ? 16 : cap + cap * 3 / 2; }

// Calls the installed step hook, if any. With none set, this does nothing.
void AtStep(ZunFieldsSeam::TStep step) {
    if (auto hook = ZunFieldsSeam::atStep)
        hook(step);
}

}  // namespace

void (*ZunFieldsSeam::atStep)(ZunFieldsSeam::TStep) = nullptr;

// ---- field list ------------------------------------------------------------------------------------

TIZEFields::TIZEFields() {
    ::InitializeCriticalSection(&FSection);
    ::InitializeCriticalSection(&FWriteSection);
}

TIZEFields::~TIZEFields() {
    ::DeleteCriticalSection(&FWriteSection);
    ::DeleteCriticalSection(&FSection);
}

// The out pointer is cleared first, so a failed query leaves it null. AddRef runs only on success.
HRESULT TIZEFields::QueryInterface(const GUID& iid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (IsEqualGUID(iid, IID_IZEFields) || IsEqualGUID(iid, CIIDUnknown))
        *out = static_cast<IZEFields*>(this);
    else if (IsEqualGUID(iid, IID_IZEFieldsEx))
        *out = static_cast<IZEFieldsEx*>(this);
    else
        return E_NOINTERFACE;
    AddRef();
    return S_OK;
}

// BeginUpdate comes before entering the section and EndUpdate after leaving it, so the owner's
// bracket encloses the lock. Because the section is reentrant, methods that call FindItem or
// Delete under their own lock just nest, and FLockDepth counts the depth.
void TIZEFields::Lock() {
    if (IZEFieldsOwner* p = FExcParent) p->BeginUpdate();
    ::EnterCriticalSection(&FSection);
    ++FLockDepth;
}

// The settings owner is written after the outermost unlock, outside this list's lock.
void TIZEFields::Unlock() {
    // The write is decided, and the pending flag cleared, while still inside the section. Inner
    // unlocks never write. For example, SetContent locks at depth 1, Insert goes to 2, Modified
    // marks pending, the inner unlock goes back to 1, and only the final unlock writes once.
    const bool write = --FLockDepth == 0 && FMesPending;
    if (write) FMesPending = false;
    ::LeaveCriticalSection(&FSection);
    if (write) {
        if (IZESettingsEx* s = FMesParent) {
            // FieldsToText locks the list again to take a consistent snapshot. Exceptions from the
            // snapshot or the settings write are swallowed so that EndUpdate still runs.
            TScopedLock w(FWriteSection);
            try {
                const std::wstring text = FieldsToText(this);
                AtStep(ZunFieldsSeam::stSnapshotTaken);
                s->SetPropStr("AddFields", text);
            } catch (...) {
            }
        }
    }
    if (IZEFieldsOwner* p = FExcParent) p->EndUpdate();
}

// Read without the lock, so the count can be stale by the time it is used.
int32_t TIZEFields::GetItemCount() { return FItemCount; }

std::wstring TIZEFields::GetItem(int32_t index) {
    Lock();
    std::wstring r;
    // An index out of range gives an empty name.
    if (index >= 0 && index < FItemCount) r = FItems[index].name;
    Unlock();
    return r;
}

void TIZEFields::SetItem(int32_t index, const std::wstring& value) {
    Lock();
    try {
        // An unchanged name is not written, so it triggers no Modified and no settings write.
        if (index >= 0 && index < FItemCount && FItems[index].name != value) {
            FItems[index].name = value;
            Modified();
        }
    } catch (...) {
    }
    Unlock();
}

int32_t TIZEFields::FindItem(const std::wstring& item) {
    Lock();
    int32_t r = -1;
    // The first match by IsTextEqual wins, and -1 means there is none.
    for (int32_t i = 0; i < FItemCount; ++i)
        if (IsTextEqual(FItems[i].name, item)) {
            r = i;
            break;
        }
    Unlock();
    return r;
}

std::wstring TIZEFields::GetContent(const std::wstring& item) {
    Lock();
    std::wstring r;
    try {
        const int32_t i = FindItem(item);
        if (i >= 0) r = FItems[i].content;
    } catch (...) {
    }
    Unlock();
    return r;
}

void TIZEFields::SetContent(const std::wstring& item, const std::wstring& value) {
    // Ignored until AcceptData has been called. The content is trimmed, and blank content deletes
    // the field, so no stored field ever holds blank content.
    if (!FAcceptData) return;
    const std::wstring content = RetTrimStr(value);
    if (content.empty()) {
        Delete(item);
        return;
    }
    Lock();
    try {
        const int32_t i = FindItem(item);
        if (i < 0) {
            // A new field goes in at FAddIndex when that is at least 1, otherwise at the end.
            Insert(FAddIndex >= 1 ? FAddIndex : FItemCount, item, content);
        } else if (FItems[i].content != content || FItems[i].name != item) {
            FItems[i].name = item;
            FItems[i].content = content;
            Modified();
        }
    } catch (...) {
    }
    Unlock();
}

void TIZEFields::Grow() {
    // FItems.size() is the capacity and FItemCount the used part, and the slots past the count
    // hold empty pairs. The array grows only when it is full: from 0 to 16, then 40, then 100.
    if (static_cast<size_t>(FItemCount) < FItems.size()) return;
    FItems.resize(GrownCapacity(FItems.size()));
}

void TIZEFields::Insert(int32_t index, const std::wstring& item, const std::wstring& content) {
    const std::wstring c = RetTrimStr(content);
    if (c.empty() || !FAcceptData) return;
    Lock();
    try {
        // The index is clamped to the range 0 to FItemCount.
        if (index < 0) index = 0;
        if (index > FItemCount) index = FItemCount;
        bool done = false;
        // For a duplicate name in the same place with the same content, nothing changes. Otherwise
        // the old entry is removed first, and a target after it moves back one. With old = 1 and
        // index = 3, the item goes in at 2.
        const int32_t old = FindItem(item);
        if (old >= 0) {
            if (old == index && FItems[old].content == c) {
                done = true;
            } else {
                Delete(old);
                if (old < index) --index;
            }
        }
        if (!done) {
            Grow();
            // Shifts the tail right by one. Grow guarantees that slot FItemCount exists.
            for (int32_t i = FItemCount; i > index; --i) FItems[i] = std::move(FItems[i - 1]);
            FItems[index] = TPair{item, c};
            ++FItemCount;
            // An insert at or before the add position moves it one later, so new fields keep their
            // order. With FAddIndex = 2, a new field goes in at 2, FAddIndex becomes 3, and the
            // next new field lands at 3.
            if (FAddIndex > 0 && FAddIndex >= index) ++FAddIndex;
            Modified();
        }
    } catch (...) {
    }
    Unlock();
}

void TIZEFields::Delete(int32_t index) {
    Lock();
    try {
        if (index >= 0 && index < FItemCount) {
            // Shifts the tail left, then clears the freed slot so its strings are released.
            for (int32_t i = index; i < FItemCount - 1; ++i) FItems[i] = std::move(FItems[i + 1]);
            --FItemCount;
            FItems[FItemCount] = TPair{};
            // Only deletes before the add position move it back. A delete at the add position
            // leaves it unchanged.
            if (FAddIndex > 0 && index < FAddIndex) --FAddIndex;
            Modified();
        }
    } catch (...) {
    }
    Unlock();
}

void TIZEFields::Delete(const std::wstring& item) {
    Lock();
    try {
        const int32_t i = FindItem(item);
        AtStep(ZunFieldsSeam::stFoundForDelete);
        // A name that is not found gives -1, which Delete ignores.
        Delete(i);
    } catch (...) {
    }
    Unlock();
}

// The copy accepts data and is filled under this list's lock, in the same order. Any exception
// gives an empty pointer.
TIntfPtr<IZEFields> TIZEFields::Clone() {
    try {
        TIntfPtr<TIZEFields> copy(new TIZEFields);
        copy->AcceptData();
        Lock();
        try {
            for (int32_t i = 0; i < FItemCount; ++i) copy->Add(FItems[i].name, FItems[i].content);
        } catch (...) {
        }
        Unlock();
        return TIntfPtr<IZEFields>(copy.Get());
    } catch (...) {
        return {};
    }
}

void TIZEFields::SetAddIndex(int32_t index) {
    Lock();
    // A value of 0 or below makes SetContent append new fields at the end.
    FAddIndex = index;
    Unlock();
}

std::vector<std::pair<std::wstring, std::wstring>> TIZEFields::Pairs() {
    std::vector<std::pair<std::wstring, std::wstring>> r;
    Lock();
    try {
        r.reserve(FItemCount);
        for (int32_t i = 0; i < FItemCount; ++i) r.emplace_back(FItems[i].name, FItems[i].content);
    } catch (...) {
        // On failure the caller gets an empty list rather than a partial one.
        r.clear();
    }
    Unlock();
    return r;
}

int32_t TIZEFields::AddIndex() {
    Lock();
    const int32_t r = FAddIndex;
    Unlock();
    return r;
}

// Called with the list locked: marks the settings write for the outermost Unlock.
void TIZEFields::Modified() {
    // The owner is told of the change at once, while the settings write waits for the outermost
    // Unlock.
    if (FMesParent) FMesPending = true;
    if (IZEFieldsOwner* p = FExcParent) p->SetModified();
}

// ---- attachment list -------------------------------------------------------------------------------

TIZEAttachments::TIZEAttachments() {
    ::InitializeCriticalSection(&FSection);
    ::InitializeCriticalSection(&FWriteSection);
}

TIZEAttachments::~TIZEAttachments() {
    ::DeleteCriticalSection(&FWriteSection);
    ::DeleteCriticalSection(&FSection);
}

HRESULT TIZEAttachments::QueryInterface(const GUID& iid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (IsEqualGUID(iid, IID_IZEAttachments) || IsEqualGUID(iid, CIIDUnknown))
        *out = static_cast<IZEAttachments*>(this);
    else if (IsEqualGUID(iid, IID_IZEAttachmentsEx))
        *out = static_cast<IZEAttachmentsEx*>(this);
    else
        return E_NOINTERFACE;
    AddRef();
    return S_OK;
}

// Read without the lock, like the field count.
int32_t TIZEAttachments::GetItemCount() { return FItemCount; }

bool TIZEAttachments::GetItem(int32_t index, std::wstring& originalFile, std::wstring& sendAsFileName,
                              std::wstring& zipFile, std::wstring& fieldName) {
    TScopedLock lock(FSection);
    // Returning false past the end is what stops the loop in AttachmentsToText.
    if (index < 0 || index >= FItemCount) return false;
    try {
        const TItem& it = FItems[index];
        originalFile = it.originalFile;
        sendAsFileName = it.sendAsFileName;
        zipFile = it.zipFile;
        fieldName = it.fieldName;
        return true;
    } catch (...) {
        return false;
    }
}

void TIZEAttachments::Add(const std::wstring& originalFile, const std::wstring& sendAsFileName,
                          const std::wstring& zipFile, const std::wstring& fieldName) {
    // Entries without an original file are dropped, and duplicates are not checked, so a file
    // added twice appears twice. The defaults: for "C:\logs\app.log" the send-as name is "app.log"
    // and the field name "app". Only the last extension is cut, so "a.tar.gz" gives "a.tar".
    if (originalFile.empty()) return;
    try {
        TItem item{originalFile, sendAsFileName, zipFile, fieldName};
        if (item.sendAsFileName.empty()) item.sendAsFileName = ExtractFileNameW(originalFile);
        if (item.fieldName.empty()) {
            item.fieldName = item.sendAsFileName;
            const size_t dot = item.fieldName.rfind(L'.');
            if (dot != std::wstring::npos) item.fieldName.erase(dot);
        }
        {
            TScopedLock lock(FSection);
            if (static_cast<size_t>(FItemCount) >= FItems.size()) FItems.resize(GrownCapacity(FItems.size()));
            FItems[FItemCount++] = std::move(item);
        }
        // Called after leaving FSection, so the settings write does not run under the list lock.
        Modified();
    } catch (...) {
    }
}

bool TIZEAttachments::Delete(const std::wstring& originalFile) {
    bool removed = false;
    {
        TScopedLock lock(FSection);
        // Only the first entry matching by IsTextEqual is removed. The return value tells whether
        // anything was removed.
        for (int32_t i = 0; i < FItemCount; ++i)
            if (IsTextEqual(FItems[i].originalFile, originalFile)) {
                for (int32_t j = i; j < FItemCount - 1; ++j) FItems[j] = std::move(FItems[j + 1]);
                FItems[--FItemCount] = TItem{};
                removed = true;
                break;
            }
    }
    if (removed) Modified();
    return removed;
}

void TIZEAttachments::Clear() {
    bool had;
    {
        TScopedLock lock(FSection);
        had = FItemCount > 0;
        for (int32_t i = 0; i < FItemCount; ++i) FItems[i] = TItem{};
        FItemCount = 0;
    }
    // Clearing a list that is already empty writes nothing.
    if (had) Modified();
}

TIntfPtr<IZEAttachments> TIZEAttachments::Clone() {
    try {
        TIntfPtr<TIZEAttachments> copy(new TIZEAttachments);
        TScopedLock lock(FSection);
        for (int32_t i = 0; i < FItemCount; ++i) {
            const TItem& it = FItems[i];
            copy->Add(it.originalFile, it.sendAsFileName, it.zipFile, it.fieldName);
        }
        return TIntfPtr<IZEAttachments>(copy.Get());
    } catch (...) {
        return {};
    }
}

void TIZEAttachments::Modified() {
    IZESettingsEx* s = FParent;
    if (!s) return;
    // Each change is saved at once. The write lock keeps snapshots from concurrent changes one
    // after the other.
    TScopedLock w(FWriteSection);
    try {
        const std::wstring text = AttachmentsToText(this);  // takes the lock itself
        AtStep(ZunFieldsSeam::stSnapshotTaken);
        s->SetPropStr("AddAttachs", text);
    } catch (...) {
    }
}

// ---- stored forms ----------------------------------------------------------------------------------

std::wstring EscapeListText(const std::wstring& text) {
    std::wstring r;
    r.reserve(text.size());
    // Percent-encodes the separators of the stored forms ("|" between items, "=" for fields, ">"
    // for attachments) and "%" itself, so that unescaping inverts it. "a=b|c" becomes "a%3Db%7Cc",
    // and a literal "%7C" becomes "%257C".
    for (wchar_t c : text) switch (c) {
            case L'%': r += L"%25"; break;
            case L'|': r += L"%7C"; break;
            case L'=': r += L"%3D"; break;
            case L'>': r += L"%3E"; break;
            default: r += c;
        }
    return r;
}

std::wstring UnescapeListText(const std::wstring& text) {
    static const struct {
        const wchar_t* code;
        wchar_t c;
    } kCodes[] = {{L"25", L'%'}, {L"7C", L'|'}, {L"3D", L'='}, {L"3E", L'>'}};
    std::wstring r;
    r.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // A code needs both of its characters present. Codes are compared in upper case, so "%7c"
        // decodes too. An unknown code or a trailing "%" is copied as it stands.
        if (text[i] == L'%' && i + 2 < text.size()) {
            const std::wstring code = UpStr(text.substr(i + 1, 2));
            bool hit = false;
            for (const auto& k : kCodes)
                if (code == k.code) {
                    r += k.c;
                    // Skips the two code characters, and the loop's increment moves past the last
                    // one.
                    i += 2;
                    hit = true;
                    break;
                }
            if (hit) continue;
        }
        r += text[i];
    }
    return r;
}

std::wstring FieldsToText(IZEFields* fields) {
    std::wstring text;
    // Holding the lock for the whole walk keeps the count and the items consistent. One field
    // ("User", "bob") gives "User=bob".
    fields->Lock();
    try {
        const int32_t n = fields->GetItemCount();
        for (int32_t i = 0; i < n; ++i) {
            const std::wstring name = fields->GetItem(i);
            if (i) text += L'|';
            text += EscapeListText(name) + L'=' + EscapeListText(fields->GetContent(name));
        }
    } catch (...) {
    }
    fields->Unlock();
    return text;
}

std::wstring AttachmentsToText(IZEAttachments* attachments) {
    std::wstring text;
    attachments->Lock();
    try {
        std::wstring a, b, c, d;
        // Each entry is written as original>sendAs>zip>field, with "|" between entries.
        for (int32_t i = 0; attachments->GetItem(i, a, b, c, d); ++i) {
            if (i) text += L'|';
            text += EscapeListText(a) + L'>' + EscapeListText(b) + L'>' + EscapeListText(c) + L'>' +
                    EscapeListText(d);
        }
    } catch (...) {
    }
    attachments->Unlock();
    return text;
}

// Pieces are numbered from 1. Each goes through SetContent, so contents are trimmed, blank ones
// are dropped, and a repeated name keeps its last content. The list must accept data first.
void FieldsFromText(IZEFields* fields, const std::wstring& text) {
    if (text.empty()) return;
    const int n = SubStrCount(text, L'|');
    for (int i = 1; i <= n; ++i) {
        const std::wstring item = SubStr(text, i, L'|');
        fields->SetContent(UnescapeListText(SubStr(item, 1, L'=')), UnescapeListText(SubStr(item, 2, L'=')));
    }
}

// Pieces without an original file are skipped by Add.
void AttachmentsFromText(IZEAttachments* attachments, const std::wstring& text) {
    if (text.empty()) return;
    const int n = SubStrCount(text, L'|');
    for (int i = 1; i <= n; ++i) {
        const std::wstring item = SubStr(text, i, L'|');
        attachments->Add(UnescapeListText(SubStr(item, 1, L'>')), UnescapeListText(SubStr(item, 2, L'>')),
                         UnescapeListText(SubStr(item, 3, L'>')), UnescapeListText(SubStr(item, 4, L'>')));
    }
}

// ---- the settings object's lists -------------------------------------------------------------------

TZESettingsLists::~TZESettingsLists() {
    // The lists are reference-counted and may be held elsewhere, so their link back to this owner
    // is cleared before it goes away.
    if (FAddFields) FAddFields->ClearMesParent();
    if (FAddAttachs) FAddAttachs->ClearParent();
    ::DeleteCriticalSection(&FSection);
}

// The list is built once, under FSection, and loaded before FMesParent is set, so loading triggers
// no write back. If building throws, FAddFields stays empty, a null pointer is returned, and the
// next call tries again.
TIntfPtr<IZEFields> TZESettingsLists::Fields(IZESettingsEx* owner) {
    TScopedLock lock(FSection);
    try {
        if (!FAddFields) {
            TIntfPtr<TIZEFields> list(new TIZEFields);
            list->AcceptData();
            FieldsFromText(list.Get(), owner->GetPropStr("AddFields"));
            list->FMesParent = owner;
            FAddFields = list;
        }
    } catch (...) {
    }
    return TIntfPtr<IZEFields>(FAddFields.Get());
}

// Built like the field list, but without AcceptData. It is linked to the owner only after loading,
// so loading triggers no write back.
TIntfPtr<IZEAttachments> TZESettingsLists::Attachments(IZESettingsEx* owner) {
    TScopedLock lock(FSection);
    try {
        if (!FAddAttachs) {
            TIntfPtr<TIZEAttachments> list(new TIZEAttachments);
            AttachmentsFromText(list.Get(), owner->GetPropStr("AddAttachs"));
            list->FParent = owner;
            FAddAttachs = list;
        }
    } catch (...) {
    }
    return TIntfPtr<IZEAttachments>(FAddAttachs.Get());
}
