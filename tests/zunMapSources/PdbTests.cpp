// The program-database reader through a test double of the debug-help library placed beside the test program
// (the only place the reader loads it from), and through Wine's own library, which cannot serve it.
#include <gtest/gtest.h>

#include "tests/zunMapSources/SourcesTestUtil.h"
#include "zunExcept/inspect/zunMapSources.h"

TEST(Pdb, Placeholder) {}
