#pragma once
// The paths demo's modes for what a report shows of a raise and of a fault: a worker raising with known
// values in EBX, ESI and EDI ("raise-registers"), the same raising again inside the catch of the first
// ("raise-registers-nested"), and an access violation inside a window procedure ("av-window").

// Runs `mode` when it is one of these (the library is up, the box continues by itself) and answers true.
bool RunRaiseMode(const char* mode);
