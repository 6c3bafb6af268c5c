/*
 * Turns a Huffman-coded stream into a byte buffer held by the decoder object. The header is
 * checked before memory is reserved, the node records are loaded next, and each output byte is
 * then found by walking from the root to a leaf. The header values live in module-wide variables
 * that the next decode overwrites.
 */
#include "Huffdec.h"

#include <cstring>
#include <new>

namespace picturefeed {

int32_t HuffRoot = 0;
int32_t HuffCount = 0;
int32_t HuffBytesIn = 0;

namespace {

bool ReadI32(FILE* f, int32_t* v) {
  uint8_t b[4];
  if (std::fread(b, 1, 4, f) != 4) return false;
  *v = int32_t(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24);
  return true;
}

// Bytes left in the stream from the current position; -1 when unknown.
int64_t Remaining(FILE* f) {
  // The read position is restored, since the caller goes on with the node records.
  const long here = std::ftell(f);
  if (here < 0 || std::fseek(f, 0, SEEK_END) != 0) return -1;
  const long end = std::ftell(f);
  if (end < 0 || std::fseek(f, here, SEEK_SET) != 0) return -1;
  return int64_t(end) - here;
}

}  // namespace

CHuff::~CHuff() { delete[] m_pBuffer; }

int CHuff::CopyBytes(uint8_t* dest, uint32_t length) const {
  // Copies the smaller of the two sizes; the result is 1 even when nothing was copied.
  if (dest && m_pBuffer) std::memcpy(dest, m_pBuffer, length < m_Size ? length : m_Size);
  return 1;
}

int CHuff::HuffDecode(FILE* f) {
  if (!f) return kHuffBadHeader;
  std::memset(m_Tree, 0, sizeof m_Tree);
  auto finish = [f](int rc) {
    std::fclose(f);
    return rc;
  };

  char magic[6];
  if (std::fread(magic, 1, 6, f) != 6 || std::memcmp(magic, "!@#$%", 5) != 0) return finish(kHuffBadHeader);
  if (!ReadI32(f, &HuffRoot) || !ReadI32(f, &HuffCount) || !ReadI32(f, &HuffBytesIn) || std::feof(f) ||
      std::ferror(f))
    return finish(kHuffBadHeader);

  // Hostile headers: a negative size, a node count no tree can have, or a
  // size that the code bits present cannot carry.
  const int64_t records = int64_t(HuffRoot) + int64_t(HuffCount) - 255;
  // Root 510 with count 256 gives 511 records, exactly the table's size. The sum is 64-bit, so
  // extreme header values cannot overflow it.
  if (HuffBytesIn < 0 || records < 0 || records > kNodes) return finish(kHuffBadHeader);
  const int64_t rest = Remaining(f);
  // A record takes 12 bytes. Each decoded byte costs at least one bit, so 1000 code bytes can
  // carry at most 8000; the floor of 4096 also covers streams of unknown length.
  const int64_t codeBytes = rest < 0 ? 0 : rest - records * 12;
  const int64_t carried = codeBytes > 0 ? codeBytes * 8 : 0;
  const int64_t limit = carried > 4096 ? carried : 4096;
  if (int64_t(HuffBytesIn) > limit || uint32_t(HuffBytesIn) > kMaxDecodedSize) return finish(kHuffBadHeader);

  // The previous result is dropped only here, so a refused header leaves it readable.
  delete[] m_pBuffer;
  m_pBuffer = nullptr;
  m_Size = uint32_t(HuffBytesIn);
  // Zero-filled, so the part after a truncated stream reads as zeros while m_Size keeps the
  // header's size.
  m_pBuffer = new (std::nothrow) uint8_t[size_t(m_Size) + 1]();
  if (!m_pBuffer) {
    m_Size = 0;
    return finish(kHuffBadHeader);
  }

  for (int64_t i = 0; i < records; ++i) {
    int32_t index = 0, left = 0, right = 0;
    if (!ReadI32(f, &index) || !ReadI32(f, &left) || !ReadI32(f, &right)) return finish(kHuffBadTree);
    if (index < 0 || index >= kNodes) return finish(kHuffBadTree);
    m_Tree[index][0] = left;
    m_Tree[index][1] = right;
  }
  if (std::ferror(f)) return finish(kHuffBadTree);
  // A root that is itself a leaf would emit bytes without reading a bit.
  if (HuffRoot < 0 || HuffRoot >= kNodes || m_Tree[HuffRoot][0] == -1) return finish(kHuffBadTree);

  int byte = 0;
  int bitsLeft = 0;
  uint32_t pos = 0;
  int rc = kHuffOK;
  for (; pos < m_Size; ++pos) {
    int32_t node = HuffRoot;
    // Each step uses up a bit, so even records that form a cycle end at the end of the file.
    while (m_Tree[node][0] != -1) {
      if (bitsLeft == 0) {
        byte = std::fgetc(f);
        if (byte == EOF) {
          rc = kHuffTruncated;
          break;
        }
        bitsLeft = 8;
      }
      --bitsLeft;
      const int bit = (byte >> bitsLeft) & 1;
      const int32_t child = m_Tree[node][bit];
      if (child < 0 || child >= kNodes) {
        rc = kHuffBadTree;
        break;
      }
      node = child;
    }
    if (rc != kHuffOK) break;
    m_pBuffer[pos] = uint8_t(node);
  }
  // pos is at most m_Size, which the extra byte allows for.
  m_pBuffer[pos] = 0;
  return finish(rc);
}

}  // namespace picturefeed
