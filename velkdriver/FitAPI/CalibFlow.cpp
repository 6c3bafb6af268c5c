// The calibration flows of the flatbed and the transparency adapter: the
// parameters of the source from the calibration profile, the passes in
// their fixed order, and the front end and tables handed to the start.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "CalibPass.h"
#include "IniParser.h"

namespace velkdriver {

using namespace calib;

namespace {

const char* sectionOf(u16 src) {
  return src == 2 ? "CalibTransparent" : src == 3 ? "CalibNegativeFilm" : "CalibReflective";
}

// The key suffix and the Sony / Toshiba defaults of the per-resolution fields.
struct DpiDefaults {
  u16 dpi;
  const char* pixelSuffix;
  u8 pixelStart[2];
  u8 nPixel;
  const char* effectiveSuffix;
  u32 effective[2];
};
// Matches the resolution exactly and returns null for one not in the table, which makes
// LoadCalibInfo leave the per-resolution fields alone.
const DpiDefaults* dpiDefaults(u16 dpi) {
  static const DpiDefaults kTable[] = {
      {100, "200", {52, 25}, 16, "600", {172, 160}},  {200, "200", {52, 25}, 16, "600", {172, 160}},
      {300, "300", {55, 25}, 16, "600", {172, 160}},  {600, "600", {60, 60}, 20, "600", {172, 160}},
      {1200, "1200", {81, 60}, 36, "1200", {170, 64}}, {2400, "2400", {100, 100}, 36, "2400", {148, 64}},
  };
  for (const DpiDefaults& d : kTable)
    if (d.dpi == dpi) return &d;
  return nullptr;
}

}  // namespace

// Fills ci from the profile section of the source, passing a default along with each key. Returns
// 0 only for a null ci. Key names and PAG values depend on dpi, so calibrate takes its gain mode
// from the same dpi that it passes here.
int CFitApi::LoadCalibInfo(tagCalibInfo* ci, u16 src, u16 dpi, u8 depth, char* profile) {
  if (!ci) return 0;
  const char* sec = sectionOf(src);
  auto get = [&](const char* key, i32 def) { return GetInitializeData(sec, key, def, profile); };
  auto rgb = [&](const char* stem, i32 def, auto* out) {
    static const char kC[3] = {'R', 'G', 'B'};
    for (int c = 0; c < 3; ++c) {
      char key[48];
      std::snprintf(key, sizeof key, "%s%c", stem, kC[c]);
      out[c] = static_cast<std::remove_reference_t<decltype(out[0])>>(get(key, def));
    }
  };
  ci->WStripXPos = u16(get("WStripXPos", 0));
  ci->WStripYPos = u16(get("WStripYPos", 0));
  ci->BStripXPos = u16(get("BStripXPos", 0));
  ci->BStripYPos = u16(get("BStripYPos", 0));
  if (src == 1) {
    ci->WRef[0] = u16(get("WRefR", 242));
    ci->WRef[1] = u16(get("WRefG", 238));
    ci->WRef[2] = u16(get("WRefB", 230));
  } else {
    // With usb2 set, CCDType 1, depth 8 and 300 dpi the stem is U2_T_8B_3D_WRef_, and rgb adds the
    // colour letter. Source 1 above has keys that do not vary with any of these.
    char stem[40];
    std::snprintf(stem, sizeof stem, "%s%s%s%uD_WRef_", usb2 ? "U2_" : "U1_", CCDType == 1 ? "T_" : "S_",
                  depth == 8 ? "8B_" : "16B_", unsigned(dpi / 100));
    rgb(stem, 80, ci->WRef);
  }
  for (int c = 0; c < 3; ++c) scanParam.BaseTargetCode[c] = u8(ci->WRef[c]);
  rgb("BRef", 10, ci->BRef);
  ci->RefBitDepth = u8(get("RefBitDepth", 8));
  ci->OffsetTargetMax = get("OffsetTargetMax", 50) / 100.0;
  ci->OffsetTargetMin = get("OffsetTargetMin", 2) / 100.0;
  ci->OffsetBoundaryRatio1 = get("OffsetBoundaryRatio1", 100) / 100.0;
  ci->OffsetBoundaryRatio2 = get("OffsetBoundaryRatio2", 100) / 100.0;
  ci->OffsetAvgRatio1 = get("OffsetAvgRatio1", 100) / 100.0;
  ci->OffsetAvgRatio2 = get("OffsetAvgRatio2", 100) / 100.0;
  // The slopes are measured by the first offset pass; until then none is known.
  for (double& s : ci->OffsetSlope) s = 0.0;
  ci->CalibOffset1On = u8(get("CalibOffset1On", 3));
  ci->CalibOffset2On = u8(get("CalibOffset2On", 0));
  ci->AdcOffEvenOdd = u8(get("AdcOffEvenOdd", 1));
  ci->AdcOffQuickWay = u32(get("AdcOffQuickWay", 1));
  rgb("OffsetEven1", 256, ci->OffsetEven1);
  rgb("OffsetOdd1", 256, ci->OffsetOdd1);
  rgb("OffsetEven2", 0, ci->OffsetEven2);
  rgb("OffsetOdd2", 0, ci->OffsetOdd2);
  ci->OffsetHeight = u8(get("OffsetHeight", 10));
  // An unlisted resolution skips this block, so the three fields keep what the caller put there;
  // calibrate has filled them with 0x30 bytes.
  if (const DpiDefaults* d = dpiDefaults(dpi)) {
    const int t = CCDType == 1 ? 1 : 0;
    char key[48];
    std::snprintf(key, sizeof key, "%s_OffsetPixelStart_%s", t ? "T2952" : "S575", d->pixelSuffix);
    ci->OffsetPixelStart = u8(get(key, d->pixelStart[t]));
    std::snprintf(key, sizeof key, "OffsetNPixel_%s", d->pixelSuffix);
    ci->OffsetNPixel = u8(get(key, d->nPixel));
    std::snprintf(key, sizeof key, "%s_StartEffectivePixel_%s", t ? "T2952" : "S575", d->effectiveSuffix);
    ci->StartEffectivePixel = u32(GetInitializeData("AutoRefPos", key, i32(d->effective[t]), profile));
  }
  ci->OffsetNSigma = u8(get("OffsetNSigma", 2));
  ci->AdcOffPredictStart = u16(get("AdcOffPredictStart", 200));
  ci->AdcOffPredictEnd = u16(get("AdcOffPredictEnd", 500));
  rgb("OffsetAvgTarget", 13, ci->OffsetAvgTarget);
  ci->OffsetTuneStep1 = u8(get("OffsetTuneStep1", 1));
  ci->OffsetTuneStep2 = u8(get("OffsetTuneStep2", 1));
  ci->GainTargetFactor = get("GainTargetFactor", 90) / 100.0;
  ci->CalibGain1On = u32(get("CalibGain1On", 1));
  ci->CalibGain2On = u32(get("CalibGain2On", 0));
  ci->CalibPAGOn = u32(get("CalibPAGOn", 0));
  ci->GainHeight = u16(get("GainHeight", 30));
  // PAG has no profile key: it follows from source, colour, gain mode and usb2, and is what
  // calibrate uses when CalibPAGOn is 0.
  const u8 gm = GetGainMode(dpi, src);
  for (int c = 0; c < 3; ++c) ci->PAG[c] = GetPAGValue(src, u8(c), gm, usb2);
  rgb("Gain1", 4, ci->Gain1);
  rgb("Gain2", 4, ci->Gain2);
  ci->WShadingOn = u32(get("WShadingOn", 3));
  ci->WShadingHeight = u16(get("WShadingHeight", 24));
  rgb("WShadingPreDiff", -1, ci->WShadingPreDiff);
  ci->BShadingOn = u32(i32(i16(get("BShadingOn", 2))));
  ci->BShadingHeight = u16(get("BShadingHeight", 30));
  ci->BShadingDefCutOff = u16(get("BShadingDefCutOff", 0));
  rgb("BShadingPreDiff", 2, ci->BShadingPreDiff);
  ci->ExternBoundary = float(GetInitializeData("AutoRefPos", "ExternBoundary", 40, profile) / 100.0);
  ci->SaveCalibFile = u32(get("SaveCalibFile", 1));
  ci->TotShading = u8(get("TotShading", 0));
  return 1;
}

// The INI layer accepts writes of results and keeps nothing, so there is
// nothing to send.
int CFitApi::SaveCalibInfo(tagCalibInfo, u16, char*) { return 1; }

namespace {

enum class Flow { Flatbed, Transparency };

bool allNonZero(const u16 v[3]) { return v[0] && v[1] && v[2]; }
bool allNonZero(const u8 v[3]) { return v[0] && v[1] && v[2]; }

}  // namespace

// Runs the passes in order: PGA, first offset, first gain, second offset, second gain, shading.
// The gain passes start from calibRegImage and calibScanInfo and write their results to afeInfo,
// so these members must be set up before the first pass runs.
static u32 calibrate(CFitApi& f, SCAN_PARAMETER* sp, const _RTS8822REGISTER& reg, _SCAN_IMAGE_INFO* info,
                     _CAL_INFO* cal, Flow flow) {
  if (!sp || !info || !cal) return 2;
  const bool tma = flow == Flow::Transparency;
  f.calibRegImage = reg;
  // A failure of any pass must reach the start, also one that is not the gain pass.
  f.calibrationError = 0;
  tagCalibInfo ci;
  std::memset(&ci, 0x30, sizeof ci);
  char profile[300] = "FitCalibrate.ini";
  if (tma) {
    const char* main = sp->IniFile.MainProfileName;
    const char* cut = main ? std::strrchr(main, '\\') : nullptr;
    // Keeps the directory of the main profile with its last backslash; without one the name stays
    // relative. The cap of 250 characters leaves room for the file name in the 300 byte buffer.
    const size_t keep = cut ? size_t(cut - main) + 1 : 0;
    std::snprintf(profile, sizeof profile, "%.*sFitCalibrate.ini", int(std::min<size_t>(keep, 250)), main);
  }
  // A reference to the member the passes read, filled by copy: the doubling and the colour mode
  // change below reach the passes but not the caller's info.
  _SCAN_IMAGE_INFO& c = f.calibScanInfo;
  c = *info;
  const bool doubled = f.Lumping100Dpi == 0 && c.xDpi == 100;
  // Scans 100 dpi as 200 dpi over the same area when Lumping100Dpi is 0: a width of 850 at left 10
  // becomes 1700 at left 20.
  auto adjust100 = [&] {
    if (!doubled) return;
    c.xDpi = c.yDpi = 200;
    c.left *= 2;
    c.width *= 2;
    c.top *= 2;
    c.lines *= 2;
    c.lineBytes *= 2;
    c.nativeLineBytes *= 2;
  };
  // The order differs by flow: transparency doubles first and looks up its keys for 200 dpi, while
  // the flatbed loads with the caller's 100 dpi and doubles only after the gain mode is taken.
  if (tma) {
    adjust100();
    f.LoadCalibInfo(&ci, f.source, c.xDpi, c.bitDepth, profile);
  } else {
    f.LoadCalibInfo(&ci, f.source, info->xDpi, info->bitDepth, profile);
  }
  // Drops the results of an earlier run. Gain code 4 is the neutral start, as adcAmplification(4)
  // is 40 / 40 = 1.0.
  f.afeInfo = _AFE_INFO{};
  for (int k = 0; k < 3; ++k) {
    f.afeInfo.EvenOffset1[k] = f.afeInfo.OddOffset1[k] = 256;
    f.afeInfo.Gain1[k] = f.afeInfo.Gain2[k] = 4;
    cal->WhiteTarget[k] = ci.WRef[k];
  }
  const u8 gainMode = f.GetGainMode(c.xDpi, f.source);
  if (!tma) adjust100();
  cal->setToOne = 1;
  cal->cleared = 0;
  if (c.colorMode == 2) {
    c.colorMode = 1;
    ci.GainTargetFactor = 1.0;
  }
  if (tma)
    for (int k = 0; k < 3; ++k) {
      // Neutral content in case the shading passes are switched off: 0x4000 is 16384, a gain of
      // 1.0 in the scale of q14Gain. Null tables are skipped.
      if (cal->WhiteShading[k]) std::fill(cal->WhiteShading[k], cal->WhiteShading[k] + cal->pixels, u16(0x4000));
      if (cal->DarkShading[k]) std::fill(cal->DarkShading[k], cal->DarkShading[k] + cal->pixels, u16(0));
    }
  const bool usePreview = !tma && f.previewFlag;
  const bool evenOddRes = c.xDpi >= 2400;
  _AFE_INFO& a = f.afeInfo;

  // 1 means success and 0 failure, the opposite of this function's own result. From the first gain
  // to the second, a 0 makes each step fall back on preset values instead of measuring.
  int status = 1;
  // PGA.
  if (ci.CalibPAGOn == 0) {
    for (int k = 0; k < 3; ++k)
      a.PGAGain[k] = (!tma && isGrey(c)) ? ci.PAG[greyEntry(c.channel)] : ci.PAG[k];
  } else {
    status = f.CalibPAGain(sp, &ci, gainMode);
  }
  // First offset set.
  const u8 off1 = u8(ci.CalibOffset1On);
  if (off1 == 0)
    for (int k = 0; k < 3; ++k) {
      a.EvenOffset1[k] = profileOffset(ci.OffsetEven1[k], 256);
      a.OddOffset1[k] = profileOffset(ci.OffsetOdd1[k], 256);
    }
  // Three stored preview offsets take precedence over CalibOffset1On, even over the profile values
  // just set for mode 0. Even and odd pixels get the same offset.
  if (usePreview && allNonZero(f.previewOffset)) {
    for (int k = 0; k < 3; ++k) a.EvenOffset1[k] = a.OddOffset1[k] = f.previewOffset[k];
  } else if (off1 == 1 || off1 == 2) {
    status = (evenOddRes && ci.AdcOffEvenOdd) ? f.CalibAdcOffset2(sp, &ci, 1, gainMode)
                                              : f.CalibAdcOffset(sp, &ci, 1, gainMode);
  } else if (off1 == 3) {
    status = f.CalibAdcOffset_RT(sp, &ci, 1);
  }
  // First gain.
  if (status == 0 || ci.CalibGain1On == 0) {
    // Also reached after a failed offset pass: the profile gains are used and status stays 0, so
    // the second gain is not measured either.
    std::copy(ci.Gain1, ci.Gain1 + 3, a.Gain1);
  } else if (usePreview && allNonZero(f.previewGain)) {
    std::copy(f.previewGain, f.previewGain + 3, a.Gain1);
  } else {
    status = f.CalibAdcGain(sp, &ci, 1, gainMode);
    if (status && f.previewFlag && !tma) f.WritePreviewOffsetGain(a.EvenOffset1, a.Gain1);
  }
  // Second offset set.
  const u8 off2 = u8(ci.CalibOffset2On);
  if (status == 0 || off2 == 0) {
    if (!tma)
      for (int k = 0; k < 3; ++k) {
        // The second set has base 64, not 256: a profile value of 70 gives 6 and the default 0
        // gives 64.
        a.EvenOffset2[k] = profileOffset(ci.OffsetEven2[k], 64);
        a.OddOffset2[k] = profileOffset(ci.OffsetOdd2[k], 64);
      }
  } else if (off2 == 1 || off2 == 2) {
    const bool eo = evenOddRes && (!tma || ci.AdcOffEvenOdd);
    status = eo ? f.CalibAdcOffset2(sp, &ci, 2, gainMode) : f.CalibAdcOffset(sp, &ci, 2, gainMode);
  } else if (off2 == 3) {
    status = f.CalibAdcOffset_RT(sp, &ci, 2);
  }
  // Second gain.
  if (status == 0 || ci.CalibGain2On == 0)
    std::copy(ci.Gain2, ci.Gain2 + 3, a.Gain2);
  else
    status = f.CalibAdcGain(sp, &ci, 0, gainMode);
  // Shading.
  if (ci.TotShading == 0) {
    // Black runs before white, and a failure here sets status to 0, which then skips the white
    // pass.
    if (status == 1 && ci.BShadingOn != 0)
      status = (!tma && evenOddRes) ? f.CalibBlackShadingEvenOdd(sp, &ci, cal, gainMode)
                                    : f.CalibBlackShading(sp, &ci, cal, gainMode);
    if (status == 0 || ci.WShadingOn == 0)
      cal->whiteShadingDone = 0;
    else if (ci.WShadingOn == 2)
      status = f.ZK_CalibWhiteShading(sp, &ci, cal, gainMode);
    else if (ci.WShadingOn == 3)
      status = f.CalibWhiteShading_ZK(sp, &ci, cal, gainMode);
    else
      status = f.CalibWhiteShading(sp, &ci, cal, gainMode);
  } else {
    status = f.CalibShading(sp, &ci, cal, gainMode);
  }
  // Offsets and gains go to cal and sp after a failure as well; only the return value tells the
  // caller that the run was incomplete.
  cal->afe = a;
  std::copy(a.EvenOffset1, a.EvenOffset1 + 3, sp->EDCG1);
  std::copy(a.EvenOffset2, a.EvenOffset2 + 3, sp->EDCG2);
  std::copy(a.OddOffset1, a.OddOffset1 + 3, sp->ODCG1);
  std::copy(a.OddOffset2, a.OddOffset2 + 3, sp->ODCG2);
  std::copy(a.PGAGain, a.PGAGain + 3, sp->PAG);
  std::copy(a.Gain1, a.Gain1 + 3, sp->VGAG1);
  std::copy(a.Gain2, a.Gain2 + 3, sp->VGAG2);
  if (!tma) {
    if (GetInitializeData("ScanInfo", "ParkHomeAfterCalib", 1, profile) != 0) {
      f.ParkToHome(1, &sp->BaseSpeedMotorMove);
    } else {
      // Without parking, refLER is lowered by the white shading height. A height of 24 counts as
      // 48 when 100 dpi was doubled, so refLER 300 becomes 252.
      const u32 h = u32(ci.WShadingHeight) * (doubled ? 2 : 1);
      f.refLER = f.refLER > h ? f.refLER - h : 0;  // never below the window's top
    }
  }
  f.SaveCalibInfo(ci, f.source, profile);
  // Turns the pass convention round: 0 is success for the caller. A lamp judged off in
  // CalibAdcGain gives 1; a failure that leaves calibrationError at 0 gives 2, as null arguments
  // do.
  if (status == 1) return 0;
  // A failed pass fails the flow, with the lamp's error byte when it was set.
  return f.calibrationError ? f.calibrationError : 2;
}

u32 CFitApi::CalibrateScanner(SCAN_PARAMETER* sp, const _RTS8822REGISTER& reg, _SCAN_IMAGE_INFO* info,
                              _CAL_INFO* cal, u16) {
  return calibrate(*this, sp, reg, info, cal, Flow::Flatbed);
}

u32 CFitApi::TMA_CalibrateScanner(SCAN_PARAMETER* sp, const _RTS8822REGISTER& reg, _SCAN_IMAGE_INFO* info,
                                  _CAL_INFO* cal, u16) {
  return calibrate(*this, sp, reg, info, cal, Flow::Transparency);
}

}  // namespace velkdriver
