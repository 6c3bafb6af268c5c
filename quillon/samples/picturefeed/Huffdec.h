// Decoder of SPF files: a static Huffman code over byte values.
//
//   offset 0   "!@#$%" and one ignored byte
//   offset 6   HuffRoot, HuffCount, HuffBytesIn (signed 32-bit, little-endian)
//   offset 18  HuffRoot + HuffCount - 255 node records {index, left, right}
//   then       code bits, most significant bit of each byte first
//
// Leaves are nodes 0 ... 255 (left child -1); internal nodes 256 ... 510.
#pragma once

#include <cstdint>
#include <cstdio>

namespace picturefeed {

// The last header read, kept for the whole module.
extern int32_t HuffRoot;
extern int32_t HuffCount;
extern int32_t HuffBytesIn;

enum : int {
  kHuffOK = 0,
  kHuffBadHeader = 1,
  kHuffBadTree = 2,
  kHuffTruncated = 3,
};

class CHuff {
 public:
  static constexpr int kNodes = 511;
  // Decoded sizes above this are refused whatever the file says.
  static constexpr uint32_t kMaxDecodedSize = 64u << 20;

  CHuff() = default;
  virtual ~CHuff();
  CHuff(const CHuff&) = delete;
  CHuff& operator=(const CHuff&) = delete;

  // Decodes the stream and closes it (on every path).
  int HuffDecode(FILE* stream);
  uint32_t GetSize() const { return m_Size; }
  int CopyBytes(uint8_t* dest, uint32_t length) const;
  const uint8_t* Data() const { return m_pBuffer; }

 private:
  int32_t m_Tree[kNodes][2] = {};
  uint32_t m_Size = 0;
  uint8_t* m_pBuffer = nullptr;  // m_Size + 1 bytes
};

}  // namespace picturefeed
