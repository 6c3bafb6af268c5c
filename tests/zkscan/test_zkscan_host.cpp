// The scan tool as a person runs it, against the probe module: a read that
// fails or a page that ends early leaves no picture and a non-zero status; an
// interrupt stops the scan through the module; requests the source cannot
// meet are refused before the scan starts; rows stream into the file, so the
// tool's memory does not grow with the height of the scan.
#include <gtest/gtest.h>
#include <png.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ImageFiles.h"

namespace {

namespace fs = std::filesystem;

std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The probe's pixel value (probe_module.cpp).
uint8_t Sample(uint32_t x, uint32_t y) { return uint8_t((x * 7 + y * 3) & 0xFF); }

struct Outcome {
  int exitCode = -1;  // -1 when a signal ended the process
  std::string err;
  std::string record;
  long peakKb = 0;
};

class ZkscanHost : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string base = fs::temp_directory_path() / "zkscan-host-XXXXXX";
    ASSERT_NE(::mkdtemp(base.data()), nullptr);
    root_ = base;
    fs::create_directories(root_ + "/Preferences");
    fs::create_directories(root_ + "/out");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::string Path(const std::string& name) const { return root_ + "/" + name; }

  // Starts the tool on the probe module; its own process, so a test can
  // signal it.
  pid_t Start(const std::string& args, const std::string& probe) {
    const std::string cmd = "ZK_ROOT='" + root_ + "' ZK_PROBE='record=" + Path("record.txt") +
                            (probe.empty() ? "" : "," + probe) + "' exec " + ZKSCAN_PATH + " -m " + ZK_BUNDLE_DIR +
                            "/zkscanprobe.bundle --no-progress " + args + " >" + Path("stdout.txt") + " 2>" +
                            Path("stderr.txt");
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return pid;
  }
  Outcome Finish(pid_t pid) {
    Outcome o;
    int status = 0;
    struct rusage usage {};
    if (::wait4(pid, &status, 0, &usage) != pid) return o;
    o.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    o.peakKb = usage.ru_maxrss;
    o.err = Slurp(Path("stderr.txt"));
    o.record = Slurp(Path("record.txt"));
    return o;
  }
  Outcome Run(const std::string& args, const std::string& probe = "") { return Finish(Start(args, probe)); }

  // The files the tool left in the output folder.
  std::vector<std::string> Outputs() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root_ + "/out")) names.push_back(e.path().filename().string());
    return names;
  }
  std::string root_;
};

std::string Joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& n : v) s += n + " ";
  return s;
}

// ---------------------------------------------------------------------------
// Failed reads

struct ReadFault {
  const char* name;
  const char* probe;
  const char* output;
  const char* message;  // in the tool's error output
};

class ZkscanReadFault : public ZkscanHost, public ::testing::WithParamInterface<ReadFault> {};

// 100 x 100 mm in colour at 600 dpi is 2362 lines, 147 to a read; the
// fault strikes after 1000.
TEST_P(ZkscanReadFault, ExitsWithTheModulesErrorAndLeavesNoPicture) {
  const ReadFault f = GetParam();
  const Outcome o = Run("--resolution 600 -x 100 -y 100 -o " + Path(std::string("out/") + f.output), f.probe);
  EXPECT_EQ(o.exitCode, 1) << o.err;
  EXPECT_NE(o.err.find(f.message), std::string::npos) << o.err;
  EXPECT_TRUE(Outputs().empty()) << Joined(Outputs());
  // The scan was stopped through the module before the session closed.
  EXPECT_NE(o.record.find("start\n"), std::string::npos) << o.record;
  EXPECT_NE(o.record.find("stop\nclose\n"), std::string::npos) << o.record;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ZkscanReadFault,
    ::testing::Values(ReadFault{"DeviceStopsAnsweringPng", "failAfter=1000", "s.png", "device error (12) after 882 of 2362 lines"},
                      ReadFault{"DeviceStopsAnsweringTiff", "failAfter=1000", "s.tif", "device error (12) after 882 of 2362 lines"},
                      ReadFault{"DeviceStopsAnsweringPnm", "failAfter=1000", "s.ppm", "device error (12) after 882 of 2362 lines"},
                      // A page shorter than the module announced is not the scan asked for.
                      ReadFault{"PageEndsEarlyPng", "endAfter=1000", "s.png", "end of page (15): the page ended after 1000 of 2362 lines"},
                      ReadFault{"PageEndsEarlyTiff", "endAfter=1000", "s.tif", "end of page (15): the page ended after 1000 of 2362 lines"}),
    [](const auto& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// Interrupts

struct Interrupt {
  const char* name;
  int signal;
};

class ZkscanInterrupt : public ZkscanHost, public ::testing::WithParamInterface<Interrupt> {};

TEST_P(ZkscanInterrupt, StopsTheScanThroughTheModuleAndRemovesThePartialFile) {
  // A whole A4 page in colour at 600 dpi, each read of 1 MiB taking 20 ms:
  // about two seconds, interrupted once the first lines are in.
  const pid_t pid = Start("--resolution 600 -o " + Path("out/page.png"), "readMicros=20000");
  ASSERT_GT(pid, 0);
  bool reading = false;
  for (int i = 0; i < 1000 && !reading; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    reading = Slurp(Path("record.txt")).find("read ") != std::string::npos;
  }
  ASSERT_TRUE(reading);
  // The partial page lies under its temporary name meanwhile, never the target's.
  for (const auto& n : Outputs()) EXPECT_NE(n, "page.png");
  ASSERT_EQ(::kill(pid, GetParam().signal), 0);
  const Outcome o = Finish(pid);
  EXPECT_EQ(o.exitCode, 128 + GetParam().signal) << o.err;
  EXPECT_NE(o.err.find("interrupted"), std::string::npos) << o.err;
  EXPECT_NE(o.record.find("stop\nclose\n"), std::string::npos) << o.record;
  EXPECT_EQ(o.record.find("read 7016"), std::string::npos) << "the scan ran to its end";
  EXPECT_TRUE(Outputs().empty()) << Joined(Outputs());
}

INSTANTIATE_TEST_SUITE_P(Signals, ZkscanInterrupt,
                         ::testing::Values(Interrupt{"CtrlC", SIGINT}, Interrupt{"Terminate", SIGTERM}),
                         [](const auto& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// Requests checked before the scan starts

struct Refusal {
  const char* name;
  const char* args;
  int exitCode;
  const char* message;
};

class ZkscanRefusal : public ZkscanHost, public ::testing::WithParamInterface<Refusal> {};

TEST_P(ZkscanRefusal, IsRefusedBeforeTheScanStarts) {
  const Refusal r = GetParam();
  std::string args = r.args;
  if (args.find("-o ") == std::string::npos) args += " -o " + Path("out/s.png");
  const Outcome o = Run(args);
  EXPECT_EQ(o.exitCode, r.exitCode) << o.err;
  EXPECT_NE(o.err.find(r.message), std::string::npos) << o.err;
  EXPECT_EQ(o.record.find("start"), std::string::npos) << o.record;
  EXPECT_TRUE(Outputs().empty()) << Joined(Outputs());
}

INSTANTIATE_TEST_SUITE_P(
    Requests, ZkscanRefusal,
    ::testing::Values(
        Refusal{"ResolutionZero", "--resolution 0", 1, "resolution 0 dpi is not offered: the flatbed offers 50 to 600 dpi"},
        Refusal{"ResolutionAboveTheMaximum", "--resolution 1200", 1, "offers 50 to 600 dpi"},
        Refusal{"ResolutionBelowTheMinimum", "--resolution 49", 1, "offers 50 to 600 dpi"},
        Refusal{"AreaWiderThanTheBed", "-x 1000", 1, "beyond the flatbed's bed of 215.9 x 297.0 mm"},
        Refusal{"AreaBelowTheBed", "-t 290 -y 20", 1, "beyond the flatbed's bed of 215.9 x 297.0 mm"},
        Refusal{"LeftEdgeOffTheBed", "-l 220", 1, "beyond the flatbed's bed"},
        Refusal{"EmptyArea", "-x 0", 1, "the scan area is empty: 0.0 x 297.0 mm"},
        Refusal{"ProductIdTooLarge", "--product-id 70000", 2, "bad value for --product-id"},
        // The output is opened first: a folder that is not there fails before the module opens.
        Refusal{"FolderThatDoesNotExist", "-o /nonexistent-zkscan-folder/s.png", 1,
                "cannot create /nonexistent-zkscan-folder/s.png"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(ZkscanHost, MissingFolderFailsBeforeTheModuleIsOpened) {
  const Outcome o = Run("-o " + Path("out/none/s.png"));
  EXPECT_EQ(o.exitCode, 1);
  EXPECT_TRUE(o.record.empty()) << o.record;
}

// ---------------------------------------------------------------------------
// Product id

struct ProductId {
  const char* name;
  const char* args;
  const char* recorded;
};

class ZkscanProductId : public ZkscanHost, public ::testing::WithParamInterface<ProductId> {};

TEST_P(ZkscanProductId, ReachesTheModuleBeforeItOpens) {
  const Outcome o = Run(std::string(GetParam().args) + " --list");
  EXPECT_EQ(o.exitCode, 0) << o.err;
  EXPECT_EQ(o.record.rfind(GetParam().recorded, 0), 0u) << o.record;
}

INSTANTIATE_TEST_SUITE_P(Ids, ZkscanProductId,
                         ::testing::Values(ProductId{"DefaultIsZero", "", "product 0\n"},
                                           ProductId{"Hexadecimal", "--product-id 0x0639", "product 1593\n"},
                                           ProductId{"Decimal", "--product-id 4660", "product 4660\n"}),
                         [](const auto& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// Streamed pictures

// Every format decodes, through an independent reader, to the probe's lines.
TEST_F(ZkscanHost, StreamedPicturesHoldEveryLine) {
  const uint32_t w = 118, h = 78;  // 30 x 20 mm at 100 dpi
  for (const std::string name : {"s.png", "s.tif", "s.ppm"}) {
    const Outcome o = Run("--resolution 100 -x 30 -y 20 --mode colour -o " + Path("out/" + name));
    ASSERT_EQ(o.exitCode, 0) << o.err;
    std::vector<uint8_t> rows(size_t(w) * h * 3);
    const std::string file = Path("out/" + name);
    if (name == "s.png") {
      png_image image{};
      image.version = PNG_IMAGE_VERSION;
      ASSERT_TRUE(png_image_begin_read_from_file(&image, file.c_str()));
      ASSERT_EQ(image.width, w);
      ASSERT_EQ(image.height, h);
      image.format = PNG_FORMAT_RGB;
      ASSERT_TRUE(png_image_finish_read(&image, nullptr, rows.data(), 0, nullptr));
    } else if (name == "s.tif") {
      TIFF* t = TIFFOpen(file.c_str(), "r");
      ASSERT_NE(t, nullptr);
      uint32_t tw = 0, th = 0;
      TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &tw);
      TIFFGetField(t, TIFFTAG_IMAGELENGTH, &th);
      ASSERT_EQ(tw, w);
      ASSERT_EQ(th, h);
      for (uint32_t y = 0; y < h; ++y) ASSERT_EQ(TIFFReadScanline(t, rows.data() + size_t(y) * w * 3, y, 0), 1);
      TIFFClose(t);
    } else {
      zkimg::Bytes pnm;
      ASSERT_TRUE(zkimg::ReadFile(file, &pnm));
      const std::string head = "P6\n118 78\n255\n";
      ASSERT_EQ(pnm.size(), head.size() + rows.size());
      ASSERT_EQ(std::string(pnm.begin(), pnm.begin() + head.size()), head);
      std::copy(pnm.begin() + head.size(), pnm.end(), rows.begin());
    }
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x)
        ASSERT_EQ(rows[(size_t(y) * w + x) * 3 + 1], Sample(x, y)) << name << " " << x << "," << y;
    EXPECT_EQ(Outputs().size(), 1u) << Joined(Outputs());  // no temporary left beside it
    fs::remove(file);
  }
}

// A whole page takes no more memory than half of one: the rows go to the
// file as they come. The whole A4 page is 107 MB of colour at 600 dpi.
TEST_F(ZkscanHost, PeakMemoryDoesNotGrowWithTheHeight) {
  const Outcome half = Run("--resolution 600 -y 148.5 --format pnm -o " + Path("out/half.ppm"));
  ASSERT_EQ(half.exitCode, 0) << half.err;
  fs::remove(Path("out/half.ppm"));
  const Outcome whole = Run("--resolution 600 --format pnm -o " + Path("out/whole.ppm"));
  ASSERT_EQ(whole.exitCode, 0) << whole.err;
  EXPECT_EQ(fs::file_size(Path("out/whole.ppm")), 17u + 5100u * 7016u * 3u);
  EXPECT_LT(whole.peakKb, half.peakKb + 8 * 1024) << "half " << half.peakKb << " KiB, whole " << whole.peakKb << " KiB";
}

}  // namespace
