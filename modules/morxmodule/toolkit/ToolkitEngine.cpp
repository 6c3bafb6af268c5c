// The module's engine: the Toolkit behind the interface object's engine
// interface.
#include <memory>
#include <new>

#include "MorxEngine.h"
#include "Toolkit.h"

namespace morx {

namespace {

// Puts the IMorxEngine interface in front of one Toolkit that the object owns for its whole life.
// The overrides pass their arguments on unchanged and return what the Toolkit gives back; this
// layer checks no argument, caches nothing and takes no lock. A pure virtual call added to the
// interface needs an override here, or the class turns abstract and CreateMorxEngine no longer
// compiles.
class ToolkitEngine final : public IMorxEngine {
 public:
  // The Toolkit is made together with the wrapper, so the forwarding methods can use m_Toolkit
  // with no null check.
  ToolkitEngine() : m_Toolkit(new Toolkit()) {}

  DWORD GetDevice() override { return m_Toolkit->GetDevice(); }
  void ClearOffAsic() override { m_Toolkit->ClearOffAsic(); }
  DWORD SetupScan(const SCANNER_PARAMETERS* p) override { return m_Toolkit->SetupScan(p); }
  DWORD Width() const override { return m_Toolkit->Width(); }
  DWORD Length() const override { return m_Toolkit->Length(); }
  // The name changes on the way: what the interface calls BytesPerLine is the Toolkit's
  // HostBytesPerLine.
  DWORD BytesPerLine() const override { return m_Toolkit->HostBytesPerLine(); }
  bool Scanning() const override { return m_Toolkit->Scanning(); }
  DWORD StartScan() override { return m_Toolkit->StartScan(); }
  DWORD ReadImage(INT partial, DWORD length, DWORD* delivered, void* buffer) override {
    return m_Toolkit->ReadImage(partial, length, delivered, buffer);
  }
  DWORD AbortScan() override { return m_Toolkit->AbortScan(); }
  DWORD ResetScanner() override { return m_Toolkit->ResetScanner(); }
  DWORD SetGammaMaps(DWORD size, const void* r, const void* g, const void* b) override {
    return m_Toolkit->SetGammaMaps(size, r, g, b);
  }
  DWORD SetLampState(BYTE lamp, BYTE on) override { return m_Toolkit->SetLampState(lamp, on); }
  DWORD SetLampTimer(WORD minutes) override { return m_Toolkit->SetLampTimer(minutes); }
  DWORD GetLampInstantWarmupState(BYTE* state) override { return m_Toolkit->GetLampInstantWarmupState(state); }
  DWORD SetLampInstantWarmupState(BYTE state) override { return m_Toolkit->SetLampInstantWarmupState(state); }
  BYTE ButtonCount() const override { return m_Toolkit->ButtonCount(); }
  DWORD GetButtonStatus(WORD* buttons) override { return m_Toolkit->GetButtonStatus(buttons); }
  DWORD ResetButtonStatus() override { return m_Toolkit->ResetButtonStatus(); }
  DWORD GetDeviceStatus(BYTE which, BYTE* present) override { return m_Toolkit->GetDeviceStatus(which, present); }
  DWORD GetFirmwareVersion(char* text) override { return m_Toolkit->GetFirmwareVersion(text); }
  DWORD CheckADFReady(BYTE* ready) override { return m_Toolkit->CheckADFReady(ready); }
  DWORD FeedADFPaper(DWORD* length) override { return m_Toolkit->FeedADFPaper(length); }
  DWORD EjectADFPaper() override { return m_Toolkit->EjectADFPaper(); }
  DWORD SetControlPanelValue(DWORD v, DWORD value) override { return m_Toolkit->SetControlPanelValue(v, value); }
  DWORD GetControlPanelValue(DWORD v, DWORD* value) override { return m_Toolkit->GetControlPanelValue(v, value); }
  DWORD GetFBSConfig(SCANNER_CAPABILITIES* c) override { return m_Toolkit->GetFBSConfig(c); }
  DWORD GetXPAConfig(XPA_CAPABILITIES* c) override { return m_Toolkit->GetXPAConfig(c); }
  DWORD GetADFConfig(ADF_CAPABILITIES* c) override { return m_Toolkit->GetADFConfig(c); }
  DWORD GetADF2Config(ADF2_CAPABILITIES* c) override { return m_Toolkit->GetADF2Config(c); }
  DWORD GetADF3Config(ADF3_CAPABILITIES* c) override { return m_Toolkit->GetADF3Config(c); }
  DWORD GetControlPanelConfig(CONTROL_PANEL_CAPABILITIES* c) override { return m_Toolkit->GetControlPanelConfig(c); }
  DWORD ReadNvram(BYTE offset, BYTE count, BYTE* data) override { return m_Toolkit->ReadNvram(offset, count, data); }
  DWORD WriteNvram(BYTE offset, BYTE count, const BYTE* data) override {
    return m_Toolkit->WriteNvram(offset, count, data);
  }
  void ForgetScanCount() override { m_Toolkit->ForgetScanCount(); }
  // Read straight from a Toolkit field, not through a method, so the caller gets whatever the
  // field holds at that moment.
  DWORD SensorModel() const override { return m_Toolkit->m_nSensorModel; }
  void SetShadingOff(BYTE off) override { m_Toolkit->SetShadingOff(off); }

  Toolkit& Engine() { return *m_Toolkit; }

 private:
  // Sole owner: the Toolkit is destroyed with this object, and the unique_ptr keeps the wrapper
  // from being copied, so two wrappers can't share one Toolkit. Constness stops at the pointer, so
  // a const method here may still call a non-const one on the Toolkit.
  std::unique_ptr<Toolkit> m_Toolkit;
};

}  // namespace

// The caller owns the returned pointer; nothing here keeps track of it. With std::nothrow, a
// failure to get memory for the wrapper itself yields null, so the result has to be tested before
// use.
IMorxEngine* CreateMorxEngine() { return new (std::nothrow) ToolkitEngine(); }

}  // namespace morx
