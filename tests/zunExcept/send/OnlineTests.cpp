// The online check's process-wide settings and the connection attempt, without network traffic: NoOnlineCheck
// answers before any socket is made. The checks against a kernel are in ping_check.py.
#include <windows.h>

#include <gtest/gtest.h>

#include "zunExcept/core/zunExceptTools.h"
#include "zunExcept/send/zunSendOnline.h"

namespace {

TEST(OnlineCheck, InitialSettings) {
    EXPECT_TRUE(NoOnlineCheck);
    EXPECT_EQ(PingCount, 0);
    EXPECT_EQ(GetOnlineCheckHost(), CDefaultOnlineCheckHost);
    EXPECT_TRUE(AmOnline(false));
    EXPECT_TRUE(AmOnline(true));
    EXPECT_EQ(PingCount, 0);  // no request was made
}

TEST(OnlineCheck, HostSetting) {
    SetOnlineCheckHost("127.0.0.1");
    EXPECT_EQ(GetOnlineCheckHost(), "127.0.0.1");
    SetOnlineCheckHost(std::string(300, 'h'));
    EXPECT_EQ(GetOnlineCheckHost(), std::string(255, 'h'));
    SetOnlineCheckHost("");
    EXPECT_EQ(GetOnlineCheckHost(), CDefaultOnlineCheckHost);
}

TEST(OnlineCheck, ConnectionAttempt) {
    ASSERT_TRUE(NoOnlineCheck);
    // Blocked process: no attempt, the library is not even loaded.
    ZunModuleLoadingFlag = true;
    EXPECT_FALSE(GoOnline());
    ZunModuleLoadingFlag = false;
    EXPECT_EQ(GetModuleHandleA("wininet.dll"), nullptr);
    // Wine's attempt answers success; the check after it answers without a ping while NoOnlineCheck is set. The
    // library is freed again.
    EXPECT_TRUE(GoOnline());
    EXPECT_EQ(GetModuleHandleA("wininet.dll"), nullptr);
    EXPECT_EQ(PingCount, 0);
}

}  // namespace
