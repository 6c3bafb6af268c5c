// Duplex data channels: bytes both ways between a client and one service of
// a device, over one connection provider. The base gives synchronous
// transfers with time-outs and error dictionaries, asynchronous ones whose
// progress reaches a delegate on the client's run loop, and the translation
// of provider statuses into data-channel error codes. A plug-in's subclass
// adds only the making of its provider.
#pragma once
#include <set>
#include <string_view>

#include "ADMConnectionProvider.h"
#include "ADMServiceInfo.h"
#include "zkrunloop.h"

DM_EXPORT extern const std::string kDMDataChannelDomain;               // "com.zk.rez.DataChannel.ErrorDomain"
DM_EXPORT extern const std::string kDMDataChannelState;                // "State"
DM_EXPORT extern const std::string kDMDataChannelProcessedDataLength;  // "ProcessedDataLength"

class ADMDuplexDataChannel;

// Every operation is optional; the answers are asked once, by setDelegate.
class DM_EXPORT ADMDuplexDataChannelDelegate {
 public:
  virtual ~ADMDuplexDataChannelDelegate();
  virtual bool answersChannelOperation(std::string_view /*selector*/) const { return true; }
  virtual bool shouldCancelRead(const Ref<ADMDuplexDataChannel>&) { return false; }
  virtual bool shouldCancelWrite(const Ref<ADMDuplexDataChannel>&) { return false; }
  virtual void dataChannelDidReadDataBlock(const Ref<ADMDuplexDataChannel>&, const Bytes&) {}
  virtual void dataChannelDidWriteDataBlockOfLength(const Ref<ADMDuplexDataChannel>&, uint64_t) {}
  virtual void dataChannelDidFinishReadData(const Ref<ADMDuplexDataChannel>&) {}
  virtual void dataChannelDidFinishWriteData(const Ref<ADMDuplexDataChannel>&) {}
  virtual void dataChannelDidFailWithError(const Ref<ADMDuplexDataChannel>&, const Value& /*error*/) {}
};

class DM_EXPORT ADMDuplexDataChannel : public Object {
 public:
  virtual bool open() = 0;
  virtual void close() = 0;
  virtual bool isOpened() = 0;
  virtual std::string name() = 0;
  virtual Ref<ADMServiceInfo> serviceInfo() = 0;
  virtual std::shared_ptr<ADMDuplexDataChannelDelegate> delegate() = 0;
  virtual void setDelegate(const std::shared_ptr<ADMDuplexDataChannelDelegate>& delegate) = 0;
  virtual bool readDataUpToLength(Bytes* data, uint64_t length, double seconds, Value* error) = 0;
  virtual bool readDataOfLength(Bytes* data, uint64_t length, double seconds, Value* error) = 0;
  virtual uint64_t readDataToBuffer(void* buffer, uint64_t length, double seconds, Value* error) = 0;
  virtual bool writeData(const std::optional<Bytes>& data, double seconds, Value* error) = 0;
  virtual void scheduleInRunLoop(const Ref<zk::ns::RunLoop>& runLoop, const OptString& mode) = 0;
  virtual void removeFromRunLoop(const Ref<zk::ns::RunLoop>& runLoop, const OptString& mode) = 0;
  virtual bool scheduleReadDataWithTimeout(double seconds) = 0;
  virtual bool scheduleReadDataOfLength(uint64_t length, double seconds) = 0;
  virtual bool scheduleWriteData(const std::optional<Bytes>& data, double seconds) = 0;
};

class DM_EXPORT ADMDuplexDataChannelBase : public ADMDuplexDataChannel, public ADMConnectionProviderParent {
 public:
  // The data-channel error code of a provider status.
  static int translateError(int16_t status);
  // Seconds to the provider's microseconds: -1 for no limit (1800 s or more,
  // or not a number); none for a negative time-out.
  static std::optional<int32_t> providerTimeout(double seconds);

  ~ADMDuplexDataChannelBase() override;
  Ref<ADMPOSIXMutex> lockObject() override { return _lock; }
  std::string name() override { return _name; }
  Ref<ADMServiceInfo> serviceInfo() override { return _serviceInfo; }
  std::shared_ptr<ADMDuplexDataChannelDelegate> delegate() override;
  void setDelegate(const std::shared_ptr<ADMDuplexDataChannelDelegate>& delegate) override;
  uint64_t maxReadPacketSize();
  uint64_t maxWritePacketSize();
  // Supplied by the subclass: makes _provider (this channel its parent) and
  // opens it. The base answers -21.
  virtual int32_t createAndOpenProviderWithTimeout(double seconds);

  bool open() override;
  void close() override;
  bool isOpened() override;
  bool readDataUpToLength(Bytes* data, uint64_t length, double seconds, Value* error) override;
  bool readDataOfLength(Bytes* data, uint64_t length, double seconds, Value* error) override;
  uint64_t readDataToBuffer(void* buffer, uint64_t length, double seconds, Value* error) override;
  bool writeData(const std::optional<Bytes>& data, double seconds, Value* error) override;
  void scheduleInRunLoop(const Ref<zk::ns::RunLoop>& runLoop, const OptString& mode) override;
  void removeFromRunLoop(const Ref<zk::ns::RunLoop>& runLoop, const OptString& mode) override;
  bool scheduleReadDataWithTimeout(double seconds) override;
  bool scheduleReadDataOfLength(uint64_t length, double seconds) override;
  bool scheduleWriteData(const std::optional<Bytes>& data, double seconds) override;

  // From the provider.
  void readData(const uint8_t* data, uint64_t size) override;
  void readDataFinsihed(int16_t status) override;
  void writeDataOfSize(uint64_t size) override;
  void writeDataFinsihed(int16_t status) override;
  bool shouldCancelRead();
  bool shouldCancelWrite();

  Ref<ADMConnectionProvider> provider() { return _provider; }
  std::string className() const override { return "ADMDuplexDataChannelBase"; }

 protected:
  // For subclasses' initialisers: false when either is null.
  bool initWithServiceInfo(const Ref<ADMServiceInfo>& serviceInfo, const OptString& channelName);
  enum class Notice { DidRead, DidWrite, FinishRead, FinishWrite, Fail };
  void invokeDelegate(Notice notice, const Bytes& data, uint64_t count, const Value& error);
  bool refuse(int code, int state);
  bool readDataUpTo(Bytes* data, uint64_t length, uint32_t flags, double seconds, Value* error);
  bool readInto(uint8_t* buffer, uint64_t length, uint32_t flags, double seconds, Value* error, uint64_t* count);
  Ref<ADMDuplexDataChannelBase> self() {
    return std::static_pointer_cast<ADMDuplexDataChannelBase>(shared_from_this());
  }

  Ref<ADMConnectionProvider> _provider;
  Ref<ADMServiceInfo> _serviceInfo;
  std::string _name;
  Ref<zk::ns::RunLoop> _runLoop;
  std::set<std::string> _modes;
  Ref<zk::ns::Port> _notificationPort;
  Ref<ADMPOSIXMutex> _lock;
  std::shared_ptr<const Bytes> _writeData;
  std::weak_ptr<ADMDuplexDataChannelDelegate> _delegate;
  struct {
    unsigned delegateShouldCancelRead : 1;
    unsigned delegateShouldCancelWrite : 1;
    unsigned delegateDidReadDataBlockSelector : 1;
    unsigned delegateDidWriteDataBlockSelector : 1;
    unsigned delegateDidFinishReadDataSelector : 1;
    unsigned delegateDidFinishWriteDataSelector : 1;
    unsigned delegateDidFailWithErrorSelector : 1;
  } _flags{};
  std::atomic<bool> _shouldClose{false};
};
