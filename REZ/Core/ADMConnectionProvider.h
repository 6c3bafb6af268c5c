// The transport under a duplex data channel: one read ticket and one write
// ticket, each synchronous (the caller waits) or asynchronous (the parent is
// told as bytes move), a joinable worker thread started by the first
// asynchronous request, and 16-bit status codes. Concrete providers come
// from channel plug-ins and supply the perform operations and `run`.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "ADMThreads.h"

// Fixed widths: tickets are shared with plug-ins, and Linux's timeval is not.
struct DMTimeValue {
  int64_t seconds = 0;
  int32_t microseconds = 0;
};
DM_EXPORT DMTimeValue DMTimeOfDay();

struct DM_EXPORT ADMConnectionProviderAsyncTicket {
  uint8_t* data = nullptr;  // null while the ticket is free
  uint64_t size = 0;
  uint64_t offset = 0;
  uint64_t reported = 0;
  int32_t timeout = -1;  // microseconds; -1 for no limit
  DMTimeValue start;
  // Asynchronous: no signal and not synchronous. Synchronous: a waiting
  // caller's lock, or none once signalled or without a waiting caller.
  Ref<IDMLock> signal;
  bool synchronous = false;
  uint8_t started = 0;
  union {
    uint32_t flag;
    int32_t status;
  } arg{0};
  // The provider's own read buffer (asynchronous reads), freed with the ticket.
  std::shared_ptr<std::vector<uint8_t>> owned;
  bool isAsynchronous() const { return !synchronous; }
  void clear() { *this = ADMConnectionProviderAsyncTicket(); }
};

struct DM_EXPORT ADMConnectionProviderContext {
  DMTimeValue idle;
  Ref<ADMPOSIXMutex> init;  // set only while the worker thread starts
};

// What the provider calls on the channel above it.
class DM_EXPORT ADMConnectionProviderParent {
 public:
  virtual ~ADMConnectionProviderParent();
  // The channel's recursive lock, shared with its provider.
  virtual Ref<ADMPOSIXMutex> lockObject() = 0;
  virtual void readData(const uint8_t* data, uint64_t size) = 0;
  virtual void readDataFinsihed(int16_t status) = 0;
  virtual void writeDataOfSize(uint64_t size) = 0;
  virtual void writeDataFinsihed(int16_t status) = 0;
};

class DM_EXPORT ADMConnectionProvider : public ADMWorkerThread {
 public:
  // Largest asynchronous read buffer the base allocates (64 MiB unless set).
  static void setMaxReadBufferSize(uint64_t bytes);
  static uint64_t maxReadBufferSize();

  ~ADMConnectionProvider() override;
  int16_t open();
  int16_t close();
  uint64_t maxReadPacketSize();
  uint64_t maxWritePacketSize();
  virtual bool hasPrivateAsyncThread() { return false; }
  int16_t readData(void* buffer, uint64_t* length, uint32_t flags, int32_t timeout);
  int16_t writeData(const void* bytes, uint64_t* length, int32_t timeout);
  int16_t readAsyncDataOfLength(uint64_t length, int32_t timeout);
  int16_t writeAsyncData(const void* bytes, uint64_t length, int32_t timeout);
  void notifyParentOnTicket(ADMConnectionProviderAsyncTicket& ticket, int32_t status);

  // Supplied by concrete providers; the base refuses (-21 or false).
  virtual bool isOpen() { return false; }
  virtual int16_t performOpen() { return -21; }
  virtual int16_t performClose() { return -21; }
  virtual int16_t performRead() { return -21; }
  virtual int16_t performWrite() { return -21; }
  // The thread that serves tickets: the worker, or a private one.
  virtual bool isOnServingThread();
  std::string className() const override { return "ADMConnectionProvider"; }

 protected:
  // Subclasses call this from their initialiser; false when any argument is
  // null (the base keeps neither the information nor the device).
  bool initWithParent(ADMConnectionProviderParent* parent, const void* info, const void* device);
  // For run: gives the start handshake once the body serves.
  void giveInitSignal();
  void* threadEntry() override;
  int16_t transfer(ADMConnectionProviderAsyncTicket& ticket, bool read, uint8_t* data, uint64_t* length,
                   uint32_t flags, int32_t timeout);
  int16_t startAsync(ADMConnectionProviderAsyncTicket& ticket);
  // Called under _lock once an asynchronous ticket is set on a serving thread
  // that already runs: a provider whose thread sleeps between tickets wakes it
  // here rather than letting the request wait out the sleep.
  virtual void ticketPosted() {}
  // Gives every level of _lock the caller holds; reacquire takes them back.
  int releaseAll();
  void reacquire(int depth);

  ADMConnectionProviderContext _context;
  ADMConnectionProviderParent* _parent = nullptr;  // not owned: the channel closes its provider first
  Ref<ADMPOSIXMutex> _lock;
  uint64_t _maxReadPacketSize = 0;
  uint64_t _maxWritePacketSize = 0;
  ADMConnectionProviderAsyncTicket _readTicket;
  ADMConnectionProviderAsyncTicket _writeTicket;
  std::atomic<bool> _serving{false};
  pthread_t _servingThread{};
};
