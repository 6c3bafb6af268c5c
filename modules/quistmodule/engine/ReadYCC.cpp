// YCC line pairs: 24-bit colour sent as two lines of luminance with colour
// differences shared by each 2 x 2 block, 3W + 2 bytes a pair. Every second
// output line comes from the decoded pair without device data.
#include <algorithm>
#include <cstring>

#include "ScanCtrl.h"

namespace quist {

namespace {

BYTE Clamp(int v) { return static_cast<BYTE>(std::clamp(v, 0, 255)); }

// Dr and Db stand for (red - Y) / 2 and (blue - Y) / 2; quotients truncate
// toward zero, as C++ integer division does.
void ConvertToRGB(BYTE y, BYTE dr, BYTE db, BYTE* r, BYTE* g, BYTE* b) {
  const int Y = y;
  const int Dr = static_cast<int8_t>(dr);
  const int Db = static_cast<int8_t>(db);
  *r = Clamp(Y + 2 * Dr);
  *g = Clamp(Y - 2 * (260 * Dr / 512) - 200 * Db / 512);
  *b = Clamp(Y + 2 * Db);
}

}  // namespace

void YccToRgb(BYTE y, BYTE dr, BYTE db, BYTE* r, BYTE* g, BYTE* b) { ConvertToRGB(y, dr, db, r, g, b); }

BOOL CKelvoSFC::ReadTwoLinesDataYCC(BYTE* r2, BYTE* g2, BYTE* b2) {
  if (!m_pYCCBlocks || !r2 || !g2 || !b2) return FALSE;
  const DWORD pixels = m_dwDevicePixels;
  const DWORD w = pixels + (pixels & 1);
  if (m_b16Bit) return FALSE;
  BYTE* a = m_pYCCBlocks.get();
  BYTE* b = a + w + 1;
  if (!Fetch(a, w + 1) || !Fetch(b, 2 * w + 1)) return FALSE;
  if (m_ReadInfo.BitsPerPixel != 24) return FALSE;
  for (DWORD p = 0; p < pixels; ++p) {
    const DWORD g = p / 2;
    const BYTE dr = b[4 * g + 2];
    const BYTE db = b[4 * g + 3];
    BYTE red, green, blue;
    ConvertToRGB(a[p], dr, db, &red, &green, &blue);
    m_pLine[0][p] = red;
    m_pLine[1][p] = green;
    m_pLine[2][p] = blue;
    ConvertToRGB(b[4 * g + (p & 1)], dr, db, &r2[p], &g2[p], &b2[p]);
  }
  if (a[w] == 0x0F || b[2 * w] == 0x0F) {
    CancelAtDevice();
    return FALSE;
  }
  return TRUE;
}

BOOL CKelvoSFC::ReadImageDataYCC(BYTE* data, DWORD lines) {
  if (m_nChannelMode != 1) return FALSE;
  if (m_b16Bit) {
    SetStatus(kStatusInvalidParameter);
    return FALSE;
  }
  if (lines && !data) return FALSE;
  if (!m_pYCCLine2[0]) return FALSE;
  const DWORD n = m_dwLinePixels;
  const bool rgb = m_ReadInfo.RGBOrder != 0;
  for (DWORD i = 0; i < lines; ++i) {
    if (m_bYCCPairStart == 1) {
      if (!ReadTwoLinesDataYCC(m_pYCCLine2[0].get(), m_pYCCLine2[1].get(), m_pYCCLine2[2].get())) return FALSE;
      for (DWORD k = 0; k < n; ++k) {
        const BYTE c1 = static_cast<BYTE>(m_pLine[0][k]);
        const BYTE c3 = static_cast<BYTE>(m_pLine[2][k]);
        *data++ = rgb ? c1 : c3;
        *data++ = static_cast<BYTE>(m_pLine[1][k]);
        *data++ = rgb ? c3 : c1;
      }
    } else {
      for (DWORD k = 0; k < n; ++k) {
        const BYTE c1 = m_pYCCLine2[0][k];
        const BYTE c3 = m_pYCCLine2[2][k];
        *data++ = rgb ? c1 : c3;
        *data++ = m_pYCCLine2[1][k];
        *data++ = rgb ? c3 : c1;
      }
    }
    m_bYCCPairStart = m_bYCCPairStart ? 0 : 1;
  }
  return TRUE;
}

}  // namespace quist
