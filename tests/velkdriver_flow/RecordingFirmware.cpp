#include "RecordingFirmware.h"

#include <algorithm>
#include <cstring>

namespace velktest {
RecordingFirmware& recorder() {
  static RecordingFirmware r;
  return r;
}
}  // namespace velktest

namespace velkdriver {
// Replaces the driver's firmware operation in this test program.
u16 CFitApi::RTFWCtrl(u8 op, void* data, u32 length) {
  auto& r = velktest::recorder();
  velktest::FwCall call{op, data, length, {}};
  // Lengths of the move operations are step counts, not sizes.
  if (data && op != 0x92 && op != 0x93) {
    const u8* p = static_cast<const u8*>(data);
    call.bytes.assign(p, p + (r.keepAll ? length : std::min<u32>(length, 16)));
  }
  if (auto f = r.replies.find(op); f != r.replies.end() && data)
    std::memcpy(data, f->second.data(), std::min<size_t>(length, f->second.size()));
  r.calls.push_back(call);
  auto it = r.answers.find(op);
  return it == r.answers.end() ? 0 : it->second;
}
}  // namespace velkdriver
