// The older data-channel interface over one duplex data channel: one
// operation at a time, blocking reads and writes that answer byte counts or
// negative statuses, and asynchronous ones on a thread of their own whose
// notices reach a delegate on the client's run loop.
#pragma once
#include <atomic>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>

#include "ADMDiscoveringFactory.h"

class ADMGenericDataChannel;

// Every operation is optional; the answers are asked once, by setDelegate.
// The finish calls' answers become the channel's continue flag when they
// are called directly.
class DM_EXPORT ADMDataChannelDelegate {
 public:
  virtual ~ADMDataChannelDelegate();
  virtual bool answersDataChannelOperation(std::string_view /*selector*/) const { return true; }
  virtual void dataChannelDidReadDataBlock(const Ref<ADMGenericDataChannel>&, const Bytes&) {}
  virtual void dataChannelDidWriteDataBlock(const Ref<ADMGenericDataChannel>&, const Bytes&) {}
  virtual bool dataChannelDidFinishWriteData(const Ref<ADMGenericDataChannel>&, const Bytes&) { return true; }
  virtual bool dataChannelDidFinishReadData(const Ref<ADMGenericDataChannel>&, const Bytes&) { return true; }
  virtual void dataChannelDidReceiveError(const Ref<ADMGenericDataChannel>&, const Value& /*error*/) {}
};

class DM_EXPORT ADMGenericDataChannel : public Object {
 public:
  static Ref<ADMGenericDataChannel> initWithServiceInfo(const Ref<ADMServiceInfo>& serviceInfo, const OptString& name);
  // Registers the class as the channel factory's first channel class.
  static ADMDataChannelClass channelClass();
  ~ADMGenericDataChannel() override;

  bool open();
  void close();
  bool isOpened();
  bool isAvailable() { return isOpened(); }
  void invalidate() { close(); }
  bool connectToDevice();
  // Blocking: the bytes moved, or a negative status.
  int32_t readData(Bytes* data, int32_t bytesToRead, double seconds);
  int32_t readData(Bytes* data, double seconds);
  int32_t writeData(const Bytes& data);
  // Asynchronous: the buffer is shared with the transfer's thread.
  void scheduleReadData(const std::shared_ptr<Bytes>& data, int32_t bytesToRead, double seconds);
  void scheduleReadData(const std::shared_ptr<Bytes>& data, double seconds);
  void scheduleWriteData(const Bytes& data, double seconds);

  std::string name();
  void setName(const OptString& name);
  Ref<ADMServiceInfo> serviceInfo() { return _serviceInfo; }
  int32_t state() { return _state.load(); }
  Value lastError();
  void setLastError(const Value& error);
  bool continueAsynchronOperation() { return _continueAsynchronOperation.load(); }
  void setContinueAsynchronOperation(bool value) { _continueAsynchronOperation = value; }
  std::shared_ptr<ADMDataChannelDelegate> delegate();
  void setDelegate(const std::shared_ptr<ADMDataChannelDelegate>& delegate);
  void scheduleInRunLoop(const Ref<zk::ns::RunLoop>& runLoop, const OptString& mode);
  void removeFromRunLoop(const Ref<zk::ns::RunLoop>& runLoop, const OptString& mode);
  Ref<zk::ns::RunLoop> runLoop();
  uint16_t maxReadPacketSize() const { return _maxReadPacketSize.load(); }
  uint16_t maxWritePacketSize() const { return _maxWritePacketSize.load(); }
  std::string className() const override { return "ADMGenericDataChannel"; }
  ADMGenericDataChannel() = default;

 private:
  enum class Notice { DidRead, DidWrite, FinishRead, FinishWrite };
  Ref<ADMGenericDataChannel> self() { return std::static_pointer_cast<ADMGenericDataChannel>(shared_from_this()); }
  // Checks that no operation runs and starts one (0 read, 1 write) in one step.
  bool beginOperation(int type);
  void finishOperation();
  void reportError(const Value& error);
  void fireNotice(Notice notice, const Bytes& data);
  void fireError(const Value& error);
  void callFinish(bool read, const Bytes& data);
  void setRunLoop(const Ref<zk::ns::RunLoop>& runLoop, const std::optional<std::set<std::string>>& modes);
  void asyncRead(std::shared_ptr<Bytes> data, double seconds, std::optional<int64_t> bytesToRead);
  void asyncWrite(Bytes data, double seconds);
  std::string uriText();
  void startWorker(std::function<void()> body);

  Ref<ADMDuplexDataChannel> _connection;
  std::atomic<uint16_t> _maxReadPacketSize{0};
  std::atomic<uint16_t> _maxWritePacketSize{0};
  Ref<ADMServiceInfo> _serviceInfo;
  std::weak_ptr<ADMDataChannelDelegate> _delegate;
  Ref<zk::ns::RunLoop> _runLoop;
  std::set<std::string> _modes;
  std::atomic<int32_t> _state{0};
  std::mutex _errorLock;
  Value _lastError;
  Ref<zk::ns::Port> _notificationPort;
  std::atomic<bool> _continueAsynchronOperation{true};
  OptString _name;
  std::recursive_mutex _lock;
  std::mutex _workerLock;
  std::thread _worker;  // the asynchronous transfer, holding the channel
  struct {
    unsigned delegateDidReadDataBlocktSelector : 1;
    unsigned delegateDidWriteDataBlocktSelector : 1;
    unsigned delegateDidFinishWriteDataSelector : 1;
    unsigned delegateDidFinishReadDataSelector : 1;
    unsigned delegateErrorSelector : 1;
  } _flags{};
};
