// The umbrella framework's factory: what the scanner support framework asks
// for its one-second USB discovery. A scan factory is Core's data-channel
// factory set to discover the "Scan" service only; it speaks the whole
// discovery interface, so a client resolves "USBProductID" for "USB" with
// setParametersToResolve and runs performDiscoveryForConnectionTypes.
#pragma once
#include "ADMDiscoveringFactory.h"
#include "ADMServiceInfo.h"  // kUSBConnectionType, kUSBProductIDParam

class DM_EXPORT ADMCoreFactory {
 public:
  // A new factory, owned by the caller, discovering "Scan".
  static Ref<ADMChannelFactoryImp> newScanFactory();
  // A new data-channel factory discovering every supported service name.
  static Ref<ADMChannelFactoryImp> newDataChannelFactory();
};
