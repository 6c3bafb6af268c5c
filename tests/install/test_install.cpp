// The install rules: `DESTDIR=<scratch> cmake --install <build>` puts every
// bundle, plug-in, library and tool at its system path, with modes the
// bundle loader accepts, and the installed tool scans through the installed
// modules.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

const std::string kSupport = std::string(ZK_INSTALL_TREE_PREFIX) + "/Library/Image Capture/Support/Zorvan-Keltor";
const std::string kCore = std::string(ZK_INSTALL_TREE_PREFIX) + "/Library/Frameworks/REZCore.bundle";

std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string Q(const std::string& s) { return "'" + s + "'"; }

// One installation per test program run: the tests share it.
class Installed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string base = fs::temp_directory_path() / "zk-install-XXXXXX";
    if (!::mkdtemp(base.data())) return;
    dest_ = new std::string(base);
    const std::string cmd = "DESTDIR=" + Q(*dest_) + " " + ZK_CMAKE_COMMAND + " --install " + Q(ZK_BINARY_DIR) +
                            " >" + Q(*dest_ + "/install.log") + " 2>&1";
    rc_ = std::system(cmd.c_str());
  }
  static void TearDownTestSuite() {
    if (!dest_) return;
    std::error_code ec;
    fs::remove_all(*dest_, ec);
    delete dest_;
    dest_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(dest_, nullptr);
    ASSERT_EQ(rc_, 0) << Slurp(*dest_ + "/install.log");
  }
  static std::string In(const std::string& systemPath) { return *dest_ + systemPath; }
  int Run(const std::string& env, const std::string& args, std::string* out) {
    const std::string log = *dest_ + "/run.log";
    const std::string cmd = env + " " + Q(In(std::string(ZK_INSTALL_BIN) + "/zkscan")) + " --no-progress " + args +
                            " >" + Q(log) + " 2>&1";
    const int rc = std::system(cmd.c_str());
    *out = Slurp(log);
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }
  static std::string* dest_;
  static int rc_;
};
std::string* Installed::dest_ = nullptr;
int Installed::rc_ = -1;

struct Placed {
  std::string path;  // system path
  unsigned mode;
};

TEST_F(Installed, EveryDeliverableLiesAtItsSystemPath) {
  const std::string lib = ZK_INSTALL_LIB, bin = ZK_INSTALL_BIN;
  const Placed placed[] = {
      {kSupport + "/zkAccess.bundle/Contents/Linux/zkAccess.so", 0755},
      {kSupport + "/morxmodule.bundle/Contents/Linux/morxmodule.so", 0755},
      {kSupport + "/picturefeed.bundle/Contents/Linux/picturefeed.so", 0755},
      {kSupport + "/picturefeed.bundle/Contents/Resources", 0755},
      {kCore + "/libREZCore.so", 0755},
      {kCore + "/Resources/PlugIns/ADMLibXMLParserImp.bundle/Contents/Linux/ADMLibXMLParserImp.so", 0755},
      {kCore + "/Resources/PlugIns/ADMLibXMLParserImp.bundle/Contents/Info.plist", 0644},
      {kCore + "/Resources/PlugIns/ADMCFXMLParserImp.bundle/Contents/Linux/ADMCFXMLParserImp.so", 0755},
      {kCore + "/Resources/PlugIns/ADMCFXMLParserImp.bundle/Contents/Info.plist", 0644},
      {lib + "/libzkclock.so", 0755},
      {lib + "/libzkfoundation.so", 0755},
      {lib + "/libzksim_usb.so", 0755},
      {lib + "/libzksim_genesys.so", 0755},
      {bin + "/zkscan", 0755},
      {bin + "/zkmksample", 0755},
  };
  for (const Placed& p : placed) {
    struct stat st {};
    ASSERT_EQ(::lstat(In(p.path).c_str(), &st), 0) << p.path;
    EXPECT_EQ(st.st_mode & 07777, p.mode) << p.path;
  }
}

// The bundle loader refuses code or a folder that others may write.
TEST_F(Installed, NothingIsWritableByGroupOrOthers) {
  for (const auto& e : fs::recursive_directory_iterator(*dest_)) {
    struct stat st {};
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & (S_IWGRP | S_IWOTH), 0u) << e.path();
  }
}

// A scan through the installed picturefeed, of a sample the installed
// zkmksample wrote; and one through the installed morxmodule, which finds
// the installed access bundle under the file-system root, with the
// simulated controller from the installed libraries.
TEST_F(Installed, ScansFromWhatItInstalled) {
  const std::string root = *dest_ + "/scan-root";
  fs::create_directories(root + "/Preferences");
  const std::string env = "ZK_ROOT=" + Q(root);
  ASSERT_EQ(std::system((env + " " + Q(In(std::string(ZK_INSTALL_BIN) + "/zkmksample")) + " -o " +
                         Q(root + "/chart.bmp") + " --width 120 --height 80 >/dev/null")
                            .c_str()),
            0);
  std::string out;
  ASSERT_EQ(Run(env, "-m " + Q(In(kSupport + "/picturefeed.bundle")) + " --flatbed-file " + Q(root + "/chart.bmp") +
                         " -o " + Q(root + "/chart.png"),
                &out),
            0)
      << out;
  EXPECT_NE(out.find("120 x 80, 24 bits colour"), std::string::npos) << out;

  const std::string sim = "ZK_ROOT=" + Q(*dest_) + " ZK_SIM_DEVICE=genesys ZK_SIM_LIBRARY_DIR=" +
                          Q(In(ZK_INSTALL_LIB)) + " ZK_CLOCK=scaled:1000";
  ASSERT_EQ(Run(sim, "-m " + Q(In(kSupport + "/morxmodule.bundle")) + " --mode grey --resolution 75 -x 20 -y 20 -o " +
                         Q(root + "/morx.png"),
                &out),
            0)
      << out;
  EXPECT_NE(out.find("8 bits grey"), std::string::npos) << out;
  EXPECT_TRUE(fs::exists(root + "/morx.png"));
}

}  // namespace
