// Record dumps: one readable block per interface record, written at the
// caller's mask with the record-dump category 0x10 added. Every line is a
// label ending in " = " and its value; numbers are decimal, flags TRUE or
// FALSE, bit sets the names of the set bits. Fields that depend on an option
// bit are printed only when the bit is set.
//
// picturefeed's older edition prints fewer lines: no sharpen, smooth,
// noise-removal or hardware-rotation-byte lines; the scan options of a scan
// request on one line; the older names of the feeder option bits.
#include <cstring>
#include <ostream>
#include <string>

#include "Log.h"

namespace {

// ORed into the caller's mask by each LogStruct below, so the severity and any other category bits
// the caller passes are kept: 0x10000000 becomes 0x10000010. The value equals QLOG_STRUCT in
// LogSettings.h and has to change together with it.
constexpr DWORD kStructCategory = 0x10u;

// ---------------------------------------------------------------------------
// Value words

const char* Flag(DWORD v) { return v ? "TRUE" : "FALSE"; }

// A fixed-size text field, read no further than the field.
template <size_t N>
std::string FieldText(const char (&field)[N]) {
  // strnlen stops at the first NUL or at N, so a field filled to its last byte, with no
  // terminator, yields exactly N characters. The array reference lets the compiler supply N; a
  // plain pointer would not compile here.
  return std::string(field, strnlen(field, N));
}

// A byte written as the raw character it holds.
void Char(std::ostream& out, BYTE b) { out.put(static_cast<char>(b)); }

// Ties one option bit to the text printed for it. The tables built from it are walked from front
// to back, so the order of the entries is the order of the words in the log, whatever the numeric
// order of the bits.
struct BitWord {
  DWORD bit;
  const char* word;
};

// Writes the word of each table entry whose bit is set, with nothing added between words and no
// line break at the end. Separators, spaces and breaks are therefore part of the words themselves,
// and the caller ends the line. Set bits that the table does not list leave no trace in the
// output.
template <size_t N>
void Bits(std::ostream& out, DWORD value, const BitWord (&words)[N]) {
  for (const BitWord& w : words) {
    if (value & w.bit) out << w.word;
  }
}

// ---------------------------------------------------------------------------
// Shared field groups

constexpr BitWord kModeWords[] = {
    {Q_COLOR, "COLOR "}, {Q_GREYSCALE, "| GREYSCALE "}, {Q_BW, "| BW"},
    {Q_COLOR_S3L, "| COLOR_S3L"}, {Q_COLOR_S3L_RAW, "| COLOR_S3L_RAW"}};

// Shared by the scanner, feeder, adapter and media records through Options, so a word changed here
// changes in all of those dumps. The scan request in SCANNER_PARAMETERS spells its options
// separately and is not affected.
constexpr BitWord kCapabilityOptionWords[] = {
    {Q_PREVIEW, "PREVIEW "},
    {Q_QUALITY, "| QUALITY "},
    {Q_PIXEL_COORDINATES, "| PIXEL COORDINATES"},
    {Q_BW_DITHER, "| BW_DITHER"},
    {Q_IR, "| IR"},
    {Q_DEWARP, "| DEWARP"},
    {Q_HW_ROTATE_90, "| Q_HW_ROTATE_90 (HW does rotation 90 degrees CW)"},
    {Q_HW_ROTATE_270, "| Q_HW_ROTATE_270 (HW does rotation 270 degrees CW)"},
    {Q_HW_ROTATE_AUTO, "| Q_HW_ROTATE_AUTO (HW does upright rotation automatically)"},
    {Q_BW_THRESHOLD, "| Q_BW_THRESHOLD"},
    {Q_TONEMAP_PARAMETERS, "| Q_TONEMAP_PARAMETERS"},
    {Q_NOISE_REMOVAL, "| Q_NOISE_REMOVAL"},
    {Q_SHARPSMOOTH, "| Q_SHARPSMOOTH"},
    {Q_CONTENT_TYPE, "| Q_CONTENT_TYPE"},
    {Q_PAGECOORDINATES, "| Q_PAGECOORDINATES"}};

// Used as a bit set for the channels a device offers. The same constants appear as single values
// in the wGreyChannel switch of the SCANNER_PARAMETERS dump, so a new channel has to be added in
// both places.
constexpr BitWord kGreyChannelWords[] = {{Q_GREY_GREEN, "GREEN "},       {Q_GREY_RED, "| RED "},
                                         {Q_GREY_BLUE, "| BLUE "},       {Q_GREY_NTSC, "| NTSC Grey "},
                                         {Q_GREY_CCD, "| Grey CCD "},    {Q_GREY_CCD_EMULATION, "| Grey CCD Emulation"}};

// The caller passes the complete first label, including its " = ", because feeders say "Has ADF"
// and transparency adapters "Has XPA". The model number is printed even when the flag is FALSE.
void Model(std::ostream& out, const QUILLON_MODEL& m, const char* hasLabel) {
  out << hasLabel << Flag(m.bHas) << "\n";
  out << "Model Number = " << FieldText(m.szModelNumber) << "\n";
}

void Resolutions(std::ostream& out, const QUILLON_RESOLUTIONS& r) {
  out << "OpticalResolution = " << r.wOpticalResolution << "\n";
  out << "Maximum X Resolution = " << r.wMaxXResolution << "\n";
  out << "Maximum Y Resolution = " << r.wMaxYResolution << "\n";
  out << "Minimum Resolution = " << r.wMinResolution << "\n";
}

// The suffix goes between the label and " = ", so it must bring its own leading space: " Duplex"
// gives "Maximum Width Duplex = ". Records with several size groups rely on it to keep their lines
// apart.
void Sizes(std::ostream& out, const QUILLON_SIZES& s, const char* suffix = "") {
  out << "Maximum Width" << suffix << " = " << s.dwMaxWidth << "\n";
  out << "Minimum Width" << suffix << " = " << s.dwMinWidth << "\n";
  out << "Maximum Height" << suffix << " = " << s.dwMaxHeight << "\n";
  out << "Minimum Height" << suffix << " = " << s.dwMinHeight << "\n";
}

// Feeder records name only colour, greyscale and black and white.
void Modes(std::ostream& out, DWORD modes, bool feeder, bool withLabel = true) {
  // The MEDIA_CAPABILITIES dump passes false here, so its mode words stand on a line of their own
  // without the label. The line break below is written in either case, even when no mode bit is
  // set.
  if (withLabel) out << "Scan Modes Supported = ";
  for (const BitWord& w : kModeWords) {
    // Compares numeric bit values and leaves the loop at the first one above Q_BW, so everything
    // after that entry is dropped too. This works only while kModeWords keeps colour, greyscale
    // and black and white in front of the S3L modes; a new entry with a larger value placed ahead
    // of them would hide the modes behind it from feeder records.
    if (feeder && w.bit > Q_BW) break;
    if (modes & w.bit) out << w.word;
  }
  out << "\n";
}

void Options(std::ostream& out, DWORD options) {
  out << "Scan Options Supported = ";
  Bits(out, options, kCapabilityOptionWords);
  out << "\n";
}

void GreyChannels(std::ostream& out, WORD channels) {
  out << "Grey Channels Supported = ";
  Bits(out, channels, kGreyChannelWords);
  out << "\n";
}

// Prints a list of at most eight depths that a zero byte may end early. The entries 8, 24, 0 print
// as "8, 24, ", and whatever follows the zero is ignored. A full list needs no zero, because the
// loop is bounded by the array, and a list that starts with zero leaves just the label.
void DepthList(std::ostream& out, const char* label, const BYTE (&list)[8]) {
  out << label;
  for (BYTE b : list) {
    if (b == 0) break;
    // Without the cast the stream would treat the byte as a character, and a depth of 24 would
    // come out as a control character instead of the digits.
    out << static_cast<unsigned>(b) << ", ";
  }
  out << "\n";
}

void Depths(std::ostream& out, const QUILLON_DEPTHS& d) {
  DepthList(out, "Supported Color Bits per pixel = ", d.byColorBitsPerPixel);
  DepthList(out, "Supported Grey Bits per pixel = ", d.byGreyBitsPerPixel);
}

void Gamma(std::ostream& out, const QUILLON_GAMMA_SHAPE& g) {
  out << "Gamma Entries Per Channel = " << g.nGammaEntriesPerChannel << "\n";
  out << "Gamma Maximum Entry Value = " << g.nGammaMaxEntryValue << "\n";
  out << "Gamma Bytes Per Entry = " << g.wGammaBytesPerEntry << "\n";
}

// The resolution has a meaning only for a device with a grey CCD, so it is tied to the Q_GREY_CCD
// bit of the channel set. Passing always as true skips that test, which the media record does.
void GreyCCDResolution(std::ostream& out, WORD channels, WORD resolution, bool always = false) {
  if (always || (channels & Q_GREY_CCD)) out << "Maximum optical Grey CCD resolution = " << resolution << "\n";
}

// Takes the scan options, not the feeder options, and tests two independent bits: sharpening and
// smoothing on one, noise removal on the other. Either part can appear without the other, and with
// neither bit set nothing is written. The legacy edition compiles to an empty body, where the void
// casts keep the unused parameters from raising warnings.
void SharpSmooth(std::ostream& out, DWORD options, const QUILLON_SHARPSMOOTH& s) {
#if QCOMMON_EDITION_LEGACY
  (void)out;
  (void)options;
  (void)s;
#else
  if (options & Q_SHARPSMOOTH) {
    out << "Can Sharpen = " << Flag(s.bCanSharpen) << "\n";
    out << "Can Smooth = " << Flag(s.bCanSmooth) << "\n";
    // The cast prints the default as a signed number rather than as a character.
    out << "Sharp/Smooth default = " << static_cast<int>(s.cSharpSmoothDefault) << "\n";
  }
  if (options & Q_NOISE_REMOVAL) {
    out << "Noise Removal default = ";
    Char(out, s.byNoiseRemovalDefault);
    out << "\n";
  }
#endif
}

// ---------------------------------------------------------------------------
// Feeder groups

enum class BlackBackgroundText { Adf2, Adf3 };

// Writes the feeder options as one line. The words in the common table are the same in both
// editions; the bits after it depend on the edition, and the black background text also depends on
// which record is being dumped. The line is ended here, so callers go straight on to their next
// label.
void AdfOptions(std::ostream& out, DWORD options, BlackBackgroundText black) {
  out << "ADF Options Supported = ";
  const BitWord common[] = {
      {Q_ADF_DUPLEX, "DUPLEX "},
      {Q_ADF_SINGLEPAGE_FLOW, "| SINGLEPAGE_FLOW "},
      {Q_ADF_MULTIPAGE_FLOW, "| MULTIPAGE_FLOW"},
      {Q_ADF_FAST_DUPLEX_MODE, "| FAST_DUPLEX_MODE"},
      {Q_ADF_FLIP_DUPLEX_PAGE_DATA, "| FLIP_DUPLEX_PAGE_DATA"},
      {Q_ADF_FLIP_DUPLEX_PAGE_DATA_SHORTSIDE, "| FLIP_DUPLEX_PAGE_DATA_SHORTSIDE"},
      {Q_ADF_DPD_LENGTH, "| Q_ADF_DPD_LENGTH (Double Pick Detect for Length)"},
      {Q_ADF_DPD_THICKNESS, "| Q_ADF_DPD_THICKNESS (Double Pick Detect for Thickness"},
      {Q_ADF_LONGPAGE_MODE, "| Q_ADF_LONGPAGE_MODE"}};
  Bits(out, options, common);
  // One bit, two wordings: the ADF2 record uses the first, the ADF3 and input tray records the
  // second. Only the text differs, the bit tested below is the same.
  const char* blackText = black == BlackBackgroundText::Adf2
                              ? "| Q_ADF_BLACK_BACKGROUND (use black background for ADF scan)"
                              : "| Q_ADF_BLACK_BACKGROUND (Switch to black background in HW)";
#if QCOMMON_EDITION_LEGACY
  if (options & Q_ADF_HW_ROTATE_90) out << "| Q_ADF_HW_ROTATE_90";
  if (options & Q_ADF_BLACK_BACKGROUND) out << blackText;
#else
  if (options & Q_ADF_BLACK_BACKGROUND) out << blackText;
  if (options & Q_ADF_DUPLEX_TABLET_LAYOUT) out << "| Q_ADF_DUPLEX_TABLET_LAYOUT (duplex pages are bound top/bottom)";
  if (options & Q_ADF_OVERSCAN) out << "| Q_ADF_OVERSCAN (device can overscan page at top/bottom)";
#endif
  out << "\n";
}

void AdfType(std::ostream& out, WORD type) {
  out << "ADF Type = ";
  switch (type) {
    case Q_ADF_TYPE_PLATEN: out << "Platen/Flatbed"; break;
    case Q_ADF_TYPE_SCROLL_FED: out << "Scroll Fed"; break;
    // std::hex stays in force on the stream until it is changed, so std::dec has to follow the
    // value. Without it every later number in the same block would be printed in hexadecimal. A
    // type of 31 reads "unknown type: 0x1f". The other hexadecimal fallbacks in these dumps follow
    // the same pattern.
    default: out << "unknown type: 0x" << std::hex << type << std::dec; break;
  }
  out << "\n";
}

// Both heights depend on the long page bit of the feeder options. When the bit is clear the two
// values are left out altogether rather than printed as zero.
void LongPages(std::ostream& out, DWORD options, DWORD longPage, DWORD duplexLongPage) {
  if (options & Q_ADF_LONGPAGE_MODE) {
    out << "Long Page Maximum Height = " << longPage << "\n";
    out << "Duplex Long Page Maximum Height = " << duplexLongPage << "\n";
  }
}

// The overscan value is not followed by a line break: the next label
// continues on the same line.
void Overscan(std::ostream& out, DWORD options, DWORD delta) {
#if QCOMMON_EDITION_LEGACY
  (void)out;
  (void)options;
  (void)delta;
#else
  if (options & Q_ADF_OVERSCAN) out << "Overscan Y Delta (300 dpi):" << delta;
#endif
}

// The first line always appears; the toggle type is looked at only when the device has a toggle,
// because it says nothing otherwise. The two type bits are independent, so both words can stand on
// the line.
void DuplexToggle(std::ostream& out, BYTE hasToggle, WORD type) {
  out << "ADF has Hardware Duplex toggle = " << Flag(hasToggle) << "\n";
  if (hasToggle) {
    out << "ADF Hardware Duplex toggle type: ";
    if (type & Q_STATE_CHANGEABLE) out << "Q_STATE_CHANGEABLE ";
    if (type & Q_SW_CONTROL) out << "| Q_SW_CONTROL";
    out << "\n";
  }
}

// Writes just the word, without label or line break, so the caller frames it. The resolution list
// dump has a switch of its own because it closes each word with " >>"; a new scan method belongs
// in both.
void ScanMethodWord(std::ostream& out, WORD method) {
  switch (method) {
    case Q_SCAN_METHOD_FLATBED: out << "Flatbed"; break;
    case Q_SCAN_METHOD_ADF: out << "ADF"; break;
    case Q_SCAN_METHOD_XPA_POSITIVE: out << "XPA Positive"; break;
    case Q_SCAN_METHOD_XPA_NEGATIVE: out << "XPA Negative"; break;
    default: out << "unknown type: 0x" << std::hex << method << std::dec; break;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// The records of every scan

void CLog::LogStruct(const SCANNER_PARAMETERS* p, DWORD mask) {
  // A null record is accepted and logs nothing. The test comes before a stream is requested, so
  // there is nothing to give back on this path. The other LogStruct overloads open the same way.
  if (!p) return;
  std::stringstream* s = GetOutputStream(mask | kStructCategory);
  // A null stream ends the dump with nothing written and nothing to release. From here on the
  // stream is held until ReleaseOutputStream on the last line, so a return added anywhere between
  // the two would leave it unreleased.
  if (!s) return;
  std::ostream& out = *s;
  // The record is copied once, after both tests, so a call that writes nothing does not pay for
  // the copy. All lines of the block then read from this one copy, and the caller's record is not
  // touched again.
  const SCANNER_PARAMETERS r = *p;
  out << " << SCANNER PARAMETERS >>> \n";
  out << "PixelLeft = " << r.PixelLeft << "\n";
  out << "PixelTop = " << r.PixelTop << "\n";
  out << "PixelWidth = " << r.PixelWidth << "\n";
  out << "PixelLength = " << r.PixelLength << "\n";
  out << "PageWidth = " << r.PageWidth << "\n";
  out << "PageHeight = " << r.PageHeight << "\n";

  out << "Scan Mode = ";
  // A scan request names exactly one mode, unlike the dwScanModes bit set of the capability
  // records. A value with two mode bits set matches no case and is printed in hexadecimal by the
  // default branch.
  switch (r.dwScanMode) {
    case Q_COLOR: out << "COLOR"; break;
    case Q_GREYSCALE: out << "GREYSCALE"; break;
    case Q_BW: out << "BW"; break;
    case Q_COLOR_S3L: out << "COLOR_S3L"; break;
    case Q_COLOR_S3L_RAW: out << "COLOR_S3L_RAW"; break;
    default: out << "unknown type: 0x" << std::hex << r.dwScanMode << std::dec; break;
  }
  out << "\n";

  const DWORD o = r.dwScanOptions;
  // Stays null when the content type is none of the three known values, which tells the content
  // lambda below to print the number instead.
  const char* contentWord = nullptr;
  switch (r.byContentType) {
    case Q_CONTENT_ANY: contentWord = "Q_CONTENT_ANY"; break;
    case Q_CONTENT_PHOTO: contentWord = "Q_CONTENT_PHOTO"; break;
    case Q_CONTENT_DOCUMENT: contentWord = "Q_CONTENT_DOCUMENT"; break;
    default: break;
  }
  // Shared by both editions, so it writes neither indentation nor a line break: the legacy form
  // appends it to a line already begun, the other gives it a line of its own. It captures by
  // reference and must not outlive this call.
  auto content = [&](std::ostream& os) {
    os << "Q_CONTENT_TYPE (byContentType = ";
    if (contentWord) {
      os << contentWord;
    } else {
      os << "unknown type " << static_cast<unsigned>(r.byContentType);
    }
    os << ")";
  };
  // Used by both editions for the values behind Q_TONEMAP_PARAMETERS. It writes whole lines, so it
  // may only be called at the start of a line.
  auto toneMapLines = [&](std::ostream& os) {
    // The field holds gamma in thousandths: 2200 is printed as 2.2 and 1000 as 1. Dividing by a
    // floating-point number keeps the fraction that integer division would drop.
    os << "      wGamma = " << static_cast<double>(r.wGamma) / 1000.0 << "\n";
    os << "      byBrightness = ";
    Char(os, r.byBrightness);
    os << "\n      byContrast = ";
    Char(os, r.byContrast);
    os << "\n      wHighlight = " << r.wHighlight << "\n";
    os << "      wShadow = " << r.wShadow << "\n";
  };

#if QCOMMON_EDITION_LEGACY
  // One line, the words separated by " | "; the tone-map values follow it.
  out << "Scan Options = ";
  // Empty until the first word is out, then " | ", so the separator appears only between words.
  // With Q_PREVIEW and Q_IR set the line reads "PREVIEW | IR", and with no option set nothing
  // follows the label.
  const char* sep = "";
  auto word = [&](DWORD bit, const char* w) {
    if (o & bit) {
      out << sep << w;
      sep = " | ";
    }
  };
  word(Q_PREVIEW, "PREVIEW");
  word(Q_PIXEL_COORDINATES, "Pixel Coordinates");
  word(Q_QUALITY, "QUALITY");
  word(Q_BW_DITHER, "BW_DITHER");
  word(Q_IR, "IR");
  word(Q_DEWARP, "DEWARP");
  word(Q_HW_ROTATE_90, "Q_HW_ROTATE_90 (HW does rotation 90 degrees CW)");
  word(Q_HW_ROTATE_270, "Q_HW_ROTATE_270 (HW does rotation 270 degrees CW)");
  word(Q_HW_ROTATE_AUTO, "Q_HW_ROTATE_AUTO (rotate upright automatically)");
  // This option carries a value, so it cannot go through the word lambda and has to update sep
  // itself. If it did not, a following word would run into the closing bracket whenever the
  // threshold was the first option on the line.
  if (o & Q_BW_THRESHOLD) {
    out << sep << "Q_BW_THRESHOLD (dwBWThreshold = " << r.dwBWThreshold << ")";
    sep = " | ";
  }
  word(Q_TONEMAP_PARAMETERS, "Q_TONEMAP_PARAMETERS");
  // The last entry of the line, which is why sep is not updated after it. An option added below
  // would need that update here.
  if (o & Q_CONTENT_TYPE) {
    out << sep;
    content(out);
  }
  out << "\n";
  // Comes after the line break, since the tone-map values take several lines and would otherwise
  // split the single options line.
  if (o & Q_TONEMAP_PARAMETERS) toneMapLines(out);
#else
  // In this edition each option has an indented line of its own below the label, and values that
  // belong to an option are printed with it. The tone-map values are indented further, directly
  // under their heading. Fields whose bit is clear are not shown, as they are not part of the
  // request.
  out << "Scan Options = \n";
  if (o & Q_PREVIEW) out << "   PREVIEW\n";
  if (o & Q_PIXEL_COORDINATES) out << "   Pixel Coordinates\n";
  if (o & Q_QUALITY) out << "   QUALITY\n";
  if (o & Q_BW_DITHER) out << "   BW_DITHER\n";
  if (o & Q_IR) out << "   IR\n";
  if (o & Q_DEWARP) out << "   DEWARP\n";
  if (o & Q_HW_ROTATE_90) out << "   Q_HW_ROTATE_90 (HW does rotation 90 degrees CW)\n";
  if (o & Q_HW_ROTATE_270) out << "   Q_HW_ROTATE_270 (HW does rotation 270 degrees CW)\n";
  if (o & Q_HW_ROTATE_AUTO) out << "   Q_HW_ROTATE_AUTO (rotate upright automatically)\n";
  if (o & Q_BW_THRESHOLD) out << "   Q_BW_THRESHOLD (dwBWThreshold = " << r.dwBWThreshold << ")\n";
  if (o & Q_TONEMAP_PARAMETERS) {
    out << "   Q_TONEMAP_PARAMETERS:\n";
    toneMapLines(out);
  }
  if (o & Q_NOISE_REMOVAL) {
    out << "   Q_NOISE_REMOVAL (byNoizeRemovalLevel = ";
    Char(out, r.byNoizeRemovalLevel);
    out << ")\n";
  }
  if (o & Q_SHARPSMOOTH) {
    out << "   Q_SHARPSMOOTH (cSharpSmoothLevel = " << static_cast<int>(r.cSharpSmoothLevel) << ")\n";
  }
  if (o & Q_CONTENT_TYPE) {
    out << "   ";
    content(out);
    out << "\n";
  }
#endif

  // Cast for the same reason as in DepthList: 8 must appear as the digit, not as the character
  // with code 8.
  out << "Bits Per Channel = " << static_cast<unsigned>(r.byBitsPerChannel) << "\n";
  out << "X Resolution = " << r.wXResolution << "\n";
  out << "Y Resolution = " << r.wYResolution << "\n";
  out << "Grey Channel = ";
  // Here the channel is a single choice, so it is matched as a whole value and not bit by bit.
  switch (r.wGreyChannel) {
    case Q_GREY_RED: out << "RED "; break;
    case Q_GREY_GREEN: out << "GREEN"; break;
    case Q_GREY_BLUE: out << "BLUE "; break;
    case Q_GREY_NTSC: out << "NTSC "; break;
    case Q_GREY_CCD: out << "Grey CCD "; break;
    case Q_GREY_CCD_EMULATION: out << "Grey CCD Emulation"; break;
    default: out << "unknown type: 0x" << std::hex << r.wGreyChannel << std::dec; break;
  }
  out << "\n";
  out << "Scan Method = ";
  ScanMethodWord(out, r.wScanMethod);
  out << "\n";
  switch (r.wFeedEdge) {
    case Q_FEED_EDGE_TOP: out << "Top Edge Feed (default)"; break;
    case Q_FEED_EDGE_LEFT: out << "Left Edge Feed"; break;
    case Q_FEED_EDGE_BOTTOM: out << "Bottom Edge Feed"; break;
    case Q_FEED_EDGE_RIGHT: out << "Right Edge Feed"; break;
    default: out << "unknown type: 0x" << std::hex << r.wFeedEdge << std::dec; break;
  }
  // The first break ends the feed edge line and the second leaves a blank line after the block.
  // std::ends then puts a NUL character into the stream and does not flush it. The other dumps end
  // their last line earlier and so write just one break here.
  out << "\n\n" << std::ends;
  ReleaseOutputStream(s, 0);
}

// The smallest of the scan records: three numbers, with no option bits to decide what is shown.
void CLog::LogStruct(const BUFFER_INFO* p, DWORD mask) {
  if (!p) return;
  std::stringstream* s = GetOutputStream(mask | kStructCategory);
  if (!s) return;
  const BUFFER_INFO r = *p;
  *s << " << BUFFER_INFO >>> \n";
  *s << "Bytes Per Line = " << r.dwBytesPerLine << "\n";
  *s << "Pixel Width = " << r.dwPixelWidth << "\n";
  *s << "Pixel Height = " << r.dwPixelHeight << "\n";
  *s << "\n" << std::ends;
  ReleaseOutputStream(s, 0);
}

// Describes the scanner as a whole, with the flatbed's sizes, modes and depths. It is put together
// from the shared groups above, so its labels match those of the feeder and adapter dumps. Which
// optional lines appear is decided by the record's own grey channels and scan options.
void CLog::LogStruct(const SCANNER_CAPABILITIES* p, DWORD mask) {
  if (!p) return;
  std::stringstream* s = GetOutputStream(mask | kStructCategory);
  if (!s) return;
  std::ostream& out = *s;
  const SCANNER_CAPABILITIES r = *p;
  out << " <<< SCANNER CAPABILITIES >>> \n";
  out << "ModelNumber = " << FieldText(r.szModelNumber) << "\n";
  out << "Lamp Warmup Time = " << r.wLampWarmupTime << "\n";
  Resolutions(out, r.Resolutions);
  Sizes(out, r.Sizes);
  out << "Pixel Order = ";
  switch (r.wPixelOrder) {
    case Q_PIXEL_ORDER_RGB: out << "RGB"; break;
    case Q_PIXEL_ORDER_BGR: out << "BGR"; break;
    case Q_PIXEL_ORDER_RGBABC: out << "RGBABC"; break;
    case Q_PIXEL_ORDER_BGRABC: out << "BGRABC"; break;
    case Q_PIXEL_ORDER_RGB_BRANNIC: out << "RGB_BRANNIC"; break;
    case Q_PIXEL_ORDER_BGR_BRANNIC: out << "BGR_BRANNIC"; break;
    default: out << "Unknown Type: " << r.wPixelOrder; break;
  }
  out << "\n";
  // A two-way choice: any value other than Q_PIXEL_PACKED prints PLANAR. The paper path below
  // works likewise, with everything but Q_PAPER_PATH_FLATBED shown as Scroll. Neither line shows
  // the raw number.
  out << "Pixel Packing = " << (r.wPixelPacking == Q_PIXEL_PACKED ? "PACKED" : "PLANAR") << "\n";
  Modes(out, r.dwScanModes, false);
  Options(out, r.dwScanOptions);
  GreyChannels(out, r.wGreyChannels);
  out << "Scanner Paper Path = " << (r.wPaperPath == Q_PAPER_PATH_FLATBED ? "Flatbed" : "Scroll") << "\n";
  out << "Gamma Table Size (obsolete)= " << r.wGammaTableSize << "\n";
  Depths(out, r.Depths);
  Gamma(out, r.Gamma);
  GreyCCDResolution(out, r.wGreyChannels, r.wMaxGreyCCDResolution);
#if !QCOMMON_EDITION_LEGACY
  // Printed only when it is not zero. The ADF4 and XPA3 dumps print their rotation byte counts
  // even when they are zero, so a missing line here means zero, or the legacy edition.
  if (r.dwMaxHWRotationBytes != 0) out << "Max flatbed HW rotation bytes = " << r.dwMaxHWRotationBytes << "\n";
#endif
  SharpSmooth(out, r.dwScanOptions, r.SharpSmooth);
  out << "\n" << std::ends;
  ReleaseOutputStream(s, 0);
}

// ---------------------------------------------------------------------------
// Document feeder

void CLog::LogStruct(const ADF_CAPABILITIES* p, DWORD mask) {
  if (!p) return;
  std::stringstream* s = GetOutputStream(mask | kStructCategory);
  if (!s) return;
  std::ostream& out = *s;
  const ADF_CAPABILITIES r = *p;
  out << " << ADF CAPABILITIES >>> \n";
  Model(out, r.Model, "Has ADF = ");
  AdfType(out, r.wADFType);
  Resolutions(out, r.Resolutions);
  Sizes(out, r.Sizes);
  // true limits the line to colour, greyscale and black and white, so S3L bits set in a feeder
  // record are not shown. The ADF2, ADF3 and input tray dumps do the same; the scanner and adapter
  // dumps pass false.
  Modes(out, r.dwScanModes, true);
  Options(out, r.dwScanOptions);
  GreyChannels(out, r.wGreyChannels);
  out << "Gamma Table Size (obsolete) = " << r.wGammaTableSize << "\n";
  Depths(out, r.Depths);
  Gamma(out, r.Gamma);
  GreyCCDResolution(out, r.wGreyChannels, r.wMaxGreyCCDResolution);
  SharpSmooth(out, r.dwScanOptions, r.SharpSmooth);
  out << "\n" << std::ends;
  ReleaseOutputStream(s, 0);
}

// Adds to the first feeder record the end-of-page flags, the feeder options and a second set of
// sizes for duplex scans. The obsolete gamma table size is not among its lines.
void CLog::LogStruct(const ADF2_CAPABILITIES* p, DWORD mask) {
  if (!p) return;
  std::stringstream* s = GetOutputStream(mask | kStructCategory);
  if (!s) return;
  std::ostream& out = *s;
  const ADF2_CAPABILITIES r = *p;
  out << " << ADF2_CAPABILITIES >>> \n";
  Model(out, r.Model, "Has ADF = ");
  AdfType(out, r.wADFType);
  out << "ADF can detect end of page = " << Flag(r.bCanDetectEndOfPage) << "\n";
  out << "ADF can feed and detect page length = " << Flag(r.bCanFeedAndDetectPageLength) << "\n";
  AdfOptions(out, r.dwADFOptions, BlackBackgroundText::Adf2);
  Resolutions(out, r.Resolutions);
  Sizes(out, r.Sizes);
  Sizes(out, r.DuplexSizes, " Duplex");
  // Feeder records carry two option words. Long pages and overscan are decided by dwADFOptions,
  // sharpening and noise removal by dwScanOptions. Both are DWORDs, so the compiler would not
  // notice if they were swapped, and unrelated bits would then be tested.
  LongPages(out, r.dwADFOptions, r.dwLongPageMaxHeight, r.dwDuplexLongPageMaxHeight);
  Modes(out, r.dwScanModes, true);
  Options(out, r.dwScanOptions);
  GreyChannels(out, r.wGreyChannels);
  Depths(out, r.Depths);
  Gamma(out, r.Gamma);
  GreyCCDResolution(out, r.wGreyChannels, r.wMaxGreyCCDResolution);
  Overscan(out, r.dwADFOptions, r.dwOverscanYDelta);
  SharpSmooth(out, r.dwScanOptions, r.SharpSmooth);
  out << "\n" << std::ends;
  ReleaseOutputStream(s, 0);
}

// Goes beyond the ADF2 dump with the hardware duplex toggle, the page order, the feeder capacity
// and the rotation. The rest runs through the same helpers in the same order, so the two blocks
// can be compared line by line.
void CLog::LogStruct(const ADF3_CAPABILITIES* p, DWORD mask) {
  if (!p) return;
  std::stringstream* s = GetOutputStream(mask | kStructCategory);
  if (!s) return;
  std::ostream& out = *s;
  const ADF3_CAPABILITIES r = *p;
  out << " << ADF3_CAPABILITIES >>> \n";
  Model(out, r.Model, "Has ADF = ");
  AdfType(out, r.wADFType);
  out << "ADF can detect end of page = " << Flag(r.bCanDetectEndOfPage) << "\n";
  out << "ADF can feed and detect page length = " << Flag(r.bCanFeedAndDetectPageLength) << "\n";
  DuplexToggle(out, r.bHasHWDuplexToggle, r.wHWDuplexToggleType);
  out << "ADF reverses page order = " << Flag(r.bReversesPageOrder) << "\n";
  AdfOptions(out, r.dwADFOptions, BlackBackgroundText::Adf3);
  Resolutions(out, r.Resolutions);
  Sizes(out, r.Sizes);
  Sizes(out, r.DuplexSizes, " Duplex");
  LongPages(out, r.dwADFOptions, r.dwLongPageMaxHeight, r.dwDuplexLongPageMaxHeight);
  Modes(out, r.dwScanModes, true);
  Options(out, r.dwScanOptions);
  GreyChannels(out, r.wGreyChannels);
  Depths(out, r.Depths);
  Gamma(out, r.Gamma);
  GreyCCDResolution(out, r.wGreyChannels, r.wMaxGreyCCDResolution);
  out << "Max Feeder Capacity = " << r.wMaxFeederCapacity << "\n";
  out << "Rotation = " << r.wRotation << "\n";
  Overscan(out, r.dwADFOptions, r.dwOverscanYDelta);
  SharpSmooth(out, r.dwScanOptions, r.SharpSmooth);
  out << "\n" << std::ends;
  ReleaseOutputStream(s, 0);
}

// Holds only additions: lamp, input trays and rotation limits. Sizes, modes and depths are not
// repeated here, so a reader of the log needs the other feeder blocks for them.
void CLog::LogStruct(const ADF4_CAPABILITIES* p, DWORD mask) {
  if (!p) return;
  std::stringstream* s = GetOutputStream(mask | kStructCategory);
  if (!s) return;
  std::ostream& out = *s;
  const ADF4_CAPABILITIES r = *p;
  out << " << ADF4_CAPABILITIES >>> \n";
  Model(out, r.Model, "Has ADF = ");
  AdfType(out, r.wADFType);
  out << "Lamp Warmup Time = " << r.wLampWarmupTime << "\n";
  out << "Number of Input Trays = " << r.wNumInputTrays << "\n";
  out << "Input Tray Options = ";
  // The two tray bits are tested separately, so selection and detection can both be listed. With
  // neither set the label stands alone on its line.
  if (r.dwInputTrayOptions & Q_ADF_INTRAY_SELECT) out << " Q_ADF_INTRAY_SELECT";
  if (r.dwInputTrayOptions & Q_ADF_INTRAY_DETECT) out << " | Q_ADF_INTRAY_DETECT";
  out << "\n";
#if !QCOMMON_EDITION_LEGACY
  out << "Max ADF simplex HW rotation bytes = " << r.dwMaxSimplexHWRotationBytes << "\n";
  out << "Max ADF duplex HW rotation bytes = " << r.dwMaxDuplexHWRotationBytes << "\n";
#endif
  out << "\n" << std::ends;
  ReleaseOutputStream(s, 0);
}

// Describes a single input tray in the manner of the ADF3 record, with the orientation handling
// and the tray's position added. It has no sharpen, smooth or noise-removal lines in either
// edition.
void CLog::LogStruct(const ADF_INTRAY_CAPABILITIES* p, DWORD mask) {
  if (!p) return;
  std::stringstream* s = GetOutputStream(mask | kStructCategory);
  if (!s) return;
  std::ostream& out = *s;
  const ADF_INTRAY_CAPABILITIES r = *p;
  out << " << ADF_INTRAY_CAPABILITIES >>> \n";
  out << "ADF can detect end of page = " << Flag(r.bCanDetectEndOfPage) << "\n";
  out << "ADF can feed and detect page length = " << Flag(r.bCanFeedAndDetectPageLength) << "\n";
  DuplexToggle(out, r.bHasHWDuplexToggle, r.wHWDuplexToggleType);
  out << "ADF reverses page order = " << Flag(r.bReversesPageOrder) << "\n";
  AdfOptions(out, r.dwADFOptions, BlackBackgroundText::Adf3);
  out << "Default ADF hardware processing for orientation = ";
  switch (r.wDefaultOrientationProcessing) {
    case Q_ADF_ORIENTATION_NONE: out << "NONE"; break;
    case Q_ADF_ORIENTATION_HFLIP: out << "Horizontal flip (mirror)"; break;
    case Q_ADF_ORIENTATION_HVFLIP: out << "Horizontal and Vertical flip"; break;
    case Q_ADF_ORIENTATION_MATCH_FRONT: out << "Match frontside orientation (using Q_HW_ROTATE_AUTO)"; break;
    default: out << "invalid value " << r.wDefaultOrientationProcessing; break;
  }
  out << "\n";
  // A WORD used as a flag: any value other than zero prints TRUE.
  out << "Has Duplex Sensor = " << Flag(r.wHasDuplexSensor) << "\n";
  Resolutions(out, r.Resolutions);
  // Three size groups follow each other, for the sensor, duplex scans and the tray. Their labels
  // differ only in the suffix, so dropping one would make the lines impossible to tell apart.
  Sizes(out, r.SensorSizes, " Sensor");
  Sizes(out, r.DuplexSizes, " Duplex");
  Sizes(out, r.InputTraySizes, " Input Tray");
  LongPages(out, r.dwADFOptions, r.dwLongPageMaxHeight, r.dwDuplexLongPageMaxHeight);
  Modes(out, r.dwScanModes, true);
  Options(out, r.dwScanOptions);
  GreyChannels(out, r.wGreyChannels);
  Depths(out, r.Depths);
  Gamma(out, r.Gamma);
  GreyCCDResolution(out, r.wGreyChannels, r.wMaxGreyCCDResolution);
  Overscan(out, r.dwADFOptions, r.dwOverscanYDelta);
  out << "Max Feeder Capacity = " << r.wMaxFeederCapacity << "\n";
  out << "Rotation = " << r.wRotation << "\n";
  out << "Intray Orientation relative to sensor = ";
  switch (r.wIntrayOrientation) {
    case Q_INTRAY_CENTER: out << "Center"; break;
    case Q_INTRAY_LEFT: out << "Left"; break;
    case Q_INTRAY_RIGHT: out << "Right"; break;
    // The offset counts only for a custom position, so it is printed in this case alone, on the
    // same line as the word.
    case Q_INTRAY_CUSTOM: out << "Custom.  Offset (300dpi) = " << r.wCustomOffset; break;
    default: out << "unknown type: 0x" << std::hex << r.wIntrayOrientation << std::dec; break;
  }
  out << "\n";
  out << "\n" << std::ends;
  ReleaseOutputStream(s, 0);
}

// ---------------------------------------------------------------------------
// Transparency adapter

void CLog::LogStruct(const XPA_CAPABILITIES* p, DWORD mask) {
  if (!p) return;
  std::stringstream* s = GetOutputStream(mask | kStructCategory);
  if (!s) return;
  std::ostream& out = *s;
  const XPA_CAPABILITIES r = *p;
  out << " << XPA CAPABILITIES >>> \n";
  Model(out, r.Model, "Has XPA = ");
  out << "Lamp Warmup Time = " << r.wLampWarmupTime << "\n";
  Resolutions(out, r.Resolutions);
  Sizes(out, r.Sizes);
  out << "Rotation = " << r.wRotation << "\n";
  // false lets the S3L modes through, so an adapter that supports them has them named, as the
  // flatbed does.
  Modes(out, r.dwScanModes, false);
  Options(out, r.dwScanOptions);
  GreyChannels(out, r.wGreyChannels);
  out << "Gamma Table Size (obsolete) = " << r.wGammaTableSize << "\n";
  Depths(out, r.Depths);
  Gamma(out, r.Gamma);
  GreyCCDResolution(out, r.wGreyChannels, r.wMaxGreyCCDResolution);
  SharpSmooth(out, r.dwScanOptions, r.SharpSmooth);
  out << "\n" << std::ends;
  ReleaseOutputStream(s, 0);
}

// Like the ADF4 record, this one carries only additions to the basic adapter record: template
// detection, the number of templates and, outside the legacy edition, the rotation limit.
void CLog::LogStruct(const XPA3_CAPABILITIES* p, DWORD mask) {
  if (!p) return;
  std::stringstream* s = GetOutputStream(mask | kStructCategory);
  if (!s) return;
  std::ostream& out = *s;
  const XPA3_CAPABILITIES r = *p;
  out << " << XPA3_CAPABILITIES >>> \n";
  Model(out, r.Model, "Has XPA = ");
  out << "Lamp Warmup Time = " << r.wLampWarmupTime << "\n";
  out << "Hardware Template Detect = " << Flag(r.bHWTemplateDetect) << "\n";
  out << "Number of supported templates = " << r.wNumSupportedTemplates << "\n";
#if !QCOMMON_EDITION_LEGACY
  out << "Max XPA HW rotation bytes = " << r.dwMaxHWRotationBytes << "\n";
#endif
  out << "\n" << std::ends;
  ReleaseOutputStream(s, 0);
}

void CLog::LogStruct(const TEMPLATE_CAPABILITIES* p, DWORD mask) {
  if (!p) return;
  std::stringstream* s = GetOutputStream(mask | kStructCategory);
  if (!s) return;
  std::ostream& out = *s;
  const TEMPLATE_CAPABILITIES r = *p;
  out << " << TEMPLATE CAPABILITIES >>> \n";
  out << "Template Type = ";
  switch (r.wTemplateType) {
    case TEMPLATE_NONE: out << "None (full bed TMA)"; break;
    case TEMPLATE_MOUNTED: out << "TEMPLATE_MOUNTED (slide array)"; break;
    case TEMPLATE_STRIP: out << "TEMPLATE_STRIP (negative strips)"; break;
    case TEMPLATE_LARGE_FORMAT: out << "TEMPLATE_LARGE_FORMAT (large format slides/negatives)"; break;
    case TEMPLATE_LID_MOUNTED: out << "TEMPLATE_LID_MOUNTED (lid mounted slide array)"; break;
    case TEMPLATE_LID_STRIP: out << "TEMPLATE_LID_STRIP (lid mounted negative array)"; break;
    default: out << "Unknown value " << r.wTemplateType; break;
  }
  out << "\n";
  out << "byDefaultMediaType = ";
  switch (r.byDefaultMediaType) {
    case Q_MEDIA_POSITIVE: out << "Positive (slides)"; break;
    case Q_MEDIA_NEGATIVE: out << "Negatives"; break;
    // The number is not printed, so all media types other than the two named look alike in the
    // log.
    default: out << "unknown (not specified)"; break;
  }
  out << "\n";
  Sizes(out, r.Sizes);
  out << "Rotation = " << r.wRotation << "\n";
  out << "Mirror = " << Flag(r.bMirror) << "\n";
  out << "\n" << std::ends;
  ReleaseOutputStream(s, 0);
}

void CLog::LogStruct(const MEDIA_CAPABILITIES* p, DWORD mask) {
  if (!p) return;
  std::stringstream* s = GetOutputStream(mask | kStructCategory);
  if (!s) return;
  std::ostream& out = *s;
  const MEDIA_CAPABILITIES r = *p;
  out << " << MEDIA CAPABILITIES >>> \n";
  Resolutions(out, r.Resolutions);
  // true prints the resolution whether or not the grey CCD bit is set, so the line is present in
  // each media block. It also comes before the modes and channels here, not after the gamma lines
  // as in the scanner dump.
  GreyCCDResolution(out, r.wGreyChannels, r.wMaxGreyCCDResolution, true);
  Modes(out, r.dwScanModes, false, false);
  Options(out, r.dwScanOptions);
  GreyChannels(out, r.wGreyChannels);
  Depths(out, r.Depths);
  Gamma(out, r.Gamma);
  SharpSmooth(out, r.dwScanOptions, r.SharpSmooth);
  out << "\n" << std::ends;
  ReleaseOutputStream(s, 0);
}

// ---------------------------------------------------------------------------
// Resolution lists

void CLog::LogStruct(WORD scanMethod, const RESCCD_CAPABILITIES* p, DWORD mask) {
  if (!p) return;
  std::stringstream* s = GetOutputStream(mask | kStructCategory);
  if (!s) return;
  std::ostream& out = *s;
  const RESCCD_CAPABILITIES r = *p;
  out << " << RESCCD_CAPABILITIES >>> \n";
  out << "<< Scan Method = ";
  switch (scanMethod) {
    case Q_SCAN_METHOD_FLATBED: out << "Flatbed >>"; break;
    case Q_SCAN_METHOD_ADF: out << "ADF >>"; break;
    case Q_SCAN_METHOD_XPA_POSITIVE: out << "XPA Positive >>"; break;
    case Q_SCAN_METHOD_XPA_NEGATIVE: out << "XPA Negative >>"; break;
    default: out << "unknown type: 0x >>" << std::hex << scanMethod << std::dec; break;
  }
  out << "\n";
  // The counts are printed as they stand in the record, before they are limited below. A count of
  // 45 therefore shows as 45 while only 30 entries follow, which tells the reader that the record
  // claimed more than its list can hold.
  out << "wDiscreteResCount = " << r.wDiscreteResCount << "\n";
  out << "wContinuousResCount = " << r.wContinuousResCount << "\n";
  // The lists hold 30 entries: a larger count is read as 30, never past them.
  const int discrete = r.wDiscreteResCount < Q_RESCCD_MAX_ENTRIES ? r.wDiscreteResCount : Q_RESCCD_MAX_ENTRIES;
  // The same limit for the second list. Each list has its own count and is limited separately, so
  // an oversized value in one does not affect the other.
  const int continuous =
      r.wContinuousResCount < Q_RESCCD_MAX_ENTRIES ? r.wContinuousResCount : Q_RESCCD_MAX_ENTRIES;
  // With no entries the whole line is left out, label included; the zero count printed above
  // already says so. The continuous list is handled the same way.
  if (discrete != 0) {
    out << "Discrete resolutions [x,y,CCD] = ";
    for (int i = 0; i < discrete; ++i) {
      // One bracketed group per entry, in record order, and each group ends with ", ", so the last
      // one is followed by a comma too.
      const RESCCD_DISCRETE_ENTRY e = r.Discrete[i];
      out << "[" << e.wXResolution << "," << e.wYResolution << ",";
      Char(out, e.byCCD);
      out << "], ";
    }
    out << "\n";
  }
  if (continuous != 0) {
    out << "Continuous resolutions [minX - maxY, minY - maxY, CCD, XY Same] = ";
    for (int i = 0; i < continuous; ++i) {
      const RESCCD_CONTINUOUS_ENTRY e = r.Continuous[i];
      out << "[" << e.wMinXResolution << " - " << e.wMaxXResolution << ", " << e.wMinYResolution << " - "
          << e.wMaxYResolution << ", ";
      Char(out, e.byCCD);
      out << ", " << Flag(e.bXYSame) << "], ";
    }
    out << "\n";
  }
  out << "X Magnification % = ";
  // Zero is shown as "none" rather than as a magnification of 0. Other values are held in
  // hundredths of a percent: 10000 prints as 100 and 9950 as 99.5.
  if (r.dwXMagnification == 0) {
    out << "none";
  } else {
    out << static_cast<double>(r.dwXMagnification) / 100.0;
  }
  out << "\n";
  out << "\n" << std::ends;
  ReleaseOutputStream(s, 0);
}

// ---------------------------------------------------------------------------
// SPF, events, string table, front panel, colour dropout, compression

void CLog::LogStruct(const SPF_CAPABILITIES* p, DWORD mask) {
  if (!p) return;
  std::stringstream* s = GetOutputStream(mask | kStructCategory);
  if (!s) return;
  const SPF_CAPABILITIES r = *p;
  *s << " << SPF_CAPABILITIES >>> \n";
  *s << "SPF size = " << r.dwSPFSize << "\n";
  *s << "Encrypted = " << Flag(r.bEncrypted) << "\n";
  *s << "\n" << std::ends;
  ReleaseOutputStream(s, 0);
}

void CLog::LogStruct(const EVENT_CAPABILITIES* p, DWORD mask) {
  if (!p) return;
  std::stringstream* s = GetOutputStream(mask | kStructCategory);
  if (!s) return;
  std::ostream& out = *s;
  const EVENT_CAPABILITIES r = *p;
  out << " << EVENT_CAPABILITIES >>> \n";
  out << "Application Events supported = ";
  if (r.dwAppEvents & Q_EVENT_SW_CANCEL) out << "Q_EVENT_SW_CANCEL\n";
  if (r.dwAppEvents & Q_EVENT_SW_PAUSE) out << "Q_EVENT_SW_PAUSE\n";
  out << "Driver Events Supported = ";
  const BitWord driverWords[] = {{Q_EVENT_PERCENT_COMPLETE, "Q_EVENT_PERCENT_COMPLETE"},
                                 {Q_EVENT_SCAN, " | Q_EVENT_SCAN"},
                                 {Q_EVENT_SCAN_S3L, " | Q_EVENT_SCAN_S3L"},
                                 {Q_EVENT_SCAN_IR, " | Q_EVENT_SCAN_IR"},
                                 {Q_EVENT_CALIBRATION, " | Q_EVENT_CALIBRATION"},
                                 {Q_EVENT_LAMP_WARMUP, " | Q_EVENT_LAMP_WARMUP"}};
  Bits(out, r.dwDriverEvents, driverWords);
  out << "\n";
  out << "\n" << std::ends;
  ReleaseOutputStream(s, 0);
}

void CLog::LogStruct(const STRINGTABLE_CAPABILITIES* p, DWORD mask) {
  if (!p) return;
  std::stringstream* s = GetOutputStream(mask | kStructCategory);
  if (!s) return;
  const STRINGTABLE_CAPABILITIES r = *p;
  *s << " << STRINGTABLE_CAPABILITIES >>> \n";
  *s << "Has String Table = " << Flag(r.bHasStringTable) << "\n";
  *s << "String Table Size (in bytes) = " << r.wStringTableSize << "\n";
  *s << "Max Strings supported = " << r.wMaxStrings << "\n";
  *s << "\n" << std::ends;
  ReleaseOutputStream(s, 0);
}

void CLog::LogStruct(const CONTROL_PANEL_CAPABILITIES* p, DWORD mask) {
  if (!p) return;
  std::stringstream* s = GetOutputStream(mask | kStructCategory);
  if (!s) return;
  std::ostream& out = *s;
  const CONTROL_PANEL_CAPABILITIES r = *p;
  out << " << CONTROL_PANEL_CAPABILITIES >>> \n";
  out << "Has Control Panel = " << Flag(r.bHasControlPanel) << "\n";
  out << "Supported Values = \n";
  // Each of these words brings its own tab and line break, so Bits produces an indented list with
  // one value per line and no break is needed after it. An empty set leaves only the heading.
  const BitWord valueWords[] = {
      {Q_CONTROL_PANEL_VALUE_COPY_TYPE, "\tQ_CONTROL_PANEL_VALUE_COPY_TYPE\n"},
      {Q_CONTROL_PANEL_VALUE_COPY_COUNT, "\tQ_CONTROL_PANEL_VALUE_COPY_COUNT\n"},
      {Q_CONTROL_PANEL_VALUE_SCANTO_INDEX, "\tQ_CONTROL_PANEL_VALUE_SCANTO_INDEX\n"},
      {Q_CONTROL_PANEL_VALUE_DESTINATION_COUNT, "\tQ_CONTROL_PANEL_VALUE_DESTINATION_COUNT\n"},
      {Q_CONTROL_PANEL_VALUE_DESTINATION_INTERNAL_ID, "\tQ_CONTROL_PANEL_VALUE_DESTINATION_INTERNAL_ID\n"},
      {Q_CONTROL_PANEL_VALUE_COPY_COUNT_MAX, "\tQ_CONTROL_PANEL_VALUE_COPY_COUNT_MAX\n"},
      {Q_CONTROL_PANEL_VALUE_VIRTUAL_EVENTS, "\tQ_CONTROL_PANEL_VALUE_VIRTUAL_EVENTS\n"},
      {Q_CONTROL_PANEL_VALUE_LCD_LANGUAGE, "\tQ_CONTROL_PANEL_VALUE_LCD_LANGUAGE\n"}};
  Bits(out, r.dwSupportedValues, valueWords);
  // The whole bit set is printed as a decimal number, so bits without a name can still be seen.
  // Only the LCD1 bit is spelled out, because it has a maximum length to go with it.
  out << "Supported Strings = " << r.dwSupportedStrings << "\n";
  if (r.dwSupportedStrings & Q_CONTROL_PANEL_STRING_LCD1) {
    out << "   Q_CONTROL_PANEL_STRING_LCD1: Max Length = " << r.wLCD1MaxLength << "\n";
  }
  // The language bit decides which of two field groups is shown: the LCD languages when it is set,
  // the code pages when it is clear. The fields of the other group are not printed.
  if (r.dwSupportedValues & Q_CONTROL_PANEL_VALUE_LCD_LANGUAGE) {
    out << "Code page settings deprecated.  LCD languages supported:\n";
    // English is written without testing a bit, so it heads the list even when dwLCDLanguages is
    // zero. The other languages each depend on their own bit.
    out << "Q_LCD_ENGLISH\n";
    const BitWord languageWords[] = {{Q_LCD_FRENCH, "Q_LCD_FRENCH\n"},
                                     {Q_LCD_ITALIAN, "Q_LCD_ITALIAN\n"},
                                     {Q_LCD_GERMAN, "Q_LCD_GERMAN\n"},
                                     {Q_LCD_SPANISH, "Q_LCD_SPANISH\n"},
                                     {Q_LCD_TRADITIONAL_CHINESE, "Q_LCD_TRADITIONAL_CHINESE\n"},
                                     {Q_LCD_SIMPLIFIED_CHINESE, "Q_LCD_SIMPLIFIED_CHINESE\n"},
                                     {Q_LCD_KOREAN, "Q_LCD_KOREAN\n"}};
    Bits(out, r.dwLCDLanguages, languageWords);
  } else {
    out << "Current Code Page = " << r.dwCurrentCodePage << "\n";
    out << "Supported Code Pages = ";
    // Walks the whole array and does not stop at a zero, unlike DepthList, so unused entries
    // appear as "0, ".
    for (DWORD page : r.dwSupportedCodePages) out << page << ", ";
    out << "\n";
  }
  out << "Destination List Entries = " << r.dwDestinationListEntries << "\n";
  out << "Max Destination List Entry Length = " << r.wMaxDestinationEntryLength << "\n";
  out << "\n" << std::ends;
  ReleaseOutputStream(s, 0);
}

void CLog::LogStruct(const COLORDROPOUT_CAPABILITIES* p, DWORD mask) {
  if (!p) return;
  std::stringstream* s = GetOutputStream(mask | kStructCategory);
  if (!s) return;
  std::ostream& out = *s;
  const COLORDROPOUT_CAPABILITIES r = *p;
  out << " << COLORDROPOUT_CAPABILITIES >>> \n";
  out << "Has color dropout = " << Flag(r.bHasColorDropout) << "\n";
  out << "Max dropout colors supported = ";
  // Q_DROPOUT_NO_COLOR_LIMIT is a marker and not a count, so it has to be caught before the number
  // is printed.
  if (r.wMaxDropoutColors == Q_DROPOUT_NO_COLOR_LIMIT) {
    out << "No limit";
  } else {
    out << r.wMaxDropoutColors;
  }
  out << "\n";
  out << "Max dropout level = " << r.wMaxDropoutLevel << "\n";
  out << "Recommended dropout level = " << r.wRecommendedDropoutLevel << "\n";
  out << "LUT entries per channel = " << r.dwLUTEntriesPerChannel << "\n";
  out << "LUT max entry value = " << r.dwLUTMaxEntryValue << "\n";
  out << "LUT bytes per entry = " << r.dwLUTBytesPerEntry << "\n";
  // The number is printed ahead of its name, so an algorithm that has no name here can still be
  // identified from the log.
  out << "Color Dropout Algorithm = " << r.wAlgorithm << " ";
  switch (r.wAlgorithm) {
    case Q_DROPOUT_CORRECTED: out << "Q_DROPOUT_CORRECTED"; break;
    case Q_DROPOUT_RAW_MONO: out << "Q_DROPOUT_RAW_MONO"; break;
    case Q_DROPOUT_TRUECOLOR: out << "Q_DROPOUT_TRUECOLOR"; break;
    default: out << "unknown type"; break;
  }
  out << "\n";
  out << "\n" << std::ends;
  ReleaseOutputStream(s, 0);
}

namespace {

// Writes the set types with " | " between them and leaves the line open for the caller.
// Q_COMPRESS_YCC and Q_COMPRESS_JPEG together give "Q_COMPRESS_YCC | Q_COMPRESS_JPEG", and an
// empty set writes nothing. The dump below calls it for the supported types and for the three
// lists of exclusions, so these always use the same names.
void CompressionTypes(std::ostream& out, DWORD types) {
  const char* sep = "";
  const BitWord words[] = {
      {Q_COMPRESS_NONE, "Q_COMPRESS_NONE"}, {Q_COMPRESS_YCC, "Q_COMPRESS_YCC"}, {Q_COMPRESS_JPEG, "Q_COMPRESS_JPEG"}};
  for (const BitWord& w : words) {
    if (types & w.bit) {
      out << sep << w.word;
      sep = " | ";
    }
  }
}

}  // namespace

void CLog::LogStruct(const COMPRESSION_CAPABILITIES* p, DWORD mask) {
  if (!p) return;
  std::stringstream* s = GetOutputStream(mask | kStructCategory);
  if (!s) return;
  std::ostream& out = *s;
  const COMPRESSION_CAPABILITIES r = *p;
  out << " << COMPRESSION_CAPABILITIES >>> \n";
  out << "Types of Compression = ";
  CompressionTypes(out, r.dwCompressionTypes);
  out << "\n";
  out << "Default Compression Type = ";
  // The default is one type, not a set, so it is matched as a whole value. A combination of types
  // falls to the default branch.
  switch (r.dwDefaultCompressionType) {
    case Q_COMPRESS_NONE: out << "Q_COMPRESS_NONE"; break;
    case Q_COMPRESS_YCC: out << "Q_COMPRESS_YCC"; break;
    case Q_COMPRESS_JPEG: out << "Q_COMPRESS_JPEG"; break;
    default: out << "<unknown type> "; break;
  }
  out << "\n";
  out << "Compression Longevity = ";
  {
    const char* sep = "";
    if (r.dwCompressionLongevity & Q_COMPRESS_WIRE_ONLY) {
      out << "Q_COMPRESS_WIRE_ONLY";
      sep = " | ";
    }
    if (r.dwCompressionLongevity & Q_COMPRESS_PASS_THRU) out << sep << "Q_COMPRESS_PASS_THRU";
  }
  out << "\n";
  out << "JPEG Minimum Level = " << r.dwJPEGMinLevel << "\n";
  out << "JPEG Maximum Level = " << r.dwJPEGMaxLevel << "\n";
  out << "Compression Options = ";
  {
    const char* sep = "";
    // The braces around this block and the one for longevity give each line its own sep, which
    // starts empty again. One shared sep would put a stray " | " in front of the first option.
    const BitWord words[] = {{Q_COMPRESS_OPT_JPEG_LEVEL, "Q_COMPRESS_OPT_JPEG_LEVEL"},
                             {Q_COMPRESS_OPT_JPEG_PROGRESSIVE, "Q_COMPRESS_OPT_JPEG_PROGRESSIVE"},
                             {Q_COMPRESS_OPT_JPEG_CT, "Q_COMPRESS_OPT_JPEG_CT (cleartext)"}};
    for (const BitWord& w : words) {
      if (r.dwCompressionOptions & w.bit) {
        out << sep << w.word;
        sep = " | ";
      }
    }
  }
  out << "\n";
  out << "Maximum Hardware Compression Resolution = ";
  // Zero stands for no such resolution and is written as "None", so that it is not read as a
  // measured value.
  if (r.wMaxHWCompressionResolution == 0) {
    out << "None";
  } else {
    out << r.wMaxHWCompressionResolution;
  }
  out << "\n";
  // The exclusions are listed per scan mode. An empty line after one of these three labels means
  // that the record rules out none of the named types for that mode.
  out << "Compression methods not supported for Color Scan = ";
  CompressionTypes(out, r.dwNotSupportedForColor);
  out << "\n";
  out << "Compression methods not supported for Greyscale scan = ";
  CompressionTypes(out, r.dwNotSupportedForGrey);
  out << "\n";
  out << "Compression methods not supported for B/W scan = ";
  CompressionTypes(out, r.dwNotSupportedForBW);
  out << "\n";
  out << "\n" << std::ends;
  ReleaseOutputStream(s, 0);
}
