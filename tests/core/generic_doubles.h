// The delegate double of the generic data channel tests: records every
// notice as "<what> <bytes>" ("error <code>" for errors) in arrival order.
#pragma once
#include <gtest/gtest.h>

#include "ADMGenericDataChannel.h"
#include "provider_doubles.h"

namespace coretest {

class Recorder : public ADMDataChannelDelegate, public NoteLog {
 public:
  void dataChannelDidReadDataBlock(const Ref<ADMGenericDataChannel>&, const Bytes& d) override {
    note("read " + std::to_string(d.size()));
  }
  void dataChannelDidWriteDataBlock(const Ref<ADMGenericDataChannel>&, const Bytes& d) override {
    note("write " + std::to_string(d.size()));
  }
  bool dataChannelDidFinishReadData(const Ref<ADMGenericDataChannel>&, const Bytes& d) override {
    note("readEnd " + std::to_string(d.size()));
    return true;
  }
  bool dataChannelDidFinishWriteData(const Ref<ADMGenericDataChannel>& c, const Bytes& d) override {
    note("writeEnd " + std::to_string(d.size()));
    if (nested) {
      Bytes more;
      EXPECT_EQ(c->readData(&more, 1.0), 0);  // busy: refused
    }
    return true;
  }
  void dataChannelDidReceiveError(const Ref<ADMGenericDataChannel>&, const Value& e) override {
    note("error " + std::to_string(e.get("DMErrorCode").toInt()));
  }
  bool nested = false;  // a finished write asks for a read at once
};

}  // namespace coretest
