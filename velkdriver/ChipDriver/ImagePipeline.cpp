// The image read pipeline: whole native lines from the scan-data ring through
// a pre-read buffer, unpacked, stripped of padding, arranged in software when
// the chip did not align the rows, made true grey, and scaled.
//
// Threads: the caller's thread only; the ring is filled by the task.
#include <cstdlib>
#include <cstring>

#include "ChipDriver.h"
#include "ImagePipeline.h"

namespace velkdriver {
namespace {

// Belongs to a running scan: allocated by CdImageStartScan and freed by CdImageStopScan. It is
// shared by the whole module, so only one scan can be read at a time.
u8* gpPreReadBuffer = nullptr;
// Capacity in bytes, kept at a whole number of native lines so that a chunk never splits one.
u32 gPreReadBufferSize = 0;
// The start's result: reads are refused after a failed start.
u32 gStartStatus = kStatusBadRequest;

// State of the arrangement readers, set up when the buffer is allocated.
struct ArrangeState {
  // The arrangement buffer is used as a ring of whole lines; every position below is a byte offset
  // taken modulo this size.
  u32 size = 0;
  u32 fill = 0;            // where the next native line goes
  u32 b = 1;               // bytes per sample
  u32 offset[3] = {};      // rows without stagger (or the even rows)
  u32 odd[3] = {};         // the odd rows with stagger
  bool halfLine = false;
  bool stagger = false;
};
// Valid only while the driver's pArrangeBuffer is set; a null buffer makes the next arranged read
// set it up afresh.
ArrangeState gArrange;

enum class Reader { Plain, Colour, TrueGreyFromColour, StaggerGrey };

// nativeLineBytes counts 12-bit samples as two bytes each, but they arrive packed, two samples in
// three bytes: a 4,000-byte line travels as 3,000.
u32 travelBytes(const CChipDriver& d) {
  return d.scanImage.bitDepth == 12 ? d.nativeLineBytes * 3 / 4 : d.nativeLineBytes;
}

const u8* gammaOf(const CChipDriver& d) { return d.gammaOn ? d.gammaTable[0] : nullptr; }

u16 rd16(const u8* p) { return u16(p[0] | p[1] << 8); }
void wr16(u8* p, u32 v) {
  p[0] = u8(v);
  p[1] = u8(v >> 8);
}

}  // namespace

// Two samples from every three bytes, as 16-bit little-endian words.
void UnpackData(u8* destination, const u8* source, u32 outputBytes) {
  // Source bytes AB CD EF become 0x0ABC and 0x0DEF. Four output bytes make one pair.
  u32 pairs = outputBytes / 4;
  for (u32 i = 0; i < pairs; ++i, source += 3, destination += 4) {
    wr16(destination, u32(source[0]) << 4 | source[1] >> 4);
    wr16(destination + 2, u32(source[1] & 0x0F) << 8 | source[2]);
  }
  // An odd sample count leaves one sample, taken from one and a half source bytes.
  if (outputBytes % 4) wr16(destination, u32(source[0]) << 4 | source[1] >> 4);
}

namespace {

// Takes k whole native lines from the ring into the pre-read buffer.
u32 takeLines(CChipDriver& d, u32 k) {
  return d.USBGetVideoRamEx(u64(k) * travelBytes(d), gpPreReadBuffer, nullptr);
}

// Limits a request to what the pre-read buffer holds. With a 30,000-byte buffer and 3,000-byte
// lines, a wish for 25 lines gives 10. A result of 0 means no usable buffer, and callers must stop
// on it or they would loop forever.
u32 chunkLines(const CChipDriver& d, u32 wanted) {
  const u32 u = travelBytes(d);
  const u32 fits = u ? gPreReadBufferSize / u : 0;
  return wanted < fits ? wanted : fits;
}

}  // namespace

namespace {

// Delivers lines that the chip has already made grey, applying gamma or the line-art threshold on
// the way. Any failure to get data is reported as kStatusNoImageData, whatever the ring's own
// status was.
u32 ImageHandleTrueGray(CChipDriver& d, u8* destination, u32 length, u8 mode) {
  const u32 u = travelBytes(d);
  const u8* G = gammaOf(d);
  // Line art packs eight pixels to a byte, rounded up: 1,001 pixels need 126 bytes. A remainder of
  // the requested length smaller than one line is left unwritten.
  const u32 line = mode == 2 ? (d.nativeLinePixels + 7) / 8 : d.lineBytes;
  if (line == 0) return kStatusOk;
  u32 lines = length / line;
  while (lines > 0) {
    const u32 k = chunkLines(d, lines);
    if (k == 0) return kStatusNoMemory;
    if (takeLines(d, k) != kStatusOk) return kStatusNoImageData;
    for (u32 i = 0; i < k; ++i, destination += line) {
      // The source moves by the full native line and the destination by the shorter delivered one,
      // which is how the padding drops out.
      const u8* src = gpPreReadBuffer + u64(i) * u;
      if (mode == 2) {
        std::memset(destination, 0, line);
        // Samples at or above the threshold set their bit, with the leftmost pixel in the highest
        // bit. The line was cleared first because bits are only ever added.
        for (u32 p = 0; p < d.nativeLinePixels; ++p)
          if (src[p] >= d.BinaryThresholdH) destination[p / 8] |= u8(0x80 >> (p % 8));
      } else if (d.scanImage.bitDepth == 12) {
        UnpackData(destination, src, line);
        if (G)
          for (u32 p = 0; p < d.linePixels; ++p) {
            // The gamma table has 8-bit entries, so the upper eight of the twelve bits go through
            // it and the lower four are kept: 0xABC becomes G[0xAB] followed by C.
            const u16 v = rd16(destination + 2 * p);
            wr16(destination + 2 * p, (v & 0x0F) | u32(G[(v >> 4) & 0xFF]) << 4);
          }
      } else if (!G) {
        std::memcpy(destination, src, line);
      } else if (d.scanImage.bitDepth == 16) {
        // Samples are little-endian, so the second byte is the high one; it goes through gamma
        // while the low byte passes unchanged.
        for (u32 p = 0; p < d.linePixels; ++p) wr16(destination + 2 * p, src[2 * p] | u32(G[src[2 * p + 1]]) << 8);
      } else {
        for (u32 p = 0; p < line; ++p) destination[p] = G[src[p]];
      }
    }
    lines -= k;
  }
  return kStatusOk;
}

// Serves both the plain reader and the arrangement buffer. In arrange mode 2 the grey handling is
// skipped, so the arrangement code receives samples that are unpacked but otherwise untouched.
u32 CdReadScanningData(CChipDriver& d, u8* destination, u32 length) {
  if (d.scanImage.colorMode != 0 && d.scanImage.channel == 3 && d.arrangeMode != 2)
    return ImageHandleTrueGray(d, destination, length, d.scanImage.colorMode);
  const u32 n = d.lineBytes;
  if (n == 0) return kStatusOk;
  const u32 u = travelBytes(d);
  u32 lines = length / n;
  while (lines > 0) {
    const u32 k = chunkLines(d, lines);
    if (k == 0) return kStatusNoMemory;
    const u32 st = takeLines(d, k);
    if (st != kStatusOk) return st;
    for (u32 i = 0; i < k; ++i, destination += n) {
      const u8* src = gpPreReadBuffer + u64(i) * u;
      if (d.scanImage.bitDepth == 12) UnpackData(destination, src, n);
      else std::memcpy(destination, src, n);
    }
    lines -= k;
  }
  return kStatusOk;
}

// Arrange mode 2 means the rows are aligned here in software; in other modes the lines are taken
// as they come. Channel 3 selects true grey, which software arranging must build from all three
// colours.
Reader unscaledReader(const CChipDriver& d) {
  if (d.arrangeMode != 2) return Reader::Plain;
  if (d.scanImage.colorMode == 0) return Reader::Colour;
  if (d.scanImage.channel == 3) return Reader::TrueGreyFromColour;
  return Reader::StaggerGrey;
}

// The line a reader delivers; chip-made true grey as line art packs the
// native line's samples into bits.
u32 deliveredLine(const CChipDriver& d, Reader r) {
  if (r == Reader::Plain && d.scanImage.colorMode == 2 && d.scanImage.channel == 3) return (d.nativeLinePixels + 7) / 8;
  // Grey made from colour gives one sample for every three in the line.
  return r == Reader::TrueGreyFromColour ? d.lineBytes / 3 : d.lineBytes;
}

// Sets up the arrangement buffer and its row offsets, filled with lines.
u32 setUpArrangement(CChipDriver& d, Reader r) {
  ArrangeState& s = gArrange;
  s = ArrangeState{};
  const u32 n = d.lineBytes;
  // 12-bit samples are already unpacked to 16-bit words when they reach this buffer, so they count
  // two bytes.
  s.b = d.scanImage.bitDepth == 8 ? 1 : 2;
  s.stagger = d.staggerOn == 1;
  const u32 sd = d.staggerDistance;
  const u32 real = d.RealSensorResolution ? d.RealSensorResolution : 1;
  if (r == Reader::StaggerGrey) {
    // The ring must span both sensor rows, sd lines apart. For grey, the odd row's offset also
    // includes one sample, which mergeLine allows for; line art selects by bit mask and needs
    // none.
    s.size = n * (sd + 1);
    s.offset[0] = 0;
    s.odd[0] = n * sd + (d.scanImage.colorMode == 1 ? s.b : 0);
  } else {
    // The sensor's row distance is converted to lines at the scan resolution: a distance of 24 at
    // 600 dpi on a 2,400 dpi sensor gives 6 lines.
    const u32 a = d.SensorType == 1 ? (u32(d.SensorLineDistance) * d.scanImage.yDpi / real) & 0xFFFF : 0;
    if (a != 0) {
      s.size = s.stagger ? n * (2 * a + sd + 1) : n * (2 * a + 1);
      for (int c = 0; c < 3; ++c) s.offset[c] = n * a * d.rgbOrder[c] + c * s.b;
    } else if (s.stagger) {
      // Stagger without row distance: the rows of one line, odd pixels later.
      s.size = n * (sd + 1);
      for (int c = 0; c < 3; ++c) s.offset[c] = c * s.b;
    } else {
      s.size = 2 * n;
      s.halfLine = 2u * d.SensorLineDistance * d.scanImage.yDpi / real == 1;
      for (int c = 0; c < 3; ++c) s.offset[c] = (s.halfLine ? n * (d.rgbOrder[c] / 2) : 0) + c * s.b;
    }
    if (s.stagger)
      for (int c = 0; c < 3; ++c) s.odd[c] = s.offset[c] + n * sd + 3 * s.b;
  }
  d.pArrangeBuffer = static_cast<u8*>(std::malloc(s.size ? s.size : 1));
  if (!d.pArrangeBuffer) return kStatusNoMemory;
  // The ring is filled completely before the first merge, because that line already needs samples
  // from the last row.
  const u32 st = CdReadScanningData(d, d.pArrangeBuffer, s.size);
  if (st != kStatusOk) return st;
  for (int c = 0; c < 3; ++c) {
    s.offset[c] %= s.size;
    s.odd[c] %= s.size;
  }
  s.fill = 0;
  return kStatusOk;
}

// One delivered line from the row positions.
void mergeLine(CChipDriver& d, Reader r, u8* out) {
  // Only reads the ring; arrangeRead moves the positions on afterwards.
  const ArrangeState& s = gArrange;
  const u8* buf = d.pArrangeBuffer;
  const u32 n = d.lineBytes;
  const u32 b = s.b;
  const u8* G = gammaOf(d);
  if (r == Reader::StaggerGrey) {
    const u8* even = buf + s.offset[0];
    const u8* odd = buf + s.odd[0];
    if (d.scanImage.colorMode == 2) {
      // Bits run from the highest down, so 0xAA holds pixels 0, 2, 4 and 6 from the even row and
      // 0x55 the odd ones.
      for (u32 i = 0; i < n; ++i) out[i] = u8((even[i] & 0xAA) | (odd[i] & 0x55));
      return;
    }
    const u32 count = n / b;
    for (u32 j = 0; j < count; ++j) {
      // Sample 2j from the even row, 2j + 1 from the odd row; an odd count
      // fills the last sample from the even row.
      const u8* from = (j % 2 == 1) ? odd + (j - 1) * b : even + j * b;
      std::memcpy(out + j * b, from, b);
    }
    return;
  }
  const u32 count = n / (3 * b);
  const bool trueGrey = r == Reader::TrueGreyFromColour;
  for (u32 p = 0; p < count; ++p) {
    u32 sample[3];
    for (int c = 0; c < 3; ++c) {
      const u8* at;
      if (s.stagger && p % 2 == 1) at = buf + s.odd[c] + (p - 1) * 3 * b;
      else at = buf + s.offset[c] + p * 3 * b;
      sample[c] = b == 1 ? at[0] : rd16(at);
      if (s.halfLine && b == 1 && d.rgbOrder[c] == 1) {
        // Half a line apart: the mean of this line and the next one.
        const u32 next = (s.offset[c] + n) % s.size;
        sample[c] = (sample[c] + buf[next + p * 3 * b]) / 2;
      }
    }
    if (trueGrey) {
      // The three colours are added, not averaged, and clipped at full scale: 90 + 80 + 70 gives
      // 240, while three times 100 gives 255.
      const u32 sum = sample[0] + sample[1] + sample[2];
      if (b == 1) {
        const u32 v = sum > 255 ? 255 : sum;
        out[p] = G ? G[v] : u8(v);
      } else {
        u32 v = sum > 0xFFFF ? 0xFFFF : sum;
        if (G) v = (v & 0xFF) | u32(G[v >> 8]) << 8;
        wr16(out + 2 * p, v);
      }
    } else {
      for (int c = 0; c < 3; ++c) {
        if (b == 1) out[3 * p + c] = u8(sample[c]);
        else wr16(out + (3 * p + c) * 2, sample[c]);
      }
    }
  }
}

// Each pass merges one line, then reads one native line over the oldest and moves every position
// forward. The buffer is therefore always ready for the next call.
u32 arrangeRead(CChipDriver& d, Reader r, u8* destination, u32 length) {
  const u32 out = deliveredLine(d, r);
  if (out == 0) return kStatusOk;
  if (!d.pArrangeBuffer) {
    const u32 st = setUpArrangement(d, r);
    if (st != kStatusOk) return st;
  }
  ArrangeState& s = gArrange;
  const u32 n = d.lineBytes;
  const u32 lines = length / out;
  for (u32 i = 0; i < lines; ++i, destination += out) {
    mergeLine(d, r, destination);
    d.bytesLeft = d.bytesLeft > d.nativeLineBytes ? d.bytesLeft - d.nativeLineBytes : 0;
    // After the last line of the image there is nothing to refill with; reading on would ask the
    // ring for data beyond the scan.
    if (i + 1 == lines && d.bytesLeft == 0) break;
    const u32 st = CdReadScanningData(d, d.pArrangeBuffer + s.fill, n);
    if (st != kStatusOk) return st;
    for (int c = 0; c < 3; ++c) {
      s.offset[c] = (s.offset[c] + n) % s.size;
      s.odd[c] = (s.odd[c] + n) % s.size;
    }
    s.fill = (s.fill + n) % s.size;
  }
  return kStatusOk;
}

u32 readUnscaled(CChipDriver& d, u8* destination, u32 length) {
  const Reader r = unscaledReader(d);
  if (r == Reader::Plain) return CdReadScanningData(d, destination, length);
  return arrangeRead(d, r, destination, length);
}

}  // namespace

// X scaling, each channel by itself; line art bit by bit.
void ScaleXUp(u8* destination, u16 rX, u32 outPixels, const u8* source, u16 nX, u32 sourcePixels, u16 format) {
  // Formats 1 and 2 carry three channels, 2 and 4 use 16-bit samples, and 3 is packed line art.
  const u32 channels = (format == 1 || format == 2) ? 3 : 1;
  const u32 b = (format == 2 || format == 4) ? 2 : 1;
  if (format == 3) std::memset(destination, 0, (outPixels + 7) / 8);
  for (u32 c = 0; c < channels; ++c) {
    auto sample = [&](u32 p) -> u32 {
      if (format == 3) return (source[p / 8] >> (7 - p % 8)) & 1;
      const u8* at = source + (p * channels + c) * b;
      return b == 1 ? at[0] : rd16(at);
    };
    // Starting above rX makes the first pass load the second sample and begin half a source step
    // in. From 300 to 600 dpi the accumulator starts at 750 and drops to 150, so the first pixel
    // is 450 parts sample 0 and 150 parts sample 1, and the second is 150 and 450. One subtraction
    // per pixel is enough only while nX is no larger than rX.
    u32 acc = u32(rX) + nX / 2;
    u32 taken = 0;
    u32 prev = sample(0), cur = prev;
    for (u32 o = 0; o < outPixels; ++o) {
      if (acc >= rX) {
        acc -= rX;
        prev = cur;
        // At the right edge the last sample is kept and repeated.
        if (taken + 1 < sourcePixels) cur = sample(++taken);
      }
      const u64 weighted = u64(cur) * acc + u64(prev) * (rX - acc);
      if (format == 3) {
        if (weighted > rX / 2u) destination[o / 8] |= u8(0x80 >> (o % 8));
      } else {
        const u32 v = u32(weighted / rX);
        u8* at = destination + (o * channels + c) * b;
        if (b == 1) at[0] = u8(v);
        else wr16(at, v);
      }
      acc += nX;
    }
  }
}

void ScaleXDown(u8* destination, u16 rX, u32 outPixels, const u8* source, u16 nX, u32 sourcePixels, u16 format) {
  const u32 channels = (format == 1 || format == 2) ? 3 : 1;
  const u32 b = (format == 2 || format == 4) ? 2 : 1;
  if (format == 3) std::memset(destination, 0, (outPixels + 7) / 8);
  for (u32 c = 0; c < channels; ++c) {
    auto sample = [&](u32 p) -> u32 {
      if (sourcePixels == 0) return 0;
      if (p >= sourcePixels) p = sourcePixels - 1;  // past the end the last pixel serves again
      if (format == 3) return (source[p / 8] >> (7 - p % 8)) & 1;
      const u8* at = source + (p * channels + c) * b;
      return b == 1 ? at[0] : rd16(at);
    };
    // Each source pixel adds rX, and an output pixel is complete at nX. From 600 to 400 dpi, pixel
    // 0 adds 400; pixel 1 brings 800, so 200 parts of it finish the first output and the other 200
    // start the second, which pixel 2 completes.
    u32 acc = 0;
    u64 sum = 0;
    u32 done = 0;
    // The loop is bounded by output pixels, so it may ask for samples beyond the source.
    for (u32 p = 0; done < outPixels; ++p) {
      const u32 s = sample(p);
      acc += rX;
      if (acc < nX) {
        sum += u64(s) * rX;
        continue;
      }
      acc -= nX;
      const u64 total = sum + u64(s) * (rX - acc);
      if (format == 3) {
        if (total > rX / 2u) destination[done / 8] |= u8(0x80 >> (done % 8));
      } else {
        const u32 v = u32(total / nX);
        u8* at = destination + (done * channels + c) * b;
        if (b == 1) at[0] = u8(v);
        else wr16(at, v);
      }
      sum = u64(s) * acc;
      ++done;
    }
  }
}

namespace {

// Fetches one unscaled line through the same path as unscaled reads, so arrangement and grey
// conversion happen before scaling.
u32 readScaleSource(CChipDriver& d) {
  const Reader r = unscaledReader(d);
  return readUnscaled(d, d.pScaleSource, deliveredLine(d, r));
}

void scaleX(CChipDriver& d, u8* into) {
  const u32 sourcePixels = d.linePixels;
  if (d.scaleMode == 1)
    ScaleXDown(into, d.reqXDpi, d.outPixels, d.pScaleSource, d.scanImage.xDpi, sourcePixels, d.pixelFormat);
  else
    ScaleXUp(into, d.reqXDpi, d.outPixels, d.pScaleSource, d.scanImage.xDpi, sourcePixels, d.pixelFormat);
}

// The pointers are cleared so that a second call does nothing and readScaled can tell the buffers
// are gone.
void freeScaleBuffers(CChipDriver& d) {
  std::free(d.pScaleSource);
  std::free(d.pScalePrev);
  std::free(d.pScaleNext);
  d.pScaleSource = d.pScalePrev = d.pScaleNext = nullptr;
}

// Also reads the first line or lines, so the scan task must already be running.
u32 allocScaleBuffers(CChipDriver& d) {
  d.pScaleSource = static_cast<u8*>(std::calloc(1, d.lineBytes + 64));
  d.pScalePrev = static_cast<u8*>(std::calloc(1, d.outLineBytes + 64));
  d.pScaleNext = static_cast<u8*>(std::calloc(1, d.outLineBytes + 64));
  if (!d.pScaleSource || !d.pScalePrev || !d.pScaleNext) {
    freeScaleBuffers(d);
    return kStatusNoMemory;
  }
  u32 st = readScaleSource(d);
  if (d.scaleMode == 1) {
    d.scaleAccum = d.scanImage.yDpi;
    scaleX(d, d.pScalePrev);
  } else {
    d.scaleAccum = 0;
    scaleX(d, d.pScalePrev);
    // Scaling up blends between two neighbouring lines, so both must be present before the first
    // output.
    st = readScaleSource(d);
    scaleX(d, d.pScaleNext);
  }
  return st;
}

// A line formed from A and B with weights t and (whole - t).
void formLine(CChipDriver& d, u8* out, const u8* A, const u8* B, u32 t, u32 whole, u32 threshold, bool down) {
  const u32 bytes = d.outLineBytes;
  // Line art adds the weights of the set bits and compares the sum with the threshold, because
  // bits cannot be averaged.
  if (d.pixelFormat == 3) {
    std::memset(out, 0, bytes);
    for (u32 p = 0; p < d.outPixels; ++p) {
      const u32 a = (A[p / 8] >> (7 - p % 8)) & 1, b = (B[p / 8] >> (7 - p % 8)) & 1;
      const u32 v = (a ? t : 0) + (b ? whole - t : 0);
      if (v > threshold) out[p / 8] |= u8(0x80 >> (p % 8));
    }
    return;
  }
  if (d.pixelFormat == 2 || d.pixelFormat == 4) {
    for (u32 i = 0; i < bytes / 2; ++i)
      wr16(out + 2 * i, u32((u64(rd16(A + 2 * i)) * t + u64(rd16(B + 2 * i)) * (whole - t)) / whole));
    return;
  }
  // When scaling up, t can exceed the whole: from 300 to 600 dpi it reaches 600 against 300. The
  // subtraction below would wrap round in unsigned arithmetic, so line A is copied as it is.
  if (!down && t >= whole) {
    std::memcpy(out, A, bytes);
    return;
  }
  for (u32 i = 0; i < bytes; ++i) out[i] = u8((u32(A[i]) * t + u32(B[i]) * (whole - t)) / whole);
}

u32 readScaled(CChipDriver& d, u8* destination, u32 length) {
  if (!d.pScaleSource) return kStatusNoMemory;
  const u32 out = d.outLineBytes;
  if (out == 0) return kStatusOk;
  const u32 nY = d.scanImage.yDpi, rY = d.reqYDpi;
  // The accumulator is kept in the driver between calls, so an image can be fetched in pieces
  // without a seam.
  u32 t = d.scaleAccum;
  for (u32 line = 0; line < length / out; ++line, destination += out) {
    u32 st = kStatusOk;
    if (d.scaleMode == 1) {
      // Takes in native lines until one output line is formed; several may pass without producing
      // any.
      for (;;) {
        st = readScaleSource(d);
        scaleX(d, d.pScaleNext);
        t += rY;
        const bool formed = t > nY;
        if (formed) {
          t -= nY;
          formLine(d, destination, d.pScalePrev, d.pScaleNext, t, nY, rY, true);
        }
        // The newest line becomes the previous one by exchanging pointers, and its old buffer is
        // reused for the next.
        std::swap(d.pScalePrev, d.pScaleNext);
        if (formed || st != kStatusOk) break;
      }
    } else {
      t += nY;
      const bool due = t > rY;
      if (due) t -= rY;
      // 8-bit weights against the native resolution, 16-bit and line art
      // against the requested one, as the chip's driver does.
      const bool eight = d.pixelFormat == 0 || d.pixelFormat == 1;
      // The line is formed from the current pair first; only afterwards does the pair move on by
      // one native line.
      formLine(d, destination, d.pScalePrev, d.pScaleNext, t, eight ? nY : rY, rY / 2, false);
      if (due) {
        st = readScaleSource(d);
        std::swap(d.pScalePrev, d.pScaleNext);
        scaleX(d, d.pScaleNext);
      }
    }
    d.scaleAccum = u16(t);
    if (st != kStatusOk) return st;
  }
  return kStatusOk;
}

void freeArrangement(CChipDriver& d) {
  std::free(d.pArrangeBuffer);
  d.pArrangeBuffer = nullptr;
}

}  // namespace

// Prepares a scan for reading: device settings, pre-read buffer, ring task and then scale buffers.
// The result is kept in gStartStatus, which gates every later read.
u32 CChipDriver::CdImageStartScan() {
  freeArrangement(*this);
  u8 ee00 = 0;
  if (USBExecCommand(0x20, 0xEE00, 1, &ee00) == kStatusOk) {
    // Only bit 2 of the register is changed, cleared for 16-bit scans and set for the others. If
    // the read fails, nothing is written back.
    ee00 = scanImage.bitDepth == 16 ? u8(ee00 & ~0x04) : u8(ee00 | 0x04);
    USBExecCommand(0x21, 0xEE00, 1, &ee00);
  }
  u8 threshold = 0;
  // The chip's own threshold replaces the one from the profile when it can be read.
  if (USBExecCommand(0x20, 0xE9A1, 1, &threshold) == kStatusOk) BinaryThresholdH = threshold;
  const u32 u = travelBytes(*this);
  std::free(gpPreReadBuffer);
  gpPreReadBuffer = nullptr;
  gPreReadBufferSize = 0;
  if (u == 0) return gStartStatus = kStatusBadRequest;
  // Rounded down to whole lines: 8,388,608 bytes with 3,000-byte lines gives 2,796 lines, or
  // 8,388,000 bytes. A line longer than the set size still gets room for one.
  u32 size = u * (dmaBufferSize / u);
  if (size < u) size = u;
  // Plain heap memory: a retry loop on the handle table would walk its
  // search hint to the end of the table.
  while (size >= u && !(gpPreReadBuffer = static_cast<u8*>(std::malloc(size)))) size -= u;
  if (!gpPreReadBuffer) return gStartStatus = kStatusNoMemory;
  gPreReadBufferSize = size;
  u32 st = StartGetScanData();
  // This must follow the task's start, since filling the scale buffers already takes lines from
  // the ring.
  if (st == kStatusOk && scaleMode != 0) st = allocScaleBuffers(*this);
  // A start that could not set up its buffers or task says so, and the reads
  // are refused, rather than reading through missing buffers.
  return gStartStatus = st;
}

// Delivers as many whole lines as fit in the given length, scaled or not. Before a successful
// start, and after a stop, it returns the stored status without touching the destination.
u32 CChipDriver::CdImageGetData(u8* destination, const u32* length) {
  if (gStartStatus != kStatusOk) return gStartStatus;
  if (!destination || !length) return kStatusBadRequest;
  if (scaleMode != 0) return readScaled(*this, destination, *length);
  return readUnscaled(*this, destination, *length);
}

u32 CChipDriver::CdImageStopScan() {
  StopGetScanData();
  std::free(gpPreReadBuffer);
  gpPreReadBuffer = nullptr;
  gPreReadBufferSize = 0;
  freeArrangement(*this);
  // Uses the same scaleMode test as the start, so the mode must not change while a scan is open.
  if (scaleMode != 0) freeScaleBuffers(*this);
  // Reads are refused again until the next successful start.
  gStartStatus = kStatusBadRequest;
  u8 zero = 0;
  USBExecCommand(0x80, 0, 1, &zero);
  return kStatusOk;
}

}  // namespace velkdriver
