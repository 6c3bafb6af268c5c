// Fixed-width names the chip driver is written in. Everything of velkdriver
// lives in namespace velkdriver and is linked with hidden visibility, so its
// GetTickCount, MemoryAlloc and globals never meet the common library's.
#pragma once
#include <cstddef>
#include <cstdint>

namespace velkdriver {

using u8 = uint8_t;
using u16 = uint16_t;
using u32 = uint32_t;
using u64 = uint64_t;
using i8 = int8_t;
using i16 = int16_t;
using i32 = int32_t;
using i64 = int64_t;

}  // namespace velkdriver
