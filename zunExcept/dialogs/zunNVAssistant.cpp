/*
 * Builds the pages of a multi-page assistant from binary page descriptions and holds them in
 * reference-counted objects. CreateAssistant makes one TNVForm per description. Each form starts
 * with three main buttons, then TPageReader walks the description's nested objects. Items become
 * buttons, labels, edits, check boxes or images, and properties go to the item or the page. Items
 * link into a ring through FNext. Forms and items keep raw back-pointers to their owner, which
 * each destructor clears. ShowModal shows the pages in order, and the OnAction handlers of the
 * page and the assistant receive events through FireOnAction.
 */
#include "zunExcept/dialogs/zunNVAssistant.h"

#include <cstring>

#include "zunExcept/core/zunExceptFormStream.h"
#include "zunExcept/core/zunExceptTools.h"
#include "zunExcept/dialogs/zunNVAssistantItems.h"
#include "zunExcept/inspect/zunMapFile.h"
#include "zunExcept/support/zunStrings.h"
#include "zunExcept/support/zunTools.h"

// Interface identifiers answered by the QueryInterface methods below; QueryIntf callers pass them
// to get a typed view.
const GUID IID_INVItem = {0x36EE4E77, 0xB6B3, 0x41D0, {0xAB, 0xA7, 0x3D, 0x9B, 0x90, 0x84, 0x7E, 0xC0}};
const GUID IID_INVItemEx = {0x94D23487, 0x7861, 0x4FD8, {0x93, 0xFA, 0xE6, 0x26, 0x80, 0xEC, 0xAC, 0x99}};
const GUID IID_INVButton = {0x20E07644, 0x4788, 0x4FDF, {0x8F, 0x90, 0xB6, 0x2C, 0x0E, 0x61, 0xE2, 0x0B}};
const GUID IID_INVLabel = {0xEA968486, 0x7DA2, 0x486F, {0x9D, 0x40, 0xDE, 0x0B, 0x7B, 0xDE, 0xCB, 0xEC}};
const GUID IID_INVEdit = {0x22AC205D, 0x0FED, 0x425B, {0xBE, 0xBB, 0x9F, 0xBA, 0xB8, 0x50, 0xC1, 0xDC}};
const GUID IID_INVCheckBox = {0x34E76977, 0xC2B5, 0x4819, {0xB8, 0xF6, 0xB6, 0x17, 0x00, 0x89, 0xA0, 0x3C}};
const GUID IID_INVImage = {0xA0DE7AC1, 0xF790, 0x4BDB, {0xB6, 0xB2, 0x45, 0x3A, 0xF2, 0x5A, 0x6B, 0x7B}};
const GUID IID_INVForm = {0x9C62303F, 0x3C4A, 0x4E2F, {0x9C, 0x14, 0x74, 0xC5, 0x18, 0x87, 0x19, 0x95}};
const GUID IID_INVAssistant = {0x14A3AFE4, 0xB39F, 0x4745, {0x8F, 0x85, 0x08, 0xFF, 0xAB, 0xE8, 0x77, 0x1C}};

// Called once at the end of CreateAssistant, after every page exists, when set.
void (*OnAssistantCreate)(INVAssistant* assistant, IZunInterface* exception) = nullptr;
// Returned by BindAction for the fixed names "zunExcept.HandleContactForm" and
// "zunExcept.HandleScreenshotForm"; a null value leaves those pages without a handler.
TNVActionHandler HandleContactFormProc = nullptr;
TNVActionHandler HandleScreenshotFormProc = nullptr;
void (*NVHandleExceptionHelper)() = nullptr;

namespace {

constexpr int CMaxDepth = 32;              // nested objects read below a page's root
constexpr size_t CMaxItems = 1000;         // items of a page; reading stops at the limit
constexpr size_t CMaxPageSize = 1u << 20;  // a page resource larger than this is refused (a real one: < 1 KB)
// Each form creates these three buttons first, so they always sit at indices 0 to 2. A page object
// with one of these names sets properties on the existing button instead of adding a new one.
const wchar_t* const CMainButtonNames[3] = {L"ContinueBtn", L"SkipBtn", L"CancelBtn"};
const wchar_t* const CMainButtonCaptions[3] = {L"Next >", L"Skip", L"Cancel"};

// Follows the QueryInterface rule that the caller receives an owned reference; QueryIntf gives
// that reference back after wrapping it.
template <class I>
HRESULT Answer(I* intf, void** out) {
    *out = intf;
    intf->AddRef();
    return S_OK;
}

// A property value as the text the item receives.
std::wstring ValueText(const TFormRecord& rec) {
    const char* bytes = reinterpret_cast<const char*>(rec.value);
    switch (rec.typ) {
        case 2:
            return IntToStr32W(static_cast<int8_t>(rec.value[0]));
        case 3: {
            int16_t v;
            std::memcpy(&v, rec.value, 2);
            return IntToStr32W(v);
        }
        case 4: {
            int32_t v;
            std::memcpy(&v, rec.value, 4);
            return IntToStr32W(v);
        }
        case 6:
        case 12:
            return AnsiToWide(std::string(bytes, rec.length));
        case 7:
        case 20:
            return DecodeUtf8(std::string(bytes, rec.length));
        case 8:
            return L"0";
        case 9:
            return L"1";
        case 18: {
            std::wstring text(rec.length / 2, L'\0');
            std::memcpy(text.data(), rec.value, rec.length);
            return text;
        }
    }
    return {};
}

// The class name with its first letter replaced by "T" equals the implementing class name.
bool IsItemClass(const std::string& className, const char* implName) {
    // The first character is skipped, so both "TNVLabel" and "XNVLabel" match "TNVLabel". The
    // empty check comes first because compare at position 1 would throw on an empty string. A
    // one-letter name never matches.
    return !className.empty() && className.compare(1, std::string::npos, implName + 1) == 0;
}

// Apart from the two fixed names, the value is split as Unit.Routine: "Main.OnPage" gives unit
// "Main" and routine "OnPage", and "A.B.C" gives routine "B". A value without a dot is all routine
// with an empty unit. The routine is then looked up as a public symbol in the module's map file.
TNVActionHandler BindAction(const std::wstring& value) {
    if (IsTextEqual(value, L"zunExcept.HandleContactForm"))
        return HandleContactFormProc;
    if (IsTextEqual(value, L"zunExcept.HandleScreenshotForm"))
        return HandleScreenshotFormProc;
    std::wstring unit, routine = value;
    const size_t dot = value.find(L'.');
    if (dot != std::wstring::npos) {
        unit = value.substr(0, dot);
        const size_t dot2 = value.find(L'.', dot + 1);
        routine = value.substr(dot + 1, dot2 == std::wstring::npos ? std::wstring::npos : dot2 - dot - 1);
    }
    // An empty routine, as in "Main." or an empty value, binds nothing.
    if (routine.empty())
        return nullptr;
    const TMapFile* map = FindMapFile(nullptr);
    if (!map || !map->IsValid())
        return nullptr;
    return reinterpret_cast<TNVActionHandler>(map->FindPublic(true, unit, routine, false));
}

// Reads the objects of one page description into the page; stops at the first fault, keeping what was read.
class TPageReader {
  public:
    TPageReader(TNVForm& form, std::string_view description)
        : FForm(form), FReader{reinterpret_cast<const uint8_t*>(description.data()), description.size(), 4} {}
    // False: the reading of the page ends.
    bool ReadObject(int depth);

  private:
    TNVItem* Target(const std::string& className, const std::wstring& name);

    TNVForm& FForm;
    TFormReader FReader;
};

// Gives the item that receives an object's properties, creating it when needed. A null result
// means the properties go to the form itself.
TNVItem* TPageReader::Target(const std::string& className, const std::wstring& name) {
    if (IsItemClass(className, "TNVButton")) {
        for (int i = 0; i < 3; ++i)
            if (name == CMainButtonNames[i])
                return FForm.FItems[i].Get();
        return FForm.AddItem(new TNVButton(&FForm, name));
    }
    if (IsItemClass(className, "TNVLabel"))
        return FForm.AddItem(new TNVLabel(&FForm, name));
    if (IsItemClass(className, "TNVEdit"))
        return FForm.AddItem(new TNVEdit(&FForm, name));
    if (IsItemClass(className, "TNVCheckBox"))
        return FForm.AddItem(new TNVCheckBox(&FForm, name));
    if (IsItemClass(className, "TNVImage"))
        return FForm.AddItem(new TNVImage(&FForm, name));
    // An object of any other class names the form if the form has no name yet; normally this is
    // the root object read first.
    if (FForm.FName.empty())
        FForm.FName = name;
    return nullptr;
}

// One object is a class name, an object name, its property records up to an end, then nested
// objects up to a zero byte. A false result from any level ends the whole page, and items already
// added stay.
bool TPageReader::ReadObject(int depth) {
    const char* text;
    uint8_t len;
    // CMaxDepth stops the recursion on deeply nested or looping descriptions before the stack runs
    // out.
    if (depth > CMaxDepth || !FReader.ShortString(text, len))
        return false;
    const std::string className(text, len);
    if (!FReader.ShortString(text, len))
        return false;
    std::wstring name = DecodeUtf8(std::string(text, len));
    // Maps this name to the third main button, so its properties adjust that button.
    if (name == L"AbortBtn")
        name = L"CancelBtn";
    // The count includes the three main buttons, so a page holds at most CMaxItems - 3 read items.
    if (FForm.FItems.size() >= CMaxItems)
        return false;
    TNVItem* target = Target(className, name);
    for (;;) {
        TFormRecord rec;
        const TFormStep step = FReader.Next(rec);
        if (step == fsUnknownType) {
            ZunMessageBox(L"Internal error: Invalid assistant resource (" + AnsiToWide(IntToHexExA(rec.typ)) + L").",
                          L"zunExcept", MB_OK);
            return false;
        }
        if (step == fsCut)
            return false;  // a cut record: nothing after it is read
        if (step == fsEnd)
            break;
        const std::wstring property = DecodeUtf8(std::string(rec.name, rec.nameLen));
        const std::wstring value = ValueText(rec);
        if (target)
            target->SetProperty(property, value);
        else
            FForm.SetProperty(property, value);
    }
    // The end of the property records is one byte that Next does not consume.
    ++FReader.pos;  // the end of the properties
    while (FReader.Has(1) && FReader.Peek() != 0)
        if (!ReadObject(depth + 1))
            return false;
    // Data that ends before the zero byte closing the nested objects is treated as a cut page.
    if (!FReader.Has(1))
        return false;
    ++FReader.pos;  // the end of the nested objects
    return true;
}

}  // namespace

// ---- conversions --------------------------------------------------------------------------------------------

bool NVStrToBool(const std::wstring& text) {
    // Matches "1", "yes" or "true", the last two in any case; everything else, including "0" and
    // empty text, is false.
    return text == L"1" || IsTextEqual(text, L"yes") || IsTextEqual(text, L"true");
}

int32_t NVStrToInt(const std::wstring& text) {
    // At most the first 64 characters are passed to the parser.
    return StrToIntEx(false, text.c_str(), static_cast<int>(std::min<size_t>(text.size(), 64)));
}

// ---- items --------------------------------------------------------------------------------------------------

HRESULT TNVItem::QueryInterface(const GUID& iid, void** out) {
    if (!out)
        return E_POINTER;
    // Both identifiers return the INVItemEx view, since the extended interface starts with the
    // base one.
    if (IsEqualGUID(iid, IID_INVItem) || IsEqualGUID(iid, IID_INVItemEx))
        return Answer(static_cast<INVItemEx*>(this), out);
    // The interface of the item's own kind (button, label, …) comes from KindInterface.
    if (IZunInterface* own = KindInterface(iid))
        return Answer(own, out);
    *out = nullptr;
    return E_NOINTERFACE;
}

void TNVItem::SetProperty(const std::wstring& name, const std::wstring& value) {
    // Names not listed here are ignored.
    if (name == L"Spacing")
        FSpacing = NVStrToInt(value);
    else if (name == L"Enabled")
        FEnabled = NVStrToBool(value);
    else if (name == L"OutputType")
        FOutputType = PosText(L"ownSection", value) > 0 ? otOwnSection : otHeader;
    else if (name == L"OutputName")
        FOutputName = value;
}

void TNVButton::SetProperty(const std::wstring& name, const std::wstring& value) {
    if (name == L"MinWidth")
        FMinWidth = NVStrToInt(value);
    else if (name == L"Caption")
        FCaption = value;
    else if (name == L"NoOwnerDraw")
        FNoOwnerDraw = NVStrToBool(value);
    else if (name == L"Visible")
        FInvisible = !NVStrToBool(value);
    else
        TNVItem::SetProperty(name, value);
}

void TNVLabel::SetProperty(const std::wstring& name, const std::wstring& value) {
    if (name == L"Caption")
        FCaption = value;
    else
        TNVItem::SetProperty(name, value);
}

void TNVEdit::SetProperty(const std::wstring& name, const std::wstring& value) {
    if (name == L"Text") {
        FText = value;
        // "a%lf%b" becomes "a", a line break, then "b".
        ReplaceText(FText, L"%lf%", L"\r\n");
    } else if (name == L"Lines") {
        FLines = NVStrToInt(value);
    } else if (name == L"Optional") {
        FOptional = NVStrToBool(value);
    } else if (name == L"Colored") {
        // Colored and Valid are stored negated, like Visible on buttons, so a missing property
        // counts as true.
        FNColored = !NVStrToBool(value);
    } else if (name == L"Valid") {
        FNValid = !NVStrToBool(value);
    } else {
        TNVItem::SetProperty(name, value);
    }
}

void TNVEdit::SetOptional(bool value) {
    FOptional = value;
    // The Continue button's state depends on MayEnableContinueButton, which reads FOptional.
    if (FParent)
        FParent->CheckContinueButton();
}

void TNVEdit::SetColored(bool value) {
    FNColored = !value;
    // Without a window handle, the new colouring shows when the edit is first painted.
    if (FHandle)
        InvalidateRect(FHandle, nullptr, TRUE);
}

void TNVEdit::SetOutputType(TOutputType value) {
    // Own-section output is accepted only for edits of more than one line; otherwise the call
    // leaves the value unchanged.
    if (value == otHeader || FLines > 1)
        FOutputType = value;
}

bool TNVEdit::MayEnableContinueButton() {
    // Optional edits never block Continue. Otherwise the edit must not be marked invalid and must
    // hold text.
    return FOptional || (!FNValid && !GetText().empty());
}

void TNVCheckBox::SetProperty(const std::wstring& name, const std::wstring& value) {
    if (name == L"Caption" || name == L"Text")
        FCaption = value;
    else if (name == L"Checked")
        FChecked = NVStrToBool(value);
    else
        TNVItem::SetProperty(name, value);
}

void TNVImage::SetProperty(const std::wstring& name, const std::wstring& value) {
    if (name == L"Width")
        FRect.right = NVStrToInt(value);
    else if (name == L"Height")
        FRect.bottom = NVStrToInt(value);
    else if (name == L"File")
        FFile = value;
    else if (name == L"Clickable")
        FClickable = NVStrToBool(value);
    else if (name == L"Border")
        FBorder = NVStrToBool(value);
    else
        TNVItem::SetProperty(name, value);
}

// ---- pages --------------------------------------------------------------------------------------------------

TNVForm::TNVForm(TNVAssistant* parent,
                 std::string_view description,
                 int32_t step,
                 int32_t steps,
                 const std::wstring& title,
                 const TIntfPtr<IZunInterface>& exception)
    : FParent(parent), FTitle(title), FStep(step), FSteps(steps), FException(exception) {
    // Made before the description is read, so the main buttons take indices 0 to 2 whatever the
    // description holds.
    for (int i = 0; i < 3; ++i) {
        TNVButton* button = new TNVButton(this, CMainButtonNames[i]);
        button->FCaption = CMainButtonCaptions[i];
        AddItem(button);
    }
    try {
        // A description shorter than 4 bytes, larger than CMaxPageSize, or not starting with
        // "TPF0" is not read, and the page has only its main buttons.
        if (description.size() >= 4 && description.size() <= CMaxPageSize && description.substr(0, 4) == "TPF0") {
            TPageReader reader(*this, description);
            reader.ReadObject(0);
        }
    } catch (...) {
        // out of memory: the page keeps what was read
    }
}

// Items can outlive the form through references held elsewhere. Cleared pointers keep them from
// reaching a destroyed form or a ring member.
TNVForm::~TNVForm() {
    for (TIntfPtr<TNVItem>& item : FItems) {
        item->FNext = nullptr;
        item->FParent = nullptr;
    }
}

HRESULT TNVForm::QueryInterface(const GUID& iid, void** out) {
    if (!out)
        return E_POINTER;
    if (IsEqualGUID(iid, IID_INVForm))
        return Answer(static_cast<INVForm*>(this), out);
    *out = nullptr;
    return E_NOINTERFACE;
}

// Keeps a ring through FNext: the new item points to the first and the old last points to it.
// After three adds the ring is 0→1→2→0, and a single item points to itself.
TNVItem* TNVForm::AddItem(TNVItem* item) {
    item->FIndex = static_cast<int32_t>(FItems.size());
    item->FNext = FItems.empty() ? item : FItems.front().Get();
    if (!FItems.empty())
        FItems.back()->FNext = item;
    // Labels and images never become tab stops.
    if (item->Kind() != nkLabel && item->Kind() != nkImage)
        item->FTabStop = true;
    // FItems takes the owning reference; the returned raw pointer stays valid while the form holds
    // it.
    FItems.emplace_back(item);
    return item;
}

void TNVForm::SetProperty(const std::wstring& name, const std::wstring& value) {
    if (name == L"MinWidth")
        FMinWidth = NVStrToInt(value);
    else if (name == L"Message")
        FMessage = value;
    else if (name == L"ActiveControl")
        FActiveControl = value;
    else if (name == L"Timer")
        FTimer = NVStrToInt(value);
    else if (name == L"OnAction")
        FOnAction = BindAction(value);
}

// Null once the assistant's destructor has cleared FParent.
TIntfPtr<INVAssistant> TNVForm::GetAssistant() {
    return TIntfPtr<INVAssistant>(FParent);
}

TIntfPtr<INVItem> TNVForm::GetItem(int32_t index) {
    // An index outside 0 to count-1 gives null rather than failing.
    if (index < 0 || index >= GetItemCount())
        return nullptr;
    return TIntfPtr<INVItem>(static_cast<INVItemEx*>(FItems[index].Get()));
}

TIntfPtr<INVButton> TNVForm::Button(int index) {
    return TIntfPtr<INVButton>(MainButton(index));
}

template <class T, class I>
TIntfPtr<I> TNVForm::Find(const std::wstring& name) {
    for (TIntfPtr<TNVItem>& item : FItems)
        if (item->FName == name)
            if (T* found = dynamic_cast<T*>(item.Get()))
                return TIntfPtr<I>(found);
    return nullptr;
}

TIntfPtr<INVEdit> TNVForm::nvEdit(const std::wstring& name) {
    return Find<TNVEdit, INVEdit>(name);
}
TIntfPtr<INVLabel> TNVForm::nvLabel(const std::wstring& name) {
    return Find<TNVLabel, INVLabel>(name);
}
TIntfPtr<INVButton> TNVForm::nvButton(const std::wstring& name) {
    return Find<TNVButton, INVButton>(name);
}
TIntfPtr<INVCheckBox> TNVForm::nvCheckBox(const std::wstring& name) {
    return Find<TNVCheckBox, INVCheckBox>(name);
}
TIntfPtr<INVImage> TNVForm::nvImage(const std::wstring& name) {
    return Find<TNVImage, INVImage>(name);
}

// The page's own handler runs first. The assistant's handler follows with the assistant's
// exception, which may differ from the page's.
void TNVForm::FireOnAction(TNVAction action, TNVItem* item) {
    INVItem* intf = item ? static_cast<INVItemEx*>(item) : nullptr;
    if (FOnAction)
        FOnAction(this, action, intf, FException.Get());
    if (FParent && FParent->FOnAction)
        FParent->FOnAction(this, action, intf, FParent->FException.Get());
}

// ---- the assistant ------------------------------------------------------------------------------------------

TNVAssistant::~TNVAssistant() {
    // Pages held elsewhere stop pointing at the assistant, so GetAssistant on them returns null.
    for (TIntfPtr<TNVForm>& form : FForms)
        form->FParent = nullptr;
}

HRESULT TNVAssistant::QueryInterface(const GUID& iid, void** out) {
    if (!out)
        return E_POINTER;
    if (IsEqualGUID(iid, IID_INVAssistant))
        return Answer(static_cast<INVAssistant*>(this), out);
    *out = nullptr;
    return E_NOINTERFACE;
}

void TNVAssistant::SetTitle(const std::wstring& value) {
    // The assistant's title is copied into each page's title.
    FTitle = value;
    for (TIntfPtr<TNVForm>& form : FForms)
        form->FTitle = value;
}

TIntfPtr<INVForm> TNVAssistant::GetForms(int32_t index) {
    if (index < 0 || index >= GetFormCount())
        return nullptr;
    return TIntfPtr<INVForm>(FForms[index].Get());
}

// Case-insensitive, and the loop does not stop at a match, so with two pages of the same name the
// later one is returned.
TIntfPtr<INVForm> TNVAssistant::GetForm(const std::wstring& name) {
    TIntfPtr<INVForm> found;
    for (TIntfPtr<TNVForm>& form : FForms)
        if (IsTextEqual(form->FName, name))
            found = TIntfPtr<INVForm>(form.Get());
    return found;
}

TNVModalResult TNVAssistant::ShowModal(HWND parentWindow) {
    // A handler that drops the last outside reference during display cannot destroy the assistant
    // before this method returns.
    const TIntfPtr<INVAssistant> keep(this);
    // The parent is re-enabled only when this call disabled it, so an already disabled parent
    // stays disabled.
    const bool parentEnabled = parentWindow && IsWindowEnabled(parentWindow);
    if (parentEnabled)
        EnableWindow(parentWindow, FALSE);
    FModalResult = nvmOk;
    for (size_t i = 0; i < FForms.size(); ++i) {
        const TIntfPtr<TNVForm> form = FForms[i];
        const TNVModalResult result = form->ShowModal(parentWindow);
        // Any result other than Ok or Skip cancels the remaining pages. With no pages, or all
        // pages Ok or Skip, the result is Ok.
        if (result != nvmOk && result != nvmSkip) {
            FModalResult = nvmCancel;
            break;
        }
    }
    if (parentEnabled)
        EnableWindow(parentWindow, TRUE);
    return FModalResult;
}

// ---- creation -----------------------------------------------------------------------------------------------

void CreateAssistant(const std::wstring& title,
                     const std::vector<std::string>& forms,
                     TIntfPtr<INVAssistant>& assistant,
                     const TIntfPtr<IZunInterface>& exception) {
    TNVAssistant* created = new TNVAssistant;
    // The reference is taken at once, so the assistant lives while its pages are created and their
    // handlers run.
    assistant = TIntfPtr<INVAssistant>(created);
    created->FTitle = title;
    created->FException = exception;
    const int32_t steps = static_cast<int32_t>(forms.size());
    for (int32_t i = 0; i < steps; ++i) {
        // Held before its creation event: a handler may take and drop references to the page.
        const TIntfPtr<TNVForm> form(new TNVForm(created, forms[i], i + 1, steps, title, exception));
        // The page is not yet in FForms during its creation event, so the assistant's page count
        // and lookups do not include it.
        form->FireOnAction(nvaFormCreate, nullptr);
        created->FForms.push_back(form);
    }
    if (OnAssistantCreate)
        OnAssistantCreate(created, exception.Get());
}

void LoadAssistant(HMODULE module,
                   const std::wstring& title,
                   const std::vector<std::wstring>& forms,
                   TIntfPtr<INVAssistant>& assistant,
                   const TIntfPtr<IZunInterface>& exception) {
    // The runtime layer has no resource modules: the pages come from the module itself.
    std::vector<std::string> descriptions;
    for (const std::wstring& name : forms) {
        // Resource names are "TZE" plus the page name in upper case: "Main" looks up "TZEMAIN"
        // among RT_RCDATA resources (type 10). A resource that gives no valid description leaves
        // that page with only its main buttons.
        std::wstring resName = L"TZE" + name;
        CharUpperBuffW(resName.data(), static_cast<DWORD>(resName.size()));
        descriptions.push_back(ResToStr(module, MAKEINTRESOURCEW(10), resName.c_str()));
    }
    CreateAssistant(title, descriptions, assistant, exception);
}
