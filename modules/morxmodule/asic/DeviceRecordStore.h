// The engine's handling of the device data record: validation and rebuild at
// session start, the store after a scan start, the reload of the stored
// front-end coding, the instant warm-up state kept in record and NVRAM, and
// the per-session profile cache keyed by the record's signature.
#pragma once

#include <cstdint>
#include <memory>

#include "Carriage.h"
#include "DeviceRecord.h"
#include "NvramView.h"

namespace morx {

// The scan source whose calibration a record slot holds.
enum class CalSource { FlatbedGrey = kModesGrey, FlatbedColour = kModesColour, Transparency = kModesXpa };

// Analog front-end coding of one scan: clamp, offsets and gain codes.
struct AspCoding {
  BYTE clamp[3] = {};
  int16_t offset[3] = {};
  BYTE gain[3] = {};
};

// What a scan start stores into the record.
struct RecordUpdate {
  DWORD timingMode = 0;
  bool resetPending = false;
  bool xpa = false;
  bool lumenDone = false, xpaLumenDone = false;
  BYTE lampPwm[2] = {};
  bool refMarkDone = false, lightBoxDone = false;
  WORD flatbedOrigin[2] = {};
  WORD xpaOrigin[2] = {};
  WORD templateLine = 0, lightBoxLine = 0;
  float flatbedMargin = 0.24f;
  CalSource source = CalSource::FlatbedColour;
  bool negative = false;  // transparency negatives store no calibration slot
  INT greyChannel = 1;
  AspCoding coding;       // the engine's current coding
};

class DeviceRecordStore {
 public:
  static constexpr INT kTimingModes = 12;

  DeviceRecordStore(IAsicOps& ops, NvramView& nvram, Carriage& carriage)
      : m_Ops(ops), m_Nvram(nvram), m_Carriage(carriage) {}

  // Reads and checks the record; an invalid one is rebuilt, written and read
  // back, and takes the instant warm-up state from NVRAM. 0 the record is
  // valid, 1 the scanner's memory does not keep it.
  INT CheckUniqueData(INT model, bool ccdChanged, WORD templateLine, WORD lightBoxLine);
  bool Rebuilt() const { return m_bRebuilt; }

  // Check sum and write to the scanner.
  BOOL WriteDataCache();
  // Stores the state of a scan start; the scan count rises by one (taken
  // from NVRAM first when the record does not know it). Answers the count.
  DWORD SaveUniqueData(const RecordUpdate& update);
  // The stored coding of the source and timing mode, when that mode is
  // calibrated (false otherwise, coding untouched).
  bool ReadUniqueData(CalSource source, DWORD timingMode, bool negative, AspCoding* coding) const;
  bool CalibratedMode(CalSource source, DWORD timingMode) const;
  // The default coding: the model's clamp and gain codes of the source, the
  // record's default offsets.
  AspCoding DefaultAspCoding(INT model, bool xpa) const;
  bool DefaultOffsetsUndecided() const { return m_Record.defaultOffset[0] == kUndecidedOffset; }
  // Keeps decided default offsets in the record and writes it.
  BOOL StoreDefaultOffsets(const int16_t offsets[3]);
  // Record byte, wait for the carriage, write the record, NVRAM byte 112,
  // then the microcontroller.
  void SetLampInstantWarmupState(BYTE state);

  DeviceDataRecord& Record() { return m_Record; }
  const DeviceDataRecord& Record() const { return m_Record; }
  const char* Signature() const { return m_szSignature; }

 private:
  IAsicOps& m_Ops;
  NvramView& m_Nvram;
  Carriage& m_Carriage;
  DeviceDataRecord m_Record{};
  char m_szSignature[20] = {};
  bool m_bRebuilt = false;
};

// The per-session profile cache: 2 x 12 signatures, then white and black
// profiles per timing mode, colour (135,168 bytes each) and one grey channel
// (45,056 bytes each).
class ProfileCache {
 public:
  static constexpr DWORD kColourProfileBytes = 135168;
  static constexpr DWORD kGreyProfileBytes = 45056;
  static constexpr DWORD kWhiteColourAt = 480;
  static constexpr DWORD kBlackColourAt = kWhiteColourAt + 12 * kColourProfileBytes;
  static constexpr DWORD kWhiteGreyAt = kBlackColourAt + 12 * kColourProfileBytes;
  static constexpr DWORD kBlackGreyAt = kWhiteGreyAt + 12 * kGreyProfileBytes;
  static constexpr DWORD kBytes = kBlackGreyAt + 12 * kGreyProfileBytes;

  ProfileCache();
  // Answers false for a timing mode outside 0..11 or missing profiles.
  bool SaveProfileData(bool colour, DWORD timingMode, const char* signature, const BYTE* white, const BYTE* black);
  // 0 same signature, 1 different (or nothing usable).
  INT ReadProfileData(bool colour, DWORD timingMode, const char* signature, BYTE* white, BYTE* black) const;
  const BYTE* Data() const { return m_pData.get(); }

 private:
  std::unique_ptr<BYTE[]> m_pData;
};

}  // namespace morx
