// The Kelvo command set: a SCSI-like set of 40 commands, each a row of a
// fixed table (direction, opcode, parameter length, parameter layout).
// Writable commands are packed from parameter descriptors that the CMDCFG_
// packers fill; every command is followed by a response read that may fetch
// sense, which becomes the driver status code.
#pragma once

#include <array>
#include <memory>
#include <vector>

#include "KelvoPCIO.h"
#include "KelvoTypes.h"

namespace quist {

// One field of a parameter block: `width` whole bytes at `offset`, big-endian
// (bit -1), or a bit field of `width` bits from bit `bit` of that byte.
struct ParamDescriptor {
  INT offset;  // -1 ends a list
  INT bit;
  INT width;
  INT value;
  INT def;     // equals the value in every template; not read
};

struct CmdSetRow {
  DWORD direction;  // 0x40 host sends parameters, 0xC0 host reads
  DWORD opcode;
  DWORD length;
  ParamDescriptor* descriptors;  // the command set's private copy, or null
};

// Command rows the engine issues.
enum : WORD {
  kRowTestUnitReady = 0,
  kRowRequestSense = 1,
  kRowInquiry = 3,
  kRowModeSelect = 4,
  kRowStartStopScan = 5,
  kRowGetButtonStatus = 7,
  kRowGetFrontPanelStatus = 8,
  kRowSetFrontPanelInfo = 9,
  kRowFrontPanelOperation = 10,
  kRowGetLampStatus = 11,
  kRowSetWindow = 12,
  kRowReadImageData = 13,
  kRowDownloadGamma = 14,
  kRowGetDataStatus = 15,
  kRowTestScanner = 16,
  kRowReadNvram = 20,
  kRowWriteNvram = 21,
  kRowCheckSensor = 23,
  kRowSetNvramAddress = 25,
  kRowSetScanMethod = 27,
  kRowDownloadDivider = 29,
  kRowSetTable = 30,
  kRowInquiryCalibration = 32,
  kRowSetCalibrationArea = 33,
  kRowDiagnosticTest = 35,
  kRowSetState = 36,
  kRowGetState = 37,
  kRowPaperFeed = 38,
  kRowEject = 39,
  kRowCount = 40,
};

enum XFERTYPE : INT { XFER_IN = 1, XFER_OUT = 2 };

inline constexpr BYTE kOpGetResponse = 0xC5;
inline constexpr BYTE kOpRequestSense = 0x03;

// Packer records.
struct CMD_MODESELECTINFO {
  WORD BaseResolution;
};

struct CMD_SCANCTRLINFO {
  DWORD Bit7;  // START STOP SCAN byte 0 bit 7
  DWORD Bit6;  // byte 0 bit 6 (start)
};

struct CMD_SCANMETHODINFO {
  BYTE ScanMethod;
};

struct CMD_TESTSCANNERINFO {
  BYTE TestCode;  // low 4 bits used
  BYTE Byte1;
  BYTE Byte2;
  BYTE Byte3;
};

struct CMD_SETCALIAREAINFO {
  WORD Value[4];
};

struct CMD_FRONTPANELOPERINFO {
  BYTE Operation;   // 3 bits
  BYTE Params[8];   // parameter bytes 2 to 9
};

struct CMD_FRONTPANELINFO {
  BYTE Function;  // low 4 bits
  char Text[40];
  BYTE Value1;
  BYTE Value2;
  BYTE Value3;
};

struct CMD_SETWINDOWINFO {
  DWORD NegativeFilmScan;
  DWORD PositiveFilmScan;
  DWORD ADFScan;
  DWORD FBSScan;
  WORD Resol_X;
  WORD Resol_Y;
  WORD UpperLeft_X;
  WORD UpperLeft_Y;
  WORD Width;
  WORD Length;
  BYTE Brightness;
  BYTE Threshold;
  BYTE Contrast;
  BYTE ImageComposition;
  BYTE ChannelSelect;
  BYTE BitsPerPixel;
  DWORD DataCompression;
  DWORD PixelLumping;
  DWORD HardwareShading;
  DWORD HardwareGamma;
  WORD ExposureRatio_Red;
  WORD ExposureRatio_Green;
  WORD ExposureRatio_Blue;
  BYTE Hightlight;
  BYTE Shadow;
  DWORD HWPixPackingFlag;
  DWORD FixScanFlag;
  DWORD NoGoHome;
  BYTE MotorCrnt_Home;
  BYTE MotorCrnt_Scan;
  BYTE MotorCrnt_Feed;
  DWORD Duplex;
  DWORD SinglePageFlow;
  DWORD Dither;
  DWORD Convolution;
  DWORD YCCCompression;
  DWORD LinkType;
  DWORD CalibrationOption1;
  DWORD CalibrationOption2;
  DWORD bPreview;
  DWORD BytesPerLine;
};

struct CMD_INQUIRYINFO {
  DWORD XPA;           // byte 0 bit 0
  DWORD ADF;           // byte 0 bit 1
  DWORD Bytes1To4;     // copied unchanged
  DWORD Bytes5To8;
  char Product[17];    // bytes 9-24, zero-terminated
  char Revision[6];    // bytes 25-29, zero-terminated
  WORD Values[10];     // bytes 30-49, big-endian
  BYTE CCDMaker;       // byte 0 bit 3
  DWORD BulkVariant;   // byte 0 bit 7
};

struct CMD_INQUIRYCALIBRATIONINFO {
  WORD Gain[6];  // bytes 0-11, big-endian
  BYTE Byte12;
};

struct CMD_GETDATASTATUSINFO {
  DWORD Bit7;                // byte 0 bit 7
  BYTE Low4;                 // byte 0 low 4 bits
  DWORD ImageTotalSize;      // bytes 2-5
  DWORD DeviceBytesPerLine;  // bytes 6-9
  WORD Word10;               // bytes 10-11
  DWORD Dword12;             // bytes 12-15
};

struct CMD_REQUESTSENSEINFO {
  BYTE SenseKey;
  BYTE ASC;
  BYTE ASCQ;
};

// The sense-to-status table.
DWORD SenseToStatus(BYTE key, BYTE asc, BYTE ascq);

class CKelvoCmdSet {
 public:
  explicit CKelvoCmdSet(DWORD* pdwError);
  ~CKelvoCmdSet();
  CKelvoCmdSet(const CKelvoCmdSet&) = delete;
  CKelvoCmdSet& operator=(const CKelvoCmdSet&) = delete;

  // One command of the table and its response. Write rows are packed from
  // their descriptors (or sent from `params`); read rows answer into
  // `params`, which must hold the row's length.
  BOOL CMDSET_CommandOperation(WORD row, BYTE* params, BYTE ext);
  // The row's frame with the caller's parameter bytes as they are, the bulk
  // data, then the response.
  BOOL CMDSET_BulkXferOperation(WORD row, BYTE* params, BYTE ext, BYTE* data, DWORD length, XFERTYPE type);
  BOOL CMDSET_GetErrorCode(WORD* code) const;
  BOOL CMDSET_ChangeXferLen(WORD row, DWORD length);
  BOOL CMDSET_SetTable(BYTE type, const BYTE* data, DWORD length);
  BOOL CMDSET_SetState(BYTE id, BYTE value);
  BOOL CMDSET_GetState(BYTE id, BYTE* value);
  // DIAGNOSTIC TEST with a, b, c as big-endian u16: the transfer's result.
  BOOL CMDSET_DiagnosticTest(WORD a, WORD b, WORD c);
  BOOL CMDSET_OpenScanner(const char* unusedName);
  BOOL CMDSET_CloseScanner();

  BOOL CMDCFG_ModeSelect(const CMD_MODESELECTINFO* info, XFERTYPE type = XFER_OUT);
  BOOL CMDCFG_SetScanControl(const CMD_SCANCTRLINFO* info, XFERTYPE type = XFER_OUT);
  BOOL CMDCFG_SetScanMethod(const CMD_SCANMETHODINFO* info, XFERTYPE type = XFER_OUT);
  BOOL CMDCFG_TestScanner(const CMD_TESTSCANNERINFO* info, XFERTYPE type = XFER_OUT);
  BOOL CMDCFG_SetCaliArea(const CMD_SETCALIAREAINFO* info, XFERTYPE type = XFER_OUT);
  BOOL CMDCFG_SetFrontPanelOper(const CMD_FRONTPANELOPERINFO* info, XFERTYPE type = XFER_OUT);
  BOOL CMDCFG_SetFrontPanelInfo(const CMD_FRONTPANELINFO* info, XFERTYPE type = XFER_OUT);
  BOOL CMDCFG_SetWindow(const CMD_SETWINDOWINFO* info, XFERTYPE type = XFER_OUT);

  static BOOL CMDCFG_Inquiry(CMD_INQUIRYINFO* info, const BYTE* answer);
  static BOOL CMDCFG_InquiryCalibration(CMD_INQUIRYCALIBRATIONINFO* info, const BYTE* answer);
  static BOOL CMDCFG_GetDataStatus(CMD_GETDATASTATUSINFO* info, const BYTE* answer);
  static BOOL CMDCFG_GetFrontPanelStatus(CMD_FRONTPANELINFO* info, const BYTE* answer);

  // Packs a write row's parameter block from its descriptors (the row's
  // length; empty for a row without descriptors). Also used by tests.
  std::vector<BYTE> PackParameters(WORD row) const;

  const CmdSetRow& Row(WORD row) const { return m_CmdTable[row]; }
  CMD_REQUESTSENSEINFO Sense() const { return m_Sense; }
  CKelvoPCIO* PCIO() { return m_KelvoPCIO.get(); }

 private:
  BOOL Response();
  static void Store(ParamDescriptor* list, int index, INT value);

  std::unique_ptr<CKelvoPCIO> m_KelvoPCIO;
  // Private copies of the descriptor templates, by template.
  std::vector<std::vector<ParamDescriptor>> m_Descriptors;
  std::array<CmdSetRow, kRowCount + 1> m_CmdTable{};
  CMD_REQUESTSENSEINFO m_Sense{};
  DWORD* m_pdwError;
};

}  // namespace quist
