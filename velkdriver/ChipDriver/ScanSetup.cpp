// The scan register set-up: the geometry of a scan at its native resolution
// and the register image the chip runs it with.
#include <algorithm>

#include "ChipDriver.h"

namespace velkdriver {
namespace {

// Turns a scan request into chip settings in two steps. CdRegSetParameters chooses a native
// resolution, works out line sizes and scaling, keeps them in members and rewrites info to
// describe the native scan. CdRegConfigInfo then expects that rewritten info and those members,
// and fills the register image: timing, line delays, channels, pixel window, chip RAM layout,
// motor and line window, where later parts read registers set by earlier ones. CdRegGetData
// fetches the data of a finished set-up and waits for the chip to stop.
void putBits(u8& r, int shift, int width, u32 v) {
  const u8 mask = u8(((1u << width) - 1u) << shift);
  r = u8((r & ~mask) | ((v << shift) & mask));
}
void setBit(u8& r, int bit, bool on) { r = on ? u8(r | (1u << bit)) : u8(r & ~(1u << bit)); }
void put24(_RTS8822REGISTER* r, u16 reg, u32 v) {
  for (int i = 0; i < 3; ++i) r->at(u16(reg + i)) = u8(v >> (8 * i));
}
// A 20-bit value: 16 bits in two registers, bits 16-19 in a nibble elsewhere.
void put20(_RTS8822REGISTER* r, u16 low, u16 nibbleReg, int nibbleShift, u32 v) {
  r->at(low) = u8(v);
  r->at(u16(low + 1)) = u8(v >> 8);
  putBits(r->at(nibbleReg), nibbleShift, 4, v >> 16);
}

// The mode a scan runs in: 0 colour, 1 grey, 2 line art, 3 true grey.
// A true-grey request with software arrangement is scanned as colour.
u8 effectiveModeOf(const _SCAN_IMAGE_INFO& info, const _SCAN_PLATFORM_INFO& platform, bool* greyAsColour) {
  *greyAsColour = false;
  // Channel 3 asks for true grey in grey and line art alike, but only grey can fall back to a
  // colour scan; line art stays in mode 3.
  if (info.colorMode != 0 && info.channel == 3) {
    if (info.colorMode == 1 && platform.arrange == 2) {
      *greyAsColour = true;
      return 0;
    }
    return 3;
  }
  return info.colorMode;
}

// Rounds up, so 33 over 32 gives 2; b must not be 0.
u32 ceilDiv(u32 a, u32 b) { return (a + b - 1) / b; }

}  // namespace

// Fixes the geometry of a scan. A bad request leaves info's dimensions alone, though its bit depth
// and some members may already have changed. On success info describes the native scan, while the
// req and out members keep what was asked for.
u32 CChipDriver::CdRegSetParameters(_RTS8822REGISTER* image, _SCAN_IMAGE_INFO* info, _SCAN_PLATFORM_INFO* platform) {
  if (!image || !info || !platform || info->xDpi == 0 || info->yDpi == 0) return kStatusBadRequest;
  // Line art is computed as 8-bit so that the depth tests below treat it as shallow.
  if (info->colorMode == 2) info->bitDepth = 8;
  scanImage = *info;
  scanSource = platform->source;
  bool greyAsColour = false;
  const u8 mode = effectiveModeOf(*info, *platform, &greyAsColour);
  reqXDpi = info->xDpi;
  reqYDpi = info->yDpi;
  u16 nX = info->xDpi, nY = info->yDpi;
  u8 slot = GetResolutionIndex(mode, info->xDpi);
  // An exact match needs no scaling, and yDpi is then kept as requested; a scaled scan runs both
  // axes at the same native resolution.
  if (slot != 255) {
    scaleMode = 0;
    nativeLeft = info->left;
    nativeTop = info->top;
    nativeWidth = info->width;
    nativeLines = info->lines;
  } else {
    // Three groups per source, with true grey sharing the colour group: source 2 in grey gives 3 +
    // 1 = 4. Other sources have no groups and are refused.
    const int g = (scanSource >= 1 && scanSource <= 3) ? (scanSource - 1) * 3 + (mode == 3 ? 0 : mode) : -1;
    if (g < 0 || mode > 3 || resolutionGroups[g].count == 0) return kStatusBadRequest;
    const _RESOLUTION_GROUP& group = resolutionGroups[g];
    scaleMode = 2;
    // Above every native resolution: scale up from the highest.
    nX = nY = group.dpi[0];
    // The list runs from high to low, so walking it backwards finds the smallest resolution above
    // the request: 400 dpi with 1200, 600 and 300 available picks 600, to be scaled down.
    for (int i = group.count - 1; i >= 0; --i) {
      if (group.dpi[i] > info->xDpi) {
        nX = nY = group.dpi[i];
        scaleMode = 1;
        break;
      }
    }
    slot = GetResolutionIndex(mode, nX);
    if (slot == 255) return kStatusBadRequest;
  }
  const _SCAN_MODE& m = scanModes[slot];
  sampleMode = m.SampleRate;
  const u16 sensorDpi = pTimings[m.Timing].SensorResolution;
  scanImage.sensorDpi = sensorDpi;
  scanImage.timingIndex = m.Timing;
  // Pixels across 8.5 inches, rounded up to a multiple of 4: 300 dpi gives 2550, then 2552.
  if (scanSource >= 1 && scanSource <= 4) scanImage.sensorPixels = (u32(sensorDpi) * 17 / 2 + 3) / 4 * 4;
  info->sensorDpi = sensorDpi;
  info->timingIndex = m.Timing;
  info->sensorPixels = scanImage.sensorPixels;

  const bool oneChannel = sampleMode != 0;
  if (scaleMode != 0) {
    reqLeft = info->left;
    reqTop = info->top;
    reqWidth = info->width;
    reqLines = info->lines;
    nativeLeft = u32(u64(info->left) * nX / info->xDpi);
    nativeTop = u32(u64(info->top) * nY / info->yDpi);
    nativeWidth = u32(u64(info->width) * nX / info->xDpi);
    // 1000 lines at 400 dpi become 1500 at 600 dpi, plus 2 more. The 64-bit products keep long
    // scans from overflowing.
    nativeLines = u32(u64(info->lines) * nY / info->yDpi) + 2;
    outLines = info->lines;
    outPixels = info->width;
    // Two-channel grey and line art carry two samples a pixel; true grey,
    // made by the chip or from colour, line art from it too, one (the colour
    // mode's sample rate says nothing about it): doubled, the line would be
    // twice the width asked for.
    const bool trueGrey = mode == 3 || greyAsColour;
    if ((info->colorMode == 1 || info->colorMode == 2) && !trueGrey && !oneChannel) outPixels *= 2;
    const bool deep = info->bitDepth > 8;
    switch (info->colorMode) {
      case 0: outLineBytes = (deep ? 6 : 3) * outPixels; pixelFormat = deep ? 2 : 1; break;
      case 1: outLineBytes = (deep ? 2 : 1) * outPixels; pixelFormat = deep ? 4 : 0; break;
      default: outLineBytes = (outPixels + 7) / 8; pixelFormat = 3; break;
    }
  }
  chipShading = (info->colorMode == 2 || info->bitDepth > 8) ? 0 : platform->chipKeepsData;
  if (info->colorMode == 2) arrangeMode = (arrangeMode == 1 && platform->staggerOn == 1) ? 2 : 0;
  else if (mode == 1 && platform->staggerOn == 0) arrangeMode = 0;
  staggerOn = platform->staggerOn;
  staggerDistance = platform->staggerOn ? platform->staggerDistance : 0;

  // Padding of the native width.
  u32 W = nativeWidth, P = 0;
  // Packed line art pads to 32 pixels and counts the padding in bytes, the other modes in pixels:
  // a width of 1000 becomes 1024 with P = 3.
  if (info->colorMode == 2 && mode != 3) {
    W = ceilDiv(nativeWidth, 32) * 32;
    P = (W - nativeWidth) / 8;
  } else {
    // Two-sample modes above 2400 dpi need multiples of 8, the rest multiples of 4.
    const u32 unit = (nX > 2400 && sampleMode == 0) ? 8 : 4;
    W = ceilDiv(nativeWidth, unit) * unit;
    P = W - nativeWidth;
  }
  padPixels = P;
  const bool deep = info->bitDepth != 8;
  if (mode == 0) {
    const u32 b = deep ? 2 : 1;
    // The native sizes include the padding and lineBytes leaves it out. A 16-bit colour width of
    // 1001 pads to 1004, giving 6024 native bytes, of which 6006 are wanted.
    nativeLineBytes = 3 * b * W;
    channelLineBytes = b * W;
    nativeLinePixels = W;
    lineBytes = 3 * b * (W - P);
    linePixels = W - P;
  } else if (mode == 3) {
    const u32 b = deep ? 2 : 1;
    nativeLineBytes = channelLineBytes = b * W;
    nativeLinePixels = W;
    lineBytes = b * (W - P);
    linePixels = W - P;
  } else if (mode == 1) {
    // With a sample rate of 0 the sensor gives two samples per pixel, which doubles the line.
    const u32 c = oneChannel ? 1 : 2;
    const u32 b = deep ? 2 : 1;
    nativeLineBytes = channelLineBytes = b * c * W;
    nativeLinePixels = c * W;
    lineBytes = b * c * (W - P);
    linePixels = c * (W - P);
  } else {
    const u32 c = oneChannel ? 1 : 2;
    nativeLineBytes = channelLineBytes = c * W / 8;
    nativeLinePixels = c * W;
    lineBytes = c * W / 8 - P;
    linePixels = 8 * lineBytes;
  }
  nativeWidth = W;
  scanTotalBytes = bytesLeft = u64(nativeLineBytes) * nativeLines;
  // Kept to 16 bits, and 0 for an empty line, which would otherwise divide by zero.
  nativeLineCount = nativeLineBytes ? u32(scanTotalBytes / nativeLineBytes) & 0xFFFF : 0;
  linesDone = 0;
  // Must come before info->xDpi is replaced below, as it uses the requested resolution;
  // CdRegConfigInfo writes the field again from the native one.
  putBits(image->at(0xE8C0), 0, 5, sensorDpi / info->xDpi);

  // From here info describes the native scan, so CdRegConfigInfo finds its mode by exact match.
  // left and top are not converted in info; their native values are in nativeLeft and nativeTop.
  info->width = nativeWidth;
  info->xDpi = nX;
  info->yDpi = nY;
  info->lines = nativeLineCount;
  info->lineBytes = scaleMode ? outLineBytes : lineBytes;
  info->nativeLineBytes = nativeLineBytes;
  if (greyAsColour) info->lineBytes /= 3;
  if (info->colorMode == 2 && mode == 3) {
    // The scaled line is packed already.
    if (!scaleMode) info->lineBytes = (info->lineBytes + 7) / 8;
    // True-grey line art was sized at one byte per pixel, but arrives packed: 1004 pixels make 126
    // bytes. The member nativeLineBytes keeps the unpacked size.
    info->nativeLineBytes = (info->nativeLineBytes + 7) / 8;
  }
  SendSetConfiguration();
  return kStatusOk;
}

// Fills the register image for a native scan. Sizes come from an earlier CdRegSetParameters, and
// info->xDpi must match a mode exactly. It also changes info: a left of 0 becomes 1, and top moves
// back for the motor ramp. afe may be null, which leaves the gain and offset registers alone. A
// motor set-up that yields 0 is recorded in motorResult, not returned as an error.
u32 CChipDriver::CdRegConfigInfo(_RTS8822REGISTER* image, _SCAN_IMAGE_INFO* info, _SCAN_PLATFORM_INFO* platform,
                                 _AFE_INFO* afe) {
  if (!image || !info || !platform || info->xDpi == 0 || info->yDpi == 0) return kStatusBadRequest;
  auto& R = *image;
  bool greyAsColour = false;
  const u8 mode = effectiveModeOf(*info, *platform, &greyAsColour);
  effectiveMode = mode;
  scanImage = *info;
  scanSource = platform->source;
  const u8 slot = GetResolutionIndex(mode, info->xDpi);
  if (slot == 255) return kStatusBadRequest;
  _SCAN_MODE& m = scanModes[slot];
  const _CCD_TIMING& timing = pTimings[m.Timing];
  // The pixel ratio divides the window: a resolution above the sensor's is refused.
  const u32 k = timing.SensorResolution / info->xDpi;
  // The ratio goes into a 5-bit field, hence the limit of 31: a 1200 dpi sensor at 300 dpi gives
  // 4.
  if (k == 0 || k > 31) return kStatusBadRequest;
  // The channel indexes rgbOrder further down, which needs 0 to 2.
  if (mode != 0 && mode != 3 && info->channel > 2) return kStatusBadRequest;
  info->sensorDpi = timing.SensorResolution;
  info->timingIndex = m.Timing;
  info->sensorPixels = (u32(timing.SensorResolution) * 17 / 2 + 3) / 4 * 4;
  info->sampleRate = m.SampleRate;
  platform->motorPlus = m.MotorPlus;

  putBits(R.at(0xE800), 0, 4, m.SystemClock);
  // CTPC is stored less one, so the one is added before multiplying and removed after: 2999
  // doubled gives 5999, not 5998.
  u64 T = u64(m.CTPC) + 1;
  if (!usb2) T *= m.MultiExposureForFullSpeed;
  if (info->bitDepth > 8) T *= m.MultiExposureFor16BitMode;
  T -= 1;
  put24(image, 0xE830, u32(T));
  u32 minExposure = 0xFFFFFFFFu;
  for (int i = 0; i < 3; ++i) {
    // Written into the mode table itself, so later scans in this mode see it too.
    if (m.MEXPT[i] < T && m.EXPT[i] == 0) m.EXPT[i] = m.MEXPT[i];
    // Six registers per channel: MEXPT in the first three, EXPT in the next three. The
    // single-channel case below copies such a block whole.
    put24(image, u16(0xE836 + 6 * i), m.EXPT[i]);
    put24(image, u16(0xE833 + 6 * i), m.MEXPT[i]);
    minExposure = std::min(minExposure, m.EXPT[i] ? m.EXPT[i] : m.MEXPT[i]);
  }
  info->minExposure = minExposure;

  chipShading = info->colorMode == 2 ? 0 : platform->chipKeepsData;
  arrangeMode = platform->arrange;
  // Line art never uses the chip's line delays: if the chip was to arrange a staggered sensor, the
  // software does it instead, otherwise nothing is arranged.
  if (info->colorMode == 2) arrangeMode = (arrangeMode == 1 && platform->staggerOn == 1) ? 2 : 0;
  else if (mode == 1 && platform->staggerOn == 0) arrangeMode = 0;
  staggerOn = platform->staggerOn;
  staggerDistance = platform->staggerOn ? platform->staggerDistance : 0;

  // Line delays, or extra lines for the software arrangement.
  const u32 Y = info->yDpi;
  const u32 real = RealSensorResolution ? RealSensorResolution : 1;
  u32 E = 0;
  // Cleared in each arrangement mode, because the FIFO and line window sums below read 0xE94A and
  // 0xE94D back.
  for (u16 reg = 0xE949; reg <= 0xE94D; ++reg) putBits(R.at(reg), 0, 6, 0);
  if (arrangeMode == 1) {
    // Sensor distances scaled to the scan's line pitch. With a stagger of 4, a line distance of 24
    // and 600 dpi out of 1200, s = 2 and d = 12, so the delays are 2, 12, 14, 24 and 26. Each
    // field holds 6 bits.
    const u32 s = staggerOn == 1 ? staggerDistance * Y / real : 0;
    const u32 d = SensorLineDistance * Y / real;
    putBits(R.at(0xE949), 0, 6, s);
    putBits(R.at(0xE94A), 0, 6, d);
    putBits(R.at(0xE94B), 0, 6, d + s);
    putBits(R.at(0xE94C), 0, 6, 2 * d);
    putBits(R.at(0xE94D), 0, 6, 2 * d + s);
  } else if (arrangeMode == 2) {
    const bool colour = mode == 0;
    // Extra lines let the software line up rows read at different positions. With the same
    // numbers, staggered colour needs (48 + 4) / 2 + 1 = 27. Grey without stagger needs none;
    // otherwise the least is 2.
    if (staggerOn) E = ((colour ? 2u * SensorLineDistance : 0u) + staggerDistance) * Y / real + 1;
    else E = colour ? 2u * SensorLineDistance * Y / real + 1 : 0;
    if (E != 0 && E < 2) E = 2;
  }
  if (E) {
    // Adds to the total left by CdRegSetParameters, so a second call without a new set-up would
    // count the extra lines again.
    scanTotalBytes += u64(E) * nativeLineBytes;
    nativeLineCount = nativeLineBytes ? u32(scanTotalBytes / nativeLineBytes) & 0xFFFF : 0;
  }

  // Channels.
  u32 channels = 3;
  const bool greyLike = mode == 1 || mode == 2;
  if (greyLike && info->sampleRate != 0) {
    channels = 1;
    putBits(R.at(0xE812), 6, 2, 1);
    putBits(R.at(0xE812), 0, 2, rgbOrder[info->channel]);
    putBits(R.at(0xE9CF), 6, 2, 2);
    putBits(R.at(0xEE0A), 0, 6, 0x06);
    // The chip scans one channel as its first, so the chosen channel's six exposure registers are
    // copied over the first block. The first channel is already in place.
    int from = -1;
    if (info->channel == rgbOrder[1]) from = 0xE839;
    else if (info->channel == rgbOrder[2]) from = 0xE83F;
    if (from > 0)
      for (int i = 0; i < 6; ++i) R.at(u16(0xE833 + i)) = R.at(u16(from + i));
  } else if (greyLike) {
    channels = 2;
    putBits(R.at(0xE812), 6, 2, 2);
    putBits(R.at(0xE812), 0, 2, sensorChannelGray[0]);
    putBits(R.at(0xE812), 2, 2, sensorChannelGray[1]);
    putBits(R.at(0xE9CF), 6, 2, 3);
  } else {
    putBits(R.at(0xE812), 6, 2, 3);
    putBits(R.at(0xE812), 0, 2, rgbOrder[0]);
    putBits(R.at(0xE812), 2, 2, rgbOrder[1]);
    putBits(R.at(0xE812), 4, 2, rgbOrder[2]);
    setBit(R.at(0xE9CF), 7, false);
    setBit(R.at(0xE9CF), 6, info->sampleRate == 1);
    putBits(R.at(0xEE0A), 4, 2, sensorChannelColor[0]);
    putBits(R.at(0xEE0A), 2, 2, sensorChannelColor[1]);
    putBits(R.at(0xEE0A), 0, 2, sensorChannelColor[2]);
  }

  // Depth.
  u32 B = info->width * channels;
  if (info->colorMode == 2 && mode != 3) {
    B = (B + 7) / 8;
    putBits(R.at(0xE9CF), 4, 2, 3);
  } else if (info->bitDepth == 12) {
    B *= 2;
    putBits(R.at(0xE9CF), 4, 2, 1);
  } else if (info->bitDepth == 16) {
    B *= 2;
    putBits(R.at(0xE9CF), 4, 2, 2);
  } else {
    putBits(R.at(0xE9CF), 4, 2, 0);
  }

  // Pixel window, the start always odd.
  putBits(R.at(0xE8C0), 0, 5, k);
  if (info->left == 0) info->left = 1;
  // In sensor pixels: left 100 with k 4 gives 400, raised to 401, and a width of 1000 ends at
  // 4401. The end follows the adjusted start, so the width is unchanged.
  u32 startPixel = info->left * k;
  if (startPixel % 2 == 0) ++startPixel;
  const u32 endPixel = info->width * k + startPixel;
  R.at(0xE8B0) = u8(startPixel);
  R.at(0xE8B1) = u8(startPixel >> 8);
  R.at(0xE8B2) = u8(endPixel);
  R.at(0xE8B3) = u8(endPixel >> 8);

  SetCCDTiming(m.Timing, image);
  setBit(R.at(0xE8D8), 6, platform->source != 1);
  setBit(R.at(0xE8D8), 7, platform->noE8D8Bit7 == 0);

  // Gamma memory.
  setBit(R.at(0xE9D0), 6, false);
  // Without gamma the motor tables start at address 0, so this must be settled before
  // CdMotorSetControl is called.
  gammaRamUnits = 0;
  if (platform->gammaOn && !greyAsColour) {
    setBit(R.at(0xE9D0), 6, true);
    putBits(R.at(0xE9D0), 0, 4, platform->gammaFormat & 0x0F);
    // Bits 2-3 of the format choose 256, 1024, 4096 or 16384 entries, and bit 0 adds one. Format 5
    // gives 1025, so the tables start at 0, 1025 and 2050 and take 193 units of 16.
    const u32 G = (256u << (2 * ((platform->gammaFormat >> 2) & 3))) + (platform->gammaFormat & 1);
    for (u32 t = 0; t < 3; ++t) {
      const u32 a = t * G;
      R.at(u16(0xE9B4 + 2 * t)) = u8(a);
      putBits(R.at(u16(0xE9B5 + 2 * t)), 0, 6, a >> 8);
    }
    gammaRamUnits = u16((3 * G + 15) / 16);
  }

  // Shading memory: dark at 0, then one unit of U per sensor channel.
  putBits(R.at(0xE9BF), 3, 2, platform->shadingRamMode & 3);
  setBit(R.at(0xE9CF), 3, platform->darkShadingOn);
  const bool bothOn = platform->darkShadingOn && platform->whiteShadingOn;
  // When both shadings are on and the RAM mode field is not 0, the white bit stays off.
  setBit(R.at(0xE9CF), 2, platform->whiteShadingOn && !(bothOn && (R.at(0xE9BF) & 0x18)));
  const u32 tablesOn = (platform->darkShadingOn ? 1u : 0u) + (platform->whiteShadingOn ? 1u : 0u);
  // Two bytes per sensor pixel for each table in use, spread over the RAM banks. A width of 1000
  // with k 4 and both tables gives 16000 bytes, 4000 per bank and U = 250 + 16 = 266.
  const u32 S = 2 * info->width * k * tablesOn;
  const u32 perBank = ceilDiv(S, ramBanks ? ramBanks : 4);
  const u32 U = (perBank + 15) / 16 + 16;
  R.at(0xE9BA) = 0;
  R.at(0xE9BB) = u8(U);
  R.at(0xE9BC) = u8(U >> 8);
  setBit(R.at(0xE9BF), 0, (U >> 16) & 1);
  R.at(0xE9BD) = u8(2 * U);
  R.at(0xE9BE) = u8(2 * U >> 8);
  putBits(R.at(0xE9BF), 1, 2, (2 * U) >> 16);
  put20(image, 0xE9C0, 0xE9C2, 0, 3 * U);

  // FIFO.
  const u32 F = ramSize - 16 * 3 * U;
  const u32 L = B / channels;
  const u32 banks = ramBanks ? ramBanks : 4;
  // RAM per bank for the lines that wait for one line distance: 1000 bytes per channel with a
  // delay of 12 over 4 banks is 3250.
  const u32 D = ceilDiv(L * ((R.at(0xE94A) & 0x3F) + 1), banks);
  u32 part = F;
  if (channels == 2) {
    part = (F - D + 1) / 2;
    put20(image, 0xE9C3, 0xE9C2, 4, (16 * 3 * U + D + part) / 16 + 1);
  } else if (channels == 3) {
    // The first channel gets part + 2 * D, the second part + D and the third part, which together
    // fill F; the channels with longer waits hold more lines.
    part = (F - 3 * D + 2) / 3;
    const u32 A2 = (16 * 3 * U + part + 2 * D) / 16 + 1;
    put20(image, 0xE9C3, 0xE9C2, 4, A2);
    put20(image, 0xE9C5, 0xE9C7, 0, (16 * A2 + part + D) / 16 + 1);
  }
  put20(image, 0xE9C8, 0xE9C7, 4, (ramSize - 1) / 16);
  // One channel's share less a single line, in 16-byte units.
  put20(image, 0xEF10, 0xEF12, 0, (part - ceilDiv(L, banks)) / 16);
  R.at(0xEF13) = 0;
  R.at(0xEF14) = 16;
  putBits(R.at(0xEF15), 0, 4, 0);

  // Placed after the line period and gamma size, which it reads, and before the line window, which
  // needs the top it adjusts and the multiplier it puts in 0xE8D6.
  platform->motorResult = i16(CdMotorSetControl(image, info, platform->motorFlag == 8 ? 8 : 0));

  // Line window.
  if (info->top == 0) info->top = 1;
  const u32 mult = R.at(0xE8D6) >> 4;
  const u32 first = info->top * mult;
  // The end allows for the software's extra lines and the longest chip delay: top 93, 1502 lines,
  // a delay of 26 and a multiplier of 1 end at 1621.
  const u32 last = (info->lines + E + (R.at(0xE94D) & 0x3F)) * mult + first;
  put20(image, 0xE8D0, 0xE8D4, 0, first);
  put20(image, 0xE8D2, 0xE8D4, 4, last);

  setBit(R.at(0xE801), 4, platform->e801Bit4 == 1);
  setBit(R.at(0xE801), 1, false);
  setBit(R.at(0xE801), 2, false);
  setBit(R.at(0xE963), 6, true);
  setBit(R.at(0xE963), 7, false);
  if (chipShading) {
    setBit(R.at(0xEE0B), 6, false);
    setBit(R.at(0xEE0B), 4, true);
    setBit(R.at(0xEE0B), 5, false);
  } else {
    putBits(R.at(0xEE0B), 0, 7, 0);
  }
  if (mode == 3) {
    // True grey must follow the depth and shading code above, since it overrides both. The depth
    // field in 0xE9CF takes the 16-bit code whatever was asked, and the requested depth goes into
    // 0xEE0B.
    const u32 n = info->width * channels;
    R.at(0xEE0C) = u8(n);
    R.at(0xEE0D) = u8(n >> 8);
    putBits(R.at(0xEE0E), 0, 2, n >> 16);
    putBits(R.at(0xE9CF), 4, 2, 2);
    setBit(R.at(0xEE0B), 6, true);
    if (revisionID == 0x21) {
      chipShading = 0;
      setBit(R.at(0xEE0B), 4, false);
    }
    const u32 depthCode = info->colorMode == 2 ? 0 : info->bitDepth == 12 ? 2 : info->bitDepth == 16 ? 3 : 0;
    putBits(R.at(0xEE0B), 2, 2, depthCode);
    // Turns gamma off but leaves gammaRamUnits alone, so the motor table addresses already set
    // still hold.
    setBit(R.at(0xE9D0), 6, false);
  }

  if (afe) {
    for (int c = 0; c < 3; ++c) {
      const u16 even = u16(0xE81A + 4 * c), odd = u16(0xE81C + 4 * c);
      R.at(even) = u8(afe->EvenOffset1[c]);
      // Bit 8 of the first offset shares a register with the 7-bit second one: 300 (0x12C) with a
      // second offset of 0x10 gives 0x2C and 0x90.
      R.at(u16(even + 1)) = u8(((afe->EvenOffset1[c] >> 8) & 1) << 7 | (afe->EvenOffset2[c] & 0x7F));
      R.at(odd) = u8(afe->OddOffset1[c]);
      R.at(u16(odd + 1)) = u8(((afe->OddOffset1[c] >> 8) & 1) << 7 | (afe->OddOffset2[c] & 0x7F));
      putBits(R.at(0xE813), 2 * c, 2, afe->PGAGain[c]);
      putBits(R.at(u16(0xE814 + c)), 0, 5, afe->Gain1[c]);
      putBits(R.at(u16(0xE817 + c)), 0, 5, afe->Gain2[c]);
    }
  }
  return kStatusOk;
}

// Reads a whole scan into buffer, then waits up to 1.5 seconds for the chip to stop. A null buffer
// returns success at once, without reading or waiting, and a failed read skips the wait.
u32 CChipDriver::CdRegGetData(u8* buffer, _SCAN_IMAGE_INFO* info, _SCAN_PLATFORM_INFO* platform) {
  if (!buffer) return kStatusOk;
  // An internal scan names its own line size; a host window's comes from the set-up.
  const u32 line = info->nativeLineBytes ? info->nativeLineBytes : nativeLineBytes;
  u64 bytes = u64(line) * info->lines;
  // Line sizes count 12-bit samples as two bytes, but they arrive packed, two samples in three
  // bytes.
  if (info->bitDepth == 12) bytes = bytes * 3 / 4;
  u32 st = kStatusOk;
  // When the chip keeps the data nothing is transferred and buffer stays untouched; only the wait
  // remains.
  if (!platform->chipKeepsData) st = USBGetVideoRam(bytes, buffer, nullptr);
  if (st == kStatusOk) st = CdWaitScanEnd(1500);
  return st;
}

}  // namespace velkdriver
