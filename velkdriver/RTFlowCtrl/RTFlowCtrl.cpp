// velkdriver's one export. The flow-control object is built when the bundle
// loads and destroyed by the exit handler that comes with it; it opens
// nothing until the caller asks.
#include "FlowExport.h"

namespace velkdriver {
CFlowCtrl objFlowCtrl;
}

extern "C" RTFLOWCTRL_API int RTFlowCtrl(void* hDev, uint8_t op, void* buf, DWORD* pLen, DWORD* pDone,
                                         RT_SCAN_CC* cc) {
  return velkdriver::FlowDispatch(velkdriver::objFlowCtrl, hDev, op, buf, pLen, pDone, cc);
}
