// Fixture for engine tests on the wire: a fresh test chip on the simulated
// bus before any engine object is built (building one opens the scanner).
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "WireChip.h"
#include "zkclock.h"

namespace morxtest {

class MorxWire : public ::testing::Test {
 protected:
  std::shared_ptr<WireChip> chip;
  void SetUp() override { chip = AttachChip(); }
  void TearDown() override { zksim::detachAll(); }
};

inline uint64_t NowMs() { return zk::clock::nowMicros() / 1000; }

}  // namespace morxtest
