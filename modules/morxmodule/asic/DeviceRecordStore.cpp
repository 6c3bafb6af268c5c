/*
 * Carries calibration results between the engine and the scanner's memory through one working copy
 * of the device record. CheckUniqueData loads or rebuilds that copy and has to run before the
 * other record methods mean anything; saving merges new results into it, renews the check sum and
 * writes it back whole. Stored codings are kept per source and timing mode, and can be read only
 * once their bit in calibratedModes is set. The profile cache is separate, lives in host memory
 * and ties each white and black pair to a signature.
 */
#include "DeviceRecordStore.h"

#include <algorithm>
#include <cstring>

#include "MacFunctions.h"
#include "ModelTables.h"

namespace morx {

INT DeviceRecordStore::CheckUniqueData(INT model, bool ccdChanged, WORD templateLine, WORD lightBoxLine) {
  m_bRebuilt = false;
  // The buffer starts as zeros, so a read that fills in nothing leaves no driver version for
  // RecordValid to accept, and the record is rebuilt.
  BYTE raw[kRecordSize] = {};
  m_Ops.ReadDataCache(raw);
  std::memcpy(&m_Record, raw, sizeof m_Record);
  if (!RecordValid(m_Record)) {
    m_bRebuilt = true;
    MakeSignature(m_szSignature);
    BuildNewRecord(&m_Record, model, ccdChanged, templateLine, lightBoxLine, m_szSignature);
    m_Ops.SaveDataCache(reinterpret_cast<const BYTE*>(&m_Record));
    BYTE back[kRecordSize] = {};
    const BOOL read = m_Ops.ReadDataCache(back);
    DeviceDataRecord stored;
    std::memcpy(&stored, back, sizeof stored);
    // The check sum alone would pass a memory that lost the record: all
    // zeros sum to a zero check sum. The record must come back as written.
    if (!read || !RecordValid(stored) || std::memcmp(back, &m_Record, kRecordSize) != 0) {
      OutputDebugString("CheckUniqueData: the scanner's memory does not keep the device record\n");
      return 1;
    }
    // A rebuilt record has lost the warm-up setting, so it is fetched from NVRAM, and anything but
    // 1 counts as off. This follows the comparison above because the setter changes the record and
    // writes it again.
    BYTE state = 0;
    m_Nvram.GetLampInstantWarmupState(&state);
    SetLampInstantWarmupState(state == 1 ? 1 : 0);
  }
  std::memcpy(m_szSignature, m_Record.signature, sizeof m_szSignature);
  m_szSignature[sizeof m_szSignature - 1] = 0;
  return 0;
}

BOOL DeviceRecordStore::WriteDataCache() {
  UpdateRecordChecksum(&m_Record);
  return m_Ops.SaveDataCache(reinterpret_cast<const BYTE*>(&m_Record));
}

DWORD DeviceRecordStore::SaveUniqueData(const RecordUpdate& u) {
  DeviceDataRecord& r = m_Record;
  r.timingMode = u.timingMode;
  // A non-zero count in the record overrides the one in NVRAM; zero means the NVRAM count is
  // fetched instead. A record holding 41 thus sets 41, then stores 42 in both places.
  if (r.scanCount == 0) {
    m_Nvram.GetScanCount();
  } else {
    m_Nvram.SetScanCount(r.scanCount);
  }
  r.resetPending = u.resetPending ? 1 : 0;
  const DWORD count = m_Nvram.ScanCount() + 1;
  m_Nvram.SetScanCount(count);
  r.scanCount = count;
  r.xpaSelected = u.xpa ? 1 : 0;
  r.lumenDone = u.lumenDone ? 1 : 0;
  r.xpaLumenDone = u.xpaLumenDone ? 1 : 0;
  r.lampPwm[0] = u.lampPwm[0];
  r.lampPwm[1] = u.lampPwm[1];
  r.refMarkDone = u.refMarkDone ? 1 : 0;
  r.lightBoxDone = u.lightBoxDone ? 1 : 0;
  std::copy(u.flatbedOrigin, u.flatbedOrigin + 2, r.flatbedOrigin);
  std::copy(u.xpaOrigin, u.xpaOrigin + 2, r.xpaOrigin);
  r.templateLine = u.templateLine;
  r.lightBoxLine = u.lightBoxLine;
  r.flatbedMargin = u.flatbedMargin;
  const DWORD mode = u.timingMode;
  // Results for negatives and for modes beyond the tables leave the stored codings alone, though
  // the general fields above are still saved.
  if (!(u.source == CalSource::Transparency && u.negative) && mode < static_cast<DWORD>(kTimingModes)) {
    const int s = static_cast<int>(u.source);
    // Earlier modes stay marked: finishing mode 3 adds the value 8 to the source's mask.
    r.calibratedModes[s] = static_cast<WORD>(r.calibratedModes[s] | (1u << mode));
    // The clamp has one copy per mode, shared by the sources, so the last calibration of a mode
    // decides what all of them read back.
    for (int c = 0; c < 3; ++c) r.clamp[mode][c] = u.coding.clamp[c];
    const INT grey = (u.greyChannel >= 0 && u.greyChannel < 3) ? u.greyChannel : 1;
    switch (u.source) {
      case CalSource::Transparency:
        for (int c = 0; c < 3; ++c) {
          // Offsets are signed but stored as WORD; the cast back on reading restores them, so -5
          // is kept as 65531 and returns as -5.
          r.offsetXpa[mode][c] = static_cast<WORD>(u.coding.offset[c]);
          r.gainXpa[mode][c] = u.coding.gain[c];
        }
        break;
      case CalSource::FlatbedColour:
        for (int c = 0; c < 3; ++c) {
          r.offsetColour[mode][c] = static_cast<WORD>(u.coding.offset[c]);
          r.gainColour[mode][c] = u.coding.gain[c];
        }
        break;
      case CalSource::FlatbedGrey:
        r.offsetGrey[mode] = static_cast<WORD>(u.coding.offset[grey]);
        r.gainGrey[mode] = u.coding.gain[grey];
        break;
    }
  }
  WriteDataCache();
  return count;
}

bool DeviceRecordStore::CalibratedMode(CalSource source, DWORD mode) const {
  // The range test must come first, since it guards the shift against a count too large for the
  // type.
  return mode < static_cast<DWORD>(kTimingModes) && (m_Record.calibratedModes[static_cast<int>(source)] >> mode) & 1;
}

// On false the caller's coding is untouched, so values set beforehand survive. For grey, the
// single stored offset and gain are copied to all three channels.
bool DeviceRecordStore::ReadUniqueData(CalSource source, DWORD mode, bool negative, AspCoding* coding) const {
  if (!coding || (source == CalSource::Transparency && negative) || !CalibratedMode(source, mode)) return false;
  const DeviceDataRecord& r = m_Record;
  for (int c = 0; c < 3; ++c) {
    coding->clamp[c] = r.clamp[mode][c];
    switch (source) {
      case CalSource::Transparency:
        coding->offset[c] = static_cast<int16_t>(r.offsetXpa[mode][c]);
        coding->gain[c] = r.gainXpa[mode][c];
        break;
      case CalSource::FlatbedColour:
        coding->offset[c] = static_cast<int16_t>(r.offsetColour[mode][c]);
        coding->gain[c] = r.gainColour[mode][c];
        break;
      case CalSource::FlatbedGrey:
        coding->offset[c] = static_cast<int16_t>(r.offsetGrey[mode]);
        coding->gain[c] = r.gainGrey[mode];
        break;
    }
  }
  return true;
}

AspCoding DeviceRecordStore::DefaultAspCoding(INT model, bool xpa) const {
  const INT m = (model >= 0 && model < kModelCount) ? model : 3;
  AspCoding c;
  for (int ch = 0; ch < 3; ++ch) {
    c.clamp[ch] = cDefaultClamping[m][ch];
    c.gain[ch] = cDefaultGainCode[m][xpa ? 1 : 0][ch];
    // Offsets come from the record rather than a model table, so until StoreDefaultOffsets has run
    // a new record yields 4095 on the first channel.
    c.offset[ch] = static_cast<int16_t>(m_Record.defaultOffset[ch]);
  }
  return c;
}

BOOL DeviceRecordStore::StoreDefaultOffsets(const int16_t offsets[3]) {
  if (!offsets) return 0;
  for (int ch = 0; ch < 3; ++ch) m_Record.defaultOffset[ch] = static_cast<WORD>(offsets[ch]);
  return WriteDataCache();
}

void DeviceRecordStore::SetLampInstantWarmupState(BYTE state) {
  m_Record.instantWarmup = state;
  // The record is written only after this wait ends; its result is not used, as a time-out has
  // already switched motor power off.
  m_Carriage.WaitMotorStill();
  WriteDataCache();
  m_Nvram.SaveNvram(kInstantWarmupByte, 1, &state);
  m_Ops.SetLampInstantWarmupState(state);
}

// ---------------------------------------------------------------------------

ProfileCache::ProfileCache() : m_pData(new BYTE[kBytes]()) {}

namespace {
// Twelve grey slots of 20 bytes fill 0 to 239 and the colour slots follow, so colour mode 2 starts
// at 280.
DWORD SignatureAt(bool colour, DWORD mode) { return (colour ? 240u : 0u) + mode * 20u; }
}  // namespace

bool ProfileCache::SaveProfileData(bool colour, DWORD mode, const char* signature, const BYTE* white,
                                   const BYTE* black) {
  if (mode >= 12 || !white || !black) return false;
  BYTE* d = m_pData.get();
  // The slot is cleared first because reading compares all 20 bytes, and remains of a longer
  // signature would spoil the match.
  std::memset(d + SignatureAt(colour, mode), 0, 20);
  if (signature) std::memcpy(d + SignatureAt(colour, mode), signature, strnlen(signature, 19));
  const DWORD size = colour ? kColourProfileBytes : kGreyProfileBytes;
  std::memcpy(d + (colour ? kWhiteColourAt : kWhiteGreyAt) + mode * size, white, size);
  std::memcpy(d + (colour ? kBlackColourAt : kBlackGreyAt) + mode * size, black, size);
  return true;
}

INT ProfileCache::ReadProfileData(bool colour, DWORD mode, const char* signature, BYTE* white, BYTE* black) const {
  if (mode >= 12 || !white || !black) return 1;
  const BYTE* d = m_pData.get();
  const DWORD size = colour ? kColourProfileBytes : kGreyProfileBytes;
  // Both profiles are copied out before the signature is compared, so a mismatch returns 1 with
  // the caller's buffers already overwritten. Only a result of 0 says they belong to the given
  // signature.
  std::memcpy(white, d + (colour ? kWhiteColourAt : kWhiteGreyAt) + mode * size, size);
  std::memcpy(black, d + (colour ? kBlackColourAt : kBlackGreyAt) + mode * size, size);
  char current[20] = {};
  if (signature) std::memcpy(current, signature, strnlen(signature, 19));
  return std::memcmp(d + SignatureAt(colour, mode), current, 20) == 0 ? 0 : 1;
}

}  // namespace morx
