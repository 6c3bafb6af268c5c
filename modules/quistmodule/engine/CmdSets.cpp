/*
 * Turns scanner commands into parameter bytes, sends them through CKelvoPCIO and translates the
 * outcome into status codes. A CMDCFG_ packer stores values in a row's descriptors,
 * CMDSET_CommandOperation packs and sends them, and Response puts the result in m_Sense for
 * CMDSET_GetErrorCode. Stored values and changed lengths stay in the table until replaced, so a
 * packer has to run before the command that needs its values. m_Sense holds one result, so the
 * code must be fetched before the next command replaces it. The static CMDCFG_ decoders work the
 * other way, from raw answer bytes to records.
 */
#include "CmdSets.h"

#include <cstring>
#include <new>

namespace quist {

namespace {

// Same number as kBytes but for another field: this one goes in `offset`, kBytes in `bit`.
constexpr INT kEnd = -1;
constexpr INT kBytes = -1;  // "first bit" of a whole-byte field

// Descriptor templates; the command set works on private copies.
enum Template : int {
  kTplScanMethod,
  kTplIoInterface,
  kTplModeSelect,
  kTplStartStopScan,
  kTplTestScanner,
  kTplUploadCaliData,
  kTplDnloadCaliData,
  kTplDnloadGmaData,
  kTplReadImageData,
  kTplDnldBeginPos,
  kTplUpldBeginPos,
  kTplSetCaliArea,
  kTplFrontPanelOper,
  kTplFrontPanelInfo,
  kTplSetWindow,
  // Has to stay last, since Templates() sizes its table by it. A template added above without a
  // list there would be an empty vector with no end mark.
  kTplCount
};

// Rows are written with 0 as their fifth member; it is replaced by the value here, so {0, kBytes,
// 2, 1200, 0} ends up with def 1200.
std::vector<ParamDescriptor> List(std::initializer_list<ParamDescriptor> rows) {
  std::vector<ParamDescriptor> list;
  // Taken by value because the elements of an initializer_list are const and def has to be
  // changed.
  for (auto d : rows) {
    d.def = d.value;
    list.push_back(d);
  }
  // PackParameters walks a bare pointer with no count, so this row is what stops it.
  list.push_back({kEnd, 0, 0, 0, 0});
  return list;
}

// Byte 1 has no descriptor and therefore goes out as 0; descriptor n - 1 covers byte n for bytes 2
// to 9.
std::vector<ParamDescriptor> FrontPanelOperTemplate() {
  std::vector<ParamDescriptor> list{{0, 0, 3, 1, 1}};  // operation
  for (INT n = 2; n <= 9; ++n) list.push_back({n, kBytes, 1, 255, 255});
  list.push_back({kEnd, 0, 0, 0, 0});
  return list;
}

// In this list a descriptor's index equals its byte offset, which CMDCFG_SetFrontPanelInfo relies
// on. Byte 43 of the 44-byte block has no descriptor and stays 0.
std::vector<ParamDescriptor> FrontPanelInfoTemplate() {
  static const char kText[] = "Marnesk Pembrake 2400DPI Color Scanner  ";
  // 41 counts the terminating zero, which the loop below doesn't copy.
  static_assert(sizeof kText == 41, "forty characters");
  std::vector<ParamDescriptor> list{{0, 0, 4, 1, 1}};  // function
  for (INT n = 1; n <= 40; ++n) {
    const INT c = static_cast<BYTE>(kText[n - 1]);
    list.push_back({n, kBytes, 1, c, c});
  }
  list.push_back({41, kBytes, 1, 1, 1});  // value 1
  list.push_back({42, kBytes, 1, 1, 1});  // value 2
  list.push_back({kEnd, 0, 0, 0, 0});
  return list;
}

// SET WINDOW. Descriptor 27, the third highlight byte, sits at byte 30: the
// three highlight/shadow pairs then fill 26-31 in turn (the module sends
// zeros there either way).
constexpr int kWinHighlight3 = 27;
// The order is that of the values array in CMDCFG_SetWindow, not byte order: byte 18, for
// instance, is built from descriptors 16-19, 29-31 and 39. Moving a row here means moving its
// value there. The last field covers bytes 33-36 and so fills the 37-byte block exactly.
std::vector<ParamDescriptor> SetWindowTemplate() {
  auto list = List({
      {0, 0, 1, 0, 0},      {0, 1, 1, 0, 0},      {0, 2, 1, 0, 0},      {0, 3, 1, 1, 0},
      {1, kBytes, 2, 600, 0}, {3, kBytes, 2, 600, 0}, {5, kBytes, 2, 2000, 0}, {7, kBytes, 2, 4800, 0},
      {9, kBytes, 2, 2400, 0}, {11, kBytes, 2, 2400, 0}, {13, kBytes, 1, 0, 0}, {14, kBytes, 1, 0, 0},
      {15, kBytes, 1, 0, 0}, {16, 0, 4, 0, 0},      {16, 4, 4, 3, 0},     {17, kBytes, 1, 24, 0},
      {18, 4, 1, 0, 0},     {18, 5, 1, 0, 0},     {18, 6, 1, 1, 0},     {18, 7, 1, 0, 0},
      {20, kBytes, 2, 0, 0}, {22, kBytes, 2, 0, 0}, {24, kBytes, 2, 0, 0}, {26, kBytes, 1, 0, 0},
      {27, kBytes, 1, 0, 0}, {28, kBytes, 1, 0, 0}, {29, kBytes, 1, 0, 0}, {30, kBytes, 1, 0, 0},
      {31, kBytes, 1, 0, 0}, {18, 3, 1, 1, 0},      {18, 2, 1, 0, 0},     {18, 1, 1, 0, 0},
      {19, 0, 2, 0, 0},     {19, 2, 2, 0, 0},     {19, 4, 2, 0, 0},     {0, 6, 1, 0, 0},
      {0, 7, 1, 0, 0},      {19, 7, 1, 0, 0},     {19, 6, 1, 0, 0},     {18, 0, 1, 0, 0},
      {0, 4, 1, 0, 0},      {32, 0, 1, 0, 0},     {32, 1, 1, 0, 0},     {32, 2, 1, 0, 0},
      {33, kBytes, 4, 0, 0},
  });
  // Still an end mark: the walk stops on the offset alone, so the two 1s never reach a block.
  list.back() = {kEnd, 0, 0, 1, 1};
  return list;
}

// Builds fresh lists on each call, so every command set gets its own and a stored value can't leak
// from one object to another.
std::vector<std::vector<ParamDescriptor>> Templates() {
  std::vector<std::vector<ParamDescriptor>> t(kTplCount);
  t[kTplScanMethod] = List({{0, kBytes, 1, 4, 0}});
  t[kTplIoInterface] = List({{0, 5, 1, 0, 0}, {0, 6, 1, 0, 0}, {0, 7, 1, 0, 0}});
  t[kTplModeSelect] = List({{0, kBytes, 2, 1200, 0}});
  t[kTplStartStopScan] = List({{0, 6, 1, 1, 0}, {0, 7, 1, 0, 0}});
  t[kTplTestScanner] = List({{0, 0, 4, 0, 0}, {1, kBytes, 1, 0, 0}, {2, kBytes, 1, 15, 0}, {3, kBytes, 1, 30, 0}});
  t[kTplUploadCaliData] = List({{0, kBytes, 2, 20, 0}});
  t[kTplDnloadCaliData] = List({{0, kBytes, 3, 20, 0}, {0, kBytes, 2, 0, 0}, {0, kBytes, 2, 0, 0}});
  t[kTplDnloadGmaData] = List({{0, kBytes, 3, 65536, 0}});
  t[kTplReadImageData] = List({{0, kBytes, 3, 61440, 0}});
  t[kTplDnldBeginPos] = List({{0, kBytes, 2, 0, 0}, {2, kBytes, 2, 0, 0}});
  t[kTplUpldBeginPos] = List({{0, kBytes, 2, 0, 0}, {2, kBytes, 2, 0, 0}});
  t[kTplSetCaliArea] = List({{0, kBytes, 2, 0, 0}, {2, kBytes, 2, 0, 0}, {4, kBytes, 2, 0, 0}, {6, kBytes, 2, 0, 0}});
  t[kTplFrontPanelOper] = FrontPanelOperTemplate();
  t[kTplFrontPanelInfo] = FrontPanelInfoTemplate();
  t[kTplSetWindow] = SetWindowTemplate();
  return t;
}

// Holds a template number, not a pointer, because the lists belong to each command set; the
// constructor turns the number into a pointer.
struct RowTemplate {
  DWORD direction;
  DWORD opcode;
  DWORD length;
  int descriptors;  // a Template, or -1
};

// A row's position is its number in the kRow enum, so rows can't be reordered or dropped freely.
// One left out would shift those after it and leave a zero-filled row at the end, with no compile
// error.
constexpr RowTemplate kRows[kRowCount] = {
    {0x40, 0x00, 1, -1},                  // 0 TEST UNIT READY
    {0xC0, 0x03, 3, -1},                  // 1 REQUEST SENSE
    {0x40, 0x04, 1, kTplIoInterface},     // 2 IO INTERFACE
    {0xC0, 0x12, 50, -1},                 // 3 INQUIRY
    {0x40, 0x15, 2, kTplModeSelect},      // 4 MODE SELECT
    {0x40, 0x1B, 1, kTplStartStopScan},   // 5 START STOP SCAN
    {0x40, 0x1D, 1, -1},                  // 6
    {0xC0, 0x20, 2, -1},                  // 7 GET BUTTON STATUS
    {0xC0, 0x21, 44, -1},                 // 8 GET FRONT PANEL STATUS
    {0x40, 0x22, 44, kTplFrontPanelInfo}, // 9 SET FRONT PANEL INFO
    {0x40, 0x23, 10, kTplFrontPanelOper}, // 10 FRONT PANEL OPERATION
    {0xC0, 0x24, 3, -1},                  // 11 GET LAMP STATUS
    {0x40, 0x25, 37, kTplSetWindow},      // 12 SET WINDOW
    {0x40, 0x28, 3, kTplReadImageData},   // 13 READ IMAGE DATA
    {0x40, 0x2A, 3, kTplDnloadGmaData},   // 14 DOWNLOAD GAMMA
    {0xC0, 0x34, 16, -1},                 // 15 GET DATA STATUS
    {0x40, 0xC0, 4, kTplTestScanner},     // 16 TEST SCANNER
    {0xC0, 0xC5, 2, -1},                  // 17 GET RESPONSE
    {0x40, 0xE5, 2, kTplUploadCaliData},  // 18 UPLOAD CALIBRATION DATA
    {0x40, 0xE6, 8, kTplDnloadCaliData},  // 19 DOWNLOAD CALIBRATION DATA
    {0xC0, 0xF0, 128, -1},                // 20 READ NVRAM
    {0x40, 0xF1, 128, -1},                // 21 WRITE NVRAM
    {0xC0, 0x1A, 2, -1},                  // 22 MODE SENSE
    {0xC0, 0x01, 1, -1},                  // 23 CHECK SENSOR
    {0x40, 0xE7, 4, kTplDnldBeginPos},    // 24 DOWNLOAD BEGIN POSITION
    {0x40, 0xF2, 1, -1},                  // 25 SET NVRAM ADDRESS
    {0xC0, 0xFE, 16, -1},                 // 26
    {0x40, 0xD6, 1, kTplScanMethod},      // 27 SET SCAN METHOD
    {0xC0, 0xE8, 4, kTplUpldBeginPos},    // 28 UPLOAD BEGIN POSITION
    {0x40, 0x2B, 3, -1},                  // 29 DOWNLOAD DIVIDER TABLE
    {0x40, 0x40, 64, -1},                 // 30 SET TABLE
    {0x40, 0xE4, 1, -1},                  // 31
    {0xC0, 0x13, 13, -1},                 // 32 INQUIRY CALIBRATION
    {0x40, 0x13, 8, kTplSetCaliArea},     // 33 SET CALIBRATION AREA
    {0xC0, 0x41, 18, -1},                 // 34 GET TABLE
    {0x40, 0x60, 6, -1},                  // 35 DIAGNOSTIC TEST
    {0x40, 0x42, 1, -1},                  // 36 SET STATE
    {0xC0, 0x43, 1, -1},                  // 37 GET STATE
    {0xC0, 0x44, 1, -1},                  // 38 PAPER FEED
    {0x40, 0x45, 1, -1},                  // 39 EJECT
};

// Descriptor-less writes whose first byte goes out as given.
bool KeepsByte0(BYTE opcode) {
  // Only write rows are tested against this, so 0xF0, a read in kRows, has no effect here.
  return opcode == 0x40 || opcode == 0x42 || opcode == 0xF0 || opcode == 0xF1 || opcode == 0xF2;
}

// Reads n bytes, highest first: 02 58 gives 2, then 2 * 256 + 88 = 600. With n above 4 the leading
// bytes would be shifted out.
DWORD BE(const BYTE* p, int n) {
  DWORD v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// Needed before a value goes into a one-bit field: the packer keeps only the lowest bit, so a flag
// passed as 2 would otherwise be sent as 0.
INT Flag(DWORD v) { return v ? 1 : 0; }

}  // namespace

// The key chooses the group, then ASC and ASCQ narrow it down. A combination not listed leaves the
// switch and becomes kStatusDeviceError: 3/80/02 (hex) gives kStatusFeederEmpty, 3/80/07 the
// general error. Keys 0 and 1 ignore the other two bytes.
DWORD SenseToStatus(BYTE key, BYTE asc, BYTE ascq) {
  switch (key) {
    case 0:
      return kStatusOk;
    case 1:
      return kStatusInvalidParameter;
    case 3:
      // The upper limit on ascq also keeps the index inside the seven-entry table.
      if (asc == 0x80 && ascq <= 6) {
        static constexpr DWORD kFeeder[7] = {kStatusFeederJam,     kStatusHatchOpen, kStatusFeederEmpty,
                                             kStatusCancelled,     kStatusPageFeederJam, kStatusNoFeeder,
                                             kStatusPickFailed};
        return kFeeder[ascq];
      }
      break;
    case 4:
      if (asc == 0x62) return kStatusCommunication;
      if (asc == 0x80 && ascq >= 1 && ascq <= 4) return kStatusCommunication;
      if (asc == 0x60) return kStatusLampFailure;
      break;
    case 5:
      if (asc == 0x1A || asc == 0x20 || asc == 0x24 || asc == 0x26 || asc == 0x2C) return kStatusRefusedParameter;
      if (asc == 0x80) return kStatusCommunication;
      break;
    case 0x0B:
      if (asc == 0x80 && ascq == 0) return kStatusTimeout;
      if (asc == 0x80 && ascq == 1) return kStatusLampOff;
      break;
    default:
      break;
  }
  return kStatusDeviceError;
}

// m_Descriptors must be filled before the loop takes pointers into it. Those pointers stay good
// only while the inner vectors aren't resized or replaced; changing a value in place is fine.
CKelvoCmdSet::CKelvoCmdSet(DWORD* pdwError)
    : m_KelvoPCIO(std::make_unique<CKelvoPCIO>(pdwError)), m_Descriptors(Templates()), m_pdwError(pdwError) {
  for (int row = 0; row < kRowCount; ++row) {
    const RowTemplate& t = kRows[row];
    m_CmdTable[row] = {t.direction, t.opcode, t.length,
                       t.descriptors >= 0 ? m_Descriptors[t.descriptors].data() : nullptr};
  }
  // A spare row past the last command, all zero. The row checks refuse kRowCount, so it is never
  // sent.
  m_CmdTable[kRowCount] = {0, 0, 0, nullptr};
}

CKelvoCmdSet::~CKelvoCmdSet() = default;

// The block has the row's current length: bytes that no descriptor covers are 0, and fields
// reaching past the end are cut. Where whole-byte fields overlap, the later descriptor wins.
std::vector<BYTE> CKelvoCmdSet::PackParameters(WORD row) const {
  if (row >= kRowCount || !m_CmdTable[row].descriptors) return {};
  const DWORD length = m_CmdTable[row].length;
  std::vector<BYTE> block(length, 0);
  for (const ParamDescriptor* d = m_CmdTable[row].descriptors; d->offset != kEnd; ++d) {
    if (d->offset < 0 || d->width <= 0) continue;
    const DWORD offset = static_cast<DWORD>(d->offset);
    const DWORD value = static_cast<DWORD>(d->value);
    if (d->bit < 0) {
      // Big-endian in `width` bytes; value bytes beyond the width are lost.
      for (INT i = 0; i < d->width; ++i) {
        const DWORD at = offset + static_cast<DWORD>(i);
        // For width 2 the shifts are 8 and 0, so 1200 (0x04B0) is stored as 04 B0.
        const INT shift = 8 * (d->width - 1 - i);
        // Shifting a 32-bit value by 32 or more is undefined, so a field wider than four bytes
        // gets zeros in front.
        if (at < length) block[at] = shift < 32 ? static_cast<BYTE>(value >> shift) : 0;
      }
    } else if (offset < length && d->bit < 8) {
      const DWORD bits = d->width >= 8 ? 0xFFu : ((1u << d->width) - 1u);
      const BYTE mask = static_cast<BYTE>(bits << d->bit);
      // Changes only the masked bits, so fields can share a byte. In SET WINDOW byte 16, a
      // composition of 5 gives 0x05; channel 3 at bit 4 has mask 0xF0 and makes it 0x35.
      block[offset] = static_cast<BYTE>((block[offset] & ~mask) | ((value << d->bit) & mask));
    }
  }
  return block;
}

// FALSE means a transfer failed, and m_Sense then keeps its earlier content. An error reported by
// the device still returns TRUE, with the details in m_Sense.
BOOL CKelvoCmdSet::Response() {
  BYTE response[2] = {};
  DWORD n = sizeof response;
  if (!m_KelvoPCIO->PCIO_ScanReadCommand(kOpGetResponse, 0, &n, response)) return FALSE;
  // A second byte of 2 says sense data is waiting, so it is fetched at once, before another
  // command is sent.
  if (response[1] == 2) {
    BYTE sense[3] = {};
    // Set again because the first read was given the address of n and may have changed it.
    n = sizeof sense;
    if (!m_KelvoPCIO->PCIO_ScanReadCommand(kOpRequestSense, 0, &n, sense)) return FALSE;
    m_Sense = {sense[0], sense[1], sense[2]};
  } else {
    // Clears the last error, or CMDSET_GetErrorCode would go on reporting it after a command that
    // worked.
    m_Sense = {0, 0, 0};
  }
  return TRUE;
}

// TRUE says the transfers went through, not that the device accepted the command;
// CMDSET_GetErrorCode tells that. For a row with descriptors that is written, params is ignored
// and may be null.
BOOL CKelvoCmdSet::CMDSET_CommandOperation(WORD row, BYTE* params, BYTE ext) {
  if (row >= kRowCount) return FALSE;
  const CmdSetRow& r = m_CmdTable[row];
  const BYTE opcode = static_cast<BYTE>(r.opcode);
  // A local copy, since the transfer calls take a pointer to it; the row's own length must not
  // change with one transfer.
  DWORD length = r.length;
  // Longer than a frame can carry: refused before anything is copied or sent.
  if (length > kMaxCommandLength) return FALSE;
  BOOL ok = FALSE;
  if (r.direction == 0x40) {
    std::vector<BYTE> block;
    if (r.descriptors) {
      block = PackParameters(row);
    } else {
      if (length && !params) return FALSE;
      // The copy lets byte 0 be replaced below without touching the caller's buffer.
      block.assign(params, params + length);
      // For opcodes outside KeepsByte0 the caller's first byte is replaced: TEST UNIT READY sends
      // 1 whatever params holds.
      if (length && !KeepsByte0(opcode)) block[0] = 1;
    }
    ok = m_KelvoPCIO->PCIO_ScanWriteCommand(opcode, ext, &length, block.data());
  } else {
    if (length && !params) return FALSE;
    // Clears the row's full length, so old buffer content can't be taken for an answer if the read
    // fails or comes up short.
    if (length) std::memset(params, 0, length);
    ok = m_KelvoPCIO->PCIO_ScanReadCommand(opcode, ext, &length, params);
  }
  if (!ok) return FALSE;
  // READ IMAGE DATA ends without a response read, so m_Sense still describes the command before
  // it.
  if (opcode == 0x28) return TRUE;
  return Response();
}

// Nothing is packed here and byte 0 isn't replaced: even a row with descriptors needs its bytes in
// params. Frame, data and response go in that order, and a failure in either of the first two
// returns before the response, leaving m_Sense as it was.
BOOL CKelvoCmdSet::CMDSET_BulkXferOperation(WORD row, BYTE* params, BYTE ext, BYTE* data, DWORD length,
                                            XFERTYPE type) {
  if (row >= kRowCount) return FALSE;
  const CmdSetRow& r = m_CmdTable[row];
  const BYTE opcode = static_cast<BYTE>(r.opcode);
  DWORD n = r.length;
  if (n > kMaxCommandLength || (n && !params)) return FALSE;
  const BOOL framed = r.direction == 0x40 ? m_KelvoPCIO->PCIO_ScanWriteCommand(opcode, ext, &n, params)
                                          : m_KelvoPCIO->PCIO_ScanReadCommand(opcode, ext, &n, params);
  if (!framed) return FALSE;
  // The bulk direction comes from `type`, separately from the row's direction; a value other than
  // XFER_OUT means in.
  const BOOL moved = type == XFER_OUT ? m_KelvoPCIO->PCIO_ScanBulkOutTransfer(data, length)
                                      : m_KelvoPCIO->PCIO_ScanBulkInTransfer(data, length);
  if (!moved) return FALSE;
  return Response();
}

// Translates the stored sense without any transfer. Before the first command the sense is all
// zero, which reads as kStatusOk.
BOOL CKelvoCmdSet::CMDSET_GetErrorCode(WORD* code) const {
  if (!code) return FALSE;
  *code = static_cast<WORD>(SenseToStatus(m_Sense.SenseKey, m_Sense.ASC, m_Sense.ASCQ));
  return TRUE;
}

// The new length stays for later commands on this row, and buffers passed as params must match it.
// One too long for a frame is accepted here and refused when the command is sent.
BOOL CKelvoCmdSet::CMDSET_ChangeXferLen(WORD row, DWORD length) {
  if (row >= kRowCount) return FALSE;
  m_CmdTable[row].length = length;
  return TRUE;
}

// The row keeps this table's length afterwards. TRUE covers the transfers only; the device's
// verdict goes to *m_pdwError, which isn't written here if a transfer fails.
BOOL CKelvoCmdSet::CMDSET_SetTable(BYTE type, const BYTE* data, DWORD length) {
  if (length && !data) return FALSE;
  // CMDSET_CommandOperation takes a writable pointer, so the const input is copied. An empty table
  // still gets a one-byte buffer.
  std::unique_ptr<BYTE[]> copy(new (std::nothrow) BYTE[length ? length : 1]);
  if (!copy) return FALSE;
  if (length) std::memcpy(copy.get(), data, length);
  CMDSET_ChangeXferLen(kRowSetTable, length);
  if (!CMDSET_CommandOperation(kRowSetTable, copy.get(), type)) return FALSE;
  WORD code = 0;
  CMDSET_GetErrorCode(&code);
  if (m_pdwError) *m_pdwError = code;
  return TRUE;
}

// Unlike CMDSET_SetTable, also returns FALSE when the device reports an error. The address of the
// one-byte argument serves as the buffer, which fits the row's length of 1.
BOOL CKelvoCmdSet::CMDSET_SetState(BYTE id, BYTE value) {
  if (!CMDSET_CommandOperation(kRowSetState, &value, id)) return FALSE;
  WORD code = 0;
  CMDSET_GetErrorCode(&code);
  if (m_pdwError) *m_pdwError = code;
  return code == 0 ? TRUE : FALSE;
}

BOOL CKelvoCmdSet::CMDSET_GetState(BYTE id, BYTE* value) {
  // As long as the row's length; the read clears and fills that many bytes.
  BYTE answer[1] = {};
  if (!CMDSET_CommandOperation(kRowGetState, answer, id)) return FALSE;
  // Stored before the code is checked, so the caller's byte is written even when the result is
  // FALSE because of a device error.
  if (value) *value = answer[0];
  WORD code = 0;
  CMDSET_GetErrorCode(&code);
  if (m_pdwError) *m_pdwError = code;
  return code == 0 ? TRUE : FALSE;
}

// Leaves *m_pdwError alone here; the device's verdict has to be fetched with CMDSET_GetErrorCode.
BOOL CKelvoCmdSet::CMDSET_DiagnosticTest(WORD a, WORD b, WORD c) {
  BYTE params[6] = {static_cast<BYTE>(a >> 8), static_cast<BYTE>(a), static_cast<BYTE>(b >> 8),
                    static_cast<BYTE>(b),      static_cast<BYTE>(c >> 8), static_cast<BYTE>(c)};
  return CMDSET_CommandOperation(kRowDiagnosticTest, params, 0);
}

BOOL CKelvoCmdSet::CMDSET_OpenScanner(const char* name) { return m_KelvoPCIO->PCIO_FindScanner(0, 0, name); }

BOOL CKelvoCmdSet::CMDSET_CloseScanner() { return m_KelvoPCIO->PCIO_CloseScanner(); }

// `index` is the position in the template's list, not a byte offset, and isn't checked.
void CKelvoCmdSet::Store(ParamDescriptor* list, int index, INT value) { list[index].value = value; }

// Like the other packers, only stores values and sends nothing.
BOOL CKelvoCmdSet::CMDCFG_ModeSelect(const CMD_MODESELECTINFO* info, XFERTYPE) {
  if (!info) return FALSE;
  Store(m_CmdTable[kRowModeSelect].descriptors, 0, info->BaseResolution);
  return TRUE;
}

BOOL CKelvoCmdSet::CMDCFG_SetScanControl(const CMD_SCANCTRLINFO* info, XFERTYPE) {
  if (!info) return FALSE;
  ParamDescriptor* d = m_CmdTable[kRowStartStopScan].descriptors;
  // Descriptor 0 is bit 6, though the record lists Bit7 first. Bit6 set alone packs to 0x40.
  Store(d, 0, Flag(info->Bit6));
  Store(d, 1, Flag(info->Bit7));
  return TRUE;
}

BOOL CKelvoCmdSet::CMDCFG_SetScanMethod(const CMD_SCANMETHODINFO* info, XFERTYPE) {
  if (!info) return FALSE;
  Store(m_CmdTable[kRowSetScanMethod].descriptors, 0, info->ScanMethod);
  return TRUE;
}

BOOL CKelvoCmdSet::CMDCFG_TestScanner(const CMD_TESTSCANNERINFO* info, XFERTYPE) {
  if (!info) return FALSE;
  ParamDescriptor* d = m_CmdTable[kRowTestScanner].descriptors;
  Store(d, 0, info->TestCode & 0x0F);
  Store(d, 1, info->Byte1);
  Store(d, 2, info->Byte2);
  Store(d, 3, info->Byte3);
  return TRUE;
}

BOOL CKelvoCmdSet::CMDCFG_SetCaliArea(const CMD_SETCALIAREAINFO* info, XFERTYPE) {
  if (!info) return FALSE;
  ParamDescriptor* d = m_CmdTable[kRowSetCalibrationArea].descriptors;
  for (int i = 0; i < 4; ++i) Store(d, i, info->Value[i]);
  return TRUE;
}

BOOL CKelvoCmdSet::CMDCFG_SetFrontPanelOper(const CMD_FRONTPANELOPERINFO* info, XFERTYPE) {
  if (!info) return FALSE;
  ParamDescriptor* d = m_CmdTable[kRowFrontPanelOperation].descriptors;
  Store(d, 0, info->Operation & 0x07);
  // Params[0] lands in byte 2 because byte 1 has no descriptor.
  for (int i = 0; i < 8; ++i) Store(d, 1 + i, info->Params[i]);
  return TRUE;
}

BOOL CKelvoCmdSet::CMDCFG_SetFrontPanelInfo(const CMD_FRONTPANELINFO* info, XFERTYPE) {
  if (!info) return FALSE;
  ParamDescriptor* d = m_CmdTable[kRowSetFrontPanelInfo].descriptors;
  Store(d, 0, info->Function & 0x0F);
  // All 40 characters are taken, so Text needs no terminator. The cast keeps characters above 127
  // from turning negative. Value3 has no descriptor and isn't sent.
  for (int i = 0; i < 40; ++i) Store(d, 1 + i, static_cast<BYTE>(info->Text[i]));
  Store(d, 41, info->Value1);
  Store(d, 42, info->Value2);
  return TRUE;
}

BOOL CKelvoCmdSet::CMDCFG_SetWindow(const CMD_SETWINDOWINFO* w, XFERTYPE) {
  if (!w) return FALSE;
  ParamDescriptor* d = m_CmdTable[kRowSetWindow].descriptors;
  // Listed in the order of SetWindowTemplate. The one highlight and shadow pair is repeated three
  // times to fill bytes 26-31.
  const INT values[45] = {
      Flag(w->NegativeFilmScan), Flag(w->PositiveFilmScan), Flag(w->ADFScan), Flag(w->FBSScan),
      w->Resol_X, w->Resol_Y, w->UpperLeft_X, w->UpperLeft_Y, w->Width, w->Length,
      w->Brightness, w->Threshold, w->Contrast, w->ImageComposition, w->ChannelSelect, w->BitsPerPixel,
      Flag(w->DataCompression), Flag(w->PixelLumping), Flag(w->HardwareShading), Flag(w->HardwareGamma),
      w->ExposureRatio_Red, w->ExposureRatio_Green, w->ExposureRatio_Blue,
      w->Hightlight, w->Shadow, w->Hightlight, w->Shadow, w->Hightlight, w->Shadow,
      Flag(w->HWPixPackingFlag), Flag(w->FixScanFlag), Flag(w->NoGoHome),
      w->MotorCrnt_Home, w->MotorCrnt_Scan, w->MotorCrnt_Feed,
      Flag(w->Duplex), Flag(w->SinglePageFlow), Flag(w->Dither), Flag(w->Convolution), Flag(w->YCCCompression),
      Flag(w->LinkType), Flag(w->CalibrationOption1), Flag(w->CalibrationOption2), Flag(w->bPreview),
      static_cast<INT>(w->BytesPerLine),
  };
  static_assert(kWinHighlight3 == 27);
  // Must match the template's 45 fields: index 45 is the end mark.
  for (int i = 0; i < 45; ++i) Store(d, i, values[i]);
  return TRUE;
}

// The answer must hold 50 bytes, as the INQUIRY row asks for; the last word ends at byte 49.
BOOL CKelvoCmdSet::CMDCFG_Inquiry(CMD_INQUIRYINFO* info, const BYTE* a) {
  if (!info || !a) return FALSE;
  *info = {};
  info->XPA = a[0] & 1;
  info->ADF = (a[0] >> 1) & 1;
  // These two fields keep the byte order received, unlike the words in Values, which are
  // converted.
  std::memcpy(&info->Bytes1To4, a + 1, 4);
  std::memcpy(&info->Bytes5To8, a + 5, 4);
  std::memcpy(info->Product, a + 9, 16);
  info->Product[16] = 0;
  std::memcpy(info->Revision, a + 25, 5);
  info->Revision[5] = 0;
  for (int i = 0; i < 10; ++i) info->Values[i] = static_cast<WORD>(BE(a + 30 + 2 * i, 2));
  info->CCDMaker = (a[0] >> 3) & 1;
  info->BulkVariant = (a[0] >> 7) & 1;
  return TRUE;
}

// Needs a 13-byte answer.
BOOL CKelvoCmdSet::CMDCFG_InquiryCalibration(CMD_INQUIRYCALIBRATIONINFO* info, const BYTE* a) {
  if (!info || !a) return FALSE;
  for (int i = 0; i < 6; ++i) info->Gain[i] = static_cast<WORD>(BE(a + 2 * i, 2));
  info->Byte12 = a[12];
  return TRUE;
}

// Needs 16 bytes; byte 1 and bits 4-6 of byte 0 are dropped. Bytes 2-5 of 00 01 00 00 give a total
// size of 65536.
BOOL CKelvoCmdSet::CMDCFG_GetDataStatus(CMD_GETDATASTATUSINFO* info, const BYTE* a) {
  if (!info || !a) return FALSE;
  info->Bit7 = (a[0] >> 7) & 1;
  info->Low4 = a[0] & 0x0F;
  info->ImageTotalSize = BE(a + 2, 4);
  info->DeviceBytesPerLine = BE(a + 6, 4);
  info->Word10 = static_cast<WORD>(BE(a + 10, 2));
  info->Dword12 = BE(a + 12, 4);
  return TRUE;
}

// Needs 44 bytes. Text starts at byte 0 here but at byte 1 in SET FRONT PANEL INFO, so an answer
// can't be sent back as it is. Function is left unset and Text gets no terminator.
BOOL CKelvoCmdSet::CMDCFG_GetFrontPanelStatus(CMD_FRONTPANELINFO* info, const BYTE* a) {
  if (!info || !a) return FALSE;
  std::memcpy(info->Text, a, 40);  // byte 40 is skipped
  info->Value1 = a[41];
  info->Value2 = a[42] & 3;
  info->Value3 = a[43];
  return TRUE;
}

}  // namespace quist
