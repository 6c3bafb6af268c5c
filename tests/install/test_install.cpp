// The install rules: `DESTDIR=<scratch> cmake --install <build>` puts every
// bundle, plug-in, library and tool at its system path, with modes the
// bundle loader accepts, and the installed tool scans through the installed
// modules.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

const std::string kSupport = std::string(ZK_INSTALL_TREE_PREFIX) + "/Library/Image Capture/Support/Zorvan-Keltor";
const std::string kCore = std::string(ZK_INSTALL_TREE_PREFIX) + "/Library/Frameworks/REZCore.bundle";
const std::string kFrameworks = std::string(ZK_INSTALL_TREE_PREFIX) + "/Library/Frameworks";
const std::string kAppSupport = std::string(ZK_INSTALL_TREE_PREFIX) + "/Library/Application Support/ZK";

std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string Q(const std::string& s) { return "'" + s + "'"; }

struct Placed {
  std::string path;  // system path
  unsigned mode;
};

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
  // Each path is there with its mode.
  template <size_t N>
  static void ExpectPlaced(const Placed (&placed)[N]) {
    for (const Placed& p : placed) {
      struct stat st {};
      ASSERT_EQ(::lstat(In(p.path).c_str(), &st), 0) << p.path;
      EXPECT_EQ(st.st_mode & 07777, p.mode) << p.path;
    }
  }
  int Run(const std::string& env, const std::string& args, std::string* out) {
    return RunTool("zkscan", env, "--no-progress " + args, out);
  }
  int RunTool(const std::string& tool, const std::string& env, const std::string& args, std::string* out) {
    const std::string log = *dest_ + "/run.log";
    const std::string cmd = env + " " + Q(In(std::string(ZK_INSTALL_BIN) + "/" + tool)) + " " + args + " >" + Q(log) +
                            " 2>&1";
    const int rc = std::system(cmd.c_str());
    *out = Slurp(log);
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }
  static std::string* dest_;
  static int rc_;
};
std::string* Installed::dest_ = nullptr;
int Installed::rc_ = -1;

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
  ExpectPlaced(placed);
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

#ifdef ZK_INSTALL_HAS_BREVIX
TEST_F(Installed, BrevixkitAndKeepliveLieAtTheirSystemPaths) {
  const std::string brevix = kFrameworks + "/Brevixkit.bundle/Contents";
  const std::string plugIns = kCore + "/Resources/PlugIns";
  const Placed placed[] = {
      {brevix + "/Linux/Brevixkit.so", 0755},
      {brevix + "/Info.plist", 0644},
      {brevix + "/Resources/PrefsTemplate.plist", 0644},
      {brevix + "/Resources/en.lproj/InfoPlist.strings", 0644},
      {brevix + "/Resources/AutomatorApplet.png", 0644},
      {brevix + "/Resources/ButtonScan.png", 0644},
      {kFrameworks + "/ZKScanControl.bundle/Contents/Resources/Models.plist", 0644},
      {plugIns + "/ZKUSBDiscovery.bundle/Contents/Linux/ZKUSBDiscovery.so", 0755},
      {plugIns + "/ZKUSBDevice.bundle/Contents/Linux/ZKUSBDevice.so", 0755},
      {std::string(ZK_INSTALL_LIB) + "/libZKDeviceModel.so", 0755},
      {std::string(ZK_INSTALL_BIN) + "/zkbrevix", 0755},
      {kAppSupport + "/Keeplive.bundle/Contents/Linux/Keeplive", 0755},
      {kAppSupport + "/Keeplive.bundle/Contents/Info.plist", 0644},
      {kAppSupport + "/ZKShortcutManager.app/Contents/Linux/ZKShortcutManager", 0755},
      {kAppSupport + "/ZKShortcutManager.app/Contents/Info.plist", 0644},
  };
  ExpectPlaced(placed);
  const std::string icon = Slurp(In(brevix + "/Resources/ButtonScan.png"));
  EXPECT_EQ(icon.compare(0, 8, "\x89PNG\r\n\x1a\n"), 0);
}

// Keeplive's installed Info.plist names the installed stand-in, not the one
// of the build tree; the installed stand-in starts and ends on SIGTERM; and
// Keeplive runs from the install (the named package is not at its system
// path under a scratch destination, so it ends at once with status 0).
TEST_F(Installed, KeeplivesInfoPlistNamesTheInstalledShortcutManager) {
  const std::string info = Slurp(In(kAppSupport + "/Keeplive.bundle/Contents/Info.plist"));
  EXPECT_NE(info.find("<key>ZKShortcutManagerPath</key><string>" + kAppSupport + "/ZKShortcutManager.app</string>"),
            std::string::npos)
      << info;

  int err[2];
  ASSERT_EQ(::pipe(err), 0);
  const std::string program = In(kAppSupport + "/ZKShortcutManager.app/Contents/Linux/ZKShortcutManager");
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(err[1], 2);
    ::close(err[0]);
    ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(err[1]);
  char buf[128] = {};
  const ssize_t n = ::read(err[0], buf, sizeof buf - 1);
  ::close(err[0]);
  EXPECT_GT(n, 0);
  EXPECT_EQ(std::string(buf).rfind("ZKShortcutManager started", 0), 0u) << buf;
  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  const std::string keeplive = In(kAppSupport + "/Keeplive.bundle/Contents/Linux/Keeplive");
  const int rc = std::system((Q(keeplive) + " >/dev/null 2>&1").c_str());
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << rc;
}

// The installed zkbrevix lists the models of the installed stand-in list,
// copies the installed template on its first selection and finds the
// scanner's service through the installed Core and its USB plug-ins (the
// discovery's second a quarter of a real one).
TEST_F(Installed, ZkbrevixRunsFromTheInstall) {
  const std::string models = In(kFrameworks + "/ZKScanControl.bundle/Contents/Resources/Models.plist");
  {
    std::ofstream f(models, std::ios::trunc);
    f << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<array>\n"
         "  <dict><key>Model Name</key><string>Installed 2400</string><key>Model Number</key><string>IN2400</string>"
         "<key>Quillon Type</key><integer>0</integer><key>Device ID</key><integer>5637</integer></dict>\n"
         "</array>\n</plist>\n";
  }
  const std::string root = *dest_ + "/brevix-root";
  fs::create_directories(root);
  const std::string env = "ZK_ROOT=" + Q(root) + " ZK_SIM_DEVICE=genesys ZK_SIM_LIBRARY_DIR=" + Q(In(ZK_INSTALL_LIB)) +
                          " ZK_CLOCK=scaled:4 DBUS_SESSION_BUS_ADDRESS=";
  std::string out;
  ASSERT_EQ(RunTool("zkbrevix", env, "list", &out), 0) << out;
  EXPECT_NE(out.find("Installed 2400  <ZKQuillonBundle  PID:1605  Connected>"), std::string::npos) << out;
  ASSERT_EQ(RunTool("zkbrevix", env, "select 'Installed 2400'", &out), 0) << out;
  EXPECT_NE(out.find("selected Installed 2400"), std::string::npos) << out;
  EXPECT_NE(Slurp(root + "/Preferences/com.zk.brevix.scannerprefs.plist").find("Installed 2400"), std::string::npos);
  ASSERT_EQ(RunTool("zkbrevix", env, "service", &out), 0) << out;
  EXPECT_NE(out.find("service USB Scan of Installed 2400:"), std::string::npos) << out;
  EXPECT_NE(out.find("USBProductID=5637"), std::string::npos) << out;
}
#endif

#ifdef ZK_INSTALL_HAS_DUPLORA
// The installed runner loads the installed action (its libraries found
// through the run paths) and, with no printer to be had, passes its input on.
TEST_F(Installed, ZkworkflowRunsTheInstalledDuplora) {
  const std::string action = std::string(ZK_INSTALL_TREE_PREFIX) + "/Library/Automator/Duplora.action";
  const Placed placed[] = {
      {action + "/Contents/Linux/Duplora.so", 0755},
      {action + "/Contents/Info.plist", 0644},
      {std::string(ZK_INSTALL_LIB) + "/libzkappkit.so", 0755},
      {std::string(ZK_INSTALL_BIN) + "/zkworkflow", 0755},
  };
  ExpectPlaced(placed);
  const std::string root = *dest_ + "/workflow-root";
  fs::create_directories(root + "/Preferences");
  const std::string input = root + "/page.txt";
  std::ofstream(input) << "page\n";
  std::string out;
  ASSERT_EQ(RunTool("zkworkflow", "ZK_ROOT=" + Q(root) + " CUPS_SERVER=" + Q(root + "/no-scheduler.sock"),
                    "-a " + Q(In(action)) + " --param Copies=2 --param Printer=Nowhere " + Q(input), &out),
            0)
      << out;
  EXPECT_NE(out.find(input), std::string::npos) << out;
}
#endif

}  // namespace
