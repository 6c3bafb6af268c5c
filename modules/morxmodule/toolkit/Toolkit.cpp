/*
 * Runs a scanner session from identifying the device to ending a scan. GetDevice picks the model,
 * loads its defaults and overlays the stored record. SetupScan turns a host request into a
 * ScanPlan, which StartScan places in device coordinates after the lamp, carriage and optics
 * steps; it then calibrates and programs the controller. ReadImage hands out whole lines until
 * m_wLinesLeft is used up, and AbortScan ends the scan and relights the lamp. Lamp levels, origins
 * and analog coding live in members shared with the calibration routines and move to and from the
 * record through ApplyRecord, ReadUniqueData and SaveUniqueData.
 */
#include "Toolkit.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "Capabilities.h"
#include "MacFunctions.h"
#include "ModelTables.h"

namespace morx {

namespace {

constexpr DWORD kRefused = 2;
constexpr DWORD kAbsent = 3;
constexpr DWORD kLightBox = 7;
// The same code for a calibration whose scans could not be read.
constexpr DWORD kCalibrationFailed = 7;
constexpr DWORD kNotKept = 9;
constexpr DWORD kCancelled = 16;
constexpr DWORD kLampAbnormal = 17;
constexpr DWORD kAdfJammed = 104;
constexpr DWORD kAdfEmpty = 101;
constexpr DWORD kAdfHatchOpen = 103;
constexpr DWORD kAdfGeneral = 105;

// Limit for one ReadImage call, counted in raw controller bytes. Line art has eight raw bytes per
// host byte, so there the limit is reached at 2 MiB of host data.
constexpr DWORD kMaxReadBytes = 0x1000000;
// Size of one colour's map in bytes: 65,536 entries of 16 bits.
constexpr DWORD kGammaMapsSize = 0x20000;
constexpr DWORD kGammaTableBytes = 65536;
constexpr DWORD kLampSettleMs = 50;
// Rest after the lamp tick taken by AbortScan. GetDevice waits it out in 10 ms sleeps, at most 500
// of them, so a tick count that stands still cannot hold it forever.
constexpr DWORD kReopenPauseMs = 5000;

// Keeps a model usable as an index into the four-row tables: anything above 3 becomes 3.
INT ValidModel(DWORD m) { return m < 4 ? static_cast<INT>(m) : 3; }

// round(v) = trunc(v + 0.5), for the non-negative table values it is used on.
int32_t Round(double v) { return static_cast<int32_t>(std::trunc(v + 0.5)); }

}  // namespace

// Each part takes references to parts built before it, and members are built in the order of their
// declaration, so the order in the struct must not change.
ToolkitParts::ToolkitParts(Asic& asic)
    : m_AsicOps(asic),
      m_Carriage(m_AsicOps, 3),
      m_Nvram(m_AsicOps),
      m_Store(m_AsicOps, m_Nvram, m_Carriage),
      m_Cache(),
      m_CalOps(m_AsicOps, m_Carriage, m_Store, m_Cache) {}

Toolkit::Toolkit()
    : Asic(),
      ToolkitParts(static_cast<Asic&>(*this)),
      ToolkitCalibration(m_CalOps),
      m_pGammaDownload(new BYTE[3 * kGammaTableBytes]()) {
  // Nothing is known of the device before GetDevice identifies it.
  m_nModel = 0;
  m_nSensorModel = 0;
  m_nAspChipSet = 0;
  m_Nvram.SetPowerSave(true);
  m_Gamma.BuildLinearGammaCurve();
  m_Gamma.BuildLinearGammaTable();
}

Toolkit::~Toolkit() = default;

void Toolkit::BusyWait(DWORD ms) { CalBusyWait(ms); }

// ---------------------------------------------------------------------------
// Bring-up

void Toolkit::PassDeviceProperty() {
  DeviceProperty prop{};
  BuildDeviceProperty(ValidModel(m_nModel), static_cast<BYTE>(m_nSensorModel), m_byScratch, &prop);
  prop.aspChipSet = static_cast<BYTE>(m_nAspChipSet);
  BYTE size = 0;
  LogDeviceProperty(&size, &prop);
  // Must come before the assignment below, after which the two values would be equal and the flag
  // could not be set.
  m_bCcdChanged = prop.sensorModel != m_nSensorModel ? 1 : 0;
  m_nSensorModel = prop.sensorModel;
}

// Loads the model's defaults. GetDevice needs them before CheckUniqueData, which is given the two
// reference lines; ApplyRecord then replaces the lamp levels and lines by the stored ones. The
// origins are not part of ApplyRecord: ReadUniqueData takes them over at scan start.
void Toolkit::ConfigureDevice() {
  const INT m = ValidModel(m_nModel);
  const DeviceConfig c = ComputeDeviceConfig(m, m_bCcdChanged != 0);
  m_nAspChipSet = c.aspChipSet;
  m_nSensorModel = c.sensorModel;
  m_nButtonCount = c.buttonCount;
  m_dwResMaskX = c.resMaskX;
  m_dwResMaskY = c.resMaskY;
  m_Carriage.SetModel(m);
  m_Carriage.SetPosition(0);
  m_byLampPWM[0] = c.lampPwm[0];
  m_byLampPWM[1] = c.lampPwm[1];
  std::copy(c.flatbedOrigin, c.flatbedOrigin + 2, m_wFlatbedOrigin);
  std::copy(c.xpaOrigin, c.xpaOrigin + 2, m_wXpaOrigin);
  m_wTemplateLine = c.templateLine;
  m_wLightBoxLine = c.lightBoxLine;
}

void Toolkit::ApplyRecord() {
  const DeviceDataRecord& r = m_Store.Record();
  m_Nvram.SetScanCount(r.scanCount);
  m_bResetPending = r.resetPending;
  m_bInstantWarmup = r.instantWarmup;
  m_bLumenDone = r.lumenDone;
  m_bXpaLumenDone = r.xpaLumenDone;
  m_byLampPWM[0] = r.lampPwm[0];
  m_byLampPWM[1] = r.lampPwm[1];
  m_bRefMarkDone = r.refMarkDone;
  m_bLightBoxDone = r.lightBoxDone;
  m_wTemplateLine = r.templateLine;
  m_wLightBoxLine = r.lightBoxLine;
  // The margin goes through Round in PlaceWindow, where converting a NaN or infinity to an integer
  // is undefined, so such a stored value is replaced by 0.24 inch.
  m_fFlatbedMargin = std::isfinite(r.flatbedMargin) ? r.flatbedMargin : 0.24f;
}

DWORD Toolkit::GetDevice() {
  PassDeviceProperty();
  AsicProperty ap{};
  BYTE size = 0;
  GetAsicProperty(&size, &ap);
  m_wVendorID = ap.vendorId;
  m_wProductID = ap.productId;
  m_byConnection = ap.connection;

  const INT found = FindHardwareModel(m_wVendorID, m_wProductID);
  // An unknown device still gets row 3, so that the table reads below and in later calls stay in
  // range although the answer is 3.
  m_nModel = found >= 0 ? static_cast<DWORD>(found) : 3;
  std::memcpy(m_szHardwareID, cHardwareID[m_nModel].hardwareId, sizeof m_szHardwareID);
  // The copy has a fixed length of 20 bytes, so the end of the string is forced: at most 19
  // characters remain.
  m_szHardwareID[sizeof m_szHardwareID - 1] = '\0';
  if (found < 0) return kAbsent;

  ConfigureDevice();
  {
    // The controller may report another CCD than the model's.
    DeviceProperty prop{};
    BuildDeviceProperty(ValidModel(m_nModel), static_cast<BYTE>(m_nSensorModel), m_byScratch, &prop);
    LogDeviceProperty(&size, &prop);
    // Compared with the model's table value, not with the value held before as in
    // PassDeviceProperty. This is the flag CheckUniqueData receives.
    m_bCcdChanged = prop.sensorModel != cSensorModel[m_nModel] ? 1 : 0;
    m_nSensorModel = prop.sensorModel;
  }

  // A reopen right after a scan lets the lamp rest first.
  for (DWORD guard = 0; GetTickCount() - m_dwLampOffTick < kReopenPauseMs && guard < kReopenPauseMs / 10; ++guard)
    Sleep(10);

  m_Carriage.WaitMotorStill();
  InitiateAsic();
  // When the record check fails, ApplyRecord is skipped and the members keep the defaults of
  // ConfigureDevice.
  if (m_Store.CheckUniqueData(ValidModel(m_nModel), m_bCcdChanged != 0, m_wTemplateLine, m_wLightBoxLine) != 0)
    return kNotKept;
  ApplyRecord();
  return 0;
}

// ---------------------------------------------------------------------------
// Set-up

DWORD Toolkit::SetupScan(const SCANNER_PARAMETERS* parameters) {
  if (!parameters) return kRefused;
  ScanSetupContext ctx;
  ctx.model = ValidModel(m_nModel);
  ctx.resMaskX = m_dwResMaskX;
  ctx.resMaskY = m_dwResMaskY;
  ctx.greyChannel = m_nGreyChannel;
  ScanPlan plan;
  const DWORD r = PlanScan(*parameters, ctx, *this, &plan);
  if (r != 0) {
    // The previous set-up stays as it was, but no scan starts from it.
    m_bSetupValid = false;
    return r;
  }
  m_Plan = plan;
  m_bSetupValid = true;
  m_bPreview = plan.preview;
  m_bXpa = plan.xpa;
  m_bNegative = plan.negative;
  // Stays set when a later request is not a negative one.
  if (plan.negative) m_bNegativeSeen = 1;
  m_bAdf = plan.adf;
  m_nColorMode = plan.colorMode;
  m_nPixelWidth = plan.pixelWidth;
  m_bWide = plan.wide;
  m_bLineArt = plan.lineArt;
  m_bMono = plan.mono;
  m_bColorOrPreview = plan.colorOrPreview;
  m_nGreyChannel = plan.greyChannel;
  // A plan can only turn software gamma on. Once a preview or 16-bit request has done so, later
  // set-ups keep it, and StartScan no longer downloads the gamma table.
  if (plan.softGamma) m_bSoftGamma = 1;
  m_wResX = plan.resX;
  m_wResY = plan.resY;
  m_wLeft = plan.left;
  m_wTop = plan.top;
  m_wRight = plan.right;
  m_wBottom = plan.bottom;
  m_wWidth = plan.width;
  m_wLength = plan.length;
  m_wLinesLeft = plan.length;
  m_dwRawLineBytes = plan.rawLineBytes;
  m_dwBytesPerLine = plan.bytesPerLine;
  return 0;
}

// ---------------------------------------------------------------------------
// Device data record

CalSource Toolkit::Source() const {
  // Chooses which stored analog coding applies. Transparency is tested first, so colour and grey
  // are told apart only on the flatbed.
  if (m_bXpa) return CalSource::Transparency;
  return m_bColorOrPreview ? CalSource::FlatbedColour : CalSource::FlatbedGrey;
}

// Loads the model's default analog coding and sends it to the device, so that the checks and
// measurements in StartScan run from a known state. Offsets the store calls undecided are measured
// here and handed back to it.
void Toolkit::GetDefaultAspCoding() {
  const AspCoding c = m_Store.DefaultAspCoding(ValidModel(m_nModel), m_bXpa != 0);
  std::copy(c.clamp, c.clamp + 3, m_byAspClamp);
  std::copy(c.offset, c.offset + 3, m_nAspOffset);
  std::copy(c.gain, c.gain + 3, m_byAspGain);
  SetAspClamping(m_byAspClamp);
  SetAspOffset(m_nAspOffset);
  SetAspGainCode(m_byAspGain);
  if (m_Store.DefaultOffsetsUndecided()) {
    // The default offsets are decided with the negative setting off, whatever the request; the
    // flag is put back because the rest of the start still depends on it.
    const DWORD negative = m_bNegative;
    m_bNegative = 0;
    DecideDarkOffset(0);
    m_bNegative = negative;
    m_Store.StoreDefaultOffsets(m_nAspOffset);
  }
}

// Overlays stored values on the members. An origin is taken only when the record marks it as
// found; otherwise the member stays, which may hold a position detected moments ago and not saved
// yet. When the store has no coding for this source and timing mode, the defaults of
// GetDefaultAspCoding stay in force.
void Toolkit::ReadUniqueData() {
  const DeviceDataRecord& r = m_Store.Record();
  if (r.refMarkDone) std::copy(r.flatbedOrigin, r.flatbedOrigin + 2, m_wFlatbedOrigin);
  if (r.lightBoxDone) std::copy(r.xpaOrigin, r.xpaOrigin + 2, m_wXpaOrigin);
  AspCoding c;
  if (!m_Store.ReadUniqueData(Source(), m_nTimingMode, m_bXpa && m_bNegative, &c)) return;
  std::copy(c.clamp, c.clamp + 3, m_byAspClamp);
  std::copy(c.offset, c.offset + 3, m_nAspOffset);
  std::copy(c.gain, c.gain + 3, m_byAspGain);
}

// Gathers the members into one update for the store. StartScan calls it once calibration has
// passed without a failed internal scan, and on the light box error, where the pending reset has
// to be kept.
void Toolkit::SaveUniqueData() {
  RecordUpdate u;
  u.timingMode = m_nTimingMode;
  u.resetPending = m_bResetPending != 0;
  u.xpa = m_bXpa != 0;
  u.lumenDone = m_bLumenDone != 0;
  u.xpaLumenDone = m_bXpaLumenDone != 0;
  u.lampPwm[0] = m_byLampPWM[0];
  u.lampPwm[1] = m_byLampPWM[1];
  u.refMarkDone = m_bRefMarkDone != 0;
  u.lightBoxDone = m_bLightBoxDone != 0;
  std::copy(m_wFlatbedOrigin, m_wFlatbedOrigin + 2, u.flatbedOrigin);
  std::copy(m_wXpaOrigin, m_wXpaOrigin + 2, u.xpaOrigin);
  u.templateLine = m_wTemplateLine;
  u.lightBoxLine = m_wLightBoxLine;
  u.flatbedMargin = m_fFlatbedMargin;
  u.source = Source();
  u.negative = m_bXpa && m_bNegative;
  u.greyChannel = static_cast<INT>(m_nGreyChannel);
  std::copy(m_byAspClamp, m_byAspClamp + 3, u.coding.clamp);
  std::copy(m_nAspOffset, m_nAspOffset + 3, u.coding.offset);
  std::copy(m_byAspGain, m_byAspGain + 3, u.coding.gain);
  m_Store.SaveUniqueData(u);
}

void Toolkit::ForgetScanCount() {
  m_Store.Record().scanCount = 0;
  m_Store.WriteDataCache();
}

// ---------------------------------------------------------------------------
// Scan start

bool Toolkit::PlaceWindow() {
  const INT m = ValidModel(m_nModel);
  const SensorPixel& sp = cSensorPixel[m_nSensorModel & 7];
  const SensorDimension& sd = cSensorDimension[m_nSensorModel & 7];
  const double bx = cBasicResolution[m][0], by = cBasicResolution[m][1];
  // The timing mode is capped at 11 to stay within the table's row. A zero entry is programmed as
  // 1, while the tests below use the entry as it stands and treat 0 and 1 alike.
  const BYTE lump = cLumpingPixels[m_bXpa ? 1 : 0][m][std::min<DWORD>(m_nTimingMode, 11)];
  const bool staggered = sp.staggered == 1;
  const bool native = m_wResX == cBasicResolution[m][0];
  m_byLump = lump ? lump : 1;

  // Every step from the accepted set-up, in wide arithmetic.
  int64_t lines = m_Plan.length + (m_bLineArt ? 2 : 0);
  // Millimetres to base-resolution units, added to the flatbed origin: 12.7 mm at a base of 600 is
  // 12.7 / 25.4 * 600 = 300.
  m_wAdfOrigin[0] = static_cast<WORD>(m_wFlatbedOrigin[0] + Round(cPaperFedDimension[m][2] / 25.4 * bx));
  m_wAdfOrigin[1] = static_cast<WORD>(m_wFlatbedOrigin[1] + Round(cPaperFedDimension[m][3] / 25.4 * by));
  const WORD* origin = m_bXpa ? m_wXpaOrigin : (m_bAdf ? m_wAdfOrigin : m_wFlatbedOrigin);

  // Starts from m_Plan and not from m_wLeft, which this method overwrites with device coordinates.
  // A second start from the same set-up therefore does not add the origin twice.
  int64_t left = int64_t(m_Plan.left) + origin[0];
  if (!(staggered && lump <= 1)) left += int64_t(sp.firstPixel) - int64_t(sp.firstPixelStaggeredFull);
  // Rounds down to an even pixel, negative values included: 101 becomes 100 and -1 becomes -2. The
  // lumped offset below is added after this and is not rounded.
  left &= ~int64_t(1);
  int64_t top = int64_t(m_Plan.top) + origin[1];
  // Colour starts earlier by the distance between the sensor's colour rows, converted from
  // horizontal to vertical units: a distance of 24 with bases 1200 and 2400 gives 48 lines.
  if (m_nColorMode == 0) top -= Round(sd.colourRowDistance * by / bx);
  if (staggered && lump <= 1 && native) top -= Round(sd.staggerDistance * by / bx);
  if (lump > (staggered ? 2 : 1)) {
    left += sd.lumpedOffsetX;
    top += sd.lumpedOffsetY;
  }
  const bool xpa = m_bXpa != 0;
  const double margin = xpa ? 0.24 : m_fFlatbedMargin;
  // The line just past the reference area, with the margin in inches. A reference line of 100 and
  // a margin of 0.24 at a base of 1200 give 100 + 288 = 388.
  const int64_t limit = int64_t(xpa ? m_wLightBoxLine : m_wTemplateLine) + Round(margin * by);
  m_bXpaShifted = 0;
  // With a limit of 388, a transparency window at 1500 lies beyond 988 and becomes 1500 - 388 =
  // 1112, counted from the limit instead of from home. StartScan then leaves out the move home
  // before the scan. On the flatbed top stays as it is and the flag stays 0.
  if (top > limit + 600) {
    m_bXpaShifted = m_bXpa;
    if (xpa) top -= limit;
  }
  // The subtractions above can take a window near the top below zero, so both ends are checked
  // before the values are narrowed to 16 bits.
  if (left < 0 || left > 0xFFFF || top < 0 || top > 0xFFFF || lines > 0xFFFF) return false;
  m_wLeft = static_cast<WORD>(left);
  m_wTop = static_cast<WORD>(top);
  m_wDeviceLines = static_cast<WORD>(lines);
  return true;
}

DWORD Toolkit::StartScan() {
  // Only an accepted set-up starts a scan: a refused one may have been
  // meant for another buffer.
  if (!m_bSetupValid) return kRefused;
  m_dwScanStartTick = GetTickCount();
  if (m_bResetPending) ResetScanner();

  Asic::SwitchPowerSave(0);
  m_Nvram.SetPowerSave(false);
  // Zero for a flatbed scan or the first sheet of a feeder batch. AbortScan counts the sheets and
  // EjectADFPaper sets the count back, so later sheets skip this preparation and the lamp check
  // below.
  if (m_wAdfPages == 0) {
    SwitchCancelButton(1);
    Asic::SetLampInstantWarmupState(0);
    m_bInstantWarmup = 0;
  }
  // AbortScan puts the host's timer back.
  SetLampTimeout(0);
  // From here the internal scans are watched: a step whose scans could not
  // be read measured nothing of the device.
  ClearInternalScanFailure();
  TurnOnLamp();

  const float step = static_cast<float>(SecondStepTime());
  // The stepped move home is used only for flatbed previews and feeder scans once the scan count
  // is above zero; every other start takes the full return.
  if (m_Nvram.ScanCount() == 0 || m_bXpa || (!m_bPreview && !m_bAdf))
    m_Carriage.ReturnCarriage(0);
  else
    m_Carriage.MoveCarriageGoHome(step);

  // The default coding and the checks below work in timing mode 0; DecideTimingMode chooses the
  // scan's own mode after them.
  m_nTimingMode = 0;
  GetDefaultAspCoding();

  if (m_bXpa && CheckLightBoxObject()) {
    SetErrorCode(22);
    m_Carriage.WaitMotorStill();
    StartAutoGoHome(step);
    m_Carriage.SetPosition(0);
    // Saved with the record, from which ApplyRecord reads it back, so the next StartScan runs
    // ResetScanner first, even in a new session.
    m_bResetPending = 1;
    SaveUniqueData();
    return kLightBox;
  }
  if (m_wAdfPages == 0 && CheckLampStatus()) {
    // Asked before the lamp is blamed, since the lamp check itself may have rested on a scan that
    // could not be read.
    if (InternalScanFailed()) return kCalibrationFailed;
    SetErrorCode(23);
    return kLampAbnormal;
  }

  // A step whose scans could not be read is not done: its results are not
  // the device's, and the start fails before they reach the record.
  if (InternalScanFailed()) return kCalibrationFailed;
  auto done = [this] { return InternalScanFailed() ? BYTE(0) : BYTE(1); };
  if (!m_bXpa) {
    // Each measurement is made once and its flag goes into the record, so later starts and
    // sessions skip it. A failed internal scan leaves the flag at 0 and the next start measures
    // again. Flatbed and transparency have flags of their own.
    if (!m_bLumenDone) {
      AdjustLampLumen();
      m_bLumenDone = done();
    }
    if (!m_bRefMarkDone) {
      DetectReferenceMark();
      m_Carriage.MoveCarriageGoHome(step);
      m_bRefMarkDone = done();
    }
  } else {
    if (!m_bXpaLumenDone) {
      AdjustLampLumen();
      m_bXpaLumenDone = done();
    }
    if (!m_bLightBoxDone) {
      DetectLightBoxBound();
      m_Carriage.ReturnCarriage(0);
      m_bLightBoxDone = done();
    }
  }
  if (InternalScanFailed()) return kCalibrationFailed;

  // The order matters: ReadUniqueData looks up the coding by timing mode, and PlaceWindow needs
  // both the mode for its lumping entry and the origins ReadUniqueData may have replaced.
  DecideTimingMode();
  ReadUniqueData();
  if (!PlaceWindow()) return kRefused;
  m_wLinesLeft = m_Plan.length;

  m_CalOps.SetProfileSlot(m_bColorOrPreview != 0, m_nTimingMode, m_nGreyChannel);
  Calibration();
  if (InternalScanFailed()) return kCalibrationFailed;
  // Only after the failure check, so that a calibration with unread scans never reaches the
  // record.
  SaveUniqueData();

  if (!m_bCustomGamma) {
    m_Gamma.BuildLinearGammaCurve();
    m_Gamma.BuildLinearGammaTable();
  }
  // With software gamma ReadImage maps the lines itself. Otherwise the three tables go down as one
  // block, with the colours at offsets 0, 65,536 and 131,072.
  if (!m_bSoftGamma) {
    for (INT c = 0; c < 3; ++c)
      std::memcpy(m_pGammaDownload.get() + c * kGammaTableBytes, m_Gamma.TableData(c), kGammaTableBytes);
    DownLoadGammaTable(m_pGammaDownload.get());
  }
  if (!m_bXpaShifted) m_Carriage.MoveCarriageGoHome(step);

  ConfigureGeneralScan();
  // The controller's line must be the line the host's buffer was sized
  // for; anything else would overrun it.
  if (!ScanRunning() || BytesPerLine() != m_dwRawLineBytes) {
    CancelScan();
    // Leaves nothing to read: a partial ReadImage then delivers 0 bytes and any other is refused.
    m_wLinesLeft = 0;
    return kRefused;
  }
  // Tells ReadImage that its next line art block is the first one and has no kept lines.
  m_wReadBlocks = 0;
  m_bScanning = true;
  return 0;
}

void Toolkit::ConfigureGeneralScan() {
  sKesstoParam& p = m_GeneralParam;
  p = sKesstoParam{};
  p.ScanBeginPixel = m_wLeft;
  p.ScanLinePixels = m_wWidth;
  p.ScanBeginLine = m_wTop;
  // For line art this is two more than the host's length, for the smoothing lines ReadImage
  // fetches with its first block.
  p.TotalScanLines = m_wDeviceLines;
  p.PixelResolution = m_wResX;
  p.MotorResolution = m_wResY;
  p.Mono = static_cast<BYTE>(m_nColorMode);
  p.MonoChannel = static_cast<BYTE>(m_nGreyChannel);
  p.ExposureTime = m_fExposureTime;
  for (int c = 0; c < 3; ++c) p.SeparatedExposure[c] = m_fSepExposure[c];
  p.LumpPixels = m_byLump;
  p.DummyLines = m_byDummyLines;
  DWORD f = kFeatAutoGoHome | kFeatCoverSmear | kFeatAlignColor | kFeatAcceleration;
  if (!m_bShadingOff) f |= kFeatShadingA | kFeatShadingB;
  // The controller maps gamma only with shading on and software gamma off. The second condition
  // matches the download in StartScan and keeps ReadImage from mapping the same data twice.
  if (!m_bShadingOff && !m_bSoftGamma) f |= kFeatGamma;
  p.Features = f;
  PassScanParameter(static_cast<BYTE>(m_nPixelWidth), 0);
}

BOOL Toolkit::PassScanParameter(BYTE pixelWidth, BYTE dataFormat) {
  sKesstoParam& p = m_GeneralParam;
  // Set for every block passed here, whatever Features the caller chose.
  p.Features |= (1u << 1) | (1u << 3);
  p.PixelWidth = pixelWidth;
  p.Reserved15 = 0;
  p.DriverByte = 0x8000;
  NoteProgrammedScan(pixelWidth, dataFormat, static_cast<BYTE>(m_nColorMode != 0));
  BYTE size = 0;
  return SetScanParameter(&size, &p);
}

// ---------------------------------------------------------------------------
// Reading

DWORD Toolkit::ReadImage(INT partial, DWORD length, DWORD* delivered, void* buffer) {
  DWORD unused = 0;
  if (!delivered) delivered = &unused;
  *delivered = 0;
  // The line size is 0 until a set-up has been accepted; the test also protects the division
  // below.
  if (!buffer || m_dwBytesPerLine == 0) return kRefused;
  // Whole lines, counted wide: a huge length must not wrap into a small
  // request.
  DWORD lines = length / m_dwBytesPerLine;
  // Less than one line is refused, and a remainder is ignored: 10,000 bytes at 2,550 per line ask
  // for 3 lines and deliver 7,650 bytes.
  if (lines == 0) return kRefused;
  // Asking beyond the end is an error unless the caller accepts a partial answer. After the last
  // line a partial read succeeds with 0 bytes.
  if (lines > m_wLinesLeft) {
    if (!partial) return kRefused;
    lines = m_wLinesLeft;
  }
  if (lines == 0) return 0;
  if (uint64_t(lines) * m_dwRawLineBytes > kMaxReadBytes) {
    m_dwInternalError = 6;
    return kRefused;
  }

  BYTE* out = static_cast<BYTE*>(buffer);
  const WORD n = static_cast<WORD>(lines);
  const DWORD raw = m_dwRawLineBytes;
  if (!m_bLineArt) {
    if (GetScanData(0, m_wWidth, n, out) != 0) return kCancelled;
    if (m_bSoftGamma) m_Gamma.LookUpGammaTable(m_wWidth, n, out, m_bWide != 0, m_bMono != 0, INT(m_nGreyChannel));
  } else {
    DWORD size = 0;
    BYTE* work = m_CalOps.ImageWorkBuffer(&size);
    // The work buffer must hold the wanted lines and the two extra ones.
    if (!work || uint64_t(lines + 2) * raw > size) return kRefused;
    // The first block reads two more lines: one above and one below for the
    // smoothing. Later blocks read behind the two lines kept from the last.
    const DWORD kept = m_wReadBlocks == 0 ? 0 : 2;
    // A length of 100 read in blocks of 40, 40 and 20 fetches 42, 40 and 20 lines, together the
    // 102 that PlaceWindow asked of the controller.
    const WORD toRead = static_cast<WORD>(lines + 2 - kept);
    if (GetScanData(0, m_wWidth, toRead, work + kept * raw) != 0) return kCancelled;
    // Only the new lines are mapped: the kept ones were mapped last time.
    if (m_bSoftGamma) m_Gamma.LookUpGammaTable(m_wWidth, toRead, work + kept * raw, false, true, INT(m_nGreyChannel));
    SmoothSetup setup;
    setup.channels = 1;
    // The same condition under which PlaceWindow corrects for the stagger distance; the two must
    // agree.
    setup.staggered = Staggered() && m_byLump <= 1 && m_wResX == cBasicResolution[ValidModel(m_nModel)][0];
    FuzzySmoothImage(m_wWidth, lines, work, work, setup);
    // PlanScan made the width a multiple of 8, so a line packs into whole bytes.
    ConvertGrayToLineArt(m_wWidth, lines, work, out);
    // Keeps the last two lines for the next block. With a one-line block source and target
    // overlap, hence memmove.
    std::memmove(work, work + size_t(lines) * raw, 2 * size_t(raw));
  }
  m_wLinesLeft = static_cast<WORD>(m_wLinesLeft - lines);
  *delivered = lines * m_dwBytesPerLine;
  ++m_wReadBlocks;
  return 0;
}

// ---------------------------------------------------------------------------
// End of a scan, reset, lamps

void Toolkit::RelightLamp(BYTE lamp) {
  // Drives the lamp at full luminance for 50 ms, then sets the level stored for it: index 0 for
  // the flatbed, 1 for transparency.
  SwitchLampPower(lamp, 1);
  SetLampLuminance(255);
  BusyWait(kLampSettleMs);
  SetLampLuminance(m_byLampPWM[lamp ? 1 : 0]);
}

void Toolkit::RestoreInstantWarmup() {
  // StartScan and SetLampState switch instant warm-up off while the lamp is in use; the record
  // still holds the chosen setting.
  m_bInstantWarmup = m_Store.Record().instantWarmup == 1 ? 1 : 0;
  if (m_bInstantWarmup) Asic::SetLampInstantWarmupState(1);
}

DWORD Toolkit::AbortScan() {
  m_wLinesLeft = 0;
  m_bScanning = false;
  CancelScan();
  m_dwLampOffTick = GetTickCount();
  SetLampTimeout(m_wLampTimer);
  RelightLamp(m_bXpa ? 1 : 0);
  DWORD result = 0;
  // A feeder sheet is only counted here. Logging the scan and restoring warm-up wait for
  // EjectADFPaper, so that they happen once per batch.
  if (!m_bAdf) {
    LogScanCount();
    RestoreInstantWarmup();
  } else {
    ++m_wAdfPages;
    BYTE hatchClosed = 1, paper = 0;
    const BYTE status = CheckADFState(&hatchClosed, &paper);
    if (status != 0 || !hatchClosed) {
      // Remembered so that the next CheckADFReady reports the open hatch even if it has been
      // closed since.
      m_bAdfErrorPending = 1;
      result = kAdfHatchOpen;
    }
  }
  // From here the member holds the scan's duration in milliseconds, no longer its start. The
  // unsigned difference stays right when the tick count wraps.
  m_dwScanStartTick = m_dwLampOffTick - m_dwScanStartTick;
  return result;
}

DWORD Toolkit::ResetScanner() {
  // Only a pending reset clears the error code; the carriage is returned in either case.
  if (m_bResetPending) {
    SetErrorCode(0);
    m_bResetPending = 0;
  }
  m_Carriage.ReturnCarriage(0);
  return 0;
}

DWORD Toolkit::SetLampState(BYTE lamp, BYTE on) {
  // The lamp is chosen here only for this call: the scan source stays the
  // one the set-up chose.
  const BYTE x = lamp == 1 ? 1 : 0;
  Asic::SwitchPowerSave(0);
  m_Nvram.SetPowerSave(false);
  if (on) {
    if (x == 0) {
      Asic::SetLampInstantWarmupState(0);
      m_bInstantWarmup = 0;
    }
    RelightLamp(x);
  } else {
    if (x == 0) RestoreInstantWarmup();
    SwitchLampPower(x, 0);
  }
  if (x == 0) {
    Asic::SwitchPowerSave(1);
    m_Nvram.SetPowerSave(true);
  }
  return 0;
}

DWORD Toolkit::SetLampTimer(WORD minutes) {
  m_wLampTimer = minutes;
  SetLampTimeout(minutes);
  return 0;
}

DWORD Toolkit::SetGammaMaps(DWORD size, const void* red, const void* green, const void* blue) {
  if (size != kGammaMapsSize || !red || !green || !blue) return kRefused;
  // The host's tables need not be aligned for 16-bit reads.
  std::vector<WORD> t[3];
  const void* src[3] = {red, green, blue};
  for (int c = 0; c < 3; ++c) {
    t[c].resize(kGammaMapsSize / 2);
    std::memcpy(t[c].data(), src[c], kGammaMapsSize);
  }
  // The linear tables are rebuilt first, so the new maps replace earlier custom ones instead of
  // being merged on top of them. The flag below stops StartScan from rebuilding them again.
  m_Gamma.BuildLinearGammaCurve();
  m_Gamma.BuildLinearGammaTable();
  m_Gamma.MergeCustomGammaTable(t[0].data(), t[1].data(), t[2].data());
  m_bCustomGamma = 1;
  return 0;
}

// ---------------------------------------------------------------------------
// Buttons, accessories, panel

DWORD Toolkit::GetButtonStatus(WORD* buttons) {
  if (buttons) *buttons = Asic::GetButtonStatus();
  return 0;
}

DWORD Toolkit::ResetButtonStatus() {
  Asic::ResetButtonStatus();
  return 0;
}

DWORD Toolkit::GetDeviceStatus(BYTE which, BYTE* present) {
  if (present) *present = Asic::GetDeviceStatus(which) ? 1 : 0;
  return 0;
}

DWORD Toolkit::GetFirmwareVersion(char* text) {
  if (text) Asic::GetFirmwareVersion(text);
  return 0;
}

// Turns a feeder status into a device error. Status 8 also sets the pending flag, so the following
// CheckADFReady answers hatch open as well.
DWORD Toolkit::MapFeederStatus(BYTE status) {
  switch (status) {
    case 0: return 0;
    case 1:
    case 3:
    case 9: return kAdfJammed;
    case 4: return kAdfEmpty;
    case 8: m_bAdfErrorPending = 1; return kAdfHatchOpen;
    default: return kAdfGeneral;
  }
}

DWORD Toolkit::CheckADFReady(BYTE* ready) {
  BYTE local = 0;
  if (!ready) ready = &local;
  BYTE hatchClosed = 0, paper = 0;
  BYTE status = CheckADFState(&hatchClosed, &paper);
  *ready = (hatchClosed && paper && status == 0) ? 1 : 0;
  // A pending hatch error is reported once and then dropped, while *ready still shows the present
  // reading.
  if (!hatchClosed || m_bAdfErrorPending) {
    m_bAdfErrorPending = 0;
    return kAdfHatchOpen;
  }
  if (!paper) return kAdfEmpty;
  if (status == 0) return 0;
  // With the hatch closed and paper present, a leftover error is cleared once and the state read
  // again after 20 ms; only the second reading decides the answer.
  ClearADFError();
  m_bAdfErrorPending = 0;
  BusyWait(20);
  status = CheckADFState(&hatchClosed, &paper);
  *ready = (hatchClosed && paper && status == 0) ? 1 : 0;
  if (!hatchClosed) return kAdfHatchOpen;
  if (!paper) return kAdfEmpty;
  return MapFeederStatus(status);
}

DWORD Toolkit::FeedADFPaper(DWORD* length) {
  float measured = 0.0f;
  const BYTE status = Asic::FeedADFPaper(&measured);
  if (status != 0) return MapFeederStatus(status);
  const double limit = cPaperFedDimension[ValidModel(m_nModel)][1] / 25.4;
  // A reading that is not finite or not positive becomes 0 and is answered as a general feeder
  // error, as is anything rounding to 0 tenths. Longer readings are cut to the model's limit:
  // 11.04 inches gives 110 tenths, and a limit of 279.4 mm also allows 110.
  const double inches = std::isfinite(measured) && measured > 0 ? std::min<double>(measured, limit) : 0.0;
  const DWORD tenths = static_cast<DWORD>(std::trunc(inches * 10.0 + 0.5));
  if (tenths == 0) return kAdfGeneral;
  if (length) *length = tenths;
  return 0;
}

DWORD Toolkit::EjectADFPaper() {
  const BYTE status = Asic::EjectADFPaper();
  // On an error the sheet count stays, so the batch still counts as open.
  if (status != 0) return MapFeederStatus(status);
  LogScanCount();
  RestoreInstantWarmup();
  m_wAdfPages = 0;
  return 0;
}

DWORD Toolkit::SetControlPanelValue(DWORD variable, DWORD value) {
  return Asic::SetControlPanelValue(variable, value) != 0 ? kNotKept : 0;
}

DWORD Toolkit::GetControlPanelValue(DWORD variable, DWORD* value) {
  DWORD local = 0;
  const INT r = Asic::GetControlPanelValue(variable, &local);
  // Written on failure too, with 0 unless the call filled it in.
  if (value) *value = local;
  return r != 0 ? kNotKept : 0;
}

// ---------------------------------------------------------------------------
// Capability records

DWORD Toolkit::GetFBSConfig(SCANNER_CAPABILITIES* caps) {
  FillScannerCapabilities(ValidModel(m_nModel), caps);
  return 0;
}

DWORD Toolkit::GetXPAConfig(XPA_CAPABILITIES* caps) {
  // Presence is asked from the device at each call, not remembered: 1 is the transparency adapter,
  // 2 in the calls below the feeder.
  FillXpaCapabilities(ValidModel(m_nModel), Asic::GetDeviceStatus(1) != 0, caps);
  return 0;
}

DWORD Toolkit::GetADFConfig(ADF_CAPABILITIES* caps) {
  FillAdfCapabilities(ValidModel(m_nModel), Asic::GetDeviceStatus(2) != 0, caps);
  return 0;
}

DWORD Toolkit::GetADF2Config(ADF2_CAPABILITIES* caps) {
  FillAdf2Capabilities(ValidModel(m_nModel), Asic::GetDeviceStatus(2) != 0, caps);
  return 0;
}

DWORD Toolkit::GetADF3Config(ADF3_CAPABILITIES* caps) {
  FillAdf3Capabilities(ValidModel(m_nModel), Asic::GetDeviceStatus(2) != 0, caps);
  return 0;
}

DWORD Toolkit::GetControlPanelConfig(CONTROL_PANEL_CAPABILITIES* caps) {
  FillControlPanelCapabilities(caps);
  return 0;
}

// ---------------------------------------------------------------------------
// Instant warm-up

DWORD Toolkit::GetLampInstantWarmupState(BYTE* state) {
  BYTE local = 0;
  // Read from the NVRAM view and not from m_bInstantWarmup, which StartScan clears while a scan
  // runs.
  m_Nvram.GetLampInstantWarmupState(&local);
  if (state) *state = local;
  return 0;
}

DWORD Toolkit::SetLampInstantWarmupState(BYTE state) {
  m_bInstantWarmup = state;
  m_Store.SetLampInstantWarmupState(state);
  return 0;
}

}  // namespace morx
