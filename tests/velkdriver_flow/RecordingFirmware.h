// A firmware that records every operation it is given (code, data pointer,
// length and the first bytes of the data) and answers from a table.
#pragma once
#include <map>
#include <vector>

#include "FitApi.h"

namespace velktest {

struct FwCall {
  velkdriver::u8 op;
  const void* data;
  velkdriver::u32 length;
  std::vector<velkdriver::u8> bytes;  // up to 16 bytes of the data as passed
};

struct RecordingFirmware {
  std::vector<FwCall> calls;
  std::map<velkdriver::u8, velkdriver::u16> answers;  // 0 for ops not listed
  std::map<velkdriver::u8, std::vector<velkdriver::u8>> replies;  // copied into the data, up to the length
  bool keepAll = false;  // record the whole data block, not only its first bytes
  std::vector<velkdriver::u8> ops() const {
    std::vector<velkdriver::u8> o;
    for (const auto& c : calls) o.push_back(c.op);
    return o;
  }
};

RecordingFirmware& recorder();

// The scanner's INQUIRY reply as far as the capability read uses it: 143
// more bytes, 2400 dpi, 8.50 by 11.70 inches.
inline std::vector<velkdriver::u8> inquiryReply() {
  std::vector<velkdriver::u8> b(256, 0);
  b[4] = 143;
  b[115] = b[116] = b[117] = 24;
  b[118] = 0x03, b[119] = 0x52;
  b[120] = 0x04, b[121] = 0x92;
  return b;
}

}  // namespace velktest
