#pragma once
// A progress alert for the test tools that shows nothing and records what it is told.
#include <windows.h>

#include <cstdint>
#include <string>

#include "zunExcept/core/zunIntf.h"
#include "zunExcept/dialogs/zunNVPrgrAlert.h"

namespace tooljob {

// Records the positions set ("p<value>", a repeat of the current one left out) and the areas finished ("done").
class TAlertLog : public IProgressAlert, public TZunInterfaced {
  public:
    ZUN_IMPLEMENT_REFCOUNT
    HRESULT QueryInterface(const GUID&, void** out) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    std::wstring GetTitle() override { return L""; }
    void SetTitle(const std::wstring&) override {}
    int32_t GetPosition() override { return position; }
    void SetPosition(int32_t value) override {
        if (value != position)
            calls += "p" + std::to_string(value) + " ";
        position = value;
    }
    void AddArea(const std::wstring&, int64_t) override {}
    void ClearAreas() override {}
    void AreaDone() override {
        calls += "done ";
        ++current;
    }
    int32_t GetCurrentArea() override { return current; }
    void SetCurrentArea(int32_t index) override { current = index; }
    void ProcessMessages() override {}
    bool Show(HWND, bool) override { return false; }
    void Close() override {}

    std::string calls;
    int32_t position = 0, current = 0;
};

}  // namespace tooljob
