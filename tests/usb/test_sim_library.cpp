// The bus loads a simulator library by name when the host has not linked it;
// names that could steer the loader are refused.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "zksim_usb.h"

namespace {

TEST(UsbSimLibrary, NamedSimulatorIsLoadedAndAttached) {
  EXPECT_TRUE(zksim::attachByName("genesys"));
  ASSERT_EQ(zksim::attached().size(), 1u);
  EXPECT_NE(zksim::attached().front()->productId(), 0);
}

TEST(UsbSimLibrary, UnknownOrPathLikeNamesAreRefused) {
  for (const char* name : {"", "nosuchdevice", "../genesys", "genesys/..", "/tmp/x", "Genesys"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(zksim::attachByName(name));
  }
  EXPECT_TRUE(zksim::attached().empty());
}

TEST(UsbSimLibrary, LibraryFolderSettingMustBeAbsolute) {
  ::setenv("ZK_SIM_LIBRARY_DIR", "relative/dir", 1);
  // The relative setting is ignored; the build tree's folder still serves.
  EXPECT_TRUE(zksim::attachByName("genesys"));
}

}  // namespace
