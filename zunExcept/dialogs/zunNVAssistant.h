#pragma once
// Assistant pages: short sequences of dialog pages built from form-stream resources, their items and the modal
// walk through them. Reading a page never raises and is bounded by the page's bytes; a damaged page keeps what
// was read before the fault. Pages and their windows live on the thread that shows them.
#include <windows.h>

#include <string>
#include <vector>

#include "zunExcept/dialogs/zunNVAssistantIntf.h"

// Pages from the module's RCDATA resources "TZE" + upper-cased page name (a missing one gives a page with only
// the three main buttons), then CreateAssistant.
void LoadAssistant(HMODULE module,
                   const std::wstring& title,
                   const std::vector<std::wstring>& forms,
                   TIntfPtr<INVAssistant>& assistant,
                   const TIntfPtr<IZunInterface>& exception);
// An assistant of one page per description (form-stream bytes), in order; then OnAssistantCreate when set.
void CreateAssistant(const std::wstring& title,
                     const std::vector<std::string>& forms,
                     TIntfPtr<INVAssistant>& assistant,
                     const TIntfPtr<IZunInterface>& exception);

// Called with each new assistant and its exception when set.
extern void (*OnAssistantCreate)(INVAssistant* assistant, IZunInterface* exception);
// The standard pages' handlers, bound by "zunExcept.HandleContactForm" and "zunExcept.HandleScreenshotForm".
extern TNVActionHandler HandleContactFormProc;
extern TNVActionHandler HandleScreenshotFormProc;
// Receives an exception raised inside a page's window procedure, while it is in flight; the message answers 0.
extern void (*NVHandleExceptionHelper)();
