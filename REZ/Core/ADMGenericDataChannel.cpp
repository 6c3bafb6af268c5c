/*
 * Runs one read or write at a time over a duplex connection that the channel factory makes on
 * first need. beginOperation claims _state and finishOperation frees it, so a second transfer is
 * refused until the first has ended. Blocking transfers run in the caller's thread and call the
 * delegate directly; scheduled ones move packet-sized chunks on a worker thread and queue their
 * notices as run-loop timers, apart from the write's finish call. _lock covers set-up, delegate
 * and run-loop changes but is not held during a transfer; failures are recorded in lastError.
 */
#include "ADMGenericDataChannel.h"

#include "zkclock.h"
#include "zksystem.h"

ADMDataChannelDelegate::~ADMDataChannelDelegate() = default;

namespace {

// A read that brings fewer bytes than this ends the unbounded blocking read: 65536 and then 100
// means two reads, and exactly 65536 means another is tried while time is left.
constexpr uint64_t kBlockingChunk = 65536;

Value codeError(int64_t code) { return Value::dict({{kDMErrorCodeKey.c_str(), Value::integer(code)}}); }

// The blocking operations' status for a duplex channel's error code.
int32_t statusOf(const Value& error) {
  switch (error.get(kDMErrorCodeKey).toInt()) {
    case 1: return -14;
    case 2: return -12;
    case 3: return -25;
    case 4: return -52;
    case 5: return -53;
    case 6: return -21;
    default: return -1;
  }
}

// The connection's packet size in 16 bits. 65536 or more is taken as 65535:
// stored as 0 it would make every asynchronous chunk an empty request.
uint16_t packet16(uint64_t size) { return static_cast<uint16_t>(std::min<uint64_t>(size, 65535)); }

double nowSeconds() { return static_cast<double>(zk::clock::nowMicros()) / 1e6; }

// Registered as the factory's first channel class when the factory is first used.
const bool g_seeded = [] {
  ADMChannelFactoryImp::setDefaultChannelClass(&ADMGenericDataChannel::channelClass);
  return true;
}();

}  // namespace

ADMDataChannelClass ADMGenericDataChannel::channelClass() {
  return {"ADMGenericDataChannel",
          [](const Ref<ADMServiceInfo>& s, const OptString& n) -> Ref<Object> { return initWithServiceInfo(s, n); }};
}

Ref<ADMGenericDataChannel> ADMGenericDataChannel::initWithServiceInfo(const Ref<ADMServiceInfo>& serviceInfo,
                                                                      const OptString& name) {
  (void)g_seeded;
  // self() relies on shared_from_this, which throws unless a shared_ptr owns the object, so
  // channels must be made this way and not on the stack.
  auto c = std::make_shared<ADMGenericDataChannel>();
  c->_serviceInfo = serviceInfo;
  c->_notificationPort = zk::ns::Port::make();
  c->_name = name;
  return c;
}

void ADMGenericDataChannel::startWorker(std::function<void()> body) {
  // The previous transfer has finished its operation; it is reclaimed here
  // so that no transfer thread outlives its channel's use.
  std::lock_guard<std::mutex> g(_workerLock);
  // Assigning to a std::thread that is still joinable ends the program, so the old one is joined
  // first. The wait is short: callers have passed beginOperation, which needs the _state 0 that a
  // transfer sets as its last step.
  if (_worker.joinable()) _worker.join();
  _worker = std::thread(std::move(body));
}

ADMGenericDataChannel::~ADMGenericDataChannel() {
  {
    std::lock_guard<std::mutex> g(_workerLock);
    // A transfer thread holding the last reference ends right after this.
    if (_worker.joinable()) {
      // The thread's body holds a reference to the channel, so the last release may happen on the
      // worker itself. Joining one's own thread throws, hence the detach.
      if (_worker.get_id() == std::this_thread::get_id())
        _worker.detach();
      else
        _worker.join();
    }
  }
  if (_connection && _connection->isOpened()) _connection->close();
  _connection.reset();
  if (_runLoop)
    for (const std::string& m : _modes) _runLoop->removePort(_notificationPort, m);
  _notificationPort->invalidate();
}

std::string ADMGenericDataChannel::uriText() {
  if (!_serviceInfo) return "(null)";
  return _serviceInfo->uri().value_or("(null)");
}

std::string ADMGenericDataChannel::name() {
  std::lock_guard<std::recursive_mutex> g(_lock);
  return _name.value_or(kDMPrintChannelName);
}

void ADMGenericDataChannel::setName(const OptString& name) {
  std::lock_guard<std::recursive_mutex> g(_lock);
  _name = name;
}

Value ADMGenericDataChannel::lastError() {
  std::lock_guard<std::mutex> g(_errorLock);
  return _lastError;
}

void ADMGenericDataChannel::setLastError(const Value& error) {
  std::lock_guard<std::mutex> g(_errorLock);
  _lastError = error;
}

std::shared_ptr<ADMDataChannelDelegate> ADMGenericDataChannel::delegate() {
  std::lock_guard<std::recursive_mutex> g(_lock);
  return _delegate.lock();
}

void ADMGenericDataChannel::setDelegate(const std::shared_ptr<ADMDataChannelDelegate>& d) {
  std::lock_guard<std::recursive_mutex> g(_lock);
  _delegate = d;
  _flags = {};
  if (!d) return;
  _flags.delegateDidReadDataBlocktSelector = d->answersDataChannelOperation("dataChannel:didReadDataBlock:");
  _flags.delegateDidWriteDataBlocktSelector = d->answersDataChannelOperation("dataChannel:didWriteDataBlock:");
  _flags.delegateDidFinishWriteDataSelector = d->answersDataChannelOperation("dataChannel:didFinishWriteData:");
  _flags.delegateDidFinishReadDataSelector = d->answersDataChannelOperation("dataChannel:didFinishReadData:");
  _flags.delegateErrorSelector = d->answersDataChannelOperation("dataChannel:didReceiveError:");
}

// State ----------------------------------------------------------------------

bool ADMGenericDataChannel::beginOperation(int type) {
  // Trying rather than waiting keeps a caller from blocking behind a slow open. The state is
  // tested and set under this one lock, so two threads cannot both start an operation.
  std::unique_lock<std::recursive_mutex> g(_lock, std::try_to_lock);
  if (!g.owns_lock()) return false;  // silently, as the lock is busy elsewhere
  if (_state != 0) {
    DM_LOG("errors", "DataChannel: can't get <%@> state for <%@>", name(), uriText());
    g.unlock();
    setLastError(codeError(1));
    reportError(codeError(1));
    return false;
  }
  _state = type == 0 ? 1 : 2;
  // Wipes a stop request left from before; to stop a transfer the flag must be cleared after it
  // has begun.
  _continueAsynchronOperation = true;
  return true;
}

void ADMGenericDataChannel::finishOperation() {
  // Set before _state is released: the other way round, another thread could begin an operation
  // and ask it to stop, and this store would undo the request.
  _continueAsynchronOperation = true;
  _state = 0;
}

// Notices ----------------------------------------------------------------------

void ADMGenericDataChannel::reportError(const Value& error) {
  std::shared_ptr<ADMDataChannelDelegate> d;
  bool answers;
  {
    // The delegate and its flag are copied under the lock and the call is made after it, with a
    // strong reference keeping the delegate alive through the call.
    std::lock_guard<std::recursive_mutex> g(_lock);
    d = _delegate.lock();
    answers = _flags.delegateErrorSelector;
  }
  if (d && answers) d->dataChannelDidReceiveError(self(), error);
}

void ADMGenericDataChannel::callFinish(bool read, const Bytes& data) {
  std::shared_ptr<ADMDataChannelDelegate> d;
  bool answers;
  {
    std::lock_guard<std::recursive_mutex> g(_lock);
    d = _delegate.lock();
    answers = read ? _flags.delegateDidFinishReadDataSelector : _flags.delegateDidFinishWriteDataSelector;
  }
  if (!d || !answers) return;
  // Runs on the calling thread. The answer holds until finishOperation, which sets the flag back
  // to true.
  _continueAsynchronOperation =
      read ? d->dataChannelDidFinishReadData(self(), data) : d->dataChannelDidFinishWriteData(self(), data);
}

void ADMGenericDataChannel::fireNotice(Notice notice, const Bytes& data) {
  Ref<zk::ns::RunLoop> loop;
  std::vector<std::string> modes;
  std::weak_ptr<ADMDataChannelDelegate> weak;
  bool answers = false;
  {
    std::lock_guard<std::recursive_mutex> g(_lock);
    loop = _runLoop;
    modes.assign(_modes.begin(), _modes.end());
    weak = _delegate;
    switch (notice) {
      case Notice::DidRead: answers = _flags.delegateDidReadDataBlocktSelector; break;
      case Notice::DidWrite: answers = _flags.delegateDidWriteDataBlocktSelector; break;
      case Notice::FinishRead: answers = _flags.delegateDidFinishReadDataSelector; break;
      case Notice::FinishWrite: answers = _flags.delegateDidFinishWriteDataSelector; break;
    }
  }
  if (!loop || modes.empty() || !answers) return;  // without a run loop the notice is dropped
  Ref<ADMGenericDataChannel> me = self();
  // The timer owns the channel and a copy of the data but only a weak delegate, so the notice can
  // outlive the transfer yet is skipped once the delegate is gone.
  auto timer = zk::ns::Timer::withDelay(0.0001, 0, [me, weak, notice, data](zk::ns::Timer&) {
    std::shared_ptr<ADMDataChannelDelegate> d = weak.lock();
    if (!d) return;
    switch (notice) {
      case Notice::DidRead: d->dataChannelDidReadDataBlock(me, data); break;
      case Notice::DidWrite: d->dataChannelDidWriteDataBlock(me, data); break;
      case Notice::FinishRead: d->dataChannelDidFinishReadData(me, data); break;
      case Notice::FinishWrite: d->dataChannelDidFinishWriteData(me, data); break;
    }
  });
  for (const std::string& m : modes) loop->addTimer(timer, m);
}

void ADMGenericDataChannel::fireError(const Value& error) {
  Ref<zk::ns::RunLoop> loop;
  std::vector<std::string> modes;
  {
    std::lock_guard<std::recursive_mutex> g(_lock);
    loop = _runLoop;
    modes.assign(_modes.begin(), _modes.end());
  }
  if (!loop || modes.empty()) return;
  Ref<ADMGenericDataChannel> me = self();
  auto timer = zk::ns::Timer::withDelay(0.0001, 0, [me, error](zk::ns::Timer&) { me->reportError(error); });
  for (const std::string& m : modes) loop->addTimer(timer, m);
}

// Connection -------------------------------------------------------------------

bool ADMGenericDataChannel::connectToDevice() {
  setLastError(Value());
  {
    std::lock_guard<std::recursive_mutex> g(_lock);
    if (_connection) return true;
    _connection = ADMChannelFactoryImp::init()->newDuplexDataChannelWithServiceInfo(_serviceInfo, name());
    if (_connection) return true;
  }
  setLastError(codeError(2));
  DM_LOG("errors", "DataChannel: can't create connectionfor <%@> on <%@>", name(), uriText());
  reportError(codeError(2));
  return false;
}

bool ADMGenericDataChannel::open() {
  setLastError(Value());
  if (!connectToDevice()) return false;
  int code = 0;
  {
    std::unique_lock<std::recursive_mutex> g(_lock, std::try_to_lock);
    if (!g.owns_lock()) {
      code = 1;
    } else if (_connection->isOpened()) {
      return true;
    } else if (_connection->open()) {
      // The sizes are taken only when this call does the opening; a connection of another class
      // leaves both at 0. asyncRead and asyncWrite cut their chunks by them.
      auto base = std::dynamic_pointer_cast<ADMDuplexDataChannelBase>(_connection);
      _maxWritePacketSize = packet16(base ? base->maxWritePacketSize() : 0);
      _maxReadPacketSize = packet16(base ? base->maxReadPacketSize() : 0);
      return true;
    } else {
      code = 3;
    }
  }
  setLastError(codeError(code));
  reportError(codeError(code));
  DM_LOG("errors", "DataChannel: can't open connection for <%@> on <%@>", name(), uriText());
  // A busy lock still answers true, as specified: the channel may be open.
  return code == 1;
}

void ADMGenericDataChannel::close() {
  setLastError(Value());
  std::unique_lock<std::recursive_mutex> g(_lock, std::try_to_lock);
  if (g.owns_lock()) {
    if (_connection && _connection->isOpened()) _connection->close();
    return;
  }
  g = {};
  setLastError(codeError(1));
  reportError(codeError(1));
  DM_LOG("warnings", "DataChannel: can't close connection for <%@> on <%@>", name(), uriText());
}

bool ADMGenericDataChannel::isOpened() {
  std::lock_guard<std::recursive_mutex> g(_lock);
  return _connection && _connection->isOpened();
}

// Blocking transfers -------------------------------------------------------------

int32_t ADMGenericDataChannel::readData(Bytes* data, double seconds) {
  if (!data) return -1;
  setLastError(Value());
  if (!open()) return -1;
  if (!beginOperation(0)) return 0;
  const double deadline = nowSeconds() + seconds;
  double t = seconds;
  uint64_t count = 0;
  int32_t status = 0;
  bool failed = false;
  for (;;) {
    size_t before = data->size();
    Value e;
    bool ok = _connection->readDataUpToLength(data, kBlockingChunk, t, &e);
    count = data->size() - before;
    if (count < kBlockingChunk) {
      callFinish(true, *data);
      if (!ok) {
        failed = true;
        status = statusOf(e);
      }
      break;
    }
    // Each further read gets only what is left of the original time: with 5 seconds given and 2
    // spent, the next is given 3.
    t = deadline - nowSeconds();
    if (!ok) {
      callFinish(true, *data);
      failed = true;
      status = statusOf(e);
      break;
    }
    if (t > 0) continue;
    callFinish(true, *data);
    // Running out exactly at 0 ends the read without an error; a negative rest fails as code 1,
    // which statusOf turns into -14. The bytes read so far have been handed over either way.
    if (t < 0) {
      failed = true;
      status = statusOf(codeError(1));
    }
    break;
  }
  if (failed) {
    // Here the error carries the status and not the small code: a connection error 1 reaches the
    // delegate and lastError as -14.
    Value error = codeError(status);
    reportError(error);
    setLastError(error);
    DM_LOG("debug", "Generic Data Channel: could not read data from device '%@'", uriText());
  }
  finishOperation();
  return count > 0 ? static_cast<int32_t>(count) : status;
}

int32_t ADMGenericDataChannel::readData(Bytes* data, int32_t bytesToRead, double seconds) {
  if (!data || bytesToRead <= 0) return -1;
  setLastError(Value());
  if (!beginOperation(0)) return -1;
  // This form does not open anything: connectToDevice or open must have run before, or the answer
  // is -25, the status statusOf gives for code 3.
  if (!_connection) {
    finishOperation();
    return -25;
  }
  size_t before = data->size();
  Value e;
  bool ok = _connection->readDataOfLength(data, static_cast<uint64_t>(bytesToRead), seconds, &e);
  size_t count = data->size() - before;
  if (count > 0) callFinish(true, *data);
  if (!ok) {
    // The delegate is told code 4 whatever went wrong. If 40 of 100 bytes came before the failure
    // the caller gets 40; if none came, it gets the status of the connection's own error.
    reportError(codeError(4));
    setLastError(codeError(4));
  }
  finishOperation();
  return count > 0 ? static_cast<int32_t>(count) : (ok ? 0 : statusOf(e));
}

int32_t ADMGenericDataChannel::writeData(const Bytes& data) {
  setLastError(Value());
  if (!open() || !beginOperation(1)) return -1;
  Value e;
  if (_connection->writeData(data, zk::ns::sys::secondsUntilDistantFuture(), &e)) {
    callFinish(false, data);
    finishOperation();
    return static_cast<int32_t>(data.size());
  }
  // A partial write still counts as a finish, and the delegate is handed the whole buffer, not the
  // part sent.
  if (e.get(kDMDataChannelProcessedDataLength).toUInt() > 0) callFinish(false, data);
  int32_t status = statusOf(e);
  // Freed before the report, so the delegate may start another operation from its error call;
  // readData reports first and would refuse it.
  finishOperation();
  reportError(codeError(5));
  setLastError(codeError(5));
  return status;
}

// Asynchronous transfers ---------------------------------------------------------

void ADMGenericDataChannel::scheduleReadData(const std::shared_ptr<Bytes>& data, int32_t bytesToRead, double seconds) {
  // The operation is claimed before opening, so each later way out must release it, or every
  // following transfer would be refused.
  if (!data || !beginOperation(0)) return;
  if (!open()) {
    DM_LOG("errors", "DataChannel: can't open connectionfor <%@> on <%@>", name(), uriText());
    finishOperation();
    return;
  }
  Ref<ADMGenericDataChannel> me = self();
  startWorker([me, data, seconds, bytesToRead] { me->asyncRead(data, seconds, bytesToRead); });
}

void ADMGenericDataChannel::scheduleReadData(const std::shared_ptr<Bytes>& data, double seconds) {
  if (!data || !beginOperation(0)) return;
  if (!open()) {
    finishOperation();
    return;
  }
  Ref<ADMGenericDataChannel> me = self();
  startWorker([me, data, seconds] { me->asyncRead(data, seconds, std::nullopt); });
}

void ADMGenericDataChannel::scheduleWriteData(const Bytes& data, double seconds) {
  if (!beginOperation(1)) return;
  if (!open()) {
    finishOperation();
    return;
  }
  Ref<ADMGenericDataChannel> me = self();
  // The lambda copies the data, so the caller's buffer may go at once, and its reference keeps the
  // channel alive until the transfer ends.
  startWorker([me, data, seconds] { me->asyncWrite(data, seconds); });
}

void ADMGenericDataChannel::asyncRead(std::shared_ptr<Bytes> data, double seconds,
                                      std::optional<int64_t> bytesToRead) {
  const size_t initial = data->size();
  const double deadline = nowSeconds() + seconds;
  double t = seconds;
  bool failed = false;
  Value e;
  while (_continueAsynchronOperation) {
    Bytes chunk;
    e = Value();
    uint64_t packet = _maxReadPacketSize.load();
    // Chunks are cut to the packet size: 150000 bytes with packets of 65535 are asked for as
    // 65535, 65535 and 18930 when each read is filled.
    bool ok = bytesToRead ? _connection->readDataOfLength(&chunk, std::min<uint64_t>(*bytesToRead, packet), t, &e)
                          : _connection->readDataUpToLength(&chunk, packet, t, &e);
    if (!chunk.empty()) {
      if (bytesToRead) *bytesToRead -= static_cast<int64_t>(chunk.size());
      // This runs on the worker without a lock, so the client must leave the buffer alone while
      // the transfer runs.
      data->insert(data->end(), chunk.begin(), chunk.end());
      fireNotice(Notice::DidRead, chunk);
    }
    t = deadline - nowSeconds();
    failed = !ok;
    // A stop request takes effect between chunks; a read already waiting is not interrupted by the
    // flag.
    if (failed || !_continueAsynchronOperation || (bytesToRead && *bytesToRead <= 0) || t <= 0) break;
  }
  bool grew = data->size() > initial;
  if (grew) fireNotice(Notice::FinishRead, *data);
  bool timedOut = e.get(kDMErrorCodeKey).toInt() == 1 || (e.isNone() && t < 0);
  // Running out of time is the normal end of a read without a count once it has brought something,
  // so it is no error. With 300 bytes and then a timeout only the finish notice goes out; with no
  // bytes, or with a count given, a timed-out read is error 4.
  if (failed && !(!bytesToRead && grew && timedOut)) {
    DM_LOG("errors", "DataChannel: can't perform asyncronous data reading from <%@> on <%@>", name(), uriText());
    setLastError(codeError(4));
    fireError(codeError(4));
  }
  finishOperation();
}

void ADMGenericDataChannel::asyncWrite(Bytes data, double seconds) {
  uint64_t remaining = data.size();
  uint64_t position = 0;
  const double deadline = nowSeconds() + seconds;
  double t = seconds;
  bool failed = false;
  while (_continueAsynchronOperation) {
    // With 150000 bytes and packets of 65535 the chunks start at 0, 65535 and 131070. Empty data
    // gives one empty write and then ends.
    uint64_t n = std::min<uint64_t>(_maxWritePacketSize.load(), remaining);
    Bytes chunk(data.begin() + static_cast<std::ptrdiff_t>(position),
                data.begin() + static_cast<std::ptrdiff_t>(position + n));
    Value e;
    if (!_connection->writeData(chunk, t, &e)) {
      failed = true;
      break;
    }
    fireNotice(Notice::DidWrite, chunk);
    remaining -= n;
    t = deadline - nowSeconds();
    if (remaining == 0 || !_continueAsynchronOperation || t <= 0) break;
    position += n;
  }
  // True once a chunk went out, even if a later one failed. This call is made on the worker
  // thread, needs no run loop and passes the whole data; for empty data it is not made.
  if (remaining != data.size()) callFinish(false, data);
  if (failed) {
    DM_LOG("errors", "DataChannel: can't perform asyncronous data writing to <%@> on <%@>", name(), uriText());
    setLastError(codeError(5));
    fireError(codeError(5));
  }
  finishOperation();
}

// Run loop -----------------------------------------------------------------------

void ADMGenericDataChannel::setRunLoop(const Ref<zk::ns::RunLoop>& runLoop,
                                       const std::optional<std::set<std::string>>& modes) {
  // Callers hold _lock. The port leaves its old modes before _runLoop and _modes are replaced,
  // since afterwards they could no longer be found.
  if (_runLoop)
    for (const std::string& m : _modes) _runLoop->removePort(_notificationPort, m);
  if (!modes) return;
  _runLoop = runLoop;
  _modes = *modes;
  if (_runLoop)
    for (const std::string& m : _modes) _runLoop->addPort(_notificationPort, m);
}

void ADMGenericDataChannel::scheduleInRunLoop(const Ref<zk::ns::RunLoop>& runLoop, const OptString& mode) {
  if (!mode) return;
  std::unique_lock<std::recursive_mutex> g(_lock, std::try_to_lock);
  if (!g.owns_lock()) return;
  if (runLoop && runLoop == _runLoop) {
    std::set<std::string> modes = _modes;
    modes.insert(*mode);
    setRunLoop(runLoop, modes);
  } else if (runLoop) {
    setRunLoop(runLoop, std::set<std::string>{*mode});
  } else {
    setRunLoop(nullptr, std::set<std::string>{});
  }
}

void ADMGenericDataChannel::removeFromRunLoop(const Ref<zk::ns::RunLoop>& runLoop, const OptString& mode) {
  std::unique_lock<std::recursive_mutex> g(_lock, std::try_to_lock);
  if (!g.owns_lock() || !mode || runLoop != _runLoop || !runLoop) return;
  std::set<std::string> modes = _modes;
  // Removing the last mode leaves the loop set with no modes, so runLoop still answers it while
  // notices are dropped.
  modes.erase(*mode);
  setRunLoop(runLoop, modes);
}

Ref<zk::ns::RunLoop> ADMGenericDataChannel::runLoop() {
  std::lock_guard<std::recursive_mutex> g(_lock);
  return _runLoop;
}
