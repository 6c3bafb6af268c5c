// The scanning host: loads a device-module bundle by path, binds its three
// entry points, reaches each interface by its slot, and drives a session.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Quillon.h"
#include "zkbundle.h"

namespace zkhost {

// The three entry points every module exports.
using PFN_SetProductID = WORD (*)(WORD);
using PFN_OpenMacQuillon = int (*)(InterfaceTable*);
using PFN_CloseMacQuillon = int (*)(void);

// Name of the interface of a slot ("" for a slot without one).
const char* SlotName(int slot);

class Module {
 public:
  // nullptr (and *error) when the bundle or an entry point is missing.
  static std::unique_ptr<Module> Load(const std::string& bundlePath, std::string* error);
  ~Module();  // CloseMacQuillon, when open
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  // SetProductID, then OpenMacQuillon into the table. False when the module
  // answers 0.
  bool Open(WORD productId = 0);
  void Close();
  bool IsOpen() const { return open_; }

  const InterfaceTable& Table() const { return table_; }
  template <class Interface>
  Interface* Get(int slot) const {
    return QuillonSlot<Interface>(table_, slot);
  }
  IScanner* Scanner() const { return Get<IScanner>(SLOT_ISCANNER); }

 private:
  Module() = default;
  std::shared_ptr<zk::Bundle> bundle_;
  PFN_SetProductID setProductID_ = nullptr;
  PFN_OpenMacQuillon open_fn_ = nullptr;
  PFN_CloseMacQuillon close_fn_ = nullptr;
  InterfaceTable table_{};
  bool open_ = false;
};

// One open scanner session; closed by the destructor.
class Session {
 public:
  Session(IScanner* scanner, const wchar_t* name = nullptr);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  bool ok() const { return hr_ == S_OK; }
  HRESULT result() const { return hr_; }
  DWORD error() const { return err_; }
  DWORD id() const { return id_; }
  HRESULT Close();

 private:
  IScanner* scanner_;
  DWORD id_ = 0;
  DWORD err_ = 0;
  HRESULT hr_ = E_FAIL;
  bool open_ = false;
};

// Receives driver events and remembers the last of each kind.
class EventRecorder : public IEventCallback {
 public:
  HRESULT OnDriverEvent(DWORD sessionId, QUILLON_EVENT event, DWORD value, DWORD* err) override;
  virtual void OnEvent(QUILLON_EVENT, DWORD) {}
  virtual ~EventRecorder() = default;

  struct Record {
    DWORD sessionId;
    QUILLON_EVENT event;
    DWORD value;
  };
  std::vector<Record> events;
};

}  // namespace zkhost
