// The access bundle's C interface, as this stand-in exports it.
//
// zkAccess.bundle is an outside component of the suite: the device modules
// load it by path and bind these functions by name. The stand-in forwards
// every call to the simulated bus (zksim_usb.h) and records it there.
//
// Results: 0 is success, anything else an error code of zksim_usb.h
// (zkUSBFindScanner answers a byte instead: not 0 when a scanner is present).
//
// Layout of a build tree:
//   <build>/root/Library/Image Capture/Support/Zorvan-Keltor/zkAccess.bundle
//       the bundle, at the place the system looks for it; a test or host sets
//       ZK_ROOT=<build>/root (or copies the bundle under its own root)
//   <build>/zkaccess-variants/<variant>/zkAccess.bundle
//       variants for failure tests, each a complete bundle folder:
//         missing-<function>  the same code without that one export
//         absent              zkUSBFindScanner never finds a scanner
//         empty               a bundle folder without any code
//
// Choosing a device: when ZK_SIM_DEVICE names a device factory and the bus is
// empty, zkUSBFindScanner attaches that device first. A factory the process
// has not linked is looked up in libzksim_<name>.so (zksim::attachByName).
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

uint8_t zkUSBFindScanner(uint16_t productId);
int32_t zkUSBInit(uint32_t productId, uint16_t* first, uint16_t* second);
// setup: the 8-byte USB setup packet; data: setup length bytes, in or out by
// bit 7 of the request type.
int32_t zkUSBCommand(void* setup, uint8_t* data);
int32_t zkUSBSendTo(uint8_t* data, uint32_t* count);
int32_t zkUSBReceiveFrom(uint8_t* data, uint32_t* count);
int32_t zkUSBSetButtonInterrupt(void);
int32_t zkUSBCheckButton(uint16_t* buttonId);
int32_t zkResetScannerDevice(uint16_t productId);
int32_t zkUSBFinalize(void);

// Control functions for tests and hosts, resolved from the same bundle.
// 1 when a device of that factory name was attached, else 0.
int32_t sim_attachByName(const char* name);
void sim_detachAll(void);
void sim_clearTranscript(void);
// Entries kept in the transcript, all calls (call null) or one call name.
uint32_t sim_transcriptCount(const char* call);
// The product id of the last zkUSBFindScanner that found a scanner, 0 if none.
uint16_t sim_foundProduct(void);

#ifdef __cplusplus
}
#endif
