// The simulated controller's register file: the side effects of register
// writes, status and register reads, the USB-side registers, and the scan
// geometry the registers program.
#include "genesys_impl.h"

namespace zksim::genesys {

ScanGeometry geometryFromRegisters(const uint8_t r[256]) {
  ScanGeometry g;
  g.lines = be24(r, 0x25) & 0xFFFFF;
  g.dpi = be16(r, 0x2C);
  static const uint32_t optical[4] = {600, 1200, 2400, 600};
  g.optical = optical[r[0x05] >> 6];
  g.start = be16(r, 0x30);
  g.end = be16(r, 0x32);
  g.dummyPixels = r[0x34];
  // A lumped scan programs its margins in lumped pixels (both divided by the
  // lump) and its resolution times the lump, so one margin unit covers lump
  // optical pixels. No register carries a factor up to 8, but the scan
  // watchdog nibble of 0x1E is doubled for every lumped scan (the model's
  // watchdog time 4 gives 0x4_ unlumped, 0x8_ lumped); the factor is then
  // the largest of 8, 4, 2 whose window still lies on the sensor's line of
  // 21,600 pixel clocks: exact for the engine's full-width sampler and
  // profile scans and for every 8-fold scan.
  if ((r[0x1E] >> 4) >= 8) {
    uint32_t right = g.end > g.dummyPixels ? g.end - g.dummyPixels : 0;
    g.lump = 2;
    for (uint32_t l : {8u, 4u}) {
      if (uint64_t(right) * l <= 21600) {
        g.lump = l;
        break;
      }
    }
  }
  uint32_t span = g.end > g.start ? g.end - g.start : 0;
  g.pixels = g.optical ? uint32_t(uint64_t(span) * g.dpi / g.optical) : 0;
  uint32_t ch = (r[0x04] >> 2) & 3;
  g.channels = ch ? 1 : 3;
  g.channel = ch ? int(ch) - 1 : -1;
  if (r[0x04] & 0x80) {
    g.bitsPerSample = 1;
  } else if (r[0x04] & 0x40) {
    g.bitsPerSample = 16;
  } else {
    g.bitsPerSample = 8;
  }
  if (g.bitsPerSample == 1) {
    g.bytesPerLine = g.pixels * g.channels / 8;
  } else {
    g.bytesPerLine = g.pixels * g.channels * (g.bitsPerSample / 8);
  }
  g.dummyLines = r[0x1E] & 0x0F;
  g.linePeriod = be16(r, 0x38);
  g.moving = (r[0x02] & 0x10) != 0;
  return g;
}

// --- Registers ------------------------------------------------------------------

void GenesysDevice::Impl::writeReg(uint8_t r, uint8_t v) {
  uint8_t old = regs[r];
  regs[r] = v;
  emit(EventKind::RegWrite, r, v);
  switch (r) {
    case 0x01:
      if ((v & 1) && (!(old & 1) || restartArmed)) {
        if (scanning) stopScan(false);
        startScan();
      }
      if ((old & 1) && !(v & 1)) stopScan();
      restartArmed = false;
      break;
    case 0x0D:
      // Written just before scan enable: the stream starts afresh even when
      // enable is already set.
      restartArmed = v & 1;
      break;
    case 0x03:
      lampRegisterChanged(old, v);
      break;
    case 0x0F:
      startMotor();
      break;
    case 0x2A:
    case 0x2B:
      addressArmed = true;
      break;
    case 0x5B:
    case 0x5C:
      sramArmed = true;
      break;
    case 0x3B: {
      uint8_t a = regs[0x51] & 0x3F;
      if (regs[0x51] > 0x3F) violation("AFE address beyond 63");
      afeRegs[a] = uint16_t((regs[0x3A] << 8) | v);
      emit(EventKind::AfeWrite, a, afeRegs[a]);
      break;
    }
    case 0x6C:
    case 0x6E:
      busChanged();
      break;
    default:
      break;
  }
}

uint8_t GenesysDevice::Impl::statusByte() {
  uint8_t s = 0;
  if (moving()) s |= 0x01;
  if (flatbedStatusLit()) s |= 0x04;
  if (!flt.homeNeverFound && positionNow() <= 0) s |= 0x08;
  if (flt.handshakeStuck) {
    s |= 0x40;
  } else if (scanning) {
    s |= 0x10;
  }
  if (regs[0x06] & 0x10) s |= 0x80;
  return s;
}

uint8_t GenesysDevice::Impl::readReg(uint8_t r, bool logIt) {
  uint8_t v = regs[r];
  switch (r) {
    case 0x40:
      v = moving() ? 0x06 : 0x00;
      break;
    case 0x41:
      v = statusByte();
      break;
    case 0x42:
    case 0x43:
    case 0x44: {
      uint64_t words = 0;
      if (scanning && imageTotal > imageRead) words = (imageTotal - imageRead) / 2;
      if (words > 0x7FFFF) words = 0x7FFFF;
      v = r == 0x42 ? uint8_t((words >> 16) & 0x07) : r == 0x43 ? uint8_t(words >> 8) : uint8_t(words);
      break;
    }
    case 0x46:
      v = uint8_t(afeRegs[regs[0x50] & 0x3F] >> 8);
      break;
    case 0x47:
      v = uint8_t(afeRegs[regs[0x50] & 0x3F]);
      if (logIt) emit(EventKind::AfeRead, regs[0x50] & 0x3F, afeRegs[regs[0x50] & 0x3F]);
      break;
    case 0x6C:
      v = busRead();
      break;
    default:
      break;
  }
  if (logIt && logReads) emit(EventKind::RegRead, r, v);
  return v;
}

void GenesysDevice::Impl::writeUsb(uint8_t r, uint8_t v) {
  usb[r] = v;
  emit(EventKind::UsbRegWrite, r, v, r == 0x19 && v == 0x10 ? "interrupt pipe re-armed" : "");
}

uint8_t GenesysDevice::Impl::readUsb(uint8_t r) {
  uint8_t v = usb[r];
  switch (r) {
    case 0x00:
      v = cfg.highSpeed ? uint8_t(v & ~0x08) : uint8_t(v | 0x08);
      break;
    case 0x18:
      v = 0;
      if (dmaBusyLeft > 0) {
        --dmaBusyLeft;
        v = 0x0C;
      }
      break;
    case 0x20:
      v = 0x01;  // control write done
      break;
    default:
      break;
  }
  emit(EventKind::UsbRegRead, r, v);
  return v;
}

}  // namespace zksim::genesys
