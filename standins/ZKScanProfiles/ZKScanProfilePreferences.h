// The scan-profile framework's constants and its sticky-scanner record, as a
// stand-in: the selection handed over is kept for tests to read.
#pragma once
#include "zkplist.h"

namespace zk::scanprofiles {

inline constexpr const char* k_discovered_device_uri = "DiscoveredDeviceURI";
inline constexpr const char* k_discovered_device_capabilities = "DiscoveredDeviceCapabilities";
inline constexpr const char* k_discovered_device_deviceName = "DiscoveredDeviceName";
inline constexpr const char* k_discovered_device_deviceClass = "DiscoveredDeviceClass";
inline constexpr const char* k_discovered_device_modelName = "DiscoveredDeviceModelName";
inline constexpr const char* k_discovered_device_pid = "DiscoveredDevicePID";
inline constexpr const char* k_discovered_device_connectionType = "DiscoveredDeviceConnectionType";
inline constexpr const char* k_discovered_device_connection_string = "DiscoveredDeviceConnectionString";
inline constexpr const char* k_scanner_connect_delay_key = "ConnectDelay";

class ZKScanProfilePreferences {
 public:
  static void setStickyScannerSelection(const zk::plist::Value& selection);
  // The last selection handed over (none before any), and how many there were.
  static zk::plist::Value stickyScannerSelection();
  static int selectionCount();
  static void resetForTesting();
};

}  // namespace zk::scanprofiles
