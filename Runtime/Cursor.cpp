/*
 * Counts live THourglass guards for WaitCursorActive; each guard restores the cursor it replaced.
 */
#include "Runtime/Cursor.h"

namespace {
int waitDepth = 0;  // user-interface thread only
}

THourglass::THourglass() : previous_(SetCursor(LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(IDC_WAIT)))) {
    ++waitDepth;
}

THourglass::~THourglass() {
    --waitDepth;
    SetCursor(previous_);
}

bool WaitCursorActive() {
    return waitDepth > 0;
}
