// The image stream: the scene coded by page, channel, line and pixel, the
// geometry a START takes from MODE SELECT and SET WINDOW, the line layouts
// by depth with their status bytes, the channel delays of scans without
// hardware packing, YCC line pairs and the feeder stack's pages. One START
// makes one stream; the sides of a feeder scan follow each other in it with
// nothing between them, and zero bytes pad every transfer after its end.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "kelvo_impl.h"

namespace zksim::kelvo {

// --- Scene -----------------------------------------------------------------------

uint8_t scene8(uint32_t page, int channel, int64_t line, uint32_t pixel) {
  return uint8_t(uint64_t(pixel) * 3 + uint64_t(line) * 5 + uint64_t(channel) * 61 + uint64_t(page) * 97);
}

uint16_t scene16(uint32_t page, int channel, int64_t line, uint32_t pixel) {
  uint8_t low = uint8_t(uint64_t(pixel) + uint64_t(line) * 7 + uint64_t(channel) * 17 + page);
  return uint16_t((scene8(page, channel, line, pixel) << 8) | low);
}

uint8_t sceneBits(uint32_t page, int64_t line, uint32_t byteIndex) {
  // Each byte holds eight packed pixels, so the position is a byte index and not a pixel. The 1
  // keeps the first byte of page 0 from being zero like the padding.
  return uint8_t(uint64_t(byteIndex) * 13 + uint64_t(line) * 7 + uint64_t(page) * 59 + 1);
}

YccGroup yccGroup(uint32_t page, int64_t pairRow, uint32_t group, uint32_t) {
  YccGroup g{};
  int sumR = 0, sumB = 0;
  for (int row = 0; row < 2; ++row) {
    for (int k = 0; k < 2; ++k) {
      int64_t line = pairRow * 2 + row;
      uint32_t px = group * 2 + uint32_t(k);
      int r = scene8(page, 1, line, px), gr = scene8(page, 2, line, px), b = scene8(page, 3, line, px);
      // The weights add up to 256, so the shift brings the sum back into 0 to 255.
      int y = (77 * r + 150 * gr + 29 * b) >> 8;
      (row ? g.y2 : g.y1)[k] = uint8_t(y);
      // Summed over the four pixels of the block, so dividing by 8 gives half the mean. A
      // difference of 40 in each pixel sums to 160, is sent as 20 and is doubled back to 40 by the
      // host.
      sumR += r - y;
      sumB += b - y;
    }
  }
  // The host restores R = Y + 2 Dr and B = Y + 2 Db: Dr is half the mean
  // red difference of the block.
  g.dr = int8_t(std::clamp(sumR / 8, -128, 127));
  g.db = int8_t(std::clamp(sumB / 8, -128, 127));
  return g;
}

// --- Geometry ----------------------------------------------------------------------

namespace {

// Samples of one channel line, bytes of one channel line on the wire.
uint32_t channelSamples(uint8_t bpp, uint32_t d) {
  // d counts the bytes of all channels together. At 1 bit the default makes a sample a byte of
  // packed pixels. Division drops a remainder: d = 100 at 24 bits gives 33 samples.
  switch (bpp) {
    case 16: return d / 2;
    case 24: return d / 3;
    case 48: return d / 6;
    default: return d;
  }
}

uint32_t channelBytes(uint8_t bpp, uint32_t d) {
  uint32_t s = channelSamples(bpp, d);
  return (bpp == 16 || bpp == 48) ? 2 * s : s;
}

}  // namespace

Geometry KelvoDevice::Impl::geometryNow() const {
  Geometry g;
  // Without a window or a base resolution the geometry stays at its defaults; this also keeps the
  // divisions below from dividing by zero.
  if (!haveWindow || !base) return g;
  g.bitsPerPixel = win.bitsPerPixel;
  // Window lengths are in units of the base resolution. With base 1200, a length of 12000 at 300
  // dpi gives 3000 lines. The product is formed in 64 bits so that it cannot overflow before the
  // division.
  g.lines = uint32_t(uint64_t(win.length) * win.resolY / base);
  g.pixels = uint32_t(uint64_t(win.width) * win.resolX / base);
  uint64_t d = 0;
  switch (g.bitsPerPixel) {
    case 1: d = (uint64_t(g.pixels) + 7) / 8; break;
    case 8: d = g.pixels; break;
    case 16: d = 2ull * g.pixels; break;
    case 24: d = 3ull * g.pixels; break;
    case 48: d = 6ull * g.pixels; break;
  }
  // A configured width replaces the computed one, and the fault offset is added after it. The sum
  // is signed, so a large negative offset ends at 0 instead of wrapping.
  if (cfg.deviceBytesPerLine) d = cfg.deviceBytesPerLine;
  int64_t withOffset = int64_t(d) + flt.dOffset;
  g.d = uint32_t(std::max<int64_t>(0, withOffset));
  g.ycc = win.ycc;
  g.delayed = !win.packing && (g.bitsPerPixel == 24 || g.bitsPerPixel == 48);
  if (g.ycc) {
    uint32_t w = channelSamples(24, g.d);
    // Chroma is shared by two pixels, so the width is made even. One unit carries two lines: w + 1
    // bytes for the first, 2w + 1 for the second with its chroma. With w = 100 that is 302 bytes.
    w += w & 1;
    g.lineBytes = 3 * w + 2;
  } else if (g.bitsPerPixel == 24 || g.bitsPerPixel == 48) {
    // Each of the three channel lines ends in its own status byte: d = 300 at 24 bits gives 3 x
    // 101 = 303 bytes.
    g.lineBytes = 3 * (channelBytes(g.bitsPerPixel, g.d) + 1);
  } else {
    g.lineBytes = channelBytes(g.bitsPerPixel, g.d) + 1;
  }
  return g;
}

// --- Feeder stack -------------------------------------------------------------------

uint32_t KelvoDevice::Impl::cursorNow() const {
  if (!stream.active || !stream.feeder || stream.segments.empty() || !stream.geo.lineBytes) return sideCursor;
  // Every side whose lines the stream has begun to send has left the tray.
  uint64_t delivered = stream.pos / stream.geo.lineBytes;
  // Until one full line has gone out, the first side still counts as being in the tray.
  if (delivered == 0) return stream.segments.front().page;
  const Segment* reached = &stream.segments.front();
  for (const auto& seg : stream.segments)
    if (seg.firstLine < delivered) reached = &seg;
  return reached->page + (win.duplex ? 1 : 2);
}

uint32_t KelvoDevice::Impl::sidesLeft() const {
  uint32_t cursor = cursorNow();
  uint32_t sheets = uint32_t(stack.size());
  uint32_t sheet = cursor / 2;
  if (sheet >= sheets) return 0;
  // With three sheets and cursor 3, this gives 2 x 2 - 1 = 3 sides: the back of the second sheet
  // and both sides of the third.
  if (win.duplex) return (sheets - sheet) * 2 - (cursor & 1);
  return sheets - sheet - (cursor & 1);  // a sheet whose back was not wanted is gone
}

uint64_t KelvoDevice::Impl::feederLines(uint32_t side) const {
  // The side must lie within the stack, which callers check first. Lengths are in 1/300 inch: 3300
  // at 200 dpi gives 2200 lines.
  const Sheet& s = stack[side / 2];
  uint32_t length = (side & 1) ? (s.back ? s.back : s.front) : s.front;
  return uint64_t(length) * win.resolY / 300;
}

// --- Start and stop -----------------------------------------------------------------

Sense KelvoDevice::Impl::startStream() {
  if (!haveWindow || !base) return kBadSequence;
  int lamp = (win.negative || win.positive) ? 2 : 1;
  if (!lamps[lamp].on) return kLampOff;
  if (!lampWarmNow(lamp)) return kNotReady;
  // Built in a local and moved into place at the end, so a refused start leaves the current stream
  // untouched.
  Stream s;
  s.geo = geometryNow();
  s.channelSelect = win.channelSelect;
  s.feeder = win.feeder;
  if (s.feeder && platen()) {
    // The sheet on the glass is read like the flatbed, for the window's length.
    if (cfg.hatchOpen) return kHatchOpen;
    if (glassSheet < 0) return kFeederEmpty;
    // Cleared so that stopping does not advance the feeder's cursor; the sheet stays on the glass.
    s.feeder = false;
    Segment seg;
    seg.page = uint32_t(glassSheet * 2);
    seg.lines = s.geo.lines;
    seg.endStatus = cfg.flatbedEndMark ? 0xFF : cfg.lineStatus;
    s.segments.push_back(seg);
    // In YCC a unit is a pair of lines, rounded up: 7 lines make 4 units.
    s.units = s.geo.ycc ? (uint64_t(s.geo.lines) + 1) / 2 : s.geo.lines;
  } else if (s.feeder) {
    if (!cfg.feederPresent) return kNoFeeder;
    if (cfg.hatchOpen) return kHatchOpen;
    if (flt.pickFailure) return kPickFailure;
    std::vector<uint32_t> sides;
    uint32_t c = sideCursor;
    if (!win.duplex && (c & 1)) ++c;  // a sheet whose back was not wanted is gone
    for (; c / 2 < stack.size(); c += win.duplex ? 1 : 2) sides.push_back(c);
    if (sides.empty()) return kFeederEmpty;
    size_t take = win.singlePageFlow ? 1 : sides.size();
    uint64_t line = 0;
    for (size_t i = 0; i < take; ++i) {
      Segment seg;
      seg.page = sides[i];
      seg.firstLine = line;
      seg.lines = feederLines(sides[i]);
      // Compared with all the sides waiting, not just those taken. A single-page scan therefore
      // ends in 0xAA while more follow, and in 0xFF on the last side of the stack.
      seg.endStatus = i + 1 < sides.size() ? 0xAA : 0xFF;
      line += seg.lines;
      s.segments.push_back(seg);
    }
    s.firstSide = sides[0];
    s.units = line;
  } else {
    Segment seg;
    seg.lines = s.geo.lines;
    seg.endStatus = cfg.flatbedEndMark ? 0xFF : cfg.lineStatus;
    s.segments.push_back(seg);
    s.units = s.geo.ycc ? (uint64_t(s.geo.lines) + 1) / 2 : s.geo.lines;
  }
  // A cancel, jam or open hatch ends the data with the line that reports it.
  for (int64_t k : {flt.cancelAtLine, flt.jamAtLine, flt.hatchAtLine}) {
    if (k < 0) continue;
    uint64_t unit = s.geo.ycc ? uint64_t(k) / 2 : uint64_t(k);
    s.units = std::min(s.units, unit + 1);
  }
  s.dataBytes = s.units * s.geo.lineBytes;
  s.active = true;
  positioning = false;
  stream = std::move(s);
  char t[200];
  std::snprintf(t, sizeof t, "lines %u pixels %u D %u bpp %u line bytes %u%s%s%s sides %zu stream bytes %llu",
                stream.geo.lines, stream.geo.pixels, stream.geo.d, stream.geo.bitsPerPixel, stream.geo.lineBytes,
                stream.geo.ycc ? " ycc" : "", stream.geo.delayed ? " delayed" : "", stream.feeder ? " feeder" : "",
                stream.feeder ? stream.segments.size() : size_t(0), static_cast<unsigned long long>(stream.dataBytes));
  emit(EventKind::ScanStart, 0, 0, t);
  return kNoSense;
}

void KelvoDevice::Impl::stopStream(uint8_t ext) {
  if (stream.active && stream.feeder && !stream.segments.empty()) {
    // The side the stream was on leaves the feeder with the stop, read or not.
    uint32_t cursor = cursorNow();
    uint32_t first = stream.segments.front().page + (win.duplex ? 1 : 2);
    // cursorNow still gives the first side itself when no line was sent, so the maximum steps past
    // it: a one-sided scan stopped unread on page 0 leaves the cursor at 2. This has to happen
    // before the stream is cleared below.
    sideCursor = std::max(cursor, first);
    // An abnormal stop throws the sheet out whole, its back side included.
    if (ext == 15) sideCursor = (sideCursor + 1) & ~1u;
  }
  if (stream.active || ext) emit(EventKind::ScanStop, ext, 0, stream.active ? "" : "not scanning");
  stream = Stream{};
}

// --- Lines -----------------------------------------------------------------------------

uint8_t KelvoDevice::Impl::statusOf(uint64_t line, int channel) const {
  // Later tests override earlier ones, so a cancel wins over an open hatch, that over a jam, and a
  // jam over the end of a page.
  uint8_t st = cfg.lineStatus;
  for (const auto& seg : stream.segments) {
    if (line + 1 == seg.firstLine + seg.lines) st = seg.endStatus;
  }
  if (flt.jamAtLine >= 0 && line == uint64_t(flt.jamAtLine)) st = cfg.jamStatus;
  if (flt.hatchAtLine >= 0 && line == uint64_t(flt.hatchAtLine)) st = cfg.hatchStatus;
  if (flt.cancelAtLine >= 0 && line == uint64_t(flt.cancelAtLine)) {
    // Channel 0 stands for single-channel lines, which have no third channel to carry the cancel
    // and so report it directly.
    if (!flt.cancelChannel3Only || channel == 3 || channel == 0) st = 0x0F;
  }
  return st;
}

void KelvoDevice::Impl::buildUnit(uint64_t index) {
  const Geometry& g = stream.geo;
  std::vector<uint8_t>& u = stream.unit;
  u.assign(g.lineBytes, 0);
  stream.unitIndex = int64_t(index);
  // Logs only a status that differs from the ordinary one. Because readStream keeps the built
  // unit, a line read in several pieces is logged once.
  auto note = [&](uint64_t line, uint8_t st) {
    if (st != cfg.lineStatus) emit(EventKind::LineStatus, uint32_t(line), st);
  };
  if (g.ycc) {
    uint32_t w = channelSamples(24, g.d);
    w += w & 1;
    uint8_t* a = u.data();
    // The second line starts behind the first line's w samples and its status byte. With w = 100
    // it begins at byte 101 and its status is byte 301, the last of the unit.
    uint8_t* b = a + w + 1;
    for (uint32_t grp = 0; grp < w / 2; ++grp) {
      YccGroup y = yccGroup(0, int64_t(index), grp, g.pixels);
      a[2 * grp] = y.y1[0];
      a[2 * grp + 1] = y.y1[1];
      b[4 * grp] = y.y2[0];
      b[4 * grp + 1] = y.y2[1];
      b[4 * grp + 2] = uint8_t(y.dr);
      b[4 * grp + 3] = uint8_t(y.db);
    }
    uint64_t l1 = index * 2, l2 = l1 + 1;
    bool lastPair = index + 1 == (uint64_t(g.lines) + 1) / 2;
    uint8_t stA = cfg.lineStatus, stB = lastPair && cfg.flatbedEndMark ? 0xFF : cfg.lineStatus;
    if (flt.cancelAtLine >= 0 && (uint64_t(flt.cancelAtLine) == l1 || uint64_t(flt.cancelAtLine) == l2)) {
      stB = 0x0F;
      if (!flt.cancelChannel3Only) stA = 0x0F;
    }
    a[w] = stA;
    b[2 * w] = stB;
    note(l1, stA);
    note(l2, stB);
    return;
  }
  const Segment* seg = &stream.segments.front();
  // Segments lie in stream order, so the last one starting at or before the index owns the line.
  // Scene lines count from the page's start, while statusOf takes the line of the whole stream.
  for (const auto& s : stream.segments)
    if (s.firstLine <= index) seg = &s;
  uint32_t page = seg->page;
  int64_t line = int64_t(index - seg->firstLine);
  uint32_t samples = channelSamples(g.bitsPerPixel, g.d);
  uint8_t* p = u.data();
  auto put = [&](int channel, int64_t docLine) {
    for (uint32_t x = 0; x < samples; ++x) {
      if (g.bitsPerPixel == 1) {
        *p++ = sceneBits(page, docLine, x);
      } else if (g.bitsPerPixel == 8 || g.bitsPerPixel == 24) {
        *p++ = docLine < 0 ? 0xFF : scene8(page, channel, docLine, x);
      } else {
        uint16_t v = docLine < 0 ? 0xFFFF : scene16(page, channel, docLine, x);
        *p++ = uint8_t(v >> 8);
        *p++ = uint8_t(v);
      }
    }
  };
  if (g.bitsPerPixel == 24 || g.bitsPerPixel == 48) {
    for (int c = 1; c <= 3; ++c) {
      put(c, g.delayed ? line - 24 * (c - 1) : line);
      uint8_t st = statusOf(index, c);
      *p++ = st;
      note(index, st);
    }
  } else {
    put(stream.channelSelect, line);
    uint8_t st = statusOf(index, 0);
    *p++ = st;
    note(index, st);
  }
}

size_t KelvoDevice::Impl::readStream(uint8_t* out, size_t n) {
  uint64_t first = stream.geo.lineBytes ? stream.pos / stream.geo.lineBytes : 0;
  size_t done = 0;
  while (done < n) {
    // Past the data the rest of the request is zeroed and pos still advances, so a read is always
    // filled to n. An inactive stream has no data bytes and takes this path at once, before any
    // division by lineBytes.
    if (stream.pos >= stream.dataBytes) {
      std::memset(out + done, 0, n - done);
      stream.pos += n - done;
      done = n;
      break;
    }
    uint64_t unit = stream.pos / stream.geo.lineBytes;
    size_t off = size_t(stream.pos % stream.geo.lineBytes);
    // A transfer may end in the middle of a unit, and the next one resumes it without a rebuild.
    // At 303 bytes per unit, pos 400 is unit 1, offset 97, with 206 bytes left to copy.
    if (int64_t(unit) != stream.unitIndex) buildUnit(unit);
    size_t take = std::min<size_t>(n - done, stream.geo.lineBytes - off);
    std::memcpy(out + done, stream.unit.data() + off, take);
    done += take;
    stream.pos += take;
  }
  imageSent += n;
  // Padding is cut off before dividing, so the logged end is the number of units completely sent.
  uint64_t end = stream.geo.lineBytes ? std::min(stream.pos, stream.dataBytes) / stream.geo.lineBytes : 0;
  char t[96];
  std::snprintf(t, sizeof t, "%s %llu..%llu", stream.geo.ycc ? "pairs" : "lines", static_cast<unsigned long long>(first),
                static_cast<unsigned long long>(end));
  emit(EventKind::ImageRead, uint32_t(first), uint32_t(n), t);
  return n;
}

}  // namespace zksim::kelvo
