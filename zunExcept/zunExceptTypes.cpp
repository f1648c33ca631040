#include "zunExcept/zunExceptTypes.h"
