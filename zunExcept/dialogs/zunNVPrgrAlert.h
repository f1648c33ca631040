#pragma once
// Progress alert over weighted areas, driven from any thread; nothing raises. The window belongs to the
// thread that called Show, and other threads never wait for it.
#include <windows.h>

#include <cstdint>
#include <string>

#include "zunExcept/core/zunIntf.h"

extern const GUID IID_IProgressAlert;

class IProgressAlert : public IZunInterface {
  public:
    virtual std::wstring GetTitle() = 0;
    virtual void SetTitle(const std::wstring& title) = 0;
    virtual int32_t GetPosition() = 0;
    virtual void SetPosition(int32_t value) = 0;  // 0..1000 within the current area
    virtual void AddArea(const std::wstring& text, int64_t weight) = 0;
    virtual void ClearAreas() = 0;
    virtual void AreaDone() = 0;
    virtual int32_t GetCurrentArea() = 0;
    virtual void SetCurrentArea(int32_t index) = 0;
    virtual void ProcessMessages() = 0;
    virtual bool Show(HWND parentWindow, bool activate) = 0;  // true when this call created the window
    virtual void Close() = 0;
};

constexpr int CMaxWidth = 420;
constexpr int CMinWidth = 220;

// Bar value of position v (0..1000) in an area starting at `start` with `weight`, of `sum` in total.
int32_t ProgressBarValue(int64_t start, int64_t weight, int64_t sum, int32_t v);

TIntfPtr<IProgressAlert> NewProgressAlert(const std::wstring& title, HMODULE bmpModule, const wchar_t* bmpName);
