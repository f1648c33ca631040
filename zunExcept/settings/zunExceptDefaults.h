#pragma once
// The built-in defaults of every settings key: a constant table of 137 rows, read-only data that is
// safe to read while the process is failing.
#include <cstdint>

#include "zunExcept/settings/zunExceptProps.h"

struct TZEDefaultRow {
    const char* name;
    TPropertyType typ;
    bool vBool;
    int32_t vInt;      // also the value of the enumeration rows typed boolean (FocusedBtn, DupExceptDef, ...)
    const char* vStr;  // plain ANSI text
};

int ZEDefaultCount();
const TZEDefaultRow& ZEDefaultRow(int index);
const TZEDefaultRow* FindZEDefault(const char* name);  // first row of that name (case-sensitive), or null
