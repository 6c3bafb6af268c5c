// Result codes and device errors of the Quillon interfaces.
//
// Every interface operation reports twice: an HRESULT as its return value
// (S_OK, E_POINTER or E_FAIL only, see WinTypes.h) and a numbered device
// error written through its last argument. Device errors are defined by
// their numbers; the names exist only for the log.
//
// The library is built in two editions (QCOMMON_EDITION_LEGACY): the older
// one, carried by the file-backed sample module, lacks codes 18-21, 110-112
// and 133-140 and names a few rows differently. Only the codes each edition
// knows are declared here.
#pragma once

#include "WinTypes.h"

#ifndef QCOMMON_EDITION_LEGACY
#define QCOMMON_EDITION_LEGACY 0
#endif

// ---------------------------------------------------------------------------
// Custom HRESULT values. No module returns them, but the result logger names
// them when it meets one.

inline constexpr HRESULT QUILLON_E_DEVICE_ABORT = static_cast<HRESULT>(0x80040000u);
inline constexpr HRESULT QUILLON_E_SNF_REDISCOVERY = static_cast<HRESULT>(0x8004000Au);
inline constexpr HRESULT QUILLON_E_SNF_REDISCOVERY_NO_DEVICE = static_cast<HRESULT>(0x8004000Bu);
inline constexpr HRESULT QUILLON_E_SNF_REDISCOVERY_NO_NETWORK_DATA = static_cast<HRESULT>(0x8004000Cu);
inline constexpr HRESULT QUILLON_E_SNF_REDISCOVERY_MUTEX = static_cast<HRESULT>(0x8004000Du);
inline constexpr HRESULT QUILLON_E_SNF_REDISCOVERY_LIBRARY = static_cast<HRESULT>(0x8004000Eu);
inline constexpr HRESULT QUILLON_E_SNF_REDISCOVERY_CCI = static_cast<HRESULT>(0x8004000Fu);
inline constexpr HRESULT QUILLON_E_SCONF_REJECTED = static_cast<HRESULT>(0x8004001Eu);
inline constexpr HRESULT QUILLON_E_SCONF_REDISCOVERY_BADNAME = static_cast<HRESULT>(0x8004001Fu);
inline constexpr HRESULT QUILLON_E_SCONF_SCL_ERROR = static_cast<HRESULT>(0x80040020u);
inline constexpr HRESULT QUILLON_E_SCONF_BUSY = static_cast<HRESULT>(0x80040021u);
inline constexpr HRESULT QUILLON_E_BDR_GENERAL = static_cast<HRESULT>(0x80040032u);
inline constexpr HRESULT QUILLON_E_BDR_JPEG = static_cast<HRESULT>(0x80040033u);
inline constexpr HRESULT QUILLON_E_BDR_REALIGNMENT = static_cast<HRESULT>(0x80040034u);
inline constexpr HRESULT QUILLON_E_BDR_IP = static_cast<HRESULT>(0x80040035u);
inline constexpr HRESULT QUILLON_E_LAMP_FLATBED = static_cast<HRESULT>(0x80040046u);
inline constexpr HRESULT QUILLON_E_LAMP_ADF = static_cast<HRESULT>(0x80040047u);
inline constexpr HRESULT QUILLON_E_LAMP_TMA = static_cast<HRESULT>(0x80040048u);
inline constexpr HRESULT QUILLON_E_SCONF_FIREWALL = static_cast<HRESULT>(0x80040222u);

// ---------------------------------------------------------------------------
// Device errors (unsigned 32-bit; 0 is no error).

inline constexpr DWORD QERR_NONE = 0;
inline constexpr DWORD QERR_INVALID_SESSION = 1;
inline constexpr DWORD QERR_INVALID_PARAMETER = 2;
inline constexpr DWORD QERR_SCANNER_NOT_FOUND = 3;
inline constexpr DWORD QERR_SCANNER_NOT_LOCKED = 4;
inline constexpr DWORD QERR_SCANNER_LOCK_FAILED = 5;
inline constexpr DWORD QERR_SCANNER_LAMP_OFF = 6;
inline constexpr DWORD QERR_CALIBRATION_FAILED = 7;
inline constexpr DWORD QERR_OUT_OF_MEMORY = 8;
inline constexpr DWORD QERR_UNKNOWN = 9;
inline constexpr DWORD QERR_NOT_IMPLEMENTED = 10;
inline constexpr DWORD QERR_SCANNER_HOME_FAILED = 11;
inline constexpr DWORD QERR_SCANNER_COMMUNICATION_FAILED = 12;
inline constexpr DWORD QERR_INVALID_TOOLKIT = 13;
inline constexpr DWORD QERR_INVALID_PROPERTY = 14;
inline constexpr DWORD QERR_SCANNER_END_OF_PAGE = 15;
inline constexpr DWORD QERR_CANCEL_PRESSED = 16;
inline constexpr DWORD QERR_SCANNER_LAMP_FAILED = 17;
#if !QCOMMON_EDITION_LEGACY
inline constexpr DWORD QERR_NET_SOCKET_BUSY = 18;
inline constexpr DWORD QERR_THERMAL_FAN_FAILED = 19;
inline constexpr DWORD QERR_BACKGROUND_COLOR_CHANGE_FAILED = 20;
inline constexpr DWORD QERR_ROTATION_BYTES_EXCEEDED = 21;
#endif
inline constexpr DWORD QERR_ADF_JAMMED = 100;
inline constexpr DWORD QERR_ADF_EMPTY = 101;
inline constexpr DWORD QERR_ADF_END_OF_PAGE = 102;
inline constexpr DWORD QERR_ADF_HATCH_OPEN = 103;
inline constexpr DWORD QERR_APF_JAMMED = 104;
inline constexpr DWORD QERR_APF_GENERAL_ERROR = 105;
inline constexpr DWORD QERR_ADF_DUPLEX_PAGE_TOO_SHORT = 106;
inline constexpr DWORD QERR_ADF_DUPLEX_PAGE_TOO_LONG = 107;
inline constexpr DWORD QERR_ADF_PICK_FAILED = 108;
#if QCOMMON_EDITION_LEGACY
inline constexpr DWORD QERR_ADF_DPD = 109;
#else
inline constexpr DWORD QERR_ADF_MPD = 109;
inline constexpr DWORD QERR_ADF_MPD_SENSOR_FAILED = 110;
inline constexpr DWORD QERR_ADF_INPUT_TRAY_FAILED = 111;
inline constexpr DWORD QERR_ADF_INPUT_TRAY_OVERLOADED = 112;
#endif
inline constexpr DWORD QERR_DIAG_NO_ADF = 120;
inline constexpr DWORD QERR_DIAG_MOVE_FAILED = 121;
inline constexpr DWORD QERR_JAM_INPUT_TRAY = 130;
inline constexpr DWORD QERR_JAM_OUTPUT_TRAY = 131;
inline constexpr DWORD QERR_JAM_CLEANOUT = 132;
#if !QCOMMON_EDITION_LEGACY
inline constexpr DWORD QERR_JAM_DOOR1 = 133;
inline constexpr DWORD QERR_JAM_DOOR2 = 134;
inline constexpr DWORD QERR_JAM_DOOR3 = 135;
inline constexpr DWORD QERR_OPEN_DOOR1 = 136;
inline constexpr DWORD QERR_OPEN_DOOR2 = 137;
inline constexpr DWORD QERR_OPEN_DOOR3 = 138;
inline constexpr DWORD QERR_OPEN_INPUT_TRAY = 139;
inline constexpr DWORD QERR_OPEN_ADF_PLATEN = 140;
#endif
inline constexpr DWORD QERR_STRINGTABLE_NO_RESDLL = 200;
inline constexpr DWORD QERR_STRINGTABLE_NO_STRINGS = 201;
inline constexpr DWORD QERR_XPA_LAMP_FAILED = 300;
inline constexpr DWORD QERR_XPA_ALIGN_FAILED = 301;
inline constexpr DWORD QERR_BACKING_NOT_REMOVED = 320;
inline constexpr DWORD QERR_TEMPLATE = 321;
inline constexpr DWORD QERR_UNPLUGGED = 322;
inline constexpr DWORD QERR_BUSY = 323;
inline constexpr DWORD QERR_RESERVE_BUSY = 400;
inline constexpr DWORD QERR_RESERVE_FAILED = 401;
inline constexpr DWORD QERR_SPF_NOT_SUPPORTED = 500;
inline constexpr DWORD QERR_NO_DESTINATIONS = 600;
inline constexpr DWORD QERR_IMPRINTER_NO_PAPER = 700;
inline constexpr DWORD QERR_IMPRINTER_NO_CARTRIDGE = 701;

// ---------------------------------------------------------------------------
// The name table: rows in log order (not numeric), ended by the row whose
// code is QERR_TABLE_END and whose name is empty.

struct ErrorTableEntry {
  DWORD dwCode;
  const char* pszName;
};

inline constexpr DWORD QERR_TABLE_END = 0xFFFF;

// Rows before the end row: 62 in the current edition, 47 in the older one.
inline constexpr int QERR_TABLE_ROWS = QCOMMON_EDITION_LEGACY ? 47 : 62;

extern const ErrorTableEntry ErrorTable[QERR_TABLE_ROWS + 1];

// Name of a device error for the log: the first row whose code matches, or
// "error string not defined" (also for QERR_TABLE_END itself). Never null.
const char* QuillonErrorName(DWORD dwError);

// Name of one of the 19 custom HRESULT values, or nullptr for any other.
const char* QuillonCustomHRESULTName(HRESULT hr);

// Appends " (<name>)" to the stream when hr is a custom value, else nothing.
template <class Stream>
void LogCustomHRESULT(Stream& stream, HRESULT hr) {
  if (const char* name = QuillonCustomHRESULTName(hr)) {
    stream << " (" << name << ")";
  }
}
