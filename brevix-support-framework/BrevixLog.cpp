/*
 * Passes log lines and the test capture hook to the shared NSLog sink.
 */
#include "BrevixLog.h"

#include "zknslog.h"

namespace brevix {

void systemLog(const std::string& text) { zk::ns::NSLog(text); }

void setLogCapture(std::function<void(const std::string&)> hook) { zk::ns::setLogCapture(std::move(hook)); }

}  // namespace brevix
