// Scan-mode, timing and motor-curve tables of the chip layer, loaded from the
// built-in profiles.
//
// Profile values are outside input: whatever a later step indexes with or
// divides by is checked when it is loaded, and a load that finds such a value
// fails (status 102, or slot 255 for a mode lookup) before anything uses it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "ChipDriver.h"
#include "IniParser.h"
#include "MacSupport.h"
#include "ScanParameter.h"

namespace velkdriver {
namespace {

// Whether the driver reads a scan mode and its timing again at every lookup.
constexpr bool gbCheckIni = true;

// The seven motor tables share one 13,824-byte buffer of 3-byte entries.
constexpr u32 kMotorTableEntries = 4608;

// The order is fixed: three sources in turn, each with colour, grey and line art, so that
// groupIndex can compute a position and g % 3 == 2 means line art. A mode's own section name is
// this text plus a number from 1, as in "ScanGrayMode2".
constexpr const char* kModeSection[kResolutionGroups] = {
    "ScanColorMode", "ScanGrayMode", "ScanLineartMode",  "ScanTAColorMode", "ScanTAGrayMode",
    "ScanTALineartMode", "ScanNegColorMode", "ScanNegGrayMode", "ScanNegLineartMode",
};
// Same order as kModeSection, since one group number indexes both arrays.
constexpr const char* kCountKey[kResolutionGroups] = {
    "ScanColorCount", "ScanGrayCount", "ScanLineartCount",  "ScanTAColorCount", "ScanTAGrayCount",
    "ScanTALineartCount", "ScanNegColorCount", "ScanNegGrayCount", "ScanNegLineartCount",
};

// Three (or two) channel digits 1..3, first digit first, each minus 1.
bool channelDigits(i32 value, int digits, u8* out) {
  // Digits come off the low end, so the output is filled from the back: 123 gives {0, 1, 2} and
  // 312 gives {2, 0, 1}.
  for (int i = digits - 1; i >= 0; --i) {
    i32 d = value % 10;
    value /= 10;
    // A number with too few digits fails here, because its missing leading digit reads as 0;
    // negative values fail too. The output may then be partly written, so callers must look at the
    // result.
    if (d < 1 || d > 3) return false;
    out[i] = static_cast<u8>(d - 1);
  }
  // Anything left over means too many digits: 1234 leaves 1 and is refused.
  return value == 0;
}

void copyName(char* to, const char* from) {
  if (!from) {
    to[0] = 0;
    return;
  }
  // strncpy writes no NUL when the name fills the space, so the last byte is set by hand. Longer
  // names are cut, and a null name becomes an empty one.
  std::strncpy(to, from, kProfileNameSize - 1);
  to[kProfileNameSize - 1] = 0;
}

// Copies `count` packed names (each followed by its NUL) into the table.
void copyPackedNames(char (*table)[kProfileNameSize], const char* block, int count) {
  // Every entry is emptied first, so no name from an earlier, longer list survives behind the new
  // ones.
  for (int i = 0; i < kMaxProfileNames; ++i) table[i][0] = 0;
  if (!block) return;
  for (int i = 0; i < count && i < kMaxProfileNames; ++i) {
    copyName(table[i], block);
    block += std::strlen(block) + 1;
  }
}

// Turns a scan mode and a source (1 to 3) into a row of the name tables, or -1 if either is out of
// range. Modes 0 and 3 share the colour group. Mode 1 with source 2 gives (2 - 1) * 3 + 1 = 4, the
// "ScanTAGrayMode" row.
int groupIndex(u16 mode, u8 source) {
  int kind;
  switch (mode) {
    case 0:
    case 3: kind = 0; break;
    case 1: kind = 1; break;
    case 2: kind = 2; break;
    default: return -1;
  }
  if (source < 1 || source > 3) return -1;
  return (source - 1) * 3 + kind;
}

}  // namespace

// Loads the main profile into the driver's fields and lays out the resolution groups. All values
// are read first and judged together in `sound`; a refused profile ends with every count at 0.
// Passing null for the names keeps those stored by an earlier call.
u32 CChipDriver::CdGetInitializeDataFromINI(const _INI_FILE* names) {
  // The counts may change: records loaded for the old ones go.
  FreeTimingInfo();
  // This has to run before motorCount is overwritten below, because the old count tells it how
  // many records own curves.
  FreeMotorInfo();
  if (names) {
    copyName(iniMainProfile, names->MainProfileName);
    copyPackedNames(iniTimingNames, names->TimingFileNames, kTimingFiles);
    copyPackedNames(iniMotorCurveNames, names->MotorCurveFileNames, kMotorCurveFiles);
  }
  const char* f = iniMainProfile;
  arrangeMode = static_cast<u8>(GetInitializeData("SCAN_PARAM", "ArrangeLine", 1, f));
  const i32 motors = GetInitializeData("PlatForm", "MotorCount", 0, f);
  const i32 timings = GetInitializeData("PlatForm", "TimingCount", 0, f);
  SensorType = static_cast<u8>(GetInitializeData("PlatForm", "SensorType", 1, f));
  RealSensorResolution = static_cast<u16>(GetInitializeData("PlatForm", "RealSensorResolution", 0, f));
  SensorLineDistance = static_cast<u8>(GetInitializeData("PlatForm", "SensorLineDistance", 0, f));
  MotorType = static_cast<u8>(GetInitializeData("PlatForm", "MotorType", 0, f));
  MotorPWMFrequency = static_cast<u8>(GetInitializeData("PlatForm", "MotorPWMFrequency", 30, f));
  MotorResolution = static_cast<u16>(GetInitializeData("PlatForm", "MotorResolution", 0, f));
  BinaryThresholdH = static_cast<u8>(GetInitializeData("PlatForm", "BinaryThresholdH", 128, f));
  BinaryThresholdL = static_cast<u8>(GetInitializeData("PlatForm", "BinaryThresholdl", 127, f));
  const i32 order = GetInitializeData("PlatForm", "RGBChannelOrder", 123, f);
  const i32 colour = GetInitializeData("PlatForm", "SensorChannelColor", 123, f);
  const i32 grey = GetInitializeData("PlatForm", "SensorChannelGray", 12, f);

  // The counts are tested as full integers, before they are narrowed to u8; otherwise 257 would
  // pass as 1.
  bool sound = motors >= 0 && motors <= kMaxProfileNames && timings >= 0 && timings <= kMaxProfileNames;
  sound = sound && RealSensorResolution != 0 && MotorResolution != 0;
  // The call stands left of && on purpose: the digits are stored even when an earlier test has
  // already failed.
  sound = channelDigits(order, 3, rgbOrder) && sound;
  sound = channelDigits(colour, 3, sensorChannelColor) && sound;
  // Below 11 the value is a single channel, and only 1 to 3 are accepted. Otherwise two digits are
  // expected: the default 12 is split into {0, 1} and swapped to {1, 0}.
  if (grey < 11) {
    sound = grey >= 1 && grey <= 3 && sound;
    if (grey >= 1 && grey <= 3) sensorChannelGray[0] = static_cast<u8>(grey - 1);
  } else {
    sound = channelDigits(grey, 2, sensorChannelGray) && sound;
    // The units digit names the first channel.
    std::swap(sensorChannelGray[0], sensorChannelGray[1]);
  }
  motorCount = static_cast<u8>(motors);
  timingCount = static_cast<u8>(timings);

  // Resolution groups; a line-art count of 0 copies the grey group.
  int slot = 0;
  // Groups get consecutive slots in scanModes. With counts of 4, 3 and 0 for the first source,
  // colour takes slots 0 to 3, grey 4 to 6, and line art, which copies grey's three resolutions,
  // takes 7 to 9 for itself.
  for (int g = 0; g < kResolutionGroups; ++g) {
    _RESOLUTION_GROUP& group = resolutionGroups[g];
    std::memset(&group, 0, sizeof group);
    i32 count = GetInitializeData("PlatForm", kCountKey[g], 0, f);
    if (g % 3 == 2 && count == 0) {
      // The copy also brings grey's firstSlot, which is replaced further down. Grey has already
      // been checked, because it comes just before line art in the table order.
      group = resolutionGroups[g - 1];
    } else {
      // The limit is applied before the loop writes into group.dpi; a refused count becomes 0 so
      // the loop does not run.
      if (count < 0 || count > 10) {
        sound = false;
        count = 0;
      }
      group.count = static_cast<u8>(count);
      for (int i = 0; i < count; ++i) {
        char key[40];
        std::snprintf(key, sizeof key, "%s%d", kModeSection[g], i + 1);
        i32 dpi = GetInitializeData("PlatForm", key, 0, f);
        if (dpi <= 0 || dpi > 0xFFFF) sound = false;
        group.dpi[i] = static_cast<u16>(dpi);
      }
    }
    // Slots index scanModes, so a group that would run past the last one is dropped and the whole
    // load fails.
    if (slot + group.count > kScanModeSlots) {
      sound = false;
      group.count = 0;
    }
    group.firstSlot = static_cast<u8>(slot);
    slot += group.count;
  }

  shadingBase = static_cast<u8>(GetInitializeData("TRUE_GRAY_PARAM", "ShadingBase", 3, f));
  shadingFact[0] = static_cast<u8>(GetInitializeData("TRUE_GRAY_PARAM", "ShadingFact1", 1, f));
  shadingFact[1] = static_cast<u8>(GetInitializeData("TRUE_GRAY_PARAM", "ShadingFact2", 1, f));
  shadingFact[2] = static_cast<u8>(GetInitializeData("TRUE_GRAY_PARAM", "ShadingFact3", 1, f));
  sound = sound && shadingBase != 0;
  dmaBufferSize = static_cast<u32>(GetInitializeData("DMA_PARAM", "DMABufferSize", 0x800000, f));
  dmaSetLength = static_cast<u32>(GetInitializeData("DMA_PARAM", "DMASetLength", 0x40000, f));
  maxBulkPiece = 0xFC00;
  scanSource = 1;
  if (!sound) {
    // Nothing may index with or divide by what was refused.
    for (auto& g : resolutionGroups) g.count = 0;
    // With the counts at 0, GetResolutionIndex finds no resolution and the timing and motor
    // loaders refuse every index. The old records were freed at the top, so nothing is lost by
    // clearing the counts.
    motorCount = timingCount = 0;
    return kStatusNoMemory;
  }
  return kStatusOk;
}

// Finds the slot for a mode and resolution under the current scanSource, and makes sure its mode
// record and timing record are loaded. Returns 255 when there is no match or a load fails, so
// callers must test for that before indexing scanModes.
u8 CChipDriver::GetResolutionIndex(u16 mode, u16 dpi) {
  const int g = groupIndex(mode, scanSource);
  if (g < 0) return 255;
  const _RESOLUTION_GROUP& group = resolutionGroups[g];
  int position = -1;
  // Only an exact resolution matches, and the first of two equal entries wins.
  for (int i = 0; i < group.count; ++i) {
    if (group.dpi[i] == dpi) {
      position = i;
      break;
    }
  }
  if (position < 0) return 255;
  const u8 slot = static_cast<u8>(group.firstSlot + position);
  // A CTPC of 0 marks a record that was never filled or was refused. While gbCheckIni is true that
  // test does not matter and the profile is read again each time. Section numbers count from 1,
  // hence position + 1.
  if (gbCheckIni || scanModes[slot].CTPC == 0) {
    if (GetResolutionParamFromINIEx(mode, scanSource, static_cast<u8>(position + 1), slot) != kStatusOk)
      return 255;
  }
  // The index is within timingCount, because the mode loader refuses any other value.
  const u8 t = scanModes[slot].Timing;
  if (gbCheckIni || !pTimings || pTimings[t].SensorResolution == 0) {
    if (GetTimingFromIni(t) != kStatusOk) return 255;
  }
  return slot;
}

// Fills scanModes[slot] from one numbered section of the main profile. Fields are written in place
// before the checks at the end, so after a failure the record is partly new and only its CTPC of 0
// says it must not be used.
u32 CChipDriver::GetResolutionParamFromINIEx(u16 mode, u8 source, u8 position, u8 slot) {
  const int g = groupIndex(mode, source);
  if (g < 0 || slot >= kScanModeSlots) return kStatusBadRequest;
  // Line art reads its own section only when the profile lists line-art modes.
  int section = g;
  // This mirrors the group set-up: where line art took over grey's resolutions, its settings must
  // come from grey's section too, though they are stored in line art's own slot.
  if (g % 3 == 2) {
    char key[40];
    std::snprintf(key, sizeof key, "%s", kCountKey[g]);
    if (GetInitializeData("PlatForm", key, 0, iniMainProfile) == 0) section = g - 1;
  }
  char group[48];
  std::snprintf(group, sizeof group, "%s%u", kModeSection[section], unsigned(position));
  const char* f = iniMainProfile;
  _SCAN_MODE& m = scanModes[slot];
  // Lookup order: the text's line order, so that each short key is read
  // before the longer keys it is the beginning of (MultiExposure before
  // MultiExposureFor..., MMTIR before MMTIRH).
  m.SampleRate = static_cast<u8>(GetInitializeData(group, "SampleRate", 0, f));
  m.SystemClock = static_cast<u8>(GetInitializeData(group, "SystemClock", 0, f));
  // The plain period stays in a local, because the exposure defaults below need it before it is
  // multiplied.
  const u32 ctpc = static_cast<u32>(GetInitializeData(group, "CTPC", 0, f));
  const u32 multi = static_cast<u32>(GetInitializeData(group, "MultiExposure", 1, f));
  m.MultiExposureFor16BitMode = static_cast<u8>(GetInitializeData(group, "MultiExposureFor16BitMode", 1, f));
  m.MultiExposureForFullSpeed = static_cast<u8>(GetInitializeData(group, "MultiExposureForFullSpeed", 1, f));
  static const char* const kExpt[3] = {"EXPT1", "EXPT2", "EXPT3"};
  static const char* const kMexpt[3] = {"MEXPT1", "MEXPT2", "MEXPT3"};
  for (int i = 0; i < 3; ++i) m.EXPT[i] = static_cast<u32>(GetInitializeData(group, kExpt[i], 0, f));
  for (int i = 0; i < 3; ++i) m.MEXPT[i] = static_cast<u32>(GetInitializeData(group, kMexpt[i], 0, f));
  m.DummyLine = static_cast<u8>(GetInitializeData(group, "DummyLine", 0, f));
  const i32 stepType = GetInitializeData(group, "ScanMotorStepType", 0, f);
  // A step type outside 0 to 3 is ignored and the slot keeps the value it had; it does not fail
  // the load.
  if (stepType >= 0 && stepType <= 3) m.ScanMotorStepType = static_cast<u8>(stepType);
  m.MotorPlus = static_cast<u8>(GetInitializeData(group, "MotorPlus", 0, f));
  const i32 timing = GetInitializeData(group, "Timing", 1, f);
  const i32 curve = GetInitializeData(group, "MotorCurve", 1, f);
  // The profile counts curves from 1 and uses 0 for "no curve". MotorCurveSet keeps that
  // difference, since MotorCurve itself is 0 both for no curve and for the first one.
  m.MotorCurveSet = curve != 0 ? 1 : 0;
  m.MotorCurve = static_cast<u16>(curve != 0 ? curve - 1 : 0);
  // These two are read only when no curve is named; with a curve the slot keeps whatever they held
  // before.
  if (curve == 0) {
    m.MMTIR = static_cast<u32>(GetInitializeData(group, "MMTIR", 2, f));
    m.MMTIRH = static_cast<u32>(GetInitializeData(group, "MMTIRH", 2, f));
  }
  m.MotorBackStep = static_cast<u16>(GetInitializeData(group, "MotorBackStep", 0, f));
  m.MSI = static_cast<u16>(GetInitializeData(group, "MSI", 16, f));
  m.MRI = static_cast<u16>(GetInitializeData(group, "MRI", 1, f));
  m.SkipLineCount = static_cast<u16>(GetInitializeData(group, "SkipLineCount", 0, f));

  // A channel without its own MEXPT uses the whole period. With an exposure multiple other than 1,
  // EXPT is overwritten by the single period whatever the profile gave.
  for (int i = 0; i < 3; ++i) {
    if (m.MEXPT[i] == 0) m.MEXPT[i] = ctpc;
    if (multi != 1) m.EXPT[i] = ctpc;
  }
  // The period is held as a count less one, so it is raised by one, multiplied and lowered again:
  // 999 with a multiple of 4 gives 1000 * 4 - 1 = 3999. A multiple of 1 leaves it unchanged.
  m.CTPC = (ctpc + 1) * multi - 1;
  // The narrowed value may be meaningless here; the range test below uses the original integer.
  m.Timing = static_cast<u8>(timing - 1);

  // Refused: a line period of 0 (a divisor of the motor and exposure set-up),
  // a timing or curve outside its table, no exposure multiple.
  const bool sound = ctpc != 0 && multi != 0 && timing >= 1 && timing <= timingCount &&
                     (curve == 0 || (curve >= 1 && curve <= motorCount)) && m.DummyLine <= 15;
  if (!sound) {
    m.CTPC = 0;
    return kStatusNoMemory;
  }
  return kStatusOk;
}

// Reads a leading hexadecimal number after 0x, or else a decimal one, and stops at the first
// character that does not fit. "0x1F" gives 31, "12ab" gives 12, and an empty text gives 0. The
// length is the bound, so no terminating NUL is needed.
u64 CChipDriver::GetDataFromString(const char* text, u8 length) {
  u64 v = 0;
  u8 i = 0;
  // Texts shorter than two characters are common, such as the default "0"; reads past the length
  // yield NUL instead.
  auto at = [&](u8 k) -> char { return k < length ? text[k] : '\0'; };
  if (at(0) == '0' && (at(1) == 'x' || at(1) == 'X')) {
    for (i = 2; i < length; ++i) {
      char c = text[i];
      u64 d;
      if (c >= '0' && c <= '9') d = u64(c - '0');
      else if (c >= 'a' && c <= 'f') d = u64(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') d = u64(c - 'A' + 10);
      else break;
      v = (v << 4) | d;
    }
    return v;
  }
  for (i = 0; i < length && text[i] >= '0' && text[i] <= '9'; ++i) v = v * 10 + u64(text[i] - '0');
  return v;
}

// Loads one timing text into its record, creating the table on first use. The table is sized by
// timingCount, so it must be freed before that count changes.
u32 CChipDriver::GetTimingFromIni(u8 index) {
  if (index >= timingCount || index >= kMaxProfileNames) return kStatusNoMemory;
  if (!pTimings) {
    // Zeroed memory matters: a SensorResolution of 0 is how GetResolutionIndex recognises a record
    // not yet loaded.
    pTimings = static_cast<_CCD_TIMING*>(std::calloc(timingCount, sizeof(_CCD_TIMING)));
    if (!pTimings) return kStatusNoMemory;
  }
  const char* f = iniTimingNames[index];
  _CCD_TIMING& t = pTimings[index];
  auto num = [&](const char* key, i32 def) { return GetInitializeData("Timing", key, def, f); };
  // These values are up to 36 bits wide when written to the registers, too wide for an i32 lookup,
  // so they are fetched as text and parsed.
  auto wide = [&](const char* key) {
    char text[16];
    u32 n = GetInitializeString("Timing", key, "0", text, sizeof text, f);
    return GetDataFromString(text, static_cast<u8>(n));
  };
  t.SensorResolution = static_cast<u16>(num("SensorResolution", 0));
  t.CNPP = static_cast<u8>(num("CNPP", 5));
  t.CDSS1 = static_cast<u8>(num("CDSS1", 0));
  t.CDSC1 = static_cast<u8>(num("CDSC1", 0));
  t.CDSS2 = static_cast<u8>(num("CDSS2", 0));
  t.CDSC2 = static_cast<u8>(num("CDSC2", 0));
  // A missing key gives 255, which SetCCDTiming cuts to the width of each field: 1 for the three
  // single-bit ones, 31 for CVTRBPW and CVTRFPW, and the full 255 for CVTRW.
  t.CVTRP1 = static_cast<u8>(num("CVTRP1", 255));
  t.CVTRP2 = static_cast<u8>(num("CVTRP2", 255));
  t.CVTRP3 = static_cast<u8>(num("CVTRP3", 255));
  t.CVTRW = static_cast<u8>(num("CVTRW", 255));
  t.CVTRBPW = static_cast<u8>(num("CVTRBPW", 255));
  t.CVTRFPW = static_cast<u8>(num("CVTRFPW", 255));
  t.CLAMPS = static_cast<u32>(num("CLAMPS", 0));
  t.CLAMPE = static_cast<u32>(num("CLAMPE", 0));
  // ADCCLKP2 is read before ADCCLKP2E: the string lookup starts at the
  // group's top and its line stands first.
  t.ADCCLKP1 = wide("ADCCLKP1");
  t.ADCCLKP2 = wide("ADCCLKP2");
  t.ADCCLKP2E = static_cast<u8>(num("ADCCLKP2E", 0));
  for (int ph = 0; ph < 6; ++ph) {
    char key[8];
    std::snprintf(key, sizeof key, "CPH%dP1", ph);
    t.phase[ph].P1 = wide(key);
    std::snprintf(key, sizeof key, "CPH%dP2", ph);
    t.phase[ph].P2 = wide(key);
    std::snprintf(key, sizeof key, "CPH%dPS", ph);
    t.phase[ph].PS = static_cast<u8>(num(key, 0));
    std::snprintf(key, sizeof key, "CPH%dGE", ph);
    t.phase[ph].GE = static_cast<u8>(num(key, 0));
    std::snprintf(key, sizeof key, "CPH%dGO", ph);
    t.phase[ph].GO = static_cast<u8>(num(key, 0));
  }
  // The sensor resolution divides the window set-up.
  return t.SensorResolution != 0 ? kStatusOk : kStatusNoMemory;
}

namespace {

void freeCurves(MotorCurveSteps*& curves, u8 count) {
  if (!curves) return;
  // The curve array comes zeroed from calloc, so curves that were never reached have null Steps,
  // which free accepts. That makes this usable on a half-loaded array.
  for (u8 i = 0; i < count; ++i) std::free(curves[i].Steps);
  std::free(curves);
  curves = nullptr;
}

void freeRecord(_MOTOR_PARAM& p) {
  freeCurves(p.AccCurves, p.AccCurveCount);
  freeCurves(p.DecCurves, p.DecCurveCount);
  // MotorBackStep is carried over the clearing because the motor loader does not read it from the
  // profile and could not restore it.
  const u16 backStep = p.MotorBackStep;
  std::memset(&p, 0, sizeof p);
  p.MotorBackStep = backStep;
}

// Reads `count` curves "<prefix>1".. of a motor-curve text; false on a failed
// allocation or a curve without steps.
bool loadCurves(const char* prefix, u8 count, MotorCurveSteps*& out, u32& entries, const char* f) {
  // At least one element is requested, since calloc of zero may return null and would look like a
  // failure. On any failure below, the array stays with the caller, who frees it.
  out = static_cast<MotorCurveSteps*>(std::calloc(count ? count : 1, sizeof(MotorCurveSteps)));
  if (!out) return false;
  for (u8 i = 0; i < count; ++i) {
    char group[24];
    std::snprintf(group, sizeof group, "%s%u", prefix, unsigned(i + 1));
    MotorCurveSteps& c = out[i];
    c.MaxSpeed = static_cast<u16>(GetInitializeData(group, "MaxSpeed", 0, f));
    const i32 n = GetInitializeData(group, "Count", 0, f);
    // The running total is shared by the acceleration and deceleration calls. If the first used
    // 4,000 entries, a further 700 makes 4,700, over the 4,608 limit, and the load fails before
    // allocating.
    entries += n > 0 ? u32(n) : 0;
    if (n <= 0 || entries > kMotorTableEntries) return false;
    // The limit just checked also guarantees that the count fits in 16 bits.
    c.Count = static_cast<u16>(n);
    c.Steps = static_cast<u32*>(std::calloc(c.Count, sizeof(u32)));
    if (!c.Steps) return false;
    for (u16 s = 0; s < c.Count; ++s) {
      char key[16];
      std::snprintf(key, sizeof key, "Step%u", unsigned(s + 1));
      c.Steps[s] = static_cast<u16>(GetInitializeData(group, key, 0, f));
    }
  }
  return true;
}

}  // namespace

// Loads one motor-curve text: the counts and seven curve choices first, then the curves
// themselves. The old record is released at the start, so a failed reload leaves an empty record
// rather than the previous curves.
u32 CChipDriver::GetMotorParamFromINIEx(u8 index) {
  if (index >= motorCount || index >= kMaxProfileNames) return kStatusNoMemory;
  if (!pMotorCurves) {
    pMotorCurves = static_cast<_MOTOR_PARAM*>(std::calloc(motorCount, sizeof(_MOTOR_PARAM)));
    if (!pMotorCurves) return kStatusNoMemory;
  }
  _MOTOR_PARAM& p = pMotorCurves[index];
  freeRecord(p);
  const char* f = iniMotorCurveNames[index];
  // [MotorSetting], [ACC] and [DEC] first: a lookup of group "ACC" while the
  // cache sits in [AccCurve1] would match that header as a prefix.
  const i32 accCount = GetInitializeData("MotorSetting", "AccCurveCount", 0, f);
  const i32 decCount = GetInitializeData("MotorSetting", "DecCurveCount", 0, f);
  // The order here must match kIsAcc and the fields array below. A braced list is evaluated left
  // to right, so the lookups also run in this order.
  const i32 idx[7] = {
      GetInitializeData("ACC", "NormalScan", 1, f), GetInitializeData("DEC", "ScanBufferFull", 1, f),
      GetInitializeData("ACC", "Smearing", 1, f),   GetInitializeData("DEC", "Smearing", 1, f),
      GetInitializeData("DEC", "NormalScan", 1, f), GetInitializeData("ACC", "ParkHome", 1, f),
      GetInitializeData("DEC", "ParkHome", 1, f),
  };
  // Acceleration indexes 0, 2, 5; deceleration 1, 3, 4, 6.
  static const bool kIsAcc[7] = {true, false, true, false, false, true, false};
  bool sound = accCount >= 1 && accCount <= 255 && decCount >= 1 && decCount <= 255;
  // Each choice is held against the count of its own kind: with two acceleration curves, a
  // "ParkHome" of 3 under "ACC" is refused even if there are five deceleration curves.
  for (int i = 0; i < 7 && sound; ++i) sound = idx[i] >= 1 && idx[i] <= (kIsAcc[i] ? accCount : decCount);
  if (!sound) return kStatusNoMemory;
  u8* fields[7] = {&p.AccNormalScan, &p.DecScanBufferFull, &p.AccSmearing, &p.DecSmearing,
                   &p.DecNormalScan, &p.AccParkHome, &p.DecParkHome};
  for (int i = 0; i < 7; ++i) *fields[i] = static_cast<u8>(idx[i] - 1);
  u32 entries = 0;
  const u8 acc = static_cast<u8>(accCount);
  const u8 dec = static_cast<u8>(decCount);
  bool ok = loadCurves("AccCurve", acc, p.AccCurves, entries, f);
  p.AccCurveCount = acc;  // set before freeing, so every loaded curve is freed
  ok = ok && loadCurves("DecCurve", dec, p.DecCurves, entries, f);
  // If the acceleration curves failed, the second load was skipped and DecCurves is still null, so
  // its count must be 0.
  p.DecCurveCount = p.DecCurves ? dec : 0;
  if (!ok) {
    freeRecord(p);
    return kStatusNoMemory;
  }
  return kStatusOk;
}

// Walks motorCount records, so the count must still be the one the table was allocated with.
void CChipDriver::FreeMotorInfo() {
  if (!pMotorCurves) return;
  for (u8 i = 0; i < motorCount; ++i) freeRecord(pMotorCurves[i]);
  std::free(pMotorCurves);
  pMotorCurves = nullptr;
}

void CChipDriver::FreeTimingInfo() {
  // Timing records own no further memory, so one free is enough, and it accepts null.
  std::free(pTimings);
  pTimings = nullptr;
}

// Loads every listed mode and then every timing, stopping at the first failure with the earlier
// ones kept. The group number is turned back into mode and source, the reverse of groupIndex: 4
// gives mode 1 and source 2. The current scanSource is not used or changed.
u32 CChipDriver::GetResolutionParamFromINI() {
  for (int g = 0; g < kResolutionGroups; ++g) {
    const u16 mode = static_cast<u16>(g % 3);
    const u8 source = static_cast<u8>(g / 3 + 1);
    for (u8 i = 0; i < resolutionGroups[g].count; ++i) {
      const u8 slot = static_cast<u8>(resolutionGroups[g].firstSlot + i);
      u32 st = GetResolutionParamFromINIEx(mode, source, static_cast<u8>(i + 1), slot);
      if (st != kStatusOk) return st;
    }
  }
  for (u8 t = 0; t < timingCount; ++t) {
    u32 st = GetTimingFromIni(t);
    if (st != kStatusOk) return st;
  }
  return kStatusOk;
}

u32 CChipDriver::GetMotorParamFromINI() {
  for (u8 i = 0; i < motorCount; ++i) {
    u32 st = GetMotorParamFromINIEx(i);
    if (st != kStatusOk) return st;
  }
  return kStatusOk;
}

namespace {

// Replaces only the named bits and keeps the rest of the byte. Values too wide for the field are
// cut: 255 into six bits stores 63.
void putBits(u8& reg, int shift, int width, u32 value) {
  const u8 mask = static_cast<u8>(((1u << width) - 1u) << shift);
  reg = static_cast<u8>((reg & ~mask) | ((value << shift) & mask));
}

// Writes the low 32 bits lowest byte first and the top four bits into the low half of a fifth
// byte. 0x123456789 gives 89, 67, 45, 23 and then 1. The upper half of the fifth byte is kept
// because flag bits live there.
void put36(_RTS8822REGISTER* image, u16 reg, u64 v) {
  for (int i = 0; i < 4; ++i) image->at(static_cast<u16>(reg + i)) = static_cast<u8>(v >> (8 * i));
  putBits(image->at(static_cast<u16>(reg + 4)), 0, 4, static_cast<u32>((v >> 32) & 0xF));
}

void put24(_RTS8822REGISTER* image, u16 reg, u32 v) {
  for (int i = 0; i < 3; ++i) image->at(static_cast<u16>(reg + i)) = static_cast<u8>(v >> (8 * i));
}

}  // namespace

// Puts a loaded timing record into the register image only; nothing is sent to the chip here.
// Without a table or with an index out of range the image stays as it was.
void CChipDriver::SetCCDTiming(u8 index, _RTS8822REGISTER* image) {
  if (!pTimings || index >= timingCount) return;
  const _CCD_TIMING& t = pTimings[index];
  putBits(image->at(0xE896), 0, 6, t.CNPP);
  putBits(image->at(0xE892), 0, 6, t.CDSS1);
  putBits(image->at(0xE893), 0, 6, t.CDSC1);
  putBits(image->at(0xE894), 0, 6, t.CDSS2);
  putBits(image->at(0xE895), 0, 6, t.CDSC2);
  putBits(image->at(0xE845), 7, 1, t.CVTRP1 & 1);
  putBits(image->at(0xE845), 6, 1, t.CVTRP2 & 1);
  putBits(image->at(0xE845), 5, 1, t.CVTRP3 & 1);
  image->at(0xE847) = t.CVTRW;
  putBits(image->at(0xE846), 0, 5, t.CVTRBPW);
  putBits(image->at(0xE845), 0, 5, t.CVTRFPW);
  put24(image, 0xE88A, t.CLAMPS);
  put24(image, 0xE88D, t.CLAMPE);
  put36(image, 0xE897, t.ADCCLKP1);
  put36(image, 0xE8C1, t.ADCCLKP2);
  // This bit sits in the fifth byte of ADCCLKP2, above the four bits that put36 wrote.
  putBits(image->at(0xE8C5), 4, 1, t.ADCCLKP2E);
  for (int ph = 0; ph < 6; ++ph) {
    // Each phase takes ten bytes, five for P1 and five for P2, so phase 5 starts at 0xE87A. The
    // three flags share P1's fifth byte with its top four bits.
    const u16 base = static_cast<u16>(0xE848 + 10 * ph);
    put36(image, base, t.phase[ph].P1);
    put36(image, static_cast<u16>(base + 5), t.phase[ph].P2);
    u8& fifth = image->at(static_cast<u16>(base + 4));
    putBits(fifth, 6, 1, t.phase[ph].PS);
    putBits(fifth, 5, 1, t.phase[ph].GE);
    putBits(fifth, 4, 1, t.phase[ph].GO);
  }
}

}  // namespace velkdriver
