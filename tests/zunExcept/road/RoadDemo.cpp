// A small program on our layer and the crash-report library that raises where the driver asks: in a
// window event handler, in a timer handler and on a worker thread. The start-up object has armed the
// library, so each exception reaches the exception box.
#include <windows.h>

#include <memory>

#include "Runtime/Application.h"
#include "Runtime/Exceptions.h"
#include "Runtime/Forms.h"
#include "Runtime/Threads.h"

namespace {

constexpr UINT WM_RAISE_HANDLER = WM_APP + 1;
constexpr UINT WM_RAISE_TIMER = WM_APP + 2;
constexpr UINT WM_RAISE_THREAD = WM_APP + 3;
constexpr UINT WM_PING = WM_APP + 4;
constexpr UINT_PTR RaiseTimerId = 5;

class TRaisingThread : public TThread {
  protected:
    void Execute() override { throw ERangeError("Range check error on a worker thread"); }
};

class TRoadDemoForm : public TForm {
  public:
    TRoadDemoForm() { Create({"TRoadDemoForm", "Road demo", 300, 120}); }

  protected:
    LRESULT OnMessage(UINT msg, WPARAM wParam, LPARAM lParam) override {
        switch (msg) {
            case WM_RAISE_HANDLER:
                throw ERangeError("Range check error in a window handler");
            case WM_RAISE_TIMER:
                SetTimer(Handle(), RaiseTimerId, 10, nullptr);
                return 0;
            case WM_TIMER:
                if (wParam == RaiseTimerId) {
                    KillTimer(Handle(), RaiseTimerId);
                    throw EIntOverflow("Integer overflow in a timer handler");
                }
                break;
            case WM_RAISE_THREAD:
                thread_ = std::make_unique<TRaisingThread>();
                thread_->Start();
                return 0;
            case WM_PING:
                return 4242;
            default:
                break;
        }
        return TForm::OnMessage(msg, wParam, lParam);
    }

  private:
    std::unique_ptr<TRaisingThread> thread_;
};

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    Application().Initialize();
    Application().Title = "Road demo";
    Application().CreateForm<TRoadDemoForm>();
    Application().Run();
    return 0;
}
