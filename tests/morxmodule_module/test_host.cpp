// morxmodule end to end: the bundle through the scanning host against the
// simulated Genesys controller.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

#include "DeviceRecord.h"
#include "HostFixture.h"

namespace {

using namespace morxhost;
using zksim::genesys::EventKind;

// 101 is the lowest priority number open to programs, so this object is built before static
// objects with a later or no priority, and they already find the scratch root in place.
__attribute__((init_priority(101))) SimRoot g_root;

// The record starts 384 bytes below 0x1F800, and the address is given in units of 16 bytes:
// 129,024 - 384 = 128,640, divided by 16 is 8,040 with no remainder.
constexpr uint32_t kRecordAddress = (0x1F800 - 384) / 16;

// An empty image gives 0 and so fails the lower bounds below instead of dividing by zero. The
// start value 0.0 makes the sum run in double.
double Mean(const std::vector<BYTE>& v) {
  return v.empty() ? 0.0 : std::accumulate(v.begin(), v.end(), 0.0) / double(v.size());
}

// The device data record as the scanner's memory holds it.
morx::DeviceDataRecord RecordOf(const zksim::genesys::GenesysDevice& dev) {
  // Zeroed first, and the copy is limited to the shorter of the two sizes: if the device hands
  // back fewer bytes than a record, the rest reads as 0 rather than as leftovers.
  morx::DeviceDataRecord r{};
  const auto bytes = dev.memory(kRecordAddress, sizeof r);
  std::memcpy(&r, bytes.data(), std::min(bytes.size(), sizeof r));
  return r;
}

class MorxModHost : public HostSim {
 protected:
  morx::DeviceDataRecord Record() const { return RecordOf(*dev); }
};

// ---------------------------------------------------------------------------
// Sessions, calibration, record

TEST_F(MorxModHost, ColdOpenCalibratesAndScansColour) {
  OpenOk();
  SCANNER_CAPABILITIES caps{};
  DWORD err = 0;
  ASSERT_EQ(scanner->GetScannerCapabilities(id, &caps, &err), S_OK);
  EXPECT_STREQ(caps.szModelNumber, "Morx");
  EXPECT_EQ(caps.Resolutions.wMaxXResolution, 2400);

  BUFFER_INFO info{};
  // The window is given in 1/300 inch, so at 300 dpi its 600 by 150 are also pixels and lines, and
  // a colour line has 600 * 3 = 1800 bytes.
  const auto image = Scan(Params(Q_COLOR, 8, 300, 300, 300, 600, 150), &err, &info);
  ASSERT_EQ(err, 0u);
  EXPECT_EQ(info.dwPixelWidth, 600u);
  EXPECT_EQ(info.dwPixelHeight, 150u);
  EXPECT_EQ(info.dwBytesPerLine, 1800u);
  ASSERT_EQ(image.size(), 1800u * 150u);
  // The document's blocks lie between 0.2 and 0.8 of white.
  EXPECT_GT(Mean(image), 60.0);
  EXPECT_LT(Mean(image), 190.0);
  // The controller holds no unread rest: what it produced for this scan was fetched completely.
  EXPECT_EQ(dev->imageBytesRead(), dev->imageBytesTotal());

  const morx::DeviceDataRecord r = Record();
  EXPECT_TRUE(morx::RecordValid(r));
  EXPECT_EQ(r.lumenDone, 1);
  EXPECT_EQ(r.refMarkDone, 1);
  EXPECT_EQ(r.scanCount, 1u) << "a new scanner's NVRAM count was 0";
  EXPECT_NE(r.defaultOffset[0], morx::kUndecidedOffset);
  EXPECT_NE(r.calibratedModes[morx::kModesColour], 0);
  // The scan count reached the NVRAM at the end of the scan.
  DWORD done = 0;
  BYTE count[4] = {};
  // The count starts at NVRAM offset 0 with its low byte first, so one finished scan puts 1 into
  // count[0].
  ASSERT_EQ(Get<INVRAM>(SLOT_INVRAM)->ReadNVRAM(id, 0, 4, count, &done, &err), S_OK);
  EXPECT_EQ(count[0], 1);
}

// The bundle is closed and loaded again while the simulated scanner lives on. Whatever the second
// session reuses must therefore come from the scanner itself and not from variables of the module.
TEST_F(MorxModHost, WarmReopenReusesTheStoredRecordAndCalibration) {
  OpenOk();
  DWORD err = 0;
  const SCANNER_PARAMETERS p = Params(Q_COLOR, 8, 300, 300, 300, 300, 60);
  ASSERT_FALSE(Scan(p, &err).empty()) << err;
  const morx::DeviceDataRecord first = Record();
  // Taken before clearEvents, so the later comparison sets the scans of the cold run against those
  // of the warm run alone.
  const size_t coldStarts = dev->count(EventKind::ScanStart);
  Close();
  module->Close();
  ASSERT_TRUE(module->Open(0x1605));
  // The earlier interface pointer belonged to the module that was just closed, so it has to be
  // fetched again before the next open.
  scanner = module->Scanner();

  dev->clearEvents();
  OpenOk();
  const auto image = Scan(p, &err);
  ASSERT_FALSE(image.empty()) << err;
  const morx::DeviceDataRecord second = Record();
  EXPECT_EQ(std::memcmp(first.signature, second.signature, sizeof first.signature), 0) << "record kept";
  EXPECT_EQ(second.scanCount, 2u);
  EXPECT_EQ(second.lampPwm[0], first.lampPwm[0]);
  // No lamp search, no reference mark, no front-end search again: far fewer
  // scans than the cold start needed.
  EXPECT_LT(dev->count(EventKind::ScanStart), coldStarts);
  EXPECT_GT(Mean(image), 60.0);
}

// Opens are counted against one session: the second hands out the same id, the first close leaves
// that id working, and the second close makes it invalid.
TEST_F(MorxModHost, SecondOpenCountsOnlyAndLastCloseReleases) {
  OpenOk();
  const DWORD first = id;
  // Read after the first open has finished, so an equal number later proves that the second open
  // put no control request on the bus.
  const uint64_t requests = dev->controlRequests();
  OpenOk();
  EXPECT_EQ(id, first);
  EXPECT_EQ(dev->controlRequests(), requests) << "a second open sends nothing";
  Close();
  DWORD err = 0;
  BYTE on = 0;
  EXPECT_EQ(scanner->GetLampStatus(id, &on, &err), S_OK);
  Close();
  EXPECT_EQ(scanner->GetLampStatus(id, &on, &err), E_FAIL);
  EXPECT_EQ(err, QERR_INVALID_SESSION);
}

// One function pointer serves both kinds of trouble: configure may change the device's Config, its
// Faults, or both, and a row leaves untouched what it doesn't need.
struct OpenFailure {
  const char* name;
  void (*configure)(zksim::genesys::Config&, zksim::genesys::Faults&);
  DWORD error;
};

void PrintTo(const OpenFailure& c, std::ostream* os) { *os << c.name; }

// Error numbers as the host receives them from the open. The two memory cases share 9, so the
// number alone doesn't tell them apart.
const OpenFailure kOpenFailures[] = {
    {"UnknownProductId", [](zksim::genesys::Config& c, zksim::genesys::Faults&) { c.productId = 0x1234; }, 3},
    {"LostBufferMemory", [](zksim::genesys::Config&, zksim::genesys::Faults& f) { f.memoryDropsWrites = true; }, 9},
    {"NoReadLead", [](zksim::genesys::Config&, zksim::genesys::Faults& f) { f.noReadLead = true; }, 9},
};

class MorxModHostOpenFailure : public HostSim, public ::testing::WithParamInterface<OpenFailure> {
  // Uses the Config half of the row and drops the Faults half; the test body runs configure again
  // for the faults. A row's function therefore has to give the same result when called twice.
  zksim::genesys::Config DeviceConfig() override {
    zksim::genesys::Config c;
    zksim::genesys::Faults f;
    GetParam().configure(c, f);
    return c;
  }
};

TEST_P(MorxModHostOpenFailure, AnswersItsDeviceError) {
  zksim::genesys::Config c;
  zksim::genesys::Faults f;
  GetParam().configure(c, f);
  // The device was already built with the row's Config, so only the faults are still to be set,
  // and that has to happen before the open that should meet them.
  dev->setFaults(f);
  DWORD err = 0;
  EXPECT_EQ(Open(&err), E_FAIL);
  EXPECT_EQ(err, GetParam().error);
  // The session stays open until the host closes it.
  BYTE on = 0;
  // A failed open still counts as an open session, so calls with its id are answered and a
  // matching close is due.
  EXPECT_EQ(scanner->GetLampStatus(id, &on, &err), S_OK);
}

INSTANTIATE_TEST_SUITE_P(Faults, MorxModHostOpenFailure, ::testing::ValuesIn(kOpenFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Scan modes, depths and windows

struct ModeCase {
  const char* name;
  DWORD mode;
  BYTE bits;
  WORD channel;
  DWORD bytesPerLine;  // for four inches at 300 dpi
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

// Four inches at 300 dpi are 1200 pixels: 3 bytes each in 8-bit colour, 6 in 16-bit colour, 1 or 2
// in grey, and one bit in line art, 1200 / 8 = 150 bytes.
const ModeCase kModes[] = {
    {"Colour8", Q_COLOR, 8, Q_GREY_GREEN, 1200 * 3},
    {"Colour16", Q_COLOR, 16, Q_GREY_GREEN, 1200 * 6},
    {"GreyRed8", Q_GREYSCALE, 8, Q_GREY_RED, 1200},
    {"GreyGreen8", Q_GREYSCALE, 8, Q_GREY_GREEN, 1200},
    {"GreyBlue8", Q_GREYSCALE, 8, Q_GREY_BLUE, 1200},
    {"Grey16", Q_GREYSCALE, 16, Q_GREY_GREEN, 2400},
    {"LineArt", Q_BW, 1, Q_GREY_GREEN, 150},
};

class MorxModHostModes : public HostSim, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(MorxModHostModes, WholeLinesOfTheMode) {
  const ModeCase& c = GetParam();
  OpenOk();
  // Four inches across: the document's blocks of many shades.
  SCANNER_PARAMETERS p = Params(c.mode, c.bits, 300, 600, 600, 1200, 40);
  // Selects the sensor colour for the grey modes; the three 8-bit grey rows differ in nothing
  // else.
  p.wGreyChannel = c.channel;
  DWORD err = 0;
  BUFFER_INFO info{};
  const auto image = Scan(p, &err, &info, 7);
  ASSERT_EQ(err, 0u);
  EXPECT_EQ(info.dwBytesPerLine, c.bytesPerLine);
  EXPECT_EQ(info.dwPixelHeight, 40u);
  ASSERT_EQ(image.size(), size_t(c.bytesPerLine) * 40);
  if (c.bits == 16) {
    // Software gamma: the mapped value in the high byte, 0 in the low one.
    size_t lowNonZero = 0;
    // Samples are stored low byte first, so even indexes are the low bytes. Counting them gives
    // one result for the image instead of a failure for each sample.
    for (size_t i = 0; i < image.size(); i += 2) lowNonZero += image[i] != 0;
    EXPECT_EQ(lowNonZero, 0u);
    double high = 0;
    for (size_t i = 1; i < image.size(); i += 2) high += image[i];
    EXPECT_GT(high / (image.size() / 2), 40.0);
  } else if (c.bits == 1) {
    size_t set = 0;
    // Counts the set bits. Zero would be an image of one shade and size * 8 one of the other, so
    // the two strict bounds demand both kinds of pixel.
    for (BYTE b : image) set += __builtin_popcount(b);
    EXPECT_GT(set, 0u) << "light pixels";
    EXPECT_LT(set, image.size() * 8) << "dark pixels";
  } else {
    EXPECT_GT(Mean(image), 40.0);
  }
  const auto g = dev->currentScan();
  // Grey and line art must run the controller with a single channel; a colour scan thrown away
  // down to one would give the right image size but fail here.
  EXPECT_EQ(g.channels, c.mode == Q_COLOR ? 3u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Modes, MorxModHostModes, ::testing::ValuesIn(kModes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MorxModHost, WindowsAndResolutions) {
  OpenOk();
  struct Case {
    SCANNER_PARAMETERS p;
    DWORD error;
    DWORD width, height;
  };
  // Windows are in 1/300 inch at whatever resolution: 300 at 150 dpi gives 150 pixels, and 150 by
  // 60 at 600 dpi gives 300 by 120. The first refused width, 2552, is one more than the 2551 of
  // the capability record.
  const Case cases[] = {
      {Params(Q_COLOR, 8, 150, 0, 0, 300, 300), 0, 150, 150},
      {Params(Q_GREYSCALE, 8, 600, 1200, 1500, 150, 60), 0, 300, 120},
      {Params(Q_COLOR, 8, 300, 0, 0, 2552, 300), 2, 0, 0},     // past the glass
      {Params(Q_COLOR, 8, 2400, 0, 0, 300, 8200), 2, 0, 0},    // 65,600 lines
      {Params(Q_COLOR, 8, 301, 0, 0, 300, 300), 2, 0, 0},      // not a scan resolution
      {Params(Q_COLOR, 8, 300, -30, 0, 300, 300), 2, 0, 0},    // before the glass
  };
  // The rows share one session, so they also show that accepted scans can come before a refused
  // request without changing its answer.
  for (const Case& c : cases) {
    DWORD err = 0;
    BUFFER_INFO info{};
    const auto image = Scan(c.p, &err, &info, 40);
    EXPECT_EQ(err, c.error) << c.p.wXResolution << " " << c.p.PixelWidth;
    if (c.error == 0) {
      EXPECT_EQ(info.dwPixelWidth, c.width);
      EXPECT_EQ(info.dwPixelHeight, c.height);
      EXPECT_EQ(image.size(), size_t(info.dwBytesPerLine) * c.height);
    }
  }
}

// A refused set-up must not leave a start to the earlier one: the host sized
// its buffer for the request it just made.
TEST_F(MorxModHost, NoStartWithoutAnAcceptedSetUp) {
  // Three starts are wanted or refused here by the state of the set-up: none made yet, one
  // accepted, then one refused, which takes back the accepted one.
  OpenOk();
  DWORD err = 0;
  EXPECT_EQ(scanner->StartScan(id, &err), E_FAIL);
  EXPECT_EQ(err, QERR_INVALID_PARAMETER);
  const SCANNER_PARAMETERS good = Params(Q_COLOR, 8, 300, 300, 300, 300, 30);
  ASSERT_EQ(scanner->SetScannerParameters(id, &good, &err), S_OK);
  SCANNER_PARAMETERS bad = good;
  bad.dwScanMode = 0x20;
  EXPECT_EQ(scanner->SetScannerParameters(id, &bad, &err), E_FAIL);
  EXPECT_EQ(err, QERR_INVALID_PARAMETER);
  BUFFER_INFO info{};
  EXPECT_EQ(scanner->GetBufferInfo(id, &bad, &info, &err), E_FAIL);
  // 300 pixels of 3 bytes, the layout of the accepted request. The output is filled although the
  // call fails.
  EXPECT_EQ(info.dwBytesPerLine, 900u) << "filled from what the engine holds";
  EXPECT_EQ(scanner->StartScan(id, &err), E_FAIL);
  EXPECT_EQ(err, QERR_INVALID_PARAMETER);
  // The refusals come before the hardware is involved: no scan was started on the device.
  EXPECT_EQ(dev->count(EventKind::ScanStart), 0u);
}

TEST_F(MorxModHost, ReadLengthsAndTheEndOfTheImage) {
  OpenOk();
  DWORD err = 0;
  const SCANNER_PARAMETERS p = Params(Q_GREYSCALE, 8, 300, 300, 300, 300, 10);
  BUFFER_INFO info{};
  ASSERT_EQ(scanner->SetScannerParameters(id, &p, &err), S_OK);
  ASSERT_EQ(scanner->GetBufferInfo(id, &p, &info, &err), S_OK);
  ASSERT_EQ(info.dwBytesPerLine, 300u);
  ASSERT_EQ(scanner->StartScan(id, &err), S_OK) << err;
  std::vector<BYTE> buffer(300 * 20);
  // One byte less than a line, so no whole line could be delivered.
  EXPECT_EQ(scanner->ReadScan(id, buffer.data(), 299, &err), E_FAIL);
  EXPECT_EQ(err, QERR_INVALID_PARAMETER);
  EXPECT_EQ(scanner->ReadScan(id, buffer.data(), 750, &err), S_OK);  // 2.5 lines: 2
  // The read before took two of the ten lines. ReadScan refuses a request beyond the remaining
  // eight instead of shortening it.
  EXPECT_EQ(scanner->ReadScan(id, buffer.data(), 300 * 9, &err), E_FAIL);  // 9 > 8 left
  EXPECT_EQ(err, QERR_INVALID_PARAMETER);
  // 65,537 lines: a count cut to 16 bits would ask for one line.
  EXPECT_EQ(scanner->ReadScan(id, buffer.data(), 300u * 65537u, &err), E_FAIL);
  EXPECT_EQ(err, QERR_INVALID_PARAMETER);
  DWORD read = 0;
  // Same length as the refused call, but ReadScanEx shortens it to what is left and reports the
  // real number. The 20-line buffer is enough because the image has only 10 lines in all.
  EXPECT_EQ(scanner->ReadScanEx(id, buffer.data(), 300u * 65537u, &read, &err), S_OK);
  EXPECT_EQ(read, 300u * 8) << "the remaining lines";
  // At the end of the image ReadScanEx still succeeds, with 0 bytes, which is how a caller can
  // tell the end from an error.
  EXPECT_EQ(scanner->ReadScanEx(id, buffer.data(), 300, &read, &err), S_OK);
  EXPECT_EQ(read, 0u);
  EXPECT_EQ(scanner->StopScan(id, &err), S_OK);
  EXPECT_EQ(scanner->ReadScan(id, buffer.data(), 300, &err), E_FAIL);
}

TEST_F(MorxModHost, OversizedReadIsRefusedAndTheLinesStayReadable) {
  OpenOk();
  DWORD err = 0;
  // 2,400-dpi colour across the glass: 61,200 bytes a line, so 300 lines
  // are more than 16 MiB.
  const SCANNER_PARAMETERS p = Params(Q_COLOR, 8, 2400, 0, 300, 2550, 38);
  BUFFER_INFO info{};
  ASSERT_EQ(scanner->SetScannerParameters(id, &p, &err), S_OK) << err;
  ASSERT_EQ(scanner->GetBufferInfo(id, &p, &info, &err), S_OK);
  ASSERT_EQ(info.dwBytesPerLine, 61200u);
  ASSERT_EQ(info.dwPixelHeight, 304u);
  ASSERT_EQ(scanner->StartScan(id, &err), S_OK) << err;
  std::vector<BYTE> image(size_t(info.dwBytesPerLine) * info.dwPixelHeight);
  // 300 * 61,200 = 18,360,000 bytes against 16,777,216. Fewer lines are asked for than the image
  // has, so it's the size that is refused and not the line count.
  EXPECT_EQ(scanner->ReadScan(id, image.data(), 300 * info.dwBytesPerLine, &err), E_FAIL);
  EXPECT_EQ(err, QERR_INVALID_PARAMETER);
  DWORD read = 0;
  EXPECT_EQ(scanner->ReadScanEx(id, image.data(), 300 * info.dwBytesPerLine, &read, &err), E_FAIL);
  EXPECT_EQ(read, 0u);
  // Four reads of 76 lines, 4,651,200 bytes each, cover all 304. They succeed only if the two
  // refused reads used up no lines.
  for (DWORD line = 0; line < 304; line += 76) {
    ASSERT_EQ(scanner->ReadScan(id, image.data() + size_t(line) * info.dwBytesPerLine, 76 * info.dwBytesPerLine, &err),
              S_OK)
        << line << " " << err;
  }
  EXPECT_EQ(scanner->StopScan(id, &err), S_OK);
  EXPECT_GT(Mean(image), 40.0);
}

TEST_F(MorxModHost, NoNewSetUpWhileTheScanIsRead) {
  OpenOk();
  DWORD err = 0;
  const SCANNER_PARAMETERS p = Params(Q_GREYSCALE, 8, 300, 300, 300, 300, 10);
  ASSERT_EQ(scanner->SetScannerParameters(id, &p, &err), S_OK);
  ASSERT_EQ(scanner->StartScan(id, &err), S_OK);
  const SCANNER_PARAMETERS wider = Params(Q_COLOR, 8, 300, 300, 300, 900, 10);
  BUFFER_INFO info{};
  // While a scan runs its layout is fixed: the wider colour request fails and the answer still
  // describes the running scan, 300 bytes a line. The host's buffer thus stays the right size.
  EXPECT_EQ(scanner->GetBufferInfo(id, &wider, &info, &err), E_FAIL);
  EXPECT_EQ(info.dwBytesPerLine, 300u);
  std::vector<BYTE> buffer(300 * 10);
  EXPECT_EQ(scanner->ReadScan(id, buffer.data(), 3000, &err), S_OK);
  EXPECT_EQ(scanner->StopScan(id, &err), S_OK);
  // The same request is accepted once the scan has stopped: 900 pixels * 3 = 2700 bytes.
  EXPECT_EQ(scanner->GetBufferInfo(id, &wider, &info, &err), S_OK);
  EXPECT_EQ(info.dwBytesPerLine, 2700u);
}

TEST_F(MorxModHost, CustomGammaTablesShapeTheImage) {
  OpenOk();
  DWORD err = 0;
  std::vector<WORD> invert(65536);
  // An inverted table makes the effect easy to measure: 0x1234 becomes 0xEDCB, whose high byte 237
  // is 255 - 18, the complement of the original's.
  for (size_t i = 0; i < invert.size(); ++i) invert[i] = WORD(65535 - i);
  const BYTE* t = reinterpret_cast<const BYTE*>(invert.data());
  // A table has to be 65,536 * 2 = 0x20000 bytes long, so 1000 is refused, and the scan after it
  // still runs with the rising default.
  EXPECT_EQ(scanner->SetGammaTable(id, 1000, t, t, t, &err), E_FAIL);
  EXPECT_EQ(err, QERR_INVALID_PARAMETER);

  // Eight-bit scans: the controller maps, with the tables the engine sends.
  const SCANNER_PARAMETERS p8 = Params(Q_GREYSCALE, 8, 300, 300, 300, 300, 20);
  ASSERT_FALSE(Scan(p8, &err).empty()) << err;
  // The table as the controller holds it after the scan; comparing its two ends is enough to tell
  // rising from falling.
  const auto linear = dev->sram(0x000, 256);
  ASSERT_EQ(linear.size(), 256u);
  EXPECT_LT(linear[0], linear[255]);
  ASSERT_EQ(scanner->SetGammaTable(id, 0x20000, t, t, t, &err), S_OK);
  ASSERT_FALSE(Scan(p8, &err).empty()) << err;
  const auto inverted = dev->sram(0x000, 256);
  EXPECT_GT(inverted[0], inverted[255]);

  // Sixteen-bit scans: the engine maps each line itself.
  const SCANNER_PARAMETERS p16 = Params(Q_GREYSCALE, 16, 300, 300, 300, 300, 20);
  // No new table is set before this scan: the inverted one stays in force across scans and across
  // the change from 8 to 16 bits.
  const auto image = Scan(p16, &err);
  ASSERT_FALSE(image.empty()) << err;
  double high = 0;
  for (size_t i = 1; i < image.size(); i += 2) high += image[i];
  high /= double(image.size() / 2);
  std::vector<WORD> identity(65536);
  for (size_t i = 0; i < identity.size(); ++i) identity[i] = WORD(i);
  const BYTE* id16 = reinterpret_cast<const BYTE*>(identity.data());
  ASSERT_EQ(scanner->SetGammaTable(id, 0x20000, id16, id16, id16, &err), S_OK);
  const auto plain = Scan(p16, &err);
  ASSERT_EQ(plain.size(), image.size());
  double plainHigh = 0;
  for (size_t i = 1; i < plain.size(); i += 2) plainHigh += plain[i];
  plainHigh /= double(plain.size() / 2);
  // The high bytes of the two scans should add up to about 255. The tolerance of 20 leaves room
  // for two separate scans with their own noise and calibration.
  EXPECT_NEAR(high, 255.0 - plainHigh, 20.0);
}

TEST_F(MorxModHost, PreviewScanIsColourWithSoftwareGamma) {
  OpenOk();
  DWORD err = 0;
  SCANNER_PARAMETERS p = Params(Q_COLOR, 8, 75, 0, 0, 2551, 3519);
  p.dwScanOptions = Q_PREVIEW;
  BUFFER_INFO info{};
  const auto image = Scan(p, &err, &info, 64);
  ASSERT_FALSE(image.empty()) << err;
  // 2551 * 75 / 300 is 637.75, reported as 636 pixels, while the height 3519 * 75 / 300 = 879.75
  // just loses its fraction.
  EXPECT_EQ(info.dwPixelWidth, 636u);
  EXPECT_EQ(info.dwPixelHeight, 879u);
  EXPECT_GT(Mean(image), 60.0);
  // Everything but the mode stays as in the accepted preview, so the refusal is down to grey
  // together with Q_PREVIEW.
  p.dwScanMode = Q_GREYSCALE;
  EXPECT_EQ(scanner->SetScannerParameters(id, &p, &err), E_FAIL);
  EXPECT_EQ(err, QERR_INVALID_PARAMETER);
}

TEST_F(MorxModHost, ShadingOffReachesTheScanProgramming) {
  OpenOk();
  DWORD err = 0;
  const SCANNER_PARAMETERS p = Params(Q_GREYSCALE, 8, 300, 300, 300, 300, 10);
  auto* cal = Get<ICalibrationSettings>(SLOT_ICALIBRATIONSETTINGS);
  struct Case {
    DWORD type;
    bool shading;
  };
  // On, off, on again, so that an "off" which sticks would be noticed. Types 3 and 7 both contain
  // the bit of value 2, type 1 doesn't.
  for (const Case& c : {Case{3, true}, Case{1, false}, Case{7, true}}) {
    ASSERT_EQ(cal->SetCalibrationType(id, c.type, &err), S_OK);
    ASSERT_EQ(scanner->SetScannerParameters(id, &p, &err), S_OK);
    ASSERT_EQ(scanner->StartScan(id, &err), S_OK) << err;
    // Bit 0x20 of register 0x01 is read between start and stop, while the registers still hold the
    // programming of this scan.
    EXPECT_EQ((dev->reg(0x01) & 0x20) != 0, c.shading) << c.type;
    ASSERT_EQ(scanner->StopScan(id, &err), S_OK);
  }
}

// Fixed per-pixel pattern of a 16-bit grey image (low byte first): the
// column means over all lines (noise averages out, the sensor's
// pixel-to-pixel response stays), each against its neighbour, relative to
// the level; steps over a block edge of the document are left out.
double ColumnRoughness(const std::vector<BYTE>& image, size_t width) {
  const size_t lines = image.size() / (2 * width);
  std::vector<double> col(width, 0.0);
  for (size_t l = 0; l < lines; ++l)
    for (size_t x = 0; x < width; ++x) {
      const size_t at = 2 * (l * width + x);
      col[x] += (image[at] | (image[at + 1] << 8)) / double(lines);
    }
  double sum = 0;
  size_t n = 0;
  for (size_t x = 1; x < width; ++x) {
    // The floor of 1 prevents a division by zero when two neighbouring columns are completely
    // black.
    const double level = std::max(1.0, (col[x] + col[x - 1]) / 2);
    const double d = std::abs(col[x] - col[x - 1]) / level;
    // Means of 1000 and 1020 differ by about 2 percent of their level and count as sensor pattern;
    // 1000 and 1200 differ by about 18 percent and are skipped as an edge.
    if (d > 0.08) continue;
    sum += d;
    ++n;
  }
  // With no usable pair the answer is 1.0, very rough, so an image without even areas can't pass
  // as flat.
  return n ? sum / double(n) : 1.0;
}

TEST_F(MorxModHost, CalibratedScanIsFlatterThanTheUnshadedStream) {
  // The controller applies the downloaded shading table: a calibrated scan
  // of the document's even grey blocks loses the sensor's per-pixel
  // response that the same scan with shading switched off shows.
  OpenOk();
  DWORD err = 0;
  auto* cal = Get<ICalibrationSettings>(SLOT_ICALIBRATIONSETTINGS);
  const SCANNER_PARAMETERS p = Params(Q_GREYSCALE, 16, 300, 300, 300, 600, 60);
  struct Case {
    DWORD type;
    bool shading;
  };
  // Indexed by the shading flag: [0] is the unshaded scan and [1] the shaded one, whatever order
  // the cases run in.
  double rough[2] = {};
  for (const Case& c : {Case{1, false}, Case{3, true}}) {
    ASSERT_EQ(cal->SetCalibrationType(id, c.type, &err), S_OK);
    const auto image = Scan(p, &err);
    ASSERT_EQ(image.size(), 2u * 600u * 60u) << err;
    rough[c.shading] = ColumnRoughness(image, 600);
  }
  EXPECT_GT(rough[0], 0.01) << "unshaded: the sensor's per-pixel response shows";
  // The gains take out the response; what stays is the dark pattern that
  // the smoothing of the black profile averages over neighbouring pixels,
  // which weighs more on grey than on white.
  EXPECT_LT(rough[1], 0.55 * rough[0]) << "shaded by the controller: flatter";
}

TEST_F(MorxModHost, LampTimerZeroStaysOffAcrossScans) {
  OpenOk();
  DWORD err = 0;
  auto* timer = Get<ILampTimer>(SLOT_ILAMPTIMER);
  const SCANNER_PARAMETERS p = Params(Q_GREYSCALE, 8, 150, 300, 300, 150, 10);
  ASSERT_FALSE(Scan(p, &err).empty()) << err;
  EXPECT_NE(dev->reg(0x03) & 0x80, 0) << "armed with the 14 minutes of the open";
  ASSERT_EQ(timer->SetLampTimer(id, 0, &err), S_OK);
  // The bit is looked at after a whole scan and not straight after SetLampTimer: a scan that armed
  // the lamp watchdog again with its default would undo the 0.
  ASSERT_FALSE(Scan(p, &err).empty()) << err;
  EXPECT_EQ(dev->reg(0x03) & 0x80, 0);
  ASSERT_EQ(timer->SetLampTimer(id, 5, &err), S_OK);
  ASSERT_FALSE(Scan(p, &err).empty()) << err;
  EXPECT_NE(dev->reg(0x03) & 0x80, 0);
}

TEST_F(MorxModHost, PowerCycleRebuildsTheRecord) {
  OpenOk();
  DWORD err = 0;
  ASSERT_FALSE(Scan(Params(Q_GREYSCALE, 8, 150, 300, 300, 150, 10), &err).empty()) << err;
  const morx::DeviceDataRecord before = Record();
  Close();
  // Happens between two sessions on the same device object. The memory holding the record is lost,
  // the NVRAM with its scan count of 1 is kept.
  dev->powerCycle();
  OpenOk();
  const morx::DeviceDataRecord after = Record();
  EXPECT_TRUE(morx::RecordValid(after));
  // Makes sure the first scan had decided the offset; otherwise the undecided value afterwards
  // wouldn't prove a new record.
  EXPECT_NE(before.defaultOffset[0], morx::kUndecidedOffset);
  EXPECT_EQ(after.defaultOffset[0], morx::kUndecidedOffset) << "a new record";
  EXPECT_EQ(after.scanCount, 0u) << "unknown: the next scan takes it from NVRAM";
  EXPECT_EQ(after.lumenDone, 0);
  ASSERT_FALSE(Scan(Params(Q_GREYSCALE, 8, 150, 300, 300, 150, 10), &err).empty()) << err;
  // The count of 1 kept in NVRAM plus this scan. Counting on from the record's 0 would give 1.
  EXPECT_EQ(Record().scanCount, 2u);
}

// A clock that moves only when the module sleeps, and a controller that
// charges nothing for its transfers: every wait of the module must still end,
// by its pauses on the clock or its pass cap. The main scans of this suite,
// from the cold open on.
class MorxModHostStandingClock : public HostSim {
 protected:
  zksim::genesys::Config DeviceConfig() override {
    zksim::genesys::Config c;
    c.controlCostMicros = 0;
    // At 4,000,000,000 bytes a millisecond even a megabyte takes less than a microsecond, so
    // transfers don't move the clock. The value still fits an unsigned 32-bit number.
    c.bulkBytesPerMilli = 4'000'000'000u;
    return c;
  }
};

TEST_F(MorxModHostStandingClock, MainScansEnd) {
  OpenOk();
  struct Case {
    const char* what;
    SCANNER_PARAMETERS p;
    DWORD options;
  };
  // Covers the depths and colour modes at one window, two higher resolutions with small windows,
  // and the preview of the whole glass.
  const Case cases[] = {
      {"colour 8", Params(Q_COLOR, 8, 300, 600, 600, 1200, 40), 0},
      {"colour 16", Params(Q_COLOR, 16, 300, 600, 600, 1200, 40), 0},
      {"grey 8", Params(Q_GREYSCALE, 8, 300, 600, 600, 1200, 40), 0},
      {"grey 16", Params(Q_GREYSCALE, 16, 300, 600, 600, 1200, 40), 0},
      {"line art", Params(Q_BW, 1, 300, 600, 600, 1200, 40), 0},
      {"colour 1200", Params(Q_COLOR, 8, 1200, 600, 600, 300, 30), 0},
      {"grey 2400", Params(Q_GREYSCALE, 8, 2400, 600, 600, 150, 20), 0},
      {"preview", Params(Q_COLOR, 8, 75, 0, 0, 2551, 3519), Q_PREVIEW},
  };
  for (const Case& c : cases) {
    // Names the running case in a failure, since the assertions below are shared by all of them.
    SCOPED_TRACE(c.what);
    SCANNER_PARAMETERS p = c.p;
    p.dwScanOptions = c.options;
    DWORD err = 0;
    BUFFER_INFO info{};
    const auto image = Scan(p, &err, &info, 32);
    ASSERT_EQ(err, 0u);
    ASSERT_EQ(image.size(), size_t(info.dwBytesPerLine) * info.dwPixelHeight);
    // Ending isn't enough: a wait that gave up early would leave image bytes in the controller.
    EXPECT_EQ(dev->imageBytesRead(), dev->imageBytesTotal());
  }
}

// ---------------------------------------------------------------------------
// Lamp, panel, buttons, NVRAM

TEST_F(MorxModHost, LampsAndTimer) {
  OpenOk();
  DWORD err = 0;
  ASSERT_EQ(scanner->LampOff(id, &err), S_OK);
  EXPECT_FALSE(dev->lampOn(0));
  BYTE on = 0;
  EXPECT_EQ(scanner->GetLampStatus(id, &on, &err), S_OK);
  // The status is 1 although the lamp was just switched off, so the call isn't a reading of the
  // lamp itself; the test asks the device for that.
  EXPECT_EQ(on, 1);
  ASSERT_EQ(scanner->LampOn(id, &err), S_OK);
  EXPECT_TRUE(dev->lampOn(0));
  // Outside a scan the timer takes effect at once: bit 0x80 of register 0x03 follows the call
  // directly.
  EXPECT_EQ(Get<ILampTimer>(SLOT_ILAMPTIMER)->SetLampTimer(id, 0, &err), S_OK);
  EXPECT_EQ(dev->reg(0x03) & 0x80, 0) << "watchdog off";
  EXPECT_EQ(Get<ILampTimer>(SLOT_ILAMPTIMER)->SetLampTimer(id, 10, &err), S_OK);
  EXPECT_NE(dev->reg(0x03) & 0x80, 0) << "watchdog on";
}

TEST_F(MorxModHost, PanelCopyCountAndButtons) {
  OpenOk();
  DWORD err = 0;
  auto* panel = Get<IControlPanel>(SLOT_ICONTROLPANEL);
  CONTROL_PANEL_CAPABILITIES caps{};
  ASSERT_EQ(panel->GetControlPanelCapabilities(id, &caps, &err), S_OK);
  EXPECT_EQ(caps.dwSupportedCodePages[0], 1252u);
  ASSERT_EQ(panel->SetControlPanelValue(id, Q_CONTROL_PANEL_VALUE_COPY_COUNT, 7, &err), S_OK);
  DWORD value = 0;
  ASSERT_EQ(panel->GetControlPanelValue(id, Q_CONTROL_PANEL_VALUE_COPY_COUNT, &value, &err), S_OK);
  EXPECT_EQ(value, 7u);

  auto* buttons = Get<IButton>(SLOT_IBUTTON);
  WORD count = 0;
  ASSERT_EQ(buttons->GetButtonCount(id, &count, &err), S_OK);
  EXPECT_EQ(count, 6);
  dev->pressButton(2);
  // Larger than the six buttons on purpose: the entries from 6 to 15 must come back as 0.
  BYTE states[16] = {};
  ASSERT_EQ(buttons->GetButtonStateEx(id, 16, states, &err), S_OK);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(states[i], i == 2 ? 1 : 0) << i;
  // The first read used up the press, so a second one without a new press finds nothing.
  ASSERT_EQ(buttons->GetButtonStateEx(id, 16, states, &err), S_OK);
  EXPECT_EQ(states[2], 0) << "reported once";
}

TEST_F(MorxModHost, NvramRoundTrips) {
  OpenOk();
  DWORD err = 0, done = 0;
  auto* nv = Get<INVRAM>(SLOT_INVRAM);
  const BYTE data[5] = {0x11, 0x22, 0x33, 0x44, 0x55};
  // Bytes 41 to 45 lie in the words at 40, 42 and 44, so 6 bytes are reported for 5 written.
  ASSERT_EQ(nv->WriteNVRAM(id, 41, 5, data, &done, &err), S_OK);
  EXPECT_EQ(done, 6u);
  BYTE back[8] = {};
  ASSERT_EQ(nv->ReadNVRAM(id, 40, 7, back, &done, &err), S_OK);
  // The read began at 40, one byte before the data, hence back + 1.
  EXPECT_EQ(std::memcmp(back + 1, data, 5), 0);
  // 121 + 8 = 129, one byte past the end of the 128.
  EXPECT_EQ(nv->ReadNVRAM(id, 121, 8, back, &done, &err), E_FAIL);
  EXPECT_EQ(err, QERR_INVALID_PARAMETER);

  auto* w = Get<INVRAMWrapper>(SLOT_INVRAMWRAPPER);
  NVRAMWrapper_CAPABILITIES caps{};
  ASSERT_EQ(w->GetNVRAMWrapperCapabilities(id, &caps, &err), S_OK);
  // Year in the upper half, then month 0x0C = 12 and day 0x1F = 31.
  const DWORD date = (2009u << 16) | 0x0C1F;
  ASSERT_EQ(w->SetNVRAMValue(id, 2, date, &err), S_OK);
  DWORD value = 0;
  ASSERT_EQ(w->GetNVRAMValue(id, 2, &value, &err), S_OK);
  EXPECT_EQ(value, date);
  // Checks the stored form on the device. Words hold their lower-numbered byte in the low half, so
  // byte 13 is the high half of word 6 and byte 14 the low half of word 7.
  const auto words = dev->eepromWords();
  ASSERT_GE(words.size(), 8u);
  EXPECT_EQ(words[6] >> 8, 0x1F);    // byte 13
  EXPECT_EQ(words[7] & 0xFF, 0x0C);  // byte 14
  EXPECT_EQ(words[7] >> 8, 0x13);    // byte 15: 2009 - 1990

  ASSERT_EQ(w->SetNVRAMString(id, 1, L"Twenty characters...", &err), S_OK);
  wchar_t* text = nullptr;
  ASSERT_EQ(w->GetNVRAMString(id, 1, &text, &err), S_OK);
  // Twelve of the twenty characters are kept; the rest is cut without an error.
  EXPECT_EQ(std::wstring(text), L"Twenty chara");
  // The returned text belongs to the caller and is released with std::free.
  std::free(text);

  // A scan count set through the wrapper is the one the next scan raises.
  ASSERT_EQ(w->SetNVRAMValue(id, 1, 70000, &err), S_OK);
  ASSERT_FALSE(Scan(Params(Q_GREYSCALE, 8, 150, 300, 300, 150, 15), &err).empty()) << err;
  ASSERT_EQ(w->GetNVRAMValue(id, 1, &value, &err), S_OK);
  EXPECT_EQ(value, 70001u);
}

TEST_F(MorxModHost, InstantWarmupStateRoundTrips) {
  OpenOk();
  DWORD err = 0;
  auto* iw = Get<ILampInstantWarmup>(SLOT_ILAMPINSTANTWARMUP);
  ASSERT_EQ(iw->SetLampInstantWarmupState(id, 1, &err), S_OK);
  BYTE state = 0;
  ASSERT_EQ(iw->GetLampInstantWarmupState(id, &state, &err), S_OK);
  // The one state is checked in three places: as read back through the interface, in the
  // microcontroller and in the device data record.
  EXPECT_EQ(state, 1);
  EXPECT_EQ(dev->microInstantWarmup(), 1);
  EXPECT_EQ(Record().instantWarmup, 1);
}

TEST_F(MorxModHost, HardwareProperties) {
  OpenOk();
  DWORD err = 0;
  auto* hw = Get<IHWProperty>(SLOT_IHWPROPERTY);
  wchar_t* text = nullptr;
  // The text is allocated for the caller, who frees it before the pointer is used for the next
  // property.
  ASSERT_EQ(hw->GetHWPropString(id, L"Firmware Version", &text, &err), S_OK);
  EXPECT_EQ(std::wstring(text), L"0.45");
  std::free(text);
  ASSERT_EQ(hw->GetHWPropString(id, L"CCD Type", &text, &err), S_OK);
  EXPECT_EQ(std::wstring(text), L"Toshiba");
  std::free(text);
}

class MorxModHostSony : public HostSim {
 protected:
  // Two changes at once: another sensor type and a full-speed connection, so calibration and image
  // transfer also run with the smaller USB packets.
  zksim::genesys::Config DeviceConfig() override {
    zksim::genesys::Config c;
    c.ccdType = 1;
    c.highSpeed = false;
    return c;
  }
};

TEST_F(MorxModHostSony, SonyCcdAtFullSpeed) {
  OpenOk();
  DWORD err = 0;
  wchar_t* text = nullptr;
  ASSERT_EQ(Get<IHWProperty>(SLOT_IHWPROPERTY)->GetHWPropString(id, L"CCD Type", &text, &err), S_OK);
  EXPECT_EQ(std::wstring(text), L"Sony");
  std::free(text);
  // A CCD other than the model's: the second pair of lamp codes.
  EXPECT_EQ(RecordOf(*dev).lampPwm[0], 120);
  const auto image = Scan(Params(Q_COLOR, 8, 300, 300, 300, 300, 30), &err);
  // 300 pixels * 3 bytes * 30 lines; a size mismatch stops the test before the mean is taken.
  ASSERT_EQ(image.size(), 900u * 30) << err;
  EXPECT_GT(Mean(image), 40.0);
}

// ---------------------------------------------------------------------------
// Transparency adapter and feeder

TEST_F(MorxModHost, AbsentAccessoriesAreRefusedAtSetUp) {
  OpenOk();
  DWORD err = 0;
  // The default device has neither adapter nor feeder. The refusal comes at set-up already, before
  // a start could move anything.
  for (WORD method : {Q_SCAN_METHOD_XPA_POSITIVE, Q_SCAN_METHOD_XPA_NEGATIVE, Q_SCAN_METHOD_ADF}) {
    const SCANNER_PARAMETERS p = Params(Q_COLOR, 8, 300, 0, 0, 300, 300, method);
    EXPECT_EQ(scanner->SetScannerParameters(id, &p, &err), E_FAIL) << method;
    EXPECT_EQ(err, QERR_SCANNER_NOT_FOUND) << method;
  }
  XPA_CAPABILITIES xpa{};
  ASSERT_EQ(Get<IXPA>(SLOT_IXPA)->GetXPACapabilities(id, &xpa, &err), S_OK);
  EXPECT_EQ(xpa.Model.bHas, 0);
  // The record keeps the sizes of the model while bHas is 0, so a host has to look at bHas and not
  // at the sizes.
  EXPECT_EQ(xpa.Sizes.dwMaxHeight, 1800u);
  ADF3_CAPABILITIES adf{};
  ASSERT_EQ(Get<IADF3>(SLOT_IADF)->GetADF3Capabilities(id, &adf, &err), S_OK);
  EXPECT_EQ(adf.Model.bHas, 0);
  EXPECT_EQ(adf.wMaxFeederCapacity, 25);
}

class MorxModHostAccessories : public HostSim {
 protected:
  morx::DeviceDataRecord Record() const { return RecordOf(*dev); }
  zksim::genesys::Config DeviceConfig() override {
    zksim::genesys::Config c;
    c.adapterPresent = true;
    c.feederPresent = true;
    // Two pages are enough for a job of two feeds, with the third feed finding the feeder empty.
    c.feederPages = 2;
    return c;
  }
};

TEST_F(MorxModHostAccessories, DarkLightBoxFailsTheStartUntilReset) {
  OpenOk();
  zksim::genesys::Faults f;
  f.lightBoxDark = true;
  dev->setFaults(f);
  DWORD err = 0;
  const SCANNER_PARAMETERS p = Params(Q_COLOR, 8, 300, 30, 30, 300, 30, Q_SCAN_METHOD_XPA_POSITIVE);
  // The set-up succeeds because the adapter is present; that its light box stays dark is found
  // only when the start looks at it.
  ASSERT_EQ(scanner->SetScannerParameters(id, &p, &err), S_OK);
  EXPECT_EQ(scanner->StartScan(id, &err), E_FAIL);
  EXPECT_EQ(err, QERR_CALIBRATION_FAILED);
  EXPECT_EQ(dev->microErrorCode(), 22);
  // The failure is also noted in the scanner's own record, next to the error code of the
  // microcontroller, and ResetScanner then clears that code.
  EXPECT_EQ(Record().resetPending, 1);
  EXPECT_EQ(scanner->ResetScanner(id, &err), S_OK);
  EXPECT_EQ(dev->microErrorCode(), 0);
}

// A transparency scan on a cold scanner: the start checks the lit light box
// (an 8-fold lumped sampler at 50 dpi), adjusts the transparency lamp, finds
// the light box and calibrates over it; the film behind it reaches the image.
struct FilmCase {
  const char* what;
  WORD method;
};

TEST_F(MorxModHostAccessories, ColdTransparencyScansPositiveAndNegative) {
  const FilmCase cases[] = {{"positive", Q_SCAN_METHOD_XPA_POSITIVE}, {"negative", Q_SCAN_METHOD_XPA_NEGATIVE}};
  OpenOk();
  // Both methods run in one session, so only the first pass is cold; the second must give a good
  // image with the transparency calibration already in the record.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DWORD err = 0;
    BUFFER_INFO info{};
    const auto image = Scan(Params(Q_COLOR, 8, 300, 60, 60, 300, 120, c.method), &err, &info);
    ASSERT_EQ(err, 0u);
    ASSERT_EQ(image.size(), size_t(info.dwBytesPerLine) * info.dwPixelHeight);
    EXPECT_EQ(info.dwPixelWidth, 300u);
    EXPECT_EQ(dev->imageBytesRead(), dev->imageBytesTotal());
    EXPECT_EQ(dev->microErrorCode(), 0);
    // Light through film, neither the dark of a closed box nor clipped white.
    const auto [lo, hi] = std::minmax_element(image.begin(), image.end());
    // A difference between darkest and lightest byte rules out an image of one even value that
    // happens to lie inside the mean bounds.
    EXPECT_LT(*lo, *hi);
    EXPECT_GT(Mean(image), 20.0);
    EXPECT_LT(Mean(image), 235.0);
    const morx::DeviceDataRecord r = Record();
    EXPECT_EQ(r.resetPending, 0);
    EXPECT_EQ(r.xpaLumenDone, 1);
    EXPECT_EQ(r.lightBoxDone, 1);
    EXPECT_NE(r.calibratedModes[morx::kModesXpa], 0);
  }
  // The light-box checks ran as 8-fold lumped samplers.
  bool lumpedSampler = false;
  // Searches the text of the scan start events, because the finished image doesn't tell how the
  // checks before it were sampled.
  for (const auto& e : dev->events())
    if (e.kind == EventKind::ScanStart && e.text.find("lump 8") != std::string::npos) lumpedSampler = true;
  EXPECT_TRUE(lumpedSampler);
}

TEST_F(MorxModHostAccessories, FeederFeedsScansAndEjects) {
  OpenOk();
  DWORD err = 0;
  auto* adf = Get<IADF3>(SLOT_IADF);
  BYTE ready = 0;
  ASSERT_EQ(adf->ADFIsReady(id, &ready, &err), S_OK);
  EXPECT_EQ(err, 0u);
  EXPECT_EQ(ready, 1);
  DWORD length = 0;
  ASSERT_EQ(adf->ADF2PaperFeed(id, &length, &err), S_OK) << err;
  // 11.7 inches measured, cut to the feeder's 162 mm.
  EXPECT_EQ(length, 64u);
  const SCANNER_PARAMETERS p = Params(Q_GREYSCALE, 8, 150, 0, 0, 600, 60, Q_SCAN_METHOD_ADF);
  const auto image = Scan(p, &err);
  ASSERT_FALSE(image.empty()) << err;
  // A second page of the job: no new lamp check, the same lines.
  ASSERT_EQ(adf->ADF2PaperFeed(id, &length, &err), S_OK) << err;
  const auto second = Scan(p, &err);
  ASSERT_EQ(second.size(), image.size()) << err;
  EXPECT_EQ(adf->ADFEjectMedia(id, &err), S_OK);
  // The two pages of the configuration have been fed and ejected, so a third feed has nothing to
  // take.
  EXPECT_EQ(adf->ADFPaperFeed(id, &err), E_FAIL);
  EXPECT_EQ(err, QERR_ADF_EMPTY) << "both pages fed";
  // The eject wrote the scan count; the feeder scans were counted.
  EXPECT_EQ(RecordOf(*dev).scanCount, 2u);
}

TEST_F(MorxModHostAccessories, FeederStatesReachTheHostAsDeviceErrors) {
  OpenOk();
  auto* adf = Get<IADF3>(SLOT_IADF);
  struct Case {
    const char* name;
    void (*set)(zksim::genesys::Config&);
    DWORD error;
  };
  const Case cases[] = {
      {"NoPaper", [](zksim::genesys::Config& c) { c.feederPages = 0; }, QERR_ADF_EMPTY},
      {"HatchOpen", [](zksim::genesys::Config& c) { c.feederHatchOpen = true; }, QERR_ADF_HATCH_OPEN},
      {"HatchClosedAgainReportsOnceMore", [](zksim::genesys::Config&) {}, 0},
  };
  for (const Case& c : cases) {
    // Each case starts from the device's present settings with one page and a closed hatch, so the
    // open hatch of one case doesn't reach the next.
    zksim::genesys::Config cfg = dev->config();
    cfg.feederPages = 1;
    cfg.feederHatchOpen = false;
    c.set(cfg);
    dev->setConfig(cfg);
    // 77 and 9 are values the call would not give, so both outputs are proved to be written.
    DWORD err = 77;
    BYTE ready = 9;
    // The call itself succeeds in all the cases; an empty feeder or an open hatch is told through
    // err with ready at 0.
    EXPECT_EQ(adf->ADFIsReady(id, &ready, &err), S_OK) << c.name;
    EXPECT_EQ(err, c.error) << c.name;
    EXPECT_EQ(ready, c.error == 0 ? 1 : 0) << c.name;
  }
  zksim::genesys::Config cfg = dev->config();
  // The last case left a page in and the hatch closed, so the error of the feed comes from this
  // setting and not from missing paper.
  cfg.feedError = 4;
  dev->setConfig(cfg);
  DWORD err = 0;
  EXPECT_EQ(adf->ADFPaperFeed(id, &err), E_FAIL);
  EXPECT_EQ(err, QERR_ADF_EMPTY);
}

// ---------------------------------------------------------------------------
// Failure switches during a scan

TEST_F(MorxModHost, DeadLampIsAbnormal) {
  OpenOk();
  zksim::genesys::Faults f;
  f.lampDead = true;
  dev->setFaults(f);
  DWORD err = 0;
  const SCANNER_PARAMETERS p = Params(Q_COLOR, 8, 300, 300, 300, 300, 30);
  // Set-up doesn't need the lamp and is accepted; the start is the first step that notices it is
  // dead.
  ASSERT_EQ(scanner->SetScannerParameters(id, &p, &err), S_OK);
  EXPECT_EQ(scanner->StartScan(id, &err), E_FAIL);
  EXPECT_EQ(err, QERR_SCANNER_LAMP_FAILED);
  EXPECT_EQ(dev->microErrorCode(), 23);
  // The session stays usable.
  EXPECT_EQ(scanner->StopScan(id, &err), S_OK);
}

TEST_F(MorxModHost, CancelButtonEndsTheRead) {
  OpenOk();
  DWORD err = 0;
  const SCANNER_PARAMETERS p = Params(Q_GREYSCALE, 8, 300, 300, 300, 300, 100);
  ASSERT_EQ(scanner->SetScannerParameters(id, &p, &err), S_OK);
  ASSERT_EQ(scanner->StartScan(id, &err), S_OK) << err;
  zksim::genesys::Faults f;
  // Set after a successful start, so the button is met in the middle of the image and not by the
  // start.
  f.cancelAtLine = 20;
  dev->setFaults(f);
  std::vector<BYTE> buffer(300 * 100);
  HRESULT hr = S_OK;
  // Up to ten reads of 3000 bytes, ten lines each. The loop ends at the first failure; if the
  // button were ignored all ten would succeed and hr would stay S_OK.
  for (int i = 0; i < 10 && hr == S_OK; ++i) hr = scanner->ReadScan(id, buffer.data() + i * 3000, 3000, &err);
  EXPECT_EQ(hr, E_FAIL);
  EXPECT_EQ(err, QERR_CANCEL_PRESSED);
  EXPECT_EQ(scanner->StopScan(id, &err), S_OK);
}

TEST_F(MorxModHost, HomeNeverFoundStillEndsInTime) {
  OpenOk();
  zksim::genesys::Faults f;
  f.homeNeverFound = true;
  dev->setFaults(f);
  // Taken after the open, and on the virtual clock: the limit of 600 seconds is simulated time,
  // not running time of the test.
  const uint64_t before = zk::clock::nowMicros();
  DWORD err = 0;
  const auto image = Scan(Params(Q_GREYSCALE, 8, 150, 300, 300, 150, 15), &err);
  // Every carriage wait has its deadline, and a failed home search does not
  // stop the scan.
  EXPECT_LT(zk::clock::nowMicros() - before, 600'000'000u);
  EXPECT_EQ(err, 0u);
  // 150 * 150 / 300 = 75 pixels, delivered as 74, and 15 / 2 = 7 whole lines.
  EXPECT_EQ(image.size(), 74u * 7);
}

TEST_F(MorxModHost, SilentMicrocontrollerReportsNoAccessory) {
  OpenOk();
  zksim::genesys::Faults f;
  f.micro = zksim::genesys::MicroMode::Silent;
  dev->setFaults(f);
  DWORD err = 0;
  BYTE ready = 9;
  // No answer from the microcontroller isn't an error here: the call succeeds and writes 0 over
  // the 9.
  ASSERT_EQ(Get<IXPA>(SLOT_IXPA)->XPAIsReady(id, &ready, &err), S_OK);
  EXPECT_EQ(ready, 0);
  const SCANNER_PARAMETERS p = Params(Q_COLOR, 8, 300, 0, 0, 300, 300, Q_SCAN_METHOD_ADF);
  // The same silence makes a feeder scan fail as if no feeder were attached.
  EXPECT_EQ(scanner->SetScannerParameters(id, &p, &err), E_FAIL);
  EXPECT_EQ(err, QERR_SCANNER_NOT_FOUND);
}

}  // namespace
