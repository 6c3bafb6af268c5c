#include "ADMCoreFactory.h"

Ref<ADMChannelFactoryImp> ADMCoreFactory::newScanFactory() {
  Ref<ADMChannelFactoryImp> f = ADMDataChannelFactory::init();
  // Before the factory's discovery exists, so the first use makes it for "Scan".
  f->setChannelNames({kDMScanChannelName});
  return f;
}

Ref<ADMChannelFactoryImp> ADMCoreFactory::newDataChannelFactory() { return ADMDataChannelFactory::init(); }
