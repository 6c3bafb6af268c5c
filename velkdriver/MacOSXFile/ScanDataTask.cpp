// The scan-data task: a Multiprocessing task that moves image data from the
// chip's FIFO over the bulk IN pipe into a ring buffer, and the caller-side
// reader that empties the ring; plus the synchronous read without the task.
//
// Threads: the task writes the ring ahead of the reader; `fillCount` changes
// only inside the critical region, and every word both sides poll is atomic.
// The stop clears `keepRunning`, aborts the bulk pipe (ending a pending read)
// and waits for the task to return before the ring is freed.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Carbon.h"
#include "ChipDriver.h"
#include "MacSupport.h"
#include "Multiprocessing.h"
#include "UsbChannel.h"
#include "zkclock.h"

namespace velkdriver {
namespace {

constexpr u32 kPiece = 64464;
constexpr u32 kRingPieces = 130;
constexpr u32 kRingSize = kRingPieces * kPiece;  // 8,380,320
constexpr u32 kRetryBytes = 64528;
constexpr u32 kLastPieceSlack = 1104;
constexpr u64 kSpinMicros = 5000;
constexpr u64 kTickMicros = 1'000'000 / 60;
constexpr u32 kMaxSyncWords = 131040;
constexpr int kEmptyPieceRetries = 8;
constexpr u32 kStalledFifoMs = 15000;
// The synchronous read gives up when the FIFO has not filled in this time.
constexpr u32 kSyncReadLimitMs = 30000;

struct _GET_SCAN_DATA_PARAM {
  MPTaskID taskID = nullptr;
  u32 reserved = 0;
  u32 totalBytes = 0;
  u32 ringSize = 0;
  u32 dmaLength = 0;
  u8* pRingBuffer = nullptr;
  std::atomic<u32> fillCount{0};
  u8* pReadPtr = nullptr;
  u8* pRingEnd = nullptr;
  std::atomic<u16> taskDone{0};
  std::atomic<u16> keepRunning{0};
  std::atomic<u32> status{0};
  std::atomic<u32> bytesDone{0};
  CChipDriver* pDriver = nullptr;
};

_GET_SCAN_DATA_PARAM gGetScanDataParam;
MPQueueID gScanTaskNotificationQueue = nullptr;
MPEventID gDataReceivedEvent = nullptr;
MPCriticalRegionID gScanCriticalRegionID = nullptr;
u8 tempBuf[64592];
std::atomic<bool> gTaskRunning{false};

void addFill(i64 delta) {
  while (MPEnterCriticalRegion(gScanCriticalRegionID, kDurationForever) != noErr) {
  }
  gGetScanDataParam.fillCount.fetch_add(static_cast<u32>(delta));
  MPExitCriticalRegion(gScanCriticalRegionID);
}

void pauseTick() { zk::clock::sleepMicros(kTickMicros); }

// One-byte register read into a private image, as the task must never touch
// the caller's register image.
bool readByte(CChipDriver* d, u16 reg, u8* out) { return d->USBExecCommand(0x20, reg, 1, out) == kStatusOk; }

// The FIFO level in bytes with the task's channel rule, -1 when unreadable.
i64 fifoLevel(CChipDriver* d, u32 m, u32 divisor) {
  u8 c[3] = {};
  if (d->USBExecCommand(0x20, 0xEF16, 3, c) != kStatusOk) return -1;
  const u64 count = u64(c[0]) | u64(c[1]) << 8 | u64(c[2]) << 16;
  return i64(count * 32 * m / divisor);
}

bool stillScanning(CChipDriver* d) {
  u8 v = 0;
  return readByte(d, 0xE800, &v) && (v & 0x80);
}

OSStatus GetScanDataTask(void* parameter) {
  auto* p = static_cast<_GET_SCAN_DATA_PARAM*>(parameter);
  CChipDriver* d = p->pDriver;
  RTUSB* usb = gpRtUSB;
  u32 remaining = p->totalBytes;
  u8* write = p->pRingBuffer;
  u32 spaceToEnd = p->ringSize;
  i64 avail = 0;
  u32 status = kStatusOk;
  int emptyPieces = 0;

  u8 e812 = 0;
  u32 m = 0, divisor = 1;
  if (!readByte(d, 0xE812, &e812)) {
    status = kStatusReadFailed;
  } else {
    m = e812 >> 6;
    if (m == 3) {
      u8 ee0b = 0;
      if (!readByte(d, 0xEE0B, &ee0b)) status = kStatusReadFailed;
      if (ee0b & 0x40) {
        m = 1;
        divisor = (ee0b & 0x08) ? 1 : 2;
      }
    }
  }
  u32 piece = remaining < kPiece ? remaining : kPiece;
  // Waits until the FIFO holds the piece, the scan stopped, or the stop came.
  // A FIFO whose level stays put that long while the chip still scans has
  // stopped delivering: the task ends with a read failure.
  auto waitForData = [&](bool last) {
    u32 since = GetTickCount();
    i64 seen = avail;
    while (avail < i64(piece) && p->keepRunning && status == kStatusOk) {
      if (last && avail + i64(kLastPieceSlack) > i64(piece)) break;
      const i64 level = fifoLevel(d, m, divisor);
      if (level >= 0) avail = level;
      if (avail >= i64(piece)) break;
      if (!stillScanning(d)) break;
      if (avail != seen) {
        seen = avail;
        since = GetTickCount();
      } else if (GetTickCount() - since > kStalledFifoMs) {
        status = kStatusReadFailed;
        break;
      }
      pauseTick();
    }
  };
  while (status == kStatusOk && remaining > 0 && p->keepRunning && usb) {
    if (piece > remaining) piece = remaining;
    waitForData(remaining <= piece);
    if (status != kStatusOk) break;
    u32 chunk = p->dmaLength < remaining ? p->dmaLength : remaining;
    if (!p->keepRunning) break;
    status = d->SendFifoSetup(chunk / 2);
    if (status != kStatusOk) break;
    while (chunk > 0 && status == kStatusOk) {
      if (piece > chunk) piece = chunk;
      waitForData(remaining < 2 * kPiece);
      if (status != kStatusOk) break;
      while (p->fillCount.load() + piece > p->ringSize) {
        if (!p->keepRunning) goto finish;
        zk::clock::sleepMicros(kSpinMicros);
      }
      u32 size = piece;
      IOReturn rc = (*usb->intf)->ReadPipe(usb->intf, usb->bulkInPipe, write, &size);
      if (size > piece) size = piece;
      if (rc == kIOReturnNotResponding) {
        std::fputs("USB timeout, retry \n", stderr);
        IOReturn s = (*usb->intf)->GetPipeStatus(usb->intf, usb->bulkInPipe);
        if (s == kIOUSBPipeStalled) s = (*usb->intf)->ClearPipeStall(usb->intf, usb->bulkInPipe);
        if (s == kIOReturnSuccess && size < piece) {
          // The rest of the piece, read again; only what arrives counts.
          u32 more = piece - size < kRetryBytes ? piece - size : kRetryBytes;
          if ((*usb->intf)->ReadPipe(usb->intf, usb->bulkInPipe, tempBuf, &more) == kIOReturnSuccess) {
            std::memcpy(write + size, tempBuf, more);
            size += more;
          } else {
            std::fputs("USB timeout, retry \n", stderr);
            (*usb->intf)->ClearPipeStall(usb->intf, usb->bulkInPipe);
          }
        }
        rc = kIOReturnSuccess;
      }
      if (rc != kIOReturnSuccess) {
        (*usb->intf)->ClearPipeStall(usb->intf, usb->bulkInPipe);
        status = kStatusReadFailed;
        break;
      }
      p->status = status;
      addFill(size);
      remaining -= size;
      chunk -= size < chunk ? size : chunk;
      spaceToEnd -= size;
      avail -= size;
      write += size;
      if (spaceToEnd == 0) {
        write = p->pRingBuffer;
        spaceToEnd = p->ringSize;
      }
      // A piece that brought nothing is read again, a few times at most.
      if (size == 0 && ++emptyPieces > kEmptyPieceRetries) {
        status = kStatusReadFailed;
        break;
      }
      if (size) emptyPieces = 0;
    }
  }
finish:
  p->status = status;
  p->bytesDone = p->totalBytes - remaining;
  p->taskDone = 1;
  return noErr;
}

void deleteTaskObjects() {
  if (gScanTaskNotificationQueue) MPDeleteQueue(gScanTaskNotificationQueue);
  if (gDataReceivedEvent) MPDeleteEvent(gDataReceivedEvent);
  if (gScanCriticalRegionID) MPDeleteCriticalRegion(gScanCriticalRegionID);
  gScanTaskNotificationQueue = nullptr;
  gDataReceivedEvent = nullptr;
  gScanCriticalRegionID = nullptr;
}

}  // namespace

bool ScanTaskHoldsChannel() { return gTaskRunning.load() || gGetScanDataParam.taskID != nullptr; }

u32 CChipDriver::StartGetScanData() {
  if (gGetScanDataParam.taskID || gGetScanDataParam.pRingBuffer) StopGetScanData();
  _GET_SCAN_DATA_PARAM& p = gGetScanDataParam;
  p.taskID = nullptr;
  // A 12-bit scan travels packed: three bytes for two samples.
  const u64 total = scanImage.bitDepth == 12 ? scanTotalBytes * 3 / 4 : scanTotalBytes;
  p.totalBytes = static_cast<u32>(total);
  p.ringSize = kRingSize;
  p.dmaLength = dmaSetLength / kPiece * kPiece;
  if (p.dmaLength == 0) return kStatusBadRequest;  // less than one piece per set-up
  p.status = 0;
  p.bytesDone = 0;
  p.pRingBuffer = static_cast<u8*>(MemoryAlloc(p.ringSize));
  if (!p.pRingBuffer) return kStatusNoMemory;
  p.pRingEnd = p.pRingBuffer + p.ringSize;
  p.fillCount = 0;
  p.pReadPtr = p.pRingBuffer;
  p.taskDone = 0;
  p.keepRunning = 1;
  p.pDriver = this;
  bool ok = MPCreateQueue(&gScanTaskNotificationQueue) == noErr;
  ok = ok && MPCreateEvent(&gDataReceivedEvent) == noErr;
  ok = ok && MPCreateCriticalRegion(&gScanCriticalRegionID) == noErr;
  if (ok) {
    gTaskRunning = true;
    ok = MPCreateTask(GetScanDataTask, &p, 0, gScanTaskNotificationQueue, nullptr, nullptr, 0, &p.taskID) == noErr;
    if (!ok) gTaskRunning = false;
  }
  if (!ok) {
    MemoryFree(p.pRingBuffer);
    p.pRingBuffer = p.pReadPtr = p.pRingEnd = nullptr;
    p.taskID = nullptr;
    deleteTaskObjects();
    return kStatusTaskFailed;
  }
  MPSetTaskWeight(p.taskID, 10000);
  return kStatusOk;
}

u32 CChipDriver::StopGetScanData() {
  _GET_SCAN_DATA_PARAM& p = gGetScanDataParam;
  if (p.taskID) {
    if (!p.taskDone) {
      p.keepRunning = 0;
      // A read pending on the bulk pipe ends at once.
      if (gpRtUSB && gpRtUSB->intf) (*gpRtUSB->intf)->AbortPipe(gpRtUSB->intf, gpRtUSB->bulkInPipe);
      for (int i = 0; i < 200 && !p.taskDone; ++i) zk::clock::sleepMicros(kSpinMicros);
    }
    // Returns once the thread has returned: the ring is never freed under it.
    MPTerminateTask(p.taskID, 0);
    p.taskID = nullptr;
  }
  gTaskRunning = false;
  MemoryFree(p.pRingBuffer);
  p.pRingBuffer = p.pReadPtr = p.pRingEnd = nullptr;
  deleteTaskObjects();
  return kStatusOk;
}

u32 CChipDriver::USBGetVideoRamEx(u64 length64, u8* data, u64*) {
  _GET_SCAN_DATA_PARAM& p = gGetScanDataParam;
  if (!p.pRingBuffer) return kStatusNotOpen;
  u32 st = p.status;
  if (st != kStatusOk) return st;
  u32 length = static_cast<u32>(length64);
  while (p.fillCount.load() < length && !p.taskDone) zk::clock::sleepMicros(kSpinMicros);
  // A task that ended short: hand over what the ring holds, and fail.
  bool shortRead = false;
  const u32 held = p.fillCount.load();
  if (held < length) {
    length = held;
    shortRead = true;
  }
  const u32 toEnd = static_cast<u32>(p.pRingEnd - p.pReadPtr);
  if (length <= toEnd) {
    std::memcpy(data, p.pReadPtr, length);
    p.pReadPtr += length;
  } else {
    std::memcpy(data, p.pReadPtr, toEnd);
    std::memcpy(data + toEnd, p.pRingBuffer, length - toEnd);
    p.pReadPtr = p.pRingBuffer + (length - toEnd);
  }
  if (p.pReadPtr == p.pRingEnd) p.pReadPtr = p.pRingBuffer;
  addFill(-i64(length));
  st = p.status;
  if (shortRead && st == kStatusOk) st = kStatusReadFailed;
  return st;
}

i64 CChipDriver::USBGetVideoLength() {
  if (!gpRtUSB) return kStatusNotOpen;
  u8 e812 = 0;
  if (USBExecCommand(0x20, 0xE812, 1, &e812) != kStatusOk) {
    usbError = 1;
    return -1;
  }
  const u32 m = e812 >> 6;
  if (m == 0) return -1;
  u8 c[3] = {};
  if (USBExecCommand(0x20, 0xEF16, 3, c) != kStatusOk) return -1;
  const u64 count = u64(c[0]) | u64(c[1]) << 8 | u64(c[2]) << 16;
  return i64(count * 32 * m);
}

u32 CChipDriver::USBGetVideoRam(u64 length, u8* data, u64* done) {
  u64 words = length / 2;
  u64 moved = 0;
  u32 st = kStatusOk;
  while (words > 0) {
    u64 k = dmaSetLength < words ? dmaSetLength : words;
    if (k > kMaxSyncWords) k = kMaxSyncWords;
    // Poll the FIFO a tick apart, up to a deadline.
    const u32 start = GetTickCount();
    for (;;) {
      const i64 level = USBGetVideoLength();
      if (level == -1) {
        if (done) *done = moved;
        return kStatusReadFailed;
      }
      if (u64(level) >= 2 * k) break;
      if (GetTickCount() - start > kSyncReadLimitMs) {
        st = kStatusReadFailed;
        break;
      }
      pauseTick();
    }
    if (st == kStatusOk) st = SendFifoSetup(static_cast<u32>(k));
    u32 got = 0;
    if (st == kStatusOk) st = USBReadWriteData(1, static_cast<u32>(2 * k), &got, data + moved);
    moved += got;
    if (st != kStatusOk) {
      SendDmaAbort();
      break;
    }
    words -= k;
  }
  if (done) *done = moved;
  return st;
}

}  // namespace velkdriver
