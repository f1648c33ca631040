#pragma once
// The interfaces of assistant pages, their items and assistants, with the result and action kinds.
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "zunExcept/core/zunIntf.h"
#include "zunExcept/dialogs/zunNVBitmap.h"

enum TNVModalResult { nvmInvalid = 0, nvmOk = 1, nvmSkip = 2, nvmCancel = 3 };
enum TNVAction { nvaFormCreate = 0, nvaFormShow = 1, nvaFormClose = 2, nvaItemEvent = 3 };
enum TOutputType { otHeader = 0, otOwnSection = 1 };

class INVItem;
class INVForm;
class INVAssistant;
class TNVItem;

// A page's action handler: the page, what happened, the item concerned (or nil), the exception given to the
// page or the assistant (the exception record as a plain interface, or nil).
using TNVActionHandler = void (*)(INVForm* form, TNVAction action, INVItem* item, IZunInterface* exception);

extern const GUID IID_INVItem;
extern const GUID IID_INVItemEx;
extern const GUID IID_INVButton;
extern const GUID IID_INVLabel;
extern const GUID IID_INVEdit;
extern const GUID IID_INVCheckBox;
extern const GUID IID_INVImage;
extern const GUID IID_INVForm;
extern const GUID IID_INVAssistant;

class INVItem : public IZunInterface {
  public:
    virtual std::wstring GetName() = 0;
    virtual HWND GetHandle() = 0;
    virtual bool GetTabStop() = 0;
    virtual int32_t GetSpacing() = 0;
    virtual bool GetEnabled() = 0;
    virtual void SetEnabled(bool value) = 0;
    virtual void SetFocus() = 0;
};

class INVItemEx : public INVItem {
  public:
    virtual TNVItem* GetTNVItem() = 0;
};

class INVButton : public INVItem {
  public:
    virtual std::wstring GetCaption() = 0;  // the item name when the caption is empty
    virtual void SetCaption(const std::wstring& value) = 0;
    virtual int32_t GetMinWidth() = 0;
};

class INVLabel : public INVItem {
  public:
    virtual std::wstring GetCaption() = 0;  // the item name when the caption is empty
    virtual void SetCaption(const std::wstring& value) = 0;
};

class INVEdit : public INVItem {
  public:
    virtual int32_t GetLines() = 0;
    virtual bool GetOptional() = 0;
    virtual void SetOptional(bool value) = 0;
    virtual std::wstring GetText() = 0;  // the window's text while it exists
    virtual void SetText(const std::wstring& value) = 0;
    virtual bool GetColored() = 0;
    virtual void SetColored(bool value) = 0;
    virtual bool GetValid() = 0;
    virtual void SetValid(bool value) = 0;
    virtual TOutputType GetOutputType() = 0;
    virtual void SetOutputType(TOutputType value) = 0;  // otOwnSection only for more than one line
    virtual std::wstring GetOutputName() = 0;
    virtual void SetOutputName(const std::wstring& value) = 0;
};

class INVCheckBox : public INVItem {
  public:
    virtual std::wstring GetCaption() = 0;
    virtual void SetCaption(const std::wstring& value) = 0;
    virtual bool GetChecked() = 0;
    virtual void SetChecked(bool value) = 0;
    virtual std::wstring GetOutputName() = 0;
    virtual void SetOutputName(const std::wstring& value) = 0;
};

class INVImage : public INVItem {
  public:
    virtual std::wstring GetFile() = 0;
    virtual TIntfPtr<INVBitmap> GetBitmap() = 0;
    virtual void SetBitmap(const TIntfPtr<INVBitmap>& value) = 0;  // a placed image zooms it to fit and repaints
    virtual bool GetClickable() = 0;
    virtual bool GetBorder() = 0;
    virtual int32_t GetWidth() = 0;
    virtual int32_t GetHeight() = 0;
};

class INVForm : public IZunInterface {
  public:
    virtual TIntfPtr<INVAssistant> GetAssistant() = 0;
    virtual std::wstring GetName() = 0;
    virtual std::wstring GetTitle() = 0;
    virtual void SetTitle(const std::wstring& value) = 0;
    virtual std::wstring GetMessage_() = 0;
    virtual void SetMessage(const std::wstring& value) = 0;
    virtual int32_t GetItemCount() = 0;
    virtual TIntfPtr<INVItem> GetItem(int32_t index) = 0;  // nil out of range
    virtual TIntfPtr<INVButton> GetContinueButton() = 0;
    virtual TIntfPtr<INVButton> GetSkipButton() = 0;
    virtual TIntfPtr<INVButton> GetCancelButton() = 0;
    virtual std::wstring GetActiveControl() = 0;
    virtual void SetActiveControl(const std::wstring& value) = 0;
    virtual int32_t GetTimer() = 0;
    virtual HWND GetHandle() = 0;
    virtual TNVModalResult GetModalResult() = 0;
    virtual TNVActionHandler GetOnAction() = 0;
    virtual void SetOnAction(TNVActionHandler value) = 0;
    // The item of that exact name supporting the interface, or nil.
    virtual TIntfPtr<INVEdit> nvEdit(const std::wstring& name) = 0;
    virtual TIntfPtr<INVLabel> nvLabel(const std::wstring& name) = 0;
    virtual TIntfPtr<INVButton> nvButton(const std::wstring& name) = 0;
    virtual TIntfPtr<INVCheckBox> nvCheckBox(const std::wstring& name) = 0;
    virtual TIntfPtr<INVImage> nvImage(const std::wstring& name) = 0;
    virtual void Skip() = 0;
    virtual TNVModalResult ShowModal(HWND parentWindow) = 0;
    virtual TIntfPtr<IZunInterface> GetException() = 0;
    virtual void SetException(const TIntfPtr<IZunInterface>& value) = 0;
    virtual void* GetData() = 0;
    virtual void SetData(void* value) = 0;
};

class INVAssistant : public IZunInterface {
  public:
    virtual std::wstring GetTitle() = 0;
    virtual void SetTitle(const std::wstring& value) = 0;  // every page's title too
    virtual int32_t GetFormCount() = 0;
    virtual TIntfPtr<INVForm> GetForms(int32_t index) = 0;            // nil out of range
    virtual TIntfPtr<INVForm> GetForm(const std::wstring& name) = 0;  // ignoring case; the last match
    virtual TNVModalResult GetModalResult() = 0;
    virtual TNVActionHandler GetOnAction() = 0;
    virtual void SetOnAction(TNVActionHandler value) = 0;
    // Walks the pages in order; nvmCancel when a page ends so, else nvmOk. An enabled parent is disabled meanwhile.
    virtual TNVModalResult ShowModal(HWND parentWindow) = 0;
    virtual TIntfPtr<IZunInterface> GetException() = 0;
    virtual void SetException(const TIntfPtr<IZunInterface>& value) = 0;
    virtual void* GetData() = 0;
    virtual void SetData(void* value) = 0;
};
