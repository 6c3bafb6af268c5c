/*
 * Marks cells of a coarse colour cube and paints the pixels that fall into them white. A build
 * resets the table to 1, then zeroes a block of cells around each listed colour; applying it looks
 * up one cell per pixel and overwrites the buffer in place. The constructor allocates the table
 * once without throwing, so after a failed allocation the build, get and apply methods return 0.
 */
#include "ColorDropout.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace picturefeed {

CColorDropout::CColorDropout() : m_pTable(new (std::nothrow) uint8_t[kTableSize]) {
  if (m_pTable) std::memset(m_pTable, 1, kTableSize);
}

CColorDropout::~CColorDropout() { delete[] m_pTable; }

int CColorDropout::BuildDropoutLUT(uint16_t count, const uint16_t* levels, const void* colours) {
  if (!m_pTable) return 0;
  std::memset(m_pTable, 1, kTableSize);
  if (count == 0) return 1;
  if (!levels || !colours) return 0;
  m_Colors = count;
  const auto* rgb = static_cast<const uint8_t*>(colours);
  for (uint32_t i = 0; i < count; ++i) {
    const int d = levels[i];
    // The level counts cells of 8 values, not component values: red 200 is cell 25, and level 2
    // spans cells 23 to 27, or red 184 to 223.
    const int c[3] = {rgb[3 * i] >> 3, rgb[3 * i + 1] >> 3, rgb[3 * i + 2] >> 3};
    // The cube is clamped to the table before looping, so a huge level costs
    // one pass over the table and nothing outside it is written.
    int lo[3], hi[3];
    for (int a = 0; a < 3; ++a) {
      lo[a] = std::max(0, c[a] - d);
      hi[a] = std::min(31, c[a] + d);
    }
    // With the whole cube cleared, later colours can add nothing.
    if (lo[0] == 0 && lo[1] == 0 && lo[2] == 0 && hi[0] == 31 && hi[1] == 31 && hi[2] == 31) {
      std::memset(m_pTable, 0, kTableSize);
      break;
    }
    // Blue is the lowest part of the index, so each red and green pair is one contiguous run.
    for (int r = lo[0]; r <= hi[0]; ++r)
      for (int g = lo[1]; g <= hi[1]; ++g) std::memset(m_pTable + r * 1024 + g * 32 + lo[2], 0, size_t(hi[2] - lo[2] + 1));
  }
  return 1;
}

int CColorDropout::GetDropoutLUT(const uint8_t** table, uint32_t* size) const {
  if (table) *table = m_pTable;
  if (size) *size = m_pTable ? kTableSize : 0;
  return m_pTable ? 1 : 0;
}

int CColorDropout::ApplyDropoutLUT(uint32_t length, uint8_t* buffer) const {
  if (!m_pTable || length == 0 || !buffer || length % 3 != 0) return 0;
  for (uint32_t i = 0; i < length; i += 3) {
    if (m_pTable[Cell(buffer[i], buffer[i + 1], buffer[i + 2])] == 0) {
      buffer[i] = buffer[i + 1] = buffer[i + 2] = 255;
    }
  }
  return 1;
}

}  // namespace picturefeed
