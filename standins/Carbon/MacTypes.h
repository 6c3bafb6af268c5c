// Basic Carbon types, fixed-width on 64-bit Linux.
#pragma once
#include <cstdint>

using OSStatus = int32_t;
using OSErr = int16_t;
using OSType = uint32_t;  // four characters, the first in the top byte
using SInt16 = int16_t;
using UInt16 = uint16_t;
using SInt32 = int32_t;
using UInt32 = uint32_t;
using Size = int64_t;     // byte counts (pointer-sized on this platform)
using Ptr = char*;
using Handle = char**;
using ByteCount = uint64_t;
using ConstStr255Param = const unsigned char*;
using Str255 = unsigned char[256];
using Duration = int32_t; // > 0 milliseconds, < 0 microseconds

constexpr OSStatus noErr = 0;
constexpr OSStatus paramErr = -50;
constexpr OSStatus memFullErr = -108;

// 'abcd' without the multi-character literal: zkFourCC("sysv").
constexpr OSType zkFourCC(const char (&s)[5]) {
  return (OSType(uint8_t(s[0])) << 24) | (OSType(uint8_t(s[1])) << 16) | (OSType(uint8_t(s[2])) << 8) |
         OSType(uint8_t(s[3]));
}
