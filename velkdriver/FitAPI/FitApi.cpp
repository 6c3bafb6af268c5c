// Construction and destruction of the scanner core, and the buffers it owns
// for its whole life (profile names, preview shading tables).
#include "FitApi.h"

#include <cstdlib>

#include "MacSupport.h"

namespace velkdriver {

u32 CCDType = 0;

namespace {
// trunc(8.5 x (40 + 200)) entries per preview table.
constexpr u32 kPreviewTableEntries = 2040;
}  // namespace

CFitApi::CFitApi() {
  g_bInvokedByZK = 0;
  GetPreviewShadingTable();
}

CFitApi::~CFitApi() {
  FreeIniParam();
  FreePreviewShadingTable();
}

int CFitApi::GetPreviewShadingTable() {
  for (int i = 0; i < 3; ++i) {
    if (!previewDark[i]) {
      previewDark[i] = static_cast<u16*>(std::calloc(kPreviewTableEntries, sizeof(u16)));
    }
    if (!previewWhite[i]) {
      previewWhite[i] = static_cast<u16*>(std::malloc(kPreviewTableEntries * sizeof(u16)));
      if (previewWhite[i])
        for (u32 k = 0; k < kPreviewTableEntries; ++k) previewWhite[i][k] = 0x4000;
    }
  }
  return 1;
}

int CFitApi::FreePreviewShadingTable() {
  for (int i = 0; i < 3; ++i) {
    std::free(previewDark[i]);
    std::free(previewWhite[i]);
    previewDark[i] = previewWhite[i] = nullptr;
  }
  return 1;
}

int CFitApi::FreeIniParam() {
  _INI_FILE& f = scanParam.IniFile;
  std::free(f.MainProfileName);
  std::free(f.TimingFileNames);
  std::free(f.MotorCurveFileNames);
  f.MainProfileName = f.TimingFileNames = f.MotorCurveFileNames = nullptr;
  return 1;
}

}  // namespace velkdriver
