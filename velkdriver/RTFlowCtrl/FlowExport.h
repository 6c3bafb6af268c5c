// The operations of RTFlowCtrl on one flow-control object: the export
// forwards every call here with the bundle's one object.
#pragma once
#include "FlowCtrl.h"

namespace velkdriver {

int FlowDispatch(CFlowCtrl& flow, void* hDev, u8 op, void* buf, DWORD* pLen, DWORD* pDone, RT_SCAN_CC* cc);

// The device name of operation 0x00; nothing reads it.
extern char g_pIni[256];

}  // namespace velkdriver
