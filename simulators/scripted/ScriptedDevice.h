// A scripted USB device: it answers only what a test has scripted.
//
// Strict: a control or bulk transfer for which no reply is queued or standing
// fails with kErrPipe and is noted in unexpected(). Replies are queued per
// control request (all five setup fields must match) and used in order; a
// standing reply answers once the queue of that request is empty. Bulk
// replies are one queue per direction.
//
// Outgoing data is checked when the reply carries data: the bytes sent must
// equal it exactly, or the transfer fails and is noted.
//
// Thread-safe: every member takes the device's lock.
#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "ZKVendor.h"
#include "zksim_usb.h"

#if defined(__GNUC__)
#define ZKSIM_SCRIPTED_API __attribute__((visibility("default")))
#else
#define ZKSIM_SCRIPTED_API
#endif

namespace zksim {

struct ControlReply {
  std::vector<uint8_t> data;  // in: the bytes answered (rest of the phase zero); out: the bytes expected
  int result = kOk;
};

struct BulkReply {
  std::vector<uint8_t> data;      // in: bytes delivered (at most the count asked); out: bytes expected
  int result = kOk;
  std::optional<uint32_t> count;  // the count reported back; default: the bytes moved
};

class ZKSIM_SCRIPTED_API ScriptedDevice : public Device {
 public:
  static constexpr uint16_t kVendor = kZKUsbVendorId;
  static constexpr uint16_t kDefaultProduct = 0x1605;

  explicit ScriptedDevice(uint16_t product = kDefaultProduct, uint16_t vendor = kVendor);

  // An 18-byte standard device descriptor: vendor at 8-9, product at 10-11,
  // release at 12-13, little-endian.
  static std::vector<uint8_t> deviceDescriptor(uint16_t vendor, uint16_t product, uint16_t release);
  // The standard GET_DESCRIPTOR(device) request: 0x80, 6, 0x100, 0, 18.
  static SetupPacket descriptorRequest();
  // Answers GET_DESCRIPTOR(device) with this device's ids, from now on.
  void answerDescriptor(uint16_t release = 0x0100);

  // String descriptors (UTF-16LE), read with GET_DESCRIPTOR(string):
  // 0x80, 6, 0x300 | index, language, length. Index 0 is the language table.
  static SetupPacket stringRequest(uint8_t index, uint16_t language = kEnglishUS, uint16_t length = 255);
  static std::vector<uint8_t> stringDescriptor(const std::u16string& text);
  static constexpr uint16_t kEnglishUS = 0x0409;
  // Answers the language table and the three strings (indices 1, 2, 3 in the
  // device descriptor; an absent string keeps index 0), from now on; the
  // device descriptor is answered again with those indices.
  void answerStrings(const std::optional<std::u16string>& manufacturer, const std::optional<std::u16string>& product,
                     const std::optional<std::u16string>& serial);
  // The USB printer-class GET_DEVICE_ID request: 0xA1, 0, 0, 0, length.
  static SetupPacket deviceIDRequest(uint16_t length = kDeviceIDRequestLength);
  static constexpr uint16_t kDeviceIDRequestLength = 1024;
  // Answers GET_DEVICE_ID with a two-byte big-endian length that counts
  // itself, then the text, from now on.
  void answerDeviceID(const std::string& id);

  void queueControl(const SetupPacket& setup, ControlReply reply = {});
  void setControl(const SetupPacket& setup, ControlReply reply);
  void queueBulkIn(BulkReply reply);
  void queueBulkOut(BulkReply reply = {});

  // Button ids, reported one per poll; 0 once the queue is empty.
  void queueButton(uint16_t id);
  // A button that never releases: every poll reports it until releaseButton().
  void holdButton(uint16_t id);
  void releaseButton();

  // A fixed result for every call of one function ("init", "control",
  // "bulkIn", "bulkOut", "arm", "button", "finalize"); 0 clears it. A call
  // with a non-zero fixed result moves no data and uses no reply.
  void setResult(const std::string& call, int code);
  void setInitValues(uint16_t first, uint16_t second);

  // Inspection.
  size_t calls(const std::string& call) const;  // as above, plus "reset"
  std::vector<std::string> unexpected() const;
  // Nothing unexpected happened and every queued reply was used.
  bool satisfied() const;
  std::vector<std::vector<uint8_t>> bulkOutData() const;  // payloads received, in order

  // Device
  uint16_t vendorId() const override;
  uint16_t productId() const override;
  int init(uint16_t* first, uint16_t* second) override;
  int control(const SetupPacket& setup, uint8_t* data) override;
  int bulkOut(const uint8_t* data, uint32_t* count) override;
  int bulkIn(uint8_t* data, uint32_t* count) override;
  int armButtons() override;
  int checkButton(uint16_t* id) override;
  void resetDevice() override;
  int finalize() override;

 private:
  using Key = std::tuple<uint8_t, uint8_t, uint16_t, uint16_t, uint16_t>;
  static Key key(const SetupPacket& s);
  int fixedResult(const std::string& call) const;  // with the lock held
  void count(const std::string& call);             // with the lock held
  void note(std::string what);                     // with the lock held

  mutable std::mutex lock_;
  uint16_t vendor_;
  uint16_t product_;
  uint16_t init1_ = 0, init2_ = 0;
  uint16_t release_ = 0x0100;
  uint8_t stringIndex_[3] = {0, 0, 0};  // manufacturer, product, serial
  std::map<Key, std::deque<ControlReply>> queued_;
  std::map<Key, ControlReply> standing_;
  std::deque<BulkReply> bulkIn_, bulkOut_;
  std::deque<uint16_t> buttons_;
  std::optional<uint16_t> held_;
  std::map<std::string, int> results_;
  std::map<std::string, size_t> calls_;
  std::vector<std::string> unexpected_;
  std::vector<std::vector<uint8_t>> received_;
};

}  // namespace zksim
