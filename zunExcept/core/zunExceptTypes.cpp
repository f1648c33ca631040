#include "zunExcept/core/zunExceptTypes.h"
