// The tree interface every model-information query walks, over property
// lists and XML alike.
#pragma once
#include <optional>
#include <vector>

#include "ADMCoreBase.h"
#include "zksystem.h"

class ADMInfo;
using ADMInfoRef = std::shared_ptr<ADMInfo>;
using ADMInfoList = std::vector<ADMInfoRef>;  // empty = none

class DM_EXPORT ADMInfoValue {
 public:
  virtual ~ADMInfoValue();
  virtual OptString stringValue() = 0;
  virtual Value numberValue() = 0;
  virtual std::optional<Bytes> dataValue() = 0;
  virtual std::optional<zk::ns::Date> dateValue() = 0;
  virtual Value value() = 0;
};

class DM_EXPORT ADMInfo : public ADMInfoValue {
 public:
  virtual size_t count() = 0;
  virtual ADMInfoList allInfos() = 0;
  virtual ADMInfoList infoForPath(const std::string& path) = 0;
  virtual ADMInfoRef infoNamed(const std::string& name) = 0;
  virtual ADMInfoRef infoNamedAtIndex(const OptString& name, size_t index) = 0;
  virtual ADMInfoRef infoNamedWithProperties(const std::string& name, const Value& properties) = 0;
  virtual ADMInfoRef infoNamedWithPropertyValue(const std::string& name, const std::string& value,
                                                const std::string& property) = 0;
  virtual OptString name() = 0;
  virtual Value properties() = 0;
};

// The handler protocols: made from deciphered bytes, parse on first info().
class DM_EXPORT ADMModelInfoHandler : public Object {
 public:
  virtual ADMInfoRef info() = 0;
};

// A text read as a 32-bit float: its leading decimal number, 0 without one.
DM_EXPORT float DMLeadingFloat(const std::string& text);
