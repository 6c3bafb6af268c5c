// USB command transport and chip register access, asserted at the wire.
#include <numeric>
#include <set>
#include <vector>

#include "EngineFixture.h"
#include "UsbScan.h"

using namespace morx;
using namespace morxtest;

namespace {
std::vector<uint32_t> BulkInAsks(const WireChip& chip) {
  std::vector<uint32_t> asks;
  for (const auto& e : chip.Of(Ev::BulkIn)) asks.push_back(e.a);
  return asks;
}
std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 3);
  return v;
}
}  // namespace

TEST_F(MorxWire, BulkReadMovesFixedPiecesAndDropsThePad) {
  struct Case {
    uint32_t length;
    bool highSpeed;
    std::vector<uint32_t> asks;
  } cases[] = {{61440, true, {61440}},         {61441, true, {61440, 512}}, {61441, false, {61440, 64}},
               {100, false, {128}},            {122880, true, {61440, 61440}},
               {130000, true, {61440, 61440, 7168}}};
  for (const auto& c : cases) {
    UsbScan u;
    chip->usb[0x00] = c.highSpeed ? 0x00 : 0x08;
    INT type = 0;
    ASSERT_TRUE(u.GetConnectionType(&type));
    EXPECT_EQ(type, c.highSpeed ? 2 : 1);
    const auto data = Pattern(c.length + 600);
    chip->inData.assign(data.begin(), data.end());
    chip->Clear();
    std::vector<uint8_t> out(c.length);
    ASSERT_TRUE(u.ReadRawData(out.data(), c.length)) << c.length;
    EXPECT_EQ(BulkInAsks(*chip), c.asks) << c.length << (c.highSpeed ? " high" : " full");
    const auto headers = chip->Of(Ev::BulkHeader);
    ASSERT_EQ(headers.size(), 1u);
    EXPECT_EQ(headers[0].data, (std::vector<uint8_t>{0, 0, 0x82, 0, static_cast<uint8_t>(c.length),
                                                     static_cast<uint8_t>(c.length >> 8),
                                                     static_cast<uint8_t>(c.length >> 16), 0}));
    EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin())) << c.length;
    EXPECT_EQ(u.BulkOutstanding(), 0u);
  }
}

TEST_F(MorxWire, ShortBulkReadsLandBehindTheBytesAlreadyPlaced) {
  UsbScan u;
  chip->usb[0x00] = 0x00;
  INT type;
  u.GetConnectionType(&type);
  const auto data = Pattern(5000);
  chip->inData.assign(data.begin(), data.end());
  chip->maxBulkIn = 700;
  std::vector<uint8_t> out(3000);
  ASSERT_TRUE(u.ReadRawData(out.data(), 3000));
  // 3000 + 72 pad asked in the bounce buffer, 700 at a time.
  EXPECT_EQ(BulkInAsks(*chip), (std::vector<uint32_t>{3072, 2372, 1672, 972, 272}));
  // Each short piece carries only data here: what arrived is placed in order.
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + 700, data.begin()));
  EXPECT_TRUE(std::equal(out.begin() + 700, out.begin() + 1400, data.begin() + 700));
}

// A device that answers every read with success and no bytes must not keep
// the transport reading for ever.
TEST_F(MorxWire, ZeroLengthAndFailedBulkReadsFail) {
  for (int variant = 0; variant < 2; ++variant) {
    UsbScan u;
    chip->zeroBulkIn = variant == 0;
    chip->failBulkIn = variant == 1;
    chip->Clear();
    std::vector<uint8_t> out(200000);
    EXPECT_FALSE(u.ReadRawData(out.data(), 200000));
    EXPECT_EQ(chip->Of(Ev::BulkIn).size(), 1u);
  }
}

TEST_F(MorxWire, BulkWritePiecesHeadersAndZeroPad) {
  UsbScan u;
  chip->usb[0x00] = 0x08;  // full speed: packets of 64
  INT type;
  u.GetConnectionType(&type);
  // 0 bytes: nothing after the port selection.
  chip->Clear();
  ASSERT_TRUE(u.WriteSRAM(0x100, nullptr, 0));
  EXPECT_TRUE(chip->Of(Ev::BulkOut).empty());
  EXPECT_TRUE(chip->Of(Ev::BulkHeader).empty());
  // 122,880 bytes: two headers, two full pieces, no pad.
  const auto big = Pattern(122880);
  chip->Clear();
  ASSERT_TRUE(u.WriteBuffer(0x2000, big.data(), 122880));
  auto headers = chip->Of(Ev::BulkHeader);
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_EQ(headers[0].b, 61440u);
  EXPECT_EQ(headers[1].b, 61440u);
  EXPECT_EQ(headers[0].data[0], 1);
  EXPECT_EQ(headers[0].data[2], 0x82);
  auto outs = chip->Of(Ev::BulkOut);
  ASSERT_EQ(outs.size(), 2u);
  EXPECT_EQ(outs[1].a, 61440u);
  // 100 bytes at full speed: header says 100, 128 go out, the pad is zeros.
  const auto small = Pattern(100);
  chip->Clear();
  ASSERT_TRUE(u.WriteSRAM(0x200, small.data(), 100));
  headers = chip->Of(Ev::BulkHeader);
  ASSERT_EQ(headers.size(), 1u);
  EXPECT_EQ(headers[0].data, (std::vector<uint8_t>{1, 0, 0, 0, 100, 0, 0, 0}));
  outs = chip->Of(Ev::BulkOut);
  ASSERT_EQ(outs.size(), 1u);
  ASSERT_EQ(outs[0].data.size(), 128u);
  EXPECT_TRUE(std::equal(small.begin(), small.end(), outs[0].data.begin()));
  for (size_t i = 100; i < 128; ++i) EXPECT_EQ(outs[0].data[i], 0) << i;
  // Address and port of the SRAM write, the address immediately.
  EXPECT_EQ(chip->reg[0x5B], 0x02);
  EXPECT_EQ(chip->reg[0x5C], 0x00);
  EXPECT_EQ(chip->sram[0x200].size(), 100u);
  // A failed piece fails the write.
  chip->failBulkOut = true;
  EXPECT_FALSE(u.WriteSRAM(0x200, small.data(), 100));
}

TEST_F(MorxWire, BufferedWritesCoalesceAndGoOutInRegisterOrder) {
  UsbScan u;
  ASSERT_TRUE(u.SetIOMode(kIoBuffered));
  chip->Clear();
  EXPECT_TRUE(u.WriteRegister(0x05, 0x11));
  EXPECT_TRUE(u.WriteRegister(0x05, 0x22));
  EXPECT_TRUE(u.WriteRegister(0x01, 0x33));
  EXPECT_TRUE(chip->events.empty());
  WORD w = 0;
  EXPECT_FALSE(u.ReadTwiBufferedRegister(0x05, &w));  // 0x06 is not dirty
  u.WriteRegister(0x06, 0x44);
  EXPECT_TRUE(u.ReadTwiBufferedRegister(0x05, &w));
  EXPECT_EQ(w, 0x2244);
  // SetIOMode(2) again sends what is held and stays buffered.
  ASSERT_TRUE(u.SetIOMode(kIoBuffered));
  EXPECT_EQ(u.GetIOMode(), kIoBuffered);
  EXPECT_EQ(chip->RegWrites(), (std::vector<std::pair<uint8_t, uint8_t>>{{0x01, 0x33}, {0x05, 0x22}, {0x06, 0x44}}));
  std::set<uint64_t> requests;
  for (const auto& e : chip->Of(Ev::RegWrite)) requests.insert(e.request);
  EXPECT_EQ(requests.size(), 1u);
  chip->Clear();
  ASSERT_TRUE(u.SetIOMode(kIoImmediate));
  EXPECT_TRUE(chip->events.empty());
  EXPECT_FALSE(u.ReadTwiBufferedRegister(0x05, &w));
}

TEST_F(MorxWire, QueuedWritesFlushAt256InEightRequests) {
  UsbScan u;
  ASSERT_TRUE(u.SetIOMode(kIoQueued));
  chip->Clear();
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(u.WriteRegister(0x6C, static_cast<BYTE>(i)));
  EXPECT_EQ(u.QueueCount(), 0u);
  const auto writes = chip->Of(Ev::RegWrite);
  ASSERT_EQ(writes.size(), 256u);
  std::set<uint64_t> requests;
  for (size_t i = 0; i < writes.size(); ++i) {
    EXPECT_EQ(writes[i].b, i);  // order and duplicates kept
    requests.insert(writes[i].request);
  }
  EXPECT_EQ(requests.size(), 8u);
}

// A flush of a full queue that fails keeps its 256 writes and takes no more:
// further writes are refused instead of landing past the end.
TEST_F(MorxWire, FullQueueWithAFailedFlushRefusesFurtherWrites) {
  UsbScan u;
  ASSERT_TRUE(u.SetIOMode(kIoQueued));
  chip->failControlAt = chip->requests + 1;
  chip->failControlFrom = true;
  for (int i = 0; i < 255; ++i) ASSERT_TRUE(u.WriteRegister(0x6C, static_cast<BYTE>(i)));
  EXPECT_FALSE(u.WriteRegister(0x6C, 0xFF));
  EXPECT_EQ(u.QueueCount(), 256u);
  EXPECT_FALSE(u.WriteRegister(0x6C, 0x01));
  EXPECT_FALSE(u.WriteRegister(0x6C, 0x02));
  EXPECT_EQ(u.QueueCount(), 256u);
  // Once the device answers again the queue drains and takes the write.
  chip->failControlFrom = false;
  chip->failControlAt = 0;
  chip->Clear();
  EXPECT_TRUE(u.WriteRegister(0x6C, 0x03));
  EXPECT_EQ(u.QueueCount(), 1u);
  EXPECT_EQ(chip->Of(Ev::RegWrite).size(), 256u);
}

// Queued writes asked for explicitly while the mode is immediate: nothing
// flushes them, so the 257th is refused rather than stored past the queue.
TEST_F(MorxWire, ExplicitQueuedWritesOutsideQueuedModeStopAtTheQueueEnd) {
  UsbScan u;
  chip->Clear();
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(u.WriteRegisterEx(0x6C, static_cast<BYTE>(i), kIoQueued)) << i;
  EXPECT_EQ(u.QueueCount(), 256u);
  EXPECT_FALSE(u.WriteRegisterEx(0x6C, 0xAA, kIoQueued));
  EXPECT_EQ(u.QueueCount(), 256u);
  EXPECT_TRUE(chip->Of(Ev::RegWrite).empty());
  EXPECT_EQ(u.Image(0x6C), 0xAA);  // the image takes every write, as in any mode
}

TEST_F(MorxWire, RegisterReadsAndMultiByteValues) {
  UsbScan u;
  chip->Clear();
  EXPECT_TRUE(u.WriteTwiRegister(0xFF, 0xABCD));
  EXPECT_EQ(chip->RegWrites(), (std::vector<std::pair<uint8_t, uint8_t>>{{0xFF, 0xAB}, {0x00, 0xCD}}));
  EXPECT_TRUE(u.WriteTriRegister(0x25, 0x012345));
  EXPECT_EQ(chip->reg[0x25], 0x01);
  EXPECT_EQ(chip->reg[0x27], 0x45);
  chip->reg[0x42] = 0x07;
  chip->reg[0x43] = 0x12;
  chip->reg[0x44] = 0x34;
  chip->Clear();
  DWORD v = 0;
  ASSERT_TRUE(u.ReadTriRegister(0x42, &v));
  EXPECT_EQ(v, 0x071234u);
  std::vector<uint32_t> order;
  for (const auto& e : chip->Of(Ev::RegRead)) order.push_back(e.a);
  EXPECT_EQ(order, (std::vector<uint32_t>{0x44, 0x43, 0x42}));
  // A failed read: 8-bit output untouched, 16-bit output 0.
  chip->failControlAt = chip->requests + 1;
  BYTE b = 0x5A;
  EXPECT_FALSE(u.ReadRegister(0x10, &b));
  EXPECT_EQ(b, 0x5A);
  WORD w = 0x1234;
  chip->failControlAt = chip->requests + 2;
  EXPECT_FALSE(u.ReadTwiRegister(0x10, &w));
  EXPECT_EQ(w, 0);
}

TEST_F(MorxWire, ZeroLengthRawReadSendsNothing) {
  UsbScan u;
  chip->Clear();
  BYTE b;
  EXPECT_FALSE(u.ReadRawData(&b, 0));
  EXPECT_TRUE(chip->events.empty());
}

TEST_F(MorxWire, ConnectionTypeDescriptorAndInterrupt) {
  UsbScan u;
  chip->failControlAt = chip->requests + 1;
  INT type = 0;
  EXPECT_FALSE(u.GetConnectionType(&type));
  EXPECT_EQ(u.PacketSize(), 64u);
  chip->usb[0x00] = 0x00;
  EXPECT_EQ(u.GetDeviceFeatures(), 0x0107);
  EXPECT_EQ(u.PacketSize(), 512u);
  EXPECT_EQ(u.ConnectionType(), 2);
  chip->failInterrupt = true;
  BYTE out[1] = {0x77};
  EXPECT_TRUE(u.DevIntrIoCtl(out, 1));
  EXPECT_EQ(out[0], 0);
  chip->failInterrupt = false;
  chip->buttonId = 6;
  EXPECT_TRUE(u.DevIntrIoCtl(out, 1));
  EXPECT_EQ(out[0], 6);
}

TEST_F(MorxWire, BufferWriteWaitsForDmaThenSettles) {
  UsbScan u;
  int busy = 3;
  chip->usbReadHook = [&](uint8_t r) -> std::optional<uint8_t> {
    if (r == 0x18 && busy > 0) {
      --busy;
      return 0x0C;
    }
    return std::nullopt;
  };
  const BYTE data[4] = {1, 2, 3, 4};
  const uint64_t slept = zk::clock::sleptMicros();
  ASSERT_TRUE(u.WriteBuffer(0x20C0, data, 4));
  EXPECT_EQ(chip->Of(Ev::UsbRead).size(), 4u);
  // Sleep(30) is one tick of 1/60 s in the Win32-style layer.
  EXPECT_GE(zk::clock::sleptMicros() - slept, 16000u);
  EXPECT_EQ(chip->buffer[0x20C0], (std::vector<uint8_t>{1, 2, 3, 4}));
}

// DMA status is device state: a controller that stays busy ends the wait at
// its deadline with a failure, and nothing is written.
TEST_F(MorxWire, BufferWriteGivesUpOnDmaThatStaysBusy) {
  UsbScan u;
  chip->usbReadHook = [](uint8_t r) -> std::optional<uint8_t> {
    if (r == 0x18) return 0x04;
    return std::nullopt;
  };
  const BYTE data[4] = {1, 2, 3, 4};
  const uint64_t t0 = NowMs();
  EXPECT_FALSE(u.WriteBuffer(0x20C0, data, 4));
  const uint64_t waited = NowMs() - t0;
  EXPECT_GE(waited, UsbScan::kDmaWaitMs);
  EXPECT_LT(waited, UsbScan::kDmaWaitMs + 100);
  EXPECT_TRUE(chip->Of(Ev::BulkOut).empty());
  EXPECT_TRUE(chip->Of(Ev::BulkHeader).empty());
}

TEST_F(MorxWire, ResetIntPipeTogglesGpioAndRearms) {
  UsbScan u;
  chip->gpioReadHook = []() -> std::optional<uint8_t> { return 0x5A; };
  chip->Clear();
  EXPECT_TRUE(u.ResetIntPipe());
  ASSERT_EQ(chip->events.size(), 5u);
  EXPECT_EQ(chip->events[0].kind, Ev::GpioRead);
  EXPECT_EQ(chip->events[1].kind, Ev::GpioWrite);
  EXPECT_EQ(chip->events[1].b, 0xA5u);
  EXPECT_EQ(chip->events[2].b, 0x5Au);
  EXPECT_EQ(chip->events[3].kind, Ev::UsbWrite);
  EXPECT_EQ(chip->events[3].a, 0x19u);
  EXPECT_EQ(chip->events[3].b, 0x10u);
  EXPECT_EQ(chip->events[4].kind, Ev::Interrupt);
}
