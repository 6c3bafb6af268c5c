// Fuzzes the Kelvo image readers with arbitrary device streams and
// geometries. Input: 8 header bytes, then the stream the device sends
// (zero bytes after it ends, as the device pads).
//   0: depth (low 3 bits: 1, 8, 16, 24, 48, then invalid ones), bit 3 hardware
//      packing, bit 4 colour order, bit 5 back side, bit 6 YCC, bit 7 the
//      line-distance ring
//   1: bit 0 feeder reader; bits 2-3 scan mode
//   2-3, 4-5: device and host line bytes (little-endian, at most 4096)
//   6: lines per read call (1 to 16); 7: bytes a bulk read hands out (x 13, 0: all)
// Each input is read twice, all lines at once and in calls of the given
// size; when both succeed the lines must agree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "ScanCtrl.h"
#include "zksim_usb.h"

namespace {

// A device that takes every bridge request and answers zeros, serving bulk
// IN from the current input.
class StreamDevice : public zksim::Device {
 public:
  const uint8_t* data = nullptr;
  size_t size = 0, pos = 0;
  uint32_t perRead = 0;

  uint16_t vendorId() const override { return 0x0A00; }
  uint16_t productId() const override { return 0x1805; }
  int control(const zksim::SetupPacket& s, uint8_t* d) override {
    if (s.requestType & 0x80) std::memset(d, 0, s.length);
    return zksim::kOk;
  }
  int bulkIn(uint8_t* out, uint32_t* count) override {
    uint32_t n = *count;
    if (perRead && n > perRead) n = perRead;
    const size_t have = pos < size ? size - pos : 0;
    const size_t take = have < n ? have : n;
    if (take) std::memcpy(out, data + pos, take);
    std::memset(out + take, 0, n - take);
    pos += take;
    *count = n;
    return zksim::kOk;
  }
};

std::shared_ptr<StreamDevice> g_device;
DWORD g_status = 0;
quist::CKelvoSFC* g_sfc = nullptr;

constexpr DWORD kLines = 64;

bool Run(const uint8_t* header, const uint8_t* stream, size_t size, DWORD perCall, std::vector<uint8_t>& out) {
  using namespace quist;
  static const DWORD kBits[8] = {1, 8, 16, 24, 48, 0, 12, 32};
  READSCANINFO info{};
  info.BitsPerPixel = kBits[header[0] & 7];
  info.HWPixelPacking = (header[0] >> 3) & 1;
  info.RGBOrder = (header[0] >> 4) & 1;
  const bool ring = (header[0] >> 7) & 1;
  info.ScanMode = (header[1] >> 2) & 3;
  info.DeviceBytesPerLine = (header[2] | header[3] << 8) % 4097;
  info.BytesPerLine = (header[4] | header[5] << 8) % 4097;
  info.Resolution = ring ? 2400 : 600;
  info.LineDistance = ring ? 48 : 0;
  g_device->data = stream;
  g_device->size = size;
  g_device->pos = 0;
  g_device->perRead = header[7] * 13u;
  g_sfc->m_bSWLineCorrection = ring ? 1 : 0;
  g_sfc->SetYCCTransfer((header[0] >> 6) & 1);
  g_sfc->m_bBackSide = (header[0] >> 5) & 1;
  const bool feeder = header[1] & 1;
  bool ok = g_sfc->AllocReadImageBuffer(&info) && g_sfc->PreReadImage();
  if (ok) {
    const DWORD bytes = feeder ? g_sfc->PlainLineBytes() : g_sfc->OutputLineBytes();
    out.assign(size_t(kLines) * bytes, 0xEE);
    for (DWORD done = 0; ok && done < kLines; done += perCall) {
      DWORD n = perCall < kLines - done ? perCall : kLines - done;
      uint8_t* at = out.data() + size_t(done) * bytes;
      if (feeder) {
        INT end = 0;
        DWORD got = n;
        ok = g_sfc->ReadImageADF(at, &got, &end) && got == n && !end;
      } else {
        ok = g_sfc->ReadImage(at, n, 0);
      }
    }
  }
  g_sfc->FreeReadImageBuffer();
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("ZK_ROOT", ZKACCESS_ROOT, 1);
  ::setenv("ZK_CLOCK", "manual", 1);
  // The bus keeps a transcript of every transfer; the fuzzer needs none.
  zksim::setTranscriptLimits(16, 16);
  g_device = std::make_shared<StreamDevice>();
  zksim::attach(g_device);
  g_sfc = new quist::CKelvoSFC(&g_status);
  if (!g_sfc->SFC_OpenScanner()) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  const DWORD perCall = 1 + data[6] % 16;
  std::vector<uint8_t> whole, pieces;
  const bool a = Run(data, data + 8, size - 8, kLines, whole);
  const bool b = Run(data, data + 8, size - 8, perCall, pieces);
  if (a && b && whole != pieces) std::abort();
  return 0;
}
