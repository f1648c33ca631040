#pragma once
// The hourglass cursor while a guard lives (nests); our windows keep showing it on WM_SETCURSOR.
// Restored by the destructor, also when an exception leaves the guarded block.
#include <windows.h>

class THourglass {
  public:
    THourglass();
    ~THourglass();
    THourglass(const THourglass&) = delete;
    THourglass& operator=(const THourglass&) = delete;

  private:
    HCURSOR previous_;
};

// Whether an hourglass guard is active (UI thread only).
bool WaitCursorActive();
