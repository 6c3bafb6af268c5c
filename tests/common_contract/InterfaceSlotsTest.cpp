// Slot order of every interface: the host calls operations by slot number,
// so each operation must sit at the slot the contract gives it. The slot of
// a virtual operation is read from its member pointer (Itanium C++ ABI: the
// pointer holds 1 + the byte offset into the table of virtual operations).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "QuillonInterfaces.h"

namespace {

// Turns a member pointer into its index in the table of virtual operations without needing an
// object. With 8-byte pointers, a stored value of 17 means byte offset 16, hence slot 2. The
// result is -1 when the pointer does not describe such an entry.
template <class MemberPointer>
int64_t VirtualSlot(MemberPointer pm) {
  // The decoding below rests on a member pointer of exactly two words. A compiler that represents
  // it in another size stops here instead of yielding wrong slots.
  static_assert(sizeof(MemberPointer) == 2 * sizeof(void*));
  // Mirrors the two words of the member pointer: the function address or encoded table offset,
  // then the adjustment to be added to the object's address.
  struct {
    uintptr_t ptr;
    ptrdiff_t adj;
  } rep;
  // Copying the bytes is the defined way to look inside a member pointer; reading it through a
  // cast pointer would break the aliasing rules.
  std::memcpy(&rep, &pm, sizeof(rep));
  // An even first word is a plain function address. A nonzero adjustment means that the operation
  // is reached through a base that does not start at the object's own address. Contract slots
  // start at 0, so -1 fails every comparison in the slot list.
  if ((rep.ptr & 1) == 0 || rep.adj != 0) return -1;  // not a virtual operation of a primary table
  return static_cast<int64_t>((rep.ptr - 1) / sizeof(void*));
}

// One row of the slot list. Both numbers are signed so that the -1 of VirtualSlot stays visible in
// a failure message.
struct SlotCase {
  const char* name;
  int64_t actual;
  int64_t expected;
};

// Builds the label and the lookup from the same two tokens, so a row cannot name one operation and
// measure another. An overloaded operation would not compile here, since its member pointer type
// could not be deduced.
#define SLOT(I, op, n) SlotCase{#I "::" #op, VirtualSlot(&I::op), n}

TEST(CommonInterfaceSlots, EveryOperationSitsAtItsContractSlot) {
  // Numbers run on through a chain of interfaces: IADF has 0 to 2, IADF2 3 to 6, IADF3 7 to 11 and
  // IADF4 12 to 20. Inserting an operation into a base therefore moves everything after it in the
  // derived interfaces, and a host that calls by number would reach the wrong operation. In this
  // ABI a virtual destructor takes two entries, so one declared ahead of the operations would
  // shift them by two.
  const SlotCase cases[] = {
    SLOT(IScanner, OpenScannerSession, 0),
    SLOT(IScanner, CloseScannerSession, 1),
    SLOT(IScanner, LockScanner, 2),
    SLOT(IScanner, UnlockScanner, 3),
    SLOT(IScanner, GetLampStatus, 4),
    SLOT(IScanner, LampOn, 5),
    SLOT(IScanner, LampOff, 6),
    SLOT(IScanner, GetScannerCapabilities, 7),
    SLOT(IScanner, GetBufferInfo, 8),
    SLOT(IScanner, InitializeScanner, 9),
    SLOT(IScanner, ResetScanner, 10),
    SLOT(IScanner, SetScannerParameters, 11),
    SLOT(IScanner, SetGammaTable, 12),
    SLOT(IScanner, StartScan, 13),
    SLOT(IScanner, StopScan, 14),
    SLOT(IScanner, ReadScan, 15),
    SLOT(IScanner, ReadScanEx, 16),
    SLOT(IButton, GetButtonCount, 0),
    SLOT(IButton, GetButtonState, 1),
    SLOT(IButton, GetButtonStateEx, 2),
    SLOT(IButton, ResetButton, 3),
    SLOT(IButton, ResetButtonsEx, 4),
    SLOT(IADF, GetADFCapabilities, 0),
    SLOT(IADF, ADFPaperFeed, 1),
    SLOT(IADF, ADFIsReady, 2),
    SLOT(IADF2, GetADF2Capabilities, 3),
    SLOT(IADF2, SetADFOptions, 4),
    SLOT(IADF2, ADFEjectMedia, 5),
    SLOT(IADF2, ADF2PaperFeed, 6),
    SLOT(IADF3, GetADF3Capabilities, 7),
    SLOT(IADF3, GetHWDuplexToggleState, 8),
    SLOT(IADF3, SetHWDuplexToggleState, 9),
    SLOT(IADF3, ADFStartJob, 10),
    SLOT(IADF3, ADFEndJob, 11),
    SLOT(IADF4, GetADF4Capabilities, 12),
    SLOT(IADF4, GetADFInputTrayCapabilities, 13),
    SLOT(IADF4, SetADFInputTray, 14),
    SLOT(IADF4, IsInputTrayLoaded, 15),
    SLOT(IADF4, GetCurrentSide, 16),
    SLOT(IADF4, GetADFLampStatus, 17),
    SLOT(IADF4, ADFLampOn, 18),
    SLOT(IADF4, ADFLampOff, 19),
    SLOT(IADF4, GetADFExtendedErrorInfo, 20),
    SLOT(IADFDiagnostic, DiagnosticCommand, 0),
    SLOT(IADFDiagnostic, DiagnosticStatus, 1),
    SLOT(IXPA, GetXPACapabilities, 0),
    SLOT(IXPA, XPAIsReady, 1),
    SLOT(IXPA, XPALampOn, 2),
    SLOT(IXPA, XPALampOff, 3),
    SLOT(IXPA2, GetXPALampStatus, 4),
    SLOT(IXPA3, GetXPA3Capabilities, 5),
    SLOT(IXPA3, GetTemplateCapabilities, 6),
    SLOT(IXPA3, GetMediaCapabilities, 7),
    SLOT(IXPA3, TemplateDetect, 8),
    SLOT(INVRAM, GetNVRAMCapabilities, 0),
    SLOT(INVRAM, WriteNVRAM, 1),
    SLOT(INVRAM, ReadNVRAM, 2),
    SLOT(INVRAMWrapper, GetNVRAMWrapperCapabilities, 0),
    SLOT(INVRAMWrapper, GetNVRAMValue, 1),
    SLOT(INVRAMWrapper, SetNVRAMValue, 2),
    SLOT(INVRAMWrapper, GetNVRAMString, 3),
    SLOT(INVRAMWrapper, SetNVRAMString, 4),
    SLOT(INVRAMWrapper, RAWWriteNVRAM, 5),
    SLOT(INVRAMWrapper, RAWReadNVRAM, 6),
    SLOT(IControlPanel, GetControlPanelCapabilities, 0),
    SLOT(IControlPanel, GetControlPanelValue, 1),
    SLOT(IControlPanel, SetControlPanelValue, 2),
    SLOT(IControlPanel, SetCodePage, 3),
    SLOT(IControlPanel, GetControlPanelString, 4),
    SLOT(IControlPanel, SetControlPanelString, 5),
    SLOT(IControlPanel, SetControlPanelDestinationString, 6),
    SLOT(IControlPanel2, SetControlPanelDestinationInfoPair, 7),
    SLOT(IControlPanel2, GetControlPanelDestinationIDList, 8),
    SLOT(IStringTable, GetStringTableCapabilities, 0),
    SLOT(IStringTable, LoadDefaultStringTable, 1),
    SLOT(IStringTable, SetStringTable, 2),
    SLOT(ILampTimer, SetLampTimer, 0),
    SLOT(ICalibrationSettings, SetCalibrationType, 0),
    SLOT(ICalibrationSettings, SetCalibrationArea, 1),
    SLOT(ICalibrationSettings, GetCurrentCalibrationGain, 2),
    SLOT(IHWProperty, GetHWPropString, 0),
    SLOT(IHWProperty, GetHWPropValue, 1),
    SLOT(IConvolution, GetConvolutionCapabilities, 0),
    SLOT(IConvolution, SetConvolutionMatrices, 1),
    SLOT(IDither, GetDitherCapabilities, 0),
    SLOT(IDither, SetDither8x8Matrix, 1),
    SLOT(IDither, SetDither16x16Matrix, 2),
    SLOT(ILog, LogString, 0),
    SLOT(ILog, IsEnabled, 1),
    SLOT(ICompression, GetCompressionCapabilities, 0),
    SLOT(ICompression, SetCompressionType, 1),
    SLOT(ICompression, SetCompressionLongevity, 2),
    SLOT(ICompression, SetCompressionOption, 3),
    SLOT(ILampInstantWarmup, GetLampInstantWarmupState, 0),
    SLOT(ILampInstantWarmup, SetLampInstantWarmupState, 1),
    SLOT(ISPF, GetSPFCapabilities, 0),
    SLOT(ISPF, GetSPFData, 1),
    SLOT(IResCCD, GetResCCDCapabilities, 0),
    SLOT(IEventCallback, OnDriverEvent, 0),
    SLOT(IEventNotify, GetEventCapabilities, 0),
    SLOT(IEventNotify, SendAppEvent, 1),
    SLOT(IEventNotify, SubscribeDriverEvents, 2),
    SLOT(IEventNotify, UnsubscribeDriverEvents, 3),
    SLOT(IColorDropout, GetColorDropoutCapabilities, 0),
    SLOT(IColorDropout, ColorDropout, 1),
  };
  // EXPECT instead of ASSERT lets one run list each misplaced operation by name, which shows where
  // a shift begins.
  for (const SlotCase& c : cases) EXPECT_EQ(c.actual, c.expected) << c.name;
}

TEST(CommonInterfaceSlots, DerivedInterfacesContinueTheirBases) {
  // The first own operation of a derived interface follows the base's last.
  EXPECT_EQ(VirtualSlot(&IADF2::GetADF2Capabilities), VirtualSlot(&IADF::ADFIsReady) + 1);
  // IADF2 ends at 6, so IADF3 has to begin at 7. These checks compare slots with each other and
  // use no literal numbers, so they test the joins between interfaces separately from the list
  // above.
  EXPECT_EQ(VirtualSlot(&IADF3::GetADF3Capabilities), VirtualSlot(&IADF2::ADF2PaperFeed) + 1);
  // The join at 11 and 12.
  EXPECT_EQ(VirtualSlot(&IADF4::GetADF4Capabilities), VirtualSlot(&IADF3::ADFEndJob) + 1);
  // IXPA2 adds the single slot 4 between IXPA, which ends at 3, and IXPA3, which starts at 5.
  EXPECT_EQ(VirtualSlot(&IXPA2::GetXPALampStatus), VirtualSlot(&IXPA::XPALampOff) + 1);
  EXPECT_EQ(VirtualSlot(&IXPA3::GetXPA3Capabilities), VirtualSlot(&IXPA2::GetXPALampStatus) + 1);
  // The join at 6 and 7.
  EXPECT_EQ(VirtualSlot(&IControlPanel2::SetControlPanelDestinationInfoPair),
            VirtualSlot(&IControlPanel::SetControlPanelDestinationString) + 1);
}

TEST(CommonInterfaceSlots, InterfacesHoldNothingButTheirTablePointer) {
  // IADF4, IXPA3 and IControlPanel2 also stand for their bases: a data member in a base would make
  // the derived interface larger too.
  const size_t sizes[] = {sizeof(IScanner), sizeof(IButton), sizeof(IADF4), sizeof(IADFDiagnostic),
                          sizeof(IXPA3), sizeof(INVRAM), sizeof(INVRAMWrapper), sizeof(IControlPanel2),
                          sizeof(IStringTable), sizeof(ILampTimer), sizeof(ICalibrationSettings),
                          sizeof(IHWProperty), sizeof(IConvolution), sizeof(IDither), sizeof(ILog),
                          sizeof(ICompression), sizeof(ILampInstantWarmup), sizeof(ISPF), sizeof(IResCCD),
                          sizeof(IEventNotify), sizeof(IEventCallback), sizeof(IColorDropout)};
  // One pointer leaves no room for a data member, nor for the second table pointer that a second
  // polymorphic base would bring.
  for (size_t s : sizes) EXPECT_EQ(s, sizeof(void*));
  // The host supplies this table and the module fills it, so both must agree on its length: 60
  // pointers, which is 480 bytes where a pointer has 8.
  EXPECT_EQ(sizeof(InterfaceTable), 60 * sizeof(void*));
}

}  // namespace
