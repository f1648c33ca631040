#pragma once
// Golden files in tests/zunDisAsm/golden. Regenerate: run the test with ZUN_UPDATE_GOLDEN=1 (and ZUN_SOURCE_DIR
// set to the source tree, as ctest does), then review the diff.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

inline std::string GoldenPath(const std::string& name) {
    const char* src = std::getenv("ZUN_SOURCE_DIR");
    return std::string(src != nullptr ? src : ".") + "/tests/zunDisAsm/golden/" + name;
}

inline void CheckGolden(const std::string& name, const std::string& actual) {
    const std::string path = GoldenPath(name);
    if (std::getenv("ZUN_UPDATE_GOLDEN") != nullptr) {
        std::ofstream(path, std::ios::binary) << actual;
        return;
    }
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in.good()) << "missing golden file " << path;
    std::stringstream expected;
    expected << in.rdbuf();
    EXPECT_EQ(expected.str(), actual) << "golden " << name << " differs (ZUN_UPDATE_GOLDEN=1 rewrites it)";
}
