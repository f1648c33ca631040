#pragma once
// The library's first unit: at start-up its module, the main settings object and the process-wide
// thread-name buffer; at shut-down the reverse. Runs on the thread that initialises the units; nothing raises.
// The unit's initialization and finalization (entries of the program's units table).
void ZunExceptInit();
void ZunExceptDone();
