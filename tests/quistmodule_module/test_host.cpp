// quistmodule through the scanning host against the simulated Kelvo
// scanner: the interface table, sessions and the engine's lifetime, scans
// per model, the window refusals, the feeder options, buttons, lamp timer,
// NVRAM and its wrapper, the panel, the string table, hardware properties,
// capabilities and diagnostics.
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include <fstream>
#include <functional>
#include <sstream>

#include "HostFixture.h"
#include "zkprefs.h"

namespace quisthost {
namespace {

using UlbrinHost = ModelSim<kelvo::Model::Ulbrin>;
using VessumHost = ModelSim<kelvo::Model::Vessum>;
using QuistFeederHost = ModelSim<kelvo::Model::Quist, true>;
using VessumPlatenHost = ModelSim<kelvo::Model::Vessum, true>;

// Nineteen slots are filled, but three pairs of them share one pointer, which leaves sixteen
// separate interfaces. Checking the empty slots as well, such as 12, catches an interface
// published by mistake.
TEST_F(UlbrinHost, TheTablePublishesSixteenInterfacesWithOneSubObjectPerChain) {
  const InterfaceTable& t = module->Table();
  const int published[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 14, 15, 16, 17, 18, 19};
  for (int slot = 0; slot < QUILLON_INTERFACE_SLOTS; ++slot) {
    const bool expected = std::find(std::begin(published), std::end(published), slot) != std::end(published);
    EXPECT_EQ(t.pInterface[slot] != nullptr, expected) << "slot " << slot;
  }
  EXPECT_EQ(t.pInterface[SLOT_IADF], t.pInterface[SLOT_IADF2]);
  EXPECT_EQ(t.pInterface[SLOT_IXPA], t.pInterface[SLOT_IXPA2]);
  EXPECT_EQ(t.pInterface[SLOT_ICONTROLPANEL], t.pInterface[SLOT_ICONTROLPANEL2]);
}

// Sessions are counted. The second open returns the same id and sends nothing to the device, and
// the id stays valid until the second close. Using the lamp status as a probe after each close
// shows which of them ended the session.
TEST_F(UlbrinHost, OnlyTheFirstOpenAndTheLastCloseReachTheDevice) {
  OpenOk();
  const DWORD first = id;
  const uint64_t afterOpen = dev->commands();
  EXPECT_GT(afterOpen, 0u);
  OpenOk();
  EXPECT_EQ(id, first);
  EXPECT_EQ(dev->commands(), afterOpen);
  Close();
  DWORD err = 0;
  BYTE on = 0;
  EXPECT_EQ(scanner->GetLampStatus(id, &on, &err), S_OK) << "one open is left";
  Close();
  EXPECT_EQ(scanner->GetLampStatus(id, &on, &err), E_FAIL);
  EXPECT_EQ(err, QERR_INVALID_SESSION);
  EXPECT_EQ(dev->violations(), 0u) << dev->eventText();
}

// After the failed open the id must not work as a session, and nothing may be left behind that
// keeps a later open from finding the scanner again.
TEST_F(UlbrinHost, AMissingScannerAnswersUnknownAndLeavesNoSession) {
  kelvo::Faults f;
  f.absent = true;
  dev->setFaults(f);
  DWORD err = 0;
  EXPECT_EQ(Open(&err), E_FAIL);
  EXPECT_EQ(err, QERR_UNKNOWN);
  BYTE on = 0;
  EXPECT_EQ(scanner->GetLampStatus(id, &on, &err), E_FAIL);
  EXPECT_EQ(err, QERR_INVALID_SESSION);
  // The scanner comes back: the next open finds it.
  dev->setFaults({});
  OpenOk();
}

// The overlong name is no error for the host: the open has to succeed with the error at 0.
TEST_F(UlbrinHost, AHostNameLongerThanTheSessionNameIsCutNotCopiedWhole) {
  std::wstring name(5000, L'n');
  DWORD err = 0;
  EXPECT_EQ(Open(&err, name.c_str()), S_OK);
  EXPECT_EQ(err, 0u);
}

struct FlatbedCase {
  kelvo::Model model;
  DWORD mode;
  BYTE bits;
  WORD dpi;
  const char* what;
};

// Takes the model from the test parameter, where ModelSim takes it from a template argument, so
// that one suite can mix the models.
class KelvoFlatbedScan : public HostSim, public ::testing::WithParamInterface<FlatbedCase> {
 protected:
  kelvo::Config DeviceConfig() override {
    kelvo::Config c;
    c.model = GetParam().model;
    c.bulkBytesPerMilli = 0;
    return c;
  }
};

TEST_P(KelvoFlatbedScan, DeliversEveryLineAndCountsTheScan) {
  OpenOk();
  const FlatbedCase& c = GetParam();
  // Read after the open and compared after the scan, so the difference of one belongs to this
  // scan.
  const uint32_t before = ScanCount();
  DWORD err = 0;
  BUFFER_INFO info{};
  std::vector<BYTE> image = Scan(Params(c.mode, c.bits, c.dpi, 30, 30, 240, 90), &err, &info);
  ASSERT_FALSE(image.empty()) << c.what << ": device error " << err << "\n" << dev->eventText(40);
  // The window is given in 1/300 inch and the height comes back in lines: 90 becomes 45 lines at
  // 150 dpi, 120 at 400 dpi and 720 at 2400 dpi.
  EXPECT_EQ(info.dwPixelHeight, DWORD(c.dpi) * 90 / 300) << c.what;
  // An image of nothing but zeros would mean that the buffer was never filled, even if the calls
  // succeeded.
  EXPECT_NE(std::count(image.begin(), image.end(), BYTE(0)), std::ptrdiff_t(image.size())) << c.what;
  EXPECT_EQ(ScanCount(), before + 1) << c.what;
  EXPECT_EQ(dev->violations(), 0u) << c.what << "\n" << dev->eventText();
}

INSTANTIATE_TEST_SUITE_P(
    Models, KelvoFlatbedScan,
    ::testing::Values(FlatbedCase{kelvo::Model::Quist, Q_COLOR, 8, 300, "Quist colour 300"},
                      FlatbedCase{kelvo::Model::Ulbrin, Q_GREYSCALE, 16, 300, "Ulbrin grey 16"},
                      FlatbedCase{kelvo::Model::Vessum, Q_BW, 1, 300, "Vessum line art"},
                      FlatbedCase{kelvo::Model::Ulbrin, Q_COLOR, 8, 150, "Ulbrin 150 dpi"},
                      FlatbedCase{kelvo::Model::Quist, Q_GREYSCALE, 8, 400, "Quist 400 dpi"},
                      FlatbedCase{kelvo::Model::Vessum, Q_COLOR, 16, 300, "Vessum colour 16"},
                      FlatbedCase{kelvo::Model::Ulbrin, Q_GREYSCALE, 8, 2400, "Ulbrin 2400 dpi wide"},
                      FlatbedCase{kelvo::Model::Quist, Q_BW, 1, 2400, "Quist line art at 2400 dpi"}));

// A good window is accepted first, then each row breaks one rule. A refusal must cost no device
// command and must not replace the stored window, which the scan at the end relies on.
TEST_F(UlbrinHost, WindowsTheEngineCannotServeAreRefusedBeforeAnyTraffic) {
  OpenOk();
  SCANNER_PARAMETERS good = Params(Q_COLOR, 8, 300, 0, 0, 300, 300);
  DWORD err = 0;
  ASSERT_EQ(scanner->SetScannerParameters(id, &good, &err), S_OK);
  struct Row {
    SCANNER_PARAMETERS p;
    const char* what;
  };
  SCANNER_PARAMETERS zero = good, high = good, skew = good, wide = good, pixels = good;
  zero.wXResolution = zero.wYResolution = 0;
  high.wXResolution = high.wYResolution = 4800;
  skew.wYResolution = 600;
  // One unit over the bed width of 2550, which is 8.5 inches in 1/300 inch.
  wide.PixelWidth = 2551;
  // A pixel count is a length only together with a resolution, so a window in pixels at 0 dpi
  // cannot be converted at all.
  pixels.dwScanOptions = Q_PIXEL_COORDINATES;
  pixels.wXResolution = pixels.wYResolution = 0;
  const Row rows[] = {{zero, "resolution 0"}, {high, "4800 dpi"}, {skew, "X differs from Y"},
                      {wide, "wider than the bed"}, {pixels, "pixel coordinates at 0 dpi"}};
  const uint64_t before = dev->commands();
  for (const Row& r : rows) {
    err = 0;
    EXPECT_EQ(scanner->SetScannerParameters(id, &r.p, &err), E_FAIL) << r.what;
    EXPECT_EQ(err, QERR_INVALID_PARAMETER) << r.what;
  }
  EXPECT_EQ(dev->commands(), before);
  // The accepted window is still the one a scan uses: 300 lines of 900 bytes.
  ASSERT_EQ(scanner->StartScan(id, &err), S_OK) << err;
  std::vector<BYTE> line(900);
  EXPECT_EQ(scanner->ReadScan(id, line.data(), 900, &err), S_OK) << err;
  // One line of 300 has been read, so this stop abandons a running scan. Its result is not
  // checked.
  scanner->StopScan(id, &err);
}

TEST_F(UlbrinHost, ReadsThatAreNotWholeLinesAreRefused) {
  OpenOk();
  DWORD err = 0;
  // Holds one and a half lines: a line is 300 pixels of 3 bytes, 900 bytes in all. No scan is
  // started in this test, so both refusals come from the checks on the call.
  BYTE buf[1350];
  EXPECT_EQ(scanner->ReadScan(id, buf, 900, &err), E_FAIL) << "before any parameters";
  EXPECT_EQ(err, QERR_INVALID_PARAMETER);
  SCANNER_PARAMETERS p = Params(Q_COLOR, 8, 300, 0, 0, 300, 300);
  ASSERT_EQ(scanner->SetScannerParameters(id, &p, &err), S_OK);
  EXPECT_EQ(scanner->ReadScan(id, buf, 1350, &err), E_FAIL) << "one and a half lines";
  EXPECT_EQ(err, QERR_INVALID_PARAMETER);
}

TEST_F(QuistFeederHost, ARefusedFeederOptionKeepsTheSetStoredBefore) {
  dev->setStack({{600}, {600}});
  OpenOk();
  DWORD err = 0;
  ASSERT_EQ(Get<IADF2>(SLOT_IADF2)->SetADFOptions(id, Q_ADF_DUPLEX, &err), S_OK);
  // The two flows exclude each other. The call must fail as a whole and leave the duplex setting
  // of the call before it, which the window sent to the device then shows.
  EXPECT_EQ(Get<IADF2>(SLOT_IADF2)->SetADFOptions(id, Q_ADF_SINGLEPAGE_FLOW | Q_ADF_MULTIPAGE_FLOW, &err), E_FAIL);
  EXPECT_EQ(err, QERR_INVALID_PARAMETER);
  SCANNER_PARAMETERS p = Params(Q_GREYSCALE, 8, 300, 0, 0, 2400, 300, Q_SCAN_METHOD_ADF);
  ASSERT_EQ(scanner->SetScannerParameters(id, &p, &err), S_OK);
  ASSERT_EQ(scanner->StartScan(id, &err), S_OK) << err << "\n" << dev->eventText(40);
  const kelvo::Window w = dev->window();
  EXPECT_TRUE(w.duplex);
  EXPECT_FALSE(w.singlePageFlow);
  // The scan was started only to see its window; the reset ends it without a read.
  scanner->ResetScanner(id, &err);
}

TEST_F(QuistFeederHost, AFedPageShorterThanTheWindowEndsWithItsShortCount) {
  // 150 units of 1/300 inch give 150 lines at 300 dpi, half of the window of 300.
  dev->setStack({{150}});
  OpenOk();
  DWORD err = 0;
  SCANNER_PARAMETERS p = Params(Q_GREYSCALE, 8, 300, 0, 0, 2400, 300, Q_SCAN_METHOD_ADF);
  ASSERT_EQ(scanner->SetScannerParameters(id, &p, &err), S_OK);
  ASSERT_EQ(scanner->StartScan(id, &err), S_OK) << err << "\n" << dev->eventText(40);
  // Room for 100 lines of 2400 bytes. The page takes one full read, then one that delivers the
  // remaining 50 lines.
  std::vector<BYTE> buf(2400 * 100);
  DWORD total = 0, read = 0;
  HRESULT hr = S_OK;
  // The limit ends the test if the end of the page is never reported. The lines are added before
  // the check, so the last short read still counts.
  for (int i = 0; i < 10; ++i) {
    hr = scanner->ReadScanEx(id, buf.data(), DWORD(buf.size()), &read, &err);
    total += read;
    if (hr != S_OK || err == QERR_ADF_END_OF_PAGE) break;
  }
  EXPECT_EQ(hr, S_OK);
  // The end of the page is reported with S_OK: the error value carries the news although the call
  // has succeeded. A host that looks at the result alone would miss it.
  EXPECT_EQ(err, QERR_ADF_END_OF_PAGE);
  EXPECT_EQ(total, 2400u * 150);
  scanner->StopScan(id, &err);
  EXPECT_EQ(dev->violations(), 0u) << dev->eventText();
}

TEST_F(UlbrinHost, ButtonStatusBitsBecomeTheFiveStates) {
  OpenOk();
  dev->pressButton(0);
  dev->pressButton(2);
  DWORD err = 0;
  // Filled with 9 so that a state the call leaves unwritten is told apart from a button that is
  // not pressed.
  BYTE states[5] = {9, 9, 9, 9, 9};
  IButton* b = Get<IButton>(SLOT_IBUTTON);
  ASSERT_EQ(b->GetButtonStateEx(id, 5, states, &err), S_OK) << err;
  const BYTE expected[5] = {1, 0, 1, 0, 0};
  EXPECT_EQ(std::memcmp(states, expected, 5), 0)
      << int(states[0]) << int(states[1]) << int(states[2]) << int(states[3]) << int(states[4]);
  // The count must be exactly the five buttons, so 4 is refused although the array would be large
  // enough. Single buttons are numbered from 0, which puts 5 just out of range.
  EXPECT_EQ(b->GetButtonStateEx(id, 4, states, &err), E_FAIL);
  EXPECT_EQ(err, QERR_INVALID_PARAMETER);
  BYTE pressed = 0;
  EXPECT_EQ(b->GetButtonState(id, 5, &pressed, &err), E_FAIL);
  EXPECT_EQ(err, QERR_INVALID_PARAMETER);
  WORD count = 0;
  EXPECT_EQ(b->GetButtonCount(id, &count, &err), S_OK);
  EXPECT_EQ(count, 5);
}

TEST_F(UlbrinHost, LampTimerMinutesReachTheDeviceAsOneByte) {
  OpenOk();
  // The rows fit a unit of four minutes, rounded down: 10 gives 2 and 40 gives 10. A time of 3
  // would round to 0, which is the value for no time, so it becomes 1. For 1024 the quotient is
  // 256, whose low byte is 0.
  const struct { WORD minutes; uint8_t sent; } rows[] = {{0, 0}, {3, 1}, {10, 2}, {1024, 0}, {40, 10}};
  for (const auto& r : rows) {
    DWORD err = 0;
    ASSERT_EQ(Get<ILampTimer>(SLOT_ILAMPTIMER)->SetLampTimer(id, r.minutes, &err), S_OK) << err;
    EXPECT_EQ(dev->lampTimeout(), r.sent) << r.minutes;
  }
}

TEST_F(UlbrinHost, NvramWrapperVariablesNeedTheCapabilitiesAndStoreTheirForms) {
  OpenOk();
  INVRAMWrapper* w = Get<INVRAMWrapper>(SLOT_INVRAMWRAPPER);
  DWORD err = 0, value = 0;
  // The wrapper serves no variable until its capabilities have been asked for, even one that
  // exists.
  EXPECT_EQ(w->GetNVRAMValue(id, 0x1, &value, &err), E_FAIL) << "before the capabilities";
  EXPECT_EQ(err, QERR_INVALID_PARAMETER);
  NVRAMWrapper_CAPABILITIES caps{};
  ASSERT_EQ(w->GetNVRAMWrapperCapabilities(id, &caps, &err), S_OK);
  EXPECT_EQ(caps.wNVRAMSize, 1000);
  EXPECT_EQ(caps.dwValueVariables, 0x3E1C3Fu);
  EXPECT_EQ(caps.dwStringVariables, 1u);
  // The counter is stored low byte first, so 7, 1, 0, 0 reads as 0x107.
  dev->setNvram(1024, {7, 1, 0, 0});
  ASSERT_EQ(w->GetNVRAMValue(id, 0x1, &value, &err), S_OK) << err;
  EXPECT_EQ(value, 0x107u);
  // Each variable is a single bit. Bits 0x1 and 0x2 both exist, but a value that combines them
  // names no variable.
  EXPECT_EQ(w->GetNVRAMValue(id, 0x3, &value, &err), E_FAIL);
  EXPECT_EQ(err, QERR_INVALID_PARAMETER);

  // The host value packs the year 0x07D7 (2007), month 0x0C and day 0x1F. The device holds three
  // bytes, day first, with the year counted from 1990: 2007 - 1990 = 17 = 0x11. Reading it back
  // must restore the full year.
  ASSERT_EQ(w->SetNVRAMValue(id, 0x2, 0x07D70C1F, &err), S_OK) << err;
  EXPECT_EQ(dev->nvram(1036, 3), (std::vector<uint8_t>{0x1F, 0x0C, 0x11}));
  ASSERT_EQ(w->GetNVRAMValue(id, 0x2, &value, &err), S_OK);
  EXPECT_EQ(value, 0x07D70C1Fu);
  // This variable is stored high byte first, unlike the scan counter, so the byte order belongs to
  // the variable and not to the memory as a whole.
  ASSERT_EQ(w->SetNVRAMValue(id, 0x20000, 0x1234, &err), S_OK) << err;
  EXPECT_EQ(dev->nvram(1062, 2), (std::vector<uint8_t>{0x12, 0x34}));

  // Sixteen characters are given and the field takes twelve. The rest is dropped without an error,
  // and the read gives back the shortened text.
  ASSERT_EQ(w->SetNVRAMString(id, 1, L"ABCDEFGHIJKLMNOP", &err), S_OK) << err;
  EXPECT_EQ(dev->nvram(1049, 12), (std::vector<uint8_t>{'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L'}));
  wchar_t* text = nullptr;
  ASSERT_EQ(w->GetNVRAMString(id, 1, &text, &err), S_OK) << err;
  EXPECT_STREQ(text, L"ABCDEFGHIJKL");
  // The string is allocated for the caller, who releases it with free.
  std::free(text);
  EXPECT_EQ(w->GetNVRAMString(id, 2, &text, &err), E_FAIL);
  EXPECT_EQ(err, QERR_INVALID_PARAMETER);
  EXPECT_EQ(dev->violations(), 0u) << dev->eventText();
}

TEST_F(UlbrinHost, RawNvramOffsetsOutsideTheHostWindowAreRefusedWithoutTraffic) {
  OpenOk();
  INVRAM* n = Get<INVRAM>(SLOT_INVRAM);
  dev->setNvram(1024, {0xA1, 0xA2});
  BYTE data[2048] = {};
  DWORD done = 7, err = 0;
  // Host offsets start at 1, and offset 1 is device address 1024.
  ASSERT_EQ(n->ReadNVRAM(id, 1, 2, data, &done, &err), S_OK) << err;
  EXPECT_EQ(done, 2u);
  EXPECT_EQ(data[0], 0xA1);
  EXPECT_EQ(data[1], 0xA2);
  // The rows cover offsets below the window, a start beyond it, a range that starts inside and
  // runs out, and a count that makes offset plus count wrap to 0 in 32 bits. The smallest INT is
  // written as a difference because its magnitude does not fit an int literal.
  const struct { INT offset; DWORD count; } rows[] = {{0, 1}, {-1, 2}, {-2147483647 - 1, 4}, {1025, 1}, {1000, 100},
                                                      {1, 0xFFFFFFFF}};
  const uint64_t before = dev->commands();
  for (const auto& r : rows) {
    // Set to 7 before each read so that the 0 expected after a refusal has to be written by the
    // call.
    done = 7;
    EXPECT_EQ(n->ReadNVRAM(id, r.offset, r.count, data, &done, &err), E_FAIL) << r.offset << "+" << r.count;
    EXPECT_EQ(err, QERR_INVALID_PARAMETER);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(Get<INVRAMWrapper>(SLOT_INVRAMWRAPPER)->RAWWriteNVRAM(id, r.offset, r.count, data, &done, &err), E_FAIL);
    EXPECT_EQ(err, QERR_INVALID_PARAMETER);
  }
  // Neither the reads nor the writes of the loop may have reached the device.
  EXPECT_EQ(dev->commands(), before);
}

TEST_F(UlbrinHost, PanelValuesNeedTheCapabilitiesAndUseTheEngineNumbers) {
  OpenOk();
  IControlPanel2* cp = Get<IControlPanel2>(SLOT_ICONTROLPANEL2);
  DWORD err = 0;
  // The same value is accepted further down, once the capabilities have been read, so this refusal
  // comes from the order of the calls.
  EXPECT_EQ(cp->SetControlPanelValue(id, 2, 5, &err), E_FAIL) << "before the capabilities";
  EXPECT_EQ(err, QERR_INVALID_PARAMETER);
  CONTROL_PANEL_CAPABILITIES caps{};
  ASSERT_EQ(cp->GetControlPanelCapabilities(id, &caps, &err), S_OK);
  EXPECT_EQ(caps.bHasControlPanel, 1);
  EXPECT_EQ(caps.dwSupportedValues, 3u);
  EXPECT_EQ(caps.dwSupportedCodePages[0], 1252u);
  ASSERT_EQ(cp->SetControlPanelValue(id, 2, 5, &err), S_OK) << err;
  // The host names a value by its bit and the device by its number: bit 2 arrives as value 1. The
  // capabilities allow the bits of 3, so 8 is refused.
  EXPECT_EQ(dev->panelValue(1), 5);
  EXPECT_EQ(cp->SetControlPanelValue(id, 8, 1, &err), E_FAIL);
  EXPECT_EQ(err, QERR_INVALID_PARAMETER);
  EXPECT_EQ(cp->SetCodePage(id, 437, &err), E_FAIL);
  EXPECT_EQ(err, QERR_INVALID_PARAMETER);
  wchar_t* text = nullptr;
  DWORD size = 0;
  EXPECT_EQ(cp->GetControlPanelString(id, 1, &text, &size, &err), E_FAIL) << "no strings are supported";
  EXPECT_EQ(err, QERR_INVALID_PARAMETER);
  EXPECT_EQ(cp->SetControlPanelDestinationString(id, 0, L"x", &err), E_FAIL);
  EXPECT_EQ(err, QERR_INVALID_PARAMETER);
  // Puts a count of 3 into NVRAM for the destination list below.
  dev->setNvram(1087, {3});
  DWORD count = 0;
  // Any pointer that is not null will do; it is never followed. It shows that the call sets the
  // list to null itself.
  DWORD* ids = reinterpret_cast<DWORD*>(&count);
  // The call fails with the error at 0, yet still reports the stored count. A caller must not take
  // the count as a sign that there is a list.
  EXPECT_EQ(cp->GetControlPanelDestinationIDList(id, &count, &ids, &err), E_FAIL);
  EXPECT_EQ(err, 0u);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(ids, nullptr);
}

TEST_F(UlbrinHost, TheStringTableGoesToNvramAndIsAnnounced) {
  OpenOk();
  IStringTable* s = Get<IStringTable>(SLOT_ISTRINGTABLE);
  // One byte more than the 640 accepted. The refused and the accepted call share this buffer and
  // differ in the length passed.
  std::vector<BYTE> table(641, 0x5A);
  DWORD err = 0;
  EXPECT_EQ(s->SetStringTable(id, 641, table.data(), &err), E_FAIL);
  EXPECT_EQ(err, QERR_INVALID_PARAMETER);
  ASSERT_EQ(s->SetStringTable(id, 640, table.data(), &err), S_OK) << err;
  EXPECT_EQ(dev->nvram(1088, 640), std::vector<uint8_t>(640, 0x5A));
  // The announcement is a flag byte of its own, apart from the table at 1088. The device side
  // shows that both were written.
  EXPECT_EQ(dev->nvram(1086, 1), std::vector<uint8_t>{1});
  EXPECT_EQ(s->LoadDefaultStringTable(id, &err), E_FAIL);
  EXPECT_EQ(err, QERR_STRINGTABLE_NO_RESDLL);
}

TEST_F(UlbrinHost, HardwarePropertiesNameTheSensorFirmwareAndDriver) {
  OpenOk();
  IHWProperty* hw = Get<IHWProperty>(SLOT_IHWPROPERTY);
  const struct { const wchar_t* name; const wchar_t* value; } rows[] = {
      {L"CCD Type", L"Toshiba"}, {L"Firmware Version", L"1.07"}, {L"Driver Version", L"2.7"}};
  for (const auto& r : rows) {
    DWORD err = 0;
    wchar_t* value = nullptr;
    ASSERT_EQ(hw->GetHWPropString(id, r.name, &value, &err), S_OK) << err;
    EXPECT_STREQ(value, r.value);
    std::free(value);
  }
  DWORD err = 0, v = 9;
  // Starts as a pointer that is not null, so the null expected after the unknown name must come
  // from the call.
  wchar_t* value = reinterpret_cast<wchar_t*>(&v);
  EXPECT_EQ(hw->GetHWPropString(id, L"Colour", &value, &err), E_FAIL);
  EXPECT_EQ(err, QERR_INVALID_PROPERTY);
  EXPECT_EQ(value, nullptr);
  EXPECT_EQ(hw->GetHWPropValue(id, L"HardwareProperty", &v, &err), S_OK);
  EXPECT_EQ(v, 0u);
  // "CCD Type" is known as a string only. Asking for it as a number is refused like an unknown
  // name.
  EXPECT_EQ(hw->GetHWPropValue(id, L"CCD Type", &v, &err), E_FAIL);
  EXPECT_EQ(err, QERR_INVALID_PROPERTY);
}

TEST_F(VessumHost, FeederCapabilitiesFollowTheModelAndDiagnosticsAreRefused) {
  OpenOk();
  IADF2* adf = Get<IADF2>(SLOT_IADF2);
  ADF_CAPABILITIES caps{};
  DWORD err = 0;
  ASSERT_EQ(adf->GetADFCapabilities(id, &caps, &err), S_OK) << err;
  EXPECT_STREQ(caps.Model.szModelNumber, "Vessum");
  // The type is 0 for this model and 1 for the Ulbrin in the next test, where the rest of the
  // feeder record differs as well.
  EXPECT_EQ(caps.wADFType, 0);
  EXPECT_EQ(caps.Resolutions.wOpticalResolution, 2400);
  EXPECT_EQ(caps.Sizes.dwMaxWidth, 1344u);
  EXPECT_EQ(caps.Sizes.dwMaxHeight, 1950u);
  ADF2_CAPABILITIES caps2{};
  ASSERT_EQ(adf->GetADF2Capabilities(id, &caps2, &err), S_OK) << err;
  EXPECT_EQ(caps2.dwADFOptions, Q_ADF_SINGLEPAGE_FLOW);
  EXPECT_EQ(caps2.bCanFeedAndDetectPageLength, 1);
  // 3750 units of 1/300 inch are 12.5 inches, the longest page for two-sided scans.
  EXPECT_EQ(caps2.DuplexSizes.dwMaxHeight, 3750u);
  // The diagnostics interface sits in no slot: reached through the object.
  auto* diag = dynamic_cast<IADFDiagnostic*>(static_cast<IScanner*>(scanner));
  ASSERT_NE(diag, nullptr);
  // The refusal on this model must come without a command to the device, unlike on the Ulbrin,
  // where the diagnostics run once the lamp is warm.
  const uint64_t before = dev->commands();
  DWORD result = 5;
  EXPECT_EQ(diag->DiagnosticStatus(id, 1, &result, &err), E_FAIL);
  EXPECT_EQ(err, QERR_DIAG_NO_ADF);
  EXPECT_EQ(dev->commands(), before);
  COMPRESSION_CAPABILITIES comp{};
  ASSERT_EQ(Get<ICompression>(SLOT_ICOMPRESSION)->GetCompressionCapabilities(id, &comp, &err), S_OK);
  EXPECT_EQ(comp.dwCompressionTypes, Q_COMPRESS_NONE | Q_COMPRESS_YCC);
  DITHER_CAPABILITIES dither{};
  ASSERT_EQ(Get<IDither>(SLOT_IDITHER)->GetDitherCapabilities(id, &dither, &err), S_OK);
  EXPECT_EQ(dither.dwValue2, 3u);
}

TEST_F(UlbrinHost, CapabilityRecordsNameTheModelAndTheEngineValues) {
  OpenOk();
  DWORD err = 0;
  SCANNER_CAPABILITIES fb{};
  ASSERT_EQ(scanner->GetScannerCapabilities(id, &fb, &err), S_OK);
  EXPECT_STREQ(fb.szModelNumber, "Ulbrin");
  EXPECT_EQ(fb.Resolutions.wOpticalResolution, 2400);
  EXPECT_EQ(fb.Resolutions.wMinResolution, 100);
  // The bed in 1/300 inch: 2550 is 8.5 inches and 3510 is 11.7 inches.
  EXPECT_EQ(fb.Sizes.dwMaxWidth, 2550u);
  EXPECT_EQ(fb.Sizes.dwMaxHeight, 3510u);
  EXPECT_EQ(fb.wPixelOrder, 2);
  EXPECT_EQ(fb.dwScanOptions, 9u);
  ADF_CAPABILITIES adf{};
  ASSERT_EQ(Get<IADF2>(SLOT_IADF2)->GetADFCapabilities(id, &adf, &err), S_OK);
  EXPECT_STREQ(adf.Model.szModelNumber, "Ulbrin");
  EXPECT_EQ(adf.wADFType, 1);
  EXPECT_EQ(adf.Sizes.dwMinWidth, 1050u);
  XPA_CAPABILITIES xpa{};
  ASSERT_EQ(Get<IXPA2>(SLOT_IXPA2)->GetXPACapabilities(id, &xpa, &err), S_OK);
  // The adapter record names Quist although the scanner plugged in is an Ulbrin, so its name does
  // not follow the model as the other two records do.
  EXPECT_STREQ(xpa.Model.szModelNumber, "Quist");
  EXPECT_EQ(xpa.Model.bHas, 1);
  EXPECT_EQ(xpa.Sizes.dwMaxWidth, 510u);
  EXPECT_EQ(xpa.wRotation, 270);
}

TEST_F(UlbrinHost, ConvolutionTakesOneKernelForAllChannels) {
  OpenOk();
  IConvolution* c = Get<IConvolution>(SLOT_ICONVOLUTION);
  const BYTE k[9] = {1, 2, 1, 2, 4, 2, 1, 2, 1};
  // Differs from the first kernel in the last byte alone, so the comparison has to reach the end
  // of the matrix.
  const BYTE other[9] = {1, 2, 1, 2, 4, 2, 1, 2, 2};
  DWORD err = 0;
  // The kernels agree here but the number paired with the third one is 8 instead of 16. Both the
  // matrices and these numbers must be the same for the three channels, and the last call shows
  // the form that is accepted.
  EXPECT_EQ(c->SetConvolutionMatrices(id, 1, 9, k, 16, k, 16, k, 8, &err), E_FAIL);
  EXPECT_EQ(err, QERR_INVALID_PARAMETER);
  EXPECT_EQ(c->SetConvolutionMatrices(id, 1, 9, k, 16, other, 16, k, 16, &err), E_FAIL);
  EXPECT_EQ(c->SetConvolutionMatrices(id, 2, 9, k, 16, k, 16, k, 16, &err), E_FAIL);
  EXPECT_EQ(c->SetConvolutionMatrices(id, 1, 9, k, 16, k, 16, k, 16, &err), S_OK);
}

// The platen holds one sheet: in either flow each fed sheet is its own
// start, streams one window of its own lines, and is ejected in turn.
TEST_F(VessumPlatenHost, EachSheetIsFedScannedAndEjectedInTurnInEitherFlow) {
  OpenOk();
  IADF2* adf = Get<IADF2>(SLOT_IADF2);
  SCANNER_PARAMETERS p = Params(Q_GREYSCALE, 8, 100, 0, 0, 600, 450, Q_SCAN_METHOD_ADF);
  for (DWORD flow : {DWORD(Q_ADF_SINGLEPAGE_FLOW), DWORD(Q_ADF_MULTIPAGE_FLOW)}) {
    SCOPED_TRACE(flow);
    // Two sheets of 600 units, which is 2 inches each; the feed below reports that as 20 tenths.
    dev->setStack({{600}, {600}});
    // The loop runs once for each flow on the same device, so the events are cleared to let the
    // start count below cover one flow only.
    dev->clearEvents();
    DWORD flowErr = 0;
    ASSERT_EQ(adf->SetADFOptions(id, flow, &flowErr), S_OK) << flowErr;
    std::vector<std::vector<BYTE>> images;
    for (int sheet = 0; sheet < 2; ++sheet) {
      SCOPED_TRACE(sheet);
      DWORD err = 0;
      BYTE ready = 0;
      // For each sheet the order is ready, feed, scan, eject. The second sheet can be fed only
      // after the first has left the platen.
      ASSERT_EQ(adf->ADFIsReady(id, &ready, &err), S_OK) << err;
      ASSERT_EQ(ready, 1) << err << "\n" << dev->eventText(30);
      DWORD length = 0;
      ASSERT_EQ(adf->ADF2PaperFeed(id, &length, &err), S_OK) << err;
      EXPECT_EQ(length, 20u) << "tenths of an inch";
      images.push_back(Scan(p, &err));
      ASSERT_FALSE(images.back().empty()) << err << "\n" << dev->eventText(30);
      ASSERT_EQ(adf->ADFEjectMedia(id, &err), S_OK) << err;
    }
    // Equal images would mean that the first sheet was scanned twice.
    EXPECT_NE(images[0], images[1]) << "each sheet its own lines";
    const auto starts = dev->events(kelvo::EventKind::ScanStart);
    ASSERT_EQ(starts.size(), 2u) << dev->eventText(60);
    // The host asks for a feeder scan, but the sheet already lies on the platen, so the start the
    // device sees must not be a feeder start.
    for (const auto& e : starts) EXPECT_EQ(e.text.find(" feeder"), std::string::npos) << e.text;
    DWORD err = 0;
    BYTE ready = 1;
    // An empty feeder is an answer and not a failure: the call succeeds with ready at 0.
    EXPECT_EQ(adf->ADFIsReady(id, &ready, &err), S_OK);
    EXPECT_EQ(ready, 0);
  }
  EXPECT_EQ(dev->violations(), 0u) << dev->eventText();
}

// SET TABLE commands (opcode 0x40) sent since the events were cleared, by type.
std::vector<uint32_t> TablesSent(const kelvo::KelvoDevice& d) {
  // Keeps the order in which the tables were sent, so a test can compare the whole sequence and
  // also notice a table too many.
  std::vector<uint32_t> types;
  for (const kelvo::Event& e : d.events(kelvo::EventKind::Command)) {
    if (e.a == 0x40) types.push_back(e.b);
  }
  return types;
}

TEST_F(UlbrinHost, StartSendsOnlyTheSixteenMatrixAndStopConsumesThem) {
  OpenOk();
  IDither* d = Get<IDither>(SLOT_IDITHER);
  DITHER8x8_MATRIX m8{};
  DITHER16x16_MATRIX m16{};
  for (DWORD i = 0; i < 256; ++i) m16.dwMatrix[i] = i;
  DWORD err = 0;
  ASSERT_EQ(d->SetDither8x8Matrix(id, &m8, &err), S_OK);
  ASSERT_EQ(d->SetDither16x16Matrix(id, &m16, &err), S_OK);
  SCANNER_PARAMETERS p = Params(Q_BW, 1, 300, 0, 0, 320, 30);
  p.dwScanOptions = Q_BW_DITHER;
  // Clearing just before the scan leaves only the tables sent by the scan itself in the record.
  dev->clearEvents();
  std::vector<BYTE> image = Scan(p, &err);
  ASSERT_FALSE(image.empty()) << err;
  EXPECT_EQ(TablesSent(*dev), std::vector<uint32_t>{4}) << "the 16x16 matrix alone";
  const std::vector<uint8_t> sent = dev->table("table4");
  ASSERT_EQ(sent.size(), 256u);
  // The host's matrix has a DWORD for each entry and the device receives one byte for each, so 256
  // entries make 256 bytes and the last one is 255.
  EXPECT_EQ(sent[255], 255);
  dev->clearEvents();
  image = Scan(p, &err);
  ASSERT_FALSE(image.empty()) << err;
  // Nothing pending after the stop: dithered line art gets the engine's
  // default 8x8 matrix.
  EXPECT_EQ(TablesSent(*dev), std::vector<uint32_t>{1});
}

TEST_F(QuistFeederHost, ANotReadyFeederAnswersItsReasonOrUnknown) {
  OpenOk();
  // The three known feeder conditions count as answers: S_OK, not ready, and the reason in the
  // error. A sense that is not known makes the call fail with the unknown error.
  const struct { uint8_t key, asc, ascq; HRESULT hr; DWORD error; } rows[] = {
      {3, 0x80, 2, S_OK, QERR_ADF_EMPTY},      {3, 0x80, 0, S_OK, QERR_ADF_JAMMED},
      {3, 0x80, 1, S_OK, QERR_ADF_HATCH_OPEN}, {9, 0x99, 9, E_FAIL, QERR_UNKNOWN},
  };
  for (const auto& r : rows) {
    kelvo::Faults f;
    f.sense.opcode = 0x01;
    f.sense.times = -1;
    f.sense.key = r.key;
    f.sense.asc = r.asc;
    f.sense.ascq = r.ascq;
    dev->setFaults(f);
    DWORD err = 0;
    // Set to 7 so that the 0 checked below must be written in each row, including the one where
    // the call fails.
    BYTE ready = 7;
    EXPECT_EQ(Get<IADF2>(SLOT_IADF2)->ADFIsReady(id, &ready, &err), r.hr) << int(r.key) << "/" << int(r.ascq);
    EXPECT_EQ(ready, 0);
    EXPECT_EQ(err, r.error) << int(r.key) << "/" << int(r.ascq);
  }
}

TEST_F(QuistFeederHost, ReadScanOnAFedPageGivesWhiteAfterItsEnd) {
  dev->setStack({{150}});
  OpenOk();
  DWORD err = 0;
  SCANNER_PARAMETERS p = Params(Q_GREYSCALE, 8, 300, 0, 0, 2400, 300, Q_SCAN_METHOD_ADF);
  ASSERT_EQ(scanner->SetScannerParameters(id, &p, &err), S_OK);
  ASSERT_EQ(scanner->StartScan(id, &err), S_OK) << err;
  // Filled with zeros, so the white expected in the second half has to be written by the read. The
  // page has 150 lines, which puts its end at byte 2400 * 150 = 360000.
  std::vector<BYTE> page(2400 * 300, 0);
  // Unlike ReadScanEx, this call has no way to return a short count, so it fills the whole buffer
  // and succeeds. The first half is checked for not being all white, which would also pass as
  // padding.
  ASSERT_EQ(scanner->ReadScan(id, page.data(), DWORD(page.size()), &err), S_OK) << err;
  EXPECT_EQ(std::count(page.begin() + 2400 * 150, page.end(), BYTE(0xFF)), std::ptrdiff_t(2400 * 150));
  EXPECT_NE(std::count(page.begin(), page.begin() + 2400 * 150, BYTE(0xFF)), std::ptrdiff_t(2400 * 150));
  EXPECT_EQ(scanner->StopScan(id, &err), S_OK) << err;
  EXPECT_EQ(dev->violations(), 0u) << dev->eventText();
}

TEST_F(QuistFeederHost, APageLongerThanTheWindowLeavesTheNextPageWhole) {
  // At 100 dpi the first sheet has 200 lines, while the window of 150 units takes only 50. The
  // rest of the sheet has to be got rid of before the second one can be scanned, and afterwards
  // the feeder must be empty.
  dev->setStack({{600}, {300}});
  OpenOk();
  DWORD err = 0;
  SCANNER_PARAMETERS p = Params(Q_GREYSCALE, 8, 100, 0, 0, 600, 150, Q_SCAN_METHOD_ADF);
  for (int sheet = 0; sheet < 2; ++sheet) {
    BYTE ready = 0;
    ASSERT_EQ(Get<IADF2>(SLOT_IADF2)->ADFIsReady(id, &ready, &err), S_OK) << err;
    ASSERT_EQ(ready, 1) << "sheet " << sheet;
    std::vector<BYTE> image = Scan(p, &err);
    ASSERT_FALSE(image.empty()) << "sheet " << sheet << " err " << err << "\n" << dev->eventText(30);
  }
  BYTE ready = 1;
  EXPECT_EQ(Get<IADF2>(SLOT_IADF2)->ADFIsReady(id, &ready, &err), S_OK);
  EXPECT_EQ(ready, 0);
  EXPECT_EQ(dev->violations(), 0u) << dev->eventText();
}

TEST_F(QuistFeederHost, APickFailureRefusesTheStart) {
  dev->setStack({{600}});
  OpenOk();
  kelvo::Faults f;
  f.pickFailure = true;
  dev->setFaults(f);
  DWORD err = 0;
  SCANNER_PARAMETERS p = Params(Q_GREYSCALE, 8, 100, 0, 0, 600, 150, Q_SCAN_METHOD_ADF);
  // The parameters are accepted despite the fault, because the sheet is not picked before the
  // start.
  ASSERT_EQ(scanner->SetScannerParameters(id, &p, &err), S_OK);
  EXPECT_EQ(scanner->StartScan(id, &err), E_FAIL);
  EXPECT_EQ(err, QERR_ADF_PICK_FAILED);
}

TEST_F(QuistFeederHost, ATwoSidedPageOverTwelveAndAHalfInchesIsTooLong) {
  // 3900 units are 13 inches, over the 12.5 inches allowed for two sides but still within what the
  // window accepts.
  dev->setStack({{3900}});
  OpenOk();
  DWORD err = 0;
  ASSERT_EQ(Get<IADF2>(SLOT_IADF2)->SetADFOptions(id, Q_ADF_DUPLEX, &err), S_OK);
  SCANNER_PARAMETERS p = Params(Q_GREYSCALE, 8, 100, 0, 0, 600, 3900, Q_SCAN_METHOD_ADF);
  ASSERT_EQ(scanner->SetScannerParameters(id, &p, &err), S_OK) << "the window fits the feeder record";
  HRESULT hr = scanner->StartScan(id, &err);
  // The error may come from the start, the read or the stop. The test goes on as long as the calls
  // succeed and judges the last result, so it does not fix the step at which the length is
  // noticed.
  if (hr == S_OK) {
    // A line is 200 bytes at 100 dpi and the window has 1300 lines, so this is three times the
    // size of one side and still a whole number of lines.
    std::vector<BYTE> buf(600 * 1300);
    DWORD read = 0;
    hr = scanner->ReadScanEx(id, buf.data(), DWORD(buf.size()), &read, &err);
    if (hr == S_OK) hr = scanner->StopScan(id, &err);
  }
  EXPECT_EQ(hr, E_FAIL);
  EXPECT_EQ(err, QERR_ADF_DUPLEX_PAGE_TOO_LONG) << dev->eventText(30);
  scanner->ResetScanner(id, &err);
}

TEST_F(VessumHost, YccAskedForByTheCompressionTypeReachesTheWindowAndTheStopClearsIt) {
  OpenOk();
  DWORD err = 0;
  // The type is set once and holds for one scan: the first window carries it, and after the stop
  // the second scan, with the same parameters, must go out plain.
  ASSERT_EQ(Get<ICompression>(SLOT_ICOMPRESSION)->SetCompressionType(id, Q_COMPRESS_YCC, &err), S_OK);
  std::vector<BYTE> image = Scan(Params(Q_COLOR, 8, 300, 30, 30, 240, 90), &err);
  ASSERT_FALSE(image.empty()) << err << "\n" << dev->eventText(30);
  EXPECT_TRUE(dev->window().ycc);
  image = Scan(Params(Q_COLOR, 8, 300, 30, 30, 240, 90), &err);
  ASSERT_FALSE(image.empty()) << err;
  EXPECT_FALSE(dev->window().ycc);
  EXPECT_EQ(dev->violations(), 0u) << dev->eventText();
}

TEST_F(VessumHost, AnEightByEightMatrixGoesOutTiledAsSixteenBySixteen) {
  OpenOk();
  DITHER8x8_MATRIX m8{};
  // The 0x100 is there to be dropped: entry i must arrive as i, with the higher bits having no
  // effect.
  for (DWORD i = 0; i < 64; ++i) m8.dwMatrix[i] = 0x100 + i;  // the low byte is sent
  DWORD err = 0;
  ASSERT_EQ(Get<IDither>(SLOT_IDITHER)->SetDither8x8Matrix(id, &m8, &err), S_OK);
  SCANNER_PARAMETERS p = Params(Q_BW, 1, 300, 0, 0, 320, 30);
  p.dwScanOptions = Q_BW_DITHER;
  dev->clearEvents();
  ASSERT_FALSE(Scan(p, &err).empty()) << err;
  EXPECT_EQ(TablesSent(*dev), std::vector<uint32_t>{4});
  const std::vector<uint8_t> t = dev->table("table4");
  ASSERT_EQ(t.size(), 256u);
  for (int r = 0; r < 16; ++r) {
    // The 8x8 matrix repeats in both directions, giving four copies. Row 9, column 10 must hold
    // entry 1 * 8 + 2 = 10.
    for (int c = 0; c < 16; ++c) EXPECT_EQ(t[r * 16 + c], (r % 8) * 8 + (c % 8)) << r << "," << c;
  }
}

// Two sheets give two sides, or four with duplex, whatever the flow. A window of 600 is longer
// than both sheets and one of 240 shorter than both, so neither the missing nor the surplus lines
// may cost a side or add one.
TEST_F(QuistFeederHost, EveryFlowDeliversEverySideUntilTheFeederIsEmpty) {
  // Windows longer and shorter than the pages (450 and 300 in 1/300 inch).
  const struct { DWORD options; int sides; INT length; } rows[] = {
      {0, 2, 600},           {Q_ADF_SINGLEPAGE_FLOW, 2, 600}, {Q_ADF_DUPLEX, 4, 600},
      {Q_ADF_DUPLEX | Q_ADF_SINGLEPAGE_FLOW, 4, 600},         {0, 2, 240},
      {Q_ADF_DUPLEX, 4, 240}, {Q_ADF_DUPLEX | Q_ADF_SINGLEPAGE_FLOW, 4, 240}};
  OpenOk();
  for (const auto& r : rows) {
    // The stack is filled again for each row. The previous row must have emptied it, which its
    // count of sides checks.
    dev->setStack({{450}, {300}});
    DWORD err = 0;
    ASSERT_EQ(Get<IADF2>(SLOT_IADF2)->SetADFOptions(id, r.options, &err), S_OK);
    SCANNER_PARAMETERS p = Params(Q_GREYSCALE, 8, 100, 0, 0, 600, r.length, Q_SCAN_METHOD_ADF);
    int sides = 0;
    for (;;) {
      BYTE ready = 0;
      ASSERT_EQ(Get<IADF2>(SLOT_IADF2)->ADFIsReady(id, &ready, &err), S_OK) << "options " << r.options << " err " << err;
      // The feeder's own answer ends the loop. The limit on the sides stops a feeder that never
      // reports empty, and the count then fails the comparison below.
      if (!ready || sides > 8) break;
      ASSERT_FALSE(Scan(p, &err).empty()) << "options " << r.options << " side " << sides << " err " << err << "\n"
                                          << dev->eventText(30);
      ++sides;
    }
    EXPECT_EQ(sides, r.sides) << "options " << r.options << " length " << r.length;
  }
  EXPECT_EQ(dev->violations(), 0u) << dev->eventText();
}

TEST_F(UlbrinHost, DiagnosticsAreReachedOnTheObjectAndWaitForAWarmLamp) {
  OpenOk();
  // A cross cast from one interface of the object to another, which works because the object
  // implements both.
  auto* diag = dynamic_cast<IADFDiagnostic*>(static_cast<IScanner*>(scanner));
  ASSERT_NE(diag, nullptr);
  DWORD err = 0, result = 7;
  // The diagnostics wait for a warm lamp: an unlit one fails them as a lamp failure.
  EXPECT_EQ(diag->DiagnosticStatus(id, 1, &result, &err), E_FAIL);
  EXPECT_EQ(err, QERR_SCANNER_LAMP_FAILED);
  // Started at 7, so the call must clear the result even when it fails.
  EXPECT_EQ(result, 0u);
  ASSERT_EQ(scanner->LampOn(id, &err), S_OK) << err;
  ASSERT_EQ(diag->DiagnosticStatus(id, 1, &result, &err), S_OK) << err << "\n" << dev->eventText(20);
  // Both 0 and 1 are accepted: the test is about the diagnostic being carried out, not about its
  // verdict.
  EXPECT_LE(result, 1u);
  EXPECT_EQ(diag->DiagnosticCommand(id, 2, 1, 1, &err), S_OK) << err;
  EXPECT_EQ(dev->violations(), 0u) << dev->eventText();
}


// A diagnostic the device answers with a failing sense is a failed move to the
// host; a feeder condition is a finished test that did not pass.
TEST_F(UlbrinHost, AFailingDiagnosticIsAFailedMoveAndAFeederConditionIsNot) {
  struct Case {
    const char* name;
    uint8_t key, asc, ascq;
    // The command and the status query have separate expectations, and an error code is expected
    // for the command only.
    HRESULT command;
    DWORD commandError;
    HRESULT status;
  } cases[] = {
      {"lamp off", 0x0B, 0x80, 0x01, E_FAIL, QERR_DIAG_MOVE_FAILED, E_FAIL},
      {"hardware failure", 0x04, 0x44, 0x00, E_FAIL, QERR_DIAG_MOVE_FAILED, E_FAIL},
      {"feeder jam", 0x03, 0x80, 0x00, S_OK, 0, S_OK},
  };
  OpenOk();
  auto* diag = dynamic_cast<IADFDiagnostic*>(static_cast<IScanner*>(scanner));
  ASSERT_NE(diag, nullptr);
  DWORD err = 0, result = 7;
  // With the lamp off the diagnostics would fail before the sense of a row is looked at, so the
  // lamp has to be lit first.
  ASSERT_EQ(scanner->LampOn(id, &err), S_OK) << err;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kelvo::Faults f;
    f.sense = {0x60, 0, -1, c.key, c.asc, c.ascq};
    dev->setFaults(f);
    // Started at 9 so that the row expecting 0 shows the error is cleared on success.
    err = 9;
    EXPECT_EQ(diag->DiagnosticCommand(id, 2, 1, 1, &err), c.command) << dev->eventText(10);
    EXPECT_EQ(err, c.commandError);
    result = 7;
    EXPECT_EQ(diag->DiagnosticStatus(id, 1, &result, &err), c.status);
    // The result is 0 in each row, both for a failed call and for a test that did not pass. Only
    // the return value tells the two apart.
    EXPECT_EQ(result, 0u);
  }
  dev->setFaults({});
  EXPECT_EQ(dev->violations(), 0u) << dev->eventText();
}
// Device faults reach the host as the device errors of the status table.
struct FaultCase {
  const char* what;
  std::function<void(kelvo::Faults&)> fault;
  // Flatbed is 0 and the adapter is 2. The method matters for the error: the same cold lamp is a
  // lamp failure on the flatbed and a failed calibration on the adapter.
  WORD method;
  bool failsAtStart;  // else the first ReadScan fails
  DWORD error;
};

class KelvoFaults : public HostSim, public ::testing::WithParamInterface<FaultCase> {
 protected:
  kelvo::Config DeviceConfig() override {
    kelvo::Config c;
    c.bulkBytesPerMilli = 0;
    return c;
  }
};

TEST_P(KelvoFaults, ReachTheHostAsTheirDeviceError) {
  const FaultCase& c = GetParam();
  OpenOk();
  kelvo::Faults f;
  c.fault(f);
  // Set after the open, which therefore runs without the fault. The parameters must be accepted as
  // well, so the error belongs to the start or to the read.
  dev->setFaults(f);
  DWORD err = 0;
  SCANNER_PARAMETERS p = Params(Q_GREYSCALE, 8, 300, 0, 0, 300, 300, c.method);
  ASSERT_EQ(scanner->SetScannerParameters(id, &p, &err), S_OK) << err;
  HRESULT hr = scanner->StartScan(id, &err);
  if (!c.failsAtStart) {
    ASSERT_EQ(hr, S_OK) << c.what << " err " << err;
    std::vector<BYTE> buf(300 * 300);
    hr = scanner->ReadScan(id, buf.data(), DWORD(buf.size()), &err);
  }
  EXPECT_EQ(hr, E_FAIL) << c.what;
  EXPECT_EQ(err, c.error) << c.what << "\n" << dev->eventText(20);
  // The stop runs after the failure too, to end whatever was started. Its own error variable keeps
  // it apart from the error under test, and its result is not checked.
  DWORD stopErr = 0;
  scanner->StopScan(id, &stopErr);
}

INSTANTIATE_TEST_SUITE_P(
    Table, KelvoFaults,
    ::testing::Values(
        FaultCase{"flatbed lamp never warm", [](kelvo::Faults& f) { f.lampNeverWarm = true; }, 0, true,
                  QERR_SCANNER_LAMP_FAILED},
        FaultCase{"adapter lamp never warm", [](kelvo::Faults& f) { f.lampNeverWarm = true; }, 2, true,
                  QERR_CALIBRATION_FAILED},
        FaultCase{"start refused", [](kelvo::Faults& f) { f.startRefused = true; }, 0, true,
                  QERR_SCANNER_COMMUNICATION_FAILED},
        FaultCase{"never ready", [](kelvo::Faults& f) { f.neverReady = true; }, 0, true,
                  QERR_SCANNER_COMMUNICATION_FAILED},
        FaultCase{"cancel at line 40", [](kelvo::Faults& f) { f.cancelAtLine = 40; }, 0, false, QERR_CANCEL_PRESSED},
        FaultCase{"bulk in stalls", [](kelvo::Faults& f) { f.failBulkIn = true; }, 0, false,
                  QERR_SCANNER_COMMUNICATION_FAILED}),
    [](const auto& info) {
      std::string n = info.param.what;
      for (char& ch : n) {
        // The cast matters because isalnum is undefined for a negative char.
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return n;
    });

TEST_F(UlbrinHost, AnNvramWriteThatNeverReadsBackTheSameFails) {
  OpenOk();
  kelvo::Faults f;
  f.nvramReadBackWrong = -1;
  dev->setFaults(f);
  INVRAMWrapper* w = Get<INVRAMWrapper>(SLOT_INVRAMWRAPPER);
  NVRAMWrapper_CAPABILITIES caps{};
  DWORD err = 0;
  // Without this call the write would be refused as an invalid parameter and the fault would never
  // be reached.
  ASSERT_EQ(w->GetNVRAMWrapperCapabilities(id, &caps, &err), S_OK);
  EXPECT_EQ(w->SetNVRAMValue(id, 0x4, 7, &err), E_FAIL);
  EXPECT_EQ(err, QERR_SCANNER_COMMUNICATION_FAILED);
}

// With logging on, the methods log under their own tags and texts.
class UlbrinLogged : public UlbrinHost {
 protected:
  // Wider than 32 bits signed because this value does not fit an int. It is called from BeforeLoad
  // during SetUp, when the object is complete, so the override of a derived class takes effect.
  virtual long long Level() const { return 0x9FFFFFFF; }
  // The settings and the file name have to be stored before the bundle is loaded. ZK_ROOT must be
  // set by then, since a string cannot be built from a null pointer. A failed ASSERT leaves this
  // method only, and SetUp still goes on to load the bundle.
  void BeforeLoad() override {
    logFile = std::string(std::getenv("ZK_ROOT")) + "/quist.log";
    const char* domain = "com.zk.brevix.registry";
    ASSERT_TRUE(zk::prefs::setNumber(domain, "LogEnabled", 1));
    ASSERT_TRUE(zk::prefs::setNumber(domain, "LogDestination", 1));
    ASSERT_TRUE(zk::prefs::setNumber(domain, "LogLevel", Level()));
    ASSERT_TRUE(zk::prefs::setString(domain, "LogFile", logFile));
  }
  // Reads the file anew on each call. A file that cannot be opened gives an empty text, in which
  // any check that something is absent would pass, so such checks need one beside them that
  // something is present.
  std::string LogText() const {
    std::ifstream in(logFile, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  std::string logFile;
};

TEST_F(UlbrinLogged, MethodsLogUnderTheirTagsAndTexts) {
  OpenOk();
  DWORD err = 0;
  SCANNER_CAPABILITIES caps{};
  ASSERT_EQ(scanner->GetScannerCapabilities(id, &caps, &err), S_OK);
  BYTE ready = 0;
  ASSERT_EQ(Get<IXPA2>(SLOT_IXPA2)->XPAIsReady(id, &ready, &err), S_OK);
  WORD count = 0;
  ASSERT_EQ(Get<IButton>(SLOT_IBUTTON)->GetButtonCount(id, &count, &err), S_OK);
  // The value 3 selects duplex and single page flow together, and each of them has a line of its
  // own among the texts expected below.
  ASSERT_EQ(Get<IADF2>(SLOT_IADF2)->SetADFOptions(id, 3, &err), S_OK);
  DWORD gains[6];
  ASSERT_EQ(Get<ICalibrationSettings>(SLOT_ICALIBRATIONSETTINGS)
                ->GetCurrentCalibrationGain(id, &gains[0], &gains[1], &gains[2], &gains[3], &gains[4], &gains[5], &err),
            S_OK);
  // Longer than the log keeps for one text: the checks at the end find 65534 characters in a row
  // but not 65535.
  std::wstring longText(70000, L'q');
  Get<ILog>(SLOT_ILOG)->LogString(0, longText.c_str());
  const std::string log = LogText();
  const char* expected[] = {"zkvyOSTREL::Constructor",       "+++zkvyOSTREL::OpenScannerSession",
                            "Session ID is 0x",               "---zkvyOSTREL::GetScannerCababilities",
                            "+++zkWistra::XPAIsReady",        "Button count is 5",
                            "Default to Q_ADF_MULTIPAGE_FLOW.", "Q_ADF_DUPLEX mode selected.",
                            "Q_ADF_SINGLEPAGE_FLOW mode selected.", "600dpi Gain is:\nRed:1.000000",
                            "1200dpi Gain is:\nRed:1.125000"};
  for (const char* e : expected) EXPECT_NE(log.find(e), std::string::npos) << e;
  // The log spells this method "Cababilities", and the expected text above repeats that.
  // Correcting the spelling in one place only would break the test.
  EXPECT_EQ(log.find("zkvyOSTREL::GetScannerCapabilities"), std::string::npos);
  EXPECT_NE(log.find(std::string(65534, 'q')), std::string::npos);
  EXPECT_EQ(log.find(std::string(65535, 'q')), std::string::npos);
}

// A level without bits 0 and 2 leaves out the scopes of the polling methods
// (extra mask 1) and of Lock and Unlock (extra mask 4).
class UlbrinLoggedQuietly : public UlbrinLogged {
 protected:
  // The last hex digit is A, binary 1010, so bits 1 and 3 stay on while bits 0 and 2 are off.
  long long Level() const override { return 0x1FFFFFFA; }
};

TEST_F(UlbrinLoggedQuietly, PollingAndLockingScopesCarryTheirExtraLevel) {
  OpenOk();
  DWORD err = 0;
  SCANNER_CAPABILITIES caps{};
  ASSERT_EQ(scanner->GetScannerCapabilities(id, &caps, &err), S_OK);
  WORD count = 0;
  ASSERT_EQ(Get<IButton>(SLOT_IBUTTON)->GetButtonCount(id, &count, &err), S_OK);
  BYTE ready = 0;
  // The result is not checked; the call is made for the log line it must not leave.
  Get<IADF2>(SLOT_IADF2)->ADFIsReady(id, &ready, &err);
  ASSERT_EQ(scanner->LockScanner(id, 0, 0, &err), S_OK);
  ASSERT_EQ(scanner->UnlockScanner(id, &err), S_OK);
  const std::string log = LogText();
  // Shows that the log is written at this level. Without it an empty log would satisfy the checks
  // that follow.
  EXPECT_NE(log.find("+++zkvyOSTREL::GetScannerCababilities"), std::string::npos) << log.substr(0, 400);
  for (const char* quiet : {"zkvyOSTREL::GetButtonCount", "zkvyOSTREL::ADFIsReady", "zkvyOSTREL::LockScanner",
                            "zkvyOSTREL::UnlockScanner"}) {
    // Looks for the "+++" that opens a scope, so other text that mentions one of these methods
    // would not fail the test.
    EXPECT_EQ(log.find(std::string("+++") + quiet), std::string::npos) << quiet;
  }
}

}  // namespace
}  // namespace quisthost
