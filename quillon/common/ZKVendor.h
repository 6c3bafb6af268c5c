// The maker's USB vendor id, in one place: the modules' hardware-id tables,
// presence tests and every simulated scanner use this value. It is our own
// choice, not a registered id.
#pragma once
#include <cstdint>

inline constexpr uint16_t kZKUsbVendorId = 0x2F1D;

// The product id of the RTS8822-based scanner driven by velkdriver and
// velkmodule; the simulated RTS8822 answers to it. Our own choice too, above
// 0x8000 so that a signed 16-bit comparison anywhere would miss it.
inline constexpr uint16_t kZKRts8822ProductId = 0x8822;
