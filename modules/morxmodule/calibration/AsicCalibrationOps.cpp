/*
 * Adapts the calibration code's device interface to the Asic layer, the carriage, the record store
 * and the profile cache. Most calls pass straight through, with results narrowed to the types
 * calibration expects. State is kept for two sequences: SetProfileSlot chooses the cache slot that
 * later profile saves and reads use, and PassScanParameter notes whether programming succeeded,
 * which ReadScanData checks before it fetches lines.
 */
#include "AsicCalibrationOps.h"

#include <cstddef>
#include <cstring>

namespace morx {

// PassScanParameter copies one structure over the other byte by byte, so size and field offsets
// must agree; a change to either layout stops the build here.
static_assert(sizeof(ScanParamBlock) == sizeof(sKesstoParam), "one parameter block layout");
static_assert(offsetof(ScanParamBlock, ExposureTime) == offsetof(sKesstoParam, ExposureTime) &&
                  offsetof(ScanParamBlock, SepExposure) == offsetof(sKesstoParam, SeparatedExposure) &&
                  offsetof(ScanParamBlock, DriverWord) == offsetof(sKesstoParam, DriverByte) &&
                  offsetof(ScanParamBlock, LumpPixels) == offsetof(sKesstoParam, LumpPixels) &&
                  offsetof(ScanParamBlock, Features) == offsetof(sKesstoParam, Features),
              "one parameter block layout");
// DataRecord hands the record out as raw bytes, so calibration's idea of its size must match.
static_assert(sizeof(DeviceDataRecord) == cal::kRecordBytes, "one record layout");

namespace {
// The engine's image work buffer.
constexpr DWORD kWorkBytes = 0x1290000;
}  // namespace

// The four collaborators are held by reference and must outlive this object. The work buffer
// starts zeroed.
AsicCalibrationOps::AsicCalibrationOps(IAsicOps& asic, Carriage& carriage, DeviceRecordStore& store,
                                       ProfileCache& cache)
    : m_Asic(asic), m_Carriage(carriage), m_Store(store), m_Cache(cache), m_pWork(new BYTE[kWorkBytes]()) {}

void AsicCalibrationOps::SetProfileSlot(bool colourOrPreview, DWORD timingMode, DWORD greyChannel) {
  m_bColour = colourOrPreview;
  m_nMode = timingMode;
  // A channel above 2 becomes 1, which keeps the plane offset of the profile calls within three
  // planes.
  m_nGreyChannel = greyChannel > 2 ? 1 : greyChannel;
}

void AsicCalibrationOps::SwitchLampPower(BYTE lamp, BYTE on) { m_Asic.SwitchLampPower(lamp, on); }
void AsicCalibrationOps::SetLampLuminance(BYTE pwm) { m_Asic.SetLampLuminance(pwm); }
// Reduced to 0 or 1 because narrowing a BOOL to a byte could turn a nonzero value such as 256 into
// 0.
BYTE AsicCalibrationOps::GetLampStatus(BYTE lamp) { return m_Asic.GetLampStatus(lamp) ? 1 : 0; }
void AsicCalibrationOps::SetAspOffset(const int16_t* offsets) { m_Asic.SetAspOffset(offsets); }
void AsicCalibrationOps::SetAspGainCode(const BYTE* gains) { m_Asic.SetAspGainCode(gains); }
void AsicCalibrationOps::SetAspClamping(const BYTE* clamp) { m_Asic.SetAspClamping(clamp); }
void AsicCalibrationOps::DownLoadShadingData(BYTE white, WORD pixels, const WORD* planes) {
  m_Asic.DownLoadShadingData(white, pixels, planes);
}

// Changes the caller's block as well as the copy it sends: the two front-end features are added to
// those already set, while the width, reserved field and driver word are overwritten. The last
// argument is ignored. The answer is the size filled in by SetScanParameter, not a success code;
// success is kept in m_bScanProgrammed.
BYTE AsicCalibrationOps::PassScanParameter(ScanParamBlock* block, BYTE pixelWidth, BYTE) {
  block->Features |= cal::kFeatFrontEnd1 | cal::kFeatFrontEnd3;
  block->PixelWidth = pixelWidth;
  block->Reserved0 = 0;
  block->DriverWord = 0x8000;
  sKesstoParam param;
  std::memcpy(&param, block, sizeof(param));
  BYTE size = 0;
  m_bScanProgrammed = m_Asic.SetScanParameter(&size, &param) != 0;
  return size;
}

INT AsicCalibrationOps::ReadScanData(WORD lines, void* destination, INT fetchMode) {
  // The internal scans read right after their programming: lines asked of a
  // scan whose programming or start failed were not read.
  if (lines > 0 && !m_bScanProgrammed) return 1;
  // A request for 0 lines gets here even when programming failed.
  return m_Asic.ReadScanData(lines, destination, 0, fetchMode);
}
void AsicCalibrationOps::CancelScan() { m_Asic.CancelScan(); }
void AsicCalibrationOps::StartAutoGoHome(float stepTime) { m_Asic.StartAutoGoHome(stepTime); }
WORD AsicCalibrationOps::MoveCarriage(int16_t target, float stepTime) {
  return static_cast<WORD>(m_Carriage.MoveCarriage(target, stepTime));
}
BYTE AsicCalibrationOps::WaitMotorStill() { return m_Carriage.WaitMotorStill() ? 1 : 0; }
void AsicCalibrationOps::ReturnCarriage(BYTE fast) { m_Carriage.ReturnCarriage(fast); }
void AsicCalibrationOps::SetCarriagePos(int16_t position) { m_Carriage.SetPosition(position); }
// Points into the store's own record, so writes through it take effect there at once, but reach
// the scanner only when the record is saved.
BYTE* AsicCalibrationOps::DataRecord() { return reinterpret_cast<BYTE*>(&m_Store.Record()); }
// Sends the bytes as given; no check sum is computed on this path.
BOOL AsicCalibrationOps::SaveDataCache(const BYTE* record) { return m_Asic.SaveDataCache(record); }

void AsicCalibrationOps::SaveProfileData(const WORD* white, const WORD* black) {
  // The offset counts 16-bit words, not bytes. Colour passes the start of all three planes; grey
  // channel 2 skips two planes and passes only the third.
  const DWORD plane = m_bColour ? 0 : m_nGreyChannel * cal::kPlaneWords;
  m_Cache.SaveProfileData(m_bColour, m_nMode, m_Store.Signature(), reinterpret_cast<const BYTE*>(white + plane),
                          reinterpret_cast<const BYTE*>(black + plane));
}

BYTE AsicCalibrationOps::ReadProfileData(WORD* white, WORD* black) {
  const DWORD plane = m_bColour ? 0 : m_nGreyChannel * cal::kPlaneWords;
  // Keeps the cache's sense: 0 means the signature matched and the profiles were delivered, 1
  // means they cannot be used and calibration has to produce its own.
  return m_Cache.ReadProfileData(m_bColour, m_nMode, m_Store.Signature(), reinterpret_cast<BYTE*>(white + plane),
                                 reinterpret_cast<BYTE*>(black + plane))
             ? 1
             : 0;
}

BYTE* AsicCalibrationOps::ImageWorkBuffer(DWORD* size) {
  *size = kWorkBytes;
  // The buffer remains owned by this object and is shared by all callers, so a later use
  // overwrites an earlier one.
  return m_pWork.get();
}

}  // namespace morx
