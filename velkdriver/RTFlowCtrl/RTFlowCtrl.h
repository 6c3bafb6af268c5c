// The boundary of velkdriver: its one exported entry point RTFlowCtrl, the
// records that cross it, and the codes it answers. velkdriver, velkmodule
// and the test driver all include this header and nothing else of each
// other.
//
// Records are plain C structs in natural alignment, little-endian, owned by
// the caller and lent for one call; the driver keeps no pointer into them.
// The 32-bit layout is the driver's historical one; on LP64 the pointer
// fields widen to 8 bytes and the field order stays, which moves what follows
// them (RT_SCAN_PARAM 48 bytes, RT_NVRAM_ACCESS 24, RT_OPEN_BLOCK 16).
//
// Counts are 32-bit (DWORD) on every build: a 64-bit count behind pLen or
// pDone would not match a caller's u32.
//
// Outputs of one byte: operations 0x14, 0x27, 0x15 and 0x60 write a single
// byte through pLen, 0x72 through buf. Callers point them at a u32 set to 0
// and read its low byte.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__GNUC__)
#define RTFLOWCTRL_API __attribute__((visibility("default")))
#else
#define RTFLOWCTRL_API
#endif

using DWORD = uint32_t;

// ---------------------------------------------------------------------------
// Records

// The scan request of operation 0x20. The window is in pixels at the
// requested resolutions (Left/Right at XResolution, Top/Bottom at
// YResolution), right and bottom exclusive. The driver copies
// min(Length, sizeof(RT_SCAN_PARAM)) bytes; bytes beyond a short Length keep
// the previous request's values.
struct RT_SCAN_PARAM {
  uint32_t Length;      // bytes of the record to take: sizeof(RT_SCAN_PARAM)
  uint8_t Source;       // RT_SOURCE_*
  uint8_t Composition;  // RT_COMPOSITION_*
  uint8_t Dropout;      // RT_DROPOUT_*: the channel of one-channel scans
  uint8_t BitDepth;     // 1, 8, 10, 12, 14 or 16; 1 for line art and halftone
  uint8_t Format;       // low five bits 1, 2 or 4, upper three 0
  uint8_t Reserved9;
  uint8_t Threshold;    // line-art threshold
  uint8_t Reserved11;   // carried into the window block
  uint16_t XResolution;
  uint16_t YResolution;
  uint16_t Left;
  uint16_t Top;
  uint16_t Right;
  uint16_t Bottom;
  uint8_t Reserved24;
  uint8_t Reserved25;   // 0 or 1
  uint16_t Contrast;
  uint16_t Brightness;
  uint16_t Highlight;   // grey: non-zero and above Shadow
  uint16_t Shadow;
  uint16_t Reserved34;
  uint32_t Gamma;       // gamma x 1000 of the host-side curve
  const void* GammaCurve;  // an RT_GAMMA_CURVE, or null to build the curve from Gamma
};

// A caller-built gamma curve (RT_SCAN_PARAM::GammaCurve): this header, then
// TableCount << InputBits entries at DataOffset from the record's start, one
// byte each for 8 output bits, two (native order) above.
struct RT_GAMMA_CURVE {
  uint32_t DataOffset;
  uint8_t TableCount;  // 1 to 3
  uint8_t Channel;     // 1 red, 2 green, 3 blue
  uint8_t InputBits;   // 8, 10, 12, 14 or 16
  uint8_t OutputBits;  // the same set
};

// The image description of operation 0x13.
struct RT_SCAN_IMAGE {
  uint32_t Length;  // 20
  uint8_t Composition;
  uint8_t BitDepth;
  uint16_t XResolution;
  uint16_t YResolution;
  uint16_t Left;
  uint16_t Top;
  uint16_t Right;
  uint16_t Bottom;
  uint8_t Reserved[2];
};

// The answer of operation 0x13: the two sizes, twice.
struct RT_READ_BUFFER {
  uint32_t BytesPerLine;
  uint32_t Lines;
  uint32_t BytesPerLine2;
  uint32_t Lines2;
};

// A request of the NVRAM operations 0x16 (read) and 0x25 (write). Offset is
// a window offset (window offset 0 is NVRAM byte 33); a write at
// RT_NVRAM_FORMAT_OFFSET formats the NVRAM, a read of more than
// RT_NVRAM_WHOLE_READ_ABOVE bytes reads the whole NVRAM from byte 0.
struct RT_NVRAM_ACCESS {
  uint16_t Offset;
  uint8_t* Data;
  uint16_t Length;
};

// The completion record passed last in every call. Callers set Code to 12 on
// the open, close, image-size and NVRAM calls; the driver neither reads nor
// writes it.
struct RT_SCAN_CC {
  uint32_t Code;
  uint32_t Reserved[3];
};

// The open block of the firmware operations 0x01 and 0xA0 (inside the
// driver): a handle or selector, and the device name (for 0xA0 the
// RT_DEVICE_ID value carried in the pointer).
struct RT_OPEN_BLOCK {
  uint32_t Handle;
  const void* Name;
};

// 256 red output values, then 256 green, then 256 blue, each indexed by the
// 8-bit input value (operation 0xA2).
struct RT_GAMMA_TABLE {
  uint8_t Red[256];
  uint8_t Green[256];
  uint8_t Blue[256];
};

// USB vendor id << 16 | USB product id; passed as the value of buf in
// operation 0xA0, never as a pointer to it.
using RT_DEVICE_ID = uint32_t;

inline void* RtDeviceIdArgument(RT_DEVICE_ID id) { return reinterpret_cast<void*>(static_cast<uintptr_t>(id)); }
inline RT_DEVICE_ID RtDeviceIdFromArgument(const void* buf) {
  return static_cast<RT_DEVICE_ID>(reinterpret_cast<uintptr_t>(buf));
}

// The handle value of operation 0x06 that releases the profile names and
// gamma tables before closing the device: every bit set.
inline void* RtCloseHandle() { return reinterpret_cast<void*>(UINTPTR_MAX); }

// A lamp request of operation 0xA1 (a u32; the low byte counts).
using RT_LAMP_CODE = uint32_t;
inline constexpr RT_LAMP_CODE RT_LAMP_FLATBED_ON = 5;  // the transparency lamp goes off
inline constexpr RT_LAMP_CODE RT_LAMP_FLATBED_OFF = 4;
inline constexpr RT_LAMP_CODE RT_LAMP_XPA_ON = 2;      // the flatbed lamp goes off
inline constexpr RT_LAMP_CODE RT_LAMP_XPA_OFF = 0;

// Bits of the lamp status byte of operation 0x60.
inline constexpr uint8_t RT_LAMP_STATUS_FLATBED = 0x1;
inline constexpr uint8_t RT_LAMP_STATUS_XPA = 0x2;

// RT_SCAN_PARAM field values.
inline constexpr uint8_t RT_SOURCE_FLATBED = 0;
inline constexpr uint8_t RT_SOURCE_XPA_POSITIVE = 1;
inline constexpr uint8_t RT_SOURCE_ADF = 2;
inline constexpr uint8_t RT_SOURCE_XPA_NEGATIVE = 3;
inline constexpr uint8_t RT_COMPOSITION_LINEART = 0;
inline constexpr uint8_t RT_COMPOSITION_HALFTONE = 1;
inline constexpr uint8_t RT_COMPOSITION_GREY = 2;
inline constexpr uint8_t RT_COMPOSITION_COLOUR = 6;
inline constexpr uint8_t RT_DROPOUT_LUMINANCE = 0x00;
inline constexpr uint8_t RT_DROPOUT_RED = 0x80;
inline constexpr uint8_t RT_DROPOUT_GREEN = 0x40;
inline constexpr uint8_t RT_DROPOUT_BLUE = 0x20;

// ---------------------------------------------------------------------------
// Operations

inline constexpr uint8_t RT_OP_LOAD_FW = 0x00;           // buf = device-name string or null
inline constexpr uint8_t RT_OP_IS_SCANNER_EXIST = 0x01;  // buf = device-name string or null
inline constexpr uint8_t RT_OP_GET_DEVICE_HANDLE = 0x05;
inline constexpr uint8_t RT_OP_SET_DEVICE_HANDLE = 0x06;  // buf = handle value; RtCloseHandle() on close
inline constexpr uint8_t RT_OP_GET_CAPABILITY = 0x10;     // pLen non-null
inline constexpr uint8_t RT_OP_LOAD_FW_ONLY = 0x12;
inline constexpr uint8_t RT_OP_CALCULATE_IMAGE_SIZE = 0x13;  // buf = RT_SCAN_IMAGE, pLen = RT_READ_BUFFER
inline constexpr uint8_t RT_OP_GET_MODEL_ID = 0x14;          // one byte at pLen
inline constexpr uint8_t RT_OP_GET_CCD_ID = 0x15;            // one byte at pLen
inline constexpr uint8_t RT_OP_GET_NVRAM = 0x16;             // buf = RT_NVRAM_ACCESS
inline constexpr uint8_t RT_OP_GET_NVRAM_SIZE = 0x17;
inline constexpr uint8_t RT_OP_GET_RGB_PEAK = 0x18;
inline constexpr uint8_t RT_OP_SET_PARAM = 0x20;  // buf = RT_SCAN_PARAM
inline constexpr uint8_t RT_OP_SET_NVRAM = 0x25;  // buf = RT_NVRAM_ACCESS
inline constexpr uint8_t RT_OP_ENABLE_SS = 0x26;
inline constexpr uint8_t RT_OP_GET_MID = 0x27;    // one byte at pLen
inline constexpr uint8_t RT_OP_START = 0x30;
inline constexpr uint8_t RT_OP_READ = 0x40;       // buf = destination, *pLen = bytes, pDone = out
inline constexpr uint8_t RT_OP_PARK = 0x50;       // buf may be null
inline constexpr uint8_t RT_OP_GET_LAMP_STATUS = 0x60;  // one byte at pLen: RT_LAMP_STATUS_*
inline constexpr uint8_t RT_OP_SET_LAMP_STATUS = 0x61;  // buf = u32: & 5 flatbed, & 2 transparency
inline constexpr uint8_t RT_OP_SET_LAMP_WARMUP = 0x62;
inline constexpr uint8_t RT_OP_GET_XPA_STATUS = 0x63;   // u32 at pLen: 1 attached
inline constexpr uint8_t RT_OP_SET_LAMP_TIMER = 0x64;   // buf = u16 minutes, 0 none
inline constexpr uint8_t RT_OP_ENABLE_BUTTON = 0x70;
inline constexpr uint8_t RT_OP_DISABLE_BUTTON = 0x71;
inline constexpr uint8_t RT_OP_GET_BUTTON_STATUS = 0x72;  // one byte at buf: 0 none, 1-4
inline constexpr uint8_t RT_OP_CLOSE = 0x90;
inline constexpr uint8_t RT_OP_WAVE_TEST = 0x91;   // buf of *pLen bytes
inline constexpr uint8_t RT_OP_MOTOR_MOVE = 0x92;  // *pDone = signed step count
inline constexpr uint8_t RT_OP_MOVE_CHASSIS = 0x93;
inline constexpr uint8_t RT_OP_IS_MOTOR_HOME = 0x94;
inline constexpr uint8_t RT_OP_GET_DUTY_CYCLE = 0x95;
inline constexpr uint8_t RT_OP_ENABLE_PREVIEW = 0x96;  // buf = u32 preview flag
inline constexpr uint8_t RT_OP_IS_CALIB_ERROR = 0x97;
inline constexpr uint8_t RT_OP_LOAD_FW_ZK = 0xA0;      // buf = RT_DEVICE_ID value
inline constexpr uint8_t RT_OP_SET_LAMP_ZK = 0xA1;     // buf = RT_LAMP_CODE
inline constexpr uint8_t RT_OP_SET_GAMMA_ZK = 0xA2;    // buf = RT_GAMMA_TABLE

// Result classes of every operation that is not raw.
inline constexpr int RT_OK = 0;
inline constexpr int RT_REJECTED = 1;   // a required argument is null or the request is refused
inline constexpr int RT_NO_MEMORY = 2;  // the gamma curve of operation 0x20 could not be built
inline constexpr int RT_FAILED = 3;

// Operations that answer the firmware's 16-bit status (or value) unchanged
// instead of a result class.
constexpr bool RtIsRawOp(uint8_t op) {
  switch (op) {
    case RT_OP_GET_DEVICE_HANDLE:
    case RT_OP_SET_DEVICE_HANDLE:
    case RT_OP_GET_LAMP_STATUS:
    case RT_OP_SET_LAMP_STATUS:
    case RT_OP_SET_LAMP_TIMER:
    case RT_OP_IS_MOTOR_HOME:
    case RT_OP_IS_CALIB_ERROR:
    case RT_OP_SET_LAMP_ZK:
    case RT_OP_SET_GAMMA_ZK:
      return true;
    default:
      return false;
  }
}

// Firmware statuses.
inline constexpr int RT_FW_OK = 0;
inline constexpr int RT_FW_FAIL = 0xFFFF;       // a generic failure
inline constexpr int RT_FW_BAD_PARAM = 0xFFCE;  // rejected scan parameters
inline constexpr int RT_FW_READ_FAIL = 101;
inline constexpr int RT_FW_NO_GAMMA = 102;      // gamma tables not allocated
inline constexpr int RT_FW_CLOSED = 104;        // channel closed (operation 0x06 with a close handle)
inline constexpr int RT_FW_LAMP_FAIL = 108;

// ---------------------------------------------------------------------------
// The NVRAM and its device-module window

inline constexpr unsigned RT_NVRAM_SIZE = 128;
inline constexpr unsigned RT_NVRAM_WINDOW_BASE = 33;    // NVRAM byte of window offset 0
inline constexpr unsigned RT_NVRAM_WINDOW_LENGTH = 50;  // window offsets 0 to 49 (NVRAM 33 to 82)
inline constexpr unsigned RT_NVRAM_WINDOW_LAST = RT_NVRAM_WINDOW_BASE + RT_NVRAM_WINDOW_LENGTH - 1;
inline constexpr unsigned RT_NVRAM_FORMAT_OFFSET = 128;    // a write here formats
inline constexpr unsigned RT_NVRAM_WHOLE_READ_ABOVE = 127;  // a read of more bytes reads all 128
inline constexpr unsigned RT_NVRAM_SERIAL_OFFSET = 25;     // window offset of the serial text (NVRAM 58)
inline constexpr unsigned RT_NVRAM_SERIAL_MAX = 15;        // characters of a serial number
inline constexpr unsigned RT_NVRAM_DESCRIPTOR_BYTES = 33;  // USB string descriptor at NVRAM 0

// ---------------------------------------------------------------------------
// The entry point

extern "C" RTFLOWCTRL_API int RTFlowCtrl(void* hDev, uint8_t op, void* buf, DWORD* pLen, DWORD* pDone,
                                         RT_SCAN_CC* cc);
using PFN_RTFlowCtrl = int (*)(void* hDev, uint8_t op, void* buf, DWORD* pLen, DWORD* pDone, RT_SCAN_CC* cc);

// ---------------------------------------------------------------------------
// Layout, checked in the 64-bit build and the 32-bit syntax check

static_assert(sizeof(RT_SCAN_IMAGE) == 20);
static_assert(offsetof(RT_SCAN_IMAGE, Composition) == 4 && offsetof(RT_SCAN_IMAGE, BitDepth) == 5);
static_assert(offsetof(RT_SCAN_IMAGE, XResolution) == 6 && offsetof(RT_SCAN_IMAGE, YResolution) == 8);
static_assert(offsetof(RT_SCAN_IMAGE, Left) == 10 && offsetof(RT_SCAN_IMAGE, Top) == 12);
static_assert(offsetof(RT_SCAN_IMAGE, Right) == 14 && offsetof(RT_SCAN_IMAGE, Bottom) == 16);
static_assert(sizeof(RT_READ_BUFFER) == 16 && offsetof(RT_READ_BUFFER, Lines2) == 12);
static_assert(sizeof(RT_GAMMA_TABLE) == 768 && offsetof(RT_GAMMA_TABLE, Green) == 256 &&
              offsetof(RT_GAMMA_TABLE, Blue) == 512);
static_assert(sizeof(RT_GAMMA_CURVE) == 8 && offsetof(RT_GAMMA_CURVE, OutputBits) == 7);

static_assert(offsetof(RT_SCAN_PARAM, Source) == 4 && offsetof(RT_SCAN_PARAM, Composition) == 5);
static_assert(offsetof(RT_SCAN_PARAM, Dropout) == 6 && offsetof(RT_SCAN_PARAM, BitDepth) == 7);
static_assert(offsetof(RT_SCAN_PARAM, Format) == 8 && offsetof(RT_SCAN_PARAM, Threshold) == 10);
static_assert(offsetof(RT_SCAN_PARAM, Reserved11) == 11 && offsetof(RT_SCAN_PARAM, XResolution) == 12);
static_assert(offsetof(RT_SCAN_PARAM, YResolution) == 14 && offsetof(RT_SCAN_PARAM, Left) == 16);
static_assert(offsetof(RT_SCAN_PARAM, Top) == 18 && offsetof(RT_SCAN_PARAM, Right) == 20);
static_assert(offsetof(RT_SCAN_PARAM, Bottom) == 22 && offsetof(RT_SCAN_PARAM, Reserved24) == 24);
static_assert(offsetof(RT_SCAN_PARAM, Reserved25) == 25 && offsetof(RT_SCAN_PARAM, Contrast) == 26);
static_assert(offsetof(RT_SCAN_PARAM, Brightness) == 28 && offsetof(RT_SCAN_PARAM, Highlight) == 30);
static_assert(offsetof(RT_SCAN_PARAM, Shadow) == 32 && offsetof(RT_SCAN_PARAM, Reserved34) == 34);
static_assert(offsetof(RT_SCAN_PARAM, Gamma) == 36 && offsetof(RT_SCAN_PARAM, GammaCurve) == 40);
static_assert(offsetof(RT_NVRAM_ACCESS, Offset) == 0);

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(void*) == 4);
static_assert(sizeof(RT_SCAN_PARAM) == 44);
static_assert(sizeof(RT_NVRAM_ACCESS) == 12 && offsetof(RT_NVRAM_ACCESS, Data) == 4 &&
              offsetof(RT_NVRAM_ACCESS, Length) == 8);
static_assert(sizeof(RT_OPEN_BLOCK) == 8 && offsetof(RT_OPEN_BLOCK, Name) == 4);
#else
static_assert(sizeof(void*) == 8);
static_assert(sizeof(RT_SCAN_PARAM) == 48);
static_assert(sizeof(RT_NVRAM_ACCESS) == 24 && offsetof(RT_NVRAM_ACCESS, Data) == 8 &&
              offsetof(RT_NVRAM_ACCESS, Length) == 16);
static_assert(sizeof(RT_OPEN_BLOCK) == 16 && offsetof(RT_OPEN_BLOCK, Name) == 8);
#endif
