// Line routines of the image read pipeline, for the pipeline and its tests.
#pragma once
#include "VelkTypes.h"

namespace velkdriver {

// Two 12-bit samples from every three bytes, written as 16-bit little-endian
// words; outputBytes / 4 pairs, plus one sample when it is not a multiple of 4.
void UnpackData(u8* destination, const u8* source, u32 outputBytes);
// X scaling from nX to rX dpi, each channel by itself. Formats: 0 grey
// 8-bit, 1 colour 8-bit, 2 colour 16-bit, 3 line art, 4 grey 16-bit.
void ScaleXUp(u8* destination, u16 rX, u32 outPixels, const u8* source, u16 nX, u32 sourcePixels, u16 format);
void ScaleXDown(u8* destination, u16 rX, u32 outPixels, const u8* source, u16 nX, u32 sourcePixels, u16 format);

}  // namespace velkdriver
