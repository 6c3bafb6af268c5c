// The flow-control operations that carry logic: the request check, the
// capability read, the derived sizes, the SET WINDOW block and the curve.
#include "FlowCtrl.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace velkdriver {
namespace {

// Turns a scan request into the blocks the scanner takes: a gamma curve for SEND and window
// descriptors for SET WINDOW. The request is stored by RT_FN_BackupParam, checked against limits
// that RT_FN_GetCapability derives from INQUIRY data, and copied to the working request.
// RT_FN_GetImageSize must then run before RT_FN_SetParam, because the window block carries its
// pixel and line counts. INQUIRY replies and the window block share the command buffer, so each
// overwrites the other.
void put16(u8* p, u32 v) { p[0] = u8(v >> 8), p[1] = u8(v); }
void put32(u8* p, u32 v) { put16(p, v >> 16), put16(p + 2, v); }

// The bit-width code of the curve header; 0 for a width without one.
u8 bitsCode(u8 bits) {
  switch (bits) {
    case 8: return 1;
    case 10: return 4;
    case 12: return 8;
    case 14: return 0x10;
    case 16: return 0x20;
    default: return 0;
  }
}

// Gives bits 2 and 3 of the curve header's first byte; the table count sits in the two bits below
// them.
u8 dropoutBits(u8 dropout) {
  switch (dropout) {
    case RT_DROPOUT_RED: return 4;
    case RT_DROPOUT_GREEN: return 8;
    case RT_DROPOUT_BLUE: return 0x0C;
    default: return 0;
  }
}

// Bytes per line of a request: line art eight pixels a byte, grey one
// sample, colour three.
double lineFactor(u8 composition) { return composition == 0 ? 1.0 / 8 : composition == 2 ? 1.0 : 3.0; }

}  // namespace

int CFlowCtrl::RT_FN_BackupParam(const RT_SCAN_PARAM* request) {
  // The caller's Length limits the copy, so a shorter structure leaves the remaining fields of
  // kept as they were. A null request changes only the gamma.
  if (request) std::memcpy(&kept, request, std::min<size_t>(request->Length, sizeof kept));
  workingGamma = 1700;
  return 0;
}

// Returns 0 for an acceptable request and 1 at the first rule broken. It tests the kept request,
// not the working copy.
int CFlowCtrl::RT_FN_CheckParam() {
  const RT_SCAN_PARAM& r = kept;
  if (r.Source > 3) return 1;
  if ((r.Source == 1 || r.Source == 3) && !(sourceCapability & 1)) return 1;
  if (r.Source == 2 && !(sourceCapability & 2)) return 1;
  if (r.Composition != 0 && r.Composition != 1 && r.Composition != 2 && r.Composition != 6) return 1;
  if (r.Dropout != 0 && r.Dropout != 0x80 && r.Dropout != 0x40 && r.Dropout != 0x20) return 1;
  if (!bitsCode(r.BitDepth) && r.BitDepth != 1) return 1;
  if ((r.Composition == 0 || r.Composition == 1) && r.BitDepth != 1) return 1;
  // maxResolution starts at 0, so requests are refused until RT_FN_GetCapability has filled it in.
  if (r.XResolution == 0 || r.XResolution > maxResolution || r.YResolution == 0 || r.YResolution > maxResolution)
    return 1;
  widthLimit = maxWidth;
  lengthLimit = maxLength;
  // The casts to int keep the subtraction signed: a limit of 0 becomes -1 and refuses any position
  // instead of wrapping to a huge value.
  if (int(r.Left) >= int(widthLimit) - 1 || int(r.Top) >= int(lengthLimit) - 1) return 1;
  if (!(r.Left < r.Right && r.Right <= widthLimit) || !(r.Top < r.Bottom && r.Bottom <= lengthLimit)) return 1;
  if (r.Reserved25 > 1) return 1;
  if (r.Composition == 2 && (r.Highlight == 0 || r.Shadow >= r.Highlight)) return 1;
  // Exactly one of the three low bits must be set, so 3 is refused as well as 0.
  const u8 f = r.Format & 0x1F;
  if ((f != 1 && f != 2 && f != 4) || (r.Format & 0xE0)) return 1;
  if (workingGamma == 0) return 1;
  return 0;
}

int CFlowCtrl::RT_FN_GetImageSize() {
  const RT_SCAN_PARAM& w = working;
  const double f = lineFactor(w.Composition);
  // Coordinates count 1200 to the inch. A width of 10200 at 300 dpi gives 2550 pixels, which makes
  // 7650 bytes in 8-bit colour; line art gives 318 bytes after truncation, and so 2544 pixels per
  // line.
  const i64 across = (i64(w.Right) - w.Left) * w.XResolution / 1200;
  const double bpl = std::max(0.0, std::trunc(double(across) * ((w.BitDepth + 7) / 8) * f));
  workingBytesPerLine = std::max<u32>(1, u32(bpl));
  const i64 down = (i64(w.Bottom) - w.Top) * w.YResolution / 1200;
  workingLines = u32(std::max<i64>(1, down));
  if (w.Composition < 2) {
    pixelsPerLine = workingBytesPerLine * 8;
  } else {
    pixelsPerLine = workingBytesPerLine;
    if (w.Composition == RT_COMPOSITION_COLOUR) pixelsPerLine /= 3;
    if (w.BitDepth > 8) pixelsPerLine /= 2;
  }
  const RT_SCAN_PARAM& k = kept;
  auto cap = [](double v) { return u32(std::clamp(v, 1.0, 4294967295.0)); };
  // These sizes come from the kept request and are rounded down only at the end, so they can
  // differ from the working ones. A width of 1002 at 300 dpi in 8-bit colour gives 751 bytes here
  // but 750 above. The clamp comes before the cast because converting an out-of-range double is
  // undefined.
  bytesPerLine = cap(lineFactor(k.Composition) * (double(k.Right) - k.Left) * k.XResolution / 1200 *
                     ((k.BitDepth + 7) / 8));
  lines = cap((double(k.Bottom) - k.Top) * k.YResolution / 1200);
  return 0;
}

int CFlowCtrl::RT_FN_GetCapability(void*) {
  if (rtsc->RTSC_INQUIRY(command, 5) != 0) return 3;
  // Byte 4 of the five-byte reply counts the bytes that follow it, so the full reply is that plus
  // 5, at most 260, which fits the command buffer.
  const u32 len = u32(command[4]) + 5;
  std::memset(command, 0, 256);
  if (rtsc->RTSC_INQUIRY(command, len) != 0) return 3;
  const u8* b = command;
  opticalResolution = u16(b[115] * 100 + b[148]);
  u16 maxRes = u16(b[116] * 100 + b[149]);
  // The multiplier falls as the reported resolution rises: 600 becomes 9600, 3200 becomes 32000
  // and 4800 becomes 38400.
  maxRes = u16(maxRes > 4000 ? maxRes * 8 : maxRes > 3000 ? maxRes * 10 : maxRes * 16);
  maxResolution = maxRes;
  windowResolution = opticalResolution;
  // Scales the reported extent to the optical resolution: 850 at 1200 dpi gives 850 * 12 = 10200.
  maxWidth = u16((b[118] << 8 | b[119]) * (opticalResolution / 100));
  maxLength = u16((b[120] << 8 | b[121]) * (opticalResolution / 100));
  descriptorLength = 89;
  return 0;
}

// Writes an 8-byte header and one 89-byte descriptor, or three for colour. It doesn't set every
// byte, so the caller must zero the buffer first, and colour needs 275 bytes of it.
void CFlowCtrl::SNF_WindowParamEncoding(u8* out) {
  const RT_SCAN_PARAM& w = working;
  const bool colour = w.Composition == RT_COMPOSITION_COLOUR;
  put16(out + 6, colour ? 267 : 89);
  u8* d = out;  // descriptor bytes keep the block's numbering
  d[8] = colour ? 1 : 0;
  put16(d + 10, w.XResolution);
  put16(d + 12, w.YResolution);
  put32(d + 14, w.Left);
  put32(d + 18, w.Top);
  put32(d + 22, u32(w.Right - w.Left) & 0xFFFF);
  put32(d + 26, u32(w.Bottom - w.Top) & 0xFFFF);
  d[30] = u8(w.Brightness);
  d[31] = w.Threshold;
  d[32] = u8(w.Contrast);
  d[33] = colour ? 5 : w.Composition;
  d[34] = w.BitDepth;
  d[37] = u8((w.Composition < 2 ? 0x80 : 0) | 0x03);
  d[49] = colour ? 0x80 : w.Dropout;
  if (w.Composition < 2) {
    d[50] = 255;
    d[51] = 0;
  } else {
    d[50] = u8(w.Highlight);
    d[51] = u8(w.Shadow);
  }
  // Depends on gammaSent, so the curve has to be handled before the block is encoded.
  d[54] = gammaSent && w.Composition > 1 ? 0 : 15;
  d[55] = w.Source == 1 ? 1 : w.Source == 3 ? 2 : 0;
  d[56] = 1;
  d[66] = w.Format;
  put32(d + 76, pixelsPerLine);
  put32(d + 80, workingLines);
  put16(d + 84, windowResolution);
  put16(d + 86, windowResolution);
  d[88] = w.Reserved11;
  if (colour) {
    const u8 dropouts[3] = {0x80, 0x40, 0x20};
    // The first descriptor must be complete before it is copied. The copies start at bytes 97 and
    // 186 and differ only in the window number, 2 and 3, and the dropout byte, whose index is
    // reduced by 8 because copy starts at the descriptor.
    for (int c = 1; c < 3; ++c) {
      u8* copy = out + 8 + 89 * c;
      std::memcpy(copy, out + 8, 89);
      copy[0] = u8(c + 1);
      copy[49 - 8] = dropouts[c];
    }
  }
}

std::vector<u8> CFlowCtrl::SNF_CreateGammaCurve(u32 gamma, u8 dropout, u8 tables, u8 inputBits, u8 outputBits) {
  const u32 n = 1u << inputBits;
  const u32 entryBytes = outputBits > 8 ? 2 : 1;
  std::vector<u8> block(6 + size_t(tables) * n * entryBytes, 0);
  block[0] = u8(tables | 0x20 | dropoutBits(dropout));
  block[2] = bitsCode(inputBits);
  block[4] = bitsCode(outputBits);
  // Shadow and highlight are 8-bit levels scaled to the output width: a shadow of 16 becomes 4096
  // for 16-bit output.
  const u32 low = u32(working.Shadow) << (outputBits - 8), high = u32(working.Highlight) << (outputBits - 8);
  const double exponent = 1000.0 / double(gamma ? gamma : 1000);
  u8* t = block.data() + 6;
  for (u32 i = 0; i < n; ++i) {
    // Gamma is in thousandths, so 1000 gives a straight line. With 1700 and 8 bits, entry 128 is
    // 0.5 to the power 0.588, times 256, which gives 170.
    u32 v = u32(std::pow(double(i) / n, exponent) * double(1u << outputBits));
    // std::clamp needs its lower bound not to exceed the upper one; the inner max keeps that true
    // when shadow is above highlight.
    v = std::clamp(v, low, std::max(low, high));
    if (entryBytes == 1) {
      t[i] = u8(v);
    } else {
      const u16 e = u16(v);
      std::memcpy(t + 2 * i, &e, 2);
    }
  }
  for (u8 k = 1; k < tables; ++k) std::memcpy(t + size_t(k) * n * entryBytes, t, size_t(n) * entryBytes);
  return block;
}

std::vector<u8> CFlowCtrl::SNF_ReBuildNewCurve(const RT_GAMMA_CURVE* curve, bool* refused) {
  *refused = curve->TableCount == 0 || curve->TableCount > 3 || !bitsCode(curve->InputBits) ||
             !bitsCode(curve->OutputBits);
  if (*refused) return {};
  const u8 channelBits = curve->Channel == 1 ? 4 : curve->Channel == 2 ? 8 : curve->Channel == 3 ? 0x0C : 0;
  const size_t bytes = (size_t(curve->TableCount) << curve->InputBits) * (curve->OutputBits > 8 ? 2 : 1);
  std::vector<u8> block(6 + bytes, 0);
  block[0] = u8(curve->TableCount | 0x20 | channelBits);
  block[2] = bitsCode(curve->InputBits);
  block[4] = bitsCode(curve->OutputBits);
  // DataOffset counts from the start of the curve structure, and the caller's memory must hold all
  // the table bytes from there. Entries are copied unchanged.
  std::memcpy(block.data() + 6, reinterpret_cast<const u8*>(curve) + curve->DataOffset, bytes);
  return block;
}

// Only the gamma and the curve come from the request passed in; everything else comes from the
// working copy. Returns 1 for a null request or a refused curve and 3 when the device rejects a
// command.
int CFlowCtrl::RT_FN_SetParam(void*, const RT_SCAN_PARAM* request) {
  if (!request) return 1;
  workingGamma = request->Gamma;
  const auto* curve = static_cast<const RT_GAMMA_CURVE*>(request->GammaCurve);
  if (working.Composition >= 2) {
    std::vector<u8> block;
    if (curve) {
      bool refused = false;
      block = SNF_ReBuildNewCurve(curve, &refused);
      if (refused) return 1;
    } else {
      const u8 bits = working.BitDepth > 8 ? 16 : 8;
      block = SNF_CreateGammaCurve(workingGamma, working.Dropout,
                                   working.Composition == RT_COMPOSITION_COLOUR ? 3 : 1, bits, bits);
    }
    gammaSent = 1;
    if (rtsc->RTSC_SEND(block.data(), u32(block.size())) != 0) return 3;
  }
  std::memset(command, 0, sizeof command);
  SNF_WindowParamEncoding(command);
  const u32 len = working.Composition == RT_COMPOSITION_COLOUR ? 3u * descriptorLength + 8 : descriptorLength + 8u;
  return rtsc->RTSC_SET_WINDOWS(command, len) != 0 ? 3 : 0;
}

}  // namespace velkdriver
