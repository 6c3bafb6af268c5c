// Software line-distance correction: above 1200 dpi with wide windows the
// device sends channel 1 of a document line first, channel 2 of it 24 device
// lines later and channel 3 48 lines later. A ring of line distance + 1 rows
// per channel rebuilds each output line from three device lines.
#include <cstring>

#include "ScanCtrl.h"

namespace quist {

namespace {

constexpr DWORD kChannelOffset = 24;

// Weights summing to 256.
DWORD Grey(DWORD c1, DWORD c2, DWORD c3) { return (77 * c1 + 150 * c2 + 29 * c3) >> 8; }

}  // namespace

// Drops SkipLines lines, then stores the next LineDistance lines in ring rows 0 upward. That
// leaves one row free, and the first line read by ReadImageData2400_SWPixPacking completes the
// set.
BOOL CKelvoSFC::PreReadImageData_SWPixPacking() {
  if (!m_pRing[0]) return FALSE;
  for (DWORD i = 0; i < m_ReadInfo.SkipLines; ++i) {
    if (!ReadOneLineData()) return FALSE;
  }
  const DWORD rows = m_ReadInfo.LineDistance;
  m_nRingRow = rows;
  for (DWORD row = 0; row < rows; ++row) {
    if (!ReadOneLineData()) return FALSE;
    for (int c = 0; c < 3; ++c) {
      std::memcpy(m_pRing[c].get() + size_t(row) * m_dwBufferPixels, m_pLine[c].get(),
                  size_t(m_dwBufferPixels) * sizeof(WORD));
    }
  }
  return TRUE;
}

// Each output line costs one device line, which overwrites the oldest ring row before the three
// delayed rows are combined.
BOOL CKelvoSFC::ReadImageData2400_SWPixPacking(BYTE* data, DWORD lines, INT) {
  if (!m_pRing[0]) return FALSE;
  if (lines && !data) return FALSE;
  const DWORD m = m_ReadInfo.LineDistance + 1;
  const DWORD n = m_dwLinePixels;
  const size_t stride = m_dwBufferPixels;
  const bool rgb = m_ReadInfo.RGBOrder != 0;
  for (DWORD line = 0; line < lines; ++line) {
    if (!ReadOneLineData()) return FALSE;
    const DWORD k = m_nRingRow % m;
    for (int c = 0; c < 3; ++c) {
      std::memcpy(m_pRing[c].get() + k * stride, m_pLine[c].get(), stride * sizeof(WORD));
    }
    // The row after the newest is the oldest and holds channel 1 of the output line. With m = 49
    // and k = 48 the rows are 0, 24 and 48; on the next line k = 0 gives 1, 25 and 0.
    const DWORD r1 = (k + 1) % m;
    const DWORD r2 = (r1 + kChannelOffset) % m;
    const DWORD r3 = (r2 + kChannelOffset) % m;
    m_nRingRow = (k + 1) % m;
    const WORD* c1 = m_pRing[0].get() + r1 * stride;
    const WORD* c2 = m_pRing[1].get() + r2 * stride;
    const WORD* c3 = m_pRing[2].get() + r3 * stride;
    if (m_nChannelMode == 1) {
      for (DWORD p = 0; p < n; ++p) {
        // Channel 2 stays in the middle; RGBOrder only swaps the outer two.
        const WORD s[3] = {rgb ? c1[p] : c3[p], c2[p], rgb ? c3[p] : c1[p]};
        for (WORD v : s) {
          if (m_b16Bit) {
            std::memcpy(data, &v, 2);
            data += 2;
          } else {
            *data++ = static_cast<BYTE>(v);
          }
        }
      }
    } else if (m_nChannelMode == 2) {
      for (DWORD p = 0; p < n; ++p) {
        if (m_b16Bit) {
          // Full scale still fits: 256 * 65535 stays within a DWORD, and the shift brings it back
          // to 65535.
          const WORD v = static_cast<WORD>(Grey(c1[p], c2[p], c3[p]));
          std::memcpy(data, &v, 2);
          data += 2;
        } else {
          *data++ = static_cast<BYTE>(Grey(c1[p] & 0xFF, c2[p] & 0xFF, c3[p] & 0xFF));
        }
      }
    } else {
      // Pixels are packed in groups of 8, so a width such as 804 would make the last group run
      // past the line.
      if (n % 8 != 0) {
        SetStatus(kStatusInvalidParameter);
        return FALSE;
      }
      // 16-bit samples are cut to their high byte, so one threshold serves both depths.
      const int shift = m_b16Bit ? 8 : 0;
      for (DWORD p = 0; p < n; p += 8) {
        BYTE v = 0;
        for (DWORD bit = 0; bit < 8; ++bit) {
          const DWORD g = Grey((c1[p + bit] >> shift) & 0xFF, (c2[p + bit] >> shift) & 0xFF,
                               (c3[p + bit] >> shift) & 0xFF);
          // The leftmost pixel lands in the top bit. A grey of 129 sets its bit, 128 leaves it
          // clear.
          if (g > 128) v = static_cast<BYTE>(v | (0x80 >> bit));
        }
        *data++ = v;
      }
    }
  }
  return TRUE;
}

}  // namespace quist
