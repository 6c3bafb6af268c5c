// Records and constants of the Quillon interfaces.
//
// The host allocates these records and the module fills or reads them, so
// their layout is part of the contract: fields packed in the order given,
// little-endian, at fixed byte offsets. Natural alignment would move fields
// (the gamma-shape group is 10 bytes and would pad to 12), hence every record
// and field group is packed, and the sizes and offsets are checked below.
// No record holds a pointer, so the layout is the same on 32 and 64 bits.
//
// Never bind a pointer or reference to a member of a packed record; copy the
// value to a local first.
//
// Sizes are in 1/300 inch, resolutions in dots per inch, counts unsigned.
// Reserved bytes are 0 in every record a module writes.
#pragma once

#include <bit>
#include <cstddef>

#include "WinTypes.h"

#ifndef QCOMMON_EDITION_LEGACY
// A build may define the macro as 1 beforehand; otherwise the current edition is chosen. It
// switches only the ADF option constants further down. No record depends on it, so the size checks
// pass in both editions and can't reveal a host and module built with different values.
#define QCOMMON_EDITION_LEGACY 0
#endif

// Packing fixes where a field starts but not the order of its bytes. On a big-endian target every
// offset check below would still pass while each u16 and u32 read wrongly, so such a build is
// stopped here.
static_assert(std::endian::native == std::endian::little, "the records are little-endian");

// ---------------------------------------------------------------------------
// Scan constants

// Scan modes: one value in SCANNER_PARAMETERS, a set in capability records.
inline constexpr DWORD Q_COLOR = 0x1;
inline constexpr DWORD Q_GREYSCALE = 0x2;
// Each mode is its own bit, so the same constants work both as a single value and as members of a
// set. A device with colour, grey and bilevel reports 0x1 + 0x2 + 0x4 = 0x7, but 0x7 is no valid
// dwScanMode in a request.
inline constexpr DWORD Q_BW = 0x4;  // one bit per pixel
inline constexpr DWORD Q_COLOR_S3L = 0x8;
inline constexpr DWORD Q_COLOR_S3L_RAW = 0x10;

// Scan options (bit set). Bit 0x40 has no name.
inline constexpr DWORD Q_PREVIEW = 0x1;
// This bit changes the unit of the whole window. A width of 8.5 inches is 2550 in 1/300 inch
// units, whereas at 600 dpi the same width in pixels is 2550 * 600 / 300 = 5100. Code that reads
// the window must test the bit before converting.
inline constexpr DWORD Q_PIXEL_COORDINATES = 0x2;  // window in pixels, not 1/300 inch
inline constexpr DWORD Q_QUALITY = 0x4;
inline constexpr DWORD Q_BW_DITHER = 0x8;
inline constexpr DWORD Q_IR = 0x10;
inline constexpr DWORD Q_DEWARP = 0x20;
// The value continues after the unnamed bit. Renumbering to close the gap would change the meaning
// of this bit and of those above it for a host or module already built with them.
inline constexpr DWORD Q_HW_ROTATE_90 = 0x80;
inline constexpr DWORD Q_HW_ROTATE_270 = 0x100;
// The validity bits exist because the fields they guard have no spare value for "not set". A
// threshold of 0 in a zero-filled record can't be told from a requested 0 except by this bit, so
// set the bit together with the field.
inline constexpr DWORD Q_BW_THRESHOLD = 0x200;        // dwBWThreshold is valid
inline constexpr DWORD Q_HW_ROTATE_AUTO = 0x400;
inline constexpr DWORD Q_TONEMAP_PARAMETERS = 0x800;  // the tone-map fields are valid
inline constexpr DWORD Q_NOISE_REMOVAL = 0x1000;      // byNoizeRemovalLevel is valid
inline constexpr DWORD Q_SHARPSMOOTH = 0x2000;        // cSharpSmoothLevel is valid
// Needed because 0 is itself a content type, Q_CONTENT_ANY. Without the bit, a request for any
// content would look the same as a record whose field was left at zero.
inline constexpr DWORD Q_CONTENT_TYPE = 0x4000;       // byContentType is valid
// It is reported rather than requested, yet it shares the bit space of the request options. The
// value 0x8000 is therefore taken and can't be given to a new request option.
inline constexpr DWORD Q_PAGECOORDINATES = 0x8000;    // capability records only

// Grey channel: a set in capability records, one value in SCANNER_PARAMETERS.
inline constexpr WORD Q_GREY_RED = 0x1;
// The channels are bits for the same reason as the scan modes. A sensor offering red, green, blue
// and NTSC grey reports 0xF in wGreyChannels, and wGreyChannel in the request then picks one of
// those bits.
inline constexpr WORD Q_GREY_GREEN = 0x2;
inline constexpr WORD Q_GREY_BLUE = 0x4;
inline constexpr WORD Q_GREY_NTSC = 0x8;
inline constexpr WORD Q_GREY_CCD = 0x10;
inline constexpr WORD Q_GREY_CCD_EMULATION = 0x20;

// Content type (u8).
inline constexpr BYTE Q_CONTENT_ANY = 0;
// These are plain numbers, not bits, so compare them for equality and never combine them.
inline constexpr BYTE Q_CONTENT_PHOTO = 1;
inline constexpr BYTE Q_CONTENT_DOCUMENT = 2;

// Scan method (u16).
inline constexpr WORD Q_SCAN_METHOD_FLATBED = 0;
inline constexpr WORD Q_SCAN_METHOD_ADF = 1;
// The numbers 2 and 3 match Q_MEDIA_POSITIVE and Q_MEDIA_NEGATIVE, but the scan method is a u16
// and the media type a u8. Changing one pair alone would end that match.
inline constexpr WORD Q_SCAN_METHOD_XPA_POSITIVE = 2;
inline constexpr WORD Q_SCAN_METHOD_XPA_NEGATIVE = 3;

// Feed edge (u16).
inline constexpr WORD Q_FEED_EDGE_TOP = 0;  // the default
// Because the top edge is 0, a zero-filled request already asks for the default feed edge.
inline constexpr WORD Q_FEED_EDGE_LEFT = 1;
inline constexpr WORD Q_FEED_EDGE_BOTTOM = 2;
inline constexpr WORD Q_FEED_EDGE_RIGHT = 3;

// Pixel order (u16, SCANNER_CAPABILITIES).
inline constexpr WORD Q_PIXEL_ORDER_RGB = 1;
// The orders count up from 1 and are not bits: 3 is RGBABC, not RGB and BGR together. A
// zero-filled record names none of them.
inline constexpr WORD Q_PIXEL_ORDER_BGR = 2;
inline constexpr WORD Q_PIXEL_ORDER_RGBABC = 3;
inline constexpr WORD Q_PIXEL_ORDER_BGRABC = 4;
inline constexpr WORD Q_PIXEL_ORDER_RGB_BRANNIC = 5;
inline constexpr WORD Q_PIXEL_ORDER_BGR_BRANNIC = 6;

// Pixel packing (u16): 1 packed, any other value planar.
inline constexpr WORD Q_PIXEL_PACKED = 1;

// Paper path (u16): 0 flatbed, any other value scroll-fed.
inline constexpr WORD Q_PAPER_PATH_FLATBED = 0;

// Events (QUILLON_EVENT bits).
using QUILLON_EVENT = DWORD;
// Events are bits so that EVENT_CAPABILITIES can report them as sets. The two marked as
// application events, this one and Q_EVENT_SW_PAUSE, make 0x1 + 0x80 = 0x81.
inline constexpr QUILLON_EVENT Q_EVENT_SW_CANCEL = 0x1;         // application event
inline constexpr QUILLON_EVENT Q_EVENT_PERCENT_COMPLETE = 0x2;  // value = percentage
inline constexpr QUILLON_EVENT Q_EVENT_SCAN = 0x4;
inline constexpr QUILLON_EVENT Q_EVENT_SCAN_S3L = 0x8;
inline constexpr QUILLON_EVENT Q_EVENT_SCAN_IR = 0x10;
inline constexpr QUILLON_EVENT Q_EVENT_CALIBRATION = 0x20;
inline constexpr QUILLON_EVENT Q_EVENT_LAMP_WARMUP = 0x40;
inline constexpr QUILLON_EVENT Q_EVENT_SW_PAUSE = 0x80;  // application event

// ---------------------------------------------------------------------------
// Feeder constants

// ADF options (u32 bit set). The older edition moves the black background
// to 0x800, uses 0x200 for hardware rotation and has no tablet layout and no
// overscan.
inline constexpr DWORD Q_ADF_DUPLEX = 0x1;
inline constexpr DWORD Q_ADF_SINGLEPAGE_FLOW = 0x2;
inline constexpr DWORD Q_ADF_MULTIPAGE_FLOW = 0x4;
inline constexpr DWORD Q_ADF_FAST_DUPLEX_MODE = 0x8;
inline constexpr DWORD Q_ADF_FLIP_DUPLEX_PAGE_DATA = 0x10;
inline constexpr DWORD Q_ADF_FLIP_DUPLEX_PAGE_DATA_SHORTSIDE = 0x20;
// The two detection methods have separate bits, so a feeder can report either one or both, the
// latter as 0x40 + 0x80 = 0xC0.
inline constexpr DWORD Q_ADF_DPD_LENGTH = 0x40;     // double-pick detection by length
inline constexpr DWORD Q_ADF_DPD_THICKNESS = 0x80;  // double-pick detection by thickness
// Test this bit in dwADFOptions before using dwLongPageMaxHeight or dwDuplexLongPageMaxHeight. The
// two heights are present in the record whether or not the bit is set.
inline constexpr DWORD Q_ADF_LONGPAGE_MODE = 0x100;  // the Long Page heights are valid
#if QCOMMON_EDITION_LEGACY
// The same 0x200 means rotation here and black background in the other edition, so a value passed
// between the two editions is misread without any error. This name exists only in the legacy
// build, and code that uses it needs the same #if.
inline constexpr DWORD Q_ADF_HW_ROTATE_90 = 0x200;
// In the current edition 0x800 stands for overscan, so a stored or transmitted option value has a
// meaning only together with its edition.
inline constexpr DWORD Q_ADF_BLACK_BACKGROUND = 0x800;
#else
inline constexpr DWORD Q_ADF_BLACK_BACKGROUND = 0x200;
// This name and Q_ADF_OVERSCAN are undefined in a legacy build, where code using them won't
// compile unless it is guarded.
inline constexpr DWORD Q_ADF_DUPLEX_TABLET_LAYOUT = 0x400;  // duplex pages bound top and bottom
// Guards dwOverscanYDelta. That field is part of the feeder records in both editions, but only
// this edition has a bit that declares it valid.
inline constexpr DWORD Q_ADF_OVERSCAN = 0x800;              // the overscan Y delta is valid
#endif

// ADF type (u16).
inline constexpr WORD Q_ADF_TYPE_PLATEN = 0;  // platen or flatbed
inline constexpr WORD Q_ADF_TYPE_SCROLL_FED = 1;

// Hardware duplex toggle type (u16 bit set).
inline constexpr WORD Q_STATE_CHANGEABLE = 0x1;
// Both properties can hold at once, giving 0x3, so test each bit instead of comparing the whole
// wHWDuplexToggleType.
inline constexpr WORD Q_SW_CONTROL = 0x2;

// Input-tray options (u32 bit set).
inline constexpr DWORD Q_ADF_INTRAY_SELECT = 0x1;
inline constexpr DWORD Q_ADF_INTRAY_DETECT = 0x2;

// Default hardware orientation processing of an input tray (u16).
inline constexpr WORD Q_ADF_ORIENTATION_NONE = 0;
inline constexpr WORD Q_ADF_ORIENTATION_HFLIP = 1;
// A value of its own and not a combination of bits: 3 means matching the front side, not HFLIP
// with HVFLIP.
inline constexpr WORD Q_ADF_ORIENTATION_HVFLIP = 2;
inline constexpr WORD Q_ADF_ORIENTATION_MATCH_FRONT = 3;

// In-tray orientation relative to the sensor (u16).
inline constexpr WORD Q_INTRAY_CENTER = 0;
inline constexpr WORD Q_INTRAY_LEFT = 1;
inline constexpr WORD Q_INTRAY_RIGHT = 2;
// The fixed positions need no further data. This one is incomplete without the offset, so a module
// that reports it must fill wCustomOffset too.
inline constexpr WORD Q_INTRAY_CUSTOM = 3;  // wCustomOffset is valid

// ---------------------------------------------------------------------------
// Transparency-adapter constants

// Template types (u16).
inline constexpr WORD TEMPLATE_NONE = 0;  // the full-bed adapter
// Numbering of the real templates starts at 1. A TEMPLATE_CAPABILITIES record that is all zeros
// therefore reads as the full-bed adapter, not as an invalid type.
inline constexpr WORD TEMPLATE_MOUNTED = 1;
inline constexpr WORD TEMPLATE_STRIP = 2;
inline constexpr WORD TEMPLATE_LARGE_FORMAT = 3;
inline constexpr WORD TEMPLATE_LID_MOUNTED = 4;
inline constexpr WORD TEMPLATE_LID_STRIP = 5;

// Default media type of a template (u8).
inline constexpr BYTE Q_MEDIA_POSITIVE = 2;
// The media types start at 2, so a byDefaultMediaType left at 0 names neither film type.
inline constexpr BYTE Q_MEDIA_NEGATIVE = 3;

// ---------------------------------------------------------------------------
// Front-panel constants

inline constexpr DWORD Q_CONTROL_PANEL_VALUE_COPY_TYPE = 0x1;
// These bits belong to dwSupportedValues. They count from 0x1 independently of the string bits, so
// the two sets must not be mixed.
inline constexpr DWORD Q_CONTROL_PANEL_VALUE_COPY_COUNT = 0x2;
inline constexpr DWORD Q_CONTROL_PANEL_VALUE_SCANTO_INDEX = 0x4;
inline constexpr DWORD Q_CONTROL_PANEL_VALUE_DESTINATION_COUNT = 0x8;
inline constexpr DWORD Q_CONTROL_PANEL_VALUE_DESTINATION_INTERNAL_ID = 0x10;
inline constexpr DWORD Q_CONTROL_PANEL_VALUE_COPY_COUNT_MAX = 0x20;
inline constexpr DWORD Q_CONTROL_PANEL_VALUE_VIRTUAL_EVENTS = 0x40;
inline constexpr DWORD Q_CONTROL_PANEL_VALUE_LCD_LANGUAGE = 0x80;

// Has the same number as Q_CONTROL_PANEL_VALUE_COPY_TYPE but belongs to dwSupportedStrings.
// Testing it against dwSupportedValues would report copy-type support instead.
inline constexpr DWORD Q_CONTROL_PANEL_STRING_LCD1 = 0x1;

// LCD languages (u32 bits); English has no bit and is always supported.
inline constexpr DWORD Q_LCD_FRENCH = 0x1;
// With no bit for English, a language set of 0 still means that English is available, not that the
// panel has no language. French and German together give 0x1 + 0x4 = 0x5, with English implied.
inline constexpr DWORD Q_LCD_ITALIAN = 0x2;
inline constexpr DWORD Q_LCD_GERMAN = 0x4;
inline constexpr DWORD Q_LCD_SPANISH = 0x8;
inline constexpr DWORD Q_LCD_TRADITIONAL_CHINESE = 0x10;
inline constexpr DWORD Q_LCD_SIMPLIFIED_CHINESE = 0x20;
inline constexpr DWORD Q_LCD_KOREAN = 0x40;

// ---------------------------------------------------------------------------
// Compression and colour-dropout constants

inline constexpr DWORD Q_COMPRESS_NONE = 1;
// The compression types are bits as well: no compression and JPEG together are 1 + 4 = 5.
inline constexpr DWORD Q_COMPRESS_YCC = 2;
inline constexpr DWORD Q_COMPRESS_JPEG = 4;

// Numbering restarts at 0x1 for this group, so Q_COMPRESS_WIRE_ONLY equals Q_COMPRESS_NONE. The
// shared prefix doesn't make the groups interchangeable, and the compiler won't notice a mix-up
// because all of them are DWORD.
inline constexpr DWORD Q_COMPRESS_WIRE_ONLY = 0x1;
inline constexpr DWORD Q_COMPRESS_PASS_THRU = 0x2;

// A third group that starts at 0x1 again; these are options, not compression types, although the
// numbers overlap.
inline constexpr DWORD Q_COMPRESS_OPT_JPEG_LEVEL = 0x1;
inline constexpr DWORD Q_COMPRESS_OPT_JPEG_PROGRESSIVE = 0x2;
inline constexpr DWORD Q_COMPRESS_OPT_JPEG_CT = 0x4;

// The first three Q_DROPOUT_ values are alternatives for wAlgorithm, so 0 is a real algorithm and
// not a sign of missing support. bHasColorDropout tells whether there is any.
inline constexpr WORD Q_DROPOUT_CORRECTED = 0;
inline constexpr WORD Q_DROPOUT_RAW_MONO = 1;
inline constexpr WORD Q_DROPOUT_TRUECOLOR = 2;
// Shares the prefix but belongs to wMaxDropoutColors. It is the largest u16, so the highest real
// colour count is 65534. Compare with it before using the field as a count or an allocation size.
inline constexpr WORD Q_DROPOUT_NO_COLOR_LIMIT = 0xFFFF;

// Resolution lists of one scan method hold at most this many entries each.
inline constexpr int Q_RESCCD_MAX_ENTRIES = 30;

#pragma pack(push, 1)

// ---------------------------------------------------------------------------
// Field groups shared by the capability records

// Model: has the accessory (TRUE/FALSE) and its model number.
struct QUILLON_MODEL {
  // One byte rather than a C++ bool, so the width is fixed by the contract. Check it before
  // relying on the model text.
  BYTE bHas;
  // Room for 16 characters and the NUL. With the flag in front the group is 18 bytes, an even
  // length, so a u16 that follows it at the start of a record lands on an even offset.
  char szModelNumber[17];  // NUL-terminated text
};

// There is a maximum for each axis but one minimum for the device, so a request's x and y
// resolutions are both held against wMinResolution at the lower end.
struct QUILLON_RESOLUTIONS {
  WORD wOpticalResolution;
  WORD wMaxXResolution;
  WORD wMaxYResolution;
  WORD wMinResolution;
};

// Also used for the duplex, sensor and input-tray sizes, in the same order.
struct QUILLON_SIZES {
  // The maximum comes before the minimum and width before height; a positional initialiser written
  // minimum first compiles and swaps the limits. A largest area of 8.5 by 11 inches is stored as
  // 2550 and 3300.
  DWORD dwMaxWidth;
  DWORD dwMinWidth;
  DWORD dwMaxHeight;
  DWORD dwMinHeight;
};

// Each list ends at its first 0 or after eight entries.
struct QUILLON_DEPTHS {
  // A full list has no terminating 0, so a reader must also stop at index 8. The grey list follows
  // directly, and reading on would take grey depths for colour depths. As an example, 8, 16, 0
  // means two depths, 8 and 16.
  BYTE byColorBitsPerPixel[8];
  BYTE byGreyBitsPerPixel[8];
};

// The table for one channel takes entries times bytes per entry: 1024 entries of 2 bytes are 2048
// bytes. The maximum entry value is separate from the entry size, since a limit of 1023 needs 2
// bytes but uses only part of their range.
struct QUILLON_GAMMA_SHAPE {
  INT nGammaEntriesPerChannel;
  INT nGammaMaxEntryValue;
  WORD wGammaBytesPerEntry;
};

struct QUILLON_SHARPSMOOTH {
  BYTE bCanSharpen;
  BYTE bCanSmooth;
  // Spelled signed char because the signedness of plain char depends on the compiler. With an
  // unsigned char a level of -1 would be read as 255. cSharpSmoothLevel in the request has the
  // same type for the same reason.
  signed char cSharpSmoothDefault;
  BYTE byNoiseRemovalDefault;
};

// ---------------------------------------------------------------------------
// The records of every scan

// One scan request. The window is in 1/300 inch, or in pixels under
// Q_PIXEL_COORDINATES.
struct SCANNER_PARAMETERS {
  // The window is signed while PageWidth and PageHeight are unsigned. Comparing them directly
  // converts the signed side, so -1 becomes 4294967295; check for negative values first or compare
  // in a wider signed type.
  INT PixelLeft;
  INT PixelTop;
  INT PixelWidth;
  INT PixelLength;
  // Holds exactly one mode bit, unlike dwScanModes in the capability records. A module can check a
  // request by testing that this bit is in the reported set.
  DWORD dwScanMode;     // one scan-mode value
  DWORD dwScanOptions;  // scan-option bits
  BYTE byBitsPerChannel;
  // Fills offset 25 so that the resolutions start at 26. The pads are real fields because the
  // compiler adds none under the packing; removing one shifts everything behind it.
  BYTE byReserved1;
  WORD wXResolution;
  WORD wYResolution;
  WORD wGreyChannel;  // one grey-channel value
  WORD wScanMethod;
  // Moves dwBWThreshold from offset 34 to 36, a multiple of four.
  WORD wReserved2;
  // Meaningful only when dwScanOptions contains Q_BW_THRESHOLD.
  DWORD dwBWThreshold;
  WORD wFeedEdge;
  // Fixed point with three decimals: gamma 2.2 is stored as 2200. The u16 ends at 65.535.
  WORD wGamma;  // gamma times 1000
  BYTE byBrightness;
  BYTE byContrast;
  WORD wHighlight;
  WORD wShadow;
  // Only read under Q_SHARPSMOOTH; the level can be negative.
  signed char cSharpSmoothLevel;
  BYTE byReserved3;
  BYTE byNoizeRemovalLevel;
  BYTE byContentType;
  // Six bytes take the offset from 54 to 60, where the two u32 page sizes begin.
  BYTE byReserved4[6];
  DWORD PageWidth;
  DWORD PageHeight;
  // Brings the record to 68 + 16 = 84 bytes. A new field can be carved out of this space without
  // moving existing ones, provided the array shrinks by the same amount.
  BYTE byReserved5[16];
};

// Geometry of the data ReadScan delivers for given parameters.
struct BUFFER_INFO {
  // Take the line stride from dwBytesPerLine instead of deriving it from the width. For a bilevel
  // line of 5100 pixels the division by 8 gives 637.5, so rounding is needed and the width alone
  // doesn't tell how a line ends.
  DWORD dwPixelWidth;
  DWORD dwPixelHeight;  // number of lines
  // The total size is lines times this value and should be computed in 64 bits. Colour with 16
  // bits per channel at 4800 dpi on 8.5 by 11 inches has 40800 * 6 = 244800 bytes per line and
  // 52800 lines, about 12.9 billion bytes, far beyond a u32.
  DWORD dwBytesPerLine;
};

// The flatbed.
struct SCANNER_CAPABILITIES {
  // Not a QUILLON_MODEL: there is no flag in front and the text has one byte less, so at most 15
  // characters and the NUL fit. Copying a 16-character accessory model number here would lose the
  // terminator.
  char szModelNumber[16];  // NUL-terminated text
  WORD wLampWarmupTime;
  QUILLON_RESOLUTIONS Resolutions;
  // The resolutions end at 26, and these two bytes put the u32 sizes at 28.
  WORD wReserved1;
  QUILLON_SIZES Sizes;
  WORD wPixelOrder;
  // Test for equality with Q_PIXEL_PACKED. A zero-filled record therefore reads as planar.
  WORD wPixelPacking;
  DWORD dwScanModes;
  DWORD dwScanOptions;
  WORD wGreyChannels;
  WORD wPaperPath;
  // The field must stay although nothing uses it, since it holds offset 60 and removing it would
  // move Depths and all that follows by two bytes.
  WORD wGammaTableSize;  // no longer used
  QUILLON_DEPTHS Depths;
  // Depths ends at 78; the pad lets the gamma group start at 80.
  WORD wReserved2;
  QUILLON_GAMMA_SHAPE Gamma;
  WORD wMaxGreyCCDResolution;
  // Falls on offset 92 without a pad, because the 10-byte gamma group and the u16 behind it add up
  // to 12.
  DWORD dwMaxHWRotationBytes;
  QUILLON_SHARPSMOOTH SharpSmooth;
  BYTE byReserved3[24];
};

// ---------------------------------------------------------------------------
// Document feeder

struct ADF_CAPABILITIES {
  // The model and the feeder type fill the first 20 bytes in the same way in all four ADF records.
  // What comes after differs from one to the next, so a pointer to one record can't stand for
  // another beyond that point.
  QUILLON_MODEL Model;
  WORD wADFType;
  QUILLON_RESOLUTIONS Resolutions;
  QUILLON_SIZES Sizes;
  DWORD dwScanModes;
  DWORD dwScanOptions;
  WORD wGreyChannels;
  WORD wGammaTableSize;  // no longer used
  QUILLON_DEPTHS Depths;
  QUILLON_GAMMA_SHAPE Gamma;
  WORD wMaxGreyCCDResolution;
  QUILLON_SHARPSMOOTH SharpSmooth;
  BYTE byReserved[28];
};

// Not an extension of ADF_CAPABILITIES: the resolutions are at 28 here and at 20 there. Code that
// handles both must read each record through its own type.
struct ADF2_CAPABILITIES {
  QUILLON_MODEL Model;
  WORD wADFType;
  BYTE bCanDetectEndOfPage;
  BYTE bCanFeedAndDetectPageLength;
  BYTE byReserved1[2];
  DWORD dwADFOptions;
  QUILLON_RESOLUTIONS Resolutions;
  QUILLON_SIZES Sizes;  // simplex
  // Duplex limits are given apart from the simplex ones, so a duplex request has to be checked
  // against this group and not against Sizes.
  QUILLON_SIZES DuplexSizes;
  DWORD dwScanModes;
  DWORD dwScanOptions;
  WORD wGreyChannels;
  QUILLON_DEPTHS Depths;
  // The u16 grey set pushes the 16 bytes of depths to 78 through 93; two more bytes put the gamma
  // group at 96.
  BYTE byReserved2[2];
  QUILLON_GAMMA_SHAPE Gamma;
  WORD wMaxGreyCCDResolution;
  // A page longer than Sizes.dwMaxHeight is covered by this limit only when Q_ADF_LONGPAGE_MODE is
  // set; duplex scans have their own limit next to it.
  DWORD dwLongPageMaxHeight;
  DWORD dwDuplexLongPageMaxHeight;
  // Valid only under Q_ADF_OVERSCAN. Half an inch is stored as 150.
  DWORD dwOverscanYDelta;  // 1/300 inch
  QUILLON_SHARPSMOOTH SharpSmooth;
  BYTE byReserved3[64];
};

// The first 22 bytes match ADF2_CAPABILITIES, up to the page-length flag. The toggle and
// page-order fields that follow move dwADFOptions from 24 to 28 and the resolutions from 28 to 32.
struct ADF3_CAPABILITIES {
  QUILLON_MODEL Model;
  WORD wADFType;
  BYTE bCanDetectEndOfPage;
  BYTE bCanFeedAndDetectPageLength;
  BYTE bHasHWDuplexToggle;
  BYTE byReserved1;
  // Holds Q_STATE_CHANGEABLE and Q_SW_CONTROL as a bit set and has a meaning only if
  // bHasHWDuplexToggle is set.
  WORD wHWDuplexToggleType;
  BYTE bReversesPageOrder;
  BYTE byReserved2;
  DWORD dwADFOptions;
  QUILLON_RESOLUTIONS Resolutions;
  QUILLON_SIZES Sizes;  // simplex
  QUILLON_SIZES DuplexSizes;
  DWORD dwScanModes;
  DWORD dwScanOptions;
  WORD wGreyChannels;
  QUILLON_DEPTHS Depths;
  BYTE byReserved3[2];
  QUILLON_GAMMA_SHAPE Gamma;
  WORD wMaxGreyCCDResolution;
  WORD wMaxFeederCapacity;
  // With the two u16 fields before it, this fills offsets 110 to 115, so the u32 heights start at
  // 116 without a pad.
  WORD wRotation;
  DWORD dwLongPageMaxHeight;
  DWORD dwDuplexLongPageMaxHeight;
  DWORD dwOverscanYDelta;  // 1/300 inch
  QUILLON_SHARPSMOOTH SharpSmooth;
  BYTE byReserved4[60];
};

// Describes the feeder as a whole and holds no resolutions, sizes or modes. Those are given per
// tray in ADF_INTRAY_CAPABILITIES, because trays of one feeder can differ.
struct ADF4_CAPABILITIES {
  QUILLON_MODEL Model;
  WORD wADFType;
  WORD wLampWarmupTime;
  // The number of trays, and so of ADF_INTRAY_CAPABILITIES records that describe the feeder.
  WORD wNumInputTrays;
  DWORD dwInputTrayOptions;
  DWORD dwMaxSimplexHWRotationBytes;
  DWORD dwMaxDuplexHWRotationBytes;
  BYTE byReserved[72];
};

// One input tray.
struct ADF_INTRAY_CAPABILITIES {
  // Starts directly with the flags, as the model is in ADF4_CAPABILITIES. From dwScanModes at 72
  // to wRotation at 114 the offsets equal those of ADF3_CAPABILITIES, but at 116 this record has
  // the tray orientation where the other has a page height. There is also no sharpening group
  // here.
  BYTE bCanDetectEndOfPage;
  BYTE bCanFeedAndDetectPageLength;
  BYTE bHasHWDuplexToggle;
  BYTE byReserved1;
  WORD wHWDuplexToggleType;
  BYTE bReversesPageOrder;
  BYTE byReserved2;
  DWORD dwADFOptions;
  WORD wDefaultOrientationProcessing;
  // A flag stored in a u16, unlike the one-byte flags above. Writing a single byte would leave the
  // upper half as it was.
  WORD wHasDuplexSensor;
  QUILLON_RESOLUTIONS Resolutions;
  // Three size groups follow each other with identical types, so an exchange of two would keep the
  // record size. Only the offset checks at 24, 40 and 56 catch it.
  QUILLON_SIZES SensorSizes;
  QUILLON_SIZES DuplexSizes;
  QUILLON_SIZES InputTraySizes;
  DWORD dwScanModes;
  DWORD dwScanOptions;
  WORD wGreyChannels;
  QUILLON_DEPTHS Depths;
  BYTE byReserved3[2];
  QUILLON_GAMMA_SHAPE Gamma;
  WORD wMaxGreyCCDResolution;
  WORD wMaxFeederCapacity;
  WORD wRotation;
  WORD wIntrayOrientation;
  // Ignored for the fixed tray positions. An offset of half an inch is 150.
  WORD wCustomOffset;  // 1/300 inch, for Q_INTRAY_CUSTOM
  DWORD dwLongPageMaxHeight;
  DWORD dwDuplexLongPageMaxHeight;
  DWORD dwOverscanYDelta;  // 1/300 inch
  BYTE byReserved4[28];
};

// ---------------------------------------------------------------------------
// Transparency adapter

struct XPA_CAPABILITIES {
  // Has the same size, 116 bytes, as ADF_CAPABILITIES and the same offsets up to the end of the
  // gamma group at 82. The size therefore can't tell the two apart, and offset 18 holds the
  // warm-up time here but the feeder type there.
  QUILLON_MODEL Model;
  WORD wLampWarmupTime;
  QUILLON_RESOLUTIONS Resolutions;
  QUILLON_SIZES Sizes;
  DWORD dwScanModes;
  DWORD dwScanOptions;
  WORD wGreyChannels;
  WORD wGammaTableSize;  // no longer used
  QUILLON_DEPTHS Depths;
  QUILLON_GAMMA_SHAPE Gamma;
  // Comes before the grey CCD limit, so that limit is at 84 and not at 82 as in the feeder record.
  // The reserved tail is two bytes shorter to make up for it.
  WORD wRotation;
  WORD wMaxGreyCCDResolution;
  QUILLON_SHARPSMOOTH SharpSmooth;
  BYTE byReserved[26];
};

// Covers the adapter as a whole. Film areas are described per template and scan abilities per film
// type, each in a record of its own.
struct XPA3_CAPABILITIES {
  QUILLON_MODEL Model;
  WORD wLampWarmupTime;
  BYTE bHWTemplateDetect;
  BYTE byReserved1;
  // The number of supported templates, each described by one TEMPLATE_CAPABILITIES.
  WORD wNumSupportedTemplates;
  DWORD dwMaxHWRotationBytes;
  BYTE byReserved2[36];
};

// One film template.
struct TEMPLATE_CAPABILITIES {
  BYTE byDefaultMediaType;  // Q_MEDIA_POSITIVE or Q_MEDIA_NEGATIVE
  // Three bytes behind the one-byte media type place the u32 sizes at offset 4.
  BYTE byReserved1[3];
  QUILLON_SIZES Sizes;
  WORD wRotation;
  BYTE bMirror;
  BYTE byReserved2;
  // One of the TEMPLATE_ values; they are numbers, not bits.
  WORD wTemplateType;
  BYTE byReserved3[38];
};

// One film type of the adapter.
struct MEDIA_CAPABILITIES {
  // There is no size group because the usable area depends on the template, not on the film type.
  // A request on the adapter is thus checked against two records.
  QUILLON_RESOLUTIONS Resolutions;
  WORD wMaxGreyCCDResolution;
  // Moves the u32 scan modes from offset 10 to 12.
  BYTE byReserved1[2];
  DWORD dwScanModes;
  DWORD dwScanOptions;
  WORD wGreyChannels;
  QUILLON_DEPTHS Depths;
  BYTE byReserved2[2];
  QUILLON_GAMMA_SHAPE Gamma;
  QUILLON_SHARPSMOOTH SharpSmooth;
  BYTE byReserved3[38];
};

// ---------------------------------------------------------------------------
// Resolution lists of one scan method

struct RESCCD_DISCRETE_ENTRY {
  // One exact pair of x and y. The two need not be equal, so look for the pair and not for each
  // value by itself.
  WORD wXResolution;
  WORD wYResolution;
  BYTE byCCD;
  BYTE byReserved;
};

// Covers ranges of x and y where the discrete entry gives single pairs. At 10 bytes against 6 the
// two entry types can't share a loop stride.
struct RESCCD_CONTINUOUS_ENTRY {
  WORD wMinXResolution;
  WORD wMaxXResolution;
  WORD wMinYResolution;
  WORD wMaxYResolution;
  BYTE byCCD;
  BYTE bXYSame;
};

// Both arrays have their full length whatever the counts say, so the fields behind them have fixed
// offsets. Loop to the count, not to the array size, or unused entries are taken for resolutions.
struct RESCCD_CAPABILITIES {
  // Check the count against the limit before looping. Entry 30 of Discrete would already be the
  // first bytes of Continuous.
  WORD wDiscreteResCount;    // at most Q_RESCCD_MAX_ENTRIES
  WORD wContinuousResCount;  // at most Q_RESCCD_MAX_ENTRIES
  RESCCD_DISCRETE_ENTRY Discrete[Q_RESCCD_MAX_ENTRIES];
  RESCCD_CONTINUOUS_ENTRY Continuous[Q_RESCCD_MAX_ENTRIES];
  // The unit makes 100 percent 10000 and 100.25 percent 10025. As 0 means none, it has to be
  // tested before scaling; used as a factor it would reduce every width to nothing.
  DWORD dwXMagnification;  // hundredths of a percent; 0 none
  BYTE byReserved[36];
};

// ---------------------------------------------------------------------------
// NVRAM, front panel, string table

struct NVRAM_CAPABILITIES {
  WORD wNVRAMSize;  // bytes
  BYTE byReserved1[2];
  // Ten u32 are 40 bytes and end the record at 44.
  DWORD dwReserved[10];  // written as 0
};

// Begins like NVRAM_CAPABILITIES with the size and two pad bytes, but offset 4 holds bit sets
// where the other record has reserved zeros. Reading the shorter record through the longer type
// would run 32 bytes past its end.
struct NVRAMWrapper_CAPABILITIES {
  WORD wNVRAMSize;  // bytes
  BYTE byReserved[2];
  DWORD dwValueVariables;   // bit set of the supported value variables
  DWORD dwStringVariables;  // bit set of the supported string variables
};

struct STRINGTABLE_CAPABILITIES {
  BYTE bHasStringTable;
  BYTE byReserved1;
  WORD wStringTableSize;  // bytes
  WORD wMaxStrings;
  // The odd-looking length completes the record: 6 + 42 = 48.
  BYTE byReserved2[42];
};

struct CONTROL_PANEL_CAPABILITIES {
  // If it is FALSE the rest describes nothing, so test it before the bit sets.
  BYTE bHasControlPanel;
  BYTE byReserved1[3];
  DWORD dwSupportedValues;   // Q_CONTROL_PANEL_VALUE_ bits
  DWORD dwSupportedStrings;  // Q_CONTROL_PANEL_STRING_ bits
  DWORD dwCurrentCodePage;
  WORD wLCD1MaxLength;
  // The tail of the text-length field at 18 plus 62 bytes reaches 80, where the code-page array
  // starts.
  BYTE byReserved2[62];
  // The array always takes 16 * 4 = 64 bytes, so the destination fields start at 144. The record
  // has no count for it.
  DWORD dwSupportedCodePages[16];
  DWORD dwDestinationListEntries;
  WORD wMaxDestinationEntryLength;
  BYTE byReserved3[2];
  // A value of 0 is a valid answer for an English-only panel.
  DWORD dwLCDLanguages;  // Q_LCD_ bits
  BYTE byReserved4[36];
};

// ---------------------------------------------------------------------------
// Compression, colour dropout, events, SPF

struct COMPRESSION_CAPABILITIES {
  // A set of types, whereas the default next to it names a single type that should be one of them.
  DWORD dwCompressionTypes;  // Q_COMPRESS_ bits
  DWORD dwDefaultCompressionType;
  DWORD dwCompressionLongevity;
  DWORD dwJPEGMinLevel;
  DWORD dwJPEGMaxLevel;
  DWORD dwCompressionOptions;
  WORD wMaxHWCompressionResolution;  // 0 none
  BYTE byReserved1[2];
  // The three masks work in the negative sense: a set bit excludes, and 0 excludes nothing.
  // Zero-filling the record therefore leaves the colour, grey and bilevel modes unrestricted.
  DWORD dwNotSupportedForColor;
  DWORD dwNotSupportedForGrey;
  DWORD dwNotSupportedForBW;
  BYTE byReserved2[24];
};

struct COLORDROPOUT_CAPABILITIES {
  BYTE bHasColorDropout;
  BYTE byReserved1;
  // May hold a marker instead of a count; a plain comparison "requested <= maximum" still works
  // because the marker is the largest u16.
  WORD wMaxDropoutColors;  // Q_DROPOUT_NO_COLOR_LIMIT: no limit
  WORD wMaxDropoutLevel;
  WORD wRecommendedDropoutLevel;
  // The table shape uses three u32, 12 bytes, and can't be filled by copying a
  // QUILLON_GAMMA_SHAPE, whose last field is a u16 and which has 10 bytes.
  DWORD dwLUTEntriesPerChannel;
  DWORD dwLUTMaxEntryValue;
  DWORD dwLUTBytesPerEntry;
  WORD wAlgorithm;  // Q_DROPOUT_
  // Ends the record at 22 + 16 = 38, which is no multiple of four. Without packing the compiler
  // would round the size up to 40.
  BYTE byReserved2[16];
};

struct EVENT_CAPABILITIES {
  // The two sets use the same Q_EVENT_ bits but differ in who raises the event, so a bit found in
  // one says nothing about the other.
  QUILLON_EVENT dwAppEvents;     // application events supported
  QUILLON_EVENT dwDriverEvents;  // driver events supported
  BYTE byReserved[40];
};

struct SPF_CAPABILITIES {
  DWORD dwSPFSize;  // bytes
  BYTE bEncrypted;
  // The flag takes offset 4, and 43 bytes complete the 48.
  BYTE byReserved[43];
};

// ---------------------------------------------------------------------------
// Records without a dump. The meanings of the dither and convolution values
// are the module's own.

struct DITHER_CAPABILITIES {
  DWORD dwValue1;
  DWORD dwValue2;
  DWORD dwValue3;
  BYTE byReserved[40];
};

// The count and the size are u16, the three values single bytes, which puts the reserved tail at 7
// and gives 7 + 41 = 48.
struct CONVOLUTION_CAPABILITIES {
  WORD wMatrixCount;
  WORD wMatrixSize;
  BYTE byValue1;
  BYTE byValue2;
  BYTE byValue3;
  BYTE byReserved[41];
};

// A flat array of 8 * 8 entries, each a full u32, so a matrix of byte values can't be copied in
// directly.
struct DITHER8x8_MATRIX {
  DWORD dwMatrix[64];
};

// Has 16 * 16 entries, four times as many as the 8x8 record, so the two need separate buffers.
struct DITHER16x16_MATRIX {
  DWORD dwMatrix[256];
};

// Only the leading u32 has a fixed meaning; a module reads nothing beyond it.
struct CALIBRATION_AREA {
  // sizeof gives 4 here, but the host's object may be longer, so don't use that size to copy or
  // clear it.
  DWORD dwArea;
};

// Three bytes with no fourth for padding: element i of an array starts at byte 3 * i, so colours
// can't be read as u32 values.
struct QUILLON_RGB {
  BYTE R;
  BYTE G;
  BYTE B;
};

#pragma pack(pop)

// ---------------------------------------------------------------------------
// Layout checks: the size of every record and the offset of every field the
// contract places.

#define QUILLON_AT(T, field, offset) static_assert(offsetof(T, field) == (offset), #T "." #field)

// The groups are checked before the records built from them. A wrong group would otherwise show up
// as failures in many records at once.
static_assert(sizeof(QUILLON_MODEL) == 18);
QUILLON_AT(QUILLON_MODEL, szModelNumber, 1);
static_assert(sizeof(QUILLON_RESOLUTIONS) == 8);
QUILLON_AT(QUILLON_RESOLUTIONS, wMaxXResolution, 2);
QUILLON_AT(QUILLON_RESOLUTIONS, wMaxYResolution, 4);
QUILLON_AT(QUILLON_RESOLUTIONS, wMinResolution, 6);
static_assert(sizeof(QUILLON_SIZES) == 16);
QUILLON_AT(QUILLON_SIZES, dwMinWidth, 4);
QUILLON_AT(QUILLON_SIZES, dwMaxHeight, 8);
QUILLON_AT(QUILLON_SIZES, dwMinHeight, 12);
static_assert(sizeof(QUILLON_DEPTHS) == 16);
QUILLON_AT(QUILLON_DEPTHS, byGreyBitsPerPixel, 8);
static_assert(sizeof(QUILLON_GAMMA_SHAPE) == 10);
QUILLON_AT(QUILLON_GAMMA_SHAPE, nGammaMaxEntryValue, 4);
QUILLON_AT(QUILLON_GAMMA_SHAPE, wGammaBytesPerEntry, 8);
static_assert(sizeof(QUILLON_SHARPSMOOTH) == 4);
QUILLON_AT(QUILLON_SHARPSMOOTH, bCanSmooth, 1);
QUILLON_AT(QUILLON_SHARPSMOOTH, cSharpSmoothDefault, 2);
QUILLON_AT(QUILLON_SHARPSMOOTH, byNoiseRemovalDefault, 3);

// The size check alone isn't enough: exchanging wXResolution and wYResolution keeps 84 bytes. The
// offset checks catch such swaps and the size check catches a changed tail, so a new field needs
// both.
static_assert(sizeof(SCANNER_PARAMETERS) == 84);
QUILLON_AT(SCANNER_PARAMETERS, PixelLeft, 0);
QUILLON_AT(SCANNER_PARAMETERS, PixelTop, 4);
QUILLON_AT(SCANNER_PARAMETERS, PixelWidth, 8);
QUILLON_AT(SCANNER_PARAMETERS, PixelLength, 12);
QUILLON_AT(SCANNER_PARAMETERS, dwScanMode, 16);
QUILLON_AT(SCANNER_PARAMETERS, dwScanOptions, 20);
QUILLON_AT(SCANNER_PARAMETERS, byBitsPerChannel, 24);
QUILLON_AT(SCANNER_PARAMETERS, byReserved1, 25);
QUILLON_AT(SCANNER_PARAMETERS, wXResolution, 26);
QUILLON_AT(SCANNER_PARAMETERS, wYResolution, 28);
QUILLON_AT(SCANNER_PARAMETERS, wGreyChannel, 30);
QUILLON_AT(SCANNER_PARAMETERS, wScanMethod, 32);
QUILLON_AT(SCANNER_PARAMETERS, wReserved2, 34);
QUILLON_AT(SCANNER_PARAMETERS, dwBWThreshold, 36);
QUILLON_AT(SCANNER_PARAMETERS, wFeedEdge, 40);
QUILLON_AT(SCANNER_PARAMETERS, wGamma, 42);
QUILLON_AT(SCANNER_PARAMETERS, byBrightness, 44);
QUILLON_AT(SCANNER_PARAMETERS, byContrast, 45);
QUILLON_AT(SCANNER_PARAMETERS, wHighlight, 46);
QUILLON_AT(SCANNER_PARAMETERS, wShadow, 48);
QUILLON_AT(SCANNER_PARAMETERS, cSharpSmoothLevel, 50);
QUILLON_AT(SCANNER_PARAMETERS, byReserved3, 51);
QUILLON_AT(SCANNER_PARAMETERS, byNoizeRemovalLevel, 52);
QUILLON_AT(SCANNER_PARAMETERS, byContentType, 53);
QUILLON_AT(SCANNER_PARAMETERS, byReserved4, 54);
QUILLON_AT(SCANNER_PARAMETERS, PageWidth, 60);
QUILLON_AT(SCANNER_PARAMETERS, PageHeight, 64);
QUILLON_AT(SCANNER_PARAMETERS, byReserved5, 68);

static_assert(sizeof(BUFFER_INFO) == 12);
QUILLON_AT(BUFFER_INFO, dwPixelWidth, 0);
QUILLON_AT(BUFFER_INFO, dwPixelHeight, 4);
QUILLON_AT(BUFFER_INFO, dwBytesPerLine, 8);

static_assert(sizeof(SCANNER_CAPABILITIES) == 124);
QUILLON_AT(SCANNER_CAPABILITIES, szModelNumber, 0);
QUILLON_AT(SCANNER_CAPABILITIES, wLampWarmupTime, 16);
QUILLON_AT(SCANNER_CAPABILITIES, Resolutions, 18);
// A nested offset is the group's start plus the place inside it: 18 + 2 = 20.
QUILLON_AT(SCANNER_CAPABILITIES, Resolutions.wMaxXResolution, 20);
QUILLON_AT(SCANNER_CAPABILITIES, Resolutions.wMaxYResolution, 22);
QUILLON_AT(SCANNER_CAPABILITIES, Resolutions.wMinResolution, 24);
QUILLON_AT(SCANNER_CAPABILITIES, wReserved1, 26);
QUILLON_AT(SCANNER_CAPABILITIES, Sizes, 28);
QUILLON_AT(SCANNER_CAPABILITIES, Sizes.dwMinWidth, 32);
QUILLON_AT(SCANNER_CAPABILITIES, Sizes.dwMaxHeight, 36);
QUILLON_AT(SCANNER_CAPABILITIES, Sizes.dwMinHeight, 40);
QUILLON_AT(SCANNER_CAPABILITIES, wPixelOrder, 44);
QUILLON_AT(SCANNER_CAPABILITIES, wPixelPacking, 46);
QUILLON_AT(SCANNER_CAPABILITIES, dwScanModes, 48);
QUILLON_AT(SCANNER_CAPABILITIES, dwScanOptions, 52);
QUILLON_AT(SCANNER_CAPABILITIES, wGreyChannels, 56);
QUILLON_AT(SCANNER_CAPABILITIES, wPaperPath, 58);
QUILLON_AT(SCANNER_CAPABILITIES, wGammaTableSize, 60);
QUILLON_AT(SCANNER_CAPABILITIES, Depths, 62);
QUILLON_AT(SCANNER_CAPABILITIES, Depths.byGreyBitsPerPixel, 70);
QUILLON_AT(SCANNER_CAPABILITIES, wReserved2, 78);
QUILLON_AT(SCANNER_CAPABILITIES, Gamma, 80);
QUILLON_AT(SCANNER_CAPABILITIES, Gamma.nGammaMaxEntryValue, 84);
QUILLON_AT(SCANNER_CAPABILITIES, Gamma.wGammaBytesPerEntry, 88);
QUILLON_AT(SCANNER_CAPABILITIES, wMaxGreyCCDResolution, 90);
QUILLON_AT(SCANNER_CAPABILITIES, dwMaxHWRotationBytes, 92);
QUILLON_AT(SCANNER_CAPABILITIES, SharpSmooth, 96);
QUILLON_AT(SCANNER_CAPABILITIES, byReserved3, 100);

static_assert(sizeof(ADF_CAPABILITIES) == 116);
QUILLON_AT(ADF_CAPABILITIES, Model, 0);
QUILLON_AT(ADF_CAPABILITIES, Model.szModelNumber, 1);
QUILLON_AT(ADF_CAPABILITIES, wADFType, 18);
QUILLON_AT(ADF_CAPABILITIES, Resolutions, 20);
QUILLON_AT(ADF_CAPABILITIES, Resolutions.wMaxXResolution, 22);
QUILLON_AT(ADF_CAPABILITIES, Resolutions.wMaxYResolution, 24);
QUILLON_AT(ADF_CAPABILITIES, Resolutions.wMinResolution, 26);
QUILLON_AT(ADF_CAPABILITIES, Sizes, 28);
QUILLON_AT(ADF_CAPABILITIES, Sizes.dwMinWidth, 32);
QUILLON_AT(ADF_CAPABILITIES, Sizes.dwMaxHeight, 36);
QUILLON_AT(ADF_CAPABILITIES, Sizes.dwMinHeight, 40);
QUILLON_AT(ADF_CAPABILITIES, dwScanModes, 44);
QUILLON_AT(ADF_CAPABILITIES, dwScanOptions, 48);
QUILLON_AT(ADF_CAPABILITIES, wGreyChannels, 52);
QUILLON_AT(ADF_CAPABILITIES, wGammaTableSize, 54);
QUILLON_AT(ADF_CAPABILITIES, Depths, 56);
QUILLON_AT(ADF_CAPABILITIES, Depths.byGreyBitsPerPixel, 64);
QUILLON_AT(ADF_CAPABILITIES, Gamma, 72);
QUILLON_AT(ADF_CAPABILITIES, Gamma.nGammaMaxEntryValue, 76);
QUILLON_AT(ADF_CAPABILITIES, Gamma.wGammaBytesPerEntry, 80);
QUILLON_AT(ADF_CAPABILITIES, wMaxGreyCCDResolution, 82);
QUILLON_AT(ADF_CAPABILITIES, SharpSmooth, 84);
QUILLON_AT(ADF_CAPABILITIES, byReserved, 88);

static_assert(sizeof(ADF2_CAPABILITIES) == 188);
QUILLON_AT(ADF2_CAPABILITIES, Model, 0);
QUILLON_AT(ADF2_CAPABILITIES, Model.szModelNumber, 1);
QUILLON_AT(ADF2_CAPABILITIES, wADFType, 18);
QUILLON_AT(ADF2_CAPABILITIES, bCanDetectEndOfPage, 20);
QUILLON_AT(ADF2_CAPABILITIES, bCanFeedAndDetectPageLength, 21);
QUILLON_AT(ADF2_CAPABILITIES, byReserved1, 22);
QUILLON_AT(ADF2_CAPABILITIES, dwADFOptions, 24);
QUILLON_AT(ADF2_CAPABILITIES, Resolutions, 28);
QUILLON_AT(ADF2_CAPABILITIES, Resolutions.wMaxXResolution, 30);
QUILLON_AT(ADF2_CAPABILITIES, Resolutions.wMaxYResolution, 32);
QUILLON_AT(ADF2_CAPABILITIES, Resolutions.wMinResolution, 34);
QUILLON_AT(ADF2_CAPABILITIES, Sizes, 36);
QUILLON_AT(ADF2_CAPABILITIES, Sizes.dwMinWidth, 40);
QUILLON_AT(ADF2_CAPABILITIES, Sizes.dwMaxHeight, 44);
QUILLON_AT(ADF2_CAPABILITIES, Sizes.dwMinHeight, 48);
QUILLON_AT(ADF2_CAPABILITIES, DuplexSizes, 52);
QUILLON_AT(ADF2_CAPABILITIES, DuplexSizes.dwMinWidth, 56);
QUILLON_AT(ADF2_CAPABILITIES, DuplexSizes.dwMaxHeight, 60);
QUILLON_AT(ADF2_CAPABILITIES, DuplexSizes.dwMinHeight, 64);
QUILLON_AT(ADF2_CAPABILITIES, dwScanModes, 68);
QUILLON_AT(ADF2_CAPABILITIES, dwScanOptions, 72);
QUILLON_AT(ADF2_CAPABILITIES, wGreyChannels, 76);
QUILLON_AT(ADF2_CAPABILITIES, Depths, 78);
QUILLON_AT(ADF2_CAPABILITIES, Depths.byGreyBitsPerPixel, 86);
QUILLON_AT(ADF2_CAPABILITIES, byReserved2, 94);
QUILLON_AT(ADF2_CAPABILITIES, Gamma, 96);
QUILLON_AT(ADF2_CAPABILITIES, Gamma.nGammaMaxEntryValue, 100);
QUILLON_AT(ADF2_CAPABILITIES, Gamma.wGammaBytesPerEntry, 104);
QUILLON_AT(ADF2_CAPABILITIES, wMaxGreyCCDResolution, 106);
QUILLON_AT(ADF2_CAPABILITIES, dwLongPageMaxHeight, 108);
QUILLON_AT(ADF2_CAPABILITIES, dwDuplexLongPageMaxHeight, 112);
QUILLON_AT(ADF2_CAPABILITIES, dwOverscanYDelta, 116);
QUILLON_AT(ADF2_CAPABILITIES, SharpSmooth, 120);
QUILLON_AT(ADF2_CAPABILITIES, byReserved3, 124);

static_assert(sizeof(ADF3_CAPABILITIES) == 192);
// For this record only the group starts are checked. The fields inside follow from the group
// checks above, for example wMinResolution at 32 + 6 = 38.
QUILLON_AT(ADF3_CAPABILITIES, Model, 0);
QUILLON_AT(ADF3_CAPABILITIES, wADFType, 18);
QUILLON_AT(ADF3_CAPABILITIES, bCanDetectEndOfPage, 20);
QUILLON_AT(ADF3_CAPABILITIES, bCanFeedAndDetectPageLength, 21);
QUILLON_AT(ADF3_CAPABILITIES, bHasHWDuplexToggle, 22);
QUILLON_AT(ADF3_CAPABILITIES, byReserved1, 23);
QUILLON_AT(ADF3_CAPABILITIES, wHWDuplexToggleType, 24);
QUILLON_AT(ADF3_CAPABILITIES, bReversesPageOrder, 26);
QUILLON_AT(ADF3_CAPABILITIES, byReserved2, 27);
QUILLON_AT(ADF3_CAPABILITIES, dwADFOptions, 28);
QUILLON_AT(ADF3_CAPABILITIES, Resolutions, 32);
QUILLON_AT(ADF3_CAPABILITIES, Sizes, 40);
QUILLON_AT(ADF3_CAPABILITIES, DuplexSizes, 56);
QUILLON_AT(ADF3_CAPABILITIES, dwScanModes, 72);
QUILLON_AT(ADF3_CAPABILITIES, dwScanOptions, 76);
QUILLON_AT(ADF3_CAPABILITIES, wGreyChannels, 80);
QUILLON_AT(ADF3_CAPABILITIES, Depths, 82);
QUILLON_AT(ADF3_CAPABILITIES, byReserved3, 98);
QUILLON_AT(ADF3_CAPABILITIES, Gamma, 100);
QUILLON_AT(ADF3_CAPABILITIES, wMaxGreyCCDResolution, 110);
QUILLON_AT(ADF3_CAPABILITIES, wMaxFeederCapacity, 112);
QUILLON_AT(ADF3_CAPABILITIES, wRotation, 114);
QUILLON_AT(ADF3_CAPABILITIES, dwLongPageMaxHeight, 116);
QUILLON_AT(ADF3_CAPABILITIES, dwDuplexLongPageMaxHeight, 120);
QUILLON_AT(ADF3_CAPABILITIES, dwOverscanYDelta, 124);
QUILLON_AT(ADF3_CAPABILITIES, SharpSmooth, 128);
QUILLON_AT(ADF3_CAPABILITIES, byReserved4, 132);

static_assert(sizeof(ADF4_CAPABILITIES) == 108);
QUILLON_AT(ADF4_CAPABILITIES, Model, 0);
QUILLON_AT(ADF4_CAPABILITIES, wADFType, 18);
QUILLON_AT(ADF4_CAPABILITIES, wLampWarmupTime, 20);
QUILLON_AT(ADF4_CAPABILITIES, wNumInputTrays, 22);
QUILLON_AT(ADF4_CAPABILITIES, dwInputTrayOptions, 24);
QUILLON_AT(ADF4_CAPABILITIES, dwMaxSimplexHWRotationBytes, 28);
QUILLON_AT(ADF4_CAPABILITIES, dwMaxDuplexHWRotationBytes, 32);
QUILLON_AT(ADF4_CAPABILITIES, byReserved, 36);

static_assert(sizeof(ADF_INTRAY_CAPABILITIES) == 160);
QUILLON_AT(ADF_INTRAY_CAPABILITIES, bCanDetectEndOfPage, 0);
QUILLON_AT(ADF_INTRAY_CAPABILITIES, bCanFeedAndDetectPageLength, 1);
QUILLON_AT(ADF_INTRAY_CAPABILITIES, bHasHWDuplexToggle, 2);
QUILLON_AT(ADF_INTRAY_CAPABILITIES, byReserved1, 3);
QUILLON_AT(ADF_INTRAY_CAPABILITIES, wHWDuplexToggleType, 4);
QUILLON_AT(ADF_INTRAY_CAPABILITIES, bReversesPageOrder, 6);
QUILLON_AT(ADF_INTRAY_CAPABILITIES, byReserved2, 7);
QUILLON_AT(ADF_INTRAY_CAPABILITIES, dwADFOptions, 8);
QUILLON_AT(ADF_INTRAY_CAPABILITIES, wDefaultOrientationProcessing, 12);
QUILLON_AT(ADF_INTRAY_CAPABILITIES, wHasDuplexSensor, 14);
QUILLON_AT(ADF_INTRAY_CAPABILITIES, Resolutions, 16);
QUILLON_AT(ADF_INTRAY_CAPABILITIES, SensorSizes, 24);
QUILLON_AT(ADF_INTRAY_CAPABILITIES, DuplexSizes, 40);
QUILLON_AT(ADF_INTRAY_CAPABILITIES, InputTraySizes, 56);
QUILLON_AT(ADF_INTRAY_CAPABILITIES, dwScanModes, 72);
QUILLON_AT(ADF_INTRAY_CAPABILITIES, dwScanOptions, 76);
QUILLON_AT(ADF_INTRAY_CAPABILITIES, wGreyChannels, 80);
QUILLON_AT(ADF_INTRAY_CAPABILITIES, Depths, 82);
QUILLON_AT(ADF_INTRAY_CAPABILITIES, byReserved3, 98);
QUILLON_AT(ADF_INTRAY_CAPABILITIES, Gamma, 100);
QUILLON_AT(ADF_INTRAY_CAPABILITIES, wMaxGreyCCDResolution, 110);
QUILLON_AT(ADF_INTRAY_CAPABILITIES, wMaxFeederCapacity, 112);
QUILLON_AT(ADF_INTRAY_CAPABILITIES, wRotation, 114);
QUILLON_AT(ADF_INTRAY_CAPABILITIES, wIntrayOrientation, 116);
QUILLON_AT(ADF_INTRAY_CAPABILITIES, wCustomOffset, 118);
QUILLON_AT(ADF_INTRAY_CAPABILITIES, dwLongPageMaxHeight, 120);
QUILLON_AT(ADF_INTRAY_CAPABILITIES, dwDuplexLongPageMaxHeight, 124);
QUILLON_AT(ADF_INTRAY_CAPABILITIES, dwOverscanYDelta, 128);
QUILLON_AT(ADF_INTRAY_CAPABILITIES, byReserved4, 132);

static_assert(sizeof(XPA_CAPABILITIES) == 116);
QUILLON_AT(XPA_CAPABILITIES, Model, 0);
QUILLON_AT(XPA_CAPABILITIES, Model.szModelNumber, 1);
QUILLON_AT(XPA_CAPABILITIES, wLampWarmupTime, 18);
QUILLON_AT(XPA_CAPABILITIES, Resolutions, 20);
QUILLON_AT(XPA_CAPABILITIES, Resolutions.wMaxXResolution, 22);
QUILLON_AT(XPA_CAPABILITIES, Resolutions.wMaxYResolution, 24);
QUILLON_AT(XPA_CAPABILITIES, Resolutions.wMinResolution, 26);
QUILLON_AT(XPA_CAPABILITIES, Sizes, 28);
QUILLON_AT(XPA_CAPABILITIES, Sizes.dwMinWidth, 32);
QUILLON_AT(XPA_CAPABILITIES, Sizes.dwMaxHeight, 36);
QUILLON_AT(XPA_CAPABILITIES, Sizes.dwMinHeight, 40);
QUILLON_AT(XPA_CAPABILITIES, dwScanModes, 44);
QUILLON_AT(XPA_CAPABILITIES, dwScanOptions, 48);
QUILLON_AT(XPA_CAPABILITIES, wGreyChannels, 52);
QUILLON_AT(XPA_CAPABILITIES, wGammaTableSize, 54);
QUILLON_AT(XPA_CAPABILITIES, Depths, 56);
QUILLON_AT(XPA_CAPABILITIES, Depths.byGreyBitsPerPixel, 64);
QUILLON_AT(XPA_CAPABILITIES, Gamma, 72);
QUILLON_AT(XPA_CAPABILITIES, Gamma.nGammaMaxEntryValue, 76);
QUILLON_AT(XPA_CAPABILITIES, Gamma.wGammaBytesPerEntry, 80);
QUILLON_AT(XPA_CAPABILITIES, wRotation, 82);
QUILLON_AT(XPA_CAPABILITIES, wMaxGreyCCDResolution, 84);
QUILLON_AT(XPA_CAPABILITIES, SharpSmooth, 86);
QUILLON_AT(XPA_CAPABILITIES, byReserved, 90);

static_assert(sizeof(XPA3_CAPABILITIES) == 64);
QUILLON_AT(XPA3_CAPABILITIES, Model, 0);
QUILLON_AT(XPA3_CAPABILITIES, wLampWarmupTime, 18);
QUILLON_AT(XPA3_CAPABILITIES, bHWTemplateDetect, 20);
QUILLON_AT(XPA3_CAPABILITIES, byReserved1, 21);
QUILLON_AT(XPA3_CAPABILITIES, wNumSupportedTemplates, 22);
QUILLON_AT(XPA3_CAPABILITIES, dwMaxHWRotationBytes, 24);
QUILLON_AT(XPA3_CAPABILITIES, byReserved2, 28);

static_assert(sizeof(TEMPLATE_CAPABILITIES) == 64);
QUILLON_AT(TEMPLATE_CAPABILITIES, byDefaultMediaType, 0);
QUILLON_AT(TEMPLATE_CAPABILITIES, byReserved1, 1);
QUILLON_AT(TEMPLATE_CAPABILITIES, Sizes, 4);
QUILLON_AT(TEMPLATE_CAPABILITIES, wRotation, 20);
QUILLON_AT(TEMPLATE_CAPABILITIES, bMirror, 22);
QUILLON_AT(TEMPLATE_CAPABILITIES, byReserved2, 23);
QUILLON_AT(TEMPLATE_CAPABILITIES, wTemplateType, 24);
QUILLON_AT(TEMPLATE_CAPABILITIES, byReserved3, 26);

static_assert(sizeof(MEDIA_CAPABILITIES) == 92);
QUILLON_AT(MEDIA_CAPABILITIES, Resolutions, 0);
QUILLON_AT(MEDIA_CAPABILITIES, wMaxGreyCCDResolution, 8);
QUILLON_AT(MEDIA_CAPABILITIES, byReserved1, 10);
QUILLON_AT(MEDIA_CAPABILITIES, dwScanModes, 12);
QUILLON_AT(MEDIA_CAPABILITIES, dwScanOptions, 16);
QUILLON_AT(MEDIA_CAPABILITIES, wGreyChannels, 20);
QUILLON_AT(MEDIA_CAPABILITIES, Depths, 22);
QUILLON_AT(MEDIA_CAPABILITIES, byReserved2, 38);
QUILLON_AT(MEDIA_CAPABILITIES, Gamma, 40);
QUILLON_AT(MEDIA_CAPABILITIES, SharpSmooth, 50);
QUILLON_AT(MEDIA_CAPABILITIES, byReserved3, 54);

static_assert(sizeof(RESCCD_DISCRETE_ENTRY) == 6);
QUILLON_AT(RESCCD_DISCRETE_ENTRY, wYResolution, 2);
QUILLON_AT(RESCCD_DISCRETE_ENTRY, byCCD, 4);
static_assert(sizeof(RESCCD_CONTINUOUS_ENTRY) == 10);
QUILLON_AT(RESCCD_CONTINUOUS_ENTRY, wMaxXResolution, 2);
QUILLON_AT(RESCCD_CONTINUOUS_ENTRY, wMinYResolution, 4);
QUILLON_AT(RESCCD_CONTINUOUS_ENTRY, wMaxYResolution, 6);
QUILLON_AT(RESCCD_CONTINUOUS_ENTRY, byCCD, 8);
QUILLON_AT(RESCCD_CONTINUOUS_ENTRY, bXYSame, 9);
static_assert(sizeof(RESCCD_CAPABILITIES) == 524);
QUILLON_AT(RESCCD_CAPABILITIES, wDiscreteResCount, 0);
QUILLON_AT(RESCCD_CAPABILITIES, wContinuousResCount, 2);
QUILLON_AT(RESCCD_CAPABILITIES, Discrete, 4);
// Ties the layout to Q_RESCCD_MAX_ENTRIES: 4 + 30 * 6 = 184. Changing the limit fails here at
// compile time instead of moving the fields behind the arrays.
QUILLON_AT(RESCCD_CAPABILITIES, Continuous, 184);
// Follows from the second array, 184 + 30 * 10 = 484.
QUILLON_AT(RESCCD_CAPABILITIES, dwXMagnification, 484);
QUILLON_AT(RESCCD_CAPABILITIES, byReserved, 488);

static_assert(sizeof(NVRAM_CAPABILITIES) == 44);
QUILLON_AT(NVRAM_CAPABILITIES, wNVRAMSize, 0);
QUILLON_AT(NVRAM_CAPABILITIES, byReserved1, 2);
QUILLON_AT(NVRAM_CAPABILITIES, dwReserved, 4);

static_assert(sizeof(NVRAMWrapper_CAPABILITIES) == 12);
QUILLON_AT(NVRAMWrapper_CAPABILITIES, wNVRAMSize, 0);
QUILLON_AT(NVRAMWrapper_CAPABILITIES, byReserved, 2);
QUILLON_AT(NVRAMWrapper_CAPABILITIES, dwValueVariables, 4);
QUILLON_AT(NVRAMWrapper_CAPABILITIES, dwStringVariables, 8);

static_assert(sizeof(STRINGTABLE_CAPABILITIES) == 48);
QUILLON_AT(STRINGTABLE_CAPABILITIES, bHasStringTable, 0);
QUILLON_AT(STRINGTABLE_CAPABILITIES, byReserved1, 1);
QUILLON_AT(STRINGTABLE_CAPABILITIES, wStringTableSize, 2);
QUILLON_AT(STRINGTABLE_CAPABILITIES, wMaxStrings, 4);
QUILLON_AT(STRINGTABLE_CAPABILITIES, byReserved2, 6);

static_assert(sizeof(CONTROL_PANEL_CAPABILITIES) == 192);
QUILLON_AT(CONTROL_PANEL_CAPABILITIES, bHasControlPanel, 0);
QUILLON_AT(CONTROL_PANEL_CAPABILITIES, byReserved1, 1);
QUILLON_AT(CONTROL_PANEL_CAPABILITIES, dwSupportedValues, 4);
QUILLON_AT(CONTROL_PANEL_CAPABILITIES, dwSupportedStrings, 8);
QUILLON_AT(CONTROL_PANEL_CAPABILITIES, dwCurrentCodePage, 12);
QUILLON_AT(CONTROL_PANEL_CAPABILITIES, wLCD1MaxLength, 16);
QUILLON_AT(CONTROL_PANEL_CAPABILITIES, byReserved2, 18);
QUILLON_AT(CONTROL_PANEL_CAPABILITIES, dwSupportedCodePages, 80);
QUILLON_AT(CONTROL_PANEL_CAPABILITIES, dwDestinationListEntries, 144);
QUILLON_AT(CONTROL_PANEL_CAPABILITIES, wMaxDestinationEntryLength, 148);
QUILLON_AT(CONTROL_PANEL_CAPABILITIES, byReserved3, 150);
QUILLON_AT(CONTROL_PANEL_CAPABILITIES, dwLCDLanguages, 152);
QUILLON_AT(CONTROL_PANEL_CAPABILITIES, byReserved4, 156);

static_assert(sizeof(COMPRESSION_CAPABILITIES) == 64);
QUILLON_AT(COMPRESSION_CAPABILITIES, dwCompressionTypes, 0);
QUILLON_AT(COMPRESSION_CAPABILITIES, dwDefaultCompressionType, 4);
QUILLON_AT(COMPRESSION_CAPABILITIES, dwCompressionLongevity, 8);
QUILLON_AT(COMPRESSION_CAPABILITIES, dwJPEGMinLevel, 12);
QUILLON_AT(COMPRESSION_CAPABILITIES, dwJPEGMaxLevel, 16);
QUILLON_AT(COMPRESSION_CAPABILITIES, dwCompressionOptions, 20);
QUILLON_AT(COMPRESSION_CAPABILITIES, wMaxHWCompressionResolution, 24);
QUILLON_AT(COMPRESSION_CAPABILITIES, byReserved1, 26);
QUILLON_AT(COMPRESSION_CAPABILITIES, dwNotSupportedForColor, 28);
QUILLON_AT(COMPRESSION_CAPABILITIES, dwNotSupportedForGrey, 32);
QUILLON_AT(COMPRESSION_CAPABILITIES, dwNotSupportedForBW, 36);
QUILLON_AT(COMPRESSION_CAPABILITIES, byReserved2, 40);

static_assert(sizeof(COLORDROPOUT_CAPABILITIES) == 38);
QUILLON_AT(COLORDROPOUT_CAPABILITIES, bHasColorDropout, 0);
QUILLON_AT(COLORDROPOUT_CAPABILITIES, byReserved1, 1);
QUILLON_AT(COLORDROPOUT_CAPABILITIES, wMaxDropoutColors, 2);
QUILLON_AT(COLORDROPOUT_CAPABILITIES, wMaxDropoutLevel, 4);
QUILLON_AT(COLORDROPOUT_CAPABILITIES, wRecommendedDropoutLevel, 6);
QUILLON_AT(COLORDROPOUT_CAPABILITIES, dwLUTEntriesPerChannel, 8);
QUILLON_AT(COLORDROPOUT_CAPABILITIES, dwLUTMaxEntryValue, 12);
QUILLON_AT(COLORDROPOUT_CAPABILITIES, dwLUTBytesPerEntry, 16);
QUILLON_AT(COLORDROPOUT_CAPABILITIES, wAlgorithm, 20);
QUILLON_AT(COLORDROPOUT_CAPABILITIES, byReserved2, 22);

static_assert(sizeof(EVENT_CAPABILITIES) == 48);
QUILLON_AT(EVENT_CAPABILITIES, dwAppEvents, 0);
QUILLON_AT(EVENT_CAPABILITIES, dwDriverEvents, 4);
QUILLON_AT(EVENT_CAPABILITIES, byReserved, 8);

static_assert(sizeof(SPF_CAPABILITIES) == 48);
QUILLON_AT(SPF_CAPABILITIES, dwSPFSize, 0);
QUILLON_AT(SPF_CAPABILITIES, bEncrypted, 4);
QUILLON_AT(SPF_CAPABILITIES, byReserved, 5);

static_assert(sizeof(DITHER_CAPABILITIES) == 52);
// dwValue1 needs no check, being the first member at offset 0, and the reserved tail is covered by
// the size, 12 + 40 = 52.
QUILLON_AT(DITHER_CAPABILITIES, dwValue2, 4);
QUILLON_AT(DITHER_CAPABILITIES, dwValue3, 8);
static_assert(sizeof(CONVOLUTION_CAPABILITIES) == 48);
QUILLON_AT(CONVOLUTION_CAPABILITIES, wMatrixSize, 2);
QUILLON_AT(CONVOLUTION_CAPABILITIES, byValue1, 4);
QUILLON_AT(CONVOLUTION_CAPABILITIES, byValue2, 5);
QUILLON_AT(CONVOLUTION_CAPABILITIES, byValue3, 6);
static_assert(sizeof(DITHER8x8_MATRIX) == 256);
static_assert(sizeof(DITHER16x16_MATRIX) == 1024);
static_assert(sizeof(QUILLON_RGB) == 3);
QUILLON_AT(QUILLON_RGB, G, 1);
QUILLON_AT(QUILLON_RGB, B, 2);

#undef QUILLON_AT
