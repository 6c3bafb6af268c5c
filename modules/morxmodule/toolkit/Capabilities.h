// The capability records the module answers for its scanner: the glass, the
// transparency adapter, the document feeder and the front panel. The values
// come from the built-in model tables of the model index; the accessory
// records take the presence answer the caller got from the microcontroller.
// Every filler writes only the fields it owns; the caller zeroes the record.
#pragma once

#include "QuillonRecords.h"
#include "WinTypes.h"

namespace morx {

// A length in millimetres as 1/300 inch, truncated.
DWORD Inch300(double mm);

void FillScannerCapabilities(INT model, SCANNER_CAPABILITIES* caps);
void FillXpaCapabilities(INT model, bool present, XPA_CAPABILITIES* caps);
void FillAdfCapabilities(INT model, bool present, ADF_CAPABILITIES* caps);
void FillAdf2Capabilities(INT model, bool present, ADF2_CAPABILITIES* caps);
void FillAdf3Capabilities(INT model, bool present, ADF3_CAPABILITIES* caps);
void FillControlPanelCapabilities(CONTROL_PANEL_CAPABILITIES* caps);

}  // namespace morx
