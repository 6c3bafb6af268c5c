/*
 * Moves bytes to and from a device through a connection provider, either in blocking calls or as
 * requests answered through a delegate. Every transfer converts its timeout, checks its arguments
 * and the open state, and then turns the provider's status into the channel's own error codes.
 * Asynchronous requests return at once; the provider later calls the read and write callbacks,
 * which pass through invokeDelegate to the recorded run loop, or straight to the delegate without
 * one. _lock guards the provider, the delegate with its cached answers, the bytes being written
 * and the run loop.
 */
#include "ADMDuplexDataChannel.h"

#include <cmath>
#include <new>

#include "zksystem.h"

const std::string kDMDataChannelDomain = "com.zk.rez.DataChannel.ErrorDomain";
const std::string kDMDataChannelState = "State";
const std::string kDMDataChannelProcessedDataLength = "ProcessedDataLength";

ADMDuplexDataChannelDelegate::~ADMDuplexDataChannelDelegate() = default;

namespace {
// Stored under "State" in an error, to tell which direction failed.
constexpr int kRead = 1, kWrite = 2;

Value channelError(int code, int state) {
  Value e = Value::dict();
  e.set(kDMErrorCodeKey, Value::integer(code));
  e.set(kDMDataChannelState, Value::integer(state));
  return e;
}

// A caller that passed no error pointer is skipped. The processed length is added for failed
// transfers and left out when the request was refused before reaching the provider.
void setError(Value* out, int code, int state, std::optional<uint64_t> processed = std::nullopt) {
  if (!out) return;
  Value e = channelError(code, state);
  if (processed) e.set(kDMDataChannelProcessedDataLength, Value::unsignedInteger(*processed));
  *out = e;
}
}  // namespace

// Statuses not listed become 6. Codes 2 and 3 are also set without a provider status, for bad
// arguments and for a channel that isn't open, and 6 for a buffer that can't be allocated.
int ADMDuplexDataChannelBase::translateError(int16_t status) {
  switch (status) {
    case 0: return 0;
    case -14: return 1;
    case -12: return 2;
    case -25: return 3;
    case -52: return 4;
    case -53: return 5;
    case -200: return 7;
    default: return 6;
  }
}

// Converts seconds to microseconds: 1.5 gives 1500000. NaN and values from 1800 up give -1, and
// negative values give none, which callers treat as a bad argument. Just under 1800 seconds is
// below 1,800,000,000, so the result fits 32 bits. NaN has to be caught first, since it fails both
// comparisons and its conversion to an integer is undefined.
std::optional<int32_t> ADMDuplexDataChannelBase::providerTimeout(double seconds) {
  if (std::isnan(seconds) || seconds >= 1800) return -1;
  if (seconds < 0) return std::nullopt;
  return static_cast<int32_t>(seconds * 1000000.0);
}

// Must succeed before the channel is used, because the other methods use the service info and the
// lock without checking them. On false nothing has been set.
bool ADMDuplexDataChannelBase::initWithServiceInfo(const Ref<ADMServiceInfo>& serviceInfo,
                                                   const OptString& channelName) {
  if (!serviceInfo || !channelName) return false;
  _serviceInfo = serviceInfo;
  _name = *channelName;
  _notificationPort = zk::ns::Port::make();
  _lock = ADMPOSIXMutex::newRecursiveMutex();
  return true;
}

ADMDuplexDataChannelBase::~ADMDuplexDataChannelBase() {
  // The provider stops serving before anything of this channel goes.
  if (_provider && _provider->isOpen()) _provider->close();
  _provider.reset();
  // The port is null when initialization was refused or not done, and the destructor still has to
  // work then.
  if (_notificationPort) _notificationPort->invalidate();
}

std::shared_ptr<ADMDuplexDataChannelDelegate> ADMDuplexDataChannelBase::delegate() {
  std::lock_guard<IDMLock> g(*_lock);
  return _delegate.lock();
}

// The delegate is asked here which operations it answers, and the replies are kept with it under
// one lock. One whose answers change later has to be set again. Passing null clears them all.
void ADMDuplexDataChannelBase::setDelegate(const std::shared_ptr<ADMDuplexDataChannelDelegate>& d) {
  std::lock_guard<IDMLock> g(*_lock);
  _delegate = d;
  _flags = {};
  if (!d) return;
  _flags.delegateShouldCancelRead = d->answersChannelOperation("shouldCancelRead:");
  _flags.delegateShouldCancelWrite = d->answersChannelOperation("shouldCancelWrite:");
  _flags.delegateDidReadDataBlockSelector = d->answersChannelOperation("dataChannel:didReadDataBlock:");
  _flags.delegateDidWriteDataBlockSelector = d->answersChannelOperation("dataChannel:didWriteDataBlockOfLength:");
  _flags.delegateDidFinishReadDataSelector = d->answersChannelOperation("dataChannelDidFinishReadData:");
  _flags.delegateDidFinishWriteDataSelector = d->answersChannelOperation("dataChannelDidFinishWriteData:");
  _flags.delegateDidFailWithErrorSelector = d->answersChannelOperation("dataChannel:didFailWithError:");
}

uint64_t ADMDuplexDataChannelBase::maxReadPacketSize() { return _provider ? _provider->maxReadPacketSize() : 0; }
uint64_t ADMDuplexDataChannelBase::maxWritePacketSize() { return _provider ? _provider->maxWritePacketSize() : 0; }

// Creates no provider; the nonzero status makes open report failure.
int32_t ADMDuplexDataChannelBase::createAndOpenProviderWithTimeout(double) { return -21; }

// Open and close --------------------------------------------------------------

bool ADMDuplexDataChannelBase::open() {
  OptString uri = _serviceInfo->uri();
  Value uriText = uri ? Value(*uri) : Value();
  DM_LOG("debug", "Started opening channel for device with uri - %@", uriText);
  auto core = std::dynamic_pointer_cast<IDMCoreServiceInfo>(_serviceInfo);
  // Without core service info that has a device, the open fails before the lock is taken and
  // before the provider is touched.
  if (!core || !core->device()) return false;
  int32_t status;
  {
    std::lock_guard<IDMLock> g(*_lock);
    // Cleared so that a channel that was closed can be opened again. A provider kept from an
    // earlier open is reused, and one is created just when there is none.
    _shouldClose = false;
    status = _provider ? _provider->open() : createAndOpenProviderWithTimeout(zk::ns::sys::secondsUntilDistantFuture());
  }
  DM_LOG("debug", "Finished opening channel for device with uri - %@, result - %s", uriText,
         status == 0 ? "success" : "failure");
  return status == 0;
}

void ADMDuplexDataChannelBase::close() {
  OptString uri = _serviceInfo->uri();
  Value uriText = uri ? Value(*uri) : Value();
  DM_LOG("debug", "Started closing channel for device with uri - %@", uriText);
  // Set before waiting for _lock, so isOpened and the cancel checks see the close at once, even
  // while another thread holds the lock.
  _shouldClose = true;
  Ref<ADMConnectionProvider> p;
  {
    std::lock_guard<IDMLock> g(*_lock);
    p = _provider;
  }
  // Closed through a copied reference and without _lock, so callbacks on the provider's thread can
  // still take the lock while the close is under way.
  if (p) p->close();
  DM_LOG("debug", "Finished closing channel for device with uri - %@", uriText);
}

bool ADMDuplexDataChannelBase::isOpened() {
  if (_shouldClose) return false;
  std::lock_guard<IDMLock> g(*_lock);
  return _provider && _provider->isOpen();
}

// Synchronous transfers -------------------------------------------------------

bool ADMDuplexDataChannelBase::readInto(uint8_t* buffer, uint64_t length, uint32_t flags, double seconds,
                                        Value* error, uint64_t* count) {
  *count = 0;
  std::optional<int32_t> timeout = providerTimeout(seconds);
  if (!buffer || length == 0 || !timeout) {
    setError(error, 2, kRead);
    return false;
  }
  if (!isOpened()) {
    setError(error, 3, kRead);
    return false;
  }
  uint64_t n = length;
  // n goes in as the room in the buffer and comes back as the number of bytes read, which is
  // passed on even when the read fails.
  int16_t status = _provider->readData(buffer, &n, flags, *timeout);
  *count = n;
  // With flags 0 a read that ends with -14 after some bytes counts as a success. If 100 bytes are
  // asked for and 40 arrive, flags 0 gives true with a count of 40, while flags 1 gives false with
  // error code 1 and a processed length of 40.
  if (status == 0 || (flags == 0 && status == -14 && n > 0)) return true;
  setError(error, translateError(status), kRead, n);
  return false;
}

// Passes flags 1, so a read cut short by status -14 is a failure.
bool ADMDuplexDataChannelBase::readDataOfLength(Bytes* data, uint64_t length, double seconds, Value* error) {
  return readDataUpTo(data, length, 1, seconds, error);
}

// Passes flags 0, so fewer bytes than asked for are accepted when at least one came.
bool ADMDuplexDataChannelBase::readDataUpToLength(Bytes* data, uint64_t length, double seconds, Value* error) {
  return readDataUpTo(data, length, 0, seconds, error);
}

bool ADMDuplexDataChannelBase::readDataUpTo(Bytes* data, uint64_t length, uint32_t flags, double seconds,
                                            Value* error) {
  // readInto makes the same checks, but here they come before the buffer is allocated, so a
  // refused call doesn't reserve memory first.
  if (!data || length == 0 || !providerTimeout(seconds)) {
    setError(error, 2, kRead);
    return false;
  }
  if (!isOpened()) {
    setError(error, 3, kRead);
    return false;
  }
  Bytes buffer;
  try {
    // The length comes from the caller and may be more than can be allocated. Both exceptions
    // become error 6 instead of leaving this method.
    buffer.resize(length);
  } catch (const std::bad_alloc&) {
    setError(error, 6, kRead);
    return false;
  } catch (const std::length_error&) {
    setError(error, 6, kRead);
    return false;
  }
  uint64_t count = 0;
  bool ok = readInto(buffer.data(), length, flags, seconds, error, &count);
  // Appends to what the caller already has, and does so after a failure too. With 10 bytes in data
  // and a read that fails after 4, data ends with 14 bytes and the result is false.
  data->insert(data->end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(count));
  return ok;
}

// Returns 0 on failure even if some bytes reached the buffer; their number is then found in the
// error's processed length alone.
uint64_t ADMDuplexDataChannelBase::readDataToBuffer(void* buffer, uint64_t length, double seconds, Value* error) {
  uint64_t count = 0;
  return readInto(static_cast<uint8_t*>(buffer), length, 0, seconds, error, &count) ? count : 0;
}

bool ADMDuplexDataChannelBase::writeData(const std::optional<Bytes>& data, double seconds, Value* error) {
  std::optional<int32_t> timeout = providerTimeout(seconds);
  if (!data || data->empty() || !timeout) {
    setError(error, 2, kWrite);
    return false;
  }
  if (!isOpened()) {
    setError(error, 3, kWrite);
    return false;
  }
  uint64_t n = data->size();
  int16_t status = _provider->writeData(data->data(), &n, *timeout);
  // Unlike a read, a write has no partial success: a nonzero status fails, and the error tells how
  // many bytes the provider reported.
  if (status == 0) return true;
  setError(error, translateError(status), kWrite, n);
  return false;
}

// Asynchronous requests -------------------------------------------------------

bool ADMDuplexDataChannelBase::refuse(int code, int state) {
  // At once, on the calling thread, whatever run loop is kept.
  std::shared_ptr<ADMDuplexDataChannelDelegate> d;
  // Delegate and answer are copied together under _lock, and the call is made after it is
  // released, so this method does not keep the channel locked while the client's code runs.
  bool answers;
  {
    std::lock_guard<IDMLock> g(*_lock);
    d = _delegate.lock();
    answers = _flags.delegateDidFailWithErrorSelector;
  }
  if (d && answers) d->dataChannelDidFailWithError(self(), channelError(code, state));
  // The constant false lets the scheduling methods return this call's result directly.
  return false;
}

bool ADMDuplexDataChannelBase::scheduleReadDataWithTimeout(double seconds) {
  std::optional<int32_t> timeout = providerTimeout(seconds);
  if (!timeout) return refuse(2, kRead);
  if (!isOpened()) return refuse(3, kRead);
  // Length 0 stands for a read without a given length. That is why scheduleReadDataOfLength
  // refuses 0 from its caller: it would turn into this other request.
  int16_t status = _provider->readAsyncDataOfLength(0, *timeout);
  return status == 0 ? true : refuse(translateError(status), kRead);
}

bool ADMDuplexDataChannelBase::scheduleReadDataOfLength(uint64_t length, double seconds) {
  std::optional<int32_t> timeout = providerTimeout(seconds);
  if (!timeout || length == 0) return refuse(2, kRead);
  if (!isOpened()) return refuse(3, kRead);
  int16_t status = _provider->readAsyncDataOfLength(length, *timeout);
  // A status that fails at once is reported to the delegate and also returned as false. After
  // true, the outcome comes through the provider callbacks.
  return status == 0 ? true : refuse(translateError(status), kRead);
}

bool ADMDuplexDataChannelBase::scheduleWriteData(const std::optional<Bytes>& data, double seconds) {
  std::optional<int32_t> timeout = providerTimeout(seconds);
  if (!data || data->empty() || !timeout) return refuse(2, kWrite);
  if (!isOpened()) return refuse(3, kWrite);
  int16_t status;
  {
    std::lock_guard<IDMLock> g(*_lock);
    // Kept before the provider sees the bytes: its thread may finish the
    // write, and drop them, before the call returns.
    auto bytes = std::make_shared<const Bytes>(*data);
    _writeData = bytes;
    status = _provider->writeAsyncData(bytes->data(), bytes->size(), *timeout);
    // The comparison matters because _lock is recursive: a callback made on this thread during the
    // call could already have dropped these bytes or stored those of another write, which must
    // stay.
    if (status != 0 && _writeData == bytes) _writeData.reset();
  }
  return status == 0 ? true : refuse(translateError(status), kWrite);
}

// Provider callbacks and delivery ---------------------------------------------

void ADMDuplexDataChannelBase::readData(const uint8_t* data, uint64_t size) {
  // The bytes are copied, since the delegate may get them from a timer after this callback has
  // returned and the provider's buffer is no longer theirs to read.
  invokeDelegate(Notice::DidRead, Bytes(data, data + size), 0, Value());
}

void ADMDuplexDataChannelBase::readDataFinsihed(int16_t status) {
  if (status != 0)
    invokeDelegate(Notice::Fail, {}, 0, channelError(translateError(status), kRead));
  else
    invokeDelegate(Notice::FinishRead, {}, 0, Value());
}

void ADMDuplexDataChannelBase::writeDataOfSize(uint64_t size) { invokeDelegate(Notice::DidWrite, {}, size, Value()); }

// Drops the kept bytes whether the write succeeded or failed, then sends either the failure or the
// finish notice.
void ADMDuplexDataChannelBase::writeDataFinsihed(int16_t status) {
  // The bytes go before the notice: a client answering the notice with a
  // new write would otherwise lose that write's bytes to this drop.
  {
    std::lock_guard<IDMLock> g(*_lock);
    _writeData.reset();
  }
  if (status != 0)
    invokeDelegate(Notice::Fail, {}, 0, channelError(translateError(status), kWrite));
  else
    invokeDelegate(Notice::FinishWrite, {}, 0, Value());
}

// Asked directly and not through the run loop, because the answer is needed as the return value. A
// delegate that answers this operation decides alone; otherwise a close request cancels the read.
bool ADMDuplexDataChannelBase::shouldCancelRead() {
  std::shared_ptr<ADMDuplexDataChannelDelegate> d = delegate();
  auto me = std::dynamic_pointer_cast<ADMDuplexDataChannelBase>(weak_from_this().lock());
  if (d && me && _flags.delegateShouldCancelRead) return d->shouldCancelRead(me);
  return _shouldClose;
}

bool ADMDuplexDataChannelBase::shouldCancelWrite() {
  std::shared_ptr<ADMDuplexDataChannelDelegate> d = delegate();
  auto me = std::dynamic_pointer_cast<ADMDuplexDataChannelBase>(weak_from_this().lock());
  if (d && me && _flags.delegateShouldCancelWrite) return d->shouldCancelWrite(me);
  return _shouldClose;
}

// The notice is tied to the delegate set at this moment. One set before a timer fires does not
// receive it, and if the first is gone by then, the notice is dropped.
void ADMDuplexDataChannelBase::invokeDelegate(Notice notice, const Bytes& data, uint64_t count, const Value& error) {
  // One snapshot of the delegate, its answers, the run loop and the modes.
  std::weak_ptr<ADMDuplexDataChannelDelegate> weak;
  bool answers = false;
  Ref<zk::ns::RunLoop> loop;
  std::vector<std::string> modes;
  {
    std::lock_guard<IDMLock> g(*_lock);
    weak = _delegate;
    switch (notice) {
      case Notice::DidRead: answers = _flags.delegateDidReadDataBlockSelector; break;
      case Notice::DidWrite: answers = _flags.delegateDidWriteDataBlockSelector; break;
      case Notice::FinishRead: answers = _flags.delegateDidFinishReadDataSelector; break;
      case Notice::FinishWrite: answers = _flags.delegateDidFinishWriteDataSelector; break;
      case Notice::Fail: answers = _flags.delegateDidFailWithErrorSelector; break;
    }
    loop = _runLoop;
    modes.assign(_modes.begin(), _modes.end());
  }
  // A channel being destroyed has no notices left to give.
  auto me = std::dynamic_pointer_cast<ADMDuplexDataChannelBase>(weak_from_this().lock());
  // Checked before the arguments are copied into the call, so an unwanted data block costs no
  // further copy and no timer.
  if (!answers || weak.expired() || !me) return;
  // Everything is captured by value, because a timer runs this after the method has returned. The
  // delegate is locked for the length of the call, so it can't be destroyed in the middle of it.
  auto call = [me, weak, notice, data, count, error] {
    std::shared_ptr<ADMDuplexDataChannelDelegate> d = weak.lock();
    if (!d) return;
    switch (notice) {
      case Notice::DidRead: d->dataChannelDidReadDataBlock(me, data); break;
      case Notice::DidWrite: d->dataChannelDidWriteDataBlockOfLength(me, count); break;
      case Notice::FinishRead: d->dataChannelDidFinishReadData(me); break;
      case Notice::FinishWrite: d->dataChannelDidFinishWriteData(me); break;
      case Notice::Fail: d->dataChannelDidFailWithError(me, error); break;
    }
  };
  // With no loop or no mode the call is made here, on the thread that reported the event.
  if (!loop || modes.empty()) {
    call();
    return;
  }
  // The timer holds the channel and the arguments; the delegate only weakly.
  auto timer = zk::ns::Timer::withDelay(0, 0, [call](zk::ns::Timer&) { call(); });
  // A single timer is added to each mode, so the loop can deliver the notice in whichever of them
  // it runs.
  for (const std::string& m : modes) loop->addTimer(timer, m);
}

// Run loop --------------------------------------------------------------------

void ADMDuplexDataChannelBase::scheduleInRunLoop(const Ref<zk::ns::RunLoop>& runLoop, const OptString& mode) {
  if (!runLoop || !mode) return;
  std::lock_guard<IDMLock> g(*_lock);
  // The channel keeps one loop at a time. Changing to another takes the port out of the old loop's
  // modes and forgets them, so the new loop starts with just the mode given here.
  if (runLoop != _runLoop) {
    if (_runLoop)
      for (const std::string& m : _modes) _runLoop->removePort(_notificationPort, m);
    _modes.clear();
    _runLoop = runLoop;
  }
  // insert tells whether the mode is new, which keeps a repeated call from adding the port twice.
  if (_modes.insert(*mode).second) _runLoop->addPort(_notificationPort, *mode);
}

void ADMDuplexDataChannelBase::removeFromRunLoop(const Ref<zk::ns::RunLoop>& runLoop, const OptString& mode) {
  if (!runLoop || !mode) return;
  std::lock_guard<IDMLock> g(*_lock);
  // A different loop or an unknown mode changes nothing. The loop stays recorded after its last
  // mode is gone, and notices are then delivered directly.
  if (runLoop == _runLoop && _modes.erase(*mode)) _runLoop->removePort(_notificationPort, *mode);
}
