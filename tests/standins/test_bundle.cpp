// The bundle loader: layout, the Executable key, the load checks and reuse.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "scratch.h"
#include "zkbundle.h"
#include "zkfs.h"

namespace {

namespace fs = std::filesystem;
using AnswerFn = int (*)();

// Opens bundles with zk::Bundle and calls a function from their code, or expects null where a
// check must refuse. The plain tests share the built bundle at ZK_TEST_BUNDLE and leave it alone;
// the BundleCopy tests work on a private copy they may damage. callAnswer() gives 42 when the code
// was found, loaded and run, and -1 when the lookup returned null. Several tests never call
// load(), so function() has to load the code by itself.
int callAnswer(zk::Bundle& b) {
  auto fn = reinterpret_cast<AnswerFn>(b.function("zk_test_answer"));
  return fn ? fn() : -1;
}

// A private copy of the built test bundle that a test may change.
class BundleCopy : public ::testing::Test {
 protected:
  // Modes are set outright, not left to the umask or the copied file, because the loader refuses
  // code that group or others may write. Copy.so carries the bundle's own name, the default when
  // no Executable key is given.
  void SetUp() override {
    ASSERT_EQ(::chmod(s.path().c_str(), 0755), 0);
    bundle = s / "Copy.bundle";
    linuxDir = bundle + "/Contents/Linux";
    ASSERT_TRUE(zk::detail::makeDirs(linuxDir, 0755));
    ASSERT_TRUE(zk::detail::makeDirs(bundle + "/Contents/Resources", 0755));
    fs::copy_file(ZK_TEST_BUNDLE_CODE, linuxDir + "/Copy.so");
    ASSERT_EQ(::chmod((linuxDir + "/Copy.so").c_str(), 0755), 0);
  }
  void infoPlist(const std::string& dictBody) {
    ASSERT_TRUE(zktest::writeText(bundle + "/Contents/Info.plist",
                                  "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>" + dictBody +
                                      "</dict></plist>"));
  }
  zktest::Scratch s;
  std::string bundle;
  std::string linuxDir;
};

TEST(Bundle, LoadsTheBuiltBundleAndFindsOnlyExportedFunctions) {
  auto b = zk::Bundle::open(ZK_TEST_BUNDLE);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->path(), ZK_TEST_BUNDLE);
  EXPECT_EQ(b->executablePath(), std::string(ZK_TEST_BUNDLE) + "/Contents/Linux/ZkTestBundle.so");
  EXPECT_EQ(b->resourcesDir(), std::string(ZK_TEST_BUNDLE) + "/Contents/Resources");
  EXPECT_EQ(b->infoPlistPath(), std::string(ZK_TEST_BUNDLE) + "/Contents/Info.plist");
  EXPECT_EQ(b->plugInsDir(), std::string(ZK_TEST_BUNDLE) + "/Contents/PlugIns");
  ASSERT_TRUE(b->load()) << b->lastError();
  EXPECT_EQ(callAnswer(*b), 42);
  EXPECT_EQ(b->function("zk_test_hidden"), nullptr);  // kept local by the version script
  EXPECT_EQ(b->function("no_such_function"), nullptr);
  EXPECT_EQ(b->function(nullptr), nullptr);
  EXPECT_EQ(b->function(""), nullptr);
}

TEST(Bundle, OpeningAgainReusesTheBundleAndItsCode) {
  auto first = zk::Bundle::open(ZK_TEST_BUNDLE);
  ASSERT_NE(first, nullptr);
  void* fn = first->function("zk_test_answer");
  ASSERT_NE(fn, nullptr);
  // The trailing slash must not make it another bundle: the comparison below is of pointers, not
  // of paths.
  auto second = zk::Bundle::open(std::string(ZK_TEST_BUNDLE) + "/");
  EXPECT_EQ(second, first);
  first.reset();
  second.reset();
  auto third = zk::Bundle::open(ZK_TEST_BUNDLE);  // released and opened anew: the code stayed loaded
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(third->function("zk_test_answer"), fn);
}

TEST(Bundle, ThreadsOpeningAtOnceShareOneBundle) {
  std::vector<std::shared_ptr<zk::Bundle>> got(8);
  std::vector<void*> fns(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&, i] {
      // Each thread writes only its own slot i and the vectors are not resized, so no lock is
      // needed; the results are read after join().
      got[i] = zk::Bundle::open(ZK_TEST_BUNDLE);
      if (got[i]) fns[i] = got[i]->function("zk_test_answer");
    });
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i], got[0]);
    EXPECT_NE(fns[i], nullptr);
    EXPECT_EQ(fns[i], fns[0]);
  }
}

TEST(Bundle, ExistsAnswersForAnyFileSystemObject) {
  EXPECT_TRUE(zk::Bundle::exists(ZK_TEST_BUNDLE));
  EXPECT_TRUE(zk::Bundle::exists(ZK_TEST_BUNDLE_CODE));
  EXPECT_FALSE(zk::Bundle::exists(std::string(ZK_TEST_BUNDLE) + "/Contents/Nothing"));
  EXPECT_FALSE(zk::Bundle::exists(""));
}

TEST_F(BundleCopy, ACopyLoadsWithoutInfoPlist) {
  auto b = zk::Bundle::open(bundle);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(callAnswer(*b), 42);
}

TEST_F(BundleCopy, RelativePathsAreRefused) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // From the scratch folder both relative names lead to a bundle that would load, so only their
  // form can be the reason for refusal.
  ASSERT_EQ(::chdir(s.path().c_str()), 0);
  auto rel = zk::Bundle::open("Copy.bundle");
  auto dotted = zk::Bundle::open("./Copy.bundle");
  // The working directory belongs to the whole process, so it is put back before the results are
  // checked.
  ASSERT_EQ(::chdir(cwd), 0);
  EXPECT_EQ(rel, nullptr);
  EXPECT_EQ(dotted, nullptr);
  EXPECT_EQ(zk::Bundle::open(""), nullptr);
}

TEST_F(BundleCopy, MissingFolderOrCodeFileIsRefused) {
  EXPECT_EQ(zk::Bundle::open(s / "Absent.bundle"), nullptr);
  ASSERT_TRUE(zk::detail::makeDirs(s / "Empty.bundle", 0755));
  EXPECT_EQ(zk::Bundle::open(s / "Empty.bundle"), nullptr);
  ASSERT_EQ(::unlink((linuxDir + "/Copy.so").c_str()), 0);
  EXPECT_EQ(zk::Bundle::open(bundle), nullptr);
  EXPECT_EQ(zk::Bundle::open(linuxDir), nullptr);  // not a bundle folder either
}

TEST_F(BundleCopy, ExecutableKeyNamesTheCodeFile) {
  // With Copy.so gone the default name finds nothing, so the later successes must come from the
  // key, given with and without .so.
  ASSERT_EQ(::rename((linuxDir + "/Copy.so").c_str(), (linuxDir + "/Engine.so").c_str()), 0);
  EXPECT_EQ(zk::Bundle::open(bundle), nullptr);
  for (const char* name : {"Engine", "Engine.so"}) {
    infoPlist(std::string("<key>Executable</key><string>") + name + "</string>");
    zktest::Scratch other;  // a fresh folder name, so no cached bundle answers
    fs::rename(bundle, other / "Copy.bundle");
    ASSERT_EQ(::chmod(other.path().c_str(), 0755), 0);
    auto b = zk::Bundle::open(other / "Copy.bundle");
    ASSERT_NE(b, nullptr) << name;
    EXPECT_EQ(b->executablePath(), other / "Copy.bundle/Contents/Linux/Engine.so");
    EXPECT_EQ(callAnswer(*b), 42) << name;
    fs::rename(other / "Copy.bundle", bundle);
  }
}

TEST_F(BundleCopy, ExecutableKeyCannotLeaveTheCodeFolder) {
  // A loadable file really lies where ../Evil leads, so its refusal cannot be put down to a
  // missing file. Copy.so stays in place too: falling back to the default name for a bad key would
  // open the bundle and fail the test.
  fs::copy_file(linuxDir + "/Copy.so", bundle + "/Contents/Evil.so");
  for (const char* name : {"../Evil", "../Evil.so", "..", "", "sub/Copy"}) {
    infoPlist(std::string("<key>Executable</key><string>") + name + "</string>");
    EXPECT_EQ(zk::Bundle::open(bundle), nullptr) << name;
  }
}

struct Loosened {
  const char* what;
  const char* rel;  // under the scratch folder
  mode_t mode;
};

class BundleWritableByOthers : public BundleCopy, public ::testing::WithParamInterface<Loosened> {};

TEST_P(BundleWritableByOthers, IsRefused) {
  const std::string target = s / GetParam().rel;
  ASSERT_EQ(::chmod(target.c_str(), GetParam().mode), 0);
  EXPECT_EQ(zk::Bundle::open(bundle), nullptr) << GetParam().what;
}

// 0775 adds write for the group alone and 0757 for others alone, so each bit is tested by itself.
// The sticky bit does not excuse the bundle folder, since it stops removal by others but not the
// adding of files. Tests are named by index because gtest names cannot hold spaces.
INSTANTIATE_TEST_SUITE_P(
    Bundle, BundleWritableByOthers,
    ::testing::Values(Loosened{"group-writable code", "Copy.bundle/Contents/Linux/Copy.so", 0775},
                      Loosened{"world-writable code", "Copy.bundle/Contents/Linux/Copy.so", 0757},
                      Loosened{"group-writable code folder", "Copy.bundle/Contents/Linux", 0775},
                      Loosened{"world-writable Contents", "Copy.bundle/Contents", 0777},
                      Loosened{"sticky but shared bundle folder", "Copy.bundle", 01777},
                      Loosened{"group-writable parent", ".", 0775}),
    [](const auto& info) { return std::to_string(info.index); });

TEST_F(BundleCopy, AStickySharedParentIsTrusted) {
  // In a sticky folder only the owner of an entry, the owner of the folder or root may rename or
  // remove it, so other users cannot swap the bundle.
  ASSERT_EQ(::chmod(s.path().c_str(), 01777), 0);  // as /tmp is
  auto b = zk::Bundle::open(bundle);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(callAnswer(*b), 42);
}

TEST_F(BundleCopy, CodeOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
  ASSERT_EQ(::chown((linuxDir + "/Copy.so").c_str(), 12345, 12345), 0);
  EXPECT_EQ(zk::Bundle::open(bundle), nullptr);
}

TEST_F(BundleCopy, ChecksRunAgainAtLoad) {
  auto b = zk::Bundle::open(bundle);
  ASSERT_NE(b, nullptr);
  // Loosened between open() and load(), so a check made only at opening would miss it. function()
  // must fail as well, since it can load the code itself.
  ASSERT_EQ(::chmod((linuxDir + "/Copy.so").c_str(), 0777), 0);
  EXPECT_FALSE(b->load());
  EXPECT_NE(b->lastError().find("writable"), std::string::npos) << b->lastError();
  EXPECT_EQ(b->function("zk_test_answer"), nullptr);
}

TEST_F(BundleCopy, CodeThatDoesNotLoadGivesAnErrorNotACrash) {
  // open() does not judge the contents, so the text file is noticed only at load().
  ASSERT_TRUE(zktest::writeText(linuxDir + "/Copy.so", "this is no shared object"));
  auto b = zk::Bundle::open(bundle);
  ASSERT_NE(b, nullptr);  // present and trusted
  EXPECT_FALSE(b->load());
  EXPECT_FALSE(b->lastError().empty());
  EXPECT_EQ(b->function("zk_test_answer"), nullptr);
}

TEST_F(BundleCopy, ALinkedBundleIsCheckedWhereItReallyLies) {
  zktest::Scratch loose;
  ASSERT_EQ(::chmod(loose.path().c_str(), 0777), 0);  // shared, not sticky
  fs::rename(bundle, loose / "Copy.bundle");
  // The link itself lies in a folder with mode 0755. The refusal comes from the 0777 folder around
  // its target, so the link must be resolved before the check.
  ASSERT_EQ(::symlink((loose / "Copy.bundle").c_str(), bundle.c_str()), 0);
  EXPECT_EQ(zk::Bundle::open(bundle), nullptr);
}

}  // namespace
