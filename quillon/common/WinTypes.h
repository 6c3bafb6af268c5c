// Win32-style type aliases with fixed widths.
//
// The engines are written against Windows types. On 64-bit Linux the C
// types Windows code takes as 32 bits can be 64 bits wide, so no interface,
// record or result path may use them: an E_FAIL held in 64 bits is positive
// and the result logger would drop its error line. wchar_t stays 32 bits,
// as on the original platform.
#pragma once
#include <cstddef>
#include <cstdint>

static_assert(sizeof(wchar_t) == 4, "wide characters are 32 bits");

using BYTE = uint8_t;
using UCHAR = uint8_t;
using WORD = uint16_t;
using USHORT = uint16_t;
using DWORD = uint32_t;
using ULONG = uint32_t;
using UINT = uint32_t;
using LONG = int32_t;
using INT = int32_t;
using BOOL = int32_t;
using HRESULT = int32_t;
using LONGLONG = int64_t;
using ULONGLONG = uint64_t;
using HANDLE = void*;
using LPVOID = void*;
using LPCVOID = const void*;
using PVOID = void*;
using LPSTR = char*;
using LPCSTR = const char*;
using LPWSTR = wchar_t*;
using LPCWSTR = const wchar_t*;
using LPBYTE = BYTE*;
using LPDWORD = DWORD*;
using PDWORD = DWORD*;
using HKEY = void*;
using PHKEY = HKEY*;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)))

#define S_OK (static_cast<HRESULT>(0x00000000u))
#define S_FALSE (static_cast<HRESULT>(0x00000001u))
#define E_POINTER (static_cast<HRESULT>(0x80000005u))
#define E_FAIL (static_cast<HRESULT>(0x80000008u))
#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)
