#include "zunExcept/support/zunTypes.h"

// ZunException and the handle owner are defined inline; this unit keeps their single home.
