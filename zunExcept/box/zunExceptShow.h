#pragma once
// Showing an exception: the exception box over an exception record, or the console text of a console
// program. ZunExceptBoxInit binds them into the stage table, through which the road reaches them.
#include "zunExcept/core/zunExceptIntf.h"

// Shows a record as its settings ask (exception box, message-box form, or console text); false on failure.
bool ShowException(IZEException* exc);

// The unit's initialization and finalization (entries of the program's units table).
void ZunExceptBoxInit();
void ZunExceptBoxDone();
