// The maker's USB vendor id, in one place: the modules' hardware-id tables,
// presence tests and every simulated scanner use this value. It is our own
// choice, not a registered id.
#pragma once
#include <cstdint>

inline constexpr uint16_t kZKUsbVendorId = 0x2F1D;
