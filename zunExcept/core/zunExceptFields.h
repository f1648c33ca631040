#pragma once
// Thread-safe named lists of a bug report: (name, content) fields and attachments. Reference-counted;
// owners are not owned and are told about every change. Nothing here raises.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "zunExcept/core/zunIntf.h"

class IZESettingsEx;

extern const GUID IID_IZEFields;
extern const GUID IID_IZEFieldsEx;
extern const GUID IID_IZEAttachments;
extern const GUID IID_IZEAttachmentsEx;

class IZEFields : public IZunInterface {
public:
    virtual void Lock() = 0;
    virtual void Unlock() = 0;
    virtual int32_t GetItemCount() = 0;
    virtual std::wstring GetItem(int32_t index) = 0;
    virtual void SetItem(int32_t index, const std::wstring& value) = 0;
    virtual int32_t FindItem(const std::wstring& item) = 0;
    virtual std::wstring GetContent(const std::wstring& item) = 0;
    virtual void SetContent(const std::wstring& item, const std::wstring& value) = 0;
    virtual void Add(const std::wstring& item, const std::wstring& value) = 0;
    virtual void Insert(int32_t index, const std::wstring& item, const std::wstring& content) = 0;
    virtual void Delete(int32_t index) = 0;
    virtual void Delete(const std::wstring& item) = 0;
    virtual TIntfPtr<IZEFields> Clone() = 0;
};

// The record side of a field list: an update bracket and the change mark.
class IZEFieldsOwner {
public:
    virtual void BeginUpdate() = 0;
    virtual void EndUpdate() = 0;
    virtual void SetModified() = 0;

protected:
    ~IZEFieldsOwner() = default;
};

class IZEFieldsEx : public IZunInterface {
public:
    virtual void ClearExcParent() = 0;
    virtual void ClearMesParent() = 0;
    virtual void SetAddIndex(int32_t index) = 0;
    virtual void AcceptData() = 0;
};

class IZEAttachments : public IZunInterface {
public:
    virtual void Lock() = 0;
    virtual void Unlock() = 0;
    virtual int32_t GetItemCount() = 0;
    // False, outputs untouched, when index is out of range.
    virtual bool GetItem(int32_t index, std::wstring& originalFile, std::wstring& sendAsFileName,
                         std::wstring& zipFile, std::wstring& fieldName) = 0;
    virtual void Add(const std::wstring& originalFile, const std::wstring& sendAsFileName = {},
                     const std::wstring& zipFile = {}, const std::wstring& fieldName = {}) = 0;
    virtual bool Delete(const std::wstring& originalFile) = 0;
    virtual void Clear() = 0;
    virtual TIntfPtr<IZEAttachments> Clone() = 0;
};

class IZEAttachmentsEx : public IZunInterface {
public:
    virtual void ClearParent() = 0;
};

class TIZEFields : public TZunInterfaced, public IZEFields, public IZEFieldsEx {
public:
    TIZEFields();
    ~TIZEFields() override;
    HRESULT QueryInterface(const GUID& iid, void** out) override;
    ULONG AddRef() override { return DoAddRef(); }
    ULONG Release() override { return DoRelease(); }

    void Lock() override;
    void Unlock() override;
    int32_t GetItemCount() override;
    std::wstring GetItem(int32_t index) override;
    void SetItem(int32_t index, const std::wstring& value) override;
    int32_t FindItem(const std::wstring& item) override;
    std::wstring GetContent(const std::wstring& item) override;
    void SetContent(const std::wstring& item, const std::wstring& value) override;
    void Add(const std::wstring& item, const std::wstring& value) override { SetContent(item, value); }
    void Insert(int32_t index, const std::wstring& item, const std::wstring& content) override;
    void Delete(int32_t index) override;
    void Delete(const std::wstring& item) override;  // look-up and removal under one hold of the lock
    TIntfPtr<IZEFields> Clone() override;

    void ClearExcParent() override { FExcParent = nullptr; }
    void ClearMesParent() override { FMesParent = nullptr; }
    void SetAddIndex(int32_t index) override;
    void AcceptData() override { FAcceptData = true; }

    // Set by the owner right after creation, cleared by it from any thread.
    std::atomic<IZEFieldsOwner*> FExcParent = nullptr;
    std::atomic<IZESettingsEx*> FMesParent = nullptr;
    int32_t AddIndex();  // for tests and the header builder
    // Copy of all pairs in order, taken under the lock.
    std::vector<std::pair<std::wstring, std::wstring>> Pairs();

private:
    struct TPair {
        std::wstring name, content;
    };
    void Grow();
    void Modified();

    int32_t FItemCount = 0;
    std::vector<TPair> FItems;  // size = capacity
    int32_t FAddIndex = 0;
    std::atomic<bool> FAcceptData = false;
    CRITICAL_SECTION FSection;  // guards the items, the counts and the add index
    int32_t FLockDepth = 0;     // guarded by FSection
    bool FMesPending = false;  // guarded by FSection: the settings owner must be written
    // Held from the snapshot of the text to its store in the settings: the last store is the newest text.
    CRITICAL_SECTION FWriteSection;
};

class TIZEAttachments : public TZunInterfaced, public IZEAttachments, public IZEAttachmentsEx {
public:
    TIZEAttachments();
    ~TIZEAttachments() override;
    HRESULT QueryInterface(const GUID& iid, void** out) override;
    ULONG AddRef() override { return DoAddRef(); }
    ULONG Release() override { return DoRelease(); }

    void Lock() override { ::EnterCriticalSection(&FSection); }
    void Unlock() override { ::LeaveCriticalSection(&FSection); }
    int32_t GetItemCount() override;
    bool GetItem(int32_t index, std::wstring& originalFile, std::wstring& sendAsFileName, std::wstring& zipFile,
                 std::wstring& fieldName) override;
    void Add(const std::wstring& originalFile, const std::wstring& sendAsFileName = {},
             const std::wstring& zipFile = {}, const std::wstring& fieldName = {}) override;
    bool Delete(const std::wstring& originalFile) override;
    void Clear() override;
    TIntfPtr<IZEAttachments> Clone() override;
    void ClearParent() override { FParent = nullptr; }

    std::atomic<IZESettingsEx*> FParent = nullptr;

private:
    struct TItem {
        std::wstring originalFile, sendAsFileName, zipFile, fieldName;
    };
    void Modified();

    int32_t FItemCount = 0;
    std::vector<TItem> FItems;
    CRITICAL_SECTION FSection;  // guards the items and their count
    CRITICAL_SECTION FWriteSection;  // held from the snapshot of the text to its store in the settings
};

namespace ZunFieldsSeam {
// Points inside the lists where a test can let another thread run: between the look-up and the removal of a field
// deleted by name, and between the snapshot of a settings-owned list and its store. Nil by default.
enum TStep { stFoundForDelete, stSnapshotTaken };
extern void (*atStep)(TStep step);
}  // namespace ZunFieldsSeam

// Stored forms of the settings keys "AddFields" (name=content|...) and "AddAttachs" (a>b>c>d|...).
// "%" and the separators inside a value are written as "%25", "%7C", "%3D", "%3E", so values keep them.
std::wstring EscapeListText(const std::wstring& text);
std::wstring UnescapeListText(const std::wstring& text);
std::wstring FieldsToText(IZEFields* fields);
std::wstring AttachmentsToText(IZEAttachments* attachments);
void FieldsFromText(IZEFields* fields, const std::wstring& text);
void AttachmentsFromText(IZEAttachments* attachments, const std::wstring& text);

// The settings object's lists (keys "AddFields", "AddAttachs"): created and filled on first use, then
// bound so later changes write the key back. Detached from the settings object when it is destroyed.
class TZESettingsLists {
public:
    TZESettingsLists() { ::InitializeCriticalSection(&FSection); }
    ~TZESettingsLists();
    TIntfPtr<IZEFields> Fields(IZESettingsEx* owner);
    TIntfPtr<IZEAttachments> Attachments(IZESettingsEx* owner);

private:
    CRITICAL_SECTION FSection;  // guards the creation and binding of both lists
    TIntfPtr<TIZEFields> FAddFields;
    TIntfPtr<TIZEAttachments> FAddAttachs;
};
