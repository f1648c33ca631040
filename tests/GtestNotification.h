#pragma once
// GoogleTest's Notification (its own thread helper's start signal) on a Win32 event: gtest's header defines it with
// std::mutex and std::condition_variable, which the toolchain's win32 thread model lacks. Included before gtest by
// every unit that includes it (tests/CMakeLists.txt); the members are in GtestNotification.cpp.
#define GTEST_HAS_NOTIFICATION_ 1

namespace testing::internal {

class Notification {
  public:
    Notification();
    ~Notification();
    Notification(const Notification&) = delete;
    Notification& operator=(const Notification&) = delete;

    // Lets every thread waiting, and every later one, go on.
    void Notify();
    void WaitForNotification();

  private:
    void* event_;  // a manual-reset event
};

}  // namespace testing::internal
