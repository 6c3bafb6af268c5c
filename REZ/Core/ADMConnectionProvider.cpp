/*
 * Moves bytes for a duplex channel through one read and one write ticket, each of which holds a
 * single request at a time. Synchronous calls either run the perform operation on the caller's
 * thread or, when a serving thread exists, sleep on a signal mutex that the thread releases.
 * Asynchronous calls fill the ticket, start the worker if needed and return, and progress then
 * reaches the parent through notifyParentOnTicket. Tickets and state are guarded by the parent's
 * recursive lock, which is given up completely around blocking transfers, the stopping of the
 * worker and calls to the parent. initWithParent must succeed before anything else, since the
 * other operations use that lock unchecked.
 */
#include "ADMConnectionProvider.h"

#include <sys/time.h>

#include <new>

ADMConnectionProviderParent::~ADMConnectionProviderParent() = default;

namespace {
// Atomic because the static accessors have no provider lock to take.
std::atomic<uint64_t> g_maxReadBuffer{64u << 20};

// Statuses after which a direct synchronous transfer leaves the provider open.
bool keepsOpen(int16_t status) {
  return status == 0 || status == -14 || status == -25 || status == -53 || status == -200;
}
}  // namespace

DMTimeValue DMTimeOfDay() {
  struct timeval tv {};
  gettimeofday(&tv, nullptr);
  return DMTimeValue{static_cast<int64_t>(tv.tv_sec), static_cast<int32_t>(tv.tv_usec)};
}

void ADMConnectionProvider::setMaxReadBufferSize(uint64_t bytes) { g_maxReadBuffer = bytes; }
uint64_t ADMConnectionProvider::maxReadBufferSize() { return g_maxReadBuffer.load(); }

bool ADMConnectionProvider::initWithParent(ADMConnectionProviderParent* parent, const void* info, const void* device) {
  if (!parent || !info || !device) return false;
  _readTicket.clear();
  _writeTicket.clear();
  _context = {};
  _parent = parent;
  _lock = parent->lockObject();
  return _lock != nullptr;
}

ADMConnectionProvider::~ADMConnectionProvider() = default;

// A recursive lock stays held until each level is undone. If the channel holds it twice and
// transfer adds a third, three unlocks are needed before another thread can enter; the returned
// depth is what reacquire must be given.
int ADMConnectionProvider::releaseAll() {
  int depth = _lock->depthHeldByMe();
  for (int i = 0; i < depth; ++i) _lock->unlock();
  return depth;
}

void ADMConnectionProvider::reacquire(int depth) {
  for (int i = 0; i < depth; ++i) _lock->lock();
}

bool ADMConnectionProvider::isOnServingThread() {
  return _serving.load(std::memory_order_acquire) && pthread_equal(_servingThread, pthread_self());
}

void* ADMConnectionProvider::threadEntry() {
  _servingThread = pthread_self();
  // The thread id is written before this release store, so whoever sees _serving true with acquire
  // also sees the id.
  _serving.store(true, std::memory_order_release);
  void* r = ADMWorkerThread::threadEntry();
  _serving.store(false, std::memory_order_release);
  return r;
}

void ADMConnectionProvider::giveInitSignal() {
  // Held here: the starter drops the lock as soon as it is given.
  Ref<ADMPOSIXMutex> init = _context.init;
  if (init) init->unlock();
}

uint64_t ADMConnectionProvider::maxReadPacketSize() {
  std::lock_guard<IDMLock> g(*_lock);
  return _maxReadPacketSize;
}

uint64_t ADMConnectionProvider::maxWritePacketSize() {
  std::lock_guard<IDMLock> g(*_lock);
  return _maxWritePacketSize;
}

int16_t ADMConnectionProvider::open() {
  std::lock_guard<IDMLock> g(*_lock);
  // Opening twice answers 0 and leaves the tickets alone, so requests under way are not disturbed.
  if (isOpen()) return 0;
  _maxReadPacketSize = _maxWritePacketSize = 0;
  _readTicket.clear();
  _writeTicket.clear();
  return performOpen();
}

int16_t ADMConnectionProvider::close() {
  std::lock_guard<IDMLock> g(*_lock);
  if (!isOpen()) return 0;
  // A caller waiting on its ticket would otherwise wait for a thread that
  // is about to stop: it is woken with "not open".
  for (ADMConnectionProviderAsyncTicket* t : {&_readTicket, &_writeTicket}) {
    if (t->synchronous && t->signal) {
      t->arg.status = -25;
      // Taken out of the ticket before it is unlocked, so a late notice finds no signal and cannot
      // release it twice or change the status.
      Ref<IDMLock> s = std::move(t->signal);
      s->unlock();
    }
  }
  if (isRunning()) {
    // The worker may need the lock to finish its body; stopping it while holding the lock could
    // leave both waiting for each other.
    int depth = releaseAll();
    stop();  // on the worker itself this does not join
    reacquire(depth);
  }
  int16_t status = performClose();
  _maxReadPacketSize = _maxWritePacketSize = 0;
  return status;
}

// length carries the wanted size in and the bytes moved out, at most the wanted size. The ticket's
// data pointer marks it as taken even while the lock is released, so a second request in the same
// direction gets -52.
int16_t ADMConnectionProvider::transfer(ADMConnectionProviderAsyncTicket& t, bool read, uint8_t* data,
                                        uint64_t* length, uint32_t flags, int32_t timeout) {
  std::lock_guard<IDMLock> g(*_lock);
  if (!isOpen()) {
    *length = 0;
    return -25;
  }
  // In use, or asked on the thread that would have to serve it.
  if (t.data || isOnServingThread()) {
    *length = 0;
    return -52;
  }
  t.clear();
  t.data = data;
  t.size = *length;
  if (read)
    t.arg.flag = flags;
  else
    t.arg.status = 0;
  t.synchronous = true;
  t.timeout = timeout;
  t.start = DMTimeOfDay();
  int16_t status;
  if (isRunning() || hasPrivateAsyncThread()) {
    Ref<ADMPOSIXMutex> signal = ADMPOSIXMutex::newMutex();
    // Locked once here and again below, so the second lock waits for another thread's unlock. If
    // the answer comes before the second lock is tried, that lock succeeds at once and the wake-up
    // is not lost.
    signal->lock();
    t.signal = signal;
    int depth = releaseAll();
    signal->lock();  // given by notifyParentOnTicket or close
    reacquire(depth);
    signal->unlock();
    t.signal.reset();
    *length = std::min(t.offset, t.size);
    status = static_cast<int16_t>(t.arg.status);
  } else {
    // Without a serving thread the transfer runs right here, unlocked, so the other direction can
    // proceed meanwhile.
    int depth = releaseAll();
    status = read ? performRead() : performWrite();
    reacquire(depth);
    *length = std::min(t.offset, t.size);
    if (!keepsOpen(status)) close();
  }
  t.clear();
  return status;
}

int16_t ADMConnectionProvider::readData(void* buffer, uint64_t* length, uint32_t flags, int32_t timeout) {
  return transfer(_readTicket, true, static_cast<uint8_t*>(buffer), length, flags, timeout);
}

int16_t ADMConnectionProvider::writeData(const void* bytes, uint64_t* length, int32_t timeout) {
  // The serving code only reads a write ticket's bytes.
  return transfer(_writeTicket, false, const_cast<uint8_t*>(static_cast<const uint8_t*>(bytes)), length, 0, timeout);
}

// An already running server is only told of the new ticket. Otherwise the worker is started and
// awaited with the same double lock as in transfer, but with _lock still held: a run body must
// call giveInitSignal before it takes _lock, or both threads hang.
int16_t ADMConnectionProvider::startAsync(ADMConnectionProviderAsyncTicket& t) {
  if (isRunning() || hasPrivateAsyncThread()) {
    ticketPosted();
    return 0;
  }
  _context.init = ADMPOSIXMutex::newMutex();
  _context.init->lock();
  bool failed = start() != 0;
  if (!failed) _context.init->lock();  // given by run once it serves
  _context.init->unlock();
  _context.init.reset();
  if (failed) {
    // A worker that cannot start closes the whole provider, not just this request.
    close();
    t.clear();
    return -21;
  }
  return 0;
}

int16_t ADMConnectionProvider::readAsyncDataOfLength(uint64_t length, int32_t timeout) {
  std::lock_guard<IDMLock> g(*_lock);
  if (!isOpen()) return -25;
  if (_readTicket.data) return -52;
  // Length 0 asks for continuous reading: the buffer is one packet long, flag 0 has it refilled
  // over and over, and only a nonzero status ends the request.
  uint64_t size = length > 0 ? length : _maxReadPacketSize;
  if (size == 0 || size > maxReadBufferSize()) return -21;
  std::shared_ptr<std::vector<uint8_t>> buffer;
  try {
    buffer = std::make_shared<std::vector<uint8_t>>(size);
  } catch (const std::bad_alloc&) {
    return -21;
  }
  _readTicket.clear();
  _readTicket.owned = buffer;
  _readTicket.data = buffer->data();
  _readTicket.size = size;
  _readTicket.arg.flag = length > 0 ? 1 : 0;
  _readTicket.timeout = timeout;
  _readTicket.start = DMTimeOfDay();
  return startAsync(_readTicket);
}

int16_t ADMConnectionProvider::writeAsyncData(const void* bytes, uint64_t length, int32_t timeout) {
  std::lock_guard<IDMLock> g(*_lock);
  if (!isOpen()) return -25;
  if (_writeTicket.data) return -52;
  if (!bytes) return -21;
  _writeTicket.clear();
  // The bytes are not copied, so the caller must keep them until the parent is told that the write
  // finished.
  _writeTicket.data = const_cast<uint8_t*>(static_cast<const uint8_t*>(bytes));
  _writeTicket.size = length;
  _writeTicket.timeout = timeout;
  _writeTicket.start = DMTimeOfDay();
  return startAsync(_writeTicket);
}

// The serving code advances offset and then calls this; the parent hears only of what is new. With
// 40 bytes reported and offset at 70, it gets 30 bytes starting at 40. In continuous reading the
// same memory is filled again, so the parent must use or copy the chunk during the call.
void ADMConnectionProvider::notifyParentOnTicket(ADMConnectionProviderAsyncTicket& t, int32_t status) {
  // The ticket changes under the lock; the parent is called without it (at
  // the depth the serving code held before), holding the buffer meanwhile.
  std::shared_ptr<std::vector<uint8_t>> keep;
  const uint8_t* chunk = nullptr;
  uint64_t chunkSize = 0;
  bool finished = false;
  bool isRead = &t == &_readTicket;
  {
    std::lock_guard<IDMLock> g(*_lock);
    if (t.synchronous) {
      if (t.signal) {
        t.arg.status = status;
        Ref<IDMLock> s = std::move(t.signal);
        s->unlock();
      }
      return;  // later notices of a signalled ticket are ignored
    }
    if (!t.data) return;
    if (t.offset > t.size) t.offset = t.size;  // never past the buffer
    keep = t.owned;
    if (t.offset > t.reported) {
      chunk = t.data + t.reported;
      chunkSize = t.offset - t.reported;
    }
    if (isRead && t.arg.flag == 0) {
      t.offset = 0;  // refilled from its start
      t.reported = 0;
    } else {
      t.reported = t.offset;
    }
    finished = status != 0 || t.offset == t.size;
    // Freed before the parent is called, so its finish callback can post the next request without
    // getting -52.
    if (finished) t.clear();
  }
  if (isRead) {
    // Data goes first: the last bytes can arrive in the same notice as the final status.
    if (chunkSize) _parent->readData(chunk, chunkSize);
    if (finished) _parent->readDataFinsihed(static_cast<int16_t>(status));
  } else {
    if (chunkSize) _parent->writeDataOfSize(chunkSize);
    if (finished) _parent->writeDataFinsihed(static_cast<int16_t>(status));
  }
}
