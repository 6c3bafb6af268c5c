// Colour dropout: a list of colours, each with a tolerance level, becomes a
// lookup table over a 32 x 32 x 32 colour cube (the top five bits of each
// component, red most significant); pixels whose cell is 0 turn white.
#pragma once

#include <cstdint>

namespace picturefeed {

#pragma pack(push, 1)
struct DropoutRGB {
  uint8_t red, green, blue;
};
#pragma pack(pop)

class CColorDropout {
 public:
  static constexpr uint32_t kTableSize = 0x8000;

  CColorDropout();
  virtual ~CColorDropout();
  CColorDropout(const CColorDropout&) = delete;
  CColorDropout& operator=(const CColorDropout&) = delete;

  // colours: count three-byte {red, green, blue} entries.
  int BuildDropoutLUT(uint16_t count, const uint16_t* levels, const void* colours);
  int GetDropoutLUT(const uint8_t** table, uint32_t* size) const;
  uint16_t GetColors() const { return m_Colors; }
  int ApplyDropoutLUT(uint32_t length, uint8_t* buffer) const;

  static uint32_t Cell(uint8_t r, uint8_t g, uint8_t b) { return (r >> 3) * 1024u + (g >> 3) * 32u + (b >> 3); }

 private:
  uint8_t* m_pTable;
  uint16_t m_Colors = 0;
};

}  // namespace picturefeed
