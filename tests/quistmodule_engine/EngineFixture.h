// Fixtures for engine tests on the wire. The test plays the facade: it owns
// the driver status slot and sets what the facade sets per scan (base
// resolution, scan method, feeder options, back side, bulk-header flag).
// Each test runs in its own process with its own scratch root, which is made
// before anything maps a path.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "KelvoWire.h"
#include "ScanCtrl.h"
#include "SimAccessRoot.h"
#include "zkclock.h"
#include "zksim_usb.h"

namespace quisttest {

// The facade's window computation for one scan: base and nominal
// resolutions, width from the host's line bytes, coordinates in 1/300 inch
// scaled to the base resolution.
struct HostScan {
  WORD mode = quist::kModeColour;
  WORD dpi = 300;
  DWORD left = 0, top = 0, width = 0, height = 0;  // 1/300 inch
  DWORD bytesPerLine = 0;
  BYTE grey = 4;
  DWORD rgbOrder = 1;
  BYTE method = quist::kMethodFlatbed;
};

inline WORD BaseResolution(WORD dpi) {
  return dpi > 1200 ? 2400 : dpi > 600 ? 1200 : dpi > 300 ? 600 : dpi > 150 ? 300 : 150;
}

inline quist::SCANCTRLINFO Window(const HostScan& s) {
  const WORD base = BaseResolution(s.dpi);
  const DWORD factor = base / 300;  // 0 at 150: halve instead
  auto scale = [&](DWORD v) { return factor ? v * factor : v / 2; };
  const WORD nominal = s.dpi > 1200  ? 2400
                       : s.dpi > 600 ? 1200
                       : s.dpi > 300 ? 600
                       : s.dpi > 200 ? 300
                       : s.dpi > 100 ? 200
                                     : 100;
  const int kind = s.mode & 0x0F;
  const bool sixteen = (kind == 1 || kind == 2) && (s.mode & quist::kMode16Bit);
  DWORD width = 0;
  if (kind == 1) {
    width = base * s.bytesPerLine / (s.dpi * (sixteen ? 6u : 3u));
  } else if (kind == 2) {
    width = base * s.bytesPerLine / (s.dpi * (sixteen ? 2u : 1u));
  } else {
    width = s.bytesPerLine * 8 * base / s.dpi;
  }
  quist::SCANCTRLINFO w{};
  w.Left = scale(s.left);
  w.Top = scale(s.top);
  w.Width = width;
  w.Height = scale(s.height);
  w.ScanMode = s.mode;
  w.ScanResol = s.dpi;
  w.NominalResol = nominal;
  w.BytesPerLine = s.bytesPerLine;
  w.GrayChnel = s.grey;
  w.RGBOrder = s.rgbOrder;
  w.Is16Bit = sixteen ? 1 : 0;
  w.ScanMethod = s.method;
  return w;
}

inline uint64_t NowMs() { return zk::clock::nowMicros() / 1000; }

// The engine from scan control down, opened on a KelvoWire.
class KelvoEngine : public ::testing::Test {
 protected:
  zktest::SimAccessRoot root{"quist-engine"};
  std::shared_ptr<KelvoWire> wire = std::make_shared<KelvoWire>();
  DWORD status = 0;
  std::unique_ptr<quist::CKelvoSFC> sfc;

  void SetUp() override {
    ASSERT_TRUE(root.ok);
    zksim::detachAll();
    zksim::attach(wire);
    sfc = std::make_unique<quist::CKelvoSFC>(&status);
    ASSERT_TRUE(sfc->SFC_OpenScanner());
  }
  void TearDown() override {
    if (sfc) {
      sfc->FreeReadImageBuffer();
      sfc->SFC_CloseScanner();
    }
    sfc.reset();
    zksim::detachAll();
  }

  // What the facade does before SFC_SetScanParameter.
  quist::SCANCTRLINFO Prepare(const HostScan& s, DWORD adfOptions = 0) {
    sfc->m_wBaseResol = BaseResolution(s.dpi);
    sfc->m_byScanMethod = s.method;
    sfc->m_dwADFOptions = adfOptions;
    return Window(s);
  }

  // Answers GET DATA STATUS with a device line of d bytes, and nothing else.
  void AnswerDeviceLine(uint32_t d) {
    wire->answer = [d](const WireCommand& c) {
      std::vector<uint8_t> a;
      if (c.opcode == 0x34) {
        a.assign(16, 0);
        a[6] = uint8_t(d >> 24), a[7] = uint8_t(d >> 16), a[8] = uint8_t(d >> 8), a[9] = uint8_t(d);
      }
      return a;
    };
  }

  const WireCommand* Last(uint8_t opcode) const {
    for (auto it = wire->commands.rbegin(); it != wire->commands.rend(); ++it)
      if (it->opcode == opcode) return &*it;
    return nullptr;
  }
};

}  // namespace quisttest
