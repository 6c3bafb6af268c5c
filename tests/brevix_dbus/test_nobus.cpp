/*
 * Checks that without a session bus address the default center never becomes ready, yet posting
 * and flushing still return.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include "BrevixLog.h"
#include "DistributedCenter.h"

TEST(NoBus, PostsDoNothingAndOneLineSaysSo) {
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  std::vector<std::string> logged;
  std::mutex lock;
  brevix::setLogCapture([&](const std::string& l) {
    std::lock_guard<std::mutex> g(lock);
    logged.push_back(l);
  });
  auto& center = brevix::DistributedCenter::defaultCenter();
  EXPECT_FALSE(center.ready(3000));
  center.post("ScannerPropertyChanged");
  // The second post must not log again: the comparison below allows exactly one line.
  center.post("ScannerPropertyChanged");
  EXPECT_TRUE(center.flush(1000));
  brevix::setLogCapture(nullptr);
  EXPECT_EQ(logged, std::vector<std::string>{"distributed notifications are off: no session bus"});
}
